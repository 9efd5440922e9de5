/*
 * Measures how well a model classifies epochs it was not trained on, by repeated random splits or
 * by k folds. Both ways read whole epoch vector files into memory, pick rows as pointers into
 * those buffers, write the picked rows to new files, then train and classify from these. Row
 * choice comes from one random source held by the object, so the order of draws decides the
 * outcome of a seeded run. Settings are changed in a private copy of the dictionary, which is then
 * handed to the trainer and the classifier. Scope guards remove the written files on early returns
 * and on exceptions alike.
 */
#include "models/resortFiles.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <stdexcept>
#include <tuple>

#include "config/evProps.h"
#include "config/fileUtil.h"
#include "config/heldListing.h"
#include "config/getParams.h"
#include "config/largeBuffer.h"
#include "config/numtext.h"
#include "config/textUtil.h"
#include "config/sharedFiles.h"
#include "models/OfflineClassifier.h"
#include "models/featureListFile.h"
#include "models/trainer.h"
#include "models/trainingStop.h"
#include "recordings/OpenZEV.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

// The folder `name` beside `dir` ("a/b/" gives "a/<name>/"), by the text of its path: a
// ".." would lead out of what `dir` names when it is a link.
std::string besideFolder(const std::string& dir, const std::string& name) {
  const std::string plain = withoutTrailingSlash(plainPathText(dir));
  const size_t slash = plain.rfind('/');
  // A path without any slash gives a plain relative folder: "b" leads to "trainDir/".
  const std::string above = slash == std::string::npos ? "" : plain.substr(0, slash + 1);
  return above + name + "/";
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// All rows of an epoch vector file with their times, and what a copy of it needs.
struct WholeFile {
  // May hold fewer entries than there are rows; writeRows gives a row without a time the time 0.
  std::vector<float> times;
  // By rows: the rows are written out one by one into the split and fold files.
  OpenZEV::RowMatrix rows;
  std::optional<std::string> montage, heog, veog, names;
};

// Into `w`, whose row buffer is reused when the shape stays (fresh memory is slow to
// touch the first time, so a new buffer is offered for huge pages before the read).
void readWholeFile(const std::string& path, const std::shared_ptr<ParamDict>& dct, WholeFile& w) {
  OpenZEV f(path, dct);
  w.montage = f.sMontage();
  w.heog = f.heog();
  w.veog = f.veog();
  w.names = f.featureNames();
  if (!f.error()) {
    // Resizing only on a change of shape lets the loop in resortingFiles go through files of equal
    // size in one allocation. The old contents need no clearing, because the read that follows is
    // meant to fill the whole matrix.
    if (w.rows.rows() != f.remainingRows() || w.rows.cols() != f.nColumns()) {
      w.rows.resize(f.remainingRows(), f.nColumns());
      adviseHugePages(w.rows.data(), static_cast<std::size_t>(w.rows.size()) * sizeof(double));
    }
    f.readRows(w.rows, w.times, true);
  }
  // Covers a failed open as well as a failed read, since the block above is skipped when the open
  // already failed. After the throw `w` may hold the new file's header texts beside the previous
  // file's rows, so it must not be used.
  if (f.error()) throw std::runtime_error(f.errorDetail());
  f.close();
}

WholeFile readWholeFile(const std::string& path, const std::shared_ptr<ParamDict>& dct) {
  WholeFile w;
  readWholeFile(path, dct, w);
  return w;
}

// Writes rows (picked by `order`, each with its own time) as an epoch vector file.
struct RowRef {
  // Not owned: the WholeFile must stay at its address, with its rows unchanged, until the
  // reference has been written out.
  const WholeFile* file;
  long long row;
};
void writeRows(const std::string& path, const std::shared_ptr<ParamDict>& dct, const WholeFile& head,
               const std::string& names, const std::vector<RowRef>& rows) {
  auto d = std::make_shared<ParamDict>(*dct);  // the writer's layout stays with the writer
  OpenZEV w(path, d, "w");
  w.writeHeader(head.montage.value_or(""), head.heog, head.veog, names);
  for (const auto& ref : rows) {
    const auto& m = ref.file->rows;
    // The writer takes its column count from the settings while the rows keep the width of the
    // file they came from. A mismatch ends the call at the first such row, by which time the
    // header is already written.
    if (m.cols() != w.columns())
      throw std::runtime_error(inQuotes(path) + ": rows of " + std::to_string(m.cols()) + " values where the settings give " +
                               std::to_string(w.columns()) + " columns");
    const std::span<const double> values(m.row(ref.row).data(), static_cast<size_t>(m.cols()));
    const float t = ref.row < static_cast<long long>(ref.file->times.size())
                        ? ref.file->times[static_cast<size_t>(ref.row)]
                        : 0.0f;
    w.saveData(static_cast<double>(t), values);
  }
  w.close();
}

// Builds the complete new text in memory and replaces the file with it, instead of opening it for
// appending. A file that does not exist yet counts as empty.
void appendText(const std::string& path, const std::string& text) {
  std::string old;
  if (fs::exists(path)) old = readFileText(path);
  writeFileAtomically(path, old + text);
}

// Creates a folder; true when this call made it.
bool makeSplitFolder(const std::string& dir) {
  std::error_code ec;
  // The split files are written and removed there: never through a link.
  if (fs::is_symlink(fs::symlink_status(withoutTrailingSlash(dir), ec)))
    throw std::runtime_error("cannot use the folder " + inQuotes(dir) + ": it is a link");
  // False tells statsLoop that the folder stood before, so it removes just its own files there and
  // leaves the folder. Only the last level of the path is created; the parent must already exist.
  if (fs::is_directory(dir, ec)) return false;
  if (!fs::create_directory(dir, ec) && !fs::is_directory(dir))
    throw std::runtime_error("cannot create folder " + inQuotes(dir) + ": " + ec.message());
  return true;
}

// Model types in block order: HEADonly, HEADCHU, then any other in its own order.
std::vector<std::string> blockOrder(const std::map<std::string, std::map<std::string, std::vector<double>>>& types) {
  // A type that is absent gets no entry. The map iterates in sorted order, so the remaining types
  // follow the two fixed ones alphabetically.
  std::vector<std::string> out;
  for (const char* t : {kHeadOnly, kHeadChu})
    if (types.count(t)) out.push_back(t);
  for (const auto& [t, _] : types)
    if (!contains(out, t)) out.push_back(t);
  return out;
}

// The order here is also the order of the blocks in statisticText. The texts are keys looked up in
// the classification output, so they must match its method names exactly.
const char* const kMethods[2] = {"MVNPDF", "Linearized"};

// Runs its action when the scope ends, unless dismissed.
class OnExit {
 public:
  explicit OnExit(std::function<void()> action) : action_(std::move(action)) {}
  // Runs during stack unwinding too. Destructors are noexcept by default, so an exception leaving
  // the action would end the program; this is why the guards below remove files with the
  // error_code overloads.
  ~OnExit() {
    if (action_) action_();
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  void dismiss() { action_ = nullptr; }

 private:
  std::function<void()> action_;
};

}  // namespace

RandomIndex seededRandomIndex(std::uint64_t seed) {
  // Held by a shared_ptr because std::function copies its target: all copies of the returned
  // source advance one generator instead of repeating the same numbers. The bounds are inclusive,
  // so n = 0 would wrap to the largest index and must not be passed. The standard leaves the
  // distribution's algorithm open, so the same seed can give other draws with another standard
  // library.
  auto gen = std::make_shared<std::mt19937_64>(seed);
  return [gen](std::size_t n) {
    std::uniform_int_distribution<std::size_t> d(0, n - 1);
    return d(*gen);
  };
}

resorter::resorter(std::shared_ptr<ParamDict> spip, RandomIndex random)
    : spip_(std::move(spip)), random_(std::move(random)) {
  if (spip_) {
    if (auto v = spip_->find("verbose")) {
      try {
        // A value that cannot be read as a boolean leaves the object quiet rather than making
        // construction fail.
        verbose = value::asBool(*v, "verbose");
      } catch (const std::exception&) {
        verbose = false;
      }
    }
  }
  if (!random_) random_ = seededRandomIndex(std::random_device{}());
}

std::shared_ptr<ParamDict> resorter::copyDict(const std::shared_ptr<ParamDict>& statDict) {
  auto copy = std::make_shared<ParamDict>(*statDict);
  // Replaces the layout record by a new one, so that changes to the copy's record do not reach the
  // caller's. Only nodes named in "nodeTypes" are carried over; without that setting the new
  // record has none. A missing or null record is left as it is.
  if (auto ev = statDict->find("evProps"); ev && std::holds_alternative<EvPropsPtr>(*ev) && std::get<EvPropsPtr>(*ev)) {
    const EvProps& old = *std::get<EvPropsPtr>(*ev);
    EvProps fresh;
    fresh.lenVector = old.lenVector;
    fresh.lenFlags = old.lenFlags;
    std::vector<std::string> nodes;
    if (statDict->contains("nodeTypes")) nodes = statDict->getStringList("nodeTypes");
    for (const auto& n : nodes)
      if (old.hasNode(n)) fresh.nodes[n] = old.node(n);
    copy->setEvProps(std::move(fresh));
  }
  return copy;
}

std::vector<std::string> resorter::getGroundTruthList(const std::vector<std::string>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    const std::string base = fileExt(lastPathPart(f)).first;
    // "zev_a_10x.csv" gives "10x", one character for each model in header order as scoreFile
    // expects it. A base name without an underscore is taken whole.
    const auto at = base.rfind('_');
    out.push_back(at == std::string::npos ? base : base.substr(at + 1));
  }
  return out;
}

