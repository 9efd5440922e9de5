#include "config/fileUtil.h"
#include "config/textUtil.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <cctype>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <process.h>
#endif

namespace nimbrel {

NamedButNotFlushed::NamedButNotFlushed(const std::string& path, std::error_code code)
    : std::runtime_error(inQuotes(path) + " took its name, but its folder could not be flushed: " + code.message()),
      path_(path),
      code_(code) {}

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + inQuotes(path) + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + inQuotes(path));
  return ss.str();
}

namespace {

// This machine's name as it may stand in a file name: letters, digits and "-" only, so
// that a run tag reads back unambiguously.
std::string hostTag() {
  std::string host;
#ifndef _WIN32
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) host = name;
#else
  if (const char* n = std::getenv("COMPUTERNAME")) host = n;
#endif
  std::string out;
  for (char c : host) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') out += c;
    if (out.size() >= 40) break;
  }
  return out.empty() ? "host" : out;
}

long processId() {
#ifndef _WIN32
  return static_cast<long>(::getpid());
#else
  return static_cast<long>(_getpid());
#endif
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

[[noreturn]] void throwErrno(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + inQuotes(path));
}

std::error_code lastError() { return {errno, std::generic_category()}; }

#ifndef _WIN32

// Opens `path` (not following a link, `flags` added) for reading and writing where this
// user may, else for either alone: a lock or a flush needs no more, and a file that
// another member of the group made may be open to us only so (some network file systems
// lock only files open for writing, so that comes first).
int openEitherWay(const std::string& path, int flags, mode_t mode = 0) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | flags, mode);
  const int first = errno;
  for (const int access : {O_RDONLY, O_WRONLY}) {
    if (fd >= 0 || (errno != EACCES && errno != EROFS && errno != EPERM)) break;
    fd = ::open(path.c_str(), access | O_CLOEXEC | O_NOFOLLOW | (flags & ~O_CREAT));
  }
  // Gone meanwhile: the first refusal says more.
  if (fd < 0 && errno == ENOENT) errno = first;
  return fd;
}
#endif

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

void appendFileContents(int source, int target, const std::string& sourceName, const std::string& targetName) {
  auto fail = [&](std::error_code ec) {
    throw std::system_error(ec, "cannot append " + inQuotes(sourceName) + " to " + inQuotes(targetName));
  };
  // Not O_APPEND: the kernel copy refuses a target opened for appending.
  if (::lseek(source, 0, SEEK_SET) < 0 || ::lseek(target, 0, SEEK_END) < 0) fail(lastError());
  if (std::error_code ec = fileOps().copyData(source, target)) fail(ec);
}

namespace {

// Drawn once per process: two processes of one number (two process namespaces, two
// machines of one name) still tag differently.
std::string processNonce() {
  std::random_device rd;
  const unsigned v = rd() ^ (static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) *
                             2654435761u);
  char text[9];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

}  // namespace

std::string runUniqueTag() {
  static std::atomic<unsigned> counter{0};
  static const std::string who = hostTag() + "_" + processNonce();
  return "tmp" + std::to_string(processId()) + "@" + who + "_" + std::to_string(counter++);
}

std::string temporarySibling(const std::string& path) { return path + "." + runUniqueTag(); }

bool hasRunTag(std::string_view name) {
  // ".tmp<pid>[@<host>]_<n>" followed by the end or a "."; older runs wrote no host.
  for (size_t at = name.find(".tmp"); at != std::string_view::npos; at = name.find(".tmp", at + 1)) {
    std::string_view rest = name.substr(at + 4);
    const size_t end = std::min(rest.find('.'), rest.size());
    const std::string_view tag = rest.substr(0, end);
    const size_t under = tag.rfind('_');
    if (under == std::string_view::npos || !allDigits(tag.substr(under + 1))) continue;
    const std::string_view who = tag.substr(0, under);
    const size_t atSign = who.find('@');
    const std::string_view pid = who.substr(0, atSign);
    if (!allDigits(pid) || pid.size() > 9) continue;
    return true;
  }
  return false;
}

