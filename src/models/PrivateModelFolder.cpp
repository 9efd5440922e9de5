#include "models/PrivateModelFolder.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "config/fileUtil.h"
#include "models/featureListFile.h"
#include "models/modelName.h"
#include "config/textUtil.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

void makeFolder(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir)) throw std::runtime_error("cannot create the folder " + inQuotes(dir) + ": " + ec.message());
}

// A folder that holds nothing, or only the adopted files unchanged, may be replaced;
// anything else stays as it is.
bool freeForRename(const fs::path& target, const std::map<std::string, std::string>& adopted) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) return true;
  if (!fs::is_directory(fs::symlink_status(target, ec))) return false;
  for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    auto a = adopted.find(it->path().string());
    if (a == adopted.end() || !it->is_regular_file()) return false;
    try {
      if (readFileText(a->first) != a->second) return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  if (ec) return false;
  for (const auto& [file, bytes] : adopted) fs::remove(file, ec);
  return true;
}

}  // namespace

PrivateModelFolder::PrivateModelFolder(const std::string& modelsDir, const std::string& model)
    : finalModelsDir_(modelsDir), model_(model) {
  if (!finalModelsDir_.empty() && finalModelsDir_.back() != '/') finalModelsDir_ += '/';
  const std::string common = finalModelsDir_ + kTrainingTempFolder + "/";
  // A run that was killed or crashed could not take its folder back; this machine's
  // dead runs are cleared here, a live run's or another machine's folder stays.
  removeStaleRunFolders(common);
  privateDir_ = common + runUniqueTag() + "/";
  // Another run that ends now may remove the common parent between its creation and
  // ours: try again then.
  for (int attempt = 0;; ++attempt) {
    try {
      makeFolder(privateDir_);
      break;
    } catch (const std::runtime_error&) {
      if (attempt == 2) throw;
    }
  }
}

PrivateModelFolder::~PrivateModelFolder() {
  if (!published_) discard();
}

void PrivateModelFolder::discard() noexcept {
  std::error_code ec;
  fs::remove_all(privateDir_, ec);
  // The common parent goes when no other run uses it.
  fs::remove(finalModelsDir_ + kTrainingTempFolder, ec);
}

void PrivateModelFolder::adoptFeatureLists() {
  for (const char* model : {model_.c_str(), kKFoldModel}) {
    for (const char* type : {kHeadOnly, kHeadChu}) {
      const std::string from = featureListFileName(finalModelsDir_, type, model);
      std::error_code ec;
      if (!fs::is_regular_file(from, ec)) continue;
      const std::string bytes = readFileText(from);
      makeFolder(privateDir_ + model + "/");
      writeFileAtomically(featureListFileName(privateDir_, type, model), bytes);
      if (model_ == model) adopted_[from] = bytes;
    }
  }
}

std::string PrivateModelFolder::publish() {
  if (published_) return {};
  const fs::path built = folder(), target = finalModelsDir_ + model_;
  std::error_code ec;
  if (!fs::is_regular_file(built / "model files.txt", ec)) {
    discard();
    return "The model " + inQuotes(model_) + " was not completed; nothing was published.";
  }
  if (!freeForRename(target, adopted_)) {
    discard();
    return inQuotes(target.string()) + " exists already; the new model was not published.";
  }
  fs::rename(built, target, ec);
  if (ec) {
    discard();
    return "Cannot move the new model to " + inQuotes(target.string()) + ": " + ec.message();
  }
  published_ = true;
  // The k-fold scratch model stays beside the models, as after any k-fold validation.
  const fs::path scratch = fs::path(privateDir_) / kKFoldModel, scratchTarget = finalModelsDir_ + kKFoldModel;
  if (fs::is_directory(scratch, ec)) {
    fs::remove_all(scratchTarget, ec);
    fs::rename(scratch, scratchTarget, ec);
  }
  discard();
  return {};
}

}  // namespace nimbrel
