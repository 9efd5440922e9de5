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
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <process.h>
#endif

namespace nimbrel {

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

}  // namespace

void appendFileContents(const std::string& source, const std::string& target, std::span<char> piece) {
  std::vector<char> own;
  if (piece.empty()) {
    own.resize(1 << 16);
    piece = own;
  }
#ifndef _WIN32
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  Fd in, out;
  in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) throwErrno("cannot open", source);
  // Not O_APPEND: the kernel copy refuses a target opened for appending.
  out.fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (out.fd < 0) throwErrno("cannot open", target);
  if (::lseek(out.fd, 0, SEEK_END) < 0) throwErrno("cannot seek in", target);
#ifdef __linux__
  for (;;) {
    const ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Not offered for these files or on this system: both offsets stand where the
    // copy stopped, so the plain copy below goes on from there.
    if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM ||
        errno == ETXTBSY)
      break;
    throwErrno("cannot copy into", target);
  }
#endif
  for (;;) {
    const ssize_t got = ::read(in.fd, piece.data(), piece.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot read", source);
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.fd, piece.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        throwErrno("cannot write", target);
      }
      done += put;
    }
  }
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) throwErrno("cannot write", target);
#else
  std::ifstream in(source, std::ios::binary);
  if (!in) throwErrno("cannot open", source);
  std::ofstream out(target, std::ios::binary | std::ios::app);
  if (!out) throwErrno("cannot open", target);
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const std::streamsize got = in.gcount();
    if (got > 0) out.write(piece.data(), got);
    if (!out) throwErrno("cannot write", target);
  }
  if (in.bad()) throwErrno("cannot read", source);
  out.close();
  if (!out) throwErrno("cannot write", target);
#endif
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

std::error_code lastError() { return {errno, std::generic_category()}; }

#ifndef _WIN32
// The file open as `fd` is the one standing at `path` now.
bool sameFile(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
         held.st_dev == named.st_dev;
}

// Opens an existing file to test or take its lock: for writing where allowed (some
// network file systems lock only files open for writing), else for reading, so that a
// lock file another member of the group made can still be locked.
int openForLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    const int first = errno;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) errno = first;
  }
  return fd;
}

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

std::error_code HeldFile::flush() const noexcept {
#ifndef _WIN32
  // Closing a second descriptor reports what a network file system could not write
  // back, while the lock stays with the first.
  const int d = ::dup(fd_);
  if (d < 0) return lastError();
  if (::close(d) != 0) return lastError();
#endif
  return {};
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
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
      const int first = errno;
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0 && errno == ENOENT) errno = first;
    }
    if (fd < 0) throwErrno("cannot create the file", path);
    if (!tryLock(fd)) {
      const int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) {
        busy = true;
        return {};
      }
      errno = e;
      throwErrno("cannot lock the file", path);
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

std::vector<std::string> removeStaleTemporaryFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
    if (!hasRunTag(it->path().filename().string())) continue;
    if (removeUnheldFile(it->path().string())) removed.push_back(it->path().string());
  }
  return removed;
}

namespace {

constexpr const char* kRunLockExtension = ".run";

std::string withTrailingSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// A runUniqueTag() name exactly, nothing else that happens to stand there.
bool isRunName(const std::string& name) {
  return name.rfind("tmp", 0) == 0 && name.find('.') == std::string::npos && hasRunTag("." + name);
}

}  // namespace

void RunFolder::remove() noexcept {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // Should anything be left, the next clean-up finds a folder without its lock: a dead run's.
  lock.removeAndRelease(lockPath);
}

bool RunFolder::keep(const std::string& keptPath) noexcept {
  std::error_code ec;
  std::string from = path;
  if (!from.empty() && from.back() == '/') from.pop_back();
  std::filesystem::rename(from, keptPath, ec);
  if (ec) return false;
  lock.removeAndRelease(lockPath);
  path = withTrailingSlash(keptPath);
  return true;
}

RunFolder createRunFolder(const std::string& parent) {
  const std::string base = withTrailingSlash(parent);
  for (int tries = 0;; ++tries) {
    RunFolder f;
    const std::string tag = runUniqueTag();
    f.lockPath = base + tag + kRunLockExtension;
    // The lock first: a folder of a live run always has its lock held.
    try {
      f.lock = createHeldFile(f.lockPath);
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::file_exists && tries < 100) continue;
      throw;
    }
    std::error_code ec;
    if (std::filesystem::create_directory(base + tag, ec)) {
      f.path = base + tag + "/";
      return f;
    }
    f.lock.removeAndRelease(f.lockPath);
    // A folder that stands already (a dead run's with this tag) is never entered.
    if (ec || tries >= 100) {
      if (!ec) ec = std::make_error_code(std::errc::file_exists);
      throwCode(ec, "cannot create the folder", base + tag + "/");
    }
  }
}

