/*
 * Reads and writes a binary file of epoch vectors through one class whose constructor picks the
 * direction. A reader parses and checks the header at once, puts the layout into the shared
 * dictionary, then hands out rows in pieces; faults in the content are kept in error_, while a
 * file that cannot be opened throws. A writer needs writeHeader first, then rows, then close. The
 * times and counts stand before the rows in the file and are known only at the end, so rows wait
 * in memory or in a spill file until close() joins everything and renames the result into place.
 */
#include "recordings/OpenZEV.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "config/bytes.h"
#include "config/fileUtil.h"
#include "config/numtext.h"
#include "config/textUtil.h"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

constexpr long long kInt32Max = std::numeric_limits<std::int32_t>::max();

// The cast does not check the range, so callers bound the value first: storeText the text size,
// writeHeader the layout numbers and the column count, appendRow the number of rows that close()
// stores.
void storeI32(std::string& out, long long v) { appendLE(out, static_cast<std::int32_t>(v)); }

void storeText(std::string& out, const std::string& text, const std::string& what) {
  if (static_cast<long long>(text.size()) > kInt32Max) throw std::invalid_argument(what + " text too long");
  storeI32(out, static_cast<long long>(text.size()));
  out += text;
}

// Only the file-name part is shortened, so a short name never reaches into its folder.
std::string replaceLastThree(const std::string& filename, const std::string& tail) {
  const auto slash = filename.find_last_of("/\\");
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // "temp.zev" has 8 characters, so 5 are kept and "csv" gives "temp.csv". For "d/ab" the name
  // starts at 2, which beats 4 - 3 = 1, so the folder part "d/" survives whole.
  const size_t keep = std::max(nameStart, filename.size() >= 3 ? filename.size() - 3 : 0);
  return filename.substr(0, keep) + tail;
}

[[noreturn]] void throwFileError(const std::string& what, const std::string& filename) {
  throw std::system_error(errno, std::generic_category(), what + " " + inQuotes(filename));
}

// Takes the code the writer kept, so the reported cause does not depend on errno, which
// throwFileError uses.
[[noreturn]] void throwWriteError(const DescriptorWriter& w, const std::string& what, const std::string& filename) {
  throw std::system_error(w.error(), what + " " + inQuotes(filename));
}

// Fills both `name` and `hold`. A failure is thrown again with the same code but worded for the
// caller's purpose and naming the final path, not the temporary one.
void holdSibling(const std::string& path, std::string& name, HeldFile& hold, const std::string& what) {
  try {
    hold = createHeldSibling(path, name);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), what + " " + inQuotes(path));
  }
}

// The result is dropped on purpose: the file is often not there at all, and a failed clean-up must
// not replace the error being handled.
void removeQuietly(const std::string& path) {
  if (path.empty()) return;
  (void)fileOps().unlink(path);
}

// Bounded reads from the open file: a request beyond the file's end fails before any
// allocation.
struct Cursor {
  std::istream& in;
  long long size;
  long long pos = 0;

  long long left() const { return size - pos; }
  bool read(char* dst, long long n) {
    // Checked before the stream is touched, so a length taken from a damaged file cannot run past
    // the end. A request for 0 bytes succeeds without a read, which is how an empty text passes.
    // `pos` moves only on success.
    if (n < 0 || n > left()) return false;
    if (n > 0 && !in.read(dst, static_cast<std::streamsize>(n))) return false;
    pos += n;
    return true;
  }
  // The value is widened to long long so that callers can multiply it, as in 4 * T, without
  // overflowing 32 bits. On failure `v` keeps its old value.
  bool readI32(long long& v) {
    char b[4];
    if (!read(b, 4)) return false;
    v = loadLE<std::int32_t>(b);
    return true;
  }
};

}  // namespace

std::string OpenZEV::spillFileName(const std::string& filename) { return replaceLastThree(filename, "_temp.bin"); }

std::string OpenZEV::textTwinName(const std::string& filename) { return replaceLastThree(filename, "csv"); }

