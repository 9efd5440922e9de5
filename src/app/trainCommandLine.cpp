#include "app/trainCommandLine.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "config/fileUtil.h"
#include "config/getParams.h"
#include "config/numtext.h"
#include "config/textUtil.h"
#include "config/paramDict.h"
#include "models/featureListFile.h"
#include "models/modelName.h"
#include "models/trainer.h"
#include "models/trainingRoad.h"
#include "recordings/OpenZEV.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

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
  std::vector<std::string>* list = nullptr;
  bool haveName = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      o.help = true;
      return o;
    }
    if (a == "--name" || a == "--kfold") {
      if (i + 1 >= args.size()) {
        why = a + " needs a value";
        return std::nullopt;
      }
      const std::string& v = args[++i];
      if (a == "--name") {
        o.name = v;
        haveName = true;
      } else {
        const auto k = parseInt(v);
        if (!k || *k < 2) {
          why = "--kfold needs a whole number of at least 2, not \"" + v + "\"";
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
    } else if (a.size() > 1 && a[0] == '-' && a.rfind("--", 0) == 0) {
      why = "unknown option " + a;
      return std::nullopt;
    } else if (list) {
      list->push_back(a);
    } else {
      why = "\"" + a + "\" follows no --low, --high or --features";
      return std::nullopt;
    }
  }
  if (!haveName) why = "--name is missing";
  else if (o.low.empty() || o.high.empty()) why = "at least one --low and one --high file are needed";
  if (!why.empty()) return std::nullopt;
  return o;
}

// The training copy's name: the file's base without a leading "zev_", "_", the state digit.
std::string copyName(const std::string& file, char digit) {
  std::string base = fileExt(lastPathPart(file)).first;
  if (base.rfind("zev_", 0) == 0 && base.size() > 4) base = base.substr(4);
  return base + "_" + digit + ".bin";
}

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

int trainCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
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
  std::vector<std::string> made;  // training copies to remove at the end
  auto cleanUp = [&] {
    std::error_code ec;
    for (const auto& f : made) fs::remove(f, ec);
  };
  try {
    if (auto problem = modelNameProblem(opt->name)) throw Refusal(*problem);
    auto dct = initDCTParams();
    const std::string modelDir = dct->getString("modelDir");
    {
      std::error_code ec;
      for (fs::directory_iterator it(modelDir, ec), end; !ec && it != end; it.increment(ec)) {
        if (lower(it->path().filename().string()) == lower(opt->name) &&
            fs::exists(it->path() / "model files.txt"))
          throw Refusal("This model name already exists: \"" + it->path().string() + "\". Please choose another name.");
      }
    }

    // Every file must be a sound epoch vector file; two copies may not share a name.
    const std::string tempDir = dct->getString("rootDir") + "tempPreprocessedFiles/";
    std::map<std::string, std::string> sources;  // copy's name -> the file given
    std::vector<std::string> copies;
    std::string lastHigh;
    for (const auto* list : {&opt->low, &opt->high}) {
      const char digit = list == &opt->low ? '0' : '1';
      for (const auto& file : *list) {
        {
          OpenZEV f(file, dct, "r", true);
          if (f.error()) throw Refusal(f.errorDetail());
        }
        const std::string name = copyName(file, digit);
        if (auto it = sources.find(name); it != sources.end())
          throw Refusal("\"" + it->second + "\" and \"" + file + "\" would both become the training copy \"" + name +
                        "\"");
        // "model files.txt" keeps the files found again from any working folder.
        sources[name] = fs::absolute(file).lexically_normal().string();
        copies.push_back(tempDir + name);
        if (digit == '1') lastHigh = file;
      }
    }
    makeDir(tempDir);
    for (const auto& [name, file] : sources) {
      copyFileAtomically(file, tempDir + name);
      made.push_back(tempDir + name);
    }

    // Montage and layout from the last high-state file, as the training pages take them.
    std::vector<std::string> montage;
    std::string storedNames;
    {
      OpenZEV f(lastHigh, dct, "r", true);
      montage = splitMontage(std::string(trim(f.sMontage().value_or(""))));
      storedNames = f.featureNames().value_or("");
    }
    dct->set("montage", montage);
    dct->set("modalities", std::vector<std::string>{opt->name});
    dct->set("trainingDataFiles", copies);
    dct->set("classificationFiles", copies);
    dct->set("rawZevTrainingFiles", makeRawZevTrainingFiles(sources));

    const std::string folder = modelDir + opt->name + "/";
    makeDir(folder);
    makeDir(modelDir + kKFoldModel + "/");
    if (opt->features.empty()) {
      const FeatureNameSettings settings = featureNameSettingsFor(*dct, montage);
      const FeatureListTexts texts = buildFeatureListTexts(settings, defaultFeatureSelection(montage));
      if (featureNameHeader(settings) != storedNames)
        throw Refusal("The feature names of the settings differ from those stored in \"" + lastHigh +
                      "\": the files were preprocessed with other settings.");
      writeFeatureListFiles(modelDir, {opt->name}, texts);
    } else {
      for (const auto& file : opt->features) {
        const std::string name = lastPathPart(file);
        std::vector<std::string> types;
        if (name.rfind(std::string(kHeadOnly) + "_", 0) == 0) types = {kHeadOnly};
        else if (name.rfind(std::string(kHeadChu) + "_", 0) == 0) types = {kHeadChu};
        else types = {kHeadOnly, kHeadChu};
        const std::string text = readFileText(file);
        for (const auto& type : types) {
          writeFileAtomically(featureListFileName(modelDir, type, opt->name), text);
          writeFileAtomically(featureListFileName(modelDir, type, kKFoldModel), text);
        }
      }
    }

    TrainingRoadOptions road;
    road.crossValidate = opt->crossValidate;
    road.kFold = opt->kfold;
    const TrainingRoadResult r = runTrainingRoad(dct, folder, road);
    if (!r.statFile.empty()) out << r.statFile << "\n";
    for (const auto& line : r.messages) out << line << "\n";
    cleanUp();
    if (!r.error.empty()) {
      err << "nimbrel-train: " << r.error << "\n";
      return 1;
    }
    out << folder << "\n";
    return 0;
  } catch (const std::exception& e) {
    cleanUp();
    err << "nimbrel-train: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace nimbrel
