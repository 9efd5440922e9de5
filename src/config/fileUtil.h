#pragma once
// Small file helpers shared by every subsystem.
// The file-system calls (fileOps.h), publishing whole files (filePublish.h), run folders
// and their locks (runFolder.h) and the clean-up of dead runs' temporaries
// (staleTemporaries.h) have their own headers, included here.
#include "config/fileOps.h"
#include "config/filePublish.h"
#include "config/runFolder.h"
#include "config/staleTemporaries.h"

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

// The whole file as bytes; throws std::runtime_error naming the file.
std::string readFileText(const std::string& path);
// Appends the whole of the file open at `source` (read from its start) to the end of the
// file open at `target` (fileOps().copyData): files a writer created itself are appended
// through the descriptors it holds, never opened again by name. The names are for the
// message only: throws std::system_error naming both files and the system's reason.
void appendFileContents(int source, int target, const std::string& sourceName, const std::string& targetName);
// A fresh temporary name beside `path` (same folder), for writers that stream:
// path + "." + runUniqueTag(). Writers in folders that runs clean up hold it with
// createHeldFile().
std::string temporarySibling(const std::string& path);

// Opens the existing or new file `path` for appending (fileOps().openForAppending). On
// failure the descriptor stays closed and the error is the system's, or for what stands
// there but is not a regular file, one whose message says what it is (a link is never
// followed: "it is a symbolic link, which is not followed") and which compares equal to
// std::errc::too_many_symbolic_link_levels (a link), is_a_directory (a folder) or
// invalid_argument (anything else).
std::error_code openForAppending(const std::string& path, FileDescriptor& file);
// Writes all of `bytes` to `file` (fileOps().writeData) and closes it: the first failure.
std::error_code writeAndClose(FileDescriptor& file, std::string_view bytes);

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

// A name part unique to this run and call: "tmp<pid>@<host>_<nonce>_<n>", the nonce
// drawn once per process. Two runs writing into one folder, also from two machines
// sharing it or from two process namespaces of one machine, never pick the same one.
std::string runUniqueTag();

// Whether a name carries a run's tag (".tmp<pid>@<host>..._<n>"; names of older runs
// carry no host): a temporary name of some run.
bool hasRunTag(std::string_view fileName);

// Removes `path` without following any link: a link or a file goes as itself, a folder
// is emptied through its own descriptor, each folder below it likewise, then removed. A
// "/" at the end changes nothing. None when nothing stands there; else the first error.
std::error_code removeTreeNoFollow(const std::string& path);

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

}  // namespace nimbrel
