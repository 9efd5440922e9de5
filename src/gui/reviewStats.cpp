#include "gui/reviewStats.h"

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "config/failureText.h"
#include "config/fileUtil.h"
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
  explicit MeanRing(size_t L) : slots_(L, 0.0) {}
  double push(double v) {
    if (full_) sum_ -= slots_[p_];
    slots_[p_] = v;
    sum_ += v;
    if (++p_ == slots_.size()) {
      p_ = 0;
      full_ = true;
      sum_ = 0;
      for (double x : slots_) sum_ += x;
    }
    return sum_ / static_cast<double>(full_ ? slots_.size() : p_);
  }

 private:
  std::vector<double> slots_;
  size_t p_ = 0;
  bool full_ = false;
  double sum_ = 0;
};

struct KeptStats {
  long long kept = 0, dropped = 0;
  std::vector<double> smoothed;
};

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
  MeanRing ring(static_cast<size_t>(std::min<long long>(std::max(N, 1LL), s.kept)));
  s.smoothed.reserve(kept.size());
  for (double x : kept) s.smoothed.push_back(ring.push(x));
  return s;
}

std::string percent(double v) { return formatF(v, 1) + "%"; }

}  // namespace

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

const char* blockTitle(const std::string& modelType) {
  return modelType == "HEADCHU" ? "Head Set / CHU" : "Head Set only";
}

std::string SummarySlot::modelName() const { return modelPath == "None" ? "None" : lastPathPart(modelPath); }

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
    for (const auto& [model, types] : file.values.models) present = present || types.count(type);
    if (!present) continue;
    r.typesPresent.push_back(type);
    auto& block = r.cells[type];
    for (size_t i = 0; i < 3; ++i) {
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
      block[i][0] = mv.kept ? percent(static_cast<double>(above) * 100.0 / static_cast<double>(mv.kept)) : "0.0%";
      block[i][1] = r.epochs ? percent(static_cast<double>(mv.dropped) * 100.0 / static_cast<double>(r.epochs)) : "0.0%";
      if (lin.kept) {
        double sum = 0;
        for (double x : lin.smoothed) sum += x;
        const double mean = sum / static_cast<double>(lin.kept);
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
    text += "\n\n\n";
  }
  return text;
}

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

std::string classificationOutputPath(const std::string& dir, const std::string& recording) {
  return dir + "classifications_" + recordingBase(recording) + ".csv";
}

std::string modelLabelsText(const std::array<SessionSlot, 3>& slotList) {
  std::string t;
  for (const auto& s : slotList) t += s.label + "," + s.modelPath + "\n";
  return t;
}

void writeSession(const std::string& folder, const std::array<SessionSlot, 3>& slotList, const std::string& tableText,
                  const std::string& sourceDir, const std::vector<std::string>& recordings) {
  std::error_code ec;
  if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) throw std::runtime_error(folder + " is a file, not a folder");
  // Every results file is there before anything is written, so a refused save leaves nothing.
  for (const std::string& rec : recordings) {
    const std::string from = sourceDir + "classifications_" + recordingBase(rec) + ".csv";
    if (!fs::is_regular_file(from, ec)) throw std::runtime_error("the results file " + inQuotes(from) + " is missing");
  }
  fs::create_directories(folder);
  const std::string dir = folder.back() == '/' ? folder : folder + "/";
  writeFileAtomically(dir + "modelLabels.txt", modelLabelsText(slotList));
  writeFileAtomically(dir + "summaryTable.csv", tableText);
  for (const std::string& rec : recordings) {
    std::string base = recordingBase(rec);
    const std::string from = sourceDir + "classifications_" + base + ".csv";
    if (base.rfind("zev_", 0) == 0) base = base.substr(4);
    const std::string to = dir + "classifications_" + base + ".csv";
    if (fs::exists(to, ec) && fs::equivalent(from, to, ec)) continue;  // saving into the reviewed folder
    writeFileAtomically(to, readFileText(from));
  }
}

SessionOrError readSession(const std::string& folder) {
  SessionOrError out;
  const std::string dir = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  std::error_code ec;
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
  Session s;
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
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
    if (s.slotList[i].modelPath.empty()) s.slotList[i].modelPath = "None";
  }
  const std::string prefix = "classifications_";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code e2;
    if (!it->is_regular_file(e2) || name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 4 ||
        name.compare(name.size() - 4, 4, ".csv") != 0)
      continue;
    s.recordings.push_back(name.substr(prefix.size()));
  }
  out.session = std::move(s);
  return out;
}

}  // namespace nimbrel