OpenZEV::OpenZEV(const FileDescriptor& source, std::string filename, std::shared_ptr<ParamDict> dct, bool closeIt,
                 IniArg ini)
    : filename_(std::move(filename)), dct_(std::move(dct)), ini_(std::move(ini)), bufferLimit_(kBufferLimit),
      source_(&source) {
  // Both directions need the dictionary: it gives the expected version and receives the layout.
  if (!dct_) throw std::invalid_argument("epoch vector file " + inQuotes(filename_) + " opened without a dictionary");
  openForReading(closeIt);
}

// `closeIt` has an effect only in mode "r". The limit is in bytes and sets both the piece size
// when reading and the point at which a writer spills; a limit smaller than one row still works,
// one row at a time.
OpenZEV::OpenZEV(std::string filename, std::shared_ptr<ParamDict> dct, const std::string& mode, bool closeIt,
                 IniArg ini, std::int64_t bufferLimit)
    : filename_(std::move(filename)), dct_(std::move(dct)), ini_(std::move(ini)), bufferLimit_(bufferLimit) {
  if (!dct_) throw std::invalid_argument("epoch vector file " + inQuotes(filename_) + " opened without a dictionary");
  if (bufferLimit_ < 1) throw std::invalid_argument("buffer limit must be positive");
  if (mode == "r") {
    openForReading(closeIt);
  } else if (mode == "w") {
    writing_ = true;
    twinEnabled_ = dct_->getBool("saveTextEpochVector");
    spillName_ = spillFileName(filename_);
    removeQuietly(spillName_);  // a spill file left by an earlier run must never be copied in
    // Held while they stand, so that a clean-up of dead runs' files leaves them alone,
    // and written through the descriptors they were created with: in a folder others may
    // write, the names may meanwhile stand for something else.
    holdSibling(filename_, tempName_, tempHold_, "cannot create epoch vector file");
    out_ = DescriptorWriter(tempHold_.fd());
    if (twinEnabled_) {
      try {
        holdSibling(textTwinName(filename_), twinTempName_, twinHold_, "cannot create text file");
      } catch (...) {
        // The destructor does not run for an object whose constructor throws, so abandon() would
        // not be reached and the first temporary file has to be removed here.
        tempHold_.removeAndRelease(tempName_);
        throw;
      }
      twin_ = DescriptorWriter(twinHold_.fd());
    }
  } else {
    throw std::invalid_argument("epoch vector file mode " + inQuotes(mode) + " is neither \"r\" nor \"w\"");
  }
}

OpenZEV::~OpenZEV() {
  if (writing_) abandon();
}

// Replaces any error set before. An error without a text of its own is called "unreadable" in the
// detail, while error_ itself keeps the empty text.
void OpenZEV::setError(ZevError e, const std::string& why) {
  error_ = std::move(e);
  const std::string label = error_.text.empty() ? std::string("unreadable") : error_.text;
  errorDetail_ = "epoch vector file " + inQuotes(filename_) + ": " + label + (why.empty() ? "" : " (" + why + ")");
}

void OpenZEV::setNotAnEpochVectorFile(ZevError e) {
  error_ = std::move(e);
  errorDetail_ = inQuotes(filename_) + " is not an epoch vector file; preprocess it first with nimbrel-preprocess";
}

// ---- reading -------------------------------------------------------------------------------

