/*
 * Turns a comma-separated text recording into sample records and hands them to the ring buffer of
 * the base class. Construction runs openFile, which reads the header lines, builds the channel map
 * and sets up the ring, and then getLines for the first chunk. Header and data lines both come out
 * of one byte buffer through peekLine, which returns a view and consumes nothing. The read
 * position moves on after a line has been dealt with, so a line refused by a full ring is parsed
 * again at the next call. Damage inside the data makes the file invalid, while a damaged last line
 * costs just a warning.
 */
#include "recordings/ReadCSVFile.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "config/getParams.h"
#include "config/numtext.h"
#include "config/textUtil.h"

namespace nimbrel {
namespace {

constexpr const char* kMontageMissing = "Warn: Montage missing";
// Both kinds of read past the end must fit in the zero padding: the 64-byte comma mask and the
// decimal scanners. Raising either width means raising kPadBytes too.
static_assert(ReadCSVFile::kPadBytes >= 64 && ReadCSVFile::kPadBytes >= kDecimalScanPadding);

// Quotes have no special meaning, and n commas give n + 1 pieces: "a,,b" gives "a", "" and "b",
// and an empty line gives one empty piece. The pieces are views into the line, which must outlive
// them.
void splitCommas(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  size_t start = 0;
  for (;;) {
    const auto p = line.find(',', start);
    if (p == std::string_view::npos) {
      out.push_back(line.substr(start));
      return;
    }
    out.push_back(line.substr(start, p - start));
    start = p + 1;
  }
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

ReadCSVFile::ReadCSVFile(ReadZFileOwner& owner, const std::string& name, const std::string& node,
                         std::shared_ptr<ParamDict> dict, std::shared_ptr<const iniParser> reader)
    : ReadZFile(owner, node, std::move(dict), std::move(reader), false) {
  // Runs here and not in the base constructor, because the virtual openFile and getLines reach
  // this class's versions only once the base part is built.
  construct(name);
}

ReadCSVFile::~ReadCSVFile() = default;

std::string ReadCSVFile::badFile(const std::string& what) const {
  return "Cannot read the recording " + inQuotes(filename) + ": " + what;
}

// Leaves an empty buffer marked as finished, so a later peekLine answers End without touching the
// closed stream.
void ReadCSVFile::closeFile() {
  fl.closeFile();
  buf_.clear();
  len_ = 0;
  pos_ = 0;
  fileDone_ = true;
}

Validity ReadCSVFile::openFile(const std::string& name) {
  // Another extension gives a plain false, without the reason text that badFile supplies for a
  // file that should have been readable.
  if (lower(fileExt(name).second) != "csv") return false;
  if (!fl.openByRule(name)) return badFile("the file cannot be opened: " + fl.refusal().textFor(name));
  Validity v = readHeaders();
  // The ring's width comes from the channel map, which readHeaders has built only when it returns
  // true; setupArrays throws without it.
  if (isValidTrue(v)) setupArrays();
  return v;
}

bool ReadCSVFile::readBatch() {
  // Growing the buffer may move it, so a view from peekLine does not outlive this call. Offsets
  // such as pos_ and `next` stay good, because new bytes are appended behind the old ones.
  if (buf_.size() < len_ + kBatchBytes + kPadBytes) buf_.resize(len_ + kBatchBytes + kPadBytes);
  fl.read(buf_.data() + len_, static_cast<std::streamsize>(kBatchBytes));
  const auto got = static_cast<size_t>(fl.gcount());
  len_ += got;
  // Line scanning reads up to kPadBytes past the data.
  std::memset(buf_.data() + len_, 0, kPadBytes);
  if (fl.bad()) return false;
  // A short read marks the end of the file. When the size is an exact multiple of kBatchBytes, one
  // more read that returns 0 bytes sets the mark.
  if (got < kBatchBytes) fileDone_ = true;
  return true;
}

// Searches the buffered bytes for a line end and reads further batches until there is one, the
// file ends or the line exceeds the limit. `line` and `next` are set just when the result is Line.
ReadCSVFile::LineResult ReadCSVFile::peekLine(std::string_view& line, size_t& next) {
  for (;;) {
    const void* nlp = len_ > pos_ ? std::memchr(buf_.data() + pos_, '\n', len_ - pos_) : nullptr;
    if (nlp) {
      const auto nl = static_cast<size_t>(static_cast<const char*>(nlp) - buf_.data());
      if (nl - pos_ > kMaxLineBytes) return LineResult::TooLong;
      line = std::string_view(buf_.data() + pos_, nl - pos_);
      next = nl + 1;
      break;
    }
    // Checked before more is read, so a file without line ends cannot make the buffer grow much
    // past kMaxLineBytes.
    if (len_ - pos_ > kMaxLineBytes) return LineResult::TooLong;
    if (fileDone_) {
      // A file that closes with a line end stops here and does not yield one more empty line.
      if (pos_ >= len_) return LineResult::End;
      line = std::string_view(buf_.data() + pos_, len_ - pos_);  // a last line without a line end
      next = len_;
      break;
    }
    // Keep only the unread part, then take the next batch of bytes.
    if (pos_ > 0) std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    // The end is shifted before pos_ is cleared, since it needs the old value: with pos_ 15000 and
    // len_ 20000, 5000 unread bytes remain at the front.
    len_ -= pos_;
    pos_ = 0;
    if (!readBatch()) return LineResult::ReadError;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return LineResult::Line;
}

// Copies the text, because the view would be lost at the next read. When no line can be taken,
// position and line count stay as they were, and lineProblem relies on that for its line number.
ReadCSVFile::LineResult ReadCSVFile::takeLine(std::string& line) {
  std::string_view v;
  size_t next = 0;
  const LineResult got = peekLine(v, next);
  if (got != LineResult::Line) return got;
  line.assign(v);
  pos_ = next;
  ++fileLine_;
  return got;
}

std::string ReadCSVFile::lineProblem(LineResult got, const std::string& atEnd) const {
  const std::string where = "line " + formatInt(fileLine_ + 1);
  if (got == LineResult::TooLong)
    return where + " is too long (more than " + formatInt(static_cast<long long>(kMaxLineBytes)) + " bytes)";
  if (got == LineResult::ReadError) return where + " cannot be read";
  return atEnd;
}

std::vector<std::string> ReadCSVFile::readRelvantHeaders(const std::string& line) {
  std::vector<std::string_view> parts;
  splitCommas(line, parts);
  std::vector<std::string> names;
  for (auto p : parts) names.emplace_back(trim(p));
  dataCols = names;
  findStatusAndCounter();
  return names;
}

// Blanks are trimmed at the ends of the whole line, not around each name, unlike in
// readRelvantHeaders.
std::vector<std::string> ReadCSVFile::readOldCsvHeaders(const std::string& line) {
  std::vector<std::string_view> parts;
  splitCommas(trim(line), parts);
  std::vector<std::string> names;
  for (auto p : parts) {
    std::string n(p);
    if (n.size() >= 2 && lower(n.substr(0, 2)) == "ch") {
      const auto c1 = n.find(':');
      if (c1 != std::string::npos) {  // "ch<k>:<name>[:...]"; without a colon the name stays
        const auto c2 = n.find(':', c1 + 1);
        // For "ch1:LEO:x" the colons are at 3 and 7, so 3 characters from position 4 remain:
        // "LEO", which is then renamed to "EOG_Left" below.
        n = n.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
      }
    }
    if (n == "LEO") n = "EOG_Left";
    if (n == "REO") n = "EOG_Right";
    names.push_back(std::move(n));
  }
  dataCols = names;
  findStatusAndCounter();
  return names;
}

// Compares in lower case and tries the first spelling over all columns before the second; among
// duplicates the leftmost wins. A column that is absent stays -1, which readHeaders turns into a
// reason.
void ReadCSVFile::findStatusAndCounter() {
  timeCol = 0;
  auto find = [&](const char* a, const char* b) -> long long {
    for (const char* want : {a, b})
      for (size_t i = 0; i < dataCols.size(); ++i)
        if (lower(dataCols[i]) == want) return static_cast<long long>(i);
    return -1;
  };
  adcStatusCol = find("adcstatus", "adc_status");
  adcSeqCol = find("adccntr", "adc_sequence");
}

// Sets the factor that getLines applies to each value. Text that matches no case leaves the scale
// unchanged.
void ReadCSVFile::applyUnits(const std::string& units) {
  if (units == "units of uV" || units == "uV") {
    scale = 1.0;
  } else if (units == "units of mV" || units == "mV") {
    scale = 1000.0;
  } else if (units == "units of V" || units == "V") {
    scale = 1.0e6;
  } else if (units == "analog to digital counts") {
    initRelvantScale();
  } else if (units.rfind("units:", 0) == 0) {
    // Takes the part between "units:" and the next colon: "units:eeg=uV ecg=mV:x" leaves "eeg=uV
    // ecg=mV", from which a HEAD node uses the first word and a CHU node the second.
    std::string rest = units.substr(6);
    rest = rest.substr(0, rest.find(':'));
    const char* kind = nodeType == "HEAD" ? "eeg" : nodeType == "CHU" ? "ecg" : nullptr;
    if (!kind) return;
    size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      size_t j = i;
      while (j < rest.size() && !std::isspace(static_cast<unsigned char>(rest[j]))) ++j;
      const std::string word = rest.substr(i, j - i);
      i = j;
      const auto eq = word.find('=');
      if (eq == std::string::npos || lower(word.substr(0, eq)) != kind) continue;
      const std::string unit = word.substr(eq + 1);
      const bool head = nodeType == "HEAD";
      // HEAD values end up in microvolts and CHU values in millivolts, so "mV" means 1000 for the
      // one and 1 for the other.
      if (unit == "uV")
        scale = head ? 1.0 : 0.001;
      else if (unit == "mV")
        scale = head ? 1000.0 : 1.0;
      else if (unit == "V")
        scale = head ? 1.0e6 : 1000.0;
      // The first word for this node decides, even if its unit is unknown and the scale therefore
      // stays as it was.
      return;
    }
  }
}

void ReadCSVFile::setParam(const std::string& line) {
  std::vector<std::string_view> parts;
  splitCommas(line, parts);
  if (parts.empty()) return;
  std::string_view first = trim(parts[0]);
  std::string_view name, value;
  // Two layouts are accepted: "name=value" in one cell, and "name=" with the value in the next
  // cell, as in "sample_frequency=,300". Cells after the value are ignored.
  if (!first.empty() && first.back() == '=') {
    if (parts.size() < 2) return;
    name = first.substr(0, first.size() - 1);
    value = parts[1];
  } else {
    const auto eq = first.find('=');
    if (eq == std::string_view::npos) return;
    name = first.substr(0, eq);
    value = first.substr(eq + 1);
  }
  name = trim(name);
  value = trim(value);
  const std::string lname = lower(name);

  if (contains(lname, "sample_frequency")) {
    const auto f = parseDouble(value);
    // Zero and negative rates are refused as well, because later code divides by the rate. The
    // reason waits in paramError_, as this method returns nothing; readHeaders looks at it after
    // the parameter lines.
    if (!f || !std::isfinite(*f) || *f <= 0.0) {
      paramError_ = "the sample frequency " + inQuotes(std::string(value)) + " is not a number";
      return;
    }
    setSampleFreq(*f);
  } else if (contains(lname, "mains_frequency")) {
    const auto f = parseDouble(value);
    // The bound keeps the conversion to an integer defined; the fraction is cut off, so 59.9 is
    // stored as 59.
    if (!f || !std::isfinite(*f) || std::fabs(*f) > 1.0e6) {
      paramError_ = "the mains frequency " + inQuotes(std::string(value)) + " is not a number";
      return;
    }
    spip->set("MainsFreq", formatInt(static_cast<long long>(std::trunc(*f))));
  } else if (name == "sensor data" || contains(lname, "sensor_data_units")) {
    const std::string_view units = value.substr(0, value.find(','));
    applyUnits(std::string(trim(units)));
  }
}

// Works strictly forward through the file: format banner, "#" lines, column header, then the
// channel map. On success the next unread line is the first data line.
Validity ReadCSVFile::readHeaders() {
  std::string cur;
  // A line that cannot be taken is named: a huge first line is no empty file.
  if (const LineResult got = takeLine(cur); got != LineResult::Line) return badFile(lineProblem(got, "the file is empty"));
  if (contains(cur, kOldFormatBanner)) {
    fileFmt = "oldCSV";
    std::string skipped;
    // In the old format the line after the banner is dropped, and the third line takes the
    // banner's place in `cur`.
    LineResult got = takeLine(skipped);
    if (got == LineResult::Line) got = takeLine(cur);
    if (got != LineResult::Line) return badFile(lineProblem(got, "the column header is missing"));
  } else {
    fileFmt = "Relvanter";
  }

  const bool autoDetect = spip->getBool("autoDetectDataSource");
  int passed = 0;
  LineResult got = LineResult::Line;
  // The loop takes one line more than allowed, so that the check below can tell 99 parameter lines
  // (accepted) from 100 (plain false). Without automatic detection the lines are passed over
  // unapplied.
  while (got == LineResult::Line && !cur.empty() && cur[0] == '#' && passed < kMaxParameterLines + 1) {
    if (autoDetect) setParam(cur.substr(1));
    got = takeLine(cur);
    ++passed;
  }
  if (passed > kMaxParameterLines) return false;
  if (!paramError_.empty()) return badFile(paramError_);
  if (got != LineResult::Line) return badFile(lineProblem(got, "the column header is missing"));

  const auto names = fileFmt == "oldCSV" ? readOldCsvHeaders(cur) : readRelvantHeaders(cur);
  // Comes after the "#" lines, so for the old format this scale replaces one set by a units line.
  if (fileFmt == "oldCSV") initOldCSVScale();
  timeScale = contains(names[0], "(ms)") ? 0.001 : 1.0;
  if (adcStatusCol < 0) return badFile("the header has no status column (\"adcstatus\" or \"adc_status\")");
  if (adcSeqCol < 0) return badFile("the header has no counter column (\"adccntr\" or \"adc_sequence\")");
  // Both arrays have one slot per header column, which lets getLines write by field number without
  // growing them.
  lineData.assign(names.size(), 0.0);
  fieldDen_.assign(names.size(), 1.0);

  bool configured = !autoDetect;
  if (autoDetect && names.size() > 1 && names[1] == "ch1") {
    const auto warned = spip->find("warnedDataSource");
    // With the generic name "ch1" the file cannot tell its own montage. The warning text is
    // returned in place of true until the parameter is set; after that the configured list is
    // used.
    if (!warned || !value::asBool(*warned, "warnedDataSource")) return std::string(kMontageMissing);
    configured = true;
  }
  if (configured) {
    const std::string key = "ordered" + nodeType + "ChNames";
    // No positions are passed, so the place of a name in the configured list is taken as its
    // column in the file. A list longer than the header could point past the last column, hence
    // the check that follows.
    makeChannelMap(spip->getStringList(key));
    for (size_t i = 0; i < dtPos().size(); ++i)
      if (dtPos()[i] >= static_cast<long long>(names.size()))
        return badFile("channel " + boundedText(sMontage[i + 1]) + " of the configured list " + boundedText(key) + " stands at column " +
                       formatInt(dtPos()[i] + 1) + ", but the file has " +
                       formatInt(static_cast<long long>(names.size())) + " columns");
  } else {
    makeChannelMap(names);
  }
  return true;
}

// Leaves pos_ alone. A read error counts as "something follows", so the caller then treats the
// damaged line as damage inside the file.
bool ReadCSVFile::nothingAfter(size_t next) {
  // Looks ahead for anything but blanks; what is read stays in the buffer.
  size_t at = next;
  for (;;) {
    for (; at < len_; ++at)
      if (!std::isspace(static_cast<unsigned char>(buf_[at]))) return false;
    if (fileDone_) return true;
    if (!readBatch()) return false;
  }
}

// Returns the number of lines consumed, including those whose record counts as missing. The base
// class takes 0 as the end of the file.
long long ReadCSVFile::getLines() {
  if (eof || badData_) return 0;
  const size_t nCols = dataCols.size();
  const auto tCol = static_cast<size_t>(timeCol);
  const auto cCol = static_cast<size_t>(adcSeqCol);
  long long taken = 0;  // lines consumed, stored or taken as missing
  while (taken < kChunkLines) {
    std::string_view line;
    size_t next = 0;
    const LineResult got = peekLine(line, next);
    if (got == LineResult::End) break;
    auto where = [&] { return "line " + formatInt(fileLine_ + 1); };
    if (got != LineResult::Line) {
      badData_ = true;
      invalidate(badFile(lineProblem(got, where() + " cannot be read")));
      break;
    }
    // Blank lines move the line number on but do not count towards the chunk.
    if (trim(line).empty()) {  // blank lines (such as a last empty line) carry no sample
      pos_ = next;
      ++fileLine_;
      continue;
    }
    // Plain decimals take the exact fast road, anything else the general parser. Fields
    // past the header's columns are not read. A value that is not a number makes the line
    // a missing sample (the reader fills it); as the time or counter it is NaN here, which
    // fails their checks below.
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    double t = kNaN, c = kNaN;
    double* const out = lineData.data();
    double* const den = fieldDen_.data();
    const char* const base = line.data();
    const size_t n = line.size();
    size_t fields = 0;
    const char* start = base;
    // Parses the field from `start` up to `stop` into the next slot, so it must be called in field
    // order. The divisor is kept apart, and the division for the whole line is done later in one
    // pass.
    auto take = [&](const char* stop) {
      // Short fields (all but the time, in a recording) come from one load.
      const auto len = static_cast<size_t>(stop - start);
      const bool plain = len <= 8 ? scanShortDecimal(start, len, out[fields], den[fields])
                                  : scanPlainDecimalParts(start, stop, out[fields], den[fields]) == stop;
      if (!plain) {
        const auto parsed = parseDouble(std::string_view(start, len));
        out[fields] = parsed ? *parsed : kNaN;
        den[fields] = 1.0;
      }
      ++fields;
      start = stop + 1;
    };
    // The commas of 64 bytes at a time; the fields between them do not depend on each other.
    for (size_t off = 0;; off += 64) {
      // Bit k is set when the byte at off + k is a comma.
      std::uint64_t commas = byteMask64(base + off, ',');
      // The block may reach into the next line, whose commas must not count. With 6 bytes left the
      // mask is 63, which keeps the lowest 6 bits.
      if (n - off < 64) commas &= (std::uint64_t{1} << (n - off)) - 1;
      for (; commas && fields < nCols; commas &= commas - 1) take(base + off + std::countr_zero(commas));
      if (fields == nCols) break;
      // The last field has no comma behind it and ends with the line. A line of exactly 64 bytes
      // is finished here, without a further empty block.
      if (n - off <= 64) {
        take(base + n);
        break;
      }
    }
    // Beyond `fields` the array still holds the previous line's values, so a short line must not
    // read its counter. Time and counter are taken before the loop below multiplies every slot by
    // the scale.
    if (fields > cCol) c = out[cCol] / den[cCol];
    t = out[tCol] / den[tCol];
    for (size_t k = 0; k < fields; ++k) out[k] = out[k] / den[k] * scale;  // side by side
    // The time and counter tests are written so that NaN fails them. The text starts with a blank
    // or colon because it is appended to "line N".
    std::string fault;
    if (fields < nCols)
      fault = " has " + formatInt(static_cast<long long>(fields)) + " fields, the header has " +
              formatInt(static_cast<long long>(nCols));
    else if (!std::isfinite(t))
      fault = ": the time is not a number";
    else if (!(c >= 0.0 && c <= 255.0) || std::trunc(c) != c)
      fault = ": the sample counter is not an integer from 0 to 255";
    if (!fault.empty()) {
      // A damaged last line is what an interrupted recording leaves: skip it. Inside the
      // file it means the file is not what it claims to be.
      if (nothingAfter(next)) {
        addWarning("Warning: " + sourceName() + ": the last line (" + where() + ")" + fault +
                   "; it was skipped (an interrupted recording?)");
        // The file has been read to its end by now, so the next peekLine reports End.
        pos_ = len_;
        ++fileLine_;
        break;
      }
      badData_ = true;
      invalidate(badFile(where() + fault));
      break;
    }
    const SampleRecord rec{t * timeScale, static_cast<long long>(c), lineData, fileLine_ + 1};
    // On true the record was stored or counted as missing, and either way the line is used up.
    if (!handlePacket(rec)) break;  // the ring is full: this line waits for the next read
    pos_ = next;
    ++fileLine_;
    ++taken;
  }
  return taken;
}

}  // namespace nimbrel
