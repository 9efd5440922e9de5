#include "config/fileOps.h"
#include "config/fileSystemCalls.h"
#include "config/fileUtil.h"
#include "config/folderHold.h"
#include "config/textUtil.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nimbrel {

using namespace detail;

namespace {

// Copies the rest of `from` to the end of `to`: in the kernel (copy_file_range) where the
// system can, else read and written through `piece`. On failure, `reading` tells whether
// reading `from` gave the error.
std::error_code copyRest(int from, int to, std::span<char> piece, bool& reading) {
  reading = false;
#ifdef __linux__
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // Not offered for these files or on this system: both offsets stand where the copy
    // stopped, so the plain copy below goes on from there.
    if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM ||
        errno == ETXTBSY)
      break;
    return lastError();
  }
#endif
  for (;;) {
    const ssize_t got = ::read(from, piece.data(), piece.size());
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      reading = true;
      return lastError();
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, piece.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return lastError();
      }
      done += put;
    }
  }
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

std::error_code FileDescriptor::close() noexcept {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  // Not retried on EINTR: the descriptor is gone either way on this system.
  if (::close(fd) != 0 && errno != EINTR) return lastError();
  return {};
}

// ---- the system's calls -----------------------------------------------------------------

namespace {

// The folder that holds a path's last part, opened by the hold rule, and that part: what
// stands under the name is then looked at and used in one call.
struct AtPath {
  FileDescriptor folder;
  std::string leaf;
  std::error_code open(const std::string& path) {
    if (RuleRefusal r = openParentByRule(path, folder, leaf)) return r.code;
    return {};
  }
  // The same for a name whose entry is to be moved or given a second name: a link that
  // another user put there (in place of the caller's file) is not taken along.
  std::error_code openSource(const std::string& path) {
    if (std::error_code e = open(path)) return e;
    return othersLinkAt(folder.fd(), leaf);
  }
  int fd() const { return folder.fd(); }
  const char* name() const { return leaf.c_str(); }
};

}  // namespace

std::error_code FileOps::rename(const std::string& from, const std::string& to) {
#ifndef _WIN32
  AtPath a, b;
  if (std::error_code e = a.openSource(from)) return e;
  if (std::error_code e = b.open(to)) return e;
  if (::renameat(a.fd(), a.name(), b.fd(), b.name()) != 0) return lastError();
#else
  if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
#endif
  return {};
}

namespace {

#if defined(__linux__) && defined(RENAME_NOREPLACE) && defined(RENAME_EXCHANGE)
constexpr unsigned kNoReplace = RENAME_NOREPLACE, kExchange = RENAME_EXCHANGE;
#else
constexpr unsigned kNoReplace = 1, kExchange = 2;
#endif

// renameat2() with `flags`; not_supported where the system or the file system has no
// such rename (also for EPERM when `refusedByFilter`: some seccomp filters refuse it).
std::error_code renameWithFlags(const std::string& from, const std::string& to, unsigned flags, bool refusedByFilter) {
#if defined(__linux__) && defined(RENAME_NOREPLACE) && defined(RENAME_EXCHANGE)
  AtPath a, b;
  if (std::error_code e = a.openSource(from)) return e;
  if (std::error_code e = b.open(to)) return e;
  if (::renameat2(a.fd(), a.name(), b.fd(), b.name(), flags) == 0) return {};
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || (refusedByFilter && errno == EPERM))
    return std::make_error_code(std::errc::not_supported);
  return lastError();
#else
  (void)from, (void)to, (void)flags, (void)refusedByFilter;
  return std::make_error_code(std::errc::not_supported);
#endif
}

}  // namespace

std::error_code FileOps::exchange(const std::string& a, const std::string& b) {
  return renameWithFlags(a, b, kExchange, false);
}

std::error_code FileOps::renameNoReplace(const std::string& from, const std::string& to) {
  return renameWithFlags(from, to, kNoReplace, true);
}

std::error_code FileOps::link(const std::string& from, const std::string& to) {
#ifndef _WIN32
  AtPath a, b;
  if (std::error_code e = a.openSource(from)) return e;
  if (std::error_code e = b.open(to)) return e;
  if (::linkat(a.fd(), a.name(), b.fd(), b.name(), 0) != 0) return lastError();
#else
  if (::link(from.c_str(), to.c_str()) != 0) return lastError();
#endif
  return {};
}

std::error_code FileOps::unlink(const std::string& path) {
#ifndef _WIN32
  AtPath a;
  if (std::error_code e = a.open(path)) return e;
  if (::unlinkat(a.fd(), a.name(), 0) != 0) return lastError();
#else
  if (::unlink(path.c_str()) != 0) return lastError();
#endif
  return {};
}

std::error_code FileOps::removeTree(const std::string& path) { return removeTreeNoFollow(path); }

namespace {

std::error_code syncDescriptor(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // What cannot be synchronised (not on a disk, a file system without it) has nothing
    // to put there.
    if (errno == EINVAL || errno == EOPNOTSUPP) return {};
    return lastError();
  }
  return {};
}

}  // namespace

std::error_code FileOps::flushFile(int fd) { return syncDescriptor(fd); }

std::error_code FileOps::flushFolder(const std::string& path) {
#ifndef _WIN32
  FileDescriptor dir;
  if (RuleRefusal r = openFolderByRule(path, dir)) return r.code;
  // A folder this user may pass or write but not read is reached only, and cannot be
  // flushed.
  if ((::fcntl(dir.fd(), F_GETFL) & O_PATH) != 0) return {};
  return syncDescriptor(dir.fd());
#else
  (void)path;
  return {};
#endif
}