namespace {

[[noreturn]] void throwCode(std::error_code ec, const std::string& what, const std::string& path) {
  throw std::system_error(ec, what + " " + inQuotes(path));
}

#ifndef _WIN32
// The file open as `fd` is the one standing at `path` now.
bool sameFile(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
         held.st_dev == named.st_dev;
}

// Opens an existing file to test or take its lock.
int openForLock(const std::string& path) { return openEitherWay(path, O_NONBLOCK); }

// Takes the lock without waiting; true when taken.
bool tryLock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}
#endif

}  // namespace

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

namespace {

constexpr std::string_view kClaimExtension = ".claim";
// The lock beside a folder of a live run (a private folder, a copy being made).
constexpr const char* kLockExtension = ".run";

// A dead run's claim record (see moveToNewName): its placeholder goes when it still
// stands empty, nothing moved onto it, and then the record. The paths removed go to
// `removed`.
void removeDeadClaim(const std::string& record, std::vector<std::string>& removed) {
#ifndef _WIN32
  const int fd = openForLock(record);
  if (fd < 0) return;
  if (tryLock(fd) && sameFile(fd, record)) {
    char text[64] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    unsigned long long dev = 0, ino = 0;
    const bool identified = n > 0 && std::sscanf(text, "%llu %llu", &dev, &ino) == 2;
    const std::string claimed = record.substr(0, record.rfind(".tmp"));
    struct stat st {}, rec {};
    bool placeholder = ::lstat(claimed.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
    if (placeholder && identified) {
      placeholder = st.st_dev == dev && st.st_ino == ino;
    } else if (placeholder) {
      // Killed before it could note the placeholder: one made no earlier than the record.
      placeholder = ::fstat(fd, &rec) == 0 && (st.st_mtim.tv_sec > rec.st_mtim.tv_sec ||
                                               (st.st_mtim.tv_sec == rec.st_mtim.tv_sec &&
                                                st.st_mtim.tv_nsec >= rec.st_mtim.tv_nsec));
    }
    if (placeholder && ::unlink(claimed.c_str()) == 0) removed.push_back(claimed);
    if (::unlink(record.c_str()) == 0) removed.push_back(record);
  }
  ::close(fd);
#else
  (void)record;
  (void)removed;
#endif
}

// A dead run's copy of a folder (see moveIntoPlace): its lock "<folder>.run" stands and
// nobody holds it. One without a lock is not this kind and stays.
void removeDeadFolderCopy(const std::string& dir, std::vector<std::string>& removed) {
#ifndef _WIN32
  const std::string lockPath = dir + kLockExtension;
  const int fd = openForLock(lockPath);
  if (fd < 0) return;
  if (tryLock(fd) && sameFile(fd, lockPath)) {
    const std::error_code ec = removeTreeNoFollow(dir);
    if (!ec) {
      removed.push_back(dir);
      ::unlink(lockPath.c_str());
    }
  }
  ::close(fd);
#else
  (void)dir;
  (void)removed;
#endif
}

}  // namespace

std::vector<std::string> removeStaleTemporaryFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed, files, dirs;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_symlink(typeError) || !hasRunTag(it->path().filename().string())) continue;
    if (it->is_directory(typeError))
      dirs.push_back(it->path().string());
    else if (it->is_regular_file(typeError))
      files.push_back(it->path().string());
  }
  // Folders first: their locks are run-tagged files themselves.
  for (const auto& dir : dirs) removeDeadFolderCopy(dir, removed);
  for (const auto& path : files) {
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    if (path.ends_with(kClaimExtension))
      removeDeadClaim(path, removed);
    else if (removeUnheldFile(path))
      removed.push_back(path);
  }
  return removed;
}

