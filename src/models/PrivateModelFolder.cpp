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
// Runs take the lock of their model name under a shared lock on the common folder; a
// clean-up of the name locks that killed runs left takes it exclusively (or leaves them
// for another time), so it never meets a run between creating its lock file and locking
// it, and never makes that run's lock attempt fail.
class CommonFolderGate {
 public:
  // The folder may be removed and made anew by other runs at any moment: a lock counts
  // only when it was taken on the folder that the name still gives afterwards (else it
  // is tried again on the new one).
  enum Mode { shared = LOCK_SH, exclusive = LOCK_EX, exclusiveIfFree = LOCK_EX | LOCK_NB };
  CommonFolderGate(const std::string& dir, Mode mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd_ < 0) return;
      int r;
      do r = ::flock(fd_, mode);
      while (r != 0 && errno == EINTR);
      struct stat held {}, now {};
      if (r == 0 && ::fstat(fd_, &held) == 0 && ::stat(dir.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
          held.st_ino == now.st_ino)
        return;
      ::close(fd_);
      fd_ = -1;
      if (r != 0) return;
    }
  }
  ~CommonFolderGate() {
    if (fd_ >= 0) ::close(fd_);
  }
  CommonFolderGate(const CommonFolderGate&) = delete;
  CommonFolderGate& operator=(const CommonFolderGate&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

#endif

// The common folder goes when empty, and only while no run is taking its name in it
// (it waits for such a run, which holds the gate only for a moment).
void removeCommonFolderIfUnused(const std::string& common) {
  std::error_code ec;
#ifndef _WIN32
  CommonFolderGate gate(common, CommonFolderGate::exclusive);
  if (!gate.held()) return;
#endif
  fs::remove(common, ec);
}

#ifndef _WIN32
void removeStaleNameLocks(const std::string& common) {
  CommonFolderGate gate(common, CommonFolderGate::exclusiveIfFree);
  if (!gate.held()) return;  // a run is taking its name right now
  std::error_code ec;
  for (fs::directory_iterator it(common, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".lock") removeUnheldFile(it->path().string());
}
#endif

}  // namespace

PrivateModelFolder::PrivateModelFolder(const std::string& modelsDir, const std::string& model)
    : finalModelsDir_(withSlash(modelsDir)), model_(model) {
  const std::string common = finalModelsDir_ + kTrainingTempFolder + "/";
  for (int attempt = 0;; ++attempt) {
    try {
      {
        // Another run that ends may remove it again at any moment (below: tried again).
        std::error_code ec;
        fs::create_directories(common, ec);
        // Made by another run between the library's look and its own mkdir.
        if (ec == std::errc::file_exists) ec.clear();
        if (!ec && !fs::is_directory(common, ec)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        if (ec) throw std::system_error(ec, "cannot create the folder " + inQuotes(common));
      }
      // A run that was killed or crashed could not take its folder back: cleared here
      // when nobody holds its lock; a live run's folder stays, wherever that run runs.
      removeStaleRunFolders(common);
      nameLockPath_ = common + lower(model_) + ".lock";
      bool busy = false;
#ifndef _WIN32
      removeStaleNameLocks(common);
      {
        CommonFolderGate gate(common, CommonFolderGate::shared);
        // Gone or made anew meanwhile: a name taken outside the gate could meet a
        // clean-up, so the whole step is tried again.
        if (!gate.held())
          throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                  "cannot lock the folder " + inQuotes(common));
        nameLock_ = lockSharedFile(nameLockPath_, busy);
      }
#else
      nameLock_ = lockSharedFile(nameLockPath_, busy);
#endif
      if (busy)
        throw ModelNameInUse("Another training of the model " + inQuotes(model_) + " is running with the models folder " +
                             inQuotes(finalModelsDir_) + "; only one run may build a model of one name at a time.");
      // With the name held nobody else publishes it: a model that another run published
      // after this run's checks is found here, before any work.
      {
        std::error_code ec;
        for (fs::directory_iterator it(finalModelsDir_, ec), end; !ec && it != end; it.increment(ec)) {
          std::error_code e;
          if (lower(it->path().filename().string()) == lower(model_) && fs::exists(it->path() / "model files.txt", e)) {
            releaseName();
            throw ModelNameInUse("This model name already exists: " + inQuotes(it->path().string()) +
                                 ". Please choose another name.");
          }
        }
      }
      // Never a folder that stands already, such as a dead run's of this tag.
      run_ = createRunFolder(common);
      break;
    } catch (const std::system_error& e) {
      releaseName();
      // Another run that ends now may remove the common parent between its creation
      // and ours: try again then.
      if (e.code() != std::errc::no_such_file_or_directory || attempt >= 100) throw std::runtime_error(e.what());
    }
  }
  privateDir_ = run_.path;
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
  removeCommonFolderIfUnused(finalModelsDir_ + kTrainingTempFolder);
}

void PrivateModelFolder::releaseName() noexcept { nameLock_.removeAndRelease(nameLockPath_); }

void PrivateModelFolder::discard() noexcept {
  std::error_code ec;
  if (!kept_) run_.remove();
  releaseName();
  // The common parent goes when no other run uses it.
  removeCommonFolderIfUnused(finalModelsDir_ + kTrainingTempFolder);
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
  try {
    // A folder made meanwhile under that name, holding anything, makes this fail.
    moveIntoPlace(fs::path(built).parent_path().string(), target.string());
  } catch (const FileError& e) {
    discard();
    return "Cannot move the new model to " + inQuotes(target.string()) + ": " + e.code().message();
  }
  published_ = true;
  publishKFold();
  if (redirected_) publishData();
  if (failures_.empty()) {
    discard();
  } else {
    keepUnpublished();
    releaseName();
    removeCommonFolderIfUnused(finalModelsDir_ + kTrainingTempFolder);
  }
  return {};
}

void PrivateModelFolder::publishKFold() {
  // The k-fold scratch model stays beside the models, as after any k-fold validation,
  // replaced whole: the two folders swap in one step, so runs that publish together
  // leave one run's k-fold model, never a mix, and the older one goes with this run.
  std::string scratch = modelsDir_ + kKFoldModel;
  const std::string target = finalModelsDir_ + kKFoldModel;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(scratch, ec))) return;
  FileOps& ops = fileOps();
  std::error_code failed;
  for (int attempt = 0; attempt < 100; ++attempt) {
    failed = ops.exchange(scratch, target);
    if (!failed) {
      fs::remove_all(scratch, ec);
      return;
    }
    if (failed == std::errc::no_such_file_or_directory || failed == std::errc::not_supported) {
      // None there yet, or no swap on this system: the older one (if any) is moved aside
      // first, then the new one renamed in, where another run's may come first.
      if (failed == std::errc::not_supported) {
        const std::string aside = privateDir_ + "kFoldTemp.old" + std::to_string(attempt);
        std::error_code moved = ops.rename(target, aside);
        if (moved && moved != std::errc::no_such_file_or_directory) {
          failed = moved;
          break;
        }
      }
      failed = ops.rename(scratch, target);
      if (!failed) return;
      if (failed == std::errc::directory_not_empty || failed == std::errc::file_exists) continue;
      if (failed != std::errc::cross_device_link) break;
    }
    if (failed == std::errc::cross_device_link) {
      // The private folder lies on another device than the models: a copy beside the
      // target first, swapped in from there.
      const std::string beside = temporarySibling(target);
      try {
        moveIntoPlace(scratch, beside);
      } catch (const FileError& e) {
        failed = e.code();
        break;
      }
      scratch = beside;
      continue;
    }
    break;
  }
  failures_.push_back({"the k-fold model", target, failed.message(), scratch});
}

