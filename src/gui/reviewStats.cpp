/*
 * Turns classification results into smoothed traces and summary figures, and saves or reopens them
 * as a session folder. Values that pass goodEpoch go through a moving-average ring;
 * summarizeRecording builds its cells from the smoothed values, and summaryTableText lays those
 * cells out as comma-separated blocks. writeSession stores the slot labels, that table and copies
 * of the results files, and readSession takes the same folder apart again. The two sides share
 * file names and line layouts, so a change to the written format needs the matching change in the
 * reader. No function here keeps changing state between calls.
 */
#include "gui/reviewStats.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "config/failureText.h"
#include "config/fileUtil.h"
#include "config/folderHold.h"
#include "config/heldListing.h"
#include "config/getParams.h"
#include "config/numtext.h"
#include "config/textUtil.h"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

// A ring of L slots: the mean of the filled slots, or of all L once it was full. The
// running sum is summed afresh from the slots at every wrap, so rounding cannot build up.
class MeanRing {
 public:
  // L must be at least 1, because push writes a slot before it checks anything. Both users return
  // early on empty input and raise a smaller N to 1.
  explicit MeanRing(size_t L) : slots_(L, 0.0) {}
  double push(double v) {
    // Once the ring is full, slot p_ holds the oldest value, which must leave the sum before it is
    // overwritten. With L = 3, pushing 1, 2, 3, 4 returns 1, 1.5, 2 and 3; the last is (6 - 1 + 4)
    // / 3.
    if (full_) sum_ -= slots_[p_];
    slots_[p_] = v;
    sum_ += v;
    if (++p_ == slots_.size()) {
      p_ = 0;
      full_ = true;
      sum_ = 0;
      for (double x : slots_) sum_ += x;
    }
    // The divisor cannot be zero: p_ has just been advanced, and when it wraps to 0, full_ is
    // already true.
    return sum_ / static_cast<double>(full_ ? slots_.size() : p_);
  }

 private:
  std::vector<double> slots_;
  size_t p_ = 0;
  bool full_ = false;
  double sum_ = 0;
};

// kept + dropped equals the number of values given, and smoothed has one entry per kept value, in
// order.
struct KeptStats {
  long long kept = 0, dropped = 0;
  std::vector<double> smoothed;
};

// Bad epochs are taken out before smoothing, so the ring runs across the gap they leave. A value
// without a quality entry is judged with quality 0.0, where smoothTrace throws instead.
KeptStats keptAndSmoothed(const std::vector<double>& v, const std::vector<double>& q, long long N) {
  KeptStats s;
  std::vector<double> kept;
  for (size_t i = 0; i < v.size(); ++i) {
    if (goodEpoch(v[i], i < q.size() ? q[i] : 0.0))
      kept.push_back(v[i]);
    else
      ++s.dropped;
  }
  s.kept = static_cast<long long>(kept.size());
  if (kept.empty()) return s;
  // The ring is no longer than the kept values: N = 10 with 4 kept gives 4 slots, and N = 0 gives
  // 1.
  MeanRing ring(static_cast<size_t>(std::min<long long>(std::max(N, 1LL), s.kept)));
  s.smoothed.reserve(kept.size());
  for (double x : kept) s.smoothed.push_back(ring.push(x));
  return s;
}

std::string percent(double v) { return formatF(v, 1) + "%"; }

}  // namespace

// Keeps the positions of the input, unlike keptAndSmoothed: shown has one entry per value, good or
// bad, so it can be drawn against the same epochs. The ring length is capped by the count of all
// values, not of the good ones, and is 0 for empty input.
SmoothedTrace smoothTrace(const std::vector<double>& values, const std::vector<double>& quality, long long N) {
  if (quality.size() < values.size()) throw std::runtime_error("quality column shorter than the results");
  SmoothedTrace out;
  const long long E = static_cast<long long>(values.size());
  out.ringLength = std::min(std::max(N, 1LL), E);
  out.shown = values;
  if (E == 0) return out;
  MeanRing ring(static_cast<size_t>(out.ringLength));
  for (size_t i = 0; i < values.size(); ++i) {
    if (!goodEpoch(values[i], quality[i])) continue;  // shown raw; the ring is untouched
    out.shown[i] = ring.push(values[i]);
    ++out.nGood;
  }
  return out;
}

