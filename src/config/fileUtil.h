#pragma once
// Small file helpers shared by every subsystem.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <system_error>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// A failed copy, move or write: the message names the files and the system's reason,
// code() is that reason.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& what, std::error_code code)
      : std::runtime_error(what + ": " + code.message()), code_(code) {}
  std::error_code code() const { return code_; }

 private:
  std::error_code code_;
};

// A file or folder that took its final name by a rename that succeeded, after which the
// folder holding it could not be flushed: it stands whole under path(), only a power cut
// before the system writes that folder back may still undo the name. Not a FileError on
// purpose: nothing failed to move, and a catch of FileError must not take it for a failed
// move. what() reads "<path> took its name, but its folder could not be flushed: <reason>".
class NamedButNotFlushed : public std::runtime_error {
 public:
  NamedButNotFlushed(const std::string& path, std::error_code code);
  // The name taken (for moveToNewName() the numbered one).
  const std::string& path() const { return path_; }
  std::error_code code() const { return code_; }

 private:
  std::string path_;
  std::error_code code_;
};

// The whole file as bytes; throws std::runtime_error naming the file.
std::string readFileText(const std::string& path);
// Everything below that publishes a file puts it on the device (fsync) before it takes
// its final name and flushes the receiving folder after, so neither a kill nor a power
// cut leaves an empty or cut file under a final name; a source goes only once its copy
// and its folder are there. When that last flush fails, the name is taken all the same:
// NamedButNotFlushed is thrown, never a FileError. A destination in a run's scratch
// (ScratchPaths) takes no final name, so nothing is flushed for it. Before it publishes
// into a folder, a process removes the temporaries that dead runs left there (again when
// its last look is old: removeStaleTemporaryFilesIfDue()).

// Writes to a temporary name beside `path` and renames it into place, so a failure
// never leaves a half-written file under the final name. Throws FileError, or
// NamedButNotFlushed once renamed.
void writeFileAtomically(const std::string& path, const std::string& content);
// Appends the whole of the file open at `source` (read from its start) to the end of the
// file open at `target` (fileOps().copyData): files a writer created itself are appended
// through the descriptors it holds, never opened again by name. The names are for the
// message only: throws std::system_error naming both files and the system's reason.
void appendFileContents(int source, int target, const std::string& sourceName, const std::string& targetName);
// Copies `from` to a temporary name beside `to` and renames it into place; throws
// FileError naming both files and the system's reason ("No space left on device"), or
// NamedButNotFlushed once renamed.
void copyFileAtomically(const std::string& from, const std::string& to);
// A fresh temporary name beside `path` (same folder), for writers that stream:
// path + "." + runUniqueTag(). Writers in folders that runs clean up hold it with
// createHeldFile().
std::string temporarySibling(const std::string& path);

// Names for a file that must never replace another one: `path` itself for n <= 1, else
// the same name with "_<n>" before its extension ("stat_x.csv" -> "stat_x_2.csv"; a name
// without a dot gets it at the end).
std::string numberedName(const std::string& path, int n);
// A descriptor of an open file, closed when this goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& o) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Hands the descriptor over, no longer closed by this.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes it; the system's error of the close (a write that did not reach the file).
  std::error_code close() noexcept;

 private:
  int fd_ = -1;
};

// A file made new, and the descriptor it was made with: what is written to it goes
// through that descriptor, never through the name again.
struct NewFile {
  std::string path;
  FileDescriptor file;
};
// Creates a new, empty file at `path`, or at the first free numbered name when that is
// taken (exclusively, not following a link: fileOps().createFile), and returns the name
// made and the file open for reading and writing. An existing file is never opened, so
// no other run's file is truncated. Throws std::runtime_error naming the file on any
// other failure. For a file that stands under its name while it grows (a live file); a
// file written whole takes its name with moveToNewName().
NewFile createNewFile(const std::string& path);

// Opens the existing or new file `path` for appending (fileOps().openForAppending). On
// failure the descriptor stays closed and the error is the system's, or for what stands
// there but is not a regular file, one whose message says what it is (a link is never
// followed: "it is a symbolic link, which is not followed") and which compares equal to
// std::errc::too_many_symbolic_link_levels (a link), is_a_directory (a folder) or
// invalid_argument (anything else).
std::error_code openForAppending(const std::string& path, FileDescriptor& file);
// Writes all of `bytes` to `file` (fileOps().writeData) and closes it: the first failure.
std::error_code writeAndClose(FileDescriptor& file, std::string_view bytes);

// The user who made `path` (written with or without a trailing "/") when it is a symbolic
// link of another user's; none for anything else (also a link of this user's own, which
// is their choice and followed, and a name that does not exist). A folder beside shared
// recordings that another member linked elsewhere is not written into.
std::optional<unsigned> linkOfAnotherUser(const std::string& path);