std::vector<std::string> resorter::getFileList(const std::string& dataDir) {
  std::vector<std::string> out;
  std::vector<FolderEntry> entries;
  (void)listFolderByRule(dataDir, entries);  // in name order
  for (const FolderEntry& e : entries) {
    const auto [base, ext] = fileExt(e.name);
    // A prefix test: rfind with start position 0 can only match at the beginning of the name.
    // Letter case matters in the prefix and in the extension.
    if (ext == "csv" && (base.rfind("zev_", 0) == 0 || base.rfind("bad_", 0) == 0)) out.push_back(e.name);
  }
  return out;
}

std::vector<long long> resorter::drawPositions(long long n, long long count) {
  // Out-of-range requests are clamped, not refused: a negative n acts as 0, and a count above n
  // draws every position once.
  n = std::max(0LL, n);
  count = std::max(0LL, std::min(count, n));
  // The positions not yet drawn, in order, as a Fenwick tree of ones: draw k picks the
  // at-th one left (as erasing from an ordered list would) in O(log n).
  if (n > static_cast<long long>(std::numeric_limits<std::uint32_t>::max()))
    throw std::length_error("too many positions to draw from");
  const std::size_t size = static_cast<std::size_t>(n);
  // Entry i counts the positions still undrawn in a block that ends at i and is as long as the
  // lowest set bit of i, which `i & (~i + 1)` extracts. Each finished entry is added to the next
  // larger block, so building takes linear time. For n = 5 the entries 1 to 5 become 1, 2, 1, 4,
  // 1. Entry 0 is unused.
  std::vector<std::uint32_t> tree(size + 1, 1);
  tree[0] = 0;
  for (std::size_t i = 1; i <= size; ++i)
    if (const std::size_t up = i + (i & (~i + 1)); up <= size) tree[up] += tree[i];
  // The largest power of two not above size, where the descent starts: 4 for n = 5. It stays 1 for
  // n = 0, when no draw happens.
  std::size_t top = 1;
  while (top * 2 <= size) top *= 2;
  std::vector<long long> drawn;
  drawn.reserve(static_cast<std::size_t>(count));
  for (long long k = 0; k < count; ++k) {
    const std::size_t left = size - static_cast<std::size_t>(k);
    const std::size_t at = random_(left);
    // An injected source may break its contract. An index equal to `left` would take the descent
    // past every remaining position and return n itself, which callers would use as a row number.
    if (at >= left) throw std::logic_error("the random source gave an index beyond its range");
    // Descend to the last position whose count of those left before it is at most `at`.
    std::size_t pos = 0, rank = at;
    // With n = 5 and index 2 on the first draw, step 4 is refused (4 > 2), step 2 is taken (rank
    // becomes 0) and step 1 is refused, giving position 2. With index 2 again on the second draw,
    // step 2 is taken and then step 1 too, because entry 3 now counts 0, giving position 3: the
    // third of 0, 1, 3, 4. The `<=` is what steps over drawn positions.
    for (std::size_t step = top; step > 0; step /= 2)
      if (pos + step <= size && tree[pos + step] <= rank) {
        pos += step;
        rank -= tree[pos];
      }
    drawn.push_back(static_cast<long long>(pos));
    // Takes the drawn position out of each block that covers it. Tree entries are 1-based, hence
    // pos + 1.
    for (std::size_t i = pos + 1; i <= size; i += i & (~i + 1)) --tree[i];
  }
  return drawn;
}

