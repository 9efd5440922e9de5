#include "gui/trainingSteps.h"

#include <stdexcept>

namespace nimbrel {

TrainingSteps TrainingSteps::standard() {
  // Bound to the models library's trainer and validators once they are linked in.
  TrainingSteps s;
  auto missing = [](const char* what) { return std::string(what) + " is not available in this build"; };
  s.statsLoop = [missing](std::shared_ptr<ParamDict>) { return missing("Cross validation"); };
  s.train = [missing](std::shared_ptr<ParamDict>, const std::string&) { return missing("Training"); };
  s.deflate = [missing](std::shared_ptr<ParamDict>, const std::string&) { return missing("Feature reduction"); };
  s.kFold = [missing](std::shared_ptr<ParamDict>, long long) -> std::variant<double, std::string> {
    return missing("K-fold validation");
  };
  return s;
}

}  // namespace nimbrel
