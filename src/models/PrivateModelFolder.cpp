#include "models/PrivateModelFolder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "config/failureText.h"
#include "config/fileUtil.h"
#include "config/getParams.h"
#include "config/numtext.h"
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

// What stands under the model's name: nothing (or an empty folder), only the adopted
// files unchanged (replaceable, the lists staying until the model is in place), or
// anything else (left as it is).
enum class Standing { free, adoptedOnly, taken };
Standing standingAt(const fs::path& target, const std::map<std::string, std::string>& adopted) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) return Standing::free;
  if (!fs::is_directory(fs::symlink_status(target, ec))) return Standing::taken;
  bool any = false;
  for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    any = true;
    auto a = adopted.find(it->path().string());
    if (a == adopted.end() || !it->is_regular_file()) return Standing::taken;
    try {
      if (readFileText(a->first) != a->second) return Standing::taken;
    } catch (const std::exception&) {
      return Standing::taken;
    }
  }
  if (ec) return Standing::taken;
  return any ? Standing::adoptedOnly : Standing::free;
}

// The private folder's record of a publishing under way.
constexpr const char* kPublishing = "publishing/";
constexpr const char* kTargetsFile = "targets.txt";
constexpr const char* kPublishedMark = "published";
constexpr const char* kKFoldReplacing = "kfold-replacing";
constexpr const char* kAdoptedAside = "adopted";
constexpr const char* kKFoldLock = "kfoldtemp.lock";

struct Targets {
  std::string model, models, statistic, output, diagnostic;
  bool kFold = false, kFoldAsked = false;
  unsigned long long kFoldDev = 0, kFoldIno = 0;
};

std::string targetsText(const Targets& t) {
  std::string s = "model=" + t.model + "\nmodels=" + t.models + "\nstatistic=" + t.statistic + "\noutput=" + t.output +
                  "\ndiagnostic=" + t.diagnostic + "\n";
  if (t.kFold)
    s += "kfold=" + std::to_string(t.kFoldDev) + ":" + std::to_string(t.kFoldIno) + ":" + (t.kFoldAsked ? "1" : "0") +
         "\n";
  return s;
}

std::optional<Targets> readTargets(const std::string& runDir) {
  Targets t;
  std::string text;
  try {
    text = readFileText(runDir + kPublishing + kTargetsFile);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "model") t.model = value;
    else if (key == "models") t.models = value;
    else if (key == "statistic") t.statistic = value;
    else if (key == "output") t.output = value;
    else if (key == "diagnostic") t.diagnostic = value;
    else if (key == "kfold") {
      t.kFold = std::sscanf(value.c_str(), "%llu:%llu", &t.kFoldDev, &t.kFoldIno) == 2;
      t.kFoldAsked = value.size() >= 2 && value.compare(value.size() - 2, 2, ":1") == 0;
    }
  }
  if (t.model.empty() || t.models.empty()) return std::nullopt;
  return t;
}

// The regular files of one folder: name -> bytes.
std::map<std::string, std::string> filesIn(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e) || it->is_symlink(e)) continue;
    try {
      out[it->path().filename().string()] = readFileText(it->path().string());
    } catch (const std::exception&) {
    }
  }
  return out;
}

bool sameInode(const std::string& path, unsigned long long dev, unsigned long long ino) {
#ifndef _WIN32
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
#else
  (void)path, (void)dev, (void)ino;
  return false;
#endif
}

bool holdsBytes(const std::string& path, const std::string& bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || fs::file_size(path, ec) != bytes.size() || ec) return false;
  try {
    return readFileText(path) == bytes;
  } catch (const std::exception&) {
    return false;
  }
}

std::uintmax_t treeSize(const std::string& path) {
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(path, ec))) return fs::file_size(path, ec);
  std::uintmax_t total = 0;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->is_regular_file(e) && !it->is_symlink(e)) total += it->file_size(e);
  }
  return total;
}

std::string sizeText(std::uintmax_t bytes) {
  if (bytes < 1024) return formatInt(static_cast<long long>(bytes)) + (bytes == 1 ? " byte" : " bytes");
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024.0;
  int u = 0;
  while (v >= 1024.0 && u < 3) v /= 1024.0, ++u;
  return formatF(v, v < 10 ? 1 : 0) + " " + units[u];
}