std::vector<long long> resorter::foldSizes(long long n, long long k) {
  // Needs k of at least 1; generateKfoldFiles checks that first. The sizes add up to n: 10 epochs
  // in 3 folds give 4, 3, 3. With fewer epochs than folds the last ones are empty: 2 in 4 give 1,
  // 1, 0, 0.
  std::vector<long long> sizes(static_cast<size_t>(k), n / k);
  for (long long i = 0; i < n % k; ++i) ++sizes[static_cast<size_t>(i)];
  return sizes;
}

void resorter::resortingFiles(std::shared_ptr<ParamDict> spip) {
  const std::string classificationDir = spip->getString("classificationDir");
  const std::string trainDir = besideFolder(classificationDir, "trainDir"),
                    classDir = besideFolder(classificationDir, "classDir");
  const double fraction = spip->getFloat("trainingFraction");
  // The row references made below point into this buffer, so both parts of a source must be
  // written before the next one is read.
  WholeFile f;  // one buffer for every source
  for (const auto& source : spip->getStringList("trainingDataFiles")) {
    readWholeFile(source, spip, f);
    const long long n = f.rows.rows();
    // The fraction is a percentage and the product is cut, not rounded: 70 percent of 11 rows is
    // 7.7, so 7 rows train and 4 are classified.
    const long long t = static_cast<long long>(fraction * static_cast<double>(n) / 100.0);
    const std::vector<long long> drawn = drawPositions(n, t);
    std::vector<char> taken(static_cast<size_t>(n), 0);
    std::vector<RowRef> train, cls;
    for (long long r : drawn) {
      taken[static_cast<size_t>(r)] = 1;
      train.push_back({&f, r});
    }
    // The classification part keeps the source's row order, which the moving average in scoreFile
    // depends on. The training part stays in the order of the draws.
    for (long long r = 0; r < n; ++r)
      if (!taken[static_cast<size_t>(r)]) cls.push_back({&f, r});
    const std::string names = f.names.value_or("");
    writeRows(classDir + lastPathPart(source), spip, f, names, cls);
    writeRows(trainDir + lastPathPart(source), spip, f, names, train);
  }
}