void OpenZEV::openForReading(bool closeIt) {
  if (source_)
    in_.openOpened(*source_, filename_);
  else
    in_.openByRule(filename_);
  in_.throwIfRefused("cannot open epoch vector file", filename_);
  // The size is measured once, here, and every later bound rests on it: the Cursor's limit, the
  // test of the row block and the rows readRows thinks available.
  in_.seekg(0, std::ios::end);
  fileSize_ = static_cast<long long>(in_.tellg());
  in_.seekg(0);
  if (fileSize_ < 0) throwFileError("cannot read epoch vector file", filename_);
  Cursor cur{in_, fileSize_};
  const double version = dct_->getFloat("zevVersion");

  // 24 bytes of banner and a 4-byte float version.
  char head[28];
  if (!cur.read(head, 28)) {
    // A start of the banner is an epoch vector file cut short; anything else is another
    // kind of file.
    const auto n = static_cast<std::size_t>(std::min<long long>(fileSize_, 24));
    // Only the bytes the file has are compared. An empty file gives n = 0, which matches trivially
    // and is therefore reported as cut short, not as another kind of file.
    std::string start(n, '\0');
    in_.clear();
    in_.seekg(0);
    const bool cut = in_.read(start.data(), static_cast<std::streamsize>(n)) && std::memcmp(start.data(), kZevBanner, n) == 0;
    in_.clear();
    if (cut)
      setError(ZevError::message(kZevBadFileType), "shorter than its banner and version");
    else
      setNotAnEpochVectorFile(ZevError::message(kZevBadFileType));
    return;
  }
  const bool banner = std::memcmp(head, kZevBanner, 24) == 0;
  // No return here: the version is tested as well, and its error replaces this one. A file failing
  // both ends with kZevWrongVersion in error_, and setNotAnEpochVectorFile then changes only the
  // wording.
  if (!banner) setError(ZevError::message(kZevBadFileType), "no banner");
  const float stored = loadLE<float>(head + 24);
  if (!zevVersionMatches(stored, version))
    setError(ZevError::message(kZevWrongVersion),
             "version " + formatShortest(static_cast<double>(stored)) + ", expected " + formatShortest(version));
  // Without the banner the version is just some bytes of another kind of file (a
  // recording given where its epoch vector file belongs): say what the user has to do.
  if (!banner) setNotAnEpochVectorFile(error_);
  if (error_) return;  // the file stays open for close()

  // Reads one length-prefixed text. The length is held against the bytes left before the string is
  // allocated: 50 with 20 bytes left sets kZevBadSize and allocates nothing. `into` is assigned
  // only on success, so a text that could not be read stays without a value.
  auto readText = [&](const char* what, std::optional<std::string>& into) {
    long long len = 0;
    if (!cur.readI32(len)) {
      setError(ZevError::message(kZevBadSize), std::string("ends before the ") + what + " length");
      return false;
    }
    if (len < 0 || len > cur.left()) {
      setError(ZevError::message(kZevBadSize), std::string(what) + " length " + std::to_string(len) + " with " +
                                                   std::to_string(cur.left()) + " bytes left");
      return false;
    }
    std::string s(static_cast<size_t>(len), '\0');
    if (!cur.read(s.data(), len)) {
      setError(ZevError::message(kZevBadSize), std::string("cannot read the ") + what);
      return false;
    }
    into = std::move(s);
    return true;
  };
  // The || stops at the first text that fails, which keeps that text's error and leaves those
  // after it unset.
  if (!readText("montage", sMontage_) || !readText("HEOG formula", heog_) || !readText("VEOG formula", veog_))
    return;

  long long numbers[6];
  for (auto& n : numbers) {
    if (!cur.readI32(n)) {
      setError(ZevError::message(kZevBadSize), "ends inside the layout numbers");
      return;
    }
  }
  for (int i = 0; i < 6; ++i) {
    if (numbers[i] < 0) {
      setError(ZevError::message(kZevBadSize), "negative layout number " + std::to_string(numbers[i]));
      return;
    }
  }
  // Indices 2 and 5 are the flag counts of HEAD and CHU. Two columns are the least because
  // readRows writes the skip mark into a node's second flag column; the rule also keeps the row
  // length above zero for the divisions further down.
  if (numbers[2] < 2 || numbers[5] < 2) {
    setError(ZevError::message(kZevBadSize), "a node with fewer than two flag columns");
    return;
  }
  if (!readText("feature names", featureNames_)) return;

  const EvPropsPtr layout = layoutFromNumbers(numbers);
  // Done before the header-only return, so a reader opened with closeIt also leaves the file's
  // layout in the dictionary. From here on it replaces whatever layout the dictionary held.
  dct_->setEvProps(*layout);

  if (closeIt) {
    in_.closeFile();
    return;
  }

  long long T = 0;
  // The conditions are tested in this order so that T is only used once it has been read and found
  // non-negative.
  if (!cur.readI32(T) || T < 0 || 4 * T > cur.left()) {
    setError(ZevError::plain(), "the time block is missing or cut short");
    return;
  }
  std::string timeBytes(static_cast<size_t>(4 * T), '\0');
  if (!cur.read(timeBytes.data(), 4 * T)) {
    setError(ZevError::plain(), "cannot read the time block");
    return;
  }
  timestamps_.resize(static_cast<size_t>(T));
  for (long long i = 0; i < T; ++i) timestamps_[static_cast<size_t>(i)] = loadLE<float>(timeBytes.data() + 4 * i);

  long long R = 0, C = 0;
  if (!cur.readI32(R) || !cur.readI32(C)) {
    setError(ZevError::plain(), "the row and column counts are missing");
    return;
  }
  if (R < 0 || C < 0) {
    setError(ZevError::plain(), "negative row or column count");
    return;
  }
  // Stored before the counts are compared, so nRows() and nColumns() tell what the file claims
  // even when a check below fails. remainingRows_ is still 0 then, so no rows are handed out.
  nRows_ = R;
  nColumns_ = C;
  dataStart_ = cur.pos;
  rowPointer_ = 0;

  if (T != R) {
    setError(ZevError::message(kZevBadSize), std::to_string(T) + " times for " + std::to_string(R) + " rows");
    return;
  }
  if (C != layout->lenVector) {
    setError(ZevError::message(kZevBadSize),
             std::to_string(C) + " columns where the layout gives " + std::to_string(layout->lenVector));
    return;
  }
  remainingRows_ = R;
  // C >= 4 here (two nodes of at least two flags), so the division is safe and no
  // product of file numbers can overflow.
  const long long dataBytes = fileSize_ - dataStart_;
  const long long rowBytes = 8 * C;
  // With C = 4 a row takes 32 bytes, so 100 bytes leave a remainder of 4 and set the error.
  // remainingRows_ keeps R in that case, and readRows still returns the whole rows that are
  // present.
  if (dataBytes % rowBytes != 0 || dataBytes / rowBytes != R)
    setError(ZevError::message(kZevBadSize), std::to_string(dataBytes) + " bytes of rows for " + std::to_string(R) +
                                                 " rows of " + std::to_string(C) + " values");
}

