#include "config/folderHold.h"

#include <mutex>
#include <string_view>
#include <vector>

#include "config/failureText.h"
#include "config/fileSystemCalls.h"
#include "config/textUtil.h"

#ifndef _WIN32
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#endif
#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#include <sys/syscall.h>
#define NIMBREL_HAVE_OPENAT2 1
#endif

namespace nimbrel {

using detail::lastError;

namespace {

#ifndef _WIN32
// More links than any real path follows: a circle of links ends here.
constexpr int kMaxLinks = 40;
constexpr long kProcMagic = 0x9fa0;

struct Hold {
  std::string path;  // lexically normal, no trailing "/"
  int fd = -1;
  long id = 0;  // a scoped hold's; 0 for the program's life
};

RuleStepHook g_stepHook;
void stepHook(const char* what, const std::string& path) {
  if (g_stepHook) g_stepHook(what, path);
}

std::mutex g_holdsMutex;
std::vector<Hold> g_holds;
long g_lastId = 0;

// A ".." is kept: after a link it leads out of what the link names, as the system
// reads it.
std::string normalText(const std::string& path) { return plainPathText(path); }

// The parts of `path` after `prefix` when `prefix` is a whole-part prefix of it, else
// npos.
size_t belowPrefix(const std::string& path, const std::string& prefix) {
  if (prefix == "/") return path.empty() || path[0] != '/' ? std::string::npos : 1;
  if (path.compare(0, prefix.size(), prefix) != 0) return std::string::npos;
  if (path.size() == prefix.size()) return path.size();
  if (path[prefix.size()] == '/') return prefix.size() + 1;
  return std::string::npos;
}

// The deepest hold that holds the normal path `norm` (the caller holds the lock), and
// where the rest of `norm` begins in `at`; `strictlyAbove` leaves out a hold of `norm`
// itself (to read what the path names now).
const Hold* deepestHold(const std::string& norm, size_t& at, bool strictlyAbove = false) {
  const Hold* best = nullptr;
  for (const Hold& h : g_holds) {
    const size_t below = belowPrefix(norm, h.path);
    if (below == std::string::npos || (best && h.path.size() <= best->path.size())) continue;
    if (strictlyAbove && h.path == norm) continue;
    // A held folder that was removed since holds nothing: the path is walked from
    // further up.
    struct stat st {};
    if (::fstat(h.fd, &st) != 0 || st.st_nlink == 0) continue;
    best = &h, at = below;
  }
  return best;
}

int dupOf(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// Where a walk of `path` begins, and the rest of `path` to walk from there: the deepest
// hold that holds it, a "/proc/self/fd/<n>" folder of this process, the root or the
// working folder.
FileDescriptor startOf(const std::string& path, std::string& rest, std::string& walked, bool fresh) {
  const std::string norm = normalText(path);
  {
    std::lock_guard lock(g_holdsMutex);
    size_t bestAt = 0;
    if (const Hold* best = deepestHold(norm, bestAt, fresh)) {
      rest = bestAt < norm.size() ? norm.substr(bestAt) : std::string();
      walked = best->path == "/" ? "/" : best->path + "/";
      return FileDescriptor(dupOf(best->fd));
    }
  }
  constexpr std::string_view procFd = "/proc/self/fd/";
  if (norm.compare(0, procFd.size(), procFd) == 0) {
    const size_t end = norm.find('/', procFd.size());
    const std::string number = norm.substr(procFd.size(), end == std::string::npos ? std::string::npos : end - procFd.size());
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos && number.size() < 9) {
      const int fd = std::stoi(number);
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        rest = end == std::string::npos ? std::string() : norm.substr(end + 1);
        walked = std::string(procFd) + number + "/";
        return FileDescriptor(dupOf(fd));
      }
    }
  }
  if (!norm.empty() && norm[0] == '/') {
    rest = norm.substr(1);
    walked = "/";
    return FileDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  rest = norm == "." ? std::string() : norm;
  walked.clear();
  return FileDescriptor(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::vector<std::string> partsOf(const std::string& rest) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (from < rest.size()) {
    size_t slash = rest.find('/', from);
    if (slash == std::string::npos) slash = rest.size();
    std::string part = rest.substr(from, slash - from);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    from = slash + 1;
  }
  return parts;
}

bool onProc(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == kProcMagic;
}

// Whether the rule follows a link made by `linkOwner` in the folder open as `dir`: this
// user's and root's always; another user's only in a folder of this user's that no one
// else may write. In a shared folder, or one another user owns, whoever made the folder
// is just another member.
bool ruleFollows(int dir, uid_t linkOwner) {
  if (linkOwner == ::geteuid() || linkOwner == 0) return true;
  struct stat folder {};
  if (::fstat(dir, &folder) != 0) return false;
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 && folder.st_uid == ::geteuid();
}

RuleRefusal refused(const std::string& at, std::error_code code) { return RuleRefusal{at, code}; }
RuleRefusal refusedLink(const std::string& at, uid_t owner) {
  RuleRefusal r{at, StandingError::othersLink};
  r.owner = static_cast<long long>(owner);
  return r;
}

// A link looked at and read as one: the link itself is opened, its owner and its text
// come from that descriptor, so a link exchanged for another between a look and a read
// is never taken for it.
struct LinkLook {
  FileDescriptor fd;
  struct stat st {};
  std::error_code open(int dir, const std::string& name) {
    fd = FileDescriptor(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isOpen()) return lastError();
    if (::fstat(fd.fd(), &st) != 0) return lastError();
    return {};
  }
  bool isLink() const { return S_ISLNK(st.st_mode); }
  std::error_code text(std::string& target) const {
    char buf[PATH_MAX];
    const ssize_t n = ::readlinkat(fd.fd(), "", buf, sizeof buf);
    if (n < 0) return lastError();
    if (static_cast<size_t>(n) >= sizeof buf) return std::make_error_code(std::errc::filename_too_long);
    target.assign(buf, static_cast<size_t>(n));
    return {};
  }
};

RuleRefusal walk(FileDescriptor& cur, std::vector<std::string> parts, std::string walked, int& links,
                 bool makeMissing);

// Opens the part `name` of the folder open as `cur`, which is named `at`, into `next`
// as a folder, following a link only by the rule.
RuleRefusal enter(FileDescriptor& cur, const std::string& name, const std::string& at, int& links, bool makeMissing,
                  FileDescriptor& next) {
  for (int attempt = 0;; ++attempt) {
    next = FileDescriptor(::openat(cur.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.isOpen()) return {};
    const int err = errno;
    if (err == ENOENT && makeMissing && attempt < 2) {
      if (::mkdirat(cur.fd(), name.c_str(), 0777) == 0 || errno == EEXIST) continue;
      return refused(at, lastError());
    }
    if (err != ELOOP && err != ENOTDIR) return refused(at, std::error_code(err, std::generic_category()));
    LinkLook link;
    if (std::error_code e = link.open(cur.fd(), name)) return refused(at, e);
    if (!link.isLink()) {
      if (S_ISDIR(link.st.st_mode) && attempt < 2) continue;  // swapped back meanwhile
      return refused(at, std::make_error_code(std::errc::not_a_directory));
    }
    if (!ruleFollows(cur.fd(), link.st.st_uid)) return refusedLink(at, link.st.st_uid);
    if (++links > kMaxLinks) return refused(at, std::make_error_code(std::errc::too_many_symbolic_link_levels));
    if (onProc(cur.fd())) {
      // The system's own links to what a process holds: they name no path to walk.
      next = FileDescriptor(::openat(cur.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      return next.isOpen() ? RuleRefusal{} : refused(at, lastError());
    }
    std::string target;
    stepHook("link", at);
    if (std::error_code e = link.text(target)) return refused(at, e);
    FileDescriptor from;
    std::string fromName;
    if (!target.empty() && target[0] == '/') {
      from = FileDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      fromName = "/";
    } else {
      from = FileDescriptor(dupOf(cur.fd()));
      fromName = at.substr(0, at.size() - name.size());
    }
    if (!from.isOpen()) return refused(at, lastError());
    // What a link names is walked by the same rule, part by part.
    if (RuleRefusal r = walk(from, partsOf(target), fromName, links, false)) return r;
    next = std::move(from);
    return {};
  }
}

RuleRefusal walk(FileDescriptor& cur, std::vector<std::string> parts, std::string walked, int& links,
                 bool makeMissing) {
  for (const std::string& part : parts) {
    const std::string at = walked + part;
    FileDescriptor next;
    if (part == "..") {
      next = FileDescriptor(::openat(cur.fd(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.isOpen()) return refused(at, lastError());
    } else if (RuleRefusal r = enter(cur, part, at, links, makeMissing, next)) {
      return r;
    }
    cur = std::move(next);
    walked = at + "/";
  }
  return {};
}

// A folder reached by a walk, reopened so that it can be listed, flushed and changed
// (O_PATH reaches it but cannot); one this user may pass but not read stays reached only.
FileDescriptor readable(FileDescriptor reached) {
  FileDescriptor open(::openat(reached.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return open.isOpen() ? std::move(open) : std::move(reached);
}

// The whole rest in one call where the system can refuse every link on the way itself:
// most paths hold none. Anything else (a link to follow by the rule, a missing part, a
// system without the call) is left to the walk, which tells what it met.
FileDescriptor withoutAnyLink(const FileDescriptor& from, const std::string& rest) {
#ifdef NIMBREL_HAVE_OPENAT2
  if (rest.empty()) return {};
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  return FileDescriptor(static_cast<int>(::syscall(SYS_openat2, from.fd(), rest.c_str(), &how, sizeof how)));
#else
  (void)from, (void)rest;
  return {};
#endif
}

RuleRefusal openByRule(const std::string& path, FileDescriptor& folder, bool make, bool fresh = false) {
  std::string rest, walked;
  FileDescriptor cur = startOf(path, rest, walked, fresh);
  if (!cur.isOpen()) return refused(walked.empty() ? "." : walked, lastError());
  if (FileDescriptor direct = withoutAnyLink(cur, rest); direct.isOpen()) {
    folder = readable(std::move(direct));
    return {};
  }
  int links = 0;
  if (RuleRefusal r = walk(cur, partsOf(rest), walked, links, make)) return r;
  folder = readable(std::move(cur));
  return {};
}
#endif

}  // namespace

namespace {

// Whose a refused link is, for a message.
std::string linkOwnerText(long long owner) {
  std::string who = "unknown";
#ifndef _WIN32
  if (owner >= 0) who = userWithName(static_cast<unsigned long>(owner));
#else
  (void)owner;
#endif
  return who;
}

std::string othersLinkReason(long long owner) {
  return "a link that another user (" + linkOwnerText(owner) +
         ") made in a folder that others may write or that another user owns, which is not followed: put the "
         "folder itself there, or name where it leads in the settings";
}

}  // namespace

std::string RuleRefusal::text() const {
  if (code == StandingError::othersLink) return inQuotes(at) + " is " + othersLinkReason(owner);
  return standingText(at, code);
}

std::string RuleRefusal::textFor(const std::string& path) const {
  if (at != plainPathText(path) && at != path) return text();
  if (code == StandingError::othersLink) return othersLinkReason(owner);
  return code.message();
}

RefusedFile::RefusedFile(const std::string& what, const std::string& path, const RuleRefusal& refusal)
    : std::system_error(refusal.code ? refusal.code : std::make_error_code(std::errc::io_error), what),
      text_(what + " " + inQuotes(path) + ": " + refusal.textFor(path)) {}

RuleRefusal openFolderByRule(const std::string& path, FileDescriptor& folder) {
#ifndef _WIN32
  return openByRule(path, folder, false);
#else
  (void)folder;
  return RuleRefusal{path, std::make_error_code(std::errc::not_supported)};
#endif
}

RuleRefusal makeFolderByRule(const std::string& path, FileDescriptor& folder) {
#ifndef _WIN32
  return openByRule(path, folder, true);
#else
  (void)folder;
  return RuleRefusal{path, std::make_error_code(std::errc::not_supported)};
#endif
}

RuleRefusal openParentByRule(const std::string& path, FileDescriptor& parent, std::string& leaf) {
#ifndef _WIN32
  const std::string norm = normalText(path);
  const size_t slash = norm.rfind('/');
  if (norm == "/" || norm == "." || norm.empty()) {
    leaf = ".";
    return openByRule(norm.empty() ? "." : norm, parent, false);
  }
  leaf = slash == std::string::npos ? norm : norm.substr(slash + 1);
  if (leaf == "..") return RuleRefusal{path, std::make_error_code(std::errc::invalid_argument)};
  const std::string above = slash == std::string::npos ? "." : slash == 0 ? "/" : norm.substr(0, slash);
  return openByRule(above, parent, false);
#else
  (void)parent, (void)leaf;
  return RuleRefusal{path, std::make_error_code(std::errc::not_supported)};
#endif
}

#ifndef _WIN32
namespace {

// Opens `leaf` of `parent` with `flags` without waiting (a pipe or a device planted under
// the name must not hold the program), and keeps it only when it is a regular file, or
// a folder where O_DIRECTORY asks for one.
std::error_code openRegularAt(int parent, const std::string& leaf, int flags, unsigned mode, FileDescriptor& file) {
  FileDescriptor opened(
      ::openat(parent, leaf.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!opened.isOpen()) return lastError();
  struct stat st {};
  if (::fstat(opened.fd(), &st) != 0) return lastError();
  const bool wanted = (flags & O_DIRECTORY) ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!wanted) return (flags & O_DIRECTORY) ? make_error_code(StandingError::notFolder) : make_error_code(StandingError::notRegularFile);
  if ((flags & O_NONBLOCK) == 0) {
    const int fl = ::fcntl(opened.fd(), F_GETFL);
    if (fl >= 0) (void)::fcntl(opened.fd(), F_SETFL, fl & ~O_NONBLOCK);
  }
  file = std::move(opened);
  return {};
}

}  // namespace
#endif

std::error_code openFileByRule(const std::string& path, int flags, unsigned mode, FileDescriptor& file) {
#ifndef _WIN32
  FileDescriptor parent;
  std::string leaf;
  if (RuleRefusal r = openParentByRule(path, parent, leaf)) return r.code;
  stepHook("file", path);
  return openRegularAt(parent.fd(), leaf, flags, mode, file);
#else
  (void)path, (void)flags, (void)mode, (void)file;
  return std::make_error_code(std::errc::not_supported);
#endif
}

std::error_code openFileIn(const FileDescriptor& folder, const std::string& name, int flags, unsigned mode,
                           FileDescriptor& file) {
#ifndef _WIN32
  return openRegularAt(folder.fd(), name, flags, mode, file);
#else
  (void)folder, (void)name, (void)flags, (void)mode, (void)file;
  return std::make_error_code(std::errc::not_supported);
#endif
}

#ifndef _WIN32
namespace {

// Opens the existing file `leaf` of the folder open as `parent` (named `at` in messages)
// for reading, a link there followed by the rule.
RuleRefusal inputAt(FileDescriptor parent, std::string leaf, std::string at, FileDescriptor& file) {
  for (int links = 0;; ++links) {
    stepHook("file", at);
    const std::error_code e = openRegularAt(parent.fd(), leaf, O_RDONLY, 0, file);
    if (e != std::errc::too_many_symbolic_link_levels) return e ? RuleRefusal{at, e} : RuleRefusal{};
    // A link at the last part: followed by the rule, looked at and read as one.
    LinkLook link;
    if (std::error_code le = link.open(parent.fd(), leaf)) return RuleRefusal{at, le};
    if (!link.isLink()) return RuleRefusal{at, e};
    if (!ruleFollows(parent.fd(), link.st.st_uid)) return refusedLink(at, link.st.st_uid);
    if (links >= kMaxLinks) return RuleRefusal{at, e};
    std::string target;
    stepHook("link", at);
    if (std::error_code te = link.text(target)) return RuleRefusal{at, te};
    const std::string plain = plainPathText(target);
    const size_t slash = plain.rfind('/');
    const std::string name = slash == std::string::npos ? plain : plain.substr(slash + 1);
    if (name == ".." || name == "." || name.empty()) return RuleRefusal{at, std::make_error_code(std::errc::is_a_directory)};
    const std::string above = slash == std::string::npos ? "" : slash == 0 ? "/" : plain.substr(0, slash);
    const std::string folderName = at.substr(0, at.size() - leaf.size());
    FileDescriptor from;
    std::string fromName;
    if (plain[0] == '/') {
      from = FileDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      fromName = "/";
    } else {
      from = FileDescriptor(dupOf(parent.fd()));
      fromName = folderName;
    }
    if (!from.isOpen()) return RuleRefusal{at, lastError()};
    int walked = links;
    if (RuleRefusal r = walk(from, partsOf(above), fromName, walked, false)) return r;
    parent = std::move(from);
    leaf = name;
    at = withTrailingSlash(fromName + (plain[0] == '/' ? above.substr(1) : above)) + name;
    if (above.empty()) at = fromName + name;
  }
}

}  // namespace
#endif

RuleRefusal openInputByRule(const std::string& path, FileDescriptor& file) {
#ifndef _WIN32
  FileDescriptor parent;
  std::string leaf;
  if (RuleRefusal r = openParentByRule(path, parent, leaf)) return r;
  return inputAt(std::move(parent), leaf, plainPathText(path), file);
#else
  (void)file;
  return RuleRefusal{path, std::make_error_code(std::errc::not_supported)};
#endif
}

namespace {

// The entry `name` of the folder open as `folder`, a link there followed by the rule: a
// folder (`asFolder`) or an existing file for reading.
RuleRefusal openIn(const FileDescriptor& folder, const std::string& folderPath, const std::string& name, bool asFolder,
                   FileDescriptor& out) {
#ifndef _WIN32
  FileDescriptor from(dupOf(folder.fd()));
  const std::string at = withTrailingSlash(folderPath) + name;
  if (!from.isOpen()) return RuleRefusal{at, lastError()};
  if (!asFolder) return inputAt(std::move(from), name, at, out);
  int links = 0;
  FileDescriptor next;
  if (RuleRefusal r = enter(from, name, at, links, false, next)) return r;
  out = readable(std::move(next));
  return {};
#else
  (void)folder, (void)name, (void)asFolder, (void)out;
  return RuleRefusal{folderPath, std::make_error_code(std::errc::not_supported)};
#endif
}

}  // namespace

RuleRefusal openInputIn(const FileDescriptor& folder, const std::string& folderPath, const std::string& name,
                        FileDescriptor& file) {
  return openIn(folder, folderPath, name, false, file);
}

RuleRefusal openFolderIn(const FileDescriptor& folder, const std::string& folderPath, const std::string& name,
                         FileDescriptor& sub) {
  return openIn(folder, folderPath, name, true, sub);
}

bool InputFileStream::openByRule(const std::string& path, std::ios::openmode mode) {
  closeFile();
#ifndef _WIN32
  refusal_ = openInputByRule(path, fd_);
  if (refusal_) {
    setstate(std::ios::failbit);
    return false;
  }
#endif
  return openHeld(path, mode);
}

bool InputFileStream::openOpened(const FileDescriptor& file, const std::string& path, std::ios::openmode mode) {
  closeFile();
#ifndef _WIN32
  fd_ = FileDescriptor(file.isOpen() ? dupOf(file.fd()) : -1);
  if (!fd_.isOpen()) {
    refusal_ = RuleRefusal{path, file.isOpen() ? lastError() : std::make_error_code(std::errc::bad_file_descriptor)};
    setstate(std::ios::failbit);
    return false;
  }
#else
  (void)file;
#endif
  return openHeld(path, mode);
}

bool InputFileStream::openHeld(const std::string& path, std::ios::openmode mode) {
#ifndef _WIN32
  // The system's own name for the open file: the same file, read from its start.
  open("/proc/self/fd/" + std::to_string(fd_.fd()), mode | std::ios::in);
#else
  open(path, mode | std::ios::in);
#endif
  if (!is_open()) {
    refusal_ = RuleRefusal{path, std::error_code(errno ? errno : EIO, std::generic_category())};
    fd_.close();
    return false;
  }
  return true;
}

void InputFileStream::throwIfRefused(const std::string& what, const std::string& path) const {
  if (!is_open()) throw RefusedFile(what, path, refusal_);
}

void InputFileStream::closeFile() {
  if (is_open()) close();
  clear();
  fd_.close();
  refusal_ = {};
}

std::error_code statByRule(const std::string& path, struct stat& st) {
#ifndef _WIN32
  FileDescriptor parent;
  std::string leaf;
  if (RuleRefusal r = openParentByRule(path, parent, leaf)) return r.code;
  if (::fstatat(parent.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
  return {};
#else
  (void)path, (void)st;
  return std::make_error_code(std::errc::not_supported);
#endif
}

RuleRefusal holdFolder(const std::string& path, bool make) {
#ifndef _WIN32
  FileDescriptor folder;
  if (RuleRefusal r = openByRule(path, folder, make, true)) return r;
  const std::string norm = normalText(path);
  std::lock_guard lock(g_holdsMutex);
  // A folder held before and removed since holds nothing any more; the newest reading of
  // one path is the one held (walks in progress hold copies of theirs).
  for (auto it = g_holds.begin(); it != g_holds.end();) {
    struct stat st {};
    if (it->id == 0 && (it->path == norm || (::fstat(it->fd, &st) == 0 && st.st_nlink == 0))) {
      ::close(it->fd);
      it = g_holds.erase(it);
    } else {
      ++it;
    }
  }
  g_holds.push_back(Hold{norm, folder.release(), 0});
  return {};
#else
  (void)path, (void)make;
  return {};
#endif
}

RuleRefusal ScopedFolderHold::open(const std::string& path, bool make) {
#ifndef _WIN32
  FileDescriptor folder;
  if (RuleRefusal r = openByRule(path, folder, make)) return r;
  FileDescriptor registered(dupOf(folder.fd()));
  if (!registered.isOpen()) return RuleRefusal{path, lastError()};
  folder_ = std::move(folder);
  std::lock_guard lock(g_holdsMutex);
  id_ = ++g_lastId;
  // The latest of two holds of one path is the one a walk starts from.
  g_holds.insert(g_holds.begin(), Hold{normalText(path), registered.release(), id_});
  return {};
#else
  (void)path, (void)make;
  return {};
#endif
}

ScopedFolderHold::~ScopedFolderHold() {
#ifndef _WIN32
  if (id_ == 0) return;
  std::lock_guard lock(g_holdsMutex);
  for (auto it = g_holds.begin(); it != g_holds.end(); ++it)
    if (it->id == id_) {
      ::close(it->fd);
      g_holds.erase(it);
      break;
    }
#endif
}

void releaseFolderHolds() {
#ifndef _WIN32
  std::lock_guard lock(g_holdsMutex);
  for (auto it = g_holds.begin(); it != g_holds.end();) {
    if (it->id != 0) {
      ++it;
      continue;
    }
    ::close(it->fd);
    it = g_holds.erase(it);
  }
#endif
}

void setRuleStepHook(RuleStepHook hook) {
#ifndef _WIN32
  g_stepHook = std::move(hook);
#else
  (void)hook;
#endif
}

bool writableByOthers(int fd) {
#ifndef _WIN32
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
#else
  (void)fd;
  return false;
#endif
}

std::error_code othersLinkAt(int dir, const std::string& name) {
#ifndef _WIN32
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return {};
  if (!ruleFollows(dir, st.st_uid)) return StandingError::othersLink;
#else
  (void)dir, (void)name;
#endif
  return {};
}

}  // namespace nimbrel
