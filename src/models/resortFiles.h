#pragma once
// Cross-validation and k-fold validation of a new model.
//
// statsLoop: nLoops passes of (random split of every training file into a training part
// and a classification part -> train -> classify the classification parts -> score
// against the known states); the scores go to the statistic file as five-line blocks
// per model, model type and method:
//   <type>,<model>,<method>,(avg <averaging>)
//   high state,<h>,<l>
//   low state,<h>,<l>
//   Model estimation = ,,,<(h of high + l of low) / 2>
//   <empty line>
// Split folders: "trainDir/" and "classDir/" beside classificationDir.
//
// exec_kFold: the training epochs of each state pooled and shuffled into k folds
// (rootDir + "tempPreprocessedFiles/temp_<fold>_<state>.bin"); k trainings of the model
// "kFoldTemp", each holding one fold of each state out; the share of held-out epochs
// classified correctly, in percent.
//
// Both work on copies of the dictionary (copyDict) and draw their random positions from
// an injected source, so a seeded source repeats a run exactly. What they classify is
// reported to `reports` (the road's owner: an "Incompatible ZEV file" must not go
// unseen), never with the head-set-only warning box. A failed or stopped call removes
// the split or fold files it wrote; a stop (TrainingStopped) passes to the caller.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config/paramDict.h"
#include "config/sharedFiles.h"
#include "models/OfflineClassifier.h"

namespace nimbrel {

// A uniformly random index in [0, n), n >= 1.
using RandomIndex = std::function<std::size_t(std::size_t n)>;
// A seeded source (a 64-bit Mersenne twister).
RandomIndex seededRandomIndex(std::uint64_t seed);

// The outcome of k-fold validation: the score in percent, or the error text.
struct KFoldResult {
  std::optional<double> score;
  std::string error;
};

class resorter {
 public:
  // `spip` is kept for run-time use only (the system passes none); `random` defaults to a
  // source seeded from the system's entropy.
  explicit resorter(std::shared_ptr<ParamDict> spip = nullptr, RandomIndex random = {});

  // Cross-validation; "" on success or the trainer's error text. Appends to `statFile`.
  std::string statsLoop(std::shared_ptr<ParamDict> spip);
  // One random split of every file of spip's `trainingDataFiles` into the split folders.
  void resortingFiles(std::shared_ptr<ParamDict> spip);
  // A shallow copy with a layout record of its own.
  static std::shared_ptr<ParamDict> copyDict(const std::shared_ptr<ParamDict>& statDict);
  // The last "_" part of each file's base name.
  static std::vector<std::string> getGroundTruthList(const std::vector<std::string>& files);
  // The folder's "zev_*.csv" and "bad_*.csv" files, sorted.
  static std::vector<std::string> getFileList(const std::string& dataDir);

  // Writes the 2k fold files from lclDct's `trainingDataFiles` (k = `kFold_k`).
  void generateKfoldFiles(const std::shared_ptr<ParamDict>& lclDct);
  KFoldResult exec_kFold(std::shared_ptr<ParamDict> spip);

  // Draws `count` distinct positions of 0..n-1: each draw takes a uniformly random
  // element of those not yet drawn.
  std::vector<long long> drawPositions(long long n, long long count);
  // Sizes of k folds of n epochs: n / k each, one more for the first n mod k.
  static std::vector<long long> foldSizes(long long n, long long k);

  bool verbose = false;
  // Gets the "error" reports of the classifications run here; none: they are dropped.
  OfflineClassifierOwner* reports = nullptr;
  // Where the validations' classification output files are written (a file by default).
  OutputSinkOpener outputOpener = openFileSink;

 private:
  std::vector<ClassifiedFile> classifyValidationFiles(const std::shared_ptr<ParamDict>& copy) const;
  static std::optional<std::string> firstFailure(const std::vector<ClassifiedFile>& classified);
  std::shared_ptr<ParamDict> spip_;
  RandomIndex random_;
};

// The scores of cross-validation, per model name, model type and method, carried over
// from file to file and pass to pass.
class CrossValidationScores {
 public:
  explicit CrossValidationScores(long long averaging);
  // Scores one classification output file against its ground-truth text (one character
  // per model in header order: "0", "1" or "x"). Throws std::runtime_error naming
  // `file` for a text shorter than the models or another character.
  void scoreFile(const ClassificationOutput& co, const std::string& truth, const std::string& file);
  // The blocks of every model (header order of the last file scored), type (HEADonly,
  // HEADCHU, others) and method (MVNPDF, Linearized).
  std::string statisticText() const;

  struct Score {
    long long correct[2] = {0, 0};  // [0] low, [1] high
    long long scored[2] = {0, 0};
    std::vector<double> buffer;
    long long slot = 0, rows = 0;
  };
  const Score* find(const std::string& model, const std::string& type, const std::string& method) const;

 private:
  long long averaging_;
  std::map<std::tuple<std::string, std::string, std::string>, Score> scores_;
  std::vector<std::string> lastModels_;
  std::map<std::string, std::vector<std::string>> lastTypes_;
};

// Counts the held-out rows of a k-fold output file (header first): field 2 of each row
// is the answer; markers (magnitude 8000 or more) are skipped. State 1 is right at 0.5
// or above, state 0 below 0.5. Throws for a row without a number in field 2.
void scoreKFoldOutput(const std::vector<std::string>& lines, int state, const std::string& file, long long& correct,
                      long long& counted);

// The five-line statistic block of one model, type and method (line ends included).
// A state scored on no epoch counts as v = 9999.
std::string statisticBlock(const std::string& modelType, const std::string& model, const std::string& method,
                           long long averaging, long long highCorrect, long long highScored, long long lowCorrect,
                           long long lowScored);

}  // namespace nimbrel