std::vector<std::string> removeStaleRunFolders(const std::string& parent) {
  namespace fs = std::filesystem;
  const std::string base = withTrailingSlash(parent);
  std::vector<std::string> removed;
  std::vector<std::string> locks;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    const std::string name = it->path().filename().string();
    const std::string ext = kRunLockExtension;
    if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0 &&
        isRunName(name.substr(0, name.size() - ext.size()))) {
      locks.push_back(name);
      continue;
    }
    // A link is never followed: only what the run made itself goes.
    if (!it->is_directory(typeError) || it->is_symlink(typeError) || !isRunName(name)) continue;
#ifndef _WIN32
    const std::string lockPath = base + name + kRunLockExtension;
    const int fd = openForLock(lockPath);
    if (fd < 0 && errno != ENOENT) continue;  // cannot tell: left alone
    // No lock at all: its run made the lock before the folder and removes it after.
    bool dead = fd < 0;
    if (fd >= 0) dead = tryLock(fd) && sameFile(fd, lockPath);
    if (dead) {
      std::error_code removeError;
      fs::remove_all(it->path(), removeError);
      if (!removeError) removed.push_back(it->path().string());
      if (fd >= 0 && !removeError) ::unlink(lockPath.c_str());
    }
    if (fd >= 0) ::close(fd);
#endif
  }
  // Locks whose folder has gone (a run killed between the two).
  for (const auto& name : locks) {
    std::error_code e;
    if (fs::exists(fs::symlink_status(base + name.substr(0, name.size() - 4), e))) continue;
    removeUnheldFile(base + name);
  }
  return removed;
}


namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A copy of `from` in a new file beside `to`, held while it is there; returns its name.
// Throws std::system_error whose code is the system's reason.
std::string copyBeside(const std::string& from, const std::string& to, HeldFile& held) {
  Fd in;
  in.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) throwErrno("cannot read", from);
  std::string tmp;
  held = createHeldSibling(to, tmp);
  std::error_code ec = fileOps().copyData(in.fd, held.fd());
  if (!ec) ec = held.flush();
  if (ec) {
    held.removeAndRelease(tmp);
    throwCode(ec, "cannot write", tmp);
  }
  return tmp;
}

}  // namespace

void writeFileAtomically(const std::string& path, const std::string& content) {
  std::string tmp;
  HeldFile held;
  try {
    held = createHeldSibling(path, tmp);
  } catch (const std::system_error& e) {
    throw FileError("cannot write " + inQuotes(path), e.code());
  }
  std::error_code ec = fileOps().writeData(held.fd(), content);
  if (!ec) ec = held.flush();
  if (ec) {
    held.removeAndRelease(tmp);
    throw FileError("cannot write " + inQuotes(path), ec);
  }
  if (ec = fileOps().rename(tmp, path); ec) {
    held.removeAndRelease(tmp);
    throw FileError("cannot replace " + inQuotes(path), ec);
  }
}

void copyFileAtomically(const std::string& from, const std::string& to) {
  try {
    HeldFile held;
    const std::string tmp = copyBeside(from, to, held);
    if (std::error_code ec = fileOps().rename(tmp, to)) {
      held.removeAndRelease(tmp);
      throwCode(ec, "cannot rename", tmp);
    }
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

std::string createNewFile(const std::string& path) {
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    const std::string name = numberedName(path, n);
#ifndef _WIN32
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (::close(fd) != 0) throw std::runtime_error("cannot create " + inQuotes(name) + ": " + std::strerror(errno));
      return name;
    }
    if (errno != EEXIST) throw std::runtime_error("cannot create " + inQuotes(name) + ": " + std::strerror(errno));
#else
    if (std::FILE* f = std::fopen(name.c_str(), "wbx")) {
      std::fclose(f);
      return name;
    }
    std::error_code ec;
    if (!std::filesystem::exists(name, ec))
      throw std::runtime_error("cannot create " + inQuotes(name) + ": " + std::strerror(errno));
#endif
  }
  throw std::runtime_error("cannot create " + inQuotes(path) + ": every numbered name is taken");
}

