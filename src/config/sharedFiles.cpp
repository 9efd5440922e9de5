/*
 * Reads and writes the small shared files by checking sizes and shapes before trusting them: a
 * length found in a file is compared with the bytes really there before memory is taken for it.
 * The binary and epoch readers first seek to the end to learn the size, then rewind and parse in
 * order. Failures leave in two ways: most functions throw with the file named, while checkZEVfile
 * reports bad content in its result and throws only when the file cannot be opened. The diagnostic
 * writer shares one process-wide lock with appendToLogFile, and its entry text is built apart from
 * the writing.
 */
#include "config/sharedFiles.h"

#include "config/runLogText.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "config/bytes.h"
#include "config/failureText.h"
#include "config/fileUtil.h"
#include "config/folderHold.h"
#include "config/numtext.h"
#include "config/runLogText.h"
#include "config/textUtil.h"

namespace nimbrel {
namespace {


// The pieces are views into `s`, so its storage must outlive them. Empty pieces are kept, which
// holds column positions steady: "a,,b" gives "a", "" and "b", and an empty `s` gives one empty
// piece.
std::vector<std::string_view> cutAt(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// Runs of spaces and tabs count as one separator, so unlike cutAt this never returns an empty
// piece.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before the next word is
      // gathered.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

// ---- binary array files -------------------------------------------------------------

Eigen::MatrixXd readBinArray(const std::string& filename) {
  InputFileStream in(filename);
  in.throwIfRefused("cannot open binary array file", filename);
  in.seekg(0, std::ios::end);
  const long long size = static_cast<long long>(in.tellg());
  in.seekg(0);
  char head[8];
  // A failed tellg gives -1, which this size test catches too.
  if (size < 8 || !in.read(head, 8))
    throw std::runtime_error("binary array file " + inQuotes(filename) + " is too short (" + std::to_string(size) +
                             " bytes)");
  const long long rows = loadLE<std::int32_t>(head);
  const long long cols = loadLE<std::int32_t>(head + 4);
  if (rows < 0 || cols < 0)
    throw std::runtime_error("binary array file " + inQuotes(filename) + " has a negative shape " + std::to_string(rows) +
                             " x " + std::to_string(cols));
  // rows * cols < 2^62 fits; compare counts of values, never byte counts that could overflow.
  const long long dataBytes = size - 8;
  // A 2 x 3 array takes 8 + 48 bytes: 48 divides by 8, and 48 / 8 = 6 = 2 * 3. The remainder is
  // tested separately because 50 / 8 would also give 6.
  if (dataBytes % 8 != 0 || rows * cols != dataBytes / 8)
    throw std::runtime_error("binary array file " + inQuotes(filename) + " holds " + std::to_string(dataBytes) +
                             " data bytes, not the " + std::to_string(rows) + " x " + std::to_string(cols) +
                             " values its shape gives");
  // Taken only after the shape agreed with the file size, so a damaged head cannot ask for more
  // memory than the file has bytes.
  std::string bytes(static_cast<size_t>(dataBytes), '\0');
  if (dataBytes > 0 && !in.read(bytes.data(), dataBytes))
    throw std::runtime_error("cannot read binary array file " + inQuotes(filename));
  Eigen::MatrixXd a(rows, cols);
  if (a.size() == 0) return a;  // a 2^31 x 0 shape must not cost 2^31 empty passes
  const char* p = bytes.data();
  // The file runs row by row while MatrixXd stores column by column, so the values are placed one
  // at a time instead of copied as a block.
  for (long long r = 0; r < rows; ++r)
    for (long long c = 0; c < cols; ++c, p += 8) a(r, c) = loadLE<double>(p);
  return a;
}

void writeBinArray(const std::string& filename, const Eigen::MatrixXd& a) {
  constexpr long long kMax = std::numeric_limits<std::int32_t>::max();
  if (a.rows() > kMax || a.cols() > kMax)
    throw std::invalid_argument("array too large for binary array file " + inQuotes(filename));
  std::string out;
  out.reserve(8 + 8 * static_cast<size_t>(a.size()));
  // Both counts are at most 2^31 - 1 here, so the unsigned form has the same four bytes that
  // readBinArray loads as int32.
  appendLE(out, static_cast<std::uint32_t>(a.rows()));
  appendLE(out, static_cast<std::uint32_t>(a.cols()));
  if (a.size() > 0)
    for (Eigen::Index r = 0; r < a.rows(); ++r)
      for (Eigen::Index c = 0; c < a.cols(); ++c) appendLE(out, a(r, c));
  writeFileAtomically(filename, out);
}

void writeBinVector(const std::string& filename, const Eigen::VectorXd& v) {
  writeBinArray(filename, Eigen::MatrixXd(v.transpose()));
}

// ---- epoch vector file head ------------------------------------------------------------

bool zevVersionMatches(float stored, double expected) {
  // The stored value has only float precision: 1.1 comes back as about 1.10000002, which is not
  // equal to the double 1.1 but lies well within the tolerance.
  return std::fabs(static_cast<double>(stored) - expected) <= kZevVersionTolerance;
}

// The fixed head is 28 bytes, a 24-byte banner and a 4-byte float version; three texts follow,
// each an int32 length and then that many bytes. `pos` counts the bytes consumed, so with a first
// text of 5 bytes it goes 28, 32, 37.
ZevHeadCheck checkZEVfile(const std::string& filename, double version) {
  InputFileStream in(filename);
  in.throwIfRefused("cannot open epoch vector file", filename);
  in.seekg(0, std::ios::end);
  const long long size = static_cast<long long>(in.tellg());
  in.seekg(0);

  ZevHeadCheck out;
  out.bytesRead = 28;
  if (size < 28) {
    out.error = ZevError::message(kZevBadFileType);
    return out;
  }
  char head[28];
  in.read(head, 28);
  if (!in) {
    out.error = ZevError::message(kZevBadFileType);
    return out;
  }
  if (std::memcmp(head, kZevBanner, 24) != 0) out.error = ZevError::message(kZevBadFileType);
  // Tested even after a banner mismatch, so when both are wrong the version message replaces the
  // file type message.
  if (!zevVersionMatches(loadLE<float>(head + 24), version))
    out.error = ZevError::message(kZevWrongVersion);
  if (out.error) return out;

  long long pos = 28;
  std::optional<std::string> texts[3];
  for (auto& t : texts) {
    char lenBytes[4];
    if (size - pos < 4 || !in.read(lenBytes, 4)) {
      out.error = ZevError::message(kZevBadSize);
      out.bytesRead = pos;
      return out;
    }
    pos += 4;
    const long long len = loadLE<std::int32_t>(lenBytes);
    // `size - pos` is what remains after the length field, so a negative or oversized length is
    // refused before the string is allocated.
    if (len < 0 || len > size - pos) {
      out.error = ZevError::message(kZevBadSize);
      out.bytesRead = pos;
      return out;
    }
    std::string s(static_cast<size_t>(len), '\0');
    if (len > 0 && !in.read(s.data(), len)) {
      out.error = ZevError::message(kZevBadSize);
      out.bytesRead = pos;
      return out;
    }
    pos += len;
    t = std::move(s);
  }
  // Handed over only once all three were read, so an error on a later text leaves none of them
  // set. A text of length 0 is set but empty.
  out.montage = std::move(texts[0]);
  out.heog = std::move(texts[1]);
  out.veog = std::move(texts[2]);
  out.bytesRead = pos;
  return out;
}

// ---- classification output files ------------------------------------------------------

ClassificationOutput readClassificationOutput(const std::string& filename) {
  InputFileStream in(filename);
  in.throwIfRefused("cannot open classification output file", filename);

  ClassificationOutput out;
  std::string line;
  // An empty file is no error: the result has no rows and no models.
  if (!std::getline(in, line)) return out;

  // Where each kept column's numbers go.
  std::vector<std::pair<size_t, std::vector<double>*>> kept;
  // Two header names are the same column when they lead to the same vector, so addresses are
  // compared. Without this test a repeated name would push two numbers per row into one vector.
  auto already = [&](const std::vector<double>* target) {
    for (const auto& k : kept)
      if (k.second == target) return true;
    return false;
  };
  const std::string headerLine(trim(line));
  const auto header = cutAt(headerLine, ',');
  for (size_t i = 0; i < header.size(); ++i) {
    const std::string name(trim(header[i]));
    std::vector<double>* target = nullptr;
    if (name == "Time Stamp") {
      target = &out.values.timeStamp;
    } else if (name == "QualityOfData") {
      target = &out.values.qualityOfData;
    } else {
      auto w = words(name);
      // A model column reads type, model name, method, and the model name may have several words:
      // "HEADonly My Model MVNPDF" gives the model "My Model". Names with fewer than three words
      // are ignored.
      if (w.size() < 3) continue;
      std::string model = w[1];
      for (size_t k = 2; k + 1 < w.size(); ++k) model += " " + w[k];
      // Must come before the next statement, whose operator[] creates the model's entry and would
      // make every model look known.
      if (!out.values.models.count(model)) out.modelNames.push_back(model);
      target = &out.values.models[model][w.front()][w.back()];  // std::map nodes never move
    }
    if (!already(target)) kept.emplace_back(i, target);  // a repeated name keeps its first column
  }
  // One past the highest kept column. With columns 0 and 2 kept, a row needs 3 fields; further
  // fields are ignored.
  size_t needed = 0;
  for (const auto& k : kept) needed = std::max(needed, k.first + 1);

  long long lineNo = 1;
  while (std::getline(in, line)) {
    ++lineNo;
    if (trim(line).empty()) {
      ++out.skippedRows;
      continue;
    }
    const auto fields = cutAt(line, ',');
    if (fields.size() < needed) {
      ++out.skippedRows;
      continue;
    }
    std::vector<double> row;
    row.reserve(kept.size());
    for (const auto& k : kept) {
      // Only kept columns are parsed, so text in an ignored column does no harm.
      auto v = parseDouble(trim(fields[k.first]));
      if (!v)
        throw std::runtime_error("classification output file " + inQuotes(filename) + " line " + std::to_string(lineNo) +
                                 ": " + inQuotes(std::string(trim(fields[k.first]))) + " is not a number");
      row.push_back(*v);
    }
    // `row` has one number per kept column in the same order, so all kept vectors grow together
    // and stay nRows long.
    for (size_t j = 0; j < kept.size(); ++j) kept[j].second->push_back(row[j]);
    ++out.nRows;
  }
  return out;
}

// ---- model folders -----------------------------------------------------------------------

std::optional<std::string> getModelMontage(const std::string& modelDir) {
  const std::string text = readFileText(withTrailingSlash(modelDir) + "model files.txt");
  size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view l(text.data() + start, end - start);
    // Lets the heading match in a file with CRLF line ends; the returned line keeps its own "\r".
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l == "Montage") {
      if (nl == std::string::npos || nl + 1 >= text.size()) return std::nullopt;
      auto next = text.find('\n', nl + 1);
      // The length `next - nl` takes in the line end: in "Montage\nabc\n", nl is 7 and next is 11,
      // so 4 characters from index 8 give "abc\n".
      return text.substr(nl + 1, next == std::string::npos ? std::string::npos : next - nl);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

// ---- real-time diagnostic file ----------------------------------------------------------

std::mutex& logFileMutex() {
  // Made on first use, which C++ guarantees happens once even with several threads. The mutex is
  // not recursive, so a caller must not hold it when calling appendToLogFile or
  // appendRealtimeDiagnosticFile.
  static std::mutex m;
  return m;
}

std::string realtimeDiagnosticEntry(std::int64_t unixMillis, const std::string& msg) {
  // Floor division so that times before 1970 still give a fraction in 0..999.
  std::int64_t secs = unixMillis / 1000, ms = unixMillis % 1000;
  // Division truncates toward zero: -1 ms gives 0 s and -1 ms, corrected here to -1 s and 999 ms.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
  return localTimeText(static_cast<std::time_t>(secs), "%Y%m%d_%H%M%S") + frac + ": " + msg + "\n";
}

void appendRealtimeDiagnosticFile(const ParamDict& dct, const std::string& msg) {
  using namespace std::chrono;
  // Rounded once to the millisecond, so 999.6 ms carries into the next second.
  const auto now = round<milliseconds>(system_clock::now()).time_since_epoch().count();
  // The text and the file name are ready before the lock is taken, so other threads wait only for
  // the file work.
  const std::string entry = realtimeDiagnosticEntry(static_cast<std::int64_t>(now), msg);
  const std::string filename = dct.getString("rtDiagFilename");
  std::lock_guard lock(logFileMutex());
  // Never through a link: another member of a shared root may have put one there.
  FileDescriptor file;
  if (std::error_code ec = openForAppending(filename, file))
    throw std::system_error(ec, "cannot append to diagnostic file " + inQuotes(filename));
  if (std::error_code ec = writeAndClose(file, entry)) throw std::runtime_error("cannot write diagnostic file " + inQuotes(filename) + ": " + ec.message());
}

}  // namespace nimbrel
