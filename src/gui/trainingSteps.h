#pragma once
// The model-building steps the training page runs one after another: cross-validation,
// training, feature reduction and k-fold validation. Each is a replaceable function
// over the shared dictionary so that the page's road is tested with stand-ins; the
// standard set calls the models library.
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "config/iniParser.h"
#include "config/paramDict.h"

namespace nimbrel {

class OfflineClassifierOwner;

struct TrainingSteps {
  // Each returns an empty text on success, else the error text to list.
  std::function<std::string(std::shared_ptr<ParamDict> dct)> statsLoop;
  std::function<std::string(std::shared_ptr<ParamDict> dct, const std::string& crossValidationScore)> train;
  std::function<std::string(std::shared_ptr<ParamDict> dct, const std::string& modelDir)> deflate;
  // The k-fold score (0 to 100) or an error text.
  std::function<std::variant<double, std::string>(std::shared_ptr<ParamDict> dct, long long k)> kFold;

  // The models library's steps; `ini` gives the settings layers in use at call time,
  // `reports` the reports of the validations' classifications (called on the step's thread).
  static TrainingSteps standard(std::function<std::shared_ptr<const iniParser>()> ini = {},
                                OfflineClassifierOwner* reports = nullptr);
};

}  // namespace nimbrel
