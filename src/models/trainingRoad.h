#pragma once
// The training road after the feature list files exist, as the training pages run it:
// cross-validation (when asked), training, feature reduction (autoDeflateType not
// "None"), k-fold validation (when asked). The dictionary holds the training copies in
// `trainingDataFiles` and `classificationFiles`, `rawZevTrainingFiles`, `modalities` (the
// one new model), `montage` and `modelDir`.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/paramDict.h"
#include "models/resortFiles.h"

namespace nimbrel {

class OfflineClassifierOwner;

struct TrainingRoadOptions {
  bool crossValidate = false;     // also without run_CV
  std::optional<long long> kFold;  // k-fold with this k, also without run_kFold
  RandomIndex random;             // the random source of both validations (default: entropy-seeded)
  // Gets the reports of the validations' classifications ("Incompatible ZEV file").
  OfflineClassifierOwner* reports = nullptr;
  // Told as each step starts: "cross-validation", "training", "reduction", "k-fold".
  std::function<void(const std::string& step)> stepStarted;
};

struct TrainingRoadResult {
  std::string statFile;               // the statistic file, when cross-validation made one
  std::string modelQ;                 // the cross-validation estimate as text (empty without)
  std::optional<double> kFoldScore;
  std::vector<std::string> messages;  // status lines, in order
  std::string error;                  // the first step's error text; empty when every step worked
};

// A new, empty statistic file "stat_%Y%m%d_%H%M%S.csv" (local time) in `statisticDir`.
std::string initStatFile(const ParamDict& dct);

// Runs the steps on `dct` for the model folder `modelFolder` (ending in "/"); stops at
// the first error text. The caller builds the folder where it is private to the run and
// publishes it only after a result without error (PrivateModelFolder). A stop request
// ends the run with TrainingStopped.
TrainingRoadResult runTrainingRoad(std::shared_ptr<ParamDict> dct, const std::string& modelFolder,
                                   const TrainingRoadOptions& options = {});

}  // namespace nimbrel