CrossValidationScores::CrossValidationScores(long long averaging) : averaging_(averaging) {
  // The length is used as a divisor, as a buffer size and as the modulus of the slot, so 0 must
  // not get past here.
  if (averaging_ < 1) throw std::invalid_argument("the moving-average length must be at least 1");
}

const CrossValidationScores::Score* CrossValidationScores::find(const std::string& model, const std::string& type,
                                                                const std::string& method) const {
  auto it = scores_.find({model, type, method});
  return it == scores_.end() ? nullptr : &it->second;
}

void CrossValidationScores::scoreFile(const ClassificationOutput& co, const std::string& truth,
                                      const std::string& file) {
  // Extra characters in the text are ignored; only one for each model of the header is read.
  if (truth.size() < co.modelNames.size())
    throw std::runtime_error("training file " + inQuotes(file) + ": ground truth " + inQuotes(truth) +
                             " has fewer characters than the " + std::to_string(co.modelNames.size()) + " models");
  // Every file starts a new averaging run, while the correct and scored counts go on across files
  // and passes. The buffers are not cleared: with `rows` back at 0, the first `averaging_` rows
  // are not scored and serve to refill them.
  for (auto& [key, s] : scores_) {
    s.slot = 0;
    s.rows = 0;
  }
  lastModels_ = co.modelNames;
  lastTypes_.clear();
  struct Column {
    Score* score;
    const std::vector<double>* values;
    int state;
  };
  std::vector<Column> columns;
  for (size_t n = 0; n < co.modelNames.size(); ++n) {
    const std::string& model = co.modelNames[n];
    const char c = truth[n];
    if (c != '0' && c != '1' && c != 'x')
      throw std::runtime_error("training file " + inQuotes(file) + ": ground-truth character '" + std::string(1, c) +
                               "' is not 0, 1 or x");
    // A model in the header without values is passed over and gets no blocks in statisticText, but
    // its ground-truth character has been checked by then.
    auto mit = co.values.models.find(model);
    if (mit == co.values.models.end()) continue;
    // Noted before the "x" test, so a model that this file does not score still has its blocks
    // written.
    lastTypes_[model] = blockOrder(mit->second);
    if (c == 'x') continue;
    for (const auto& type : lastTypes_[model]) {
      const auto& methods = mit->second.at(type);
      for (const char* method : kMethods) {
        auto vit = methods.find(method);
        if (vit == methods.end()) continue;
        // Pointers to these entries are kept in `columns` while further entries are inserted;
        // std::map never moves its elements, so they stay valid.
        Score& s = scores_[{model, type, method}];
        if (s.buffer.empty()) s.buffer.assign(static_cast<size_t>(averaging_), 0.0);
        columns.push_back({&s, &vit->second, c == '1' ? 1 : 0});
      }
    }
  }
  for (long long r = 0; r < co.nRows; ++r) {
    for (auto& col : columns) {
      Score& s = *col.score;
      const double v = (*col.values)[static_cast<size_t>(r)];
      // NaN fails this comparison too and is treated like a marker: the row is not scored,
      // whatever the average would be.
      if (std::abs(v) < 1000.0) {
        s.buffer[static_cast<size_t>(s.slot)] = v;
        double sum = 0.0;
        for (double b : s.buffer) sum += b;
        const double avg = sum / static_cast<double>(averaging_);
        // `rows` is raised only afterwards, so it counts the rows before this one. With averaging
        // 2 and the values 0.9, 0.8, 0.1 in state 1, the first two rows just fill the buffer; the
        // third replaces 0.9, the average is 0.45, and it counts as scored but not correct.
        if (s.rows >= averaging_) {
          ++s.scored[col.state];
          // Both comparisons are strict: an average of exactly 0.5 is scored but correct for
          // neither state.
          if ((col.state == 1 && avg > 0.5) || (col.state == 0 && avg < 0.5)) ++s.correct[col.state];
        }
      }
      ++s.rows;  // a marker keeps its slot's older value but still moves on
      s.slot = (s.slot + 1) % averaging_;
    }
  }
}

