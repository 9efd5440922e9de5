#include "config/runFolder.h"
#include "config/fileSystemCalls.h"
#include "config/fileUtil.h"
#include "config/textUtil.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nimbrel {

using namespace detail;


HeldFile& HeldFile::operator=(HeldFile&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void HeldFile::release() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void HeldFile::removeAndRelease(const std::string& path) noexcept {
#ifndef _WIN32
  if (fd_ >= 0 && sameFile(fd_, path)) ::unlink(path.c_str());
#else
  release();
  std::error_code ec;
  std::filesystem::remove(path, ec);
#endif
  release();
}

HeldFile createHeldFile(const std::string& path) {
  for (;;) {
    int fd = -1;
    if (std::error_code ec = fileOps().createFile(path, fd)) throwCode(ec, "cannot create", path);
#ifndef _WIN32
    // A clean-up may hold it for a moment: wait for that. A disk without locks gets an
    // unlocked file, which no clean-up can take either.
    int r;
    do r = ::flock(fd, LOCK_EX);
    while (r != 0 && errno == EINTR);
    if (r == 0 && !sameFile(fd, path)) {
      // A clean-up took it for a dead run's and removed it: make it again.
      ::close(fd);
      continue;
    }
#endif
    return HeldFile(fd);
  }
}

HeldFile createHeldSibling(const std::string& path, std::string& name) {
  for (int tries = 0;; ++tries) {
    name = temporarySibling(path);
    try {
      return createHeldFile(name);
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::file_exists || tries >= 100) throw;
    }
  }
}

HeldFile lockSharedFile(const std::string& path, bool& busy) {
  busy = false;
#ifndef _WIN32
  for (;;) {
    const int fd = openEitherWay(path, O_CREAT, 0666);
    if (fd < 0) throwErrno("cannot create the file", path);
    if (const std::error_code e = fileOps().lockFile(fd, path)) {
      ::close(fd);
      if (e == std::errc::operation_would_block) {
        busy = true;
        return {};
      }
      throwCode(e, "cannot lock the file", path);
    }
    // One taken on a file that a finishing run removed meanwhile does not count.
    if (sameFile(fd, path)) return HeldFile(fd);
    ::close(fd);
  }
#else
  (void)path;
  return {};
#endif
}

bool removeUnheldFile(const std::string& path) {
#ifndef _WIN32
  const int fd = openForLock(path);
  if (fd < 0) return false;
  bool removed = false;
  struct stat st {};
  // Held while it goes, so that its run, making it at this moment, makes it again.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && tryLock(fd) && sameFile(fd, path))
    removed = ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
#else
  (void)path;
  return false;
#endif
}

// ---- removal and folders that others may write ------------------------------------------

namespace {

#ifndef _WIN32
// The process's umask, read where the system tells it without setting it (another
// thread may be making files); else set and set back at once.
mode_t currentUmask() {
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::string userText(uid_t uid) { return "user " + std::to_string(static_cast<unsigned long>(uid)); }

// What an lstat found, for a message.
std::string describe(const struct stat& st, const std::string& path) {
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const std::string to = std::filesystem::read_symlink(path, ec).string();
    return "a link" + (ec ? std::string() : " to " + inQuotes(to)) + " of " + userText(st.st_uid);
  }
  if (S_ISDIR(st.st_mode)) return "a folder of " + userText(st.st_uid);
  if (S_ISREG(st.st_mode)) return "a file of " + userText(st.st_uid);
  return "a special file of " + userText(st.st_uid);
}

std::string plantedBelow(int fd, const std::string& path, int depth) {
  struct stat self {};
  if (::fstat(fd, &self) != 0) return path;
  // No one else adds anything from here on (also through a folder they hold open).
  if ((self.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::fchmod(fd, self.st_mode & 07755 & ~S_ISVTX) != 0) return path;
  if (depth >= kMaxDepth) return path;
  std::vector<std::string> names;
  if (namesIn(fd, names)) return path;
  for (const std::string& name : names) {
    const std::string at = path + name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return at;
    }
    if (st.st_uid != ::geteuid()) return at + " (" + describe(st, at) + ")";
    if (S_ISREG(st.st_mode)) continue;
    if (!S_ISDIR(st.st_mode)) return at + " (" + describe(st, at) + ")";
    FileDescriptor sub(openFolderAt(fd, name.c_str()));
    if (sub.fd() < 0) return at;
    if (std::string found = plantedBelow(sub.fd(), at + "/", depth + 1); !found.empty()) return found;
  }
  return {};
}
#endif

}  // namespace