// Writes to a descriptor it does not own, through a buffer, by fileOps().writeData (so a
// test can fail or watch each write). The first failure sticks: what comes after is not
// written and error() tells it.
class DescriptorWriter {
 public:
  DescriptorWriter() = default;
  explicit DescriptorWriter(int fd, std::size_t bufferSize = std::size_t{1} << 16) : fd_(fd), capacity_(bufferSize) {}
  bool isOpen() const { return fd_ >= 0; }
  // Takes `bytes`; false once anything failed. A piece larger than the buffer goes to
  // the file at once.
  bool write(std::string_view bytes);
  // Hands what the buffer holds to the file; false once anything failed.
  bool flush();
  // Flushes and lets go of the descriptor (which stays open); false once anything failed.
  bool finish();
  std::error_code error() const { return error_; }

 private:
  int fd_ = -1;
  std::size_t capacity_ = 0;
  std::string buffer_;
  std::error_code error_;
};
// Moves the closed file `from` to `to`, or to the first free numbered name when `to` is
// taken, never replacing what stands there: the name is claimed by the move itself (a
// rename that never replaces, else a hard link then an unlink; across devices, from a
// flushed copy beside `to`). Where the file system has neither, an empty placeholder
// holds the name for a moment, recorded so that a dead run's goes with the next clean-up.
// Returns the name taken; throws FileError naming both files and the system's reason on
// failure (then `from` stays), NamedButNotFlushed carrying the name taken when that
// name's folder could not be flushed after (a second name of `from`, a link or the
// original left across devices, then stays too).
std::string moveToNewName(const std::string& from, const std::string& to);
// Moves the file or folder `from` to `to`, replacing a file there: renamed where the
// system can, else (another device) copied to a temporary name beside `to`, renamed
// there and only then removed at `from`. A folder's files are flushed before it takes
// the name. Throws FileError naming both and the reason; `from` then stays whole and
// `to` as it was. Throws NamedButNotFlushed when `to` took its name but its folder could
// not be flushed after (across devices, `from` then stays too).
void moveIntoPlace(const std::string& from, const std::string& to);
// Puts the folder, every file and folder in it, on the device; for a folder that is
// renamed into place some other way. Throws FileError naming what could not be flushed.
void flushTree(const std::string& folder);
// Keeps `folder` (a run's that is no longer to be removed) under `keptPath` beside it:
// all it holds put on the device, then renamed, then the folder holding it flushed.
// Throws FileError when it cannot be flushed before or not renamed (it then stays under
// its name), NamedButNotFlushed when renamed but the flush after failed (it is kept).
void keepFolder(const std::string& folder, const std::string& keptPath);

// A name part unique to this run and call: "tmp<pid>@<host>_<nonce>_<n>", the nonce
// drawn once per process. Two runs writing into one folder, also from two machines
// sharing it or from two process namespaces of one machine, never pick the same one.
std::string runUniqueTag();

// Whether a name carries a run's tag (".tmp<pid>@<host>..._<n>"; names of older runs
// carry no host): a temporary name of some run.
bool hasRunTag(std::string_view fileName);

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

