#pragma once
// The training road after the feature list files exist, shared by the training pages and
// `nimbrel-train`: the training copies, cross-validation (when asked), training, feature
// reduction (autoDeflateType not "None"), k-fold validation (when asked), then publishing.
//
// The caller gives the dictionary with `trainingDataFiles` (the training copies' names,
// "<base>_<state digit>.bin"; a folder part is ignored), `rawZevTrainingFiles` (each
// copy's name -> the epoch vector file it is made from), `modalities` (the one new
// model), `montage`, and the run's PrivateModelFolder holding the feature lists. The
// road works on a copy of the dictionary pointed into the private folder, so every file
// it writes lies there until the model is published; a failure or a stop leaves
// nothing anywhere else.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/fileOps.h"
#include "config/iniParser.h"
#include "config/paramDict.h"
#include "models/PrivateModelFolder.h"
#include "models/resortFiles.h"

namespace nimbrel {

class OfflineClassifierOwner;

// The model-building steps, each a replaceable function over the run's dictionary so
// that a front end's handling of every outcome is tested with stand-ins.
struct TrainingSteps {
  // Each returns an empty text on success, else the error text.
  std::function<std::string(std::shared_ptr<ParamDict> dct)> statsLoop;
  std::function<std::string(std::shared_ptr<ParamDict> dct, const std::string& crossValidationScore)> train;
  std::function<std::string(std::shared_ptr<ParamDict> dct, const std::string& modelDir)> deflate;
  // The k-fold score (0 to 100) or an error text.
  std::function<std::variant<double, std::string>(std::shared_ptr<ParamDict> dct, long long k)> kFold;

  // The models library's steps; `ini` gives the settings layers in use at call time,
  // `reports` the reports of the validations' classifications (called on the step's
  // thread), `random` the validations' random source (default: entropy-seeded).
  static TrainingSteps standard(std::function<std::shared_ptr<const iniParser>()> ini = {},
                                OfflineClassifierOwner* reports = nullptr, RandomIndex random = {});
};

// What a step came to, as the front ends list it.
struct TrainingRoadStep {
  std::string step;   // "cross-validation", "training", "k-fold"
  std::string error;  // empty when the step worked
  // Cross-validation: the estimate's text from the statistic file's fourth line; none
  // when the file has no fourth line.
  std::optional<std::string> estimate;
  // Training without feature reduction: "converged.txt" reads "False".
  bool insufficientSeparation = false;
  long long k = 0;
  std::optional<double> kFoldScore;
};

struct TrainingRoadOptions {
  bool crossValidate = false;      // also without run_CV
  std::optional<long long> kFold;  // k-fold with this k, also without run_kFold
  // The training pages' order: a failed training or reduction still goes on to k-fold
  // validation (for its listing); the model is not published either way.
  bool kFoldAfterTrainingError = false;
  // Told as each step starts: "copies", "cross-validation", "training", "reduction",
  // "k-fold", "publishing" (on the road's thread).
  std::function<void(const std::string& step)> stepStarted;
  // Told as each of cross-validation, training (with reduction) and k-fold ends.
  std::function<void(const TrainingRoadStep& result)> stepEnded;
  // None: TrainingSteps::standard() with the default random source.
  std::optional<TrainingSteps> steps;
  // Training copy's name -> its source as the checks opened it: copied from that, not
  // opened again by name (TrainingCheck::opened). A copy not here is opened by the rule.
  std::map<std::string, std::shared_ptr<const FileDescriptor>> openedSources;
};

struct TrainingRoadResult {
  std::string statFile;              // the published statistic file, when cross-validation made one
  std::string modelQ;                // the cross-validation estimate as text (empty without)
  std::optional<double> kFoldScore;
  bool insufficientSeparation = false;  // "converged.txt" read "False" (no reduction)
  std::string modelFolder;           // the published model folder (empty when not published)
  std::string error;                 // the first failure's text; empty when published
  // The error is the private folder's own (a folder that cannot be made, a copy into it,
  // publishing), not a step's result: the front ends tell it as a failure of the run.
  bool folderFailed = false;
  // Outputs that could not be published beside the model (each line says what, why and
  // where it is kept); the run then counts as failed although the model stands.
  std::vector<std::string> unpublished;
  // Outputs (the model too) that took their names but whose folders could not be flushed:
  // published, not known to be on the device; the run counts as failed.
  std::vector<std::string> notFlushed;
  // Lines to tell that do not make the run fail (what became of the standing "kFoldTemp"
  // in a run without k-fold validation, k-fold lists not adopted), also after a failure.
  std::vector<std::string> notes;
};

// The training copy's name of an epoch vector file: its base without a leading "zev_",
// "_", the state digit (0 low, 1 high), ".bin".
std::string trainingCopyName(const std::string& epochFile, int state);

// A new, empty statistic file "stat_%Y%m%d_%H%M%S.csv" (local time) in `statisticDir`,
// under the next free numbered name when that one is taken; returns its path.
std::string initStatFile(const ParamDict& dct);

// Runs the road on a copy of `dct` redirected into `building`, and publishes the model
// when every step asked for has worked. A stop request before publishing ends the run
// with TrainingStopped (the caller's PrivateModelFolder then takes everything back);
// once publishing has begun, the run ends as a success. A failure of the private
// folder's own file work is returned as the error (folderFailed), never thrown.
TrainingRoadResult runTrainingRoad(const std::shared_ptr<ParamDict>& dct, PrivateModelFolder& building,
                                   const TrainingRoadOptions& options = {});

}  // namespace nimbrel
