/*
 * Binds each training step to the models library through closures that build a new trainer or
 * validator per call, so that steps share only the dictionary, the settings source and the reports
 * pointer.
 */
#include "gui/trainingSteps.h"

#include "models/resortFiles.h"
#include "models/trainer.h"

namespace nimbrel {

TrainingSteps TrainingSteps::standard(std::function<std::shared_ptr<const iniParser>()> ini,
                                      OfflineClassifierOwner* reports) {
  TrainingSteps s;
  auto layers = [ini] { return ini ? ini() : nullptr; };
  // Captured as a raw pointer: the reports owner must outlive the use of the validation steps.
  auto validator = [reports] {
    resorter r;
    r.reports = reports;
    return r;
  };
  s.statsLoop = [validator](std::shared_ptr<ParamDict> dct) { return validator().statsLoop(std::move(dct)); };
  s.train = [layers](std::shared_ptr<ParamDict> dct, const std::string& cv) {
    TrainClassifier trainer(std::move(dct), layers());
    return trainer.train(true, cv);
  };
  s.deflate = [layers](std::shared_ptr<ParamDict> dct, const std::string& modelDir) {
    TrainClassifier trainer(std::move(dct), layers());
    return trainer.deflate(modelDir);
  };
  s.kFold = [validator](std::shared_ptr<ParamDict> dct, long long k) -> std::variant<double, std::string> {
    // Written into the caller's own dictionary, before the move below may leave dct empty.
    dct->set("kFold_k", k);
    const KFoldResult r = validator().exec_kFold(std::move(dct));
    // Tests presence, not value: a score of 0.0 is still returned as a score.
    if (r.score) return *r.score;
    return r.error;
  };
  return s;
}

}  // namespace nimbrel