void removeStaleTemporaryFilesIfDue(const std::string& folder, std::chrono::steady_clock::time_point now) {
  // A process publishes into many folders, often again and again into one, and lives
  // for days (the desktop program, the live service): runs that die meanwhile leave
  // their temporaries, so a folder is looked through again once its last look is old.
  static std::mutex lock;
  static std::map<std::string, std::chrono::steady_clock::time_point> lastLook;
  std::string key = folder;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  {
    std::lock_guard<std::mutex> g(lock);
    const auto it = lastLook.find(key);
    if (it != lastLook.end() && now >= it->second && now - it->second < kStaleLookInterval) return;
    lastLook[key] = now;
  }
  removeStaleTemporaryFiles(key);
}

namespace {

std::mutex scratchLock;
std::multiset<std::string> scratchPrefixes;
std::atomic<int> scratchCount{0};

std::string normalPath(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

}  // namespace

ScratchPaths::ScratchPaths(const std::string& prefix) : prefix_(normalPath(prefix)) {
  std::lock_guard<std::mutex> g(scratchLock);
  scratchPrefixes.insert(prefix_);
  ++scratchCount;
}

ScratchPaths& ScratchPaths::operator=(ScratchPaths&& o) noexcept {
  if (this != &o) {
    end();
    prefix_ = std::move(o.prefix_);
    o.prefix_.clear();
  }
  return *this;
}

void ScratchPaths::end() noexcept {
  if (prefix_.empty()) return;
  std::lock_guard<std::mutex> g(scratchLock);
  if (auto it = scratchPrefixes.find(prefix_); it != scratchPrefixes.end()) {
    scratchPrefixes.erase(it);
    --scratchCount;
  }
  prefix_.clear();
}

bool isScratchPath(const std::string& path) {
  if (scratchCount.load() == 0) return false;
  const std::string p = normalPath(path);
  std::lock_guard<std::mutex> g(scratchLock);
  for (const std::string& prefix : scratchPrefixes)
    if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// ---- removal and folders that others may write ------------------------------------------

namespace {

#ifndef _WIN32
// Deeper than any folder a run makes; a tree planted deeper is not walked to the end.
constexpr int kMaxDepth = 200;

int openFolderAt(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The names in the folder open as `fd` ("." and ".." aside).
std::error_code namesIn(int fd, std::vector<std::string>& names) {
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

std::error_code emptyFolderAt(int fd, int depth);

// Removes the entry `name` of the folder open as `fd`, a folder with all it holds.
std::error_code removeEntryAt(int fd, const std::string& name, int depth) {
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

std::error_code emptyFolderAt(int fd, int depth) {
  std::vector<std::string> names;
  std::error_code first = namesIn(fd, names);
  for (const std::string& name : names)
    if (std::error_code ec = removeEntryAt(fd, name, depth); ec && !first) first = ec;
  return first;
}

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

std::error_code removeTreeNoFollow(const std::string& given) {
  const std::string path = withoutTrailingSlash(given);
#ifndef _WIN32
  return removeEntryAt(AT_FDCWD, path, 0);
#else
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec;
#endif
}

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


namespace {

namespace fs = std::filesystem;

// The folder that holds `path` (a file, or a folder with or without its final "/").
std::string parentFolder(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : p.substr(0, slash);
}

void flushFolderOrThrow(const std::string& folder) {
  if (std::error_code ec = fileOps().flushFolder(folder)) throwCode(ec, "cannot flush the folder", folder);
}

// After a rename that gave `named` its name: the folder holding it goes on the device.
// A failure here is no failed move, the name is taken.
void flushFolderOfNamed(const std::string& named) {
  if (std::error_code ec = fileOps().flushFolder(parentFolder(named))) throw NamedButNotFlushed(named, ec);
}

// Puts the closed file at `path` on the device; a link is moved as it is.
void flushFileOrThrow(const std::string& path) {
  FileDescriptor f(openEitherWay(path, O_NONBLOCK));
  if (f.fd() < 0) {
    if (errno == ELOOP) return;
    throwErrno("cannot flush", path);
  }
  if (std::error_code ec = fileOps().flushFile(f.fd())) throwCode(ec, "cannot flush", path);
}

void flushTreeOrThrow(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st))
      flushTreeOrThrow(it->path());
    else if (fs::is_regular_file(st))
      flushFileOrThrow(it->path().string());
  }
  if (ec) throwCode(ec, "cannot read", folder.string());
  flushFolderOrThrow(folder.string());
}

// A copy of `from` in a new file beside `to` (flushed where `durable`), held while it is
// there; returns its name. Throws std::system_error whose code is the system's reason.
std::string copyBeside(const std::string& from, const std::string& to, HeldFile& held, bool durable) {
  FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd() < 0) throwErrno("cannot read", from);
  std::string tmp;
  held = createHeldSibling(to, tmp);
  std::error_code ec = fileOps().copyData(in.fd(), held.fd());
  if (!ec && durable) ec = fileOps().flushFile(held.fd());
  if (ec) {
    held.removeAndRelease(tmp);
    throwCode(ec, "cannot write", tmp);
  }
  return tmp;
}

// A whole copy of `from` beside `to` (flushed where `durable`) takes the name `to`, then
// the folder is flushed; no copy is left on a failure.
void copyIntoPlace(const std::string& from, const std::string& to, bool durable) {
  HeldFile held;
  const std::string tmp = copyBeside(from, to, held, durable);
  if (std::error_code e = fileOps().rename(tmp, to)) {
    held.removeAndRelease(tmp);
    throwCode(e, "cannot rename", tmp);
  }
  if (durable) flushFolderOfNamed(to);
}

}  // namespace

void flushTree(const std::string& folder) {
  try {
    flushTreeOrThrow(folder);
  } catch (const std::system_error& e) {
    throw FileError("cannot flush " + inQuotes(folder), e.code());
  }
}

void keepFolder(const std::string& folder, const std::string& keptPath) {
  std::string from = folder;
  while (from.size() > 1 && from.back() == '/') from.pop_back();
  try {
    flushTreeOrThrow(from);
  } catch (const std::system_error& e) {
    throw FileError("cannot keep " + inQuotes(from) + " as " + inQuotes(keptPath), e.code());
  }
  if (std::error_code ec = fileOps().rename(from, keptPath))
    throw FileError("cannot keep " + inQuotes(from) + " as " + inQuotes(keptPath), ec);
  flushFolderOfNamed(keptPath);
}

void writeFileAtomically(const std::string& path, const std::string& content) {
  const bool durable = !isScratchPath(path);
  std::string tmp;
  HeldFile held;
  try {
    if (durable) removeStaleTemporaryFilesIfDue(parentFolder(path));
    held = createHeldSibling(path, tmp);
  } catch (const std::system_error& e) {
    throw FileError("cannot write " + inQuotes(path), e.code());
  }
  std::error_code ec = fileOps().writeData(held.fd(), content);
  if (!ec && durable) ec = fileOps().flushFile(held.fd());
  if (ec) {
    held.removeAndRelease(tmp);
    throw FileError("cannot write " + inQuotes(path), ec);
  }
  if (ec = fileOps().rename(tmp, path); ec) {
    held.removeAndRelease(tmp);
    throw FileError("cannot replace " + inQuotes(path), ec);
  }
  if (durable) flushFolderOfNamed(path);
}

void copyFileAtomically(const std::string& from, const std::string& to) {
  const bool durable = !isScratchPath(to);
  try {
    if (durable) removeStaleTemporaryFilesIfDue(parentFolder(to));
    copyIntoPlace(from, to, durable);
  } catch (const std::system_error& e) {
    throw FileError("cannot copy " + inQuotes(from) + " to " + inQuotes(to), e.code());
  }
}


std::string numberedName(const std::string& path, int n) {
  if (n <= 1) return path;
  const size_t slash = path.find_last_of("/\\");
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  // A leading dot ("/x/.hidden") names the file, it opens no extension.
  if (dot == std::string::npos || dot <= nameStart) dot = path.size();
  return path.substr(0, dot) + "_" + std::to_string(n) + path.substr(dot);
}

namespace {

// Far more numbered names than any folder holds; the bound keeps a broken file system
// (every create failing with EEXIST) from looping for ever.
constexpr int kMaxNumberedNames = 100000;

}  // namespace

NewFile createNewFile(const std::string& path) {
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    const std::string name = numberedName(path, n);
    int fd = -1;
    const std::error_code ec = fileOps().createFile(name, fd);
    if (!ec) return NewFile{name, FileDescriptor(fd)};
    if (ec != std::errc::file_exists) throw std::runtime_error("cannot create " + inQuotes(name) + ": " + ec.message());
  }
  throw std::runtime_error("cannot create " + inQuotes(path) + ": every numbered name is taken");
}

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

std::error_code openForAppending(const std::string& path, FileDescriptor& file) {
  file.close();
  int fd = -1;
  if (std::error_code ec = fileOps().openForAppending(path, fd)) return ec;
  file = FileDescriptor(fd);
  return {};
}

std::error_code writeAndClose(FileDescriptor& file, std::string_view bytes) {
  std::error_code ec = fileOps().writeData(file.fd(), bytes);
  if (std::error_code closed = file.close(); !ec) ec = closed;
  return ec;
}

std::optional<unsigned> linkOfAnotherUser(const std::string& path) {
  const std::string name = withoutTrailingSlash(path);
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid == ::geteuid()) return std::nullopt;
  return static_cast<unsigned>(st.st_uid);
}

