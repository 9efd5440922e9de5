#pragma once
// The checks a training road makes before any of its work, the same for the training
// pages and `nimbrel-train`: the model name, anything standing under that name already,
// the epoch vector files and whether they make one training, the names of their
// training copies, k of k-fold validation, the reduction settings and the folders that
// publishing writes into. Each problem is a text for the user naming the file or value
// they gave, never an internal copy.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/paramDict.h"
#include "models/trainingInputs.h"

namespace nimbrel {

// One file the user chose for a state.
struct TrainingInput {
  std::string given;      // as chosen: a recording, or the epoch vector file itself
  std::string epochFile;  // its epoch vector file
  int state = 0;          // 0 low, 1 high
  // The epoch vector file is made (again) before training, by preprocessing: what it
  // holds is checked once it is there.
  bool madeLater = false;
};

struct TrainingRequest {
  std::string model;
  std::string modelsDir;  // the models folder the model is published into
  std::vector<TrainingInput> inputs;  // empty: the name and the folders only
  bool crossValidate = false;         // cross-validation runs (a statistic file is published)
  std::optional<long long> kFold;     // k-fold validation runs with this k
  std::string kFoldName;              // how a refusal names k ("--kfold 5")
  // The road reuses the feature list files that stand in the model's folder, so a
  // folder holding just those is no clash.
  bool reusesFeatureLists = false;
  // Texts for an "Error" box (the pages), else one line each (the command line).
  bool forBox = false;
};

struct TrainingCheck {
  std::optional<std::string> problem;
  std::vector<EpochFileFacts> facts;          // of the files read, in the inputs' order
  std::map<std::string, std::string> sources;  // training copy's name -> its epoch vector file, absolute
  std::vector<std::string> copies;            // the training copies' names, in the inputs' order
  // Training copy's name -> its epoch vector file as opened and read here, to be copied
  // from (the files read, not those made later).
  std::map<std::string, std::shared_ptr<const FileDescriptor>> opened;
  long long epochs[2] = {0, 0};               // rows of the files read, per state
};

// Every check, in that order; stops at the first problem. Reading the files replaces
// the dictionary's epoch-vector layout (give a copy to keep it). The settings come from
// `dct` (diagDir, statisticDir, classificationDir, autoDeflateType, deflateArg).
TrainingCheck checkTrainingRequest(const TrainingRequest& request, const std::shared_ptr<ParamDict>& dct);

// Anything under the model's name in the models folder, in any case of its letters: a
// model, a folder holding anything or nothing, a file, a link (dangling too). Part of
// the checks above; asked again once the run holds the name, for a model that another
// run published in between.
std::optional<std::string> modelPresentProblem(const TrainingRequest& request);

}  // namespace nimbrel