// Any type other than "HEADCHU" gets the second title.
const char* blockTitle(const std::string& modelType) {
  return modelType == "HEADCHU" ? "Head Set / CHU" : "Head Set only";
}

std::string SummarySlot::modelName() const { return modelPath == "None" ? "None" : lastPathPart(modelPath); }

// Fills four texts per slot for each model type the file holds: share of smoothed MVNPDF above
// 0.5, share of epochs dropped, then mean and standard deviation of smoothed Linearized. Since
// these come from smoothed values, a different N changes them for the same file.
RecordingSummary summarizeRecording(const ClassificationOutput& file, const std::string& baseName,
                                    const std::array<SummarySlot, 3>& slotList, long long N) {
  RecordingSummary r;
  r.baseName = baseName;
  r.epochs = file.nRows;
  const std::vector<double>& q = file.values.qualityOfData;
  if (!q.empty()) {
    double sum = 0;
    for (double x : q) sum += x;
    r.quality = sum / static_cast<double>(q.size());
  }
  for (const char* type : kSummaryTypes) {
    bool present = false;
    // One model with this type is enough, even one in no slot; such a block then shows dashes in
    // every slot.
    for (const auto& [model, types] : file.values.models) present = present || types.count(type);
    if (!present) continue;
    r.typesPresent.push_back(type);
    auto& block = r.cells[type];
    for (size_t i = 0; i < 3; ++i) {
      // The dashes stay when the slot is "None" or the file lacks its model or this type. A
      // missing column is a different case and gives zeros.
      block[i] = {"-", "-", "-", "-"};
      if (slotList[i].modelPath == "None") continue;
      auto m = file.values.models.find(slotList[i].modelName());
      if (m == file.values.models.end()) continue;
      auto t = m->second.find(type);
      if (t == m->second.end()) continue;
      static const std::vector<double> none;
      auto col = [&](const char* kind) -> const std::vector<double>& {
        auto c = t->second.find(kind);
        return c == t->second.end() ? none : c->second;
      };
      const KeptStats mv = keptAndSmoothed(col("MVNPDF"), q, N);
      const KeptStats lin = keptAndSmoothed(col("Linearized"), q, N);
      long long above = 0;
      for (double x : mv.smoothed) above += x > 0.5;
      // The two percentages have different bases: this one counts against the kept values, the
      // next against all rows of the file. With 200 rows, 50 dropped and 75 of the 150 kept above
      // 0.5, the cells read 50.0% and 25.0%.
      block[i][0] = mv.kept ? percent(static_cast<double>(above) * 100.0 / static_cast<double>(mv.kept)) : "0.0%";
      block[i][1] = r.epochs ? percent(static_cast<double>(mv.dropped) * 100.0 / static_cast<double>(r.epochs)) : "0.0%";
      if (lin.kept) {
        double sum = 0;
        for (double x : lin.smoothed) sum += x;
        const double mean = sum / static_cast<double>(lin.kept);
        // The squares are divided by the number of values, not by one less, so a single kept value
        // gives 0.0000 and no division by zero.
        double ss = 0;
        for (double x : lin.smoothed) ss += (x - mean) * (x - mean);
        block[i][2] = formatF(mean, 4);
        block[i][3] = formatF(std::sqrt(ss / static_cast<double>(lin.kept)), 4);
      } else {
        block[i][2] = block[i][3] = "0.0000";
      }
    }
  }
  return r;
}

// A block needs both a requested type and at least one recording that has it. The order follows
// kSummaryTypes, not the order of modelTypes.
std::vector<std::string> shownBlocks(const std::vector<std::string>& modelTypes,
                                     const std::vector<RecordingSummary>& recordings) {
  std::vector<std::string> out;
  for (const char* type : kSummaryTypes) {
    bool wanted = false, present = false;
    for (const auto& t : modelTypes) wanted = wanted || t == type;
    for (const auto& r : recordings)
      for (const auto& t : r.typesPresent) present = present || t == type;
    if (wanted && present) out.push_back(type);
  }
  return out;
}