bool DescriptorWriter::write(std::string_view bytes) {
  if (error_) return false;
  if (buffer_.size() + bytes.size() <= capacity_) {
    buffer_.append(bytes);
    return true;
  }
  if (!flush()) return false;
  if (bytes.size() <= capacity_) {
    buffer_.append(bytes);
    return true;
  }
  error_ = fileOps().writeData(fd_, bytes);
  return !error_;
}

bool DescriptorWriter::flush() {
  if (error_) return false;
  if (buffer_.empty()) return true;
  error_ = fileOps().writeData(fd_, buffer_);
  buffer_.clear();
  return !error_;
}

bool DescriptorWriter::finish() {
  const bool ok = flush();
  fd_ = -1;
  buffer_.clear();
  buffer_.shrink_to_fit();
  return ok;
}

namespace {

// Copies the folder `from` with all it holds to the new folder `to`, each file and
// folder flushed where `durable`; throws std::system_error whose code is the system's
// reason.
void copyTree(const fs::path& from, const fs::path& to, bool durable) {
  std::error_code ec;
  if (!fs::create_directory(to, ec)) throwCode(ec ? ec : std::make_error_code(std::errc::file_exists), "cannot create", to.string());
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = to / it->path().filename();
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      copyTree(it->path(), target, durable);
    } else if (fs::is_symlink(st)) {
      fs::copy_symlink(it->path(), target, ec);
      if (ec) throwCode(ec, "cannot write", target.string());
    } else if (fs::is_regular_file(st)) {
      FileDescriptor in(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC));
      if (in.fd() < 0) throwErrno("cannot read", it->path().string());
      int made = -1;
      if (std::error_code e = fileOps().createFile(target.string(), made)) throwCode(e, "cannot create", target.string());
      FileDescriptor out(made);
      if (std::error_code e = fileOps().copyData(in.fd(), out.fd())) throwCode(e, "cannot write", target.string());
      if (durable)
        if (std::error_code e = fileOps().flushFile(out.fd())) throwCode(e, "cannot write", target.string());
      if (std::error_code e = out.close()) throwCode(e, "cannot write", target.string());
    }
  }
  if (ec) throwCode(ec, "cannot read", from.string());
  if (durable) flushFolderOrThrow(to.string());
}