// Rebuilds the column offsets by laying each node's data, variance and flag columns end to end,
// HEAD first. With {10, 5, 2, 8, 4, 3}, HEAD has varstart 10, flagstart 15 and flagend 17; CHU
// continues at 17 with varstart 25, flagstart 29 and flagend 32, so lenVector is 32. The caller
// has already ruled out negative numbers.
EvPropsPtr OpenZEV::layoutFromNumbers(const long long numbers[6]) const {
  EvProps layout;
  long long pos = 0;
  const char* names[2] = {"HEAD", "CHU"};
  for (int k = 0; k < 2; ++k) {
    NodeLayout e;
    e.lenData = numbers[3 * k];
    e.varlength = numbers[3 * k + 1];
    e.lenFlags = numbers[3 * k + 2];
    e.varstart = pos + e.lenData;
    e.varend = e.varstart + e.varlength;
    e.flagstart = e.varend;
    e.flagend = e.flagstart + e.lenFlags;
    pos = e.flagend;
    e.varThreshold = getVarThreshold(names[k], ini_);
    // Only CHU, the last node, carries the vector length, which equals the end of its flags.
    if (k == 1) e.lenVector = e.flagend;
    layout.nodes[names[k]] = e;
  }
  layout.lenVector = layout.nodes["CHU"].flagend;
  layout.lenFlags = layout.nodes["CHU"].lenFlags;
  return std::make_shared<const EvProps>(std::move(layout));
}

// Lets readRows do the reading, checks and marks, then copies the row-major result into Eigen's
// default column-major matrix.
std::pair<std::vector<float>, Eigen::MatrixXd> OpenZEV::readVectors(bool readAll) {
  if (writing_) throw std::logic_error("readVectors on a writer");
  std::vector<float> times;
  // A whole file is staged in a buffer of its own, freed on return; pieces share one.
  RowMatrix whole;
  RowMatrix& staged = readAll ? whole : pieceBuffer_;
  readRows(staged, times, readAll);
  // Tile by tile, so that neither side is walked with a whole row or column as stride.
  constexpr Eigen::Index kTile = 32;
  const Eigen::Index n = staged.rows(), C = staged.cols();
  Eigen::MatrixXd rows(n, C);
  for (Eigen::Index r0 = 0; r0 < n; r0 += kTile)
    for (Eigen::Index c0 = 0; c0 < C; c0 += kTile) {
      // Tiles at the right and bottom edges are smaller: 70 columns are copied as 32, 32 and 6.
      const Eigen::Index h = std::min(kTile, n - r0), w = std::min(kTile, C - c0);
      rows.block(r0, c0, h, w) = staged.block(r0, c0, h, w);
    }
  return {std::move(times), std::move(rows)};
}