FileDescriptor openOwnFolder(const std::string& given, std::string& found) {
  found.clear();
  const std::string path = withoutTrailingSlash(given);
#ifndef _WIN32
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    found = errno == ENOENT ? "nothing" : lastError().message();
    return {};
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    found = describe(st, path);
    return {};
  }
  FileDescriptor f(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!f.isOpen()) {
    found = lastError().message();
    return {};
  }
  if (std::string instead = whatStandsInstead(f, path); !instead.empty()) {
    found = instead;
    return {};
  }
  return f;
#else
  (void)path;
  return {};
#endif
}

std::string whatStandsInstead(const FileDescriptor& folder, const std::string& given) {
#ifndef _WIN32
  const std::string path = withoutTrailingSlash(given);
  if (!folder.isOpen()) return "no folder held";
  struct stat held {}, named {};
  if (::fstat(folder.fd(), &held) != 0) return lastError().message();
  if (::lstat(path.c_str(), &named) != 0) return errno == ENOENT ? "nothing" : lastError().message();
  if (!S_ISDIR(named.st_mode) || named.st_uid != ::geteuid()) return describe(named, path);
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) return "another folder of " + userText(named.st_uid);
  return {};
#else
  (void)folder, (void)given;
  return {};
#endif
}

std::error_code emptyHeldFolder(const FileDescriptor& folder) {
#ifndef _WIN32
  if (!folder.isOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
  return emptyFolderAt(folder.fd(), 0);
#else
  (void)folder;
  return std::make_error_code(std::errc::not_supported);
#endif
}

std::string plantedEntryIn(const FileDescriptor& folder, const std::string& path) {
#ifndef _WIN32
  if (!folder.isOpen()) return path;
  return plantedBelow(folder.fd(), withoutTrailingSlash(path) + "/", 0);
#else
  (void)folder, (void)path;
  return {};
#endif
}

std::string guardRunsFolder(const std::string& given) {
#ifndef _WIN32
  const std::string path = withoutTrailingSlash(given);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};  // made by the caller, or its error said there
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != ::geteuid()) return inQuotes(path + "/") + " is " + describe(st, path) + ", not a folder of this user";
    if (::stat(path.c_str(), &st) != 0) return {};
  }
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & S_ISVTX) == 0)
    (void)::chmod(path.c_str(), (st.st_mode & 07777) | S_ISVTX);
  return {};
#else
  (void)given;
  return {};
#endif
}

namespace {

// A runUniqueTag() name exactly, nothing else that happens to stand there.
bool isRunName(const std::string& name) {
  return name.rfind("tmp", 0) == 0 && name.find('.') == std::string::npos && hasRunTag("." + name);
}

}  // namespace

std::string RunFolder::whatStands() const { return whatStandsInstead(folder, path); }

std::string RunFolder::heldPath() const {
#ifdef __linux__
  if (folder.isOpen()) {
    const std::string link = "/proc/self/fd/" + std::to_string(folder.fd());
    struct stat through {}, held {};
    if (::stat(link.c_str(), &through) == 0 && ::fstat(folder.fd(), &held) == 0 && S_ISDIR(through.st_mode) &&
        through.st_dev == held.st_dev && through.st_ino == held.st_ino)
      return link + "/";
  }
#endif
  return path;
}

void RunFolder::remove() noexcept {
  if (path.empty()) return;
  scratch.end();
#ifndef _WIN32
  if (folder.isOpen()) {
    // Through the folder held: what its name gives now may be anything.
    const bool stillNamed = whatStands().empty();
    if (!emptyHeldFolder(folder) && stillNamed) ::rmdir(withoutTrailingSlash(path).c_str());
    folder.close();
  } else {
    (void)removeTreeNoFollow(path);
  }
#else
  (void)removeTreeNoFollow(path);
#endif
  // Should anything be left, the next clean-up finds a folder without its lock: a dead run's.
  lock.removeAndRelease(lockPath);
}

bool RunFolder::keep(const std::string& keptPath, std::error_code* why, std::error_code* notFlushed) noexcept {
  std::error_code ec, flushError;
  try {
    // Only the folder held takes the kept name.
    if (folder.isOpen() && !whatStands().empty()) throw FileError("cannot keep " + inQuotes(path), std::make_error_code(std::errc::operation_not_permitted));
    keepFolder(path, keptPath);
  } catch (const NamedButNotFlushed& e) {
    flushError = e.code();
  } catch (const FileError& e) {
    ec = e.code();
  } catch (...) {
    ec = std::make_error_code(std::errc::not_enough_memory);
  }
  if (why) *why = ec;
  if (notFlushed) *notFlushed = flushError;
  // Still the run's: its lock stays held, so no clean-up takes it while the run lives.
  if (ec) return false;
  scratch.end();
  lock.removeAndRelease(lockPath);
  path = withTrailingSlash(keptPath);
#ifndef _WIN32
  // Kept, it is no longer private to the run but its user's outputs: the umask's modes,
  // as everything it publishes has.
  if (folder.isOpen()) (void)::fchmod(folder.fd(), 0777 & ~currentUmask());
#endif
  return true;
}