// Who owns the folder and its mode, for a message that says what to change.
std::string ownerAndMode(const std::string& path) {
#ifndef _WIN32
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  std::string owner = std::to_string(st.st_uid);
  if (const passwd* pw = ::getpwuid(st.st_uid)) owner = pw->pw_name;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return inQuotes(path) + " belongs to " + owner + " (mode " + mode + ")";
#else
  (void)path;
  return {};
#endif
}

// Removes what dead runs left under temporary names in `folder` and the folders below it.
void removeDeadTemporariesBelow(const std::string& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  std::vector<std::string> dirs = {folder};
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->is_directory(e) && !it->is_symlink(e)) dirs.push_back(it->path().string());
  }
  for (const auto& d : dirs) removeStaleTemporaryFiles(d);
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
      if (fd_ < 0) {
        error_ = std::error_code(errno, std::generic_category());
        return;
      }
      int r;
      do r = ::flock(fd_, mode);
      while (r != 0 && errno == EINTR);
      if (r != 0) error_ = std::error_code(errno, std::generic_category());
      struct stat held {}, now {};
      if (r == 0 && ::fstat(fd_, &held) == 0 && ::stat(dir.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
          held.st_ino == now.st_ino)
        return;
      ::close(fd_);
      fd_ = -1;
      if (r != 0) return;
      // Made anew meanwhile: tried again; after every try the folder that is gone.
      error_ = std::make_error_code(std::errc::no_such_file_or_directory);
    }
  }
  ~CommonFolderGate() {
    if (fd_ >= 0) ::close(fd_);
  }
  CommonFolderGate(const CommonFolderGate&) = delete;
  CommonFolderGate& operator=(const CommonFolderGate&) = delete;
  // Why it is not held: the system's reason.
  std::error_code error() const { return error_; }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::error_code error_;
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

// The lock under which "kFoldTemp" is replaced (and read), in the common folder beside the
// name locks; a run waits for another that is replacing it.
HeldFile takeKFoldLock(const std::string& common, std::error_code& why) {
  const std::string path = common + kKFoldLock;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  for (;;) {
    bool busy = false;
    try {
#ifndef _WIN32
      CommonFolderGate gate(common, CommonFolderGate::shared);
      if (!gate.held()) {
        why = gate.error();
        return {};
      }
#endif
      HeldFile lock = lockSharedFile(path, busy);
      if (!busy) return lock;
    } catch (const std::system_error& e) {
      why = e.code();
      return {};
    }
    if (std::chrono::steady_clock::now() > deadline) {
      why = std::make_error_code(std::errc::device_or_resource_busy);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct KFoldLock {
  HeldFile lock;
  std::string path;
  ~KFoldLock() { lock.removeAndRelease(path); }
};

// Replaces the folder `target` by the files of `scratch`, one file at a time, into the
// standing folder, for a folder that cannot be renamed: each file is copied beside its
// place first, all of them, then renamed over it; files not of the new model go last.
// `marker` tells a clean-up, should the run die meanwhile, that the replacement has
// begun and is to be finished from `scratch`, which stays whole until the end. Under the
// k-fold lock only (the staged copies carry this run's name but are not held).
std::error_code replaceFileByFile(const std::string& scratch, const std::string& target, const std::string& marker) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(scratch, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->is_regular_file(e) && !it->is_symlink(e)) names.push_back(it->path().filename().string());
  }
  if (ec) return ec;
  try {
    writeFileAtomically(marker, "");
    // Written in scratch, so not yet on the device: a clean-up after a power cut must
    // still find it (and where everything goes) to finish the replacement.
    flushTree(fs::path(marker).parent_path().string());
  } catch (const FileError& e) {
    return e.code();
  }
  if (!fs::is_directory(fs::symlink_status(target, ec))) {
    fs::create_directory(target, ec);
    if (ec) return ec;
  }
  std::vector<std::pair<std::string, std::string>> staged;  // staged copy -> final name
  auto unstage = [&] {
    std::error_code e;
    for (const auto& [tmp, name] : staged) fs::remove(tmp, e);
    fs::remove(marker, e);
  };
  for (const std::string& name : names) {
    const std::string tmp = temporarySibling(target + "/" + name);
    try {
      copyFileAtomically(scratch + "/" + name, tmp);
    } catch (const FileError& e) {
      unstage();
      return e.code();
    }
    staged.emplace_back(tmp, target + "/" + name);
  }
  for (const auto& [tmp, name] : staged)
    if (std::error_code e = fileOps().rename(tmp, name)) return e;  // the marker stays: finished later
  const std::set<std::string> keepNames(names.begin(), names.end());
  std::vector<fs::path> old;
  for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec))
    if (!keepNames.count(it->path().filename().string())) old.push_back(it->path());
  for (const auto& p : old) {
    std::error_code e;
    fs::remove_all(p, e);
    if (e) return e;
  }
  // Done: the scratch goes under another name first, so a marker left behind by a kill
  // finds nothing to finish.
  const std::string done = scratch + ".done";
  if (fileOps().rename(scratch, done)) return {};
  fs::remove(marker, ec);
  fs::remove_all(done, ec);
  return {};
}