// Reads the next piece from the position rowPointer_ gives, not from where the stream happens to
// stand. Until the file proves too short, rowPointer_ + remainingRows_ equals the row count R,
// which also keeps the slice of timestamps_ in range.
long long OpenZEV::readRows(RowMatrix& rows, std::vector<float>& times, bool readAll) {
  const long long C = nColumns_;
  if (writing_) throw std::logic_error("readRows on a writer");
  // After close() a reader counts as exhausted, so a loop on remainingRows() ends instead of
  // failing.
  if (!in_.is_open()) remainingRows_ = 0;
  if (remainingRows_ <= 0 || C <= 0) {
    remainingRows_ = 0;
    rows.resize(0, C);
    times.clear();
    return 0;
  }
  const long long rowBytes = 8 * C;
  // With the default limit of 10,000,000 bytes and 1,000 columns, a row is 8,000 bytes and a piece
  // 1,250 rows. The lower bound of 1 keeps rows wider than the limit from giving empty pieces and
  // an endless loop.
  long long n = readAll ? remainingRows_ : std::min(remainingRows_, std::max<long long>(1, bufferLimit_ / rowBytes));

  // Rows the file really holds from here: never more are allocated or returned.
  const long long offset = dataStart_ + rowPointer_ * rowBytes;
  const long long available = std::max<long long>(0, fileSize_ - offset) / rowBytes;
  bool cut = false;
  if (available < n) {
    n = available;
    cut = true;
  }
  rows.resize(n, C);  // keeps the memory when the shape is unchanged
  // An earlier short read may have left the stream in a failed state, in which seekg would do
  // nothing.
  in_.clear();
  in_.seekg(offset);
  if (n > 0 && !in_.read(reinterpret_cast<char*>(rows.data()), static_cast<std::streamsize>(n * rowBytes))) {
    // Only complete rows count; the bytes of a row begun but not finished are dropped, and the
    // resize keeps the rows before it.
    n = static_cast<long long>(in_.gcount()) / rowBytes;
    cut = true;
    rows.conservativeResize(n, C);
  }
  // Until this point `rows` holds the file's raw bytes. The skip marks are written in host order,
  // so they have to come after the swap.
  if constexpr (std::endian::native != std::endian::little) {
    double* v = rows.data();
    for (long long i = 0; i < n * C; ++i) v[i] = loadLE<double>(v + i);
  }
  times.assign(timestamps_.begin() + rowPointer_, timestamps_.begin() + rowPointer_ + n);

  // Skip marks count rows from the start of the file, across pieces.
  const EvPropsPtr layout = dct_->evProps();
  const RecordPtr skip = dct_->getRecord("nEpochsToSkip");
  for (const char* node : {"HEAD", "CHU"}) {
    if (!layout->hasNode(node) || !skip || !skip->contains(node)) continue;
    const long long col = layout->node(node).flagstart + 1;
    if (col < 0 || col >= C) continue;
    // With 100 epochs to skip and 60 rows already read, a piece of 50 gets its first 40 rows
    // marked. Once rowPointer_ passes the skip count the bound is zero or negative and the loop
    // does not run.
    const long long upto = std::min(n, skip->getInt(node) - rowPointer_);
    for (long long r = 0; r < upto; ++r) rows(r, col) = kSkipMark;
  }

  rowPointer_ += n;
  remainingRows_ -= n;
  if (cut) {
    // Ends the caller's loop, as the missing rows will not appear. An error found when the file
    // was opened is kept, since it came first.
    remainingRows_ = 0;
    if (!error_) setError(ZevError::message(kZevBadSize), "ends inside row " + std::to_string(rowPointer_));
  }
  return n;
}

