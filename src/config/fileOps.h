#pragma once
// The file-system calls that copying and publishing go through (FileOps, replaceable by
// tests), the descriptor they are held by, and what they tell: a folder's entries as they
// stand, what stands under a name where something else was expected.
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace nimbrel {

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

// What stands under a name where a folder of a run or a regular file was expected, told
// as an error: "<path> is " + message(), e.g. "is a link, which is not followed".
// othersLink: a link in a folder that others may write, made by someone other than this
// user, root or the folder's owner (see folderHold.h).
enum class StandingError { link = 1, notFolder, notRegularFile, replaced, othersLink };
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
