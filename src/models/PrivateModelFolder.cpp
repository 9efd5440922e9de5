#include "models/PrivateModelFolder.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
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
#include "config/folderHold.h"
#include "config/heldListing.h"
#include "config/getParams.h"
#include "config/lockWait.h"
#include "config/numtext.h"
#include "config/textUtil.h"
#include "models/featureListFile.h"
#include "models/modelName.h"
#include "models/trainingStop.h"

namespace nimbrel {
namespace fs = std::filesystem;

using Targets = PrivateModelFolder::Targets;

namespace {

// Made by the hold rule: nothing is made or entered through a link another member put
// on the way.
std::error_code madeFolder(const std::string& dir) {
  FileDescriptor made;
  if (const RuleRefusal r = makeFolderByRule(dir, made)) return r.code;
  return {};
}

void makeFolder(const std::string& dir) {
  if (const std::error_code ec = madeFolder(dir)) throw std::runtime_error("cannot create the folder " + standingText(dir, ec));
}

std::string capitalized(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// What stands under the model's name: nothing (or an empty folder), only the adopted
// files unchanged (replaceable, the lists staying until the model is in place), or
// anything else (left as it is).
enum class Standing { free, adoptedOnly, taken };
Standing standingAt(const fs::path& target, const std::map<std::string, std::string>& adopted) {
  // Looked at and listed through one hold on the folder that holds it.
  FileDescriptor models;
  std::string leaf;
  if (openParentByRule(target.string(), models, leaf)) return Standing::taken;
#ifndef _WIN32
  struct stat st {};
  if (::fstatat(models.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Standing::free : Standing::taken;
  if (!S_ISDIR(st.st_mode)) return Standing::taken;
#endif
  const FileDescriptor folder = openSubfolderAt(models, leaf);
  std::vector<FolderEntry> entries;
  if (!folder.isOpen() || fileOps().listFolder(folder.fd(), target.string(), entries)) return Standing::taken;
  for (const FolderEntry& e : entries) {
    auto a = adopted.find((target / e.name).string());
    std::string bytes;
    if (a == adopted.end() || e.type != FolderEntry::file || readFileIn(folder, e.name, bytes) || bytes != a->second)
      return Standing::taken;
  }
  return entries.empty() ? Standing::free : Standing::adoptedOnly;
}

// The private folder's record of a publishing under way.
constexpr const char* kPublishing = "publishing/";
constexpr const char* kTargetsFile = "targets.txt";
constexpr const char* kPublishedMark = "published";
// The run ended and left its folder to a later clean-up (not killed).
constexpr const char* kLeftMark = "left";
constexpr const char* kKFoldReplacing = "kfold-replacing";
constexpr const char* kAdoptedAside = "adopted";
constexpr const char* kKFoldLock = "kfoldtemp.lock";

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

// The regular files of the folder open as `folder` (named `dir`): name -> bytes.
std::map<std::string, std::string> filesIn(const FileDescriptor& folder, const std::string& dir) {
  std::map<std::string, std::string> out;
  std::vector<FolderEntry> entries;
  if (folder.isOpen()) (void)fileOps().listFolder(folder.fd(), dir, entries);
  for (const FolderEntry& e : entries) {
    std::string bytes;
    if (e.type == FolderEntry::file && !readFileIn(folder, e.name, bytes)) out[e.name] = std::move(bytes);
  }
  return out;
}
// The same for the folder `dir`, opened by the rule.
std::map<std::string, std::string> filesIn(const std::string& dir) {
  FileDescriptor folder;
  (void)openFolderByRule(dir, folder);
  return filesIn(folder, dir);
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

// Read through the folder that holds it, never through a link at its name.
bool holdsBytes(const std::string& path, const std::string& bytes) {
  FileDescriptor folder;
  std::string leaf, got;
  return !openParentByRule(path, folder, leaf) && !readFileIn(folder, leaf, got) && got == bytes;
}

std::uintmax_t treeSize(const std::string& path) {
#ifndef _WIN32
  FileDescriptor parent;
  std::string leaf;
  if (openParentByRule(path, parent, leaf)) return 0;
  struct stat st {};
  if (::fstatat(parent.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<std::uintmax_t>(st.st_size);
  const FileDescriptor folder = openSubfolderAt(parent, leaf);  // a link is never followed
  if (!folder.isOpen()) return 0;
  std::uintmax_t total = 0;
  walkHeldTree(folder, path, [&](const WalkedFolder& f) {
    for (const FolderEntry& e : f.entries) {
      struct stat file {};
      if (e.type == FolderEntry::file && ::fstatat(f.folder.fd(), e.name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(file.st_mode))
        total += static_cast<std::uintmax_t>(file.st_size);
    }
  });
  return total;
#else
  (void)path;
  return 0;
#endif
}

std::string sizeText(std::uintmax_t bytes) {
  if (bytes < 1024) return formatInt(static_cast<long long>(bytes)) + (bytes == 1 ? " byte" : " bytes");
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024.0;
  int u = 0;
  while (v >= 1024.0 && u < 3) v /= 1024.0, ++u;
  return formatF(v, v < 10 ? 1 : 0) + " " + units[u];
}

// Before a run publishes, or a clean-up settles a dead run's folder: what dead runs left
// under temporary names in the folders it publishes to.
void removeDeadTemporariesOf(const Targets& t) {
  for (const std::string& dir : {t.statistic, t.output, t.diagnostic})
    if (!dir.empty()) (void)removeStaleTemporaryFilesBelow(dir);
  removeStaleTemporaryFiles(t.models);
}

// Puts the adopted lists set aside in `aside` back under the model's name `modelFolder`,
// where a failed move had taken them from.
void putListsBack(const std::string& aside, const std::string& modelFolder, std::error_code& notBack,
                  std::error_code& notFlushed) {
  const std::string target = withoutTrailingSlash(modelFolder);
  std::error_code ec;
  // What still stands there is what a move across devices had not removed yet: a real
  // folder (never a link at the name), looked at and listed through one hold.
  FileDescriptor models;
  std::string leaf;
  const FileDescriptor standing =
      openParentByRule(target, models, leaf) ? FileDescriptor() : openSubfolderAt(models, leaf);
  bool remnant = standing.isOpen();
  const auto lists = filesIn(aside);
  if (remnant)
    for (const auto& [name, bytes] : filesIn(standing, target)) remnant &= lists.count(name) && lists.at(name) == bytes;
  if (remnant) (void)fileOps().removeTree(target);
  if (fs::exists(fs::symlink_status(target, ec))) {
    notBack = std::make_error_code(std::errc::file_exists);
    return;
  }
  try {
    moveIntoPlace(aside, target);
  } catch (const NamedButNotFlushed& e) {
    notFlushed = e.code();
  } catch (const FileError& e) {
    notBack = e.code();
  }
}

#ifndef _WIN32
// Runs take the lock of their model name under a shared lock on the common folder; a
// clean-up of the name locks that killed runs left takes it exclusively (or leaves them
// for another time), so it never meets a run between creating its lock file and locking
// it, and never makes that run's lock attempt fail. Any member may lock the folder, so a
// wait for it ends on a stop and says what it waits for (lockWait.h).
class CommonFolderGate {
 public:
  // The folder may be removed and made anew by other runs at any moment: a lock counts
  // only when it was taken on the folder that the name still gives afterwards (else it
  // is tried again on the new one).
  enum Mode { shared = LOCK_SH, exclusive = LOCK_EX, exclusiveIfFree = LOCK_EX | LOCK_NB };
  CommonFolderGate(const std::string& dir, Mode mode, const LockWaitOptions& options = {}) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      FileDescriptor folder;
      if (const RuleRefusal refused = openFolderByRule(dir, folder)) {
        error_ = refused.code;
        return;
      }
      // Reached but not readable (no read right): no lock can be taken on it.
      if ((::fcntl(folder.fd(), F_GETFL) & O_PATH) != 0) {
        FileDescriptor readable(::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!readable.isOpen()) {
          error_ = std::error_code(errno, std::generic_category());
          return;
        }
        folder = std::move(readable);
      }
      std::error_code locked;
      if (mode == exclusiveIfFree) {
        int r;
        do r = ::flock(folder.fd(), LOCK_EX | LOCK_NB);
        while (r != 0 && errno == EINTR);
        if (r != 0) locked = std::error_code(errno, std::generic_category());
      } else {
        locked = lockWaiting(folder.fd(), mode, "the lock of the folder " + inQuotes(dir), options);
      }
      if (locked) {
        error_ = locked;
        return;
      }
      struct stat held {}, now {};
      FileDescriptor named;
      if (::fstat(folder.fd(), &held) == 0 && !openFolderByRule(dir, named) && ::fstat(named.fd(), &now) == 0 &&
          held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
        folder_ = std::move(folder);
        error_.clear();
        return;
      }
      // Made anew meanwhile: tried again; after every try the folder that is gone.
      error_ = std::make_error_code(std::errc::no_such_file_or_directory);
    }
  }
  CommonFolderGate(const CommonFolderGate&) = delete;
  CommonFolderGate& operator=(const CommonFolderGate&) = delete;
  // Why it is not held: the system's reason, or waitStopped().
  std::error_code error() const { return error_; }
  bool held() const { return folder_.isOpen(); }
  // The folder locked, for what is opened in it under the gate.
  const FileDescriptor& folder() const { return folder_; }

 private:
  FileDescriptor folder_;
  std::error_code error_;
};

#endif

// The common folder goes when empty, and only while no run is taking its name in it
// (it waits for such a run, which holds the gate only for a moment; a gate held longer
// means the folder is in use, and it stays).
void removeCommonFolderIfUnused(const std::string& common) {
  std::error_code ec;
#ifndef _WIN32
  LockWaitOptions briefly;
  briefly.giveUpAfter = std::chrono::seconds(2);
  CommonFolderGate gate(common, CommonFolderGate::exclusive, briefly);
  if (!gate.held()) return;
  // Only an empty folder goes, and only the one the models folder holds under that name.
  FileDescriptor models;
  std::string leaf;
  if (!openParentByRule(common, models, leaf)) (void)::unlinkat(models.fd(), leaf.c_str(), AT_REMOVEDIR);
#else
  fs::remove(common, ec);
#endif
}

#ifndef _WIN32
void removeStaleNameLocks(const std::string& common) {
  CommonFolderGate gate(common, CommonFolderGate::exclusiveIfFree);
  if (!gate.held()) return;  // a run is taking its name right now
  std::vector<FolderEntry> entries;
  if (fileOps().listFolder(gate.folder().fd(), common, entries)) return;
  for (const FolderEntry& e : entries)
    if (e.type == FolderEntry::file && fs::path(e.name).extension() == ".lock") removeUnheldFile(gate.folder(), e.name);
}
#endif

// The lock under which "kFoldTemp" is replaced (and read), in the common folder beside the
// name locks; a run waits for another that is replacing it (at most ten minutes; a stop
// ends the wait, waitStopped() in `why`).
HeldFile takeKFoldLock(const std::string& common, std::error_code& why) {
  const std::string path = common + kKFoldLock;
  HeldFile lock;
  LockWaitOptions options;
  options.giveUpAfter = std::chrono::minutes(10);
  why = waitForLock(
      [&] {
        LockTry t;
        try {
#ifndef _WIN32
          CommonFolderGate gate(common, CommonFolderGate::shared);
          if (!gate.held()) {
            t.error = gate.error();
            return t;
          }
          bool busy = false;
          lock = lockSharedFileIn(gate.folder(), kKFoldLock, path, busy);
          if (!busy) {
            t.outcome = LockTry::taken;
            return t;
          }
          t.outcome = LockTry::busy;
          struct stat st {};
          if (::fstatat(gate.folder().fd(), kKFoldLock, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            t.dev = static_cast<unsigned long long>(st.st_dev);
            t.ino = static_cast<unsigned long long>(st.st_ino);
          }
#else
          bool busy = false;
          lock = lockSharedFile(path, busy);
          t.outcome = busy ? LockTry::busy : LockTry::taken;
#endif
        } catch (const std::system_error& e) {
          t.outcome = LockTry::failed;
          t.error = e.code();
        }
        return t;
      },
      "the lock " + inQuotes(path) + " under which the k-fold model is replaced", options);
  if (why) lock.release();
  return lock;
}

struct KFoldLock {
  HeldFile lock;
  std::string path;
  ~KFoldLock() { lock.removeAndRelease(path); }
};


// What a run's folder keeps when it is trimmed.
struct Keep {
  bool modelStands = false;  // else only adopted lists set aside are kept
  bool kFold = false;        // its own k-fold model
  bool lists = false;        // adopted lists set aside
  const std::set<std::string>* claimed = nullptr;  // kept whatever else says
};

// Leaves in the run's folder `runDir` only what it keeps (and its publishing record):
// scratch, training copies and outputs that reached their place already go, and so do
// empty folders.
void trimToKept(const std::string& runDir, const Targets& t, const Keep& keep) {
  // Listed and entered through the hold on the run's folder: a link in it is never
  // followed, whatever stands under its name.
  FileDescriptor run;
  if (openFolderByRule(runDir, run)) return;
  auto onlyThese = [&](const std::string& sub, std::set<std::string> names) {
    const FileDescriptor dir = openSubfolderAt(run, sub);
    std::vector<FolderEntry> entries;
    if (!dir.isOpen() || fileOps().listFolder(dir.fd(), runDir + sub, entries)) return;
    for (const FolderEntry& e : entries)
      if (!names.count(e.name)) (void)fileOps().removeTree(withTrailingSlash(runDir + sub) + e.name);
  };
  if (!keep.modelStands) {
    onlyThese("", keep.lists ? std::set<std::string>{"publishing", kAdoptedAside, kRunLockName}
                             : std::set<std::string>{"publishing", kRunLockName});
    return;
  }
  onlyThese("", {"data", "models", "publishing", kRunLockName});
  onlyThese("data", {"statistic", "classificationOutput", "diagnosticData"});
  onlyThese("models", keep.kFold ? std::set<std::string>{kKFoldModel} : std::set<std::string>{});
  auto claimed = [&](const std::string& p) { return keep.claimed && keep.claimed->count(p); };
  // A copy across devices that was complete when the run died: published already, so it
  // goes (through the folder that holds it).
  {
    const std::string stats = runDir + "data/statistic/";
    const FileDescriptor dir = openSubfolderAt(run, "data/statistic");
    std::vector<FolderEntry> entries, published;
    if (dir.isOpen()) (void)fileOps().listFolder(dir.fd(), stats, entries);
    if (!entries.empty()) (void)listFolderByRule(t.statistic, published);
    for (const FolderEntry& e : entries) {
      std::string bytes;
      if (e.type != FolderEntry::file || claimed(stats + e.name) || readFileIn(dir, e.name, bytes)) continue;
      const std::string stem = fileExt(e.name).first;
      for (const FolderEntry& o : published)
        if (o.name.rfind(stem, 0) == 0 && holdsBytes(withTrailingSlash(t.statistic) + o.name, bytes)) {
          (void)removeEntryIn(dir, e.name);
          break;
        }
    }
  }
  for (const auto& place : {std::pair{std::string("data/classificationOutput"), t.output},
                            std::pair{std::string("data/diagnosticData"), t.diagnostic}}) {
    // (Named copies: a lambda may not capture a structured binding everywhere.)
    const std::string& sub = place.first;
    const std::string& to = place.second;
    const std::string from = runDir + sub + "/";
    const FileDescriptor dir = openSubfolderAt(run, sub);
    if (!dir.isOpen()) continue;
    walkHeldTree(dir, from, [&](const WalkedFolder& f) {
      for (const FolderEntry& e : f.entries) {
        std::string bytes;
        if (e.type != FolderEntry::file || claimed(f.path + e.name) || readFileIn(f.folder, e.name, bytes)) continue;
        if (holdsBytes(withTrailingSlash(to) + f.path.substr(from.size()) + e.name, bytes))
          (void)removeEntryIn(f.folder, e.name);
      }
    });
  }
  // Empty folders, deepest first.
  walkHeldTree(run, runDir, {}, [](const WalkedFolder& f) {
    for (const FolderEntry& e : f.entries)
      if (e.type == FolderEntry::folder && e.name != "publishing") (void)removeEntryIn(f.folder, e.name, true);
  });
}

// Whether anything but its publishing record (and its lock) is left in the run's folder.
bool holdsOutputs(const std::string& runDir) {
  std::vector<FolderEntry> entries;
  (void)listFolderByRule(runDir, entries);
  for (const FolderEntry& e : entries)
    if (e.name != "publishing" && e.name != kRunLockName) return true;
  return false;
}

}  // namespace

PrivateModelFolder::PrivateModelFolder(const std::string& modelsDir, const std::string& model, const ParamDict* settings)
    : finalModelsDir_(withTrailingSlash(modelsDir)), model_(model) {
  if (settings)
    known_ = RealDirs{withTrailingSlash(settings->getString("diagDir")), withTrailingSlash(settings->getString("classificationDir")),
                      withTrailingSlash(settings->getString("classificationOutputDir")),
                      withTrailingSlash(settings->getString("statisticDir"))};
  const std::string common = finalModelsDir_ + kTrainingTempFolder + "/";
  for (int attempt = 0;; ++attempt) {
    try {
      {
        // Another run that ends may remove it again at any moment (below: tried again).
        const std::error_code ec = madeFolder(common);
        if (ec) throw std::system_error(ec, "cannot create the folder " + inQuotes(common));
      }
      // Only an entry's owner renames or removes it there.
      if (const std::string refused = guardRunsFolder(common); !refused.empty())
        throw std::runtime_error("Cannot train with the models folder " + inQuotes(finalModelsDir_) + ": " + refused + ".");
      // A run that was killed or crashed could not take its folder back: cleared here
      // when nobody holds its lock; a live run's folder stays, wherever that run runs.
      // Another user's run folder is that user's alone, and that user's to settle.
      removeStaleRunFolders(common, [this](RunFolder& dead) { return settleDeadRun(dead); });
      nameLockPath_ = common + lower(model_) + ".lock";
      bool busy = false;
#ifndef _WIN32
      removeStaleNameLocks(common);
      {
        CommonFolderGate gate(common, CommonFolderGate::shared);
        // Gone or made anew meanwhile: a name taken outside the gate could meet a
        // clean-up, so the whole step is tried again.
        if (!gate.held()) throw std::system_error(gate.error(), "cannot lock the folder " + inQuotes(common));
        nameLock_ = lockSharedFileIn(gate.folder(), lastPathPart(nameLockPath_), nameLockPath_, busy);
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
        FileDescriptor models;
        std::vector<FolderEntry> entries;
        (void)listFolderByRule(finalModelsDir_, entries, &models);
        for (const FolderEntry& e : entries)
          if (lower(e.name) == lower(model_) && typeInside(models, finalModelsDir_, e.name, "model files.txt")) {
            releaseName();
            throw ModelNameInUse("This model name already exists: " + inQuotes(finalModelsDir_ + e.name) +
                                 ". Please choose another name.");
          }
      }
      // Never a folder that stands already, such as a dead run's of this tag.
      run_ = createRunFolder(common);
      break;
    } catch (const std::system_error& e) {
      releaseName();
      // A stop came while it waited for a lock.
      if (e.code() == waitStopped()) throw TrainingStopped();
      // Another run that ends now may remove the common parent between its creation
      // and ours: try again then.
      if (e.code() != std::errc::no_such_file_or_directory || attempt >= 100) throw std::runtime_error(e.what());
    }
  }
  // From here on the run reaches its folder through its hold on it: whatever another
  // member does to the folder's name, what it writes stays in its own folder.
  privateDir_ = run_.heldPath();
  if (privateDir_ != run_.path) run_.scratch = ScratchPaths(privateDir_);
  modelsDir_ = privateDir_ + "models/";
  dataDir_ = privateDir_ + "data/";
  try {
    makeFolder(modelsDir_);
  } catch (...) {
    finish();
    throw;
  }
}


PrivateModelFolder::~PrivateModelFolder() { finish(); }

void PrivateModelFolder::releaseName() noexcept { nameLock_.removeAndRelease(nameLockPath_); }

void PrivateModelFolder::finish() noexcept {
  if (!settled_) {
    settled_ = true;
    try {
      Claims claims;
      claims.modelStands = published_;
      for (const Failure& f : failures_) claims.kept.insert(f.privatePath);
      tell(settle(run_, privateDir_, targets_, claims));
    } catch (...) {
      // What could not be settled stays under the run's name for the next clean-up.
    }
  }
  releaseName();
  // The common parent goes when no other run uses it.
  removeCommonFolderIfUnused(finalModelsDir_ + kTrainingTempFolder);
}

PrivateModelFolder::Settled PrivateModelFolder::settle(RunFolder& run, const std::string& dir,
                                                       const std::optional<Targets>& t, const Claims& claims) {
  Settled s;
  if (dir.empty() || run.path.empty()) return s;
  if (run.folder.isOpen()) {
    if (std::string found = run.whatStands(); !found.empty()) {
      // Its name was taken from it: nothing goes through that name. What it holds goes
      // through the folder held, unless outputs in it are claimed.
      s.how = Settled::taken;
      s.found = std::move(found);
      if (!claims.modelStands) {
        run.remove();
      } else {
        run.scratch.end();
        run.dropLock();
      }
      return s;
    }
  }
  if (!t) {
    run.remove();  // nothing of it was published
    return s;
  }
  std::error_code ec;
  Keep keep;
  keep.modelStands = claims.modelStands;
  keep.claimed = &claims.kept;
  bool unfinished = false;
  if (!claims.modelStands) {
    // The adopted lists that a failed move had set aside go back where they were.
    const std::string aside = dir + kAdoptedAside;
    if (fs::is_directory(fs::symlink_status(aside, ec))) {
      s.listsAside = true;
      putListsBack(aside, t->model, s.listsNotBack, s.listsNotFlushed);
      keep.lists = static_cast<bool>(s.listsNotBack);
    }
  } else {
    // A replacement of "kFoldTemp" that had begun is finished before anything goes.
    const std::string scratch = dir + "models/" + kKFoldModel, marker = dir + kPublishing + kKFoldReplacing;
    const bool ours = t->kFold && sameInode(scratch, t->kFoldDev, t->kFoldIno);
    if (ours && fs::exists(marker, ec)) {
      s.kFold = replaceKFoldLocked(scratch, t->models + kKFoldModel, marker);
      unfinished = s.kFold->outcome == KFoldReplacement::unfinished;
    }
    // Its own k-fold model stays where it did not replace the standing one and was asked for.
    keep.kFold = unfinished || (t->kFoldAsked && t->kFold && sameInode(scratch, t->kFoldDev, t->kFoldIno));
  }
  trimToKept(dir, *t, keep);
  auto leave = [&] {
    s.how = Settled::left;
    s.folder = run.path;
    try {
      writeFileAtomically(dir + kPublishing + kLeftMark, "");
    } catch (const std::exception&) {
      // A clean-up then tells it as a stopped run's.
    }
    return s;
  };
  // The scratch and the marker stay for the next clean-up to finish from.
  if (unfinished) return leave();
  if (!holdsOutputs(dir)) {
    run.remove();
    return s;
  }
  const std::string kept = withoutTrailingSlash(run.path) + ".kept";
  const bool byName = dir == run.path;  // else through the hold, whatever its name
  // Out of every clean-up's reach, and on the device.
  if (!run.keep(kept, &s.keptRefused, &s.keptNotFlushed)) return leave();
  s.how = Settled::kept;
  s.folder = kept + "/";
  (void)fileOps().removeTree((byName ? s.folder : dir) + kPublishing);
  return s;
}

bool PrivateModelFolder::ownTargets(Targets& t, std::vector<std::string>& ignored) const {
  const std::string name = lastPathPart(withoutTrailingSlash(t.model));
  if (folderNameProblem(name) || name == "." || t.model != withTrailingSlash(t.models) + name + "/") return false;
  // The same folder, however the record spells it (the user's own link, say).
  auto sameFolder = [](const std::string& a, const std::string& b) {
    std::error_code ec;
    return withTrailingSlash(a) == withTrailingSlash(b) || (fs::is_directory(a, ec) && fs::equivalent(a, b, ec));
  };
  if (!sameFolder(t.models, finalModelsDir_)) return false;
  t.models = finalModelsDir_;
  t.model = finalModelsDir_ + name + "/";
  // The data root's own output folders: as the settings name them, else plain folders
  // beside the models folder.
  const std::string beside = withTrailingSlash(fs::path(withoutTrailingSlash(finalModelsDir_)).parent_path().string());
  auto own = [&](const std::string& dir, const std::string& known) {
    if (known_) return sameFolder(dir, known);
    const std::string last = lastPathPart(withoutTrailingSlash(dir));
    return !folderNameProblem(last) && last != "." && withTrailingSlash(dir) == beside + last + "/" &&
           !sameFolder(dir, finalModelsDir_);
  };
  for (auto [dir, known] : {std::pair{&t.statistic, known_ ? known_->statistic : ""},
                            std::pair{&t.output, known_ ? known_->classification : ""},
                            std::pair{&t.diagnostic, known_ ? known_->diag : ""}}) {
    if (dir->empty() || own(*dir, known)) continue;
    ignored.push_back(*dir);
    dir->clear();
  }
  return true;
}

bool PrivateModelFolder::settleDeadRun(RunFolder& dead) {
  // Named by its path in what is said; read, trimmed and kept through the clean-up's hold
  // on it, whatever becomes of its name.
  const std::string folder = dead.path, held = dead.heldPath();
  // Nothing in it is followed or used unless all of it is this user's own.
  if (const std::string planted = plantedEntryIn(dead.folder, folder); !planted.empty()) {
    cleanUpLines_.push_back("The folder " + inQuotes(folder) + " of a stopped training holds " + planted +
                            ", which this user did not make there; the folder is left as it is.");
    return false;
  }
  auto t = readTargets(held);
  Claims claims;
  std::error_code ec;
  if (t) {
    std::vector<std::string> ignored;
    if (!ownTargets(*t, ignored)) {
      cleanUpLines_.push_back("The record of a stopped training in " + inQuotes(folder) + " names " + inQuotes(t->model) +
                              " in " + inQuotes(t->models) +
                              ", which is not a model of this models folder; the folder is left as it is.");
      return false;
    }
    if (!ignored.empty()) {
      std::string named;
      for (const auto& dir : ignored) named += (named.empty() ? "" : ", ") + inQuotes(dir);
      cleanUpLines_.push_back("The record of a stopped training in " + inQuotes(folder) + " names " + named +
                              (ignored.size() == 1 ? ", which is not a folder" : ", which are not folders") +
                              " of this data root; nothing there is looked at or touched.");
    }
  }
  const bool leftByItsRun = t && fs::exists(held + kPublishing + kLeftMark, ec);
  if (t) {
    claims.modelStands = fs::exists(held + kPublishing + kPublishedMark, ec);
    if (!claims.modelStands) {
      try {
        claims.modelStands = fs::is_directory(fs::symlink_status(withoutTrailingSlash(t->model), ec)) &&
                             holdsBytes(t->model + "model files.txt", readFileText(held + kPublishing + "model files.txt"));
      } catch (const std::exception&) {
      }
    }
    removeDeadTemporariesOf(*t);
  }
  const Settled s = settle(dead, held, t, claims);
  if (!t) return false;
  const std::string model = inQuotes(lastPathPart(withoutTrailingSlash(t->model)));
  const std::string kFoldTarget = inQuotes(t->models + kKFoldModel);
  if (s.kFold) {
    const KFoldReplacement& k = *s.kFold;
    if (k.outcome == KFoldReplacement::unfinished)
      cleanUpLines_.push_back("The k-fold model folder " + kFoldTarget + " is not yet replaced whole (" + k.why.message() +
                              kFoldAdvice(t->models + kKFoldModel, k.why) + "); the next training finishes it from " +
                              inQuotes(folder + "models/" + kKFoldModel) + ".");
    else if (leftByItsRun && k.outcome == KFoldReplacement::replaced)
      cleanUpLines_.push_back("The k-fold model folder " + kFoldTarget + " now holds whole the k-fold model of a training of the model " +
                              model + ".");
  }
  if (s.listsAside && !s.listsNotBack && leftByItsRun)
    cleanUpLines_.push_back("The feature lists of the model " + model + " are back in " + inQuotes(t->model) + ".");
  const bool lists = static_cast<bool>(s.listsNotBack);
  const std::string opening =
      "A training of the model " + model + (leftByItsRun ? " ended" : " was stopped while publishing") + "; " +
      (lists ? "the feature lists it had set aside could not be put back (" + s.listsNotBack.message() + "); they"
             : std::string("what it had not published"));
  if (s.how == Settled::kept) {
    std::string line = opening + (lists ? " are" : " is") + " kept in " + inQuotes(s.folder) + " (" +
                       sizeText(treeSize(held)) + ")";
    if (s.keptNotFlushed) line += ", but its folder could not be flushed: " + s.keptNotFlushed.message();
    cleanUpLines_.push_back(line + ".");
  } else if (s.how == Settled::left && s.keptRefused) {
    cleanUpLines_.push_back(opening + " (" + sizeText(treeSize(held)) + ")" + (lists ? " stay" : " stays") + " in " + inQuotes(folder) +
                            ", as " + inQuotes(withoutTrailingSlash(folder) + ".kept/") + " could not be made (" +
                            s.keptRefused.message() + ").");
  }
  return false;  // settled here: removed, kept, or left for another time
}

KFoldReplacement PrivateModelFolder::replaceKFoldLocked(const std::string& scratch, const std::string& target,
                                                        const std::string& marker, std::error_code* lockRefused) {
  KFoldLock lock;
  lock.path = common() + kKFoldLock;
  std::error_code failed, ec;
  lock.lock = takeKFoldLock(common(), failed);
  if (failed) {
    // A replacement under way stays so until it can be finished.
    KFoldReplacement r;
    r.outcome = fs::exists(fs::symlink_status(marker, ec)) ? KFoldReplacement::unfinished : KFoldReplacement::leftAsItWas;
    r.why = failed;
    if (lockRefused) *lockRefused = failed;
    return r;
  }
  // Left by a run that died writing there.
  if (fs::is_directory(fs::symlink_status(target, ec))) removeStaleTemporaryFiles(target);
  return replaceKFold(scratch, target, marker);
}

void PrivateModelFolder::redirect(ParamDict& dct) {
  if (!redirected_) {
    real_.diag = withTrailingSlash(dct.getString("diagDir"));
    real_.classification = withTrailingSlash(dct.getString("classificationDir"));
    real_.classificationOutput = withTrailingSlash(dct.getString("classificationOutputDir"));
    real_.statistic = withTrailingSlash(dct.getString("statisticDir"));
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

void PrivateModelFolder::adoptFeatureLists(bool kFoldAsked) {
  // Read as one run left them: never while another replaces "kFoldTemp", so not at all
  // when its lock cannot be taken (the lists could be one of the old model's and one
  // of the new).
  KFoldLock lock;
  lock.path = common() + kKFoldLock;
  std::error_code unlocked;
  lock.lock = takeKFoldLock(common(), unlocked);
  if (unlocked == waitStopped()) throw TrainingStopped();
  for (const char* model : {model_.c_str(), kKFoldModel}) {
    const bool kFold = model_ != model;
    const std::string from = finalModelsDir_ + model + "/";
    std::vector<std::pair<const char*, std::string>> lists;  // model type -> bytes
    std::string problem;  // why they are not adopted
    if (kFold && unlocked) {
      problem = "the lock " + inQuotes(lock.path) + " under which they are read could not be taken (" +
                unlocked.message() + ")";
    } else {
      // By the hold rule: a link another member planted in a shared models folder could
      // name any file this user may read.
      FileDescriptor dir;
      if (RuleRefusal r = openFolderByRule(from, dir); r && r.code != std::errc::no_such_file_or_directory)
        problem = r.text();
      for (const char* type : {kHeadOnly, kHeadChu}) {
        if (!dir.isOpen() || !problem.empty()) break;
        const std::string name = lastPathPart(featureListFileName(finalModelsDir_, type, model));
        std::string bytes;
        if (const std::error_code ec = readFileIn(dir, name, bytes)) {
          if (ec != std::errc::no_such_file_or_directory) problem = standingText(from + name, ec);
        } else {
          lists.emplace_back(type, std::move(bytes));
        }
      }
    }
    if (!problem.empty()) {
      // Another member's lists, say: only k-fold validation needs them.
      if (!kFold || kFoldAsked)
        throw std::runtime_error("The feature lists in " + inQuotes(from) + " cannot be adopted: " + problem + ".");
      notes_.push_back("The k-fold feature lists in " + inQuotes(from) + " were not adopted: " + problem + ".");
      continue;
    }
    for (const auto& [type, bytes] : lists) {
      makeFolder(modelsDir_ + model + "/");
      writeFileAtomically(featureListFileName(modelsDir_, type, model), bytes);
      if (!kFold) adopted_[featureListFileName(finalModelsDir_, type, model)] = bytes;
    }
  }
}

std::string PrivateModelFolder::common() const { return finalModelsDir_ + kTrainingTempFolder + "/"; }

std::string PrivateModelFolder::publish(bool kFoldAsked) {
  if (published_ || settled_) return {};
  kFoldAsked_ = kFoldAsked;
  bool adoptedOnly = false;
  std::string failed = refusalOfTakenFolder();
  if (failed.empty()) failed = refusalBeforePublishing(adoptedOnly);
  if (failed.empty()) failed = writeTargets(kFoldAsked);
  if (failed.empty()) {
    removeDeadTemporariesOf(*targets_);
    failed = moveModel(adoptedOnly);
  }
  if (!failed.empty()) {
    modelFailure_ = failed;
    finish();  // says where the adopted lists are, when they could not be put back
    return modelFailure_;
  }
  published_ = true;
  try {
    writeFileAtomically(privateDir_ + kPublishing + kPublishedMark, "");
  } catch (const std::exception&) {
    // A clean-up then tells by the model's "model files.txt".
  }
  try {
    publishKFold();
    if (redirected_) publishData();
  } catch (...) {
    finish();  // the model stands: what is not published yet is kept
    throw;
  }
  finish();
  return {};
}

std::string PrivateModelFolder::refusalOfTakenFolder() const {
  // Nothing is published through a name that no longer gives this run's own folder.
  const std::string found = run_.whatStands();
  if (found.empty()) return {};
  return "The private folder " + inQuotes(run_.path) + " of this run is no longer its own (" + found +
         " stands there now); nothing was published.";
}

std::string PrivateModelFolder::refusalBeforePublishing(bool& adoptedOnly) {
  const std::string target = finalModelsDir_ + model_;
  std::error_code ec;
  if (!fs::is_regular_file(folder() + "model files.txt", ec))
    return "The model " + inQuotes(model_) + " was not completed; nothing was published.";
  {
    // What moves into the models folder is the folder this run built, never a link.
    FileDescriptor built;
    std::string at;
    // Named by what it is, not by its path: the run's folder goes with this refusal.
    if (std::error_code e = openRunFolder("models/" + model_ + "/", built, at))
      return "Cannot publish the new model to " + inQuotes(target) + ": the folder it was built in " +
             (e.category() == standingCategory() ? "is " + e.message() : "cannot be opened (" + e.message() + ")") +
             "; nothing was published.";
  }
  const Standing standing = standingAt(target, adopted_);
  if (standing == Standing::taken) return inQuotes(target) + " exists already; the new model was not published.";
  adoptedOnly = standing == Standing::adoptedOnly;
  return {};
}

std::string PrivateModelFolder::writeTargets(bool kFoldAsked) {
  // Where everything goes, before anything moves: a run killed from here on leaves a
  // folder that the next clean-up keeps the unpublished outputs of, once the model stands.
  const std::string record = privateDir_ + kPublishing;
  Targets t;
  t.model = finalFolder();
  t.models = finalModelsDir_;
  t.statistic = real_.statistic;
  t.output = real_.classification;
  t.diagnostic = real_.diag;
#ifndef _WIN32
  struct stat st {};
  const std::string scratch = modelsDir_ + kKFoldModel;
  if (::lstat(scratch.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    t.kFold = true;
    t.kFoldAsked = kFoldAsked;
    t.kFoldDev = static_cast<unsigned long long>(st.st_dev);
    t.kFoldIno = static_cast<unsigned long long>(st.st_ino);
  }
#else
  (void)kFoldAsked;
#endif
  try {
    makeFolder(record);
    writeFileAtomically(record + "model files.txt", readFileText(folder() + "model files.txt"));
    // Scratch like the rest of the folder (what it keeps is flushed when it is kept),
    // until a replacement of "kFoldTemp" file by file needs it after a power cut.
    writeFileAtomically(record + kTargetsFile, targetsText(t));
  } catch (const std::exception& e) {
    return "Cannot publish the new model to " + inQuotes(finalModelsDir_ + model_) + ": " + shown(failureText(e));
  }
  targets_ = t;
  return {};
}

std::string PrivateModelFolder::moveModel(bool adoptedOnly) {
  const std::string built = withoutTrailingSlash(folder()), target = finalModelsDir_ + model_;
  if (adoptedOnly) {
    // The adopted lists stay under the model's name until the new model stands there:
    // swapped in at once, else set aside into the private folder (and put back on a
    // failure when the run settles).
    std::error_code swapped;
    try {
      flushTree(built);
      swapped = fileOps().exchange(built, target);
    } catch (const FileError& e) {
      swapped = e.code();
    }
    if (!swapped) {
      // The adopted lists now lie where the model was built, and go with the private folder.
      if (std::error_code e = fileOps().flushFolder(finalModelsDir_)) noteNotFlushed("the model", finalFolder(), e);
      return {};
    }
    const std::string aside = privateDir_ + kAdoptedAside;
    try {
      moveIntoPlace(target, aside);
    } catch (const NamedButNotFlushed& e) {
      // Set aside; only where the lists still stand as well (copied across devices) is
      // the model kept from its place.
      std::error_code ec;
      if (fs::exists(fs::symlink_status(target, ec))) {
        (void)fileOps().removeTree(aside);
        return "Cannot move the new model to " + inQuotes(target) + ": " + shown(failureText(e));
      }
    } catch (const FileError& e) {
      return "Cannot move the new model to " + inQuotes(target) + ": " + e.code().message();
    }
  }
  try {
    // A folder made meanwhile under that name, holding anything, makes this fail.
    moveIntoPlace(built, target);
  } catch (const NamedButNotFlushed& e) {
    // It stands: the rest is published all the same.
    noteNotFlushed("the model", withTrailingSlash(e.path()), e.code());
  } catch (const FileError& e) {
    return "Cannot move the new model to " + inQuotes(target) + ": " + e.code().message();
  }
  return {};
}

void PrivateModelFolder::publishKFold() {
  // The k-fold scratch model stays beside the models, as after any k-fold validation,
  // replaced whole under its lock: runs that publish together leave one run's k-fold
  // model, never a mix, and the older one goes with this run.
  const std::string scratch = modelsDir_ + kKFoldModel;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(scratch, ec))) return;
  kFold_ = replaceKFoldLocked(scratch, finalModelsDir_ + kKFoldModel, privateDir_ + kPublishing + kKFoldReplacing,
                              &kFoldLockRefused_);
}

void PrivateModelFolder::publishFile(const std::string& what, const std::string& from, const std::string& to,
                                     bool newName) {
  try {
    if (newName) {
      moved_[from] = moveToNewName(from, to);
    } else {
      moveIntoPlace(from, to);
      moved_[from] = to;
    }
  } catch (const NamedButNotFlushed& e) {
    moved_[from] = e.path();
    noteNotFlushed(what, e.path(), e.code());
  } catch (const FileError& e) {
    failures_.push_back({what, to, e.code().message(), from});
  }
}

std::error_code PrivateModelFolder::openRunFolder(const std::string& below, FileDescriptor& folder,
                                                  std::string& at) const {
  // The run's folder as it holds it (its name may stand for something else now).
  FileDescriptor run;
  std::error_code ec = openFolderBelow(privateDir_, "", run, at);
  if (!ec && !sameFolder(run, run_.folder)) ec = StandingError::replaced;
  if (ec) return ec;
  return openFolderBelow(run, privateDir_, below, folder, at);
}

void PrivateModelFolder::listOutputs(const std::string& below, const std::string& to, const OutputKind& kind,
                                     bool deep, std::vector<Output>& found) {
  const std::string dir = privateDir_ + below;
  auto folder = std::make_shared<FileDescriptor>();
  std::string at;
  std::vector<FolderEntry> entries;
  std::error_code ec = openRunFolder(below, *folder, at);
  Failure failed{kind.many, to, "", withoutTrailingSlash(dir), true};
  if (ec.category() == standingCategory()) {
    failed.standing = ec;
    failed.foundAt = withoutTrailingSlash(at);
  } else if (ec) {
    failed.reason = "their folder could not be opened (" + ec.message() + ")";
  } else if ((ec = listHeldFolder(*folder, dir, entries))) {  // in name order
    failed.reason = "their folder could not be listed (" + ec.message() + ")";
  }
  if (ec) {
    // None of them is published: all stay together where the message says.
    failures_.push_back(failed);
    return;
  }
  for (const FolderEntry& e : entries) {
    if (e.type == FolderEntry::file) {
      found.push_back({kind.one, below, dir + e.name, to + e.name, folder});
    } else if (e.type == FolderEntry::folder && deep) {
      listOutputs(below + e.name + "/", to + e.name + "/", kind, deep, found);
    } else {
      // The run makes neither links nor anything but files here.
      Failure f{kind.one, to + e.name, "", dir + e.name};
      f.standing = e.type == FolderEntry::link ? StandingError::link : StandingError::notRegularFile;
      f.foundAt = dir + e.name;
      failures_.push_back(f);
    }
  }
}

void PrivateModelFolder::publishData() {
  // Listed without following links, from the run's own folder: a link put where one of
  // its folders was is that output's failure, and nothing behind it moves.
  std::vector<Output> found;
  listOutputs("data/statistic/", real_.statistic, {"the statistic file", "the statistic files"}, false, found);
  listOutputs("data/classificationOutput/", real_.classification, {"the validation output", "the validation outputs"},
              true, found);
  listOutputs("data/diagnosticData/", real_.diag, {"the diagnostic file", "the diagnostic files"}, true, found);
  for (const Output& o : found) {
    // Still the folder it was listed in, just before it moves by name.
    FileDescriptor now;
    std::string at;
    std::error_code ec = openRunFolder(o.below, now, at);
    if (!ec && !sameFolder(now, *o.folder)) {
      ec = StandingError::replaced;
      at = privateDir_ + o.below;
    }
    if (ec) {
      Failure f{o.what, o.to, ec.message(), o.from};
      if (ec.category() == standingCategory()) {
        f.standing = ec;
        f.foundAt = withoutTrailingSlash(at);
      }
      failures_.push_back(f);
      continue;
    }
    if (o.below == "data/statistic/") {
      // Statistic files are named by the time: one of another run is never replaced.
      publishFile(o.what, o.from, o.to, true);
      continue;
    }
    // The validations' outputs and the diagnostic files keep their names, as any newer
    // output of that name does.
    const std::string toFolder = fs::path(o.to).parent_path().string();
    if (const std::error_code e = madeFolder(toFolder)) {
      failures_.push_back({o.what, o.to, e.message(), o.from});
      continue;
    }
    // Left by a run that died writing here.
    removeStaleTemporaryFiles(toFolder);
    publishFile(o.what, o.from, o.to, false);
  }
}

void PrivateModelFolder::noteNotFlushed(const std::string& what, const std::string& name, std::error_code why) {
  notFlushed_.push_back(capitalized(what) + " " + inQuotes(name) + " took its name, but its folder could not be flushed: " +
                        why.message() + ".");
}

void PrivateModelFolder::tell(const Settled& s) {
  const std::string keptDir = withoutTrailingSlash(run_.path) + ".kept/";
  // Where a file of the private folder lies now (the run's path is the kept one, once kept).
  auto where = [&](const std::string& p) { return shown(p); };
  // For a line naming a file that stays under the run's name.
  std::string stays;
  if (s.how == Settled::left && s.keptRefused)
    stays = ", as " + inQuotes(keptDir) + " could not be made (" + s.keptRefused.message() + ")";
  else if (s.how == Settled::left)
    stays = "; the next training keeps it in " + inQuotes(keptDir);
  if (s.how == Settled::kept && s.keptNotFlushed) noteNotFlushed("the kept folder", s.folder, s.keptNotFlushed);
  if (s.how == Settled::kept) keptFolder_ = s.folder;
  if (s.how == Settled::taken) {
    const std::string line = "The private folder " + inQuotes(run_.path) + " of this run was taken from it (" + s.found +
                             " stands there now)";
    if (published_)
      unpublished_.push_back(line + "; what it had not published stays in that folder, wherever it was moved.");
    else if (modelFailure_.find(inQuotes(run_.path)) == std::string::npos)
      notes_.push_back(line + "; nothing in it was published.");
    return;
  }

  if (kFold_) {
    const KFoldReplacement& k = s.kFold ? *s.kFold : *kFold_;
    const std::string target = finalModelsDir_ + kKFoldModel, scratch = modelsDir_ + kKFoldModel;
    // Not the folder's fault when its lock was not taken: named, and no advice about the folder.
    const std::string why = kFoldLockRefused_ && !s.kFold ? "the lock " + inQuotes(common() + kKFoldLock) +
                                                                " under which it is replaced could not be taken (" +
                                                                kFoldLockRefused_.message() + ")"
                                                          : k.why.message() + kFoldAdvice(target, k.why);
    std::vector<std::string>& told = kFoldAsked_ ? unpublished_ : notes_;
    if (k.outcome == KFoldReplacement::replaced && k.notFlushed) {
      const std::string line = "The k-fold model " + inQuotes(target) +
                               " took its name, but its folder could not be flushed: " + k.notFlushed.message() + ".";
      (kFoldAsked_ ? notFlushed_ : notes_).push_back(line);
    } else if (k.outcome == KFoldReplacement::unfinished) {
      told.push_back("The k-fold model folder " + inQuotes(target) + " could not be replaced whole: " + why +
                     "; the next training finishes replacing it from " + inQuotes(where(scratch)) + ".");
    } else if (k.outcome == KFoldReplacement::leftAsItWas && kFoldAsked_) {
      moved_[scratch] = where(scratch);
      unpublished_.push_back("Cannot publish the k-fold model to " + inQuotes(target) + ": " + why + "; it is kept in " +
                             inQuotes(where(scratch)) + " (" + sizeText(treeSize(where(scratch))) + ")" + stays + ".");
    } else if (k.outcome == KFoldReplacement::leftAsItWas) {
      // Only a scratch of the feature lists: the standing one serves as well.
      std::error_code ec;
      if (fs::exists(fs::symlink_status(target, ec)))
        notes_.push_back("The k-fold model folder " + inQuotes(target) + " was left as it was: " + why + ".");
      else
        notes_.push_back("No k-fold model folder was made in " + inQuotes(finalModelsDir_) + ": " + why + ".");
    }
  }
  for (const Failure& f : failures_) {
    const std::string at = where(f.privatePath);
    moved_[f.privatePath] = at;
    if (f.standing) {
      // Not the run's own: nothing behind it was moved, and what it holds is not counted.
      unpublished_.push_back("Cannot publish " + f.what + " to " + inQuotes(f.target) + ": " +
                             standingText(where(f.foundAt), f.standing) + "; nothing behind it was moved" + stays + ".");
      continue;
    }
    unpublished_.push_back("Cannot publish " + f.what + " to " + inQuotes(f.target) + ": " + f.reason +
                           (f.many ? "; they are kept in " : "; it is kept in ") + inQuotes(at) + " (" +
                           sizeText(treeSize(at)) + ")" + stays + ".");
  }
  if (!modelFailure_.empty() && s.listsAside) {
    if (s.listsNotBack)
      modelFailure_ += "; the feature lists it held could not be put back (" + s.listsNotBack.message() +
                       "); they are in " + inQuotes(where(privateDir_ + kAdoptedAside) + "/") + stays;
    else if (s.listsNotFlushed)
      modelFailure_ += "; the feature lists it held are back, but their folder could not be flushed (" +
                       s.listsNotFlushed.message() + ")";
  }
}

std::string PrivateModelFolder::publishedPath(const std::string& privatePath) const {
  auto it = moved_.find(privatePath);
  if (it != moved_.end()) return it->second;
  if (privatePath.rfind(privateDir_, 0) != 0) return shown(privatePath);
  // In a folder of them that was kept, or left under the run's name: said only where a
  // regular file stands there, reached through no link.
  const std::string base = withTrailingSlash(keptFolder_.empty() ? run_.path : keptFolder_);
  std::string at = base;
  const std::string rest = privatePath.substr(privateDir_.size());
  std::error_code ec;
  for (size_t from = 0; from <= rest.size();) {
    size_t slash = rest.find('/', from);
    if (slash == std::string::npos) slash = rest.size();
    at += rest.substr(from, slash - from);
    const fs::file_status st = fs::symlink_status(at, ec);
    const bool last = slash == rest.size();
    if (ec || (last ? !fs::is_regular_file(st) : !fs::is_directory(st))) return {};
    at += last ? "" : "/";
    from = slash + 1;
  }
  return at;
}

std::string PrivateModelFolder::shown(const std::string& text) const {
  if (privateDir_.empty() || run_.path.empty()) return text;
  // The folder's own path without its "/" counts only where no name goes on from it.
  const std::string held = withoutTrailingSlash(privateDir_),
                    real = withoutTrailingSlash(keptFolder_.empty() ? run_.path : keptFolder_);
  auto goesOn = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '@';
  };
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(held); at != std::string::npos; at = text.find(held, at + 1)) {
    const size_t end = at + held.size();
    if (end < text.size() && text[end] != '/' && goesOn(text[end])) continue;
    out.append(text, from, at - from);
    out += real;
    from = end;
  }
  return out + text.substr(from);
}

}  // namespace nimbrel