// Both lie on one device as far as the system tells; a rename may still refuse (an
// overlay's lower layer), which the callers meet as across devices.
bool onOneDevice(const std::string& from, const std::string& toFolder) {
  struct stat a {}, b {};
  if (::lstat(from.c_str(), &a) != 0 || ::stat(toFolder.c_str(), &b) != 0) return true;
  return a.st_dev == b.st_dev;
}

bool linksUnsupported(std::error_code ec) {
  return ec == std::errc::operation_not_permitted || ec == std::errc::operation_not_supported ||
         ec == std::errc::not_supported || ec == std::errc::function_not_supported;
}

enum class Claim { made, acrossDevices, noLinks };

// Gives `from` the first free numbered name of `to` in `name`, never replacing one: a
// rename that refuses to, else a hard link (`linked`: `from` then still stands too).
Claim claimFreeName(const std::string& from, const std::string& to, std::string& name, bool& linked) {
  FileOps& ops = fileOps();
  bool noReplace = true;
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    name = numberedName(to, n);
    std::error_code ec;
    if (noReplace) {
      ec = ops.renameNoReplace(from, name);
      if (!ec) {
        linked = false;
        return Claim::made;
      }
      if (ec == std::errc::not_supported) noReplace = false;
    }
    if (!noReplace) {
      ec = ops.link(from, name);
      if (!ec) {
        linked = true;
        return Claim::made;
      }
      if (linksUnsupported(ec)) return Claim::noLinks;
    }
    if (ec == std::errc::file_exists) continue;
    if (ec == std::errc::cross_device_link) return Claim::acrossDevices;
    throwCode(ec, "cannot move to", name);
  }
  throwCode(std::make_error_code(std::errc::file_exists), "cannot move to", to);
}