EvPropsPtr OpenZEV::calcEV_Props() {
  // sMontage_ is filled only by reading a header, so a writer has to use an overload that takes
  // the montage.
  if (!sMontage_) throw std::logic_error("epoch vector file " + inQuotes(filename_) + " has no montage to compute a layout from");
  return calcEV_Props(*sMontage_);
}

EvPropsPtr OpenZEV::calcEV_Props(const std::string& montageText) { return calcEV_Props(splitMontage(montageText)); }

EvPropsPtr OpenZEV::calcEV_Props(const std::vector<std::string>& montage) {
  return buildEpochVectorLayout(*dct_, montage, ini_);
}

// ---- writing -------------------------------------------------------------------------------

void OpenZEV::writeHeader(const std::vector<std::string>& montage, const std::optional<std::string>& heog,
                          const std::optional<std::string>& veog, const std::string& featureNames,
                          std::optional<long long> nCol) {
  std::string text;
  // Joins the names with commas into the single text the header stores: {"A", "B"} becomes "A,B",
  // and an empty list becomes an empty text.
  for (size_t i = 0; i < montage.size(); ++i) text += (i ? "," : "") + montage[i];
  writeHeader(text, heog, veog, featureNames, nCol);
}

// Builds the whole header in memory and writes it in one call, so an argument refused on the way
// leaves the file untouched. headerWritten_ is set last, as it is what allows rows to be added.
// The dictionary's layout has changed by then, even if a later step throws.
void OpenZEV::writeHeader(const std::string& montageText, const std::optional<std::string>& heog,
                          const std::optional<std::string>& veog, const std::string& featureNames,
                          std::optional<long long> nCol) {
  if (!writing_ || finished_ || headerWritten_)
    throw std::logic_error("writeHeader needs a writer without a header: " + inQuotes(filename_));
  const EvPropsPtr layout = calcEV_Props(montageText);
  std::string head(kZevBanner, 24);
  appendLE(head, static_cast<float>(dct_->getFloat("zevVersion")));
  storeText(head, montageText, "montage");
  auto formula = [](const std::optional<std::string>& f) { return f && !f->empty() ? *f : std::string("None"); };
  storeText(head, formula(heog), "HEOG formula");
  storeText(head, formula(veog), "VEOG formula");
  for (const char* node : {"HEAD", "CHU"}) {
    const NodeLayout& e = layout->node(node);
    for (long long v : {e.lenData, e.varlength, e.lenFlags}) {
      if (v < 0 || v > kInt32Max) throw std::invalid_argument("layout number out of range for " + inQuotes(filename_));
      storeI32(head, v);
    }
  }
  long long C = layout->lenVector;
  storeText(head, featureNames, "feature names");
  // Only the presence of nCol counts, not its value: "a,b,c" has two commas and gives three
  // columns.
  if (nCol) C = static_cast<long long>(std::count(featureNames.begin(), featureNames.end(), ',')) + 1;
  if (C < 0 || C > kInt32Max) throw std::invalid_argument("column count out of range for " + inQuotes(filename_));
  if (!out_.write(head)) throwWriteError(out_, "cannot write epoch vector file", filename_);
  nColumns_ = C;
  headerWritten_ = true;
}

void OpenZEV::saveData(double timestamp, std::span<const double> epochVector) {
  if (!writing_ || finished_ || !headerWritten_)
    throw std::logic_error("saveData needs an open writer with a header: " + inQuotes(filename_));
  // Checked before anything is stored, because every row must have the same size: the file keeps
  // no row lengths, and the row buffer is sized from the first row.
  if (static_cast<long long>(epochVector.size()) != nColumns_)
    throw std::invalid_argument("epoch vector of " + std::to_string(epochVector.size()) + " values for " +
                                inQuotes(filename_) + ", which has " + std::to_string(nColumns_) + " columns");
  appendRow(static_cast<float>(timestamp), epochVector, true);
}

