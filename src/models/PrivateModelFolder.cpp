#include "models/PrivateModelFolder.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "config/failureText.h"
#include "config/fileUtil.h"
#include "config/textUtil.h"
#include "models/featureListFile.h"
#include "models/modelName.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

void makeFolder(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir)) throw std::runtime_error("cannot create the folder " + inQuotes(dir) + ": " + ec.message());
}

std::string withSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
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

#ifndef _WIN32
// The lock is held on the file that stands under `path` now: one taken on a file that a
// finishing run unlinked meanwhile does not count, so take it again.
int lockFile(const std::string& path, bool& busy) {
  busy = false;
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) busy = true;
      errno = e;
      return -1;
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev)
      return fd;
    ::close(fd);
  }
}

// Lock files of runs that ended without letting go (killed): nobody holds them.
void removeStaleLocks(const std::string& common) {
  std::error_code ec;
  for (fs::directory_iterator it(common, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    if (it->path().extension() != ".lock" || !it->is_regular_file(ec)) continue;
    bool busy = false;
    const int fd = lockFile(path, busy);
    if (fd < 0) continue;
    ::unlink(path.c_str());
    ::close(fd);
  }
}
#endif

}  // namespace

PrivateModelFolder::PrivateModelFolder(const std::string& modelsDir, const std::string& model)
    : finalModelsDir_(withSlash(modelsDir)), model_(model) {
  const std::string common = finalModelsDir_ + kTrainingTempFolder + "/";
  // Another run that ends now may remove the common parent between its creation and
  // ours: try again then.
  for (int attempt = 0;; ++attempt) {
    try {
      makeFolder(common);
      // A run that was killed or crashed could not take its folder back; this machine's
      // dead runs are cleared here, a live run's or another machine's folder stays.
      removeStaleRunFolders(common);
#ifndef _WIN32
      removeStaleLocks(common);
      nameLockPath_ = common + lower(model_) + ".lock";
      bool busy = false;
      nameLock_ = lockFile(nameLockPath_, busy);
      if (busy)
        throw ModelNameInUse("Another training of the model " + inQuotes(model_) + " is running with the models folder " +
                             inQuotes(finalModelsDir_) + "; only one run may build a model of one name at a time.");
      if (nameLock_ < 0)
        throw std::runtime_error("cannot create the file " + inQuotes(nameLockPath_) + ": " + std::strerror(errno));
#endif
      // Never a folder that stands already, such as a dead run's with this process number.
      for (;;) {
        privateDir_ = common + runUniqueTag() + "/";
        std::error_code ec;
        if (fs::create_directory(privateDir_, ec)) break;
        if (ec) throw std::runtime_error("cannot create the folder " + inQuotes(privateDir_) + ": " + ec.message());
      }
      break;
    } catch (const ModelNameInUse&) {
      throw;
    } catch (const std::runtime_error&) {
      releaseName();
      if (attempt == 2) throw;
    }
  }
  modelsDir_ = privateDir_ + "models/";
  dataDir_ = privateDir_ + "data/";
  try {
    makeFolder(modelsDir_);
  } catch (...) {
    discard();
    throw;
  }
}

PrivateModelFolder::~PrivateModelFolder() {
  if (!published_) discard();
  releaseName();
  std::error_code ec;
  fs::remove(finalModelsDir_ + kTrainingTempFolder, ec);
}

void PrivateModelFolder::releaseName() noexcept {
#ifndef _WIN32
  if (nameLock_ >= 0) {
    ::unlink(nameLockPath_.c_str());
    ::close(nameLock_);
    nameLock_ = -1;
  }
#endif
}

void PrivateModelFolder::discard() noexcept {
  std::error_code ec;
  if (!privateDir_.empty()) fs::remove_all(privateDir_, ec);
  releaseName();
  // The common parent goes when no other run uses it.
  fs::remove(finalModelsDir_ + kTrainingTempFolder, ec);
}

void PrivateModelFolder::redirect(ParamDict& dct) {
  if (!redirected_) {
    real_.diag = withSlash(dct.getString("diagDir"));
    real_.classification = withSlash(dct.getString("classificationDir"));
    real_.classificationOutput = withSlash(dct.getString("classificationOutputDir"));
    real_.statistic = withSlash(dct.getString("statisticDir"));
    redirected_ = true;
  }
  // classDir/ and trainDir/ of cross-validation stand beside the output folder.
  for (const char* sub : {"diagnosticData/", "classificationOutput/", "statistic/"}) makeFolder(dataDir_ + sub);
  dct.set("modelDir", modelsDir_);
  dct.set("rootDir", dataDir_);
  dct.set("diagDir", dataDir_ + "diagnosticData/");
  dct.set("classificationDir", dataDir_ + "classificationOutput/");
  dct.set("classificationOutputDir", dataDir_ + "classificationOutput/");
  dct.set("statisticDir", dataDir_ + "statistic/");
}

void PrivateModelFolder::adoptFeatureLists() {
  for (const char* model : {model_.c_str(), kKFoldModel}) {
    for (const char* type : {kHeadOnly, kHeadChu}) {
      const std::string from = featureListFileName(finalModelsDir_, type, model);
      std::error_code ec;
      if (!fs::is_regular_file(from, ec)) continue;
      const std::string bytes = readFileText(from);
      makeFolder(modelsDir_ + model + "/");
      writeFileAtomically(featureListFileName(modelsDir_, type, model), bytes);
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
  const fs::path scratch = fs::path(modelsDir_) / kKFoldModel, scratchTarget = finalModelsDir_ + kKFoldModel;
  if (fs::is_directory(scratch, ec)) {
    fs::remove_all(scratchTarget, ec);
    fs::rename(scratch, scratchTarget, ec);
    if (ec) warnings_.push_back("Cannot move the k-fold model to " + inQuotes(scratchTarget.string()) + ": " + ec.message());
  }
  if (redirected_) publishData();
  discard();
  return {};
}

void PrivateModelFolder::publishData() {
  std::error_code ec;
  // Statistic files are named by the time: one of another run is never replaced.
  const std::string stats = dataDir_ + "statistic/";
  for (fs::directory_iterator it(stats, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string from = it->path().string();
    try {
      moved_[from] = moveToNewName(from, real_.statistic + it->path().filename().string());
    } catch (const std::exception& e) {
      warnings_.push_back(failureText(e));
    }
  }
  // The validations' outputs and the diagnostic files keep their names, as any newer
  // output of that name does.
  auto moveTree = [&](const std::string& from, const std::string& to) {
    std::error_code walk;
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(from, walk), end; !walk && it != end; it.increment(walk))
      if (it->is_regular_file(walk)) files.push_back(it->path());
    for (const fs::path& file : files) {
      std::error_code e;
      const fs::path target = fs::path(to) / fs::relative(file, from, e);
      fs::create_directories(target.parent_path(), e);
      fs::rename(file, target, e);
      if (e)
        warnings_.push_back("Cannot move " + inQuotes(lastPathPart(file.string())) + " to " +
                            inQuotes(target.string()) + ": " + e.message());
      else
        moved_[file.string()] = target.string();
    }
  };
  moveTree(dataDir_ + "classificationOutput/", real_.classification);
  moveTree(dataDir_ + "diagnosticData/", real_.diag);
}

std::string PrivateModelFolder::publishedPath(const std::string& privatePath) const {
  auto it = moved_.find(privatePath);
  return it == moved_.end() ? privatePath : it->second;
}

}  // namespace nimbrel