// Where neither works: an empty placeholder takes the name exclusively and `from` is
// renamed onto it. A held record beside it ("<name>.<tag>.claim", holding the
// placeholder's device and inode) lets a clean-up tell a dead run's placeholder from any
// other file of that name.
std::string claimWithPlaceholder(const std::string& from, const std::string& to, Claim& how, bool durable) {
  FileOps& ops = fileOps();
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    const std::string name = numberedName(to, n);
    const std::string recordName = name + "." + runUniqueTag() + std::string(kClaimExtension);
    HeldFile record = createHeldFile(recordName);
    int made = -1;
    std::error_code ec = ops.createFile(name, made);
    FileDescriptor placeholder(made);
    if (ec == std::errc::file_exists) {
      record.removeAndRelease(recordName);
      continue;
    }
    struct stat st {};
    if (!ec && ::fstat(placeholder.fd(), &st) != 0) ec = lastError();
    if (!ec) ec = ops.writeData(record.fd(), std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n");
    if (!ec) ec = ops.rename(from, name);
    if (ec) {
      if (placeholder.fd() >= 0 && sameFile(placeholder.fd(), name)) ops.unlink(name);
      record.removeAndRelease(recordName);
      if (ec == std::errc::cross_device_link) {
        how = Claim::acrossDevices;
        return {};
      }
      throwCode(ec, "cannot move to", name);
    }
    // The name holds `from` now, so the record has nothing left to tell.
    record.removeAndRelease(recordName);
    how = Claim::made;
    if (durable) flushFolderOfNamed(name);
    return name;
  }
  throwCode(std::make_error_code(std::errc::file_exists), "cannot move to", to);
}

// `from` (flushed where `durable`, in the target's folder or on its device) under the
// first free numbered name of `to`; the folder is flushed before `from`'s own name goes.
// Where that flush fails, a second name of `from` stays unless `fromIsCopy` (only a copy
// of ours).
std::string claimInPlace(const std::string& from, const std::string& to, Claim& how, bool fromIsCopy, bool durable) {
  std::string name;
  bool linked = false;
  how = claimFreeName(from, to, name, linked);
  if (how == Claim::noLinks) return claimWithPlaceholder(from, to, how, durable);
  if (how != Claim::made) return {};
  try {
    if (durable) flushFolderOfNamed(name);
  } catch (const NamedButNotFlushed&) {
    if (linked && fromIsCopy) fileOps().unlink(from);
    throw;
  }
  if (linked) fileOps().unlink(from);
  return name;
}

}  // namespace

