/*
 * Runs one model training from a command line and turns its outcome into messages and an exit
 * status. The arguments become an Options, which joins the settings in a TrainingRequest; the
 * checked files then give the montage, the layout and the feature lists. The training happens in a
 * private folder, and its results are printed once the model is published. Refusals travel as
 * exceptions to two nested handlers. Whether the last run published, and where, is kept in
 * file-level variables that the small query functions read afterwards, so runs in one process must
 * follow one another.
 */
#include "app/trainCommandLine.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/stopSignals.h"
#include "config/failureText.h"
#include "config/fileUtil.h"
#include "config/getParams.h"
#include "config/lockWait.h"
#include "config/numtext.h"
#include "config/textUtil.h"
#include "config/paramDict.h"
#include "config/programSignals.h"
#include "models/OfflineClassifier.h"
#include "models/PrivateModelFolder.h"
#include "models/featureListFile.h"
#include "models/modelName.h"
#include "models/trainer.h"
#include "models/trainingChecks.h"
#include "models/trainingInputs.h"
#include "models/trainingRoad.h"
#include "models/trainingStop.h"
#include "recordings/OpenZEV.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

// The files keep the order of the command line, which matters: the last high one supplies the
// montage and layout. An empty kfold leaves the choice to the settings. With help set, the other
// fields may be unfilled.
struct Options {
  std::string name;
  std::vector<std::string> low, high, features;
  bool crossValidate = false;
  std::optional<long long> kfold;
  bool help = false;
};

// None with the problem in `why` for a bad command line.
std::optional<Options> parse(const std::vector<std::string>& args, std::string& why) {
  Options o;
  // The list a bare argument joins. The options that take no files set it back to null, so in
  // "--low a.bin --kfold 5 b.bin" the b.bin is refused instead of becoming a low file.
  std::vector<std::string>* list = nullptr;
  bool haveName = false;
  SingleValueOptions once;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help ends the parsing at once, so missing files or a missing name do not matter; a problem
    // earlier on the line is still found first, as in "--kfold 1 --help".
    if (a == "-h" || a == "--help") {
      o.help = true;
      return o;
    }
    if (a == "--name" || a == "--kfold") {
      if (const auto twice = once.repeated(a)) {
        why = *twice;
        return std::nullopt;
      }
      if (i + 1 >= args.size()) {
        why = a + " needs a value";
        return std::nullopt;
      }
      const std::string& v = args[++i];
      // A forgotten value must not swallow the option that follows it.
      if (isOptionLike(v)) {
        why = strayArgumentText(v);
        return std::nullopt;
      }
      if (a == "--name") {
        o.name = v;
        haveName = true;
      } else {
        const auto k = parseInt(v);
        if (!k || *k < 2) {
          why = "--kfold needs a whole number of at least 2, not " + inQuotes(v);
          return std::nullopt;
        }
        o.kfold = *k;
      }
      list = nullptr;
    } else if (a == "--low") {
      list = &o.low;
    } else if (a == "--high") {
      list = &o.high;
    } else if (a == "--features") {
      list = &o.features;
    } else if (a == "--cross-validate") {
      o.crossValidate = true;
      list = nullptr;
    } else if (isOptionLike(a)) {
      why = strayArgumentText(a);
      return std::nullopt;
    } else if (list) {
      list->push_back(a);
    } else {
      why = inQuotes(a) + " follows no --low, --high or --features";
      return std::nullopt;
    }
  }
  // Each problem in the loop returned at once, so `why` is still empty here and gets text just
  // when something required is missing.
  if (!haveName) why = "--name is missing";
  else if (o.low.empty() || o.high.empty()) why = "at least one --low and one --high file are needed";
  if (!why.empty()) return std::nullopt;
  return o;
}

// A request turned down, in words meant for the user. As a std::exception it reaches the general
// handlers, which print it and return 1.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

std::string trainUsage() {
  return "usage: nimbrel-train --name MODEL --low FILE... --high FILE... [--features FILE]...\n"
         "                     [--cross-validate] [--kfold K]\n"
         "Trains the model MODEL from epoch vector files of the low and the high state and\n"
         "writes its folder under the models folder of the settings.\n"
         "  --name MODEL      the new model's name (one folder name; it must not exist yet)\n"
         "  --low FILE...     epoch vector files of the low state\n"
         "  --high FILE...    epoch vector files of the high state\n"
         "  --features FILE   a feature list file (\"HEADonly_...\" or \"HEADCHU_...\" for one model\n"
         "                    type, any other name for both); default: the default selection\n"
         "  --cross-validate  cross-validate first (also when run_CV is set)\n"
         "  --kfold K         k-fold validate with K folds afterwards (also when run_kFold is set)\n"
         "Prints the statistic file's path when one is made and the model folder's path last.\n"
         "Exit status: 0 success, 1 refused or failed, 2 bad command line.\n";
}