// Parses all fields before adding anything, so a bad line leaves the writer as it was. With two
// columns, "1.5,2,3" gives the time 1.5 and the row 2, 3.
void OpenZEV::saveDataFromCSV(const std::string& line) {
  if (!writing_ || finished_ || !headerWritten_)
    throw std::logic_error("saveDataFromCSV needs an open writer with a header: " + inQuotes(filename_));
  std::vector<double> values;
  size_t start = 0;
  for (;;) {
    const auto p = line.find(',', start);
    const std::string_view field(line.data() + start, (p == std::string::npos ? line.size() : p) - start);
    auto v = parseDouble(field);
    if (!v) throw std::invalid_argument(inQuotes(std::string(field)) + " is not a number (" + inQuotes(filename_) + ")");
    values.push_back(*v);
    if (p == std::string::npos) break;
    start = p + 1;
  }
  if (static_cast<long long>(values.size()) != nColumns_ + 1)
    throw std::invalid_argument("text row of " + std::to_string(values.size()) + " numbers for " + inQuotes(filename_) +
                                ", which takes a time and " + std::to_string(nColumns_) + " values");
  appendRow(static_cast<float>(values[0]), std::span<const double>(values).subspan(1), false);
}

void OpenZEV::appendRow(float time, std::span<const double> values, bool toTwin) {
  // The row count is stored as an int32.
  if (static_cast<long long>(times_.size()) >= kInt32Max)
    throw std::length_error("too many rows for epoch vector file " + inQuotes(filename_));
  const std::size_t rowBytes = 8 * values.size();
  if (!rows_) {
    // The extra row lets a row be added first and the limit tested afterwards. With a limit of 100
    // and 32-byte rows the capacity is 132: three rows use 96 and stay, the fourth makes 128 and
    // causes a spill.
    rowsCapacity_ = static_cast<std::size_t>(std::min<std::int64_t>(bufferLimit_, kBufferLimit)) + rowBytes;
    rows_ = allocateLargeBuffer(rowsCapacity_);
  }
  if (rowsUsed_ + rowBytes > rowsCapacity_) spill();  // only with a limit above kBufferLimit
  times_.push_back(time);
  storeLE(rows_.get() + rowsUsed_, values);
  rowsUsed_ += rowBytes;
  if (static_cast<long long>(rowsUsed_) > bufferLimit_) spill();
  // The twin line holds the values alone, without the time, each in exponent form with six
  // decimals.
  if (toTwin && twinEnabled_) {
    twinLine_.clear();
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) twinLine_ += ',';
      twinLine_ += formatE(values[i], 6);
    }
    twinLine_ += '\n';
    if (!twin_.write(twinLine_)) throwWriteError(twin_, "cannot write text file", textTwinName(filename_));
  }
}

// Appends the buffered rows to the spill file and empties the buffer. The file is created on first
// use, so a recording that fits the buffer never has one. rowsUsed_ is reset only after the write
// succeeded.
void OpenZEV::spill() {
  if (!spilled_) {
    try {
      spillHold_ = createHeldFile(spillName_);
    } catch (const std::system_error& e) {
      throw std::system_error(e.code(), "cannot create spill file " + inQuotes(spillName_));
    }
    // Unbuffered: the rows come in pieces of the buffer limit.
    spill_ = DescriptorWriter(spillHold_.fd(), 0);
    spilled_ = true;
  }
  if (!spill_.write(std::string_view(rows_.get(), rowsUsed_)))
    throwWriteError(spill_, "cannot write spill file", spillName_);
  rowsUsed_ = 0;
}