std::string slotCell(const SummarySlot& slot) {
  return slot.title + " (" + slot.modelName() + " " + slot.score + ")";
}

// Each line is laid out for 3 leading columns and 4 per slot, 15 in all; the runs of commas in the
// first header line keep each slot's title over its own four columns. tableRecordings finds the
// rows by the "Filename," header, so that word must stay first.
std::string summaryTableText(const std::vector<std::string>& blocks, const std::array<SummarySlot, 3>& slotList,
                             const std::vector<RecordingSummary>& recordings) {
  std::string text;
  for (const std::string& type : blocks) {
    text += blockTitle(type);
    text += "\nClassification File,,,";
    for (const auto& s : slotList) text += slotCell(s) + ",,,,";
    text += "\nFilename,Quality of Data,Total Epochs,";
    for (int i = 0; i < 3; ++i) text += "MVNPDF %>0.5,Dropped Epochs,Average Linear,St.Dev. Linear,";
    for (const auto& r : recordings) {
      text += "\n" + r.baseName + "," + formatF(r.quality, 4) + "," + formatInt(r.epochs);
      auto b = r.cells.find(type);
      for (size_t i = 0; i < 3; ++i)
        for (size_t c = 0; c < 4; ++c) text += "," + (b == r.cells.end() ? std::string("-") : b->second[i][c]);
    }
    // The first newline ends the last row and the next two make blank lines, which tableRecordings
    // takes as the end of the block.
    text += "\n\n\n";
  }
  return text;
}

// The score is the text after '=' on the line, or the whole next line when there is no '='. If
// several lines match, the last one decides; with no match the result is empty.
std::string getModelQ(const std::string& modelPath) {
  const std::string text = readFileText(modelPath + "/model files.txt");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string score;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("Cross Validation Score", 0) != 0) continue;
    const auto eq = lines[i].find('=');
    if (eq != std::string::npos)
      score = std::string(trim(lines[i].substr(eq + 1)));
    else
      score = i + 1 < lines.size() ? std::string(trim(lines[i + 1])) : std::string();
  }
  return score;
}

// dir is joined as it stands, so it must already end with a slash.
std::string classificationOutputPath(const std::string& dir, const std::string& recording) {
  return dir + "classifications_" + recordingBase(recording) + ".csv";
}

// readSession splits each line at its first comma, so a model path may contain commas but a label
// must not.
std::string modelLabelsText(const std::array<SessionSlot, 3>& slotList) {
  std::string t;
  for (const auto& s : slotList) t += s.label + "," + s.modelPath + "\n";
  return t;
}

void writeSession(const std::string& folder, const std::array<SessionSlot, 3>& slotList, const std::string& tableText,
                  const std::string& sourceDir, const std::vector<std::string>& recordings) {
  // Both folders are held from here on: the results files are read out of the one held
  // (never through a link, only regular files) and written into the other held.
  ScopedFolderHold source;
  if (RuleRefusal r = source.open(sourceDir, false))
    throw std::runtime_error("cannot read the results folder: " + r.text());
  // Every results file is read before anything is written, so a refused save leaves nothing.
  struct Copy {
    // from is the name in the source folder and to the name in the session. The bytes of every
    // listed recording are in memory together until the writing is done.
    std::string from, to, bytes;
  };
  std::vector<Copy> files;
  for (const std::string& rec : recordings) {
    std::string base = recordingBase(rec);
    const std::string name = "classifications_" + base + ".csv";
    std::string bytes;
    if (std::error_code ec = readFileIn(source.folder(), name, bytes)) {
      const std::string from = withTrailingSlash(sourceDir) + name;
      if (ec == std::errc::no_such_file_or_directory) throw std::runtime_error("the results file " + inQuotes(from) + " is missing");
      throw std::runtime_error("cannot read the results file " + standingText(from, ec));
    }
    // The copy loses a leading "zev_": base "zev_a" is read from classifications_zev_a.csv and
    // saved as classifications_a.csv. tableRecordings strips the same prefix so that the table's
    // names match the saved files.
    if (base.rfind("zev_", 0) == 0) base = base.substr(4);
    files.push_back(Copy{name, "classifications_" + base + ".csv", std::move(bytes)});
  }
  ScopedFolderHold session;
  if (RuleRefusal r = session.open(folder, true)) {
    // A file standing at the session path itself gets its own message; one higher up in the path
    // falls through to the general text.
    if (r.code == std::errc::not_a_directory && r.at == withoutTrailingSlash(folder))
      throw std::runtime_error(folder + " is a file, not a folder");
    throw std::runtime_error("cannot make the session folder: " + r.text());
  }
  const std::string dir = withTrailingSlash(folder);
  writeFileAtomically(dir + "modelLabels.txt", modelLabelsText(slotList));
  writeFileAtomically(dir + "summaryTable.csv", tableText);
  // Saving into the reviewed folder: its results files are there already.
  const bool sameAsSource = sameFolder(source.folder(), session.folder());
  for (const Copy& f : files) {
    // A copy whose name changes is still written in the same folder, since readSession looks for
    // the name without "zev_".
    if (sameAsSource && f.from == f.to) continue;
    writeFileAtomically(dir + f.to, f.bytes);
  }
}

