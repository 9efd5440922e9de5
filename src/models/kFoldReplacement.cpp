#include "models/kFoldReplacement.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "config/fileUtil.h"
#include "config/folderHold.h"
#include "config/heldListing.h"
#include "config/textUtil.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

// Names of a replacement under way; never a run's temporary name, so that no clean-up of
// temporaries takes them: only the replacement itself, under the k-fold lock, does.
constexpr const char* kNew = ".kfold-new";
constexpr const char* kOld = ".kfold-old";

bool endsWith(const std::string& s, const char* tail) {
  const std::string t = tail;
  return s.size() > t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

std::string parentOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return fs::path(path).parent_path().string();
}

// Flushes every folder that holds a step of the way to `a` and to `b`, from the folder
// above the one both lie in (which a clean-up finds by its name).
std::error_code flushWayTo(const std::string& a, const std::string& b) {
  auto above = [](std::string p) {
    std::vector<std::string> out;
    for (p = parentOf(p); !p.empty() && p != "/" && p != "."; p = parentOf(p)) out.push_back(p);
    return out;
  };
  const std::vector<std::string> wayA = above(a), wayB = above(b);
  const auto common = std::find_first_of(wayA.begin(), wayA.end(), wayB.begin(), wayB.end());
  if (common == wayA.end()) return {};
  std::vector<std::string> folders(wayA.begin(), std::next(common) == wayA.end() ? wayA.end() : std::next(common, 2));
  for (const std::string& dir : wayB) {
    if (dir == *common) break;
    folders.push_back(dir);
  }
  for (const std::string& dir : folders)
    if (std::error_code e = fileOps().flushFolder(dir)) return e;
  return {};
}

KFoldReplacement outcome(KFoldReplacement::Outcome o, std::error_code why, std::error_code notFlushed = {}) {
  KFoldReplacement r;
  r.outcome = o;
  r.why = why;
  r.notFlushed = notFlushed;
  return r;
}

// One replacement file by file, as the header describes.
class ByFiles {
 public:
  ByFiles(std::string scratch, std::string target, std::string marker)
      : scratch_(std::move(scratch)), targetName_(std::move(target)), marker_(std::move(marker)) {}

  KFoldReplacement run() {
    FileOps& ops = fileOps();
    std::error_code ec;
    // A replacement under way already (the run's first try, or a dead run's) only goes on.
    resuming_ = fs::exists(fs::symlink_status(marker_, ec));
    std::vector<std::string> names;
    {
      std::vector<FolderEntry> scratchEntries;
      if (const RuleRefusal r = listFolderByRule(scratch_, scratchEntries))
        return outcome(resuming_ ? KFoldReplacement::unfinished : KFoldReplacement::leftAsItWas, r.code);
      for (const FolderEntry& e : scratchEntries)  // in name order
        if (e.type == FolderEntry::file) names.push_back(e.name);
    }
    if (!resuming_) {
      // On the device before the first name in "kFoldTemp" changes, with the record beside
      // it and the way to both: a marker that a power cut may take marks nothing.
      std::error_code failed;
      try {
        writeFileAtomically(marker_, "");
        flushTree(parentOf(marker_));
        failed = flushWayTo(parentOf(marker_), scratch_);
      } catch (const FileError& e) {
        failed = e.code();
      } catch (const NamedButNotFlushed& e) {
        failed = e.code();
      }
      if (failed) {
        (void)ops.unlink(marker_);
        return outcome(KFoldReplacement::leftAsItWas, failed);
      }
    }
    // "kFoldTemp" is held from here on: a link another member puts at its name, or a
    // folder renamed there, redirects nothing this replacement renames or removes.
    if (std::error_code e = holdTarget()) return undo(e);
    // Left by a replacement that died half-way: no part of any model.
    std::vector<FolderEntry> entries;
    if (std::error_code e = ops.listFolder(target_.folder().fd(), targetName_, entries)) return undo(e);
    std::vector<std::string> standing;
    for (const FolderEntry& e : entries) standing.push_back(e.name);
    std::sort(standing.begin(), standing.end());
    std::vector<std::string> old;
    for (const std::string& name : standing) {
      if (!endsWith(name, kNew) && !endsWith(name, kOld)) {
        old.push_back(name);
      } else if (std::error_code e = removeEntry(name)) {
        return undo(e);
      }
    }
    for (const std::string& name : names) {
      const std::string copy = path(name + kNew);
      try {
        copyFileAtomically(scratch_ + "/" + name, copy);
      } catch (const NamedButNotFlushed& e) {
        notFlushed_ = e.code();  // staged all the same; the folder is flushed again below
      } catch (const FileError& e) {
        if (standsInTarget(name + kNew)) staged_.push_back(name);
        return undo(e.code());
      }
      staged_.push_back(name);
    }
    for (const std::string& name : old) {
      if (std::error_code e = ops.rename(path(name), path(name + kOld))) return undo(e);
      aside_.push_back(name);
    }
    for (const std::string& name : names) {
      if (std::error_code e = ops.rename(path(name + kNew), path(name))) return undo(e);
      placed_.push_back(name);
    }
    // On the device under their names before the old ones go.
    if (std::error_code e = ops.flushFolder(targetName_)) notFlushed_ = e;
    for (const std::string& name : aside_)
      if (std::error_code e = removeEntry(name + kOld))
        return outcome(KFoldReplacement::unfinished, e, notFlushed_);  // finished from the scratch later
    if (std::error_code e = ops.flushFolder(targetName_)) notFlushed_ = e;
    // Done: the scratch goes under another name first, so that a marker a kill leaves
    // behind finds nothing to finish.
    const std::string done = scratch_ + ".done";
    if (!ops.rename(scratch_, done)) {
      (void)ops.unlink(marker_);
      (void)ops.removeTree(done);
    }
    return outcome(KFoldReplacement::replaced, {}, notFlushed_);
  }