std::string CrossValidationScores::statisticText() const {
  std::string text;
  for (const auto& model : lastModels_) {
    auto tit = lastTypes_.find(model);
    if (tit == lastTypes_.end()) continue;
    for (const auto& type : tit->second) {
      for (const char* method : kMethods) {
        // Both methods get a block for every listed type, even one that was never scored; it is
        // then written from zero counts.
        const Score* s = find(model, type, method);
        const Score none;
        const Score& sc = s ? *s : none;
        text += statisticBlock(type, model, method, averaging_, sc.correct[1], sc.scored[1], sc.correct[0],
                               sc.scored[0]);
      }
    }
  }
  return text;
}

void scoreKFoldOutput(const std::vector<std::string>& lines, int state, const std::string& file, long long& correct,
                      long long& counted) {
  // Adds to the caller's totals without resetting them, which is how exec_kFold gathers all folds.
  // Row 0 is the header, and li + 1 in the message is the line number counted from 1.
  for (size_t li = 1; li < lines.size(); ++li) {
    const std::string& line = lines[li];
    if (line.empty()) continue;
    const auto c1 = line.find(',');
    const auto c2 = c1 == std::string::npos ? c1 : line.find(',', c1 + 1);
    // The second field may end the line: without a second comma, everything after the first one is
    // parsed. "12,0.73,1" and "12,0.73" both give 0.73.
    const auto v = c1 == std::string::npos
                       ? std::nullopt
                       : parseDouble(line.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1));
    if (!v) throw std::runtime_error(inQuotes(file) + " line " + std::to_string(li + 1) + ": no score in field 2");
    if (std::abs(*v) >= 8000.0) continue;  // a marker is no answer
    ++counted;
    if ((state == 1 && *v >= 0.5) || (state == 0 && *v < 0.5)) ++correct;
  }
}

std::string statisticBlock(const std::string& modelType, const std::string& model, const std::string& method,
                           long long averaging, long long highCorrect, long long highScored, long long lowCorrect,
                           long long lowScored) {
  // With 8 of 10 right in the high state and 3 of 4 in the low one, the lines read 80.00,20.00 and
  // 25.00,75.00, and the estimate is 77.50. An unscored state shows 999900.00 as its share and
  // -999800.00 as the complement, which also swamps the estimate.
  const double vh = highScored == 0 ? 9999.0 : static_cast<double>(highCorrect) / static_cast<double>(highScored);
  const double vl = lowScored == 0 ? 9999.0 : static_cast<double>(lowCorrect) / static_cast<double>(lowScored);
  const double hHigh = 100.0 * vh, lHigh = 100.0 * (1.0 - vh);
  const double lLow = 100.0 * vl, hLow = 100.0 * (1.0 - vl);
  return modelType + "," + model + "," + method + ",(avg " + formatInt(averaging) + ")\n" + "high state," +
         formatF(hHigh, 2) + "," + formatF(lHigh, 2) + "\n" + "low state," + formatF(hLow, 2) + "," +
         formatF(lLow, 2) + "\n" + "Model estimation = ,,," + formatF((hHigh + lLow) / 2.0, 2) + "\n\n";
}

