#include "models/trainingRoad.h"

#include <cmath>
#include <ctime>
#include <filesystem>

#include "config/fileUtil.h"
#include "config/numtext.h"
#include "config/runLogText.h"
#include "config/textUtil.h"
#include "models/featureListFile.h"
#include "models/trainer.h"
#include "models/trainingStop.h"

namespace nimbrel {

std::string initStatFile(const ParamDict& dct) {
  const std::string path =
      dct.getString("statisticDir") + "stat" + localTimeText(std::time(nullptr), "_%Y%m%d_%H%M%S") + ".csv";
  writeFileAtomically(path, "");
  return path;
}

TrainingRoadResult runTrainingRoad(std::shared_ptr<ParamDict> dct, const std::string& modelFolder,
                                   const TrainingRoadOptions& options) {
  TrainingRoadResult r;
  const std::string model = dct->getStringList("modalities").at(0);
  auto step = [&](const char* name) {
    if (options.stepStarted) options.stepStarted(name);
    throwIfTrainingStopped();
  };
  auto validator = [&] {
    resorter v(nullptr, options.random);
    v.reports = options.reports;
    return v;
  };

  if (options.crossValidate || dct->getBool("run_CV")) {
    step("cross-validation");
    r.statFile = initStatFile(*dct);
    dct->set("statFile", r.statFile);
    if (std::string e = validator().statsLoop(dct); !e.empty()) {
      r.error = e;
      r.messages.push_back("No model created.");
      return r;
    }
    const std::vector<std::string> lines = readTextLines(r.statFile);
    if (lines.size() < 4) {
      r.messages.push_back("Cross-validation wrote no estimate (nLoops is " + formatInt(dct->getInt("nLoops")) + ").");
    } else {
      r.modelQ = std::string(trim(lines[3].substr(lines[3].rfind(',') + 1)));
      const auto v = parseDouble(r.modelQ);
      if (!v || std::abs(*v) > 100.0) {
        r.messages.push_back("Insufficient number of epochs to accurately");
        r.messages.push_back("calculate cross validation accuracy.");
      } else {
        r.messages.push_back("Model: " + model + " cross validated");
        r.messages.push_back("with an accruacy of " + r.modelQ + "%");
      }
    }
  }

  step("training");
  dct->set("deflated", true);
  TrainClassifier trainer(dct);
  if (std::string e = trainer.train(true, r.modelQ); !e.empty()) {
    r.error = e;
    return r;
  }
  if (dct->getString("autoDeflateType") != "None") {
    step("reduction");
    if (std::string e = trainer.deflate(modelFolder); !e.empty()) {
      r.error = e;
      return r;
    }
  } else {
    const std::vector<std::string> conv = readTextLines(modelFolder + "converged.txt");
    if (!conv.empty() && trim(conv[0]) == "False")
      r.messages.push_back("This model does not exibit sufficient seperation.");
  }

  if (options.kFold || dct->getBool("run_kFold")) {
    step("k-fold");
    if (options.kFold) dct->set("kFold_k", *options.kFold);
    const long long k = dct->getInt("kFold_k");
    const KFoldResult kr = validator().exec_kFold(dct);
    if (!kr.score) {
      r.error = kr.error;
      return r;
    }
    r.kFoldScore = kr.score;
    const std::string mf = modelFolder + "model files.txt";
    writeFileAtomically(mf, readFileText(mf) + formatInt(k) + "-fold Validation Score = " + formatF(*kr.score, 2) + "\n");
    r.messages.push_back("Model: " + model);
    r.messages.push_back("Accuracy of " + formatF(*kr.score, 2) + "%");
  }
  throwIfTrainingStopped();
  return r;
}

}  // namespace nimbrel