RunFolder createRunFolder(const std::string& parent) {
  const std::string base = withTrailingSlash(parent);
  for (int tries = 0;; ++tries) {
    RunFolder f;
    const std::string tag = runUniqueTag();
    f.lockPath = base + tag + kLockExtension;
    // The lock first: a folder of a live run always has its lock held.
    try {
      f.lock = createHeldFile(f.lockPath);
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::file_exists && tries < 100) continue;
      throw;
    }
    std::error_code ec;
#ifndef _WIN32
    if (::mkdir((base + tag).c_str(), 0700) == 0) {
      std::string found;
      f.folder = openOwnFolder(base + tag, found);
      // Its user's alone whatever the umask.
      if (f.folder.isOpen() && ::fchmod(f.folder.fd(), 0700) == 0) {
        f.path = base + tag + "/";
        f.scratch = ScratchPaths(f.path);
        return f;
      }
      ec = f.folder.isOpen() ? lastError() : std::make_error_code(std::errc::operation_not_permitted);
      f.folder.close();
      ::rmdir((base + tag).c_str());
      f.lock.removeAndRelease(f.lockPath);
      throwCode(ec, "cannot create the folder", base + tag + "/");
    }
    if (errno != EEXIST) ec = lastError();
#else
    if (std::filesystem::create_directory(base + tag, ec)) {
      f.path = base + tag + "/";
      f.scratch = ScratchPaths(f.path);
      return f;
    }
#endif
    f.lock.removeAndRelease(f.lockPath);
    // A folder that stands already (a dead run's with this tag) is never entered.
    if (ec || tries >= 100) {
      if (!ec) ec = std::make_error_code(std::errc::file_exists);
      throwCode(ec, "cannot create the folder", base + tag + "/");
    }
  }
}

std::vector<std::string> removeStaleRunFolders(const std::string& parent,
                                               const std::function<bool(const std::string& folder)>& settle,
                                               const std::function<void(const std::string& folder)>& othersDeadRun) {
  namespace fs = std::filesystem;
  const std::string base = withTrailingSlash(parent);
  std::vector<std::string> removed;
  std::vector<std::string> locks, folders;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    const std::string name = it->path().filename().string();
    const std::string ext = kLockExtension;
    if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0 &&
        isRunName(name.substr(0, name.size() - ext.size()))) {
      locks.push_back(name);
      continue;
    }
    // A link is never followed: only what the run made itself goes.
    if (!it->is_directory(typeError) || it->is_symlink(typeError) || !isRunName(name)) continue;
    folders.push_back(name);
  }
  for (const std::string& name : folders) {
#ifndef _WIN32
    const std::string folder = base + name, lockPath = folder + kLockExtension;
    struct stat dirSt {}, lockSt {};
    if (::lstat(folder.c_str(), &dirSt) != 0 || !S_ISDIR(dirSt.st_mode)) continue;
    const bool lockStands = ::lstat(lockPath.c_str(), &lockSt) == 0;
    if (!lockStands && errno != ENOENT) continue;  // cannot tell: left alone
    // Another user's run, or a lock that is no run's of ours: never settled here.
    const bool ours = dirSt.st_uid == ::geteuid() && (!lockStands || (S_ISREG(lockSt.st_mode) && lockSt.st_uid == ::geteuid()));
    const int fd = lockStands ? openForLock(lockPath) : -1;
    if (lockStands && fd < 0) continue;
    // No lock at all: its run made the lock before the folder and removes it after.
    bool dead = fd < 0;
    if (fd >= 0) dead = tryLock(fd) && sameFile(fd, lockPath);
    if (dead && !ours) {
      if (othersDeadRun) {
        try {
          othersDeadRun(folder + "/");
        } catch (...) {
        }
      }
    } else if (dead) {
      bool remove = true;
      if (settle) {
        try {
          remove = settle(folder + "/");
        } catch (...) {
          remove = false;  // what it could not settle stays for another time
        }
      }
      if (remove && !removeTreeNoFollow(folder)) removed.push_back(folder);
      std::error_code typeError;
      const bool gone = !fs::exists(fs::symlink_status(folder, typeError));
      if (fd >= 0 && gone && sameFile(fd, lockPath)) ::unlink(lockPath.c_str());
    }
    if (fd >= 0) ::close(fd);
#endif
  }
  // Locks whose folder has gone (a run killed between the two).
  for (const auto& name : locks) {
    std::error_code e;
    if (fs::exists(fs::symlink_status(base + name.substr(0, name.size() - 4), e))) continue;
#ifndef _WIN32
    struct stat st {};
    if (::lstat((base + name).c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
#endif
    removeUnheldFile(base + name);
  }
  return removed;
}

}  // namespace nimbrel