std::vector<ClassifiedFile> resorter::classifyValidationFiles(const std::shared_ptr<ParamDict>& copy) const {
  // Made anew for each pass, so nothing held in a classifier object carries over from one training
  // to the next.
  OfflineClassifier classifier(nullptr, reports);
  classifier.setOutputOpener(outputOpener);
  classifier.keepFailedOutputs(true);  // a damaged input's shorter output is scored
  return classifier.classifyFiles(copy);
}

// A file without an output file of this run ends the validation with its reason: an
// older output file of the same name must never be scored as this run's. A damaged input
// still has its own (shorter) output, which is scored; its report went to the owner.
std::optional<std::string> resorter::firstFailure(const std::vector<ClassifiedFile>& classified) {
  for (const auto& f : classified)
    if (f.outputFile.empty()) return f.problem ? *f.problem : inQuotes(f.zevFile) + " was not classified";
  return std::nullopt;
}

std::string resorter::statsLoop(std::shared_ptr<ParamDict> spip) {
  auto copy = copyDict(spip);
  const long long nLoops = copy->getInt("nLoops");
  const long long averaging = copy->getInt("averaging");
  const std::string classificationDir = copy->getString("classificationDir");
  const std::string statFile = copy->getString("statFile");
  if (averaging < 1) return "Cross-validation needs postClassificationAveraging of at least 1.";
  // A negative count classifies the given files once, with no training and no scores. Zero trains
  // and classifies once on the files as they are, scoring them without writing the statistic. A
  // positive count does that many split passes and appends the statistic at the end.
  const bool classifyOnly = nLoops < 0;
  const bool splitting = nLoops > 0;

  const std::string trainDir = besideFolder(classificationDir, "trainDir"),
                    classDir = besideFolder(classificationDir, "classDir");
  bool madeTrain = false, madeClass = false;
  std::vector<std::string> splitFiles;
  if (splitting) {
    madeTrain = makeSplitFolder(trainDir);
    madeClass = makeSplitFolder(classDir);
    std::vector<std::string> tr, cl;
    // Both lists are built from the classification files, whereas resortingFiles names its output
    // after the training files. Each classification file therefore needs a training source with
    // the same last path part.
    for (const auto& f : copy->getStringList("classificationFiles")) {
      tr.push_back(trainDir + lastPathPart(f));
      cl.push_back(classDir + lastPathPart(f));
    }
    for (const auto& source : spip->getStringList("trainingDataFiles")) {
      splitFiles.push_back(trainDir + lastPathPart(source));
      splitFiles.push_back(classDir + lastPathPart(source));
    }
    copy->set("trainingDataFiles", tr);
    copy->set("classificationFiles", cl);
  }
  // The split files go however the call ends. Only folders made here go; one that stood
  // before keeps whatever else it holds.
  OnExit removeSplits([&] {
    std::error_code ec;
    // The files are removed one by one because a folder that stood before is not removed as a
    // whole. The error code is ignored: after an early failure some of them may never have been
    // written.
    for (const auto& f : splitFiles) {
      fs::remove(f, ec);
      fs::remove(OpenZEV::textTwinName(f), ec);
    }
    // Never through a link that stands under either name now.
    if (madeClass) (void)fileOps().removeTree(classDir);
    if (madeTrain) (void)fileOps().removeTree(trainDir);
  });
  // Must be set before the trainer is made from the copy below.
  if (!contains(copy->getStringList("montage"), "ECG_ECG")) copy->set("modelTypes", std::vector<std::string>{kHeadOnly});
  const std::vector<std::string> classificationFiles = copy->getStringList("classificationFiles");
  // The split paths keep the last path part of the originals, so the states read from the names
  // are the same. Entry fi of this list, of the file list and of the classification results must
  // belong together when scoring.
  const std::vector<std::string> truth = getGroundTruthList(classificationFiles);
  {
    // Set in the copy alone: resortingFiles reads the sources with the caller's own settings, and
    // the split files written from them are then read with no further skipping.
    auto skip = std::make_shared<Record>();
    skip->fields["HEAD"] = 0LL;
    skip->fields["CHU"] = 0LL;
    copy->set("nEpochsToSkip", RecordPtr(skip));
  }

  CrossValidationScores scores(averaging);

  std::unique_ptr<TrainClassifier> trainer;
  // One trainer serves all passes: each split overwrites the same file names, so the lists in the
  // copy stay right.
  if (!classifyOnly) trainer = std::make_unique<TrainClassifier>(copy);
  const long long passes = splitting ? nLoops : 1;
  for (long long pass = 0; pass < passes; ++pass) {
    throwIfTrainingStopped();
    // Gets the caller's dictionary, because "trainingDataFiles" in the copy already names the
    // split files and no longer the sources.
    if (splitting) resortingFiles(spip);
    if (!classifyOnly) {
      if (std::string e = trainer->train(); !e.empty()) return e;
    }
    throwIfTrainingStopped();
    const auto classified = classifyValidationFiles(copy);
    if (const auto failed = firstFailure(classified)) return *failed;
    if (classifyOnly) break;

    for (size_t fi = 0; fi < classificationFiles.size(); ++fi)
      scores.scoreFile(readClassificationOutput(classified[fi].outputFile), truth[fi], classificationFiles[fi]);
  }

  // Reached only after all passes succeed; a failed or stopped run adds nothing to the statistic
  // file.
  if (splitting) appendText(statFile, scores.statisticText());
  return {};
}

