/*
 * Reads and appends whole files, makes and recognises run-tagged temporary names, removes trees,
 * and opens folders and files step by step from a held descriptor. readFileText() and
 * appendFileContents() throw, while the removing, opening and closing helpers hand back an error
 * code. The folder that openFolderBelow() yields can be passed to readFileIn(), so a path is
 * resolved once and not again by name. DescriptorWriter keeps bytes in memory until flush() or
 * finish(), so one of them must run before the descriptor is closed. On Windows the descriptor
 * walk and readFileIn() report not_supported.
 */
#include "config/fileUtil.h"
#include "config/folderHold.h"
#include "config/fileSystemCalls.h"
#include "config/textUtil.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <process.h>
#endif

namespace nimbrel {

using namespace detail;

std::string readFileText(const std::string& path) {
  // By the rule and without waiting: a pipe or another member's link at the name is
  // refused, naming it.
  InputFileStream in(path);
  in.throwIfRefused("cannot open", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets only the fail bit of `ss`, which is not looked at, so it comes back as an
  // empty string.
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
  // One byte less than the array is offered, so a name cut by the system still ends in a zero.
  if (::gethostname(name, sizeof name - 1) == 0) host = name;
#else
  if (const char* n = std::getenv("COMPUTERNAME")) host = n;
#endif
  std::string out;
  for (char c : host) {
    // "node_7.lab" becomes "node7lab": a "." would end the tag early in hasRunTag(), and a "_" or
    // "@" would blur its parts.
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
  // The empty string is refused, so a tag with nothing where its pid or number belongs does not
  // count.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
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
  // The clock is mixed in so that a random_device that repeats its sequence in each process does
  // not by itself give equal nonces.
  const unsigned v = rd() ^ (static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) *
                             2654435761u);
  // Eight hex digits and the closing zero.
  char text[9];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

}  // namespace

std::string runUniqueTag() {
  static std::atomic<unsigned> counter{0};
  static const std::string who = hostTag() + "_" + processNonce();
  // With pid 4711 on node7 the first call gives "tmp4711@node7_1a2b3c4d_0", the next ends in "_1".
  // The atomic counter keeps threads apart. The pid is asked for on each call, so a forked child,
  // which inherits nonce and counter, still differs from its parent.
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
    // Nine digits at most, so an accepted pid fits a 32-bit int.
    if (!allDigits(pid) || pid.size() > 9) continue;
    return true;
  }
  return false;
}

std::error_code removeTreeNoFollow(const std::string& given) {
  const std::string path = withoutTrailingSlash(given);
#ifndef _WIN32
  // The folders on the way by the hold rule, so no link on the way redirects the removal.
  FileDescriptor parent;
  std::string leaf;
  if (RuleRefusal r = openParentByRule(path, parent, leaf)) return r.code == std::errc::no_such_file_or_directory ? std::error_code{} : r.code;
  // ".." would otherwise be opened as a folder and everything in the parent emptied.
  if (leaf == "." || leaf == "..") return std::make_error_code(std::errc::invalid_argument);
  // One entry that cannot be removed does not stop the others, so after an error the tree may be
  // partly gone.
  return removeEntryAt(parent.fd(), leaf, 0);
#else
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec;
#endif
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
  // Closed even after a failed write. Its own error counts only when the write succeeded, because
  // some file systems report a lost write no earlier than here.
  if (std::error_code closed = file.close(); !ec) ec = closed;
  return ec;
}

bool DescriptorWriter::write(std::string_view bytes) {
  if (error_) return false;
  if (buffer_.size() + bytes.size() <= capacity_) {
    buffer_.append(bytes);
    return true;
  }
  // What is buffered goes out first, so bytes keep their order. With a capacity of 65536 and 65000
  // held, a piece of 1000 is buffered after the flush, while one of 70000 is written directly.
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
  // Dropped after a failure too: part of it may have been written, and a second try could repeat
  // those bytes.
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

#ifndef _WIN32
namespace {

// What a refused open without following links met at `name` in `dirFd`.
std::error_code standingOf(int dirFd, const char* name, std::error_code opened, bool wantFolder) {
  struct stat st {};
  // This looks by name after the open has failed, so the entry may have changed or gone. The error
  // of the open then stands, as it does for an entry of the right kind refused for want of rights.
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return opened;
  if (S_ISLNK(st.st_mode)) return StandingError::link;
  if (wantFolder && !S_ISDIR(st.st_mode)) return StandingError::notFolder;
  if (!wantFolder && !S_ISREG(st.st_mode)) return StandingError::notRegularFile;
  return opened;
}

}  // namespace
#endif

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
  // A duplicate, so the caller's `base` stays open whatever becomes of `held`.
  FileDescriptor held(::fcntl(base.fd(), F_DUPFD_CLOEXEC, 0));
  if (!held.isOpen()) return lastError();
  std::string walked = withTrailingSlash(baseName);
  size_t from = 0;
  // With baseName "/data/run" and below "a//b/", "a" is opened in the base, the empty part is
  // skipped and "b" is opened in "a"; `at` ends as "/data/run/a/b". `folder` is assigned only
  // after the last part, so a failure leaves it as it was.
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
      // Saved before standingOf(), whose own system call may overwrite errno.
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
  // The open file itself is examined, so the kind checked belongs to the file that is read, even
  // if the name changes hands.
  if (::fstat(f.fd(), &st) != 0) return lastError();
  if (!S_ISREG(st.st_mode)) return StandingError::notRegularFile;
  // Cleared only now, so a refusal leaves the caller's bytes alone; a read error further on leaves
  // the part read so far.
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
  // False also when either is closed or cannot be examined, so it does not prove two different
  // folders. While both are open their inode numbers cannot be reused, so equal numbers mean one
  // folder.
  return a.isOpen() && b.isOpen() && ::fstat(a.fd(), &sa) == 0 && ::fstat(b.fd(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
#else
  (void)a, (void)b;
  return false;
#endif
}

}  // namespace nimbrel