// Replaces "kFoldTemp" whole with `scratch` (under the k-fold lock): renamed in where none
// stands, else swapped in at once, else file by file where the folder cannot be renamed.
std::error_code replaceKFold(const std::string& scratch, const std::string& target, const std::string& marker) {
  FileOps& ops = fileOps();
  std::error_code ec;
  // On the device before it carries the name, and the models folder after.
  try {
    flushTree(scratch);
  } catch (const FileError& e) {
    return e.code();
  }
  const std::string models = fs::path(target).parent_path().string();
  const fs::file_status st = fs::symlink_status(target, ec);
  if (!fs::exists(st)) {
    const std::error_code moved = ops.rename(scratch, target);
    if (!moved) {
      (void)ops.flushFolder(models);
      return {};
    }
    if (moved != std::errc::directory_not_empty && moved != std::errc::file_exists)
      return replaceFileByFile(scratch, target, marker);
  } else if (!fs::is_directory(st)) {
    return std::make_error_code(std::errc::not_a_directory);
  }
  if (!ops.exchange(scratch, target)) {
    // The older one now stands in the private folder.
    fs::remove_all(scratch, ec);
    (void)ops.flushFolder(models);
    return {};
  }
  return replaceFileByFile(scratch, target, marker);
}

// Leaves in the run's folder `runDir` only the described outputs not yet published (and
// its publishing record): scratch, training copies and outputs that reached their place
// already go, and so do empty folders.
void trimToUnpublished(const std::string& runDir, const Targets& t, bool keepKFold) {
  std::error_code ec;
  auto onlyThese = [&](const std::string& dir, std::set<std::string> keep) {
    std::vector<fs::path> other;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (!keep.count(it->path().filename().string())) other.push_back(it->path());
    for (const auto& p : other) fs::remove_all(p, ec);
  };
  onlyThese(runDir, {"data", "models", "publishing"});
  onlyThese(runDir + "data", {"statistic", "classificationOutput", "diagnosticData"});
  onlyThese(runDir + "models", keepKFold ? std::set<std::string>{kKFoldModel} : std::set<std::string>{});
  // A copy across devices that was complete when the run died: published already.
  std::vector<fs::path> done;
  const std::string stats = runDir + "data/statistic";
  for (fs::directory_iterator it(stats, ec), end; !ec && it != end; it.increment(ec)) {
    std::string bytes;
    try {
      bytes = readFileText(it->path().string());
    } catch (const std::exception&) {
      continue;
    }
    const std::string stem = fileExt(it->path().filename().string()).first;
    std::error_code walk;
    for (fs::directory_iterator o(t.statistic, walk), oend; !walk && o != oend; o.increment(walk))
      if (o->path().filename().string().rfind(stem, 0) == 0 && holdsBytes(o->path().string(), bytes)) {
        done.push_back(it->path());
        break;
      }
  }
  for (const auto& [sub, to] : {std::pair{std::string("data/classificationOutput"), t.output},
                                std::pair{std::string("data/diagnosticData"), t.diagnostic}}) {
    const std::string from = runDir + sub;
    for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e;
      if (!it->is_regular_file(e) || it->is_symlink(e)) continue;
      const std::string target = (fs::path(to) / fs::relative(it->path(), from, e)).string();
      try {
        if (holdsBytes(target, readFileText(it->path().string()))) done.push_back(it->path());
      } catch (const std::exception&) {
      }
    }
  }
  for (const auto& p : done) fs::remove(p, ec);
  // Empty folders, deepest first.
  std::vector<fs::path> dirs;
  for (fs::recursive_directory_iterator it(runDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->is_directory(e) && !it->is_symlink(e)) dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
  for (const auto& d : dirs)
    if (d.filename() != "publishing" && fs::is_empty(d, ec)) fs::remove(d, ec);
}