void resorter::generateKfoldFiles(const std::shared_ptr<ParamDict>& lclDct) {
  const long long k = lclDct->getInt("kFold_k");
  if (k < 1) throw std::invalid_argument("kFold_k must be at least 1");
  const std::vector<std::string> files = lclDct->getStringList("trainingDataFiles");
  std::vector<WholeFile> read;
  // The pools keep pointers to the elements of `read`, so the vector must never reallocate while
  // it is filled. Without this reservation, a later push_back could leave every earlier reference
  // dangling.
  read.reserve(files.size());
  std::vector<RowRef> pool[2];
  for (const auto& file : files) {
    const std::string base = fileExt(file).first;
    // The whole file belongs to one state, given by the last character before the extension:
    // "rec_01.csv" goes to pool 1.
    const char last = base.empty() ? '\0' : base.back();
    if (last != '0' && last != '1')
      throw std::runtime_error("training file " + inQuotes(file) + " does not end in 0 or 1 before its extension");
    read.push_back(readWholeFile(file, lclDct));
    const WholeFile& w = read.back();
    // The width is compared only when both files have rows, so an empty file is no reason to fail.
    if (w.rows.cols() != read.front().rows.cols() && w.rows.rows() > 0 && read.front().rows.rows() > 0)
      throw std::runtime_error("training file " + inQuotes(file) + " holds epoch vectors of " + std::to_string(w.rows.cols()) +
                               " values where " + inQuotes(files.front()) + " holds " +
                               std::to_string(read.front().rows.cols()));
    for (long long r = 0; r < w.rows.rows(); ++r) pool[last - '0'].push_back({&w, r});
  }
  if (read.empty()) throw std::runtime_error("k-fold validation has no training files");
  const std::string tempDir = lclDct->getString("rootDir") + "tempPreprocessedFiles/";
  makeDir(tempDir);
  WholeFile head;  // the last file's texts, the first file's names
  head.montage = read.back().montage;
  head.heog = read.back().heog;
  head.veog = read.back().veog;
  const std::string names = read.front().names.value_or("");
  for (int state = 0; state < 2; ++state) {
    const long long N = static_cast<long long>(pool[state].size());
    // Drawing all N positions gives a full shuffle. Each state is shuffled and divided by itself,
    // so every fold gets an even share of both.
    const std::vector<long long> perm = drawPositions(N, N);
    const std::vector<long long> sizes = foldSizes(N, k);
    long long at = 0;
    for (long long i = 0; i < k; ++i) {
      std::vector<RowRef> rows;
      // `at` runs on across the folds, so every epoch lands in exactly one. Seven epochs in 3
      // folds take shuffled places 0 to 2, 3 to 4 and 5 to 6.
      for (long long j = 0; j < sizes[static_cast<size_t>(i)]; ++j, ++at)
        rows.push_back(pool[state][static_cast<size_t>(perm[static_cast<size_t>(at)])]);
      writeRows(tempDir + "temp_" + formatInt(i) + "_" + formatInt(state) + ".bin", lclDct, head, names, rows);
    }
  }
}