namespace {

// The lines of `text`, each without its line end; a last line without one is kept.
std::vector<std::string_view> textLines(std::string_view text) {
  // The views point into text, which must outlive them. Empty text gives no lines, and a final
  // newline adds no empty line after it.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    std::string_view l = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The result has at least one field, even for an empty line, so callers may use front() and back()
// unchecked. Empty fields count: "a,,b" gives three.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto c = line.find(',', start);
    out.push_back(line.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) return out;
    start = c + 1;
  }
}

// The base names of the recordings whose rows "summaryTable.csv" holds (the lines after
// each "Filename,..." header up to the block's end), without a leading "zev_".
std::vector<std::string> tableRecordings(const std::string& table) {
  std::vector<std::string> names;
  bool inBlock = false;
  for (const std::string_view line : textLines(table)) {
    if (line.rfind("Filename,", 0) == 0) {
      inBlock = true;
      continue;
    }
    if (line.empty()) {
      inBlock = false;
      continue;
    }
    if (!inBlock) continue;
    std::string base(fieldsOf(line).front());
    if (base.rfind("zev_", 0) == 0) base.erase(0, 4);
    // A recording has a row in each block of the table, so its name is taken once, at its first
    // appearance.
    if (!base.empty() && std::find(names.begin(), names.end(), base) == names.end()) names.push_back(base);
  }
  return names;
}

}  // namespace

// No value means the file can be shown; otherwise the text names the file and the first problem
// met. The order of the checks matters: text.back() and lines.front() need the text to be known as
// non-empty.
std::optional<std::string> resultsFileProblem(const std::string& path) {
  std::string text;
  try {
    text = readFileText(path);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  const std::string named = inQuotes(path);
  if (text.empty()) return named + " is empty";
  if (!isTextLines(text)) return named + " is not a text file";
  // Without this check a truncated last row could pass: 0.87 cut to 0.8 is still a number and the
  // field count still fits.
  if (text.back() != '\n') return named + " is cut off inside a row";
  const auto lines = textLines(text);
  const auto header = fieldsOf(lines.front());
  if (trim(header.front()) != "Time Stamp" || trim(header.back()) != "QualityOfData")
    return named + " has no classification output header";
  // Starts after the header, and i + 1 gives the line number as an editor counts it. A blank line
  // has one field, so it is refused for its field count.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto fields = fieldsOf(lines[i]);
    const std::string where = named + " line " + std::to_string(i + 1);
    if (fields.size() != header.size())
      return where + " holds " + std::to_string(fields.size()) + " of the header's " + std::to_string(header.size()) +
             " fields";
    for (const auto f : fields)
      if (!parseDouble(trim(f))) return where + ": " + inQuotes(trim(f)) + " is not a number";
  }
  return std::nullopt;
}