namespace {

// Copies the folder `from` with all it holds to the new folder `to`; throws
// std::system_error whose code is the system's reason.
void copyTree(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::create_directory(to, ec)) throwCode(ec ? ec : std::make_error_code(std::errc::file_exists), "cannot create", to.string());
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = to / it->path().filename();
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      copyTree(it->path(), target);
    } else if (fs::is_symlink(st)) {
      fs::copy_symlink(it->path(), target, ec);
      if (ec) throwCode(ec, "cannot write", target.string());
    } else if (fs::is_regular_file(st)) {
      Fd in, out;
      in.fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
      if (in.fd < 0) throwErrno("cannot read", it->path().string());
      if (std::error_code e = fileOps().createFile(target.string(), out.fd)) throwCode(e, "cannot create", target.string());
      if (std::error_code e = fileOps().copyData(in.fd, out.fd)) throwCode(e, "cannot write", target.string());
      const int fd = out.fd;
      out.fd = -1;
      if (::close(fd) != 0) throwErrno("cannot write", target.string());
    }
  }
  if (ec) throwCode(ec, "cannot read", from.string());
}

// Takes the first free numbered name of `path` with a new empty file; its reason in `ec`.
std::string reserveNewName(const std::string& path, std::error_code& ec) {
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    const std::string name = numberedName(path, n);
    int fd = -1;
    ec = fileOps().createFile(name, fd);
    if (!ec) {
      if (::close(fd) != 0) ec = lastError();
      return name;
    }
    if (ec != std::errc::file_exists) return name;
  }
  ec = std::make_error_code(std::errc::file_exists);
  return path;
}

}  // namespace

void moveIntoPlace(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code ec = fileOps().rename(from, to);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw FileError("cannot move " + inQuotes(from) + " to " + inQuotes(to), ec);
  // Another device: a whole copy beside the target takes its place, then the original goes.
  try {
    std::error_code typeError;
    if (fs::is_directory(fs::symlink_status(from, typeError))) {
      const std::string tmp = temporarySibling(to);
      try {
        copyTree(from, tmp);
        if (std::error_code e = fileOps().rename(tmp, to)) throwCode(e, "cannot rename", tmp);
      } catch (...) {
        std::error_code ignored;
        fs::remove_all(tmp, ignored);
        throw;
      }
      fs::remove_all(from, typeError);
    } else {
      HeldFile held;
      const std::string tmp = copyBeside(from, to, held);
      if (std::error_code e = fileOps().rename(tmp, to)) {
        held.removeAndRelease(tmp);
        throwCode(e, "cannot rename", tmp);
      }
      fs::remove(from, typeError);
    }
  } catch (const std::system_error& e) {
    throw FileError("cannot copy " + inQuotes(from) + " to " + inQuotes(to), e.code());
  }
}

std::string moveToNewName(const std::string& from, const std::string& to) {
  std::error_code ec;
  // The name is ours once the empty file stands there; the move then replaces only that.
  const std::string name = reserveNewName(to, ec);
  if (ec) throw FileError("cannot move " + inQuotes(from) + " to " + inQuotes(name), ec);
  try {
    moveIntoPlace(from, name);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(name, ignored);
    throw;
  }
  return name;
}

// ---- the system's calls -----------------------------------------------------------------

std::error_code FileOps::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
  return {};
}

std::error_code FileOps::exchange(const std::string& a, const std::string& b) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return std::make_error_code(std::errc::not_supported);
    return lastError();
  }
  return {};
#else
  (void)a;
  (void)b;
  return std::make_error_code(std::errc::not_supported);
#endif
}

std::error_code FileOps::createFile(const std::string& path, int& fd) {
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return lastError();
  return {};
}

std::error_code FileOps::copyData(int from, int to) {
#ifdef __linux__
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // Not offered for these files: both offsets stand where it stopped.
    if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM ||
        errno == ETXTBSY)
      break;
    return lastError();
  }
#endif
  std::vector<char> piece(1 << 16);
  for (;;) {
    const ssize_t got = ::read(from, piece.data(), piece.size());
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (std::error_code ec = writeData(to, std::string_view(piece.data(), static_cast<size_t>(got)))) return ec;
  }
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

namespace {
FileOps systemOps;
std::atomic<FileOps*> currentOps{&systemOps};
}  // namespace

FileOps& fileOps() { return *currentOps.load(); }
void setFileOps(FileOps* ops) { currentOps.store(ops ? ops : &systemOps); }


}  // namespace nimbrel