KFoldResult resorter::exec_kFold(std::shared_ptr<ParamDict> spip) {
  KFoldResult result;
  auto copy = copyDict(spip);
  const long long k = copy->getInt("kFold_k");
  // With a single fold, holding it out would leave nothing to train on.
  if (k < 2) {
    result.error = "K-fold validation needs kFold_k of at least 2.";
    return result;
  }
  copy->set("modalities", std::vector<std::string>{kKFoldModel});
  copy->set("rawZevTrainingFiles", makeRawZevTrainingFiles({}));
  const std::string tempDir = copy->getString("rootDir") + "tempPreprocessedFiles/";
  // Must build the same names as generateKfoldFiles, or the training lists and the cleanup would
  // miss the files.
  auto fold = [&](long long i, int s) { return tempDir + "temp_" + formatInt(i) + "_" + formatInt(s) + ".bin"; };
  // A call that does not end with a score leaves no fold file behind.
  OnExit removeFolds([&] {
    std::error_code ec;
    for (long long i = 0; i < k; ++i)
      for (int s = 0; s < 2; ++s) {
        fs::remove(fold(i, s), ec);
        fs::remove(OpenZEV::textTwinName(fold(i, s)), ec);
      }
  });
  // Called after the guard is in place, so that folds already written are removed when a later one
  // fails.
  generateKfoldFiles(copy);
  // The fold files carry their sources' skip marks; reading them marks nothing further.
  {
    auto skip = std::make_shared<Record>();
    skip->fields["HEAD"] = 0LL;
    skip->fields["CHU"] = 0LL;
    copy->set("nEpochsToSkip", RecordPtr(skip));
  }
  const std::string modelDir = copy->getString("modelDir");
  const std::string kDir = modelDir + kKFoldModel + "/";
  makeSplitFolder(kDir);
  const bool deflating = copy->getString("autoDeflateType") != "None";

  long long correct = 0, counted = 0;
  for (long long i = 0; i < k; ++i) {
    throwIfTrainingStopped();
    std::error_code ec;
    // A leftover from the previous fold or an earlier run must be gone before this training
    // starts; that there is none is no error.
    fs::remove(kDir + "converged.txt", ec);
    // State 0 comes first, then state 1: the scoring loop below uses the position in the results
    // as the state.
    copy->set("classificationFiles", std::vector<std::string>{fold(i, 0), fold(i, 1)});
    std::vector<std::string> training;
    std::map<std::string, std::string> sources;
    for (long long a = 0; a < k; ++a) {
      // With k = 3 and i = 1, training uses folds 0 and 2 of both states, four files, and fold 1
      // is classified.
      if (a == i) continue;
      for (int s = 0; s < 2; ++s) {
        training.push_back(fold(a, s));
        sources[lastPathPart(fold(a, s))] = fold(a, s);
      }
    }
    copy->set("trainingDataFiles", training);
    copy->set("rawZevTrainingFiles", makeRawZevTrainingFiles(sources));
    // Made anew for each fold, after the file lists in the copy have been changed.
    TrainClassifier trainer(copy);
    if (std::string e = trainer.train(); !e.empty()) {
      result.error = e;
      return result;
    }
    if (deflating) {
      if (std::string e = trainer.deflate(kDir); !e.empty()) {
        result.error = e;
        return result;
      }
    }
    throwIfTrainingStopped();
    const auto classified = classifyValidationFiles(copy);
    if (const auto failed = firstFailure(classified)) {
      result.error = *failed;
      return result;
    }
    for (int s = 0; s < 2; ++s) {
      const std::string& out = classified[static_cast<std::size_t>(s)].outputFile;
      scoreKFoldOutput(readTextLines(out), s, out, correct, counted);
    }
  }
  if (counted == 0) {
    result.error = "K-fold validation scored no epoch: every held-out epoch is marked.";
    return result;
  }
  // One share over all held-out epochs together, not a mean of the folds' percentages, so larger
  // folds weigh more.
  result.score = 100.0 * static_cast<double>(correct) / static_cast<double>(counted);
  // After a successful run the fold files stay in place; every earlier return lets the guard
  // remove them.
  removeFolds.dismiss();
  return result;
}

}  // namespace nimbrel
