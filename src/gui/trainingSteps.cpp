#include "gui/trainingSteps.h"

#include "models/trainer.h"

namespace nimbrel {

TrainingSteps TrainingSteps::standard(std::function<std::shared_ptr<const iniParser>()> ini) {
  TrainingSteps s;
  auto layers = [ini] { return ini ? ini() : nullptr; };
  auto missing = [](const char* what) { return std::string(what) + " is not available in this build"; };
  s.statsLoop = [missing](std::shared_ptr<ParamDict>) { return missing("Cross validation"); };
  s.train = [layers](std::shared_ptr<ParamDict> dct, const std::string& cv) {
    TrainClassifier trainer(std::move(dct), layers());
    return trainer.train(true, cv);
  };
  s.deflate = [layers](std::shared_ptr<ParamDict> dct, const std::string& modelDir) {
    TrainClassifier trainer(std::move(dct), layers());
    return trainer.deflate(modelDir);
  };
  s.kFold = [missing](std::shared_ptr<ParamDict>, long long) -> std::variant<double, std::string> {
    return missing("K-fold validation");
  };
  return s;
}

}  // namespace nimbrel
