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

 private:
  int fd_ = -1;
};

// Creates `path` new (mode 0666 less the umask) and holds a lock on it: the file a
// clean-up finds at `path` is held from the moment it is there. Throws
// std::system_error naming the file and the system's reason.
HeldFile createHeldFile(const std::string& path);
// The same at a fresh temporarySibling() of `path`; its name in `name`.
HeldFile createHeldSibling(const std::string& path, std::string& name);
// Takes the lock of a lock file shared by runs (created when missing, 0666 less the
// umask; opened read-only where it cannot be written), without waiting. `busy` tells
// that a live run holds it (the result then holds nothing). Throws std::system_error
// for any other failure. The lock is on the file standing at `path` when this returns.
HeldFile lockSharedFile(const std::string& path, bool& busy);
// Removes the regular file `path` when no run holds a lock on it; true when removed.
bool removeUnheldFile(const std::string& path);

// A folder held open (O_DIRECTORY | O_NOFOLLOW) is a FileDescriptor: whatever becomes of
// its name, the descriptor still reaches the folder it was opened on.

// Opens the folder `path` when it is a real folder (not a link) of this user; else holds
// nothing and `found` says what stands there ("a link", "a folder of user 1002", ...).
FileDescriptor openOwnFolder(const std::string& path, std::string& found);
// "" when `path` still names the folder open as `folder`, a real folder of this user;
// else what stands there instead, for a message.
std::string whatStandsInstead(const FileDescriptor& folder, const std::string& path);
// Empties the folder open as `folder` without following any link in it.
std::error_code emptyHeldFolder(const FileDescriptor& folder);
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

// A folder private to one run: parent + runUniqueTag() + "/", alive while its lock
// parent + tag + ".run" is held. The lock is made before the folder and goes after it.
// The folder is its user's alone (mode 0700 whatever the umask); what is made in it
// takes the umask's modes, so what leaves it for a final name has them. The run holds
// it open: it is removed or kept only while its name still gives that folder.
// Until it is removed or kept, the folder is scratch (ScratchPaths).
struct RunFolder {
  std::string path;      // ends in "/"
  std::string lockPath;
  HeldFile lock;
  FileDescriptor folder;
  ScratchPaths scratch;
  // "" while `path` names the folder held (see whatStandsInstead()).
  std::string whatStands() const;
  // A path (ending in "/") that reaches the folder held whatever becomes of its name:
  // "/proc/self/fd/<n>/" where the system offers it for the folder's descriptor, else
  // `path`. Good only while the folder is held, and only in this process.
  std::string heldPath() const;
  // Removes the folder with all it holds, then its lock. Should its name no longer give
  // the folder held, only what the held folder holds goes; the name is left alone.
  void remove() noexcept;
  // Lets go of it without removing it: kept as keepFolder() keeps, under `keptPath` (no
  // longer a run's name, so no clean-up takes it), and unlocked. False on failure, the
  // reason in `why`: the folder then stays under `path` and its lock held. True once
  // renamed, also when the folder holding it could not be flushed after: that reason
  // goes to `notFlushed` (cleared otherwise).
  bool keep(const std::string& keptPath, std::error_code* why = nullptr,
            std::error_code* notFlushed = nullptr) noexcept;
};
// Makes a new run folder in `parent` (which must exist); throws std::system_error
// naming what cannot be made.
RunFolder createRunFolder(const std::string& parent);
// Removes, with all they hold, the run folders of this user in `parent` whose lock
// nobody holds (and lock files whose folder has gone). Returns the folders removed.
// `settle`, when given, is asked first about each dead run's folder while the clean-up
// holds its lock: false leaves the folder to it (it may have moved the folder away; the
// lock file goes with a folder that has gone). A dead run's folder or lock of another
// user is never touched: it is left for that user's next run, and `othersDeadRun`, when
// given, is told of its folder.
std::vector<std::string> removeStaleRunFolders(const std::string& parent,
                                               const std::function<bool(const std::string& folder)>& settle = {},
                                               const std::function<void(const std::string& folder)>& othersDeadRun = {});

}  // namespace nimbrel
