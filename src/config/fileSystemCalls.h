#pragma once
// The system calls and small pieces that the file helpers' sources share (fileUtil,
// fileOps, filePublish, runFolder, staleTemporaries); for src/config/ alone.
#include "config/fileOps.h"
#include "config/folderHold.h"
#include "config/textUtil.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nimbrel::detail {

[[noreturn]] inline void throwErrno(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + inQuotes(path));
}

inline std::error_code lastError() { return {errno, std::generic_category()}; }

#ifndef _WIN32

// Opens `name` in the folder open as `dir` (not following a link, `flags` added) for
// reading and writing where this user may, else for either alone: a lock or a flush needs
// no more, and a file that another member of the group made may be open to us only so
// (some network file systems lock only files open for writing, so that comes first).
inline int openEitherWayAt(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd = ::openat(dir, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | flags, mode);
  const int first = errno;
  for (const int access : {O_RDONLY, O_WRONLY}) {
    if (fd >= 0 || (errno != EACCES && errno != EROFS && errno != EPERM)) break;
    fd = ::openat(dir, name, access | O_CLOEXEC | O_NOFOLLOW | (flags & ~O_CREAT));
  }
  // Gone meanwhile: the first refusal says more.
  if (fd < 0 && errno == ENOENT) errno = first;
  return fd;
}
// The same for `path`: the folder that holds it is reached by the hold rule
// (folderHold.h), so a folder above it swapped for a link redirects nothing; a link the
// rule refuses gives ELOOP.
inline int openEitherWay(const std::string& path, int flags, mode_t mode = 0) {
  FileDescriptor parent;
  std::string leaf;
  if (const RuleRefusal r = openParentByRule(path, parent, leaf)) {
    errno = r.code.category() == std::generic_category() ? r.code.value() : ELOOP;
    return -1;
  }
  return openEitherWayAt(parent.fd(), leaf.c_str(), flags, mode);
}
#endif

[[noreturn]] inline void throwCode(std::error_code ec, const std::string& what, const std::string& path) {
  throw std::system_error(ec, what + " " + inQuotes(path));
}

#ifndef _WIN32
// The file open as `fd` is the one standing at `path` now, as the hold rule reaches it.
inline bool sameFile(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && !statByRule(path, named) && held.st_ino == named.st_ino &&
         held.st_dev == named.st_dev;
}

// The file open as `fd` is the one standing under `name` in the folder open as `dir` now.
inline bool sameFileAt(int fd, int dir, const char* name) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

// Removes the file open as `fd` from under `path`, where it still stands there (the
// folder that holds it reached by the hold rule, looked at and changed through that one
// hold); true when removed.
inline bool unlinkIfSame(int fd, const std::string& path) {
  FileDescriptor parent;
  std::string leaf;
  if (openParentByRule(path, parent, leaf)) return false;
  return sameFileAt(fd, parent.fd(), leaf.c_str()) && ::unlinkat(parent.fd(), leaf.c_str(), 0) == 0;
}

// Opens an existing file to test or take its lock, without waiting (see whether it is a
// regular file before using it).
inline int openForLock(const std::string& path) { return openEitherWay(path, O_NONBLOCK | O_NOCTTY); }

// Takes the lock without waiting; true when taken.
inline bool tryLock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}
#endif

constexpr std::string_view kClaimExtension = ".claim";
// A lock beside a folder, as runs made them before their locks moved inside their
// folders; it never counts for the folder.
constexpr const char* kLockExtension = ".run";

#ifndef _WIN32
// Deeper than any folder a run makes; a tree planted deeper is not walked to the end.
constexpr int kMaxDepth = 200;

inline int openFolderAt(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The names in the folder open as `fd` ("." and ".." aside).
inline std::error_code namesIn(int fd, std::vector<std::string>& names) {
  // A folder this user may pass but not read is held without reading rights (O_PATH).
  if (const int fl = ::fcntl(fd, F_GETFL); fl >= 0 && (fl & O_PATH) != 0) return std::make_error_code(std::errc::permission_denied);
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return lastError();
  DIR* d = ::fdopendir(dup);
  if (!d) {
    const std::error_code ec = lastError();
    ::close(dup);
    return ec;
  }
  ::rewinddir(d);
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const std::error_code ec = errno ? lastError() : std::error_code{};
  ::closedir(d);
  return ec;
}

// Opens the folder `base` by the hold rule and lists its entries as they stand (on an
// error part-way, those read before it); false when it cannot be opened.
inline bool openAndList(const std::string& base, FileDescriptor& dir, std::vector<FolderEntry>& entries) {
  if (openFolderByRule(base, dir)) return false;
  (void)fileOps().listFolder(dir.fd(), base, entries);
  return true;
}

inline std::error_code emptyFolderAt(int fd, int depth, const char* except = nullptr);

// Removes the entry `name` of the folder open as `fd`, a folder with all it holds.
inline std::error_code removeEntryAt(int fd, const std::string& name, int depth) {
  struct stat st {};
  if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? std::error_code{} : lastError();
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) return lastError();
    return {};
  }
  if (depth >= kMaxDepth) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  FileDescriptor sub(openFolderAt(fd, name.c_str()));
  if (sub.fd() < 0) {
    // Swapped for something else meanwhile: that goes as itself.
    if (errno == ENOTDIR || errno == ELOOP) return removeEntryAt(fd, name, kMaxDepth);
    return errno == ENOENT ? std::error_code{} : lastError();
  }
  if (std::error_code ec = emptyFolderAt(sub.fd(), depth + 1)) return ec;
  if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return lastError();
  return {};
}

// Removes everything in the folder open as `fd` but the entry `except`, when given.
inline std::error_code emptyFolderAt(int fd, int depth, const char* except) {
  std::vector<std::string> names;
  std::error_code first = namesIn(fd, names);
  for (const std::string& name : names) {
    if (except && name == except) continue;
    if (std::error_code ec = removeEntryAt(fd, name, depth); ec && !first) first = ec;
  }
  return first;
}
#endif

}  // namespace nimbrel::detail