namespace {

// The last run published its model (there): a stop that came later does not make it a
// failure.
bool lastRunPublished = false;
// Holds a current value only while lastRunPublished is true; a new run resets the flag and not
// this text, so read it through trainPublishedModelFolder().
std::string lastPublishedFolder;

// Runs inside the signal handler, so whatever it calls must stay async-signal-safe.
void requestStopFromSignal() noexcept { requestTrainingStop(); }

// The validations' reports go to the error output.
class ErrorReporter : public OfflineClassifierOwner {
 public:
  // Both references are kept, so the stream and the private folder must outlive the reporter.
  ErrorReporter(std::ostream& err, const PrivateModelFolder& building) : err_(err), building_(building) {}
  void ExecuteCommand(const std::vector<std::string>& command) override {
    if (command.size() >= 2) err_ << "nimbrel-train: " << building_.shown(command[1]) << "\n";
  }

 private:
  std::ostream& err_;
  const PrivateModelFolder& building_;
};

// One feature list file given with --features, checked against the files' layout.
std::string checkedFeatureList(const std::string& file, long long lenVector, const std::string& storedNames) {
  // With an error code, status() does not throw, so a missing file is told in this function's own
  // words.
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  if (!fs::exists(st)) throw Refusal("feature list file " + inQuotes(file) + ": no such file");
  if (!fs::is_regular_file(st)) throw Refusal("feature list file " + inQuotes(file) + " is not a regular file");
  std::vector<std::string> lines;
  try {
    lines = readTextLines(file);
  } catch (const std::exception& e) {
    throw Refusal("cannot read feature list file " + inQuotes(file) + ": " + failureText(e));
  }
  if (lines.empty() || trim(lines[0]).empty()) throw Refusal("feature list file " + inQuotes(file) + " is empty");
  // A file of one line passes an empty text for the names; the count check below compares names
  // with indices.
  const auto cols = parseFeatureListLines(lines[0], lines.size() > 1 ? lines[1] : "");
  if (!cols)
    throw Refusal("feature list file " + inQuotes(file) + ": line 1 is not a bracketed list of column indices (" +
                  inQuotes(trim(lines[0])) + ")");
  if (cols->indices.empty()) throw Refusal("feature list file " + inQuotes(file) + " selects no feature");
  // Columns count from 0: with a lenVector of 100, column 99 passes and 100 is refused.
  for (long long c : cols->indices)
    if (c >= lenVector)
      throw Refusal("feature list file " + inQuotes(file) + " uses column " + formatInt(c) +
                    ", beyond the " + formatInt(lenVector) + " columns of the epoch vector files");
  if (const auto twice = firstRepeatedIndex(cols->indices))
    throw Refusal("feature list file " + inQuotes(file) + " uses column " + formatInt(*twice) +
                  " more than once");
  if (cols->names.size() != cols->indices.size())
    throw Refusal("feature list file " + inQuotes(file) + " names " + formatInt(static_cast<long long>(cols->names.size())) +
                  " features on line 2 for " + formatInt(static_cast<long long>(cols->indices.size())) +
                  " column indices on line 1");
  // Compared only when the list has a sixth line and the epoch files carry names; equal indices
  // would otherwise select different features under other settings.
  if (lines.size() >= 6 && !storedNames.empty() && lines[5] != storedNames)
    throw Refusal("feature list file " + inQuotes(file) +
                  ": line 6 names other columns than the epoch vector files (other preprocessing settings)");
  // The whole text is handed on, not the parsed columns, because it becomes the model's own
  // feature list file.
  return readFileText(file);
}

}  // namespace

// Works after the run's StopSignals is gone, because the caught signal is cleared only when the
// next one is made.
int trainStopSignal() { return lastRunPublished ? 0 : StopSignals::caught(); }
std::string trainPublishedModelFolder() { return lastRunPublished ? lastPublishedFolder : std::string(); }

int trainCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     const TrainCommandLineHooks& hooks) {
  std::string why;
  const auto opt = parse(args, why);
  if (!opt) {
    err << "nimbrel-train: " << why << "\n" << trainUsage();
    return 2;
  }
  if (opt->help) {
    out << trainUsage();
    return 0;
  }
  lastRunPublished = false;
  // Cleared before the handlers are installed; the other order could wipe out a stop that arrived
  // in between.
  clearTrainingStop();
  // The run is over when this goes; trainStopSignal() keeps what stopped it.
  struct ClearStopAtEnd {
    // Declared before stopOnSignals and so destroyed after it: unless the handlers are kept, they
    // are already restored when the request is cleared, and no late signal can set it again for
    // the next run.
    ~ClearStopAtEnd() { clearTrainingStop(); }
  } clearStopAtEnd;
  StopSignals stopOnSignals(requestStopFromSignal);
  // A wait for a lock another run holds says so where the run reports.
  const WaitReports waits([&err](const std::string& line) { err << "nimbrel-train: " << line << std::endl; });
  try {
    auto dct = initDCTParams();
    dct->set("statFile", std::string());
    const std::string modelDir = dct->getString("modelDir");

    // Every check before anything is written: the name, the files, their agreement, the
    // names of their copies, the states, k, the reduction settings, the folders written.
    TrainingRequest request;
    request.model = opt->name;
    request.modelsDir = modelDir;
    // Low files go in first with state 0, then high files with state 1: --low a b --high c gives a
    // 0, b 0, c 1. Taking the last entry as a high file below depends on this order.
    for (const auto* list : {&opt->low, &opt->high})
      for (const auto& file : *list) request.inputs.push_back({file, file, list == &opt->low ? 0 : 1});
    // The option can only add cross-validation; it cannot switch off run_CV.
    request.crossValidate = opt->crossValidate || dct->getBool("run_CV");
    request.kFold = opt->kfold;
    request.kFoldName = "--kfold " + (opt->kfold ? formatInt(*opt->kfold) : std::string());
    // The command line wins: --kfold 5 stays 5 even when run_kFold is set with a kFold_k of 10.
    // The name follows the source of k, so that a message points at the value the user can change.
    if (!request.kFold && dct->getBool("run_kFold")) {
      request.kFold = dct->getInt("kFold_k");
      request.kFoldName = "kFold_k " + formatInt(*request.kFold) + " of the settings";
    }
    const TrainingCheck checked = checkTrainingRequest(request, dct);
    if (checked.problem) throw Refusal(*checked.problem);
    const std::optional<long long> k = request.kFold;
    const std::vector<EpochFileFacts>& given = checked.facts;
    const std::vector<std::string>& copies = checked.copies;

    // Montage and layout from the last high-state file, as the training pages take them.
    const EpochFileFacts& lastHigh = given.back();
    const std::vector<std::string> montage = splitMontage(lastHigh.montage);
    dct->set("montage", montage);
    {
      // Its layout becomes the dictionary's; read from the file the checks opened.
      const auto head = lastHigh.opened ? std::make_unique<OpenZEV>(*lastHigh.opened, lastHigh.path, dct, true)
                                        : std::make_unique<OpenZEV>(lastHigh.path, dct, "r", true);
    }
    // Must follow the block above, since opening the file there is what puts its layout into the
    // dictionary.
    const long long lenVector = dct->evProps()->lenVector;
    FeatureListTexts texts;
    std::map<std::string, std::string> chosen;  // model type -> text
    std::map<std::string, std::string> chosenFrom;
    for (const auto& file : opt->features) {
      const std::string name = lastPathPart(file);
      std::vector<std::string> types;
      // Only the last path part counts, and the underscore belongs to the prefix: "HEADonly_a.txt"
      // serves one type, while "HEADonly.txt" serves both.
      if (name.rfind(std::string(kHeadOnly) + "_", 0) == 0) types = {kHeadOnly};
      else if (name.rfind(std::string(kHeadChu) + "_", 0) == 0) types = {kHeadChu};
      else types = {kHeadOnly, kHeadChu};
      const std::string text = checkedFeatureList(file, lenVector, lastHigh.featureNames);
      for (const auto& type : types) {
        // A file for both types clashes with a file for one, in either order: "mine.txt" and
        // "HEADCHU_a.txt" both claim the HEADCHU type.
        if (auto it = chosenFrom.find(type); it != chosenFrom.end())
          throw Refusal(inQuotes(it->second) + " and " + inQuotes(file) + " are both feature lists for " + type);
        chosen[type] = text;
        chosenFrom[type] = file;
      }
    }
    if (chosen.size() < 2) {
      // A type without its own list gets the default selection.
      const FeatureNameSettings settings = featureNameSettingsFor(*dct, montage);
      // The default lists are built from the settings' feature names, so their indices fit the
      // files only if the stored names are the same. With a given list for both types this
      // comparison is not needed.
      if (featureNameHeader(settings) != lastHigh.featureNames)
        throw Refusal("The feature names of the settings differ from those stored in " + inQuotes(lastHigh.path) +
                      ": the files were preprocessed with other settings.");
      const FeatureListTexts defaults = buildFeatureListTexts(settings, defaultFeatureSelection(montage));
      // try_emplace leaves a list the user gave in place and fills only the missing type, so both
      // lookups below find an entry.
      chosen.try_emplace(kHeadOnly, defaults.headOnly);
      chosen.try_emplace(kHeadChu, defaults.headChu);
    }
    texts.headOnly = chosen.at(kHeadOnly);
    texts.headChu = chosen.at(kHeadChu);

    // The model is built where no one else looks and published only when every step worked.
    if (hooks.stepStarted) hooks.stepStarted("checked");
    PrivateModelFolder building(modelDir, opt->name, dct.get());
    for (const auto& line : building.cleanUpLines()) err << "nimbrel-train: " << line << "\n";
    // The inner handlers need `building` to put its paths into the user's terms; by the time the
    // outer ones run, it has been destroyed.
    try {
      // Another run may have published the model between the checks and taking its name.
      if (auto problem = modelPresentProblem(request)) throw Refusal(*problem);
      dct->set("modalities", std::vector<std::string>{opt->name});
      dct->set("trainingDataFiles", copies);
      dct->set("classificationFiles", copies);
      dct->set("rawZevTrainingFiles", makeRawZevTrainingFiles(checked.sources));
      // Written under the private folder's models directory, not modelDir, so nothing shows under
      // the model's name yet.
      writeFeatureListFiles(building.modelsDir(), {opt->name}, texts);

      ErrorReporter reporter(err, building);
      TrainingRoadOptions road;
      road.crossValidate = opt->crossValidate;
      road.kFold = k;
      road.stepStarted = hooks.stepStarted;
      // The steps are given the reporter's address, so it has to live until the road has returned.
      road.steps = TrainingSteps::standard({}, &reporter, hooks.random);
      road.openedSources = checked.opened;
      const TrainingRoadResult r = runTrainingRoad(dct, building, road);
      auto tellLines = [&] {
        for (const auto* lines : {&r.unpublished, &r.notFlushed, &r.notes})
          for (const auto& line : *lines) err << "nimbrel-train: " << line << "\n";
      };
      // The road can also hand back a failure as text. Returning before lastRunPublished is set
      // keeps a caught signal visible to trainStopSignal().
      if (!r.error.empty()) {
        tellLines();
        err << "nimbrel-train: " << r.error << "\n";
        return 1;
      }
      // Set before any output, so that a failure while printing still leaves the model counted as
      // published and its folder known to the caller.
      lastRunPublished = true;
      lastPublishedFolder = r.modelFolder;
      stopOnSignals.keepHandlers();
      if (hooks.stepStarted) hooks.stepStarted("printing");
      tellLines();
      if (!r.statFile.empty()) out << escapedText(r.statFile) << "\n";
      if (!r.modelQ.empty() || road.crossValidate || dct->getBool("run_CV")) {
        if (r.modelQ.empty()) {
          out << "Cross-validation wrote no estimate (nLoops is " << formatInt(dct->getInt("nLoops")) << ").\n";
        } else if (const auto v = parseDouble(r.modelQ); !v || std::abs(*v) > 100.0) {
          // Reached when the estimate is not a number or is larger than 100 in size, which no
          // percentage can be: "87.5" is printed as an accuracy, "250" ends here.
          out << "Insufficient number of epochs to accurately\ncalculate cross validation accuracy.\n";
        } else {
          out << "Model: " << opt->name << " cross validated\nwith an accruacy of " << r.modelQ << "%\n";
        }
      }
      if (r.insufficientSeparation) out << "This model does not exibit sufficient seperation.\n";
      if (r.kFoldScore) out << "Model: " << opt->name << "\nAccuracy of " << formatF(*r.kFoldScore, 2) << "%\n";
      // What follows goes to `err` only, which keeps this path the last line of `out`.
      out << escapedText(r.modelFolder) << "\n";
      if (StopSignals::caught())
        err << "nimbrel-train: the stop came after the model was published; the run is complete\n";
      // The status is 1 although the model exists; lastRunPublished stays true, so the caller can
      // still name the folder.
      if (!r.unpublished.empty()) {
        err << "nimbrel-train: the model was published to " << inQuotes(r.modelFolder) << ", but not every output beside it\n";
        return 1;
      }
      if (!r.notFlushed.empty()) {
        err << "nimbrel-train: the model was published to " << inQuotes(r.modelFolder)
            << ", but not all of it is known to be on the device\n";
        return 1;
      }
      return 0;
    } catch (const TrainingStopped&) {
      // Passed on so that unwinding destroys the private folder before the outer handler reports
      // that no model was written.
      throw;
    } catch (const std::exception& e) {
      // Told with the private folder's real paths, as it stands once settled.
      building.finish();
      err << "nimbrel-train: " << building.shown(failureText(e)) << "\n";
      return 1;
    }
  } catch (const TrainingStopped&) {
    // Zero when the stop was requested without a signal; the message then names none.
    const int sig = StopSignals::caught();
    err << "nimbrel-train: stopped" << (sig ? " by " + signalName(sig) : std::string()) << "; no model was written\n";
    return 1;
  } catch (const std::exception& e) {
    err << "nimbrel-train: " << failureText(e) << "\n";
    return 1;
  }
}

}  // namespace nimbrel