void moveIntoPlace(const std::string& from, const std::string& to) {
  const std::string toFolder = parentFolder(to);
  const bool durable = !isScratchPath(to);
  std::error_code typeError;
  const bool folder = fs::is_directory(fs::symlink_status(from, typeError));
  FileOps& ops = fileOps();
  std::error_code ec = std::make_error_code(std::errc::cross_device_link);
  try {
    if (durable) removeStaleTemporaryFilesIfDue(toFolder);
    if (onOneDevice(from, toFolder)) {
      // What takes the final name is on the device first.
      if (durable && folder)
        flushTreeOrThrow(from);
      else if (durable)
        flushFileOrThrow(from);
      ec = ops.rename(from, to);
    }
  } catch (const std::system_error& e) {
    throw FileError("cannot move " + inQuotes(from) + " to " + inQuotes(to), e.code());
  }
  if (!ec) {
    if (durable) flushFolderOfNamed(to);
    return;
  }
  if (ec != std::errc::cross_device_link) throw FileError("cannot move " + inQuotes(from) + " to " + inQuotes(to), ec);
  // Another device: a whole copy beside the target takes its place, then the original goes.
  try {
    if (folder) {
      // Held through a lock beside it, made first, so that a dead run's copy goes with
      // the next clean-up of the folder and a live one's never does.
      const std::string tmp = temporarySibling(to);
      const std::string lockPath = tmp + kLockExtension;
      HeldFile lock = createHeldFile(lockPath);
      try {
        copyTree(from, tmp, durable);
        if (std::error_code e = ops.rename(tmp, to)) throwCode(e, "cannot rename", tmp);
      } catch (const std::system_error&) {
        (void)removeTreeNoFollow(tmp);
        lock.removeAndRelease(lockPath);
        throw;
      }
      lock.removeAndRelease(lockPath);
      if (durable) flushFolderOfNamed(to);
      ops.removeTree(from);
    } else {
      copyIntoPlace(from, to, durable);
      ops.unlink(from);
    }
  } catch (const std::system_error& e) {
    throw FileError("cannot copy " + inQuotes(from) + " to " + inQuotes(to), e.code());
  }
}

std::string moveToNewName(const std::string& from, const std::string& to) {
  const std::string toFolder = parentFolder(to);
  const bool durable = !isScratchPath(to);
  try {
    if (durable) removeStaleTemporaryFilesIfDue(toFolder);
    Claim how = Claim::acrossDevices;
    if (onOneDevice(from, toFolder)) {
      if (durable) flushFileOrThrow(from);
      const std::string name = claimInPlace(from, to, how, false, durable);
      if (how != Claim::acrossDevices) return name;
    }
    // Another device: a flushed copy beside the target claims the name, then the
    // original goes.
    HeldFile held;
    const std::string tmp = copyBeside(from, to, held, durable);
    std::string name;
    try {
      name = claimInPlace(tmp, to, how, true, durable);
      if (how == Claim::acrossDevices) throwCode(std::make_error_code(std::errc::cross_device_link), "cannot move to", to);
    } catch (const std::system_error&) {
      held.removeAndRelease(tmp);
      throw;
    }
    fileOps().unlink(from);
    return name;
  } catch (const std::system_error& e) {
    throw FileError("cannot move " + inQuotes(from) + " to " + inQuotes(to), e.code());
  }
}

// ---- the system's calls -----------------------------------------------------------------

std::error_code FileOps::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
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
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0) return {};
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
  if (::link(from.c_str(), to.c_str()) != 0) return lastError();
  return {};
}

std::error_code FileOps::unlink(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return lastError();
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
  FileDescriptor dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder this user may write to but not read cannot be opened to flush it.
  if (dir.fd() < 0) return errno == EACCES ? std::error_code{} : lastError();
  return syncDescriptor(dir.fd());
}

std::error_code FileOps::createFile(const std::string& path, int& fd) {
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return lastError();
  return {};
}