// Whether anything but its publishing record is left in the run's folder.
bool holdsOutputs(const std::string& runDir) {
  std::error_code ec;
  for (fs::directory_iterator it(runDir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != "publishing") return true;
  return false;
}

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
      removeStaleRunFolders(common, [this](const std::string& folder) { return settleDeadRun(folder); });
      nameLockPath_ = common + lower(model_) + ".lock";
      bool busy = false;
#ifndef _WIN32
      removeStaleNameLocks(common);
      {
        CommonFolderGate gate(common, CommonFolderGate::shared);
        // Gone or made anew meanwhile: a name taken outside the gate could meet a
        // clean-up, so the whole step is tried again.
        if (!gate.held()) throw std::system_error(gate.error(), "cannot lock the folder " + inQuotes(common));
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
  // Read as one run left them: never while another replaces "kFoldTemp".
  KFoldLock lock;
  lock.path = common() + kKFoldLock;
  std::error_code unlocked;
  lock.lock = takeKFoldLock(common(), unlocked);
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

std::string PrivateModelFolder::common() const { return finalModelsDir_ + kTrainingTempFolder + "/"; }

std::string PrivateModelFolder::publish(bool kFoldAsked) {
  if (published_) return {};
  const fs::path built = folder(), target = finalModelsDir_ + model_;
  std::error_code ec;
  if (!fs::is_regular_file(built / "model files.txt", ec)) {
    discard();
    return "The model " + inQuotes(model_) + " was not completed; nothing was published.";
  }
  const Standing standing = standingAt(target, adopted_);
  if (standing == Standing::taken) {
    discard();
    return inQuotes(target.string()) + " exists already; the new model was not published.";
  }
  // Where everything goes, before anything moves: a run killed from here on leaves a
  // folder that the next clean-up keeps the unpublished outputs of, once the model stands.
  const std::string record = privateDir_ + kPublishing;
  try {
    Targets t;
    t.model = finalFolder();
    t.models = finalModelsDir_;
    t.statistic = real_.statistic;
    t.output = real_.classification;
    t.diagnostic = real_.diag;
    const std::string scratch = modelsDir_ + kKFoldModel;
#ifndef _WIN32
    struct stat st {};
    if (::lstat(scratch.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      t.kFold = true;
      t.kFoldAsked = kFoldAsked;
      t.kFoldDev = static_cast<unsigned long long>(st.st_dev);
      t.kFoldIno = static_cast<unsigned long long>(st.st_ino);
    }
#endif
    makeFolder(record);
    writeFileAtomically(record + "model files.txt", readFileText((built / "model files.txt").string()));
    writeFileAtomically(record + kTargetsFile, targetsText(t));
  } catch (const std::exception& e) {
    discard();
    return "Cannot publish the new model to " + inQuotes(target.string()) + ": " + failureText(e);
  }
  const std::string builtDir = fs::path(built).parent_path().string();
  for (const std::string& dir : {real_.statistic, real_.classification, real_.diag})
    if (!dir.empty()) removeDeadTemporariesBelow(dir);
  removeStaleTemporaryFiles(finalModelsDir_);
  std::string failed;
  if (standing == Standing::adoptedOnly) {
    // The adopted lists stay under the model's name until the new model stands there:
    // swapped in at once, else moved aside into the private folder and back on a failure.
    std::error_code swapped;
    try {
      flushTree(builtDir);
      swapped = fileOps().exchange(builtDir, target.string());
    } catch (const FileError& e) {
      swapped = e.code();
    }
    if (!swapped) {
      fs::remove_all(builtDir, ec);
      // The model stands now; a folder the system cannot flush changes nothing of that.
      (void)fileOps().flushFolder(finalModelsDir_);
    } else {
      const std::string aside = privateDir_ + kAdoptedAside;
      try {
        moveIntoPlace(target.string(), aside);
      } catch (const FileError& err) {
        failed = err.code().message();
      }
      if (failed.empty()) {
        try {
          moveIntoPlace(builtDir, target.string());
          fs::remove_all(aside, ec);
        } catch (const FileError& err) {
          failed = err.code().message();
          try {
            moveIntoPlace(aside, target.string());
          } catch (const FileError& back) {
            failed += "; the feature lists it held could not be put back (" + back.code().message() + ")";
          }
        }
      }
    }
  } else {
    try {
      // A folder made meanwhile under that name, holding anything, makes this fail.
      moveIntoPlace(builtDir, target.string());
    } catch (const FileError& e) {
      failed = e.code().message();
    }
  }
  if (!failed.empty()) {
    // Lists that could not be put back are kept where the message says.
    if (fs::exists(privateDir_ + kAdoptedAside, ec)) {
      const std::string keptDir = privateDir_.substr(0, privateDir_.size() - 1) + ".kept/";
      kept_ = run_.keep(keptDir.substr(0, keptDir.size() - 1));
      failed += "; they are in " + inQuotes((kept_ ? keptDir : privateDir_) + kAdoptedAside + "/");
    }
    discard();
    return "Cannot move the new model to " + inQuotes(target.string()) + ": " + failed;
  }
  published_ = true;
  try {
    writeFileAtomically(record + kPublishedMark, "");
  } catch (const std::exception&) {
    // A clean-up then tells by the model's "model files.txt".
  }
  publishKFold(kFoldAsked);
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

void PrivateModelFolder::publishKFold(bool asked) {
  // The k-fold scratch model stays beside the models, as after any k-fold validation,
  // replaced whole under its lock: runs that publish together leave one run's k-fold
  // model, never a mix, and the older one goes with this run.
  const std::string scratch = modelsDir_ + kKFoldModel;
  const std::string target = finalModelsDir_ + kKFoldModel;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(scratch, ec))) return;
  std::error_code failed;
  {
    KFoldLock lock;
    lock.path = common() + kKFoldLock;
    lock.lock = takeKFoldLock(common(), failed);
    if (!failed) {
      if (fs::is_directory(fs::symlink_status(target, ec))) removeStaleTemporaryFiles(target);
      failed = replaceKFold(scratch, target, privateDir_ + kPublishing + kKFoldReplacing);
    }
  }
  if (!failed) return;
  std::string why = failed.message();
  if (const std::string owner = ownerAndMode(target); !owner.empty() && failed != std::errc::device_or_resource_busy)
    why += "; " + owner + ": make it writable for this user, or remove it";
  if (!asked) {
    // Only a scratch of the feature lists: the standing one serves as well.
    notes_.push_back("The k-fold model folder " + inQuotes(target) + " was left as it was: " + why + ".");
    fs::remove_all(scratch, ec);
    return;
  }
  failures_.push_back({"the k-fold model", target, why, scratch});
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
      // Left by a run that died writing here.
      removeStaleTemporaryFiles(target.parent_path().string());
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
  const auto targets = readTargets(privateDir_);
  Targets t = targets ? *targets : Targets{};
  bool keepKFold = false;
  for (const Failure& f : failures_) keepKFold |= f.privatePath == modelsDir_ + kKFoldModel;
  trimToUnpublished(privateDir_, t, keepKFold);
  std::string from = privateDir_;
  from.pop_back();
  const std::string keptDir = from + ".kept/";
  std::error_code why;
  if (run_.keep(from + ".kept", &why)) {
    kept_ = true;
    fs::remove_all(keptDir + kPublishing, ec);
  }
  for (const Failure& f : failures_) {
    std::string where = f.privatePath;
    if (kept_ && where.rfind(privateDir_, 0) == 0) where = keptDir + where.substr(privateDir_.size());
    moved_[f.privatePath] = where;
    std::string line = "Cannot publish " + f.what + " to " + inQuotes(f.target) + ": " + f.reason + "; it is kept in " +
                       inQuotes(where) + " (" + sizeText(treeSize(where)) + ")";
    // Still under the run's own name: the next training's clean-up keeps it, never removes it.
    if (!kept_) line += ", as " + inQuotes(keptDir) + " could not be made (" + why.message() + ")";
    unpublished_.push_back(line + ".");
  }
  if (kept_) {
    privateDir_ = keptDir;
    modelsDir_ = privateDir_ + "models/";
    dataDir_ = privateDir_ + "data/";
  }
}

bool PrivateModelFolder::settleDeadRun(const std::string& folder) {
  const auto t = readTargets(folder);
  if (!t) return true;  // killed before publishing: nothing of it stands
  std::error_code ec;
  const std::string target = t->model.substr(0, t->model.size() - 1);
  bool published = fs::exists(folder + kPublishing + kPublishedMark, ec);
  if (!published) {
    try {
      published = holdsBytes(t->model + "model files.txt", readFileText(folder + kPublishing + "model files.txt"));
    } catch (const std::exception&) {
    }
  }
  for (const std::string& dir : {t->statistic, t->output, t->diagnostic})
    if (!dir.empty()) removeDeadTemporariesBelow(dir);
  removeStaleTemporaryFiles(t->models);
  if (!published) {
    // The adopted lists it had moved aside go back where they were.
    const std::string aside = folder + kAdoptedAside;
    if (fs::is_directory(aside, ec)) {
      // What still stands there is what a move across devices had not removed yet.
      bool remnant = fs::is_directory(fs::symlink_status(target, ec));
      const auto lists = filesIn(aside);
      if (remnant)
        for (const auto& [name, bytes] : filesIn(target)) remnant &= lists.count(name) && lists.at(name) == bytes;
      if (remnant) fs::remove_all(target, ec);
      if (!fs::exists(fs::symlink_status(target, ec))) {
        try {
          moveIntoPlace(aside, target);
        } catch (const FileError&) {
          return false;  // the lists stay with the dead run's folder until a clean-up can put them back
        }
      }
    }
    return true;
  }
  // Its k-fold model: finished when its replacement had begun, kept when it was asked
  // for and had not, else it goes (a swapped-out older one, too).
  const std::string scratch = folder + "models/" + kKFoldModel;
  bool keepKFold = false;
  if (t->kFold && sameInode(scratch, t->kFoldDev, t->kFoldIno)) {
    const std::string marker = folder + kPublishing + kKFoldReplacing;
    if (fs::exists(marker, ec)) {
      KFoldLock lock;
      lock.path = common() + kKFoldLock;
      std::error_code failed;
      lock.lock = takeKFoldLock(common(), failed);
      const std::string kTarget = t->models + kKFoldModel;
      if (!failed) {
        removeStaleTemporaryFiles(kTarget);
        failed = replaceKFold(scratch, kTarget, marker);
      }
      keepKFold = failed && t->kFoldAsked;
    } else {
      keepKFold = t->kFoldAsked;
    }
  }
  trimToUnpublished(folder, *t, keepKFold);
  if (!holdsOutputs(folder)) return true;
  std::string from = folder;
  from.pop_back();
  const std::string kept = from + ".kept";
  if (std::error_code e = fileOps().rename(from, kept)) {
    cleanUpLines_.push_back("A training of the model " + inQuotes(lastPathPart(target)) + " was stopped while publishing; what it had not published (" +
                            sizeText(treeSize(folder)) + ") stays in " + inQuotes(folder) + ", as " + inQuotes(kept + "/") +
                            " could not be made (" + e.message() + ").");
    return false;
  }
  fs::remove_all(kept + "/" + kPublishing, ec);
  cleanUpLines_.push_back("A training of the model " + inQuotes(lastPathPart(target)) + " was stopped while publishing; what it had not published is kept in " +
                          inQuotes(kept + "/") + " (" + sizeText(treeSize(kept)) + ").");
  return false;
}

std::string PrivateModelFolder::publishedPath(const std::string& privatePath) const {
  auto it = moved_.find(privatePath);
  return it == moved_.end() ? privatePath : it->second;
}

}  // namespace nimbrel
