/*
 * Carries one model through training in a private folder and moves it into place only at the end.
 * A copy of the caller's dictionary is pointed at that folder and handed from step to step:
 * optional cross-validation, training with optional feature reduction, then optional k-fold
 * validation. The cross-validation estimate is passed on to training. An error text collected on
 * the way keeps the model from being published, while a stop request leaves as an exception. The
 * steps are replaceable functions, and the standard ones call the trainer and the resorter.
 */
#include "models/trainingRoad.h"

#include <cmath>
#include <ctime>
#include <filesystem>

#include "config/failureText.h"
#include "config/fileUtil.h"
#include "config/getParams.h"
#include "config/numtext.h"
#include "config/runLogText.h"
#include "config/textUtil.h"
#include "models/featureListFile.h"
#include "models/trainer.h"
#include "models/trainingStop.h"

namespace nimbrel {
namespace fs = std::filesystem;

TrainingSteps TrainingSteps::standard(std::function<std::shared_ptr<const iniParser>()> ini,
                                      OfflineClassifierOwner* reports, RandomIndex random) {
  TrainingSteps s;
  // The settings are asked for when a training or reduction step runs, not when the table is
  // built. Without a source the trainer gets null and opens them itself.
  auto layers = [ini] { return ini ? ini() : nullptr; };
  auto validator = [reports, random] {
    resorter r(nullptr, random);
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
    // exec_kFold takes the dictionary alone, so k has to be stored there first.
    dct->set("kFold_k", k);
    const KFoldResult r = validator().exec_kFold(std::move(dct));
    if (r.score) return *r.score;
    return r.error;
  };
  return s;
}

// The state becomes the last "_" part, where the trainer looks for the ground truth: "zev_s01.bin"
// with state 1 gives "s01_1.bin". Dropping the prefix means "zev_s01.bin" and "s01.bin" of one
// state get the same copy name, which checkTrainingRequest refuses. A base of just "zev_" is kept
// whole.
std::string trainingCopyName(const std::string& epochFile, int state) {
  std::string base = fileExt(lastPathPart(epochFile)).first;
  if (base.rfind("zev_", 0) == 0 && base.size() > 4) base = base.substr(4);
  return base + "_" + std::to_string(state) + ".bin";
}

std::string initStatFile(const ParamDict& dct) {
  // Only the name is claimed here; the statistics take it whole later.
  return createNewFile(dct.getString("statisticDir") + "stat" + localTimeText(std::time(nullptr), "_%Y%m%d_%H%M%S") +
                       ".csv")
      .path;
}

namespace {

// A list that uses one column twice trains a model of no use: refused naming the list
// where the user keeps it.
std::string repeatedIndexProblem(const PrivateModelFolder& building) {
  for (const char* type : {kHeadOnly, kHeadChu}) {
    const std::string file = featureListFileName(building.modelsDir(), type, building.model());
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    const std::vector<std::string> lines = readTextLines(file);
    if (lines.empty()) continue;
    const auto cols = parseFeatureListLines(lines[0], lines.size() > 1 ? lines[1] : "");
    if (!cols) continue;  // the trainer names what is wrong with it
    if (const auto twice = firstRepeatedIndex(cols->indices))
      return "Feature list file " + inQuotes(featureListFileName(building.finalModelsDir(), type, building.model())) +
             " uses column " + formatInt(*twice) + " more than once.";
  }
  return {};
}

}  // namespace

namespace {

TrainingRoadResult runSteps(const std::shared_ptr<ParamDict>& given, PrivateModelFolder& building,
                            const TrainingRoadOptions& options) {
  TrainingRoadResult r;
  // The private folder's own file work: a failure there (its folder gone or refused, a
  // full device, publishing) ends the run as failed; a step's own failures pass on.
  auto inFolder = [&r](auto&& work) {
    // The order of the handlers matters: a stop raised inside the work, as between two copies,
    // must reach the caller and not become a folder failure. Exceptions that are no runtime_error,
    // such as logic_error, pass through as well.
    try {
      work();
      return true;
    } catch (const TrainingStopped&) {
      throw;
    } catch (const std::runtime_error& e) {
      r.error = failureText(e);
      r.folderFailed = true;
      return false;
    }
  };
  // The redirection and the later changes of file lists and settings go into this copy, so the
  // caller's dictionary keeps its own values.
  auto dct = std::make_shared<ParamDict>(*given);
  if (!inFolder([&] { building.redirect(*dct); })) return r;
  const TrainingSteps steps = options.steps ? *options.steps : TrainingSteps::standard();
  const std::string model = dct->getStringList("modalities").at(0);
  const std::string modelFolder = building.folder();
  // The step is announced before the stop is looked at, so a stopped run has already named the
  // step it did not begin.
  auto step = [&](const char* name) {
    if (options.stepStarted) options.stepStarted(name);
    throwIfTrainingStopped();
  };
  // Takes the step by value: the listener gets the text with the user's paths, while r.error keeps
  // the private ones until runTrainingRoad translates them.
  auto ended = [&](TrainingRoadStep s) {
    s.error = building.shown(s.error);
    if (options.stepEnded) options.stepEnded(s);
  };

  if (std::string e = repeatedIndexProblem(building); !e.empty()) {
    r.error = e;
    return r;
  }

  // The training copies, made once before the first step that reads them; they go with
  // the private folder.
  const std::string copyDir = dct->getString("rootDir") + "tempPreprocessedFiles/";
  std::vector<std::string> copies;
  std::vector<std::pair<std::string, std::string>> copyFrom;
  {
    const RecordPtr raw = dct->getRecord("rawZevTrainingFiles");
    for (const auto& f : dct->getStringList("trainingDataFiles")) {
      const std::string name = lastPathPart(f);
      const std::string* source = nullptr;
      if (raw)
        if (auto it = raw->fields.find(name); it != raw->fields.end()) source = std::get_if<std::string>(&it->second);
      // A copy without a source is a fault of the caller's set-up, so it throws instead of
      // becoming the run's error text.
      if (!source) throw std::logic_error("the training copy \"" + name + "\" has no source in rawZevTrainingFiles");
      copies.push_back(copyDir + name);
      copyFrom.emplace_back(*source, copyDir + name);
    }
  }
  dct->set("trainingDataFiles", copies);
  dct->set("classificationFiles", copies);
  bool copied = false;
  // False when the copies cannot be made (the error is set).
  auto makeCopies = [&] {
    if (copied) return true;
    step("copies");
    // The flag turns true only when all copies were made. Later calls then return at once, without
    // announcing the step again.
    return copied = inFolder([&] {
      makeDir(copyDir);
      for (const auto& [from, to] : copyFrom) {
        throwIfTrainingStopped();
        // A source opened by the earlier checks is copied from its descriptor, so the bytes are
        // those that were checked. The others, such as files made later by preprocessing, are
        // opened by name.
        const auto opened = options.openedSources.find(lastPathPart(to));
        if (opened != options.openedSources.end() && opened->second)
          copyFileAtomically(*opened->second, from, to);
        else
          copyFileAtomically(from, to);
      }
    });
  };

  if (options.crossValidate || dct->getBool("run_CV")) {
    if (!makeCopies()) return r;
    step("cross-validation");
    std::string statFile;
    if (!inFolder([&] { statFile = initStatFile(*dct); })) return r;
    r.statFile = statFile;
    // statsLoop is given only the dictionary, so the claimed name must be in it before the call.
    // The same file is read back below.
    dct->set("statFile", statFile);
    TrainingRoadStep s;
    s.step = "cross-validation";
    s.error = steps.statsLoop(dct);
    if (s.error.empty()) {
      const std::vector<std::string> lines = readTextLines(statFile);
      // The estimate is what follows the last comma of the fourth line: "Q, 12, 0.85" gives
      // "0.85". With fewer than four lines it stays unset and training gets modelQ as it was.
      if (lines.size() >= 4) {
        const size_t comma = lines[3].rfind(',');
        s.estimate = std::string(trim(comma == std::string::npos ? lines[3] : lines[3].substr(comma + 1)));
        r.modelQ = *s.estimate;
      }
    }
    ended(s);
    if (!s.error.empty()) {
      r.error = s.error;
      return r;
    }
  }

  if (!makeCopies()) return r;
  step("training");
  dct->set("deflated", true);
  const bool reduce = dct->getString("autoDeflateType") != "None";
  TrainingRoadStep trained;
  trained.step = "training";
  trained.error = steps.train(dct, r.modelQ);
  if (trained.error.empty() && reduce) {
    step("reduction");
    trained.error = steps.deflate(dct, modelFolder);
  } else if (trained.error.empty()) {
    // Looked at only when no reduction ran. A missing or empty file counts as no finding, and
    // "False" is passed on as a warning that does not stop the run.
    const std::vector<std::string> conv = fs::exists(modelFolder + "converged.txt")
                                              ? readTextLines(modelFolder + "converged.txt")
                                              : std::vector<std::string>{};
    trained.insufficientSeparation = !conv.empty() && trim(conv[0]) == "False";
  }
  ended(trained);
  r.insufficientSeparation = trained.insufficientSeparation;
  // No return here: k-fold validation may still run after a training error when
  // kFoldAfterTrainingError is set.
  if (!trained.error.empty()) r.error = trained.error;

  const bool kFold = options.kFold || dct->getBool("run_kFold");
  if (kFold && (r.error.empty() || options.kFoldAfterTrainingError)) {
    // A k given in the options goes before the dictionary's kFold_k.
    const long long k = options.kFold ? *options.kFold : dct->getInt("kFold_k");
    if (!makeCopies()) return r;
    step("k-fold");
    TrainingRoadStep s;
    s.step = "k-fold";
    s.k = k;
    auto kr = steps.kFold(dct, k);
    if (const double* score = std::get_if<double>(&kr)) {
      s.kFoldScore = *score;
      // After a training error the score is told with the step only. Otherwise it also goes into
      // the result and, as a last line, into "model files.txt": k 5 and 0.9 add "5-fold Validation
      // Score = 0.90".
      if (r.error.empty()) {
        r.kFoldScore = *score;
        const std::string mf = modelFolder + "model files.txt";
        std::error_code ec;
        // A failure is the run's error, told after the step's listing.
        inFolder([&] {
          writeFileAtomically(mf, (fs::exists(mf, ec) ? readFileText(mf) : std::string()) + formatInt(k) +
                                      "-fold Validation Score = " + formatF(*score, 2) + "\n");
        });
      }
    } else {
      s.error = std::get<std::string>(kr);
      // The first error is kept, so a k-fold failure does not hide the training error before it.
      if (r.error.empty()) r.error = s.error;
    }
    ended(s);
  }
  if (!r.error.empty()) return r;

  // The last look at a stop: once publishing has begun the run is a success.
  step("publishing");
  // A model that training left incomplete is refused as a step's failure, not the folder's.
  std::error_code ec;
  // Asked before publishing, which moves the model out of this folder. It decides below whether a
  // refusal counts as the folder's failure or the step's.
  const bool complete = fs::is_regular_file(modelFolder + "model files.txt", ec);
  std::string refused;
  if (!inFolder([&] { refused = building.publish(kFold); })) {
    // Failed after the model was moved into place: it stands all the same.
    if (building.published()) r.modelFolder = building.finalFolder();
    return r;
  }
  if (!refused.empty()) {
    r.error = refused;
    r.folderFailed = complete;
    return r;
  }
  // The statistic file was claimed under its private path, so the result must name where
  // publishing put it.
  r.statFile = r.statFile.empty() ? r.statFile : building.publishedPath(r.statFile);
  r.modelFolder = building.finalFolder();
  return r;
}

}  // namespace

TrainingRoadResult runTrainingRoad(const std::shared_ptr<ParamDict>& given, PrivateModelFolder& building,
                                   const TrainingRoadOptions& options) {
  // Each normal return of runSteps, early or late, comes through here, so failed runs also get
  // their paths translated and their notes collected. An exception goes past it to the caller.
  TrainingRoadResult r = runSteps(given, building, options);
  // Paths in the private folder as the user finds them (the folder kept, say).
  r.error = building.shown(r.error);
  r.statFile = building.shown(r.statFile);
  r.unpublished = building.unpublished();
  r.notFlushed = building.notFlushed();
  r.notes = building.notes();
  return r;
}

}  // namespace nimbrel