namespace {

// Why a name to be appended to was refused: what stands there. Each compares equal to
// the system's condition for it, so callers may test for a link or a folder.
enum class NotRegular { link = 1, folder, other };

class NotRegularCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "nimbrel.notRegular"; }
  std::string message(int v) const override {
    switch (static_cast<NotRegular>(v)) {
      case NotRegular::link:
        return "it is a symbolic link, which is not followed";
      case NotRegular::folder:
        return "it is a folder, not a file";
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
  const int opened = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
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

// What a refused open without following links met at `name` in `dirFd`.
std::error_code standingOf(int dirFd, const char* name, std::error_code opened, bool wantFolder) {
  struct stat st {};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return opened;
  if (S_ISLNK(st.st_mode)) return StandingError::link;
  if (wantFolder && !S_ISDIR(st.st_mode)) return StandingError::notFolder;
  if (!wantFolder && !S_ISREG(st.st_mode)) return StandingError::notRegularFile;
  return opened;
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

std::error_code openFolderBelow(const std::string& base, const std::string& below, FileDescriptor& folder,
                                std::string& at) {
#ifndef _WIN32
  at = base;
  FileDescriptor held(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held.isOpen()) return lastError();
  return openFolderBelow(held, base, below, folder, at);
#else
  (void)below, (void)folder;
  at = base;
  return std::make_error_code(std::errc::not_supported);
#endif
}

std::error_code openFolderBelow(const FileDescriptor& base, const std::string& baseName, const std::string& below,
                                FileDescriptor& folder, std::string& at) {
#ifndef _WIN32
  at = baseName;
  FileDescriptor held(::fcntl(base.fd(), F_DUPFD_CLOEXEC, 0));
  if (!held.isOpen()) return lastError();
  std::string walked = withTrailingSlash(baseName);
  size_t from = 0;
  while (from < below.size()) {
    size_t slash = below.find('/', from);
    if (slash == std::string::npos) slash = below.size();
    const std::string part = below.substr(from, slash - from);
    from = slash + 1;
    if (part.empty() || part == ".") continue;
    walked += part;
    at = walked;
    if (part == "..") return StandingError::notFolder;  // never out of `base`
    FileDescriptor next(::openat(held.fd(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.isOpen()) {
      const std::error_code opened = lastError();
      return standingOf(held.fd(), part.c_str(), opened, true);
    }
    held = std::move(next);
    walked += '/';
  }
  folder = std::move(held);
  return {};
#else
  (void)base, (void)below, (void)folder;
  at = baseName;
  return std::make_error_code(std::errc::not_supported);
#endif
}

std::error_code readFileIn(const FileDescriptor& folder, const std::string& name, std::string& bytes) {
#ifndef _WIN32
  // Non-blocking: a pipe planted under the name must not hold the run.
  FileDescriptor f(::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.fd() < 0) {
    const std::error_code opened = lastError();
    return standingOf(folder.fd(), name.c_str(), opened, false);
  }
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return lastError();
  if (!S_ISREG(st.st_mode)) return StandingError::notRegularFile;
  bytes.clear();
  char piece[1 << 16];
  for (;;) {
    const ssize_t n = ::read(f.fd(), piece, sizeof piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (n == 0) break;
    bytes.append(piece, static_cast<size_t>(n));
  }
  return {};
#else
  (void)folder, (void)name, (void)bytes;
  return std::make_error_code(std::errc::not_supported);
#endif
}

bool sameFolder(const FileDescriptor& a, const FileDescriptor& b) {
#ifndef _WIN32
  struct stat sa {}, sb {};
  return a.isOpen() && b.isOpen() && ::fstat(a.fd(), &sa) == 0 && ::fstat(b.fd(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
#else
  (void)a, (void)b;
  return false;
#endif
}

namespace {
FileOps systemOps;
std::atomic<FileOps*> currentOps{&systemOps};
}  // namespace

FileOps& fileOps() { return *currentOps.load(); }
void setFileOps(FileOps* ops) { currentOps.store(ops ? ops : &systemOps); }


}  // namespace nimbrel
