#include "app/classifyCommandLine.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "app/stopSignals.h"
#include "config/failureText.h"
#include "config/folderHold.h"
#include "config/getParams.h"
#include "config/heldListing.h"
#include "config/sharedFiles.h"
#include "config/textUtil.h"
#include "models/OfflineClassifier.h"
#include "models/classifier.h"
#include "models/modelMontage.h"
#include "models/modelName.h"
#include "recordings/OpenZEV.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: nimbrel-classify --model MODEL [--model MODEL ...] FILE-OR-FOLDER...\n"
    "  Classifies epoch vector files (\"zev_*.bin\"; a folder gives all of its own) with one to\n"
    "  three models and writes one classification output file per file into the\n"
    "  classification output folder of the settings, printing each file's path.\n"
    "  MODEL is a model folder or the name of a model in the models folder.\n"
    "  -h, --help   this text\n";

std::string withoutLineEnds(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& i : items) s += (s.empty() ? "" : ", ") + i;
  return s;
}

// The warning for chosen models that lack a wanted model type, saying what each of them
// is classified with. A model without its "HEADCHU" weights gets the head-set-only text;
// one without its "HEADonly" weights is named with the types it keeps.
std::string modelTypeWarningText(const std::vector<std::string>& models, const std::string& modelDir,
                                 const std::vector<std::string>& wanted) {
  bool headSetOnly = false;
  std::string others;
  for (const auto& m : models) {
    std::vector<std::string> kept, missing;
    for (const auto& type : wanted) (Classifier::holdsWeights(m, modelDir, type) ? kept : missing).push_back(type);
    if (missing.empty() || kept.empty()) continue;
    if (kept == std::vector<std::string>{"HEADonly"})
      headSetOnly = true;
    else
      others += "Warning: Model " + inQuotes(Classifier::modelName(m)) + " has no " + joined(missing) +
                " weights. Continuing with its " + joined(kept) + " model only\n";
  }
  return (headSetOnly ? "Warning: Some Models do not use CHU data. Continuing with Head Set only model\n" : "") +
         others;
}

class Reporter : public OfflineClassifierOwner {
 public:
  Reporter(std::ostream& err, std::string warning) : err_(err), warning_(std::move(warning)) {}
  void modelTypeWarning() override { err_ << warning_; }
  void ExecuteCommand(const std::vector<std::string>& command) override {
    if (command.size() >= 2 && command[0] == "error") {
      err_ << "Error: " << command[1] << "\n";
      reported_.insert(command[1]);
    }
  }
  // Whether the text has been printed already.
  bool reported(const std::string& text) const { return reported_.count(text) > 0; }

 private:
  std::ostream& err_;
  std::string warning_;
  std::set<std::string> reported_;
};

}  // namespace

namespace {
// The signal that cut the last call's work short (0: none, or it came after all of it).
int g_stoppedBy = 0;
}  // namespace

int classifyStopSignal() { return g_stoppedBy; }

int classifyCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  g_stoppedBy = 0;
  std::vector<std::string> models, paths;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      out << kUsage;
      return 0;
    }
    if (a == "--model") {
      if (i + 1 >= args.size()) {
        err << "nimbrel-classify: --model needs a model\n" << kUsage;
        return 2;
      }
      if (isOptionLike(args[i + 1])) {
        err << "nimbrel-classify: " << strayArgumentText(args[i + 1]) << "\n" << kUsage;
        return 2;
      }
      models.push_back(args[++i]);
    } else if (a.rfind("--model=", 0) == 0) {
      models.push_back(a.substr(8));
    } else if (isOptionLike(a)) {
      err << "nimbrel-classify: " << strayArgumentText(a) << "\n" << kUsage;
      return 2;
    } else {
      paths.push_back(a);
    }
  }
  if (models.empty() || models.size() > 3 || paths.empty()) {
    err << "nimbrel-classify: give one to three models and at least one file or folder\n" << kUsage;
    return 2;
  }
  std::set<std::string> names;
  for (const auto& m : models) {
    const std::string name = Classifier::modelName(m);
    if (name.empty() || !names.insert(name).second) {
      err << "nimbrel-classify: two chosen models share the name " << inQuotes(name) << "\n";
      return 2;
    }
  }

  const StopSignals stopping;
  try {
    auto dct = initDCTParams();
    const std::string modelDir = dct->getString("modelDir");

    // Names past the system's limits are refused as such, before anything looks for them.
    for (const auto& m : models) {
      const std::string folder = Classifier::modelFolder(m, modelDir), name = Classifier::modelName(m);
      if (const auto why = nameLengthProblem(name, folder)) {
        err << "nimbrel-classify: the model name " << inQuotes(name) << " " << *why << "\n";
        return 1;
      }
      if (const auto why = pathLengthProblem(folder)) {
        err << "nimbrel-classify: the model " << inQuotes(m) << " cannot be used: " << *why << "\n";
        return 1;
      }
    }
    for (const auto& p : paths)
      if (const auto why = pathLengthProblem(p)) {
        err << "nimbrel-classify: " << inQuotes(p) << " cannot be used: " << *why << "\n";
        return 1;
      }

    // The models, and the one montage they share. Each folder is opened by the rule once
    // and held for the run: what is checked here is what is classified with.
    std::optional<std::string> montage;
    std::vector<std::unique_ptr<ScopedFolderHold>> modelHolds;
    for (std::size_t i = 0; i < models.size(); ++i) {
      const std::string folder = Classifier::modelFolder(models[i], modelDir);
      modelHolds.push_back(std::make_unique<ScopedFolderHold>());
      struct stat st {};
      const bool held = Classifier::holdModelFolder(models[i], folder, *modelHolds.back());
      if (!held || statByRule(folder + "model files.txt", st) || !S_ISREG(st.st_mode)) {
        err << "nimbrel-classify: " << inQuotes(models[i]) << " is not a model folder (no \"model files.txt\" in "
            << inQuotes(folder) << ")\n";
        return 1;
      }
      std::optional<std::string> m = getModelMontage(folder);
      if (m) m = withoutLineEnds(*m);
      if (i == 0) {
        montage = m;
      } else if (m != montage) {
        err << "nimbrel-classify: You must select models which use the same sensor montage.\n";
        return 1;
      }
    }

    // The files, each checked before classification.
    bool failed = false;
    std::vector<std::string> files;
    for (const auto& p : paths) {
      // A folder is listed through the hold rule; anything else is an input file, which
      // its reader opens (and refuses) by the same rule.
      FileDescriptor folder;
      if (!openFolderByRule(p, folder)) {
        std::vector<FolderEntry> entries;
        (void)listHeldFolder(folder, p, entries);
        std::vector<std::string> found;
        for (const FolderEntry& e : entries) {
          const std::string& name = e.name;
          if (name.rfind("zev_", 0) == 0 && name.size() > 8 && name.compare(name.size() - 4, 4, ".bin") == 0 &&
              typeByRule(folder, p, e) == FolderEntry::file)
            found.push_back(withTrailingSlash(p) + name);
        }
        if (found.empty()) {
          err << "nimbrel-classify: " << inQuotes(p) << " holds no epoch vector files (\"zev_*.bin\")\n";
          failed = true;
        }
        files.insert(files.end(), found.begin(), found.end());
      } else {
        files.push_back(p);
      }
    }
    // Two inputs of one base name would write one output file, the second over the first.
    if (const auto clash = OfflineClassifier::sharedOutputProblem(files)) {
      err << "nimbrel-classify: " << *clash << "; classify them in separate runs\n";
      return 1;
    }
    std::vector<std::string> good;
    for (const auto& f : files) {
      try {
        OpenZEV zev(f, dct);
        if (zev.error()) {
          err << "nimbrel-classify: " << zev.errorDetail() << "\n";
          failed = true;
        } else if (const auto wrong = montageProblem(f, zev.sMontage(), montage)) {
          err << "nimbrel-classify: " << *wrong << "\n";
          failed = true;
        } else {
          good.push_back(f);
        }
        zev.close();
      } catch (const std::exception& e) {
        err << "nimbrel-classify: cannot open " << inQuotes(f) << ": " << failureText(e) << "\n";
        failed = true;
      }
    }
    if (good.empty()) {
      err << "nimbrel-classify: nothing to classify\n";
      return 1;
    }

    dct->set("modalities", models);
    dct->set("classificationFiles", good);
    Reporter reporter(err, modelTypeWarningText(models, modelDir, dct->getStringList("modelTypes")));
    OfflineClassifier classifier(&reporter);
    classifier.setStopRequest([] { return StopSignals::caught() != 0; });
    const auto outcome = classifier.classifyFiles(dct);
    // A stop that came after the last file is no failure: all the work is there.
    const bool cut = std::any_of(outcome.begin(), outcome.end(),
                                 [](const auto& f) { return f.problem == OfflineClassifier::kStopped; });
    if (StopSignals::caught() && (cut || outcome.size() < good.size())) {
      g_stoppedBy = StopSignals::caught();
      return 1;  // the caller re-raises the signal
    }
    for (const auto& f : outcome) {
      if (f.problem) {
        // A file whose output failed is named once, and its output path never printed.
        if (!reporter.reported(*f.problem)) err << "nimbrel-classify: " << *f.problem << "\n";
        failed = true;
      } else {
        out << escapedText(f.outputFile) << "\n";
      }
    }
    return failed ? 1 : 0;
  } catch (const std::exception& e) {
    err << "nimbrel-classify: " << failureText(e) << "\n";
    return 1;
  }
}

}  // namespace nimbrel