std::error_code FileOps::createFile(const std::string& path, int& fd) {
  fd = -1;
  FileDescriptor made;
  if (std::error_code e = openFileByRule(path, O_RDWR | O_CREAT | O_EXCL, 0666, made)) return e;
  fd = made.release();
  return {};
}

namespace {

// Why a name to be appended to was refused: what stands there. Each compares equal to
// the system's condition for it, so callers may test for a link or a folder.
enum class NotRegular { link = 1, folder, other, hardLinked };

class NotRegularCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "nimbrel.notRegular"; }
  std::string message(int v) const override {
    switch (static_cast<NotRegular>(v)) {
      case NotRegular::link:
        return "it is a symbolic link, which is not followed";
      case NotRegular::folder:
        return "it is a folder, not a file";
      case NotRegular::hardLinked:
        return "it has more than one name (a hard link) in a folder that others may write, and is not written "
               "through: remove it, or give it a single name";
      default:
        return "it is not a regular file (a device, a pipe or a socket)";
    }
  }
  std::error_condition default_error_condition(int v) const noexcept override {
    switch (static_cast<NotRegular>(v)) {
      case NotRegular::link:
        return std::errc::too_many_symbolic_link_levels;
      case NotRegular::folder:
        return std::errc::is_a_directory;
      case NotRegular::hardLinked:
        return std::errc::too_many_links;
      default:
        return std::errc::invalid_argument;
    }
  }
};

std::error_code notRegular(NotRegular what) {
  static const NotRegularCategory category;
  return {static_cast<int>(what), category};
}

}  // namespace

std::error_code FileOps::openForAppending(const std::string& path, int& fd) {
  fd = -1;
  // Not blocking: a pipe planted under the name must not hold the caller until someone
  // reads it; no terminal becomes ours.
  AtPath at;
  if (std::error_code e = at.open(path)) return e;
  const int opened = ::openat(at.fd(), at.name(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                              0666);
  if (opened < 0) {
    if (errno == ELOOP) return notRegular(NotRegular::link);
    if (errno == EISDIR) return notRegular(NotRegular::folder);
    // A pipe nobody reads.
    if (errno == ENXIO) return notRegular(NotRegular::other);
    return lastError();
  }
  FileDescriptor held(opened);
  struct stat st {};
  if (::fstat(opened, &st) != 0) return lastError();
  if (S_ISDIR(st.st_mode)) return notRegular(NotRegular::folder);
  if (!S_ISREG(st.st_mode)) return notRegular(NotRegular::other);
  // Another name of it elsewhere (someone else's file, where the system lets any user
  // link to it) would have this write there.
  if (st.st_nlink > 1 && writableByOthers(at.fd())) return notRegular(NotRegular::hardLinked);
  const int flags = ::fcntl(opened, F_GETFL);
  if (flags < 0 || ::fcntl(opened, F_SETFL, flags & ~O_NONBLOCK) != 0) return lastError();
  fd = held.release();
  return {};
}

std::error_code FileOps::copyData(int from, int to) {
  std::vector<char> piece(1 << 16);
  bool reading = false;
  return copyRest(from, to, piece, reading);
}

std::error_code FileOps::writeData(int fd, std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    done += static_cast<size_t>(put);
  }
  return {};
}

std::error_code FileOps::lockFile(int fd, const std::string& path) {
  (void)path;
#ifndef _WIN32
  if (!tryLock(fd)) return lastError();
#else
  (void)fd;
#endif
  return {};
}

#ifndef _WIN32
namespace {

FolderEntry::Type typeOf(mode_t mode) {
  if (S_ISLNK(mode)) return FolderEntry::link;
  if (S_ISDIR(mode)) return FolderEntry::folder;
  if (S_ISREG(mode)) return FolderEntry::file;
  return FolderEntry::other;
}

}  // namespace
#endif

std::error_code FileOps::listFolder(int fd, const std::string& path, std::vector<FolderEntry>& entries) {
  (void)path;
#ifndef _WIN32
  std::vector<std::string> names;
  if (std::error_code ec = namesIn(fd, names)) return ec;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return lastError();
    }
    entries.push_back(FolderEntry{name, typeOf(st.st_mode)});
  }
  return {};
#else
  (void)fd, (void)entries;
  return std::make_error_code(std::errc::not_supported);
#endif
}

namespace {

class StandingCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "standing"; }
  std::string message(int e) const override {
    switch (static_cast<StandingError>(e)) {
      case StandingError::link: return "a link, which is not followed";
      case StandingError::notFolder: return "not a folder";
      case StandingError::notRegularFile: return "not a regular file";
      case StandingError::replaced: return "no longer the folder this run made";
      case StandingError::othersLink:
        return "a link that another user made in a folder that others may write or that another user owns, which "
               "is not followed (put the folder itself there, or name where it leads in the settings)";
    }
    return "not what was expected";
  }
};

}  // namespace

const std::error_category& standingCategory() {
  static const StandingCategory category;
  return category;
}

std::error_code make_error_code(StandingError e) { return {static_cast<int>(e), standingCategory()}; }

std::string standingText(const std::string& path, std::error_code why) {
  if (why.category() == standingCategory()) return inQuotes(path) + " is " + why.message();
  return inQuotes(path) + ": " + why.message();
}

namespace {
FileOps systemOps;
std::atomic<FileOps*> currentOps{&systemOps};
}  // namespace

FileOps& fileOps() { return *currentOps.load(); }
void setFileOps(FileOps* ops) { currentOps.store(ops ? ops : &systemOps); }


}  // namespace nimbrel