// Returns either a session or an error text. Bad labels or no usable results make an error; single
// results that cannot be used go into leftOut while the rest still open.
SessionOrError readSession(const std::string& folder) {
  SessionOrError out;
  const std::string dir = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  std::error_code ec;
  // A folder without the labels file is reported with kNoSession, apart from one whose labels
  // cannot be read. The error_code form keeps a failed lookup from throwing.
  if (!fs::is_regular_file(dir + "modelLabels.txt", ec)) {
    out.error = kNoSession;
    return out;
  }
  std::string text;
  try {
    text = readFileText(dir + "modelLabels.txt");
  } catch (const std::exception& e) {
    out.error = failureText(e);
    return out;
  }
  if (!isTextLines(text)) {
    out.error = inQuotes(dir + "modelLabels.txt") + " is not a text file of three lines \"label,model\"";
    return out;
  }
  Session s;
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    // start reaches the end of the text when no line is left, whether or not the last one ended
    // with a newline. Lines after the third are ignored.
    if (start >= text.size()) {
      out.error = dir + "modelLabels.txt: fewer than three lines";
      return out;
    }
    auto end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto comma = line.find(',');
    if (comma == std::string::npos) {
      out.error = dir + "modelLabels.txt: line " + std::to_string(i + 1) + " has no comma";
      return out;
    }
    s.slotList[i] = {line.substr(0, comma), line.substr(comma + 1)};
    // An empty path is stored as "None", the word summarizeRecording skips as an unused slot.
    if (s.slotList[i].modelPath.empty()) s.slotList[i].modelPath = "None";
  }
  const std::string prefix = "classifications_";
  FileDescriptor held;
  std::vector<FolderEntry> entries;
  (void)listFolderByRule(dir, entries, &held);
  for (const FolderEntry& e : entries) {
    const std::string& name = e.name;
    if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 4 || name.compare(name.size() - 4, 4, ".csv") != 0 ||
        typeByRule(held, dir, e) != FolderEntry::file)
      continue;
    // The entry keeps its ending: classifications_a.csv is listed as "a.csv", so prefix + entry
    // gives the file name again.
    s.recordings.push_back(name.substr(prefix.size()));
  }
  std::sort(s.recordings.begin(), s.recordings.end());  // one order whatever the file system's

  // Results that cannot be shown whole are left out, each named; so are those the
  // table names and the folder no longer holds.
  std::vector<std::string> kept;
  for (const std::string& r : s.recordings) {
    if (const auto why = resultsFileProblem(dir + prefix + r))
      s.leftOut.push_back(*why);
    else
      kept.push_back(r);
  }
  if (fs::is_regular_file(dir + "summaryTable.csv", ec)) {
    try {
      const std::string table = readFileText(dir + "summaryTable.csv");
      if (isTextLines(table)) {
        for (const std::string& base : tableRecordings(table)) {
          // Compares with every file found, including those just refused, so a damaged file is not
          // also reported as missing. This is why kept replaces the list only after the table has
          // been read.
          const bool there = std::any_of(s.recordings.begin(), s.recordings.end(),
                                         [&](const std::string& r) { return recordingBase(r) == base; });
          if (!there) s.leftOut.push_back(inQuotes(dir + prefix + base + ".csv") + " is missing");
        }
      }
    } catch (const std::exception&) {
      // Without a readable table, the files present are the session.
    }
  }
  s.recordings = std::move(kept);
  // With nothing left to show, the reasons collected in leftOut go into the error text, because
  // the session that would carry them is not returned.
  if (s.recordings.empty()) {
    out.error = "The session " + inQuotes(dir) + " holds no results that can be shown";
    if (s.leftOut.empty()) out.error += " (no file \"classifications_*.csv\")";
    out.error += ".";
    for (const auto& why : s.leftOut) out.error += "\n" + why;
    return out;
  }
  out.session = std::move(s);
  return out;
}

// The heading ends with a newline and each reason starts with one, which leaves a blank line
// between them.
std::string leftOutText(const std::vector<std::string>& leftOut) {
  std::string text = "These results of the session are left out:\n";
  for (const auto& why : leftOut) text += "\n" + why;
  return text;
}

}  // namespace nimbrel