// Removes the temporary files in `folder` left by runs that are no longer alive (a
// crashed or killed run cannot clean up after itself): run-tagged files nobody holds,
// and the placeholder a dead run's moveToNewName() left. Returns the paths removed.
std::vector<std::string> removeStaleTemporaryFiles(const std::string& folder);
// How long a folder's look for dead runs' temporaries stands before the next.
constexpr std::chrono::seconds kStaleLookInterval{60};
// The same, when the last look at that folder in this process is kStaleLookInterval old
// (or there was none): what writers call before they write into a folder (the publishing
// calls here do it themselves), cheap enough for every file written.
void removeStaleTemporaryFilesIfDue(const std::string& folder,
                                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Marks every path that begins with `prefix` (a folder ending in "/", or the start of
// file names) as scratch of this run for as long as it lives. Durability is owed to
// what takes a final name and to what is kept: written, copied or moved to scratch,
// nothing is put on the device (no flush); whatever leaves it for a final name is flushed
// then, once (moveIntoPlace(), moveToNewName(), flushTree(), keepFolder()).
class ScratchPaths {
 public:
  ScratchPaths() = default;
  explicit ScratchPaths(const std::string& prefix);
  ScratchPaths(ScratchPaths&& o) noexcept : prefix_(std::move(o.prefix_)) { o.prefix_.clear(); }
  ScratchPaths& operator=(ScratchPaths&& o) noexcept;
  ScratchPaths(const ScratchPaths&) = delete;
  ScratchPaths& operator=(const ScratchPaths&) = delete;
  ~ScratchPaths() { end(); }
  // No longer scratch from now on.
  void end() noexcept;

 private:
  std::string prefix_;
};
// Whether `path` lies in scratch (compared after lexical normalisation; a path written
// another way than its scratch prefix counts as final, which costs only a flush).
bool isScratchPath(const std::string& path);

// Removes `path` without following any link: a link or a file goes as itself, a folder
// is emptied through its own descriptor, each folder below it likewise, then removed. A
// "/" at the end changes nothing. None when nothing stands there; else the first error.
std::error_code removeTreeNoFollow(const std::string& path);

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

// What stands under a name where a folder of a run or a regular file was expected, told
// as an error: "<path> is " + message(), e.g. "is a link, which is not followed".
enum class StandingError { link = 1, notFolder, notRegularFile, replaced };
const std::error_category& standingCategory();
std::error_code make_error_code(StandingError e);
// "<path>: <reason>", or "<path> is a link, which is not followed" for a StandingError.
std::string standingText(const std::string& path, std::error_code why);

// One entry of a folder as it stands: a link is a link, never what it points to.
struct FolderEntry {
  enum Type { file, folder, link, other };
  std::string name;
  Type type = other;
};

// Opens the folder `base` + `below` ("a/b/", or "" for `base` itself) following no link
// below `base`: each part is opened in the one before it, and one that is a link or not
// a folder is refused (StandingError) with its path in `at`; `base` is opened as the user
// named it (a link there is the user's own). `at` also names the part for any other error.
std::error_code openFolderBelow(const std::string& base, const std::string& below, FileDescriptor& folder,
                                std::string& at);
// The same from the folder held open as `base`, named `baseName` in `at`.
std::error_code openFolderBelow(const FileDescriptor& base, const std::string& baseName, const std::string& below,
                                FileDescriptor& folder, std::string& at);
// The whole regular file `name` in `folder` (named `path` in errors, which it does not
// open), never through a link nor from anything but a regular file (StandingError).
std::error_code readFileIn(const FileDescriptor& folder, const std::string& name, std::string& bytes);
// Whether both hold one folder open (one device and inode).
bool sameFolder(const FileDescriptor& a, const FileDescriptor& b);

// The file-system calls that copying and publishing go through. Replaceable for the
// whole process (tests refuse a rename, fail a target or fill the device with them);
// every call returns the system's error, none on success.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual std::error_code rename(const std::string& from, const std::string& to);
  // Swaps two existing entries at once (folders too); std::errc::not_supported where
  // the system offers no such call.
  virtual std::error_code exchange(const std::string& a, const std::string& b);
  // Creates a new file for reading and writing (exclusively and not following a link:
  // O_EXCL | O_NOFOLLOW, 0666 less the umask) into `fd`.
  virtual std::error_code createFile(const std::string& path, int& fd);
  // Opens an existing or new file (0666 less the umask) for appending into `fd`, not
  // following a link, and refuses what is not a regular file (see openForAppending()).
  virtual std::error_code openForAppending(const std::string& path, int& fd);
  // Copies the rest of `from` (open for reading) to the end of `to` (open for writing).
  virtual std::error_code copyData(int from, int to);
  // Writes all of `bytes` to `fd`.
  virtual std::error_code writeData(int fd, std::string_view bytes);
  // Puts what was written to `fd` on the device (fsync).
  virtual std::error_code flushFile(int fd);
  // Puts the folder's entries on the device; nothing to do where the file system cannot.
  virtual std::error_code flushFolder(const std::string& path);
  // Renames only when nothing stands at `to` (file_exists then); not_supported where the
  // system or the file system offers no such rename.
  virtual std::error_code renameNoReplace(const std::string& from, const std::string& to);
  // A second name for a file (a hard link); file_exists when `to` is taken.
  virtual std::error_code link(const std::string& from, const std::string& to);
  virtual std::error_code unlink(const std::string& path);
  // Removes a folder with all it holds, never following a link (removeTreeNoFollow()).
  virtual std::error_code removeTree(const std::string& path);
  // Takes the lock of `fd`, the shared lock file standing at `path`, without waiting:
  // EWOULDBLOCK while another run holds it.
  virtual std::error_code lockFile(int fd, const std::string& path);
  // Every entry of the folder open as `fd` (named `path`), as it stands; on an error
  // part-way `entries` holds what was read before it.
  virtual std::error_code listFolder(int fd, const std::string& path, std::vector<FolderEntry>& entries);
};
FileOps& fileOps();
// nullptr restores the system's calls. Set it before any thread that copies starts.
void setFileOps(FileOps* ops);

}  // namespace nimbrel

template <>
struct std::is_error_code_enum<nimbrel::StandingError> : std::true_type {};