// Completes the file in format order: the header is already written, then come T and the times, R
// and C, and last the rows. Neither final name is taken before both temporary files are finished.
void OpenZEV::close() {
  if (!writing_) {
    if (in_.is_open()) in_.closeFile();
    pieceBuffer_ = RowMatrix();
    return;
  }
  if (finished_) return;
  if (!headerWritten_) {
    abandon();
    throw std::logic_error("epoch vector file " + inQuotes(filename_) + " closed before its header was written");
  }
  try {
    std::string tail;
    storeI32(tail, static_cast<long long>(times_.size()));
    // Four bytes for T, four per time and eight for R and C: 24 bytes for three rows. T and R are
    // the same number, as the reader demands.
    tail.reserve(4 + 4 * times_.size() + 8);
    for (float t : times_) appendLE(tail, t);
    storeI32(tail, static_cast<long long>(times_.size()));
    storeI32(tail, nColumns_);
    out_.write(tail);
    if (!spilled_ && rowsUsed_ > 0) out_.write(std::string_view(rows_.get(), rowsUsed_));
    // Must precede the copy below, which writes through the descriptor itself: anything still
    // buffered in out_ would otherwise land behind the rows.
    if (!out_.finish()) throwWriteError(out_, "cannot write epoch vector file", filename_);
    if (spilled_) {
      // Once anything has spilled, the rows left in memory go to the spill file too, so the copy
      // finds all of them there in order.
      spill();
      spill_.finish();
      // The spill file this writer made, through the descriptor it made it with.
      appendFileContents(spillHold_.fd(), tempHold_.fd(), spillName_, tempName_);
      spillHold_.removeAndRelease(spillName_);
    }
    rows_.reset();
    rowsUsed_ = rowsCapacity_ = 0;
    if (twinEnabled_ && !twin_.finish()) throwWriteError(twin_, "cannot write text file", textTwinName(filename_));
    publish();
  } catch (...) {
    // Does nothing if publish() got as far as setting finished_, so a NamedButNotFlushed passes
    // through and the published files stay.
    abandon();
    throw;
  }
}

namespace {

// `from` under the name `to`, on the device before it carries it; a failure as the
// system's error.
void publishAs(const std::string& from, const std::string& to) {
  try {
    moveIntoPlace(from, to);
  } catch (const FileError& e) {
    throw fs::filesystem_error("cannot publish epoch vector file", from, to, e.code());
  }
}

}  // namespace

// Both names taken, the file's (and its twin's) folder not flushed after: told once the
// file stands, as a name taken is not undone.
void OpenZEV::publish() {
  std::optional<NamedButNotFlushed> notFlushed;
  // The twin goes first, so the main file appears only when its twin is in place. If the twin
  // cannot be renamed, the exception leaves before the main name is touched.
  if (twinEnabled_) {
    try {
      publishAs(twinTempName_, textTwinName(filename_));
    } catch (const NamedButNotFlushed& e) {
      notFlushed = e;
    }
  }
  try {
    publishAs(tempName_, filename_);
  } catch (const fs::filesystem_error&) {
    if (twinEnabled_) removeQuietly(textTwinName(filename_));  // no twin without its file
    throw;
  } catch (const NamedButNotFlushed& e) {
    notFlushed = e;
  }
  // Set before the throw below, so that close() does not treat files already in place as a failed
  // run.
  finished_ = true;
  published_ = true;
  if (notFlushed) throw *notFlushed;
}

// Setting finished_ first makes a second call return at once and bars further rows. The writers
// use descriptors that the holds own, so they are detached before the holds release them.
// rowsWritten() is 0 afterwards.
void OpenZEV::abandon() noexcept {
  if (!writing_ || finished_) return;
  finished_ = true;
  out_ = DescriptorWriter();
  spill_ = DescriptorWriter();
  twin_ = DescriptorWriter();
  // Only the files this writer made: a name another run or member put in their place
  // meanwhile stays.
  tempHold_.removeAndRelease(tempName_);
  spillHold_.removeAndRelease(spillName_);
  twinHold_.removeAndRelease(twinTempName_);
  times_.clear();
  rows_.reset();
  rowsUsed_ = rowsCapacity_ = 0;
}

void OpenZEV::moveTo(const std::string& finalPath) {
  if (!writing_ || !published_)
    throw std::logic_error("moveTo needs a closed writer: " + inQuotes(filename_));
  if (finalPath == filename_) return;
  std::optional<NamedButNotFlushed> notFlushed;
  if (twinEnabled_) {
    try {
      publishAs(textTwinName(filename_), textTwinName(finalPath));
    } catch (const NamedButNotFlushed& e) {
      notFlushed = e;
    }
  }
  try {
    publishAs(filename_, finalPath);
  } catch (const NamedButNotFlushed&) {
    // The file already stands under the new name, so filename_ must follow even though an error is
    // reported; a later moveTo would otherwise start from a name that is gone.
    filename_ = finalPath;
    throw;
  }
  filename_ = finalPath;
  if (notFlushed) throw *notFlushed;
}

}  // namespace nimbrel
