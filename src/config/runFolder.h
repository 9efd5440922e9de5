#pragma once
// Run folders and their locks: a file held locked for as long as its run lives, a folder
// private to one run, and the clean-up of what dead runs left; folders others may write
// reached only through a held descriptor.
#include "config/fileOps.h"
#include "config/filePublish.h"

#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace nimbrel {

// A lock held on one file for as long as this lives (or until release()); the system lets
// go of it when the process ends however it ends, so a lock nobody holds marks what a
// dead run left. Locks are advisory (flock) and seen across process namespaces and, on
// file systems that support them, across machines.
class HeldFile {
 public:
  HeldFile() = default;
  explicit HeldFile(int fd) : fd_(fd) {}
  HeldFile(HeldFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  HeldFile& operator=(HeldFile&& o) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() { release(); }
  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void release() noexcept;
  // Removes the file at `path` if it is still the one held, then lets go.
  void removeAndRelease(const std::string& path) noexcept;
  // The same for the file `name` in the folder held as `folder`.
  void removeAndRelease(const FileDescriptor& folder, const std::string& name) noexcept;

 private:
  int fd_ = -1;
};

// Creates `path` new (mode 0666 less the umask) and holds a lock on it: the file a
// clean-up finds at `path` is held from the moment it is there. Throws
// std::system_error naming the file and the system's reason, waitStopped() when a stop
// ended the wait for its lock (the file then goes again).
HeldFile createHeldFile(const std::string& path);
// The same at a fresh temporarySibling() of `path`; its name in `name`.
HeldFile createHeldSibling(const std::string& path, std::string& name);
// Takes the lock of a lock file shared by runs (created when missing, 0666 less the
// umask; opened read-only where it cannot be written), without waiting. `busy` tells
// that a live run holds it (the result then holds nothing). Throws std::system_error
// for any other failure. The lock is on the file standing at `path` when this returns.
// The lock file is opened without waiting and used only when it is a regular file
// (another member's pipe or device under its name is refused, named).
HeldFile lockSharedFile(const std::string& path, bool& busy);
#ifndef _WIN32
// The same for the file `name` in the folder held as `folder` (`path` names it in messages).
HeldFile lockSharedFileIn(const FileDescriptor& folder, const std::string& name, const std::string& path, bool& busy);
#endif
// Removes the regular file `path` when no run holds a lock on it; true when removed.
bool removeUnheldFile(const std::string& path);
#ifndef _WIN32
// The same for the file `name` in the folder held as `folder`.
bool removeUnheldFileIn(const FileDescriptor& folder, const std::string& name);
#endif

// A folder held open (O_DIRECTORY | O_NOFOLLOW) is a FileDescriptor: whatever becomes of
// its name, the descriptor still reaches the folder it was opened on.

// Opens the folder `path` when it is a real folder (not a link) of this user; else holds
// nothing and `found` says what stands there ("a link", "a folder of user 1002", ...).
FileDescriptor openOwnFolder(const std::string& path, std::string& found);
// "" when `path` still names the folder open as `folder`, a real folder of this user;
// else what stands there instead, for a message.
std::string whatStandsInstead(const FileDescriptor& folder, const std::string& path);
// Empties the folder open as `folder` without following any link in it; the entry
// `except`, when given, stays.
std::error_code emptyHeldFolder(const FileDescriptor& folder, const char* except = nullptr);
// For a folder of this user that others may have written into (one made before run
// folders were private, say): takes the write of group and others away from it and
// from every folder below it, then looks at what each holds. "" when everything in it
// is this user's own file or folder; else the path of the first link, special file or
// entry of another user, which nothing should follow or use.
std::string plantedEntryIn(const FileDescriptor& folder, const std::string& path);
// The folder that holds the run folders of a models folder, as a run finds or makes it:
// a link there is followed only when it is this user's own; a folder of this user gets
// the sticky bit (as /tmp has), so that only an entry's owner renames or removes it.
// "" when it may be used, else the reason.
std::string guardRunsFolder(const std::string& path);

// The lock of a run's folder, inside it: what a run trusts lies where no other member can
// change it, never beside it in a folder that others may write.
constexpr const char* kRunLockName = ".run.lock";

// A folder private to one run: parent + runUniqueTag() + "/", alive while its lock
// kRunLockName inside it is held. The folder is its user's alone (mode 0700 whatever the
// umask) and made before its lock; what is made in it takes the umask's modes, so what
// leaves it for a final name has them. The run holds it and the folder holding it open:
// it is removed or kept only while its name still gives that folder.
// Until it is removed or kept, the folder is scratch (ScratchPaths).
struct RunFolder {
  std::string path;  // ends in "/"
  HeldFile lock;
  FileDescriptor folder, parent;
  ScratchPaths scratch;
  // "" while `path` names the folder held (see whatStandsInstead()).
  std::string whatStands() const;
  // A path (ending in "/") that reaches the folder held whatever becomes of its name:
  // "/proc/self/fd/<n>/" where the system offers it for the folder's descriptor, else
  // `path`. Good only while the folder is held, and only in this process.
  std::string heldPath() const;
  // Removes the folder with all it holds, its lock last (so that what could not go is
  // still a dead run's), then lets go. Should its name no longer give the folder held,
  // only what the held folder holds goes; the name is left alone. True once it is gone.
  bool remove() noexcept;
  // Lets go of it without removing it: kept as keepFolder() keeps, under `keptPath` (no
  // longer a run's name), its lock removed and the umask's modes given, so that no
  // clean-up takes it under any name. False on failure, the reason in `why`: the folder
  // then stays under `path` and its lock held. True once renamed, also when the folder
  // holding it could not be flushed after: that reason goes to `notFlushed` (cleared
  // otherwise).
  bool keep(const std::string& keptPath, std::error_code* why = nullptr,
            std::error_code* notFlushed = nullptr) noexcept;
  // For a copy on its way to its final name: its lock removed, renamed to `to`, then
  // given the umask's modes. The system's error of the rename (the folder then stays,
  // without its lock).
  std::error_code takeName(const std::string& to);
  // Removes its lock and lets go of it: no clean-up takes the folder for a dead run's.
  void dropLock() noexcept;
};
// Makes a new run folder in `parent` (which must exist); throws std::system_error
// naming what cannot be made.
RunFolder createRunFolder(const std::string& parent);
// The same under the name prefix + runUniqueTag(), not scratch: a folder copied whole on
// its way to a final name beside it (see moveIntoPlace()).
RunFolder createPrivateFolder(const std::string& parent, const std::string& prefix);

// What a clean-up found under a folder's name.
enum class DeadFolder { none, removedEmpty, taken };
// Takes the folder `name` in the folder held as `parent` (named `base`, ending in "/")
// as a dead run's folder or copy, looked at and opened through the descriptors: only
// when it is this user's, mode 0700, and its lock inside is this user's regular file
// that nobody holds (`dead` holds it from then on). Its name and what stands beside it
// count for nothing. Such a folder without its lock (a run killed before it made it) is
// removed while it is empty, and never taken.
DeadFolder takeDeadFolder(const FileDescriptor& parent, const std::string& base, const std::string& name,
                          RunFolder& dead);
// Removes the lock file `name` in the folder held as `parent` (named `base`) when it is
// this user's, stands beside nothing and nobody holds it (runs once left their locks
// beside their folders); true when removed.
bool removeStrayLock(const FileDescriptor& parent, const std::string& base, const std::string& name);
// Removes, with all they hold, the dead runs' folders (takeDeadFolder()) in `parent`, and
// this user's stray locks there; returns the folders removed. `settle`, when given, is
// asked first about each while the clean-up holds its lock: false leaves the folder to
// it (it may have kept the folder, or moved it away). Another user's run folder cannot
// be looked into, so whether its run is dead is not told: it is left alone.
std::vector<std::string> removeStaleRunFolders(const std::string& parent,
                                               const std::function<bool(RunFolder& dead)>& settle = {});

}  // namespace nimbrel