void PrivateModelFolder::publishData() {
  std::error_code ec;
  // Statistic files are named by the time: one of another run is never replaced.
  const std::string stats = dataDir_ + "statistic/";
  std::vector<std::string> statFiles;
  for (fs::directory_iterator it(stats, ec), end; !ec && it != end; it.increment(ec))
    statFiles.push_back(it->path().string());
  for (const std::string& from : statFiles) {
    const std::string target = real_.statistic + lastPathPart(from);
    try {
      moved_[from] = moveToNewName(from, target);
    } catch (const FileError& e) {
      failures_.push_back({"the statistic file", target, e.code().message(), from});
    }
  }
  // The validations' outputs and the diagnostic files keep their names, as any newer
  // output of that name does.
  auto moveTree = [&](const std::string& from, const std::string& to, const char* what) {
    std::error_code walk;
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(from, walk), end; !walk && it != end; it.increment(walk))
      if (it->is_regular_file(walk)) files.push_back(it->path());
    for (const fs::path& file : files) {
      std::error_code e;
      const fs::path target = fs::path(to) / fs::relative(file, from, e);
      fs::create_directories(target.parent_path(), e);
      if (e) {
        failures_.push_back({what, target.string(), e.message(), file.string()});
        continue;
      }
      try {
        moveIntoPlace(file.string(), target.string());
        moved_[file.string()] = target.string();
      } catch (const FileError& err) {
        failures_.push_back({what, target.string(), err.code().message(), file.string()});
      }
    }
  };
  moveTree(dataDir_ + "classificationOutput/", real_.classification, "the validation output");
  moveTree(dataDir_ + "diagnosticData/", real_.diag, "the diagnostic file");
}

void PrivateModelFolder::keepUnpublished() {
  std::error_code ec;
  // What was published or is scratch goes; the unpublished outputs stay.
  fs::remove_all(dataDir_ + "tempPreprocessedFiles", ec);
  for (fs::directory_iterator it(privateDir_, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("kFoldTemp.old", 0) == 0) fs::remove_all(it->path(), ec);
  std::string from = privateDir_;
  from.pop_back();
  if (run_.keep(from + ".kept")) kept_ = true;
  const std::string keptDir = run_.path;
  for (const Failure& f : failures_) {
    std::string where = f.privatePath;
    if (kept_ && where.rfind(privateDir_, 0) == 0) where = keptDir + where.substr(privateDir_.size());
    moved_[f.privatePath] = where;
    unpublished_.push_back("Cannot publish " + f.what + " to " + inQuotes(f.target) + ": " + f.reason + "; it is kept in " +
                           inQuotes(where) + ".");
  }
  if (kept_) {
    privateDir_ = keptDir;
    modelsDir_ = privateDir_ + "models/";
    dataDir_ = privateDir_ + "data/";
  }
}

std::string PrivateModelFolder::publishedPath(const std::string& privatePath) const {
  auto it = moved_.find(privatePath);
  return it == moved_.end() ? privatePath : it->second;
}

}  // namespace nimbrel