 private:
  std::string path(const std::string& name) const { return targetName_ + "/" + name; }

  // Opens "kFoldTemp" by the hold rule, made in the models folder where none stands, and
  // holds it: every path below it starts from that hold while the replacement lasts.
  std::error_code holdTarget() {
    FileDescriptor models;
    std::string leaf;
    if (RuleRefusal r = openParentByRule(targetName_, models, leaf)) return r.code;
#ifndef _WIN32
    if (::mkdirat(models.fd(), leaf.c_str(), 0777) == 0) {
      created_ = true;
      models_ = std::move(models);
      leaf_ = leaf;
      if (std::error_code e = fileOps().flushFolder(parentOf(targetName_))) notFlushed_ = e;
    } else if (errno != EEXIST) {
      return {errno, std::generic_category()};
    }
#endif
    if (RuleRefusal r = target_.open(targetName_, false)) return r.code;
    return {};
  }

  // Removes the entry `name` of "kFoldTemp", a folder with all it holds; what stands
  // there is looked at through the hold.
  std::error_code removeEntry(const std::string& name) const {
#ifndef _WIN32
    struct stat st {};
    if (::fstatat(target_.folder().fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? std::error_code{} : std::error_code(errno, std::generic_category());
    const bool isFolder = S_ISDIR(st.st_mode);
#else
    std::error_code ec;
    const bool isFolder = fs::is_directory(fs::symlink_status(path(name), ec));
#endif
    return isFolder ? fileOps().removeTree(path(name)) : fileOps().unlink(path(name));
  }

  bool standsInTarget(const std::string& name) const {
#ifndef _WIN32
    struct stat st {};
    return ::fstatat(target_.folder().fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
#else
    std::error_code ec;
    return fs::exists(fs::symlink_status(path(name), ec));
#endif
  }

  // The old entries back, the new files gone; the marker stays when that cannot be done.
  KFoldReplacement undo(std::error_code why) {
    FileOps& ops = fileOps();
    auto unfinished = [&](std::error_code) { return outcome(KFoldReplacement::unfinished, why, notFlushed_); };
    for (auto it = placed_.rbegin(); it != placed_.rend(); ++it)
      if (std::find(aside_.begin(), aside_.end(), *it) == aside_.end())
        if (std::error_code e = ops.unlink(path(*it))) return unfinished(e);
    for (auto it = aside_.rbegin(); it != aside_.rend(); ++it)
      if (std::error_code e = ops.rename(path(*it + kOld), path(*it))) return unfinished(e);
    for (const std::string& name : staged_)
      if (std::find(placed_.begin(), placed_.end(), name) == placed_.end())
        if (std::error_code e = ops.unlink(path(name + kNew))) return unfinished(e);
    if (created_) {
      // Made by this try and emptied again: it goes by the name it was made under, and
      // only while that is still a folder with nothing in it.
#ifndef _WIN32
      if (::unlinkat(models_.fd(), leaf_.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return unfinished(std::error_code(errno, std::generic_category()));
#endif
    } else if (!placed_.empty() || !aside_.empty()) {
      if (std::error_code e = ops.flushFolder(targetName_)) notFlushed_ = e;
    }
    // Back where this try began, which was no whole model.
    if (resuming_) return unfinished({});
    (void)ops.unlink(marker_);
    return outcome(KFoldReplacement::leftAsItWas, why, notFlushed_);
  }

  std::string scratch_, targetName_, marker_;
  ScopedFolderHold target_;  // "kFoldTemp"
  FileDescriptor models_;    // the models folder, where this try made "kFoldTemp"
  std::string leaf_;         // the name it was made under
  std::vector<std::string> staged_, aside_, placed_;
  bool created_ = false, resuming_ = false;
  std::error_code notFlushed_;
};

#ifndef _WIN32
// Who owns the folder and its mode, for a message that says what to change.
std::string ownerAndMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  std::string owner = std::to_string(st.st_uid);
  if (const passwd* pw = ::getpwuid(st.st_uid)) owner = pw->pw_name;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return inQuotes(path) + " belongs to " + owner + " (mode " + mode + ")";
}
#endif

}  // namespace

KFoldReplacement replaceKFold(const std::string& scratch, const std::string& target, const std::string& marker) {
  FileOps& ops = fileOps();
  std::error_code ec;
  // Not begun: as it was; a replacement under way stays so until it is finished.
  const auto notDone = fs::exists(fs::symlink_status(marker, ec)) ? KFoldReplacement::unfinished
                                                                  : KFoldReplacement::leftAsItWas;
  // On the device before it carries the name (also the source a clean-up finishes from).
  try {
    flushTree(scratch);
  } catch (const FileError& e) {
    return outcome(notDone, e.code());
  }
  const std::string models = parentOf(target);
  const fs::file_status st = fs::symlink_status(target, ec);
  if (!fs::exists(st)) {
    const std::error_code moved = ops.rename(scratch, target);
    if (!moved) return outcome(KFoldReplacement::replaced, {}, ops.flushFolder(models));
    if (moved != std::errc::directory_not_empty && moved != std::errc::file_exists)
      return ByFiles(scratch, target, marker).run();
  } else if (!fs::is_directory(st)) {
    return outcome(notDone, std::make_error_code(std::errc::not_a_directory));
  }
  if (!ops.exchange(scratch, target)) {
    // The older one now lies in the run's folder and goes with it.
    (void)ops.removeTree(scratch);
    return outcome(KFoldReplacement::replaced, {}, ops.flushFolder(models));
  }
  return ByFiles(scratch, target, marker).run();
}

std::string kFoldAdvice(const std::string& folder, std::error_code why) {
  const std::error_condition c = why.default_error_condition();
  if (c == std::errc::permission_denied || c == std::errc::operation_not_permitted) {
#ifndef _WIN32
    const std::string owner = ownerAndMode(folder);
    if (!owner.empty()) return "; " + owner + ": make it writable for this user, or remove it";
#endif
    return "; make " + inQuotes(folder) + " writable for this user, or remove it";
  }
  if (c == std::errc::read_only_file_system) return "; its file system is mounted read-only: mount it writable";
  if (c == std::errc::no_space_on_device) return "; free space on its device";
#ifdef EDQUOT
  if (c == std::error_condition(EDQUOT, std::generic_category())) return "; free space within this user's disk quota";
#endif
  if (c == std::errc::io_error) return "; its device reports an input/output error: check the device";
  if (c == std::errc::not_a_directory) return "; it is not a folder: move it aside or remove it";
  return {};
}

}  // namespace nimbrel
