/*
 * Creates, locks, keeps and clears away the folders and files of single runs, so that what a
 * killed run left can be told from what a live one still uses. A run's folder is made first and
 * its lock inside it second; it then ends through remove(), keep() or takeName(), which all drop
 * the lock. The clean-up goes the other way: it takes the lock of a folder found under a run's
 * name, and only having got it may it settle or remove that folder. On POSIX systems the work goes
 * through held descriptors, and device and inode numbers are compared again after opening or
 * locking, because a name may have changed hands in between.
 */
#include "config/runFolder.h"
#include "config/fileSystemCalls.h"
#include "config/fileUtil.h"
#include "config/lockWait.h"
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


// The lock held so far is let go before the other is taken over. Without the self-check, an object
// assigned to itself would close its own descriptor and lose its lock.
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
    // Marks it as holding nothing, so that the destructor running after an explicit release() does
    // not close a number the system may have given to another file by then.
    fd_ = -1;
  }
}

void HeldFile::removeAndRelease(const std::string& path) noexcept {
#ifndef _WIN32
  // The name goes while the lock is still held: let go first, another run could lock the file in
  // between and then lose it. With nothing held, nothing is removed.
  if (fd_ >= 0) (void)unlinkIfSame(fd_, path);
#else
  // The opposite order here, since an open file generally cannot be deleted on Windows.
  release();
  std::error_code ec;
  std::filesystem::remove(path, ec);
#endif
  release();
}

void HeldFile::removeAndRelease(const FileDescriptor& folder, const std::string& name) noexcept {
#ifndef _WIN32
  if (fd_ >= 0 && folder.isOpen() && sameFileAt(fd_, folder.fd(), name.c_str())) ::unlinkat(folder.fd(), name.c_str(), 0);
#else
  (void)folder, (void)name;
#endif
  release();
}

HeldFile createHeldFile(const std::string& path) {
  // Each round makes the file anew. A round is repeated only when the lock was got but the name no
  // longer gives the file it was got on; any other failure leaves by an exception.
  for (;;) {
    int fd = -1;
    if (std::error_code ec = fileOps().createFile(path, fd)) throwCode(ec, "cannot create", path);
#ifndef _WIN32
    // A clean-up may hold it for a moment: wait for that (a stop ends the wait, and the
    // file goes again). A disk without locks gets an unlocked file, which no clean-up
    // can take either.
    const std::error_code waited = lockWaiting(fd, LOCK_EX, "the lock of the new file " + inQuotes(path));
    if (waited == waitStopped()) {
      (void)unlinkIfSame(fd, path);
      ::close(fd);
      throwCode(waited, "cannot create", path);
    }
    if (!waited && !sameFile(fd, path)) {
      // A clean-up took it for a dead run's and removed it: make it again.
      ::close(fd);
      continue;
    }
#endif
    // Reached also when the lock failed for a reason other than a stop: held() then tells that the
    // file is open, not that it is locked.
    return HeldFile(fd);
  }
}

HeldFile createHeldSibling(const std::string& path, std::string& name) {
  // Only a name already taken leads to another try, with a fresh sibling name. The counter starts
  // at 0 and the error passes on once it is 100, so the 101st clash in a row is the one the caller
  // sees.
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
  FileDescriptor folder;
  std::string leaf;
  if (const RuleRefusal r = openParentByRule(path, folder, leaf)) throwCode(r.code, "cannot create the file", path);
  return lockSharedFileIn(folder, leaf, path, busy);
#else
  (void)path;
  // Nothing is locked on this platform: the result holds nothing although `busy` is false, so a
  // caller cannot take an empty result alone as a sign of a live run.
  return {};
#endif
}

#ifndef _WIN32
HeldFile lockSharedFileIn(const FileDescriptor& folder, const std::string& name, const std::string& path, bool& busy) {
  busy = false;
  // Goes round again when the file was removed between its opening and its locking. O_CREAT then
  // makes a new one, and the descriptor of the old file closes at the end of the round, its lock
  // with it.
  for (;;) {
    // Opened without waiting (a pipe planted under the name must not hold the run) and
    // locked only when it is a regular file.
    FileDescriptor file(openEitherWayAt(folder.fd(), name.c_str(), O_CREAT | O_NONBLOCK | O_NOCTTY, 0666));
    if (!file.isOpen()) throwErrno("cannot create the file", path);
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) throwErrno("cannot create the file", path);
    if (!S_ISREG(st.st_mode))
      throwCode(make_error_code(StandingError::notRegularFile), "cannot lock the file", path);
    if (const std::error_code e = fileOps().lockFile(file.fd(), path)) {
      // Only a lock held elsewhere is an answer for the caller; everything else that keeps the
      // lock from being taken is thrown.
      if (e == std::errc::operation_would_block) {
        busy = true;
        return {};
      }
      // Other than `busy`, this means the state of the lock is unknown, so the caller must not go
      // on as if it were free.
      throwCode(e, "cannot lock the file", path);
    }
    // One taken on a file that a finishing run removed meanwhile does not count.
    if (sameFileAt(file.fd(), folder.fd(), name.c_str())) return HeldFile(file.release());
  }
}
#endif

bool removeUnheldFile(const std::string& path) {
#ifndef _WIN32
  FileDescriptor parent;
  std::string leaf;
  // A parent that cannot be reached counts as nothing removed, with no reason given.
  if (openParentByRule(path, parent, leaf)) return false;
  return removeUnheldFile(parent, leaf);
#else
  (void)path;
  return false;
#endif
}

bool removeUnheldFile(const FileDescriptor& folder, const std::string& name) {
#ifndef _WIN32
  // Opened without O_CREAT, so a missing file stays missing and gives false. The lock lasts until
  // this descriptor closes on return, after the unlink.
  FileDescriptor file(openEitherWayAt(folder.fd(), name.c_str(), O_NONBLOCK | O_NOCTTY));
  if (!file.isOpen()) return false;
  struct stat st {};
  // Held while it goes, so that its run, making it at this moment, makes it again.
  return ::fstat(file.fd(), &st) == 0 && S_ISREG(st.st_mode) && tryLock(file.fd()) &&
         sameFileAt(file.fd(), folder.fd(), name.c_str()) && ::unlinkat(folder.fd(), name.c_str(), 0) == 0;
#else
  (void)folder, (void)name;
  return false;
#endif
}

// ---- removal and folders that others may write ------------------------------------------

namespace {

#ifndef _WIN32
// The process's umask, read where the system tells it without setting it (another
// thread may be making files); else set and set back at once.
mode_t currentUmask() {
  // The "e" keeps the descriptor from a child program started meanwhile by another thread. A line
  // longer than the buffer arrives in pieces, which simply do not match, and the space in the
  // format also matches a tab.
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  // The mask can be read by this call only by replacing it, so it is 0 until the next line puts it
  // back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::string userText(uid_t uid) { return "user " + std::to_string(static_cast<unsigned long>(uid)); }

// What an lstat found, for a message.
std::string describe(const struct stat& st, const std::string& path) {
  if (S_ISLNK(st.st_mode)) {
    // A link whose target cannot be read is still described, only without the target.
    std::error_code ec;
    const std::string to = std::filesystem::read_symlink(path, ec).string();
    return "a link" + (ec ? std::string() : " to " + inQuotes(to)) + " of " + userText(st.st_uid);
  }
  if (S_ISDIR(st.st_mode)) return "a folder of " + userText(st.st_uid);
  if (S_ISREG(st.st_mode)) return "a file of " + userText(st.st_uid);
  return "a special file of " + userText(st.st_uid);
}

// Goes depth first and returns the first entry that does not belong, or "" when all is this user's
// own. Whatever cannot be looked at is returned as if it were planted: the folder's own path when
// it cannot be read, closed to others or lies too deep, else the entry's path.
std::string plantedBelow(int fd, const std::string& path, int depth) {
  struct stat self {};
  if (::fstat(fd, &self) != 0) return path;
  // No one else adds anything from here on (also through a folder they hold open).
  if ((self.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::fchmod(fd, self.st_mode & 07755 & ~S_ISVTX) != 0) return path;
  // Checked after the write of others is taken away, so even a folder too deep to be searched has
  // been closed to them. A folder of mode 01777 becomes 0755, one of 02775 becomes 02755.
  if (depth >= kMaxDepth) return path;
  std::vector<std::string> names;
  if (namesIn(fd, names)) return path;
  for (const std::string& name : names) {
    const std::string at = path + name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry gone since the listing holds nothing to fear; any other error leaves it unknown
      // and so reports it.
      if (errno == ENOENT) continue;
      return at;
    }
    // The owner is checked before the kind, so a folder of another user is reported without being
    // entered.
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

// The name is looked at first, then opened, then both results are compared. The first look gives
// the message its words; the comparison shows that the folder opened is the one looked at.
FileDescriptor openOwnFolder(const std::string& given, std::string& found) {
  found.clear();
  const std::string path = withoutTrailingSlash(given);
#ifndef _WIN32
  // Looked at and opened in the folder that holds it, reached by the hold rule.
  FileDescriptor parent;
  std::string leaf;
  if (const RuleRefusal r = openParentByRule(path, parent, leaf)) {
    found = r.text();
    return {};
  }
  struct stat st {};
  if (::fstatat(parent.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    found = errno == ENOENT ? "nothing" : lastError().message();
    return {};
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    found = describe(st, path);
    return {};
  }
  // O_NOFOLLOW and O_DIRECTORY make the open fail should a link or a file have taken the name
  // since the look above.
  FileDescriptor f(::openat(parent.fd(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!f.isOpen() || ::fstat(f.fd(), &opened) != 0) {
    found = lastError().message();
    return {};
  }
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    found = "another folder of " + userText(opened.st_uid);
    return {};
  }
  return f;
#else
  (void)path;
  return {};
#endif
}

// Compares device and inode of the held folder with those its name gives now. An error also
// returns text, so a caller may read "" as proof that the name still fits.
std::string whatStandsInstead(const FileDescriptor& folder, const std::string& given) {
#ifndef _WIN32
  const std::string path = withoutTrailingSlash(given);
  if (!folder.isOpen()) return "no folder held";
  struct stat held {}, named {};
  if (::fstat(folder.fd(), &held) != 0) return lastError().message();
  // The name as the hold rule reaches it: a held folder above, renamed away, still holds it.
  if (const std::error_code e = statByRule(path, named))
    return e == std::errc::no_such_file_or_directory ? "nothing" : e.message();
  if (!S_ISDIR(named.st_mode) || named.st_uid != ::geteuid()) return describe(named, path);
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) return "another folder of " + userText(named.st_uid);
  return {};
#else
  (void)folder, (void)given;
  return {};
#endif
}

std::error_code emptyHeldFolder(const FileDescriptor& folder, const char* except) {
#ifndef _WIN32
  if (!folder.isOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
  return emptyFolderAt(folder.fd(), 0, except);
#else
  (void)folder, (void)except;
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

// Only a link of another user gives a reason to refuse. A folder that is missing, cannot be opened
// or belongs to someone else passes with "", unchanged.
std::string guardRunsFolder(const std::string& given) {
#ifndef _WIN32
  const std::string path = withoutTrailingSlash(given);
  struct stat st {};
  if (statByRule(path, st)) return {};  // made by the caller, or its error said there
  if (S_ISLNK(st.st_mode) && st.st_uid != ::geteuid())
    return inQuotes(path + "/") + " is " + describe(st, path) + ", not a folder of this user";
  FileDescriptor folder;
  // This fstat replaces what the name gave: where that was this user's own link, the owner and
  // mode tested next are those of the folder opened.
  if (openFolderByRule(path, folder) || ::fstat(folder.fd(), &st) != 0) return {};
  // Adds one bit and keeps the rest: 0755 becomes 01755. A folder that has the bit is not touched.
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & S_ISVTX) == 0)
    (void)::fchmod(folder.fd(), (st.st_mode & 07777) | S_ISVTX);
  return {};
#else
  (void)given;
  return {};
#endif
}

namespace {

// A runUniqueTag() name exactly, nothing else that happens to stand there.
bool isRunName(const std::string& name) {
  // Searching backwards from position 0 can match only at the start, so this asks whether the name
  // begins with "tmp". A name with a dot, such as a lock file's, is refused.
  return name.rfind("tmp", 0) == 0 && name.find('.') == std::string::npos && hasRunTag("." + name);
}

}  // namespace

std::string RunFolder::whatStands() const { return whatStandsInstead(folder, path); }

std::string RunFolder::heldPath() const {
#ifdef __linux__
  // The link is used only after it is seen to lead to the very folder held; without a usable /proc
  // the plain path is returned.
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

// The order matters: first all but the lock file goes, then the lock, then the empty folder. If
// emptying fails, the lock file stays and is merely let go at the end, so a later clean-up can
// take the folder again.
bool RunFolder::remove() noexcept {
  // An object that names no folder has nothing to remove, which counts as success.
  if (path.empty()) return true;
  scratch.end();
  bool gone = false;
#ifndef _WIN32
  if (folder.isOpen()) {
    // Through the folder held: what its name gives now may be anything.
    if (!emptyHeldFolder(folder, kRunLockName)) {
      dropLock();
      const std::string name = lastPathPart(withoutTrailingSlash(path));
      // Removal by name needs the parent held and the name still giving this folder; otherwise the
      // result is false although the contents are gone.
      if (parent.isOpen() && sameFileAt(folder.fd(), parent.fd(), name.c_str()))
        gone = ::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) == 0;
    }
    folder.close();
  } else {
    gone = !removeTreeNoFollow(path);
  }
#else
  gone = !removeTreeNoFollow(path);
#endif
  lock.release();
  return gone;
}

void RunFolder::dropLock() noexcept { lock.removeAndRelease(folder, kRunLockName); }

namespace {

// What leaves a run for its user takes the umask's modes, as everything it publishes has.
void giveUmaskModes(const FileDescriptor& folder) {
#ifndef _WIN32
  // With a umask of 022 the folder goes from 0700 to 0755; with 077 it stays at 0700.
  if (folder.isOpen()) (void)::fchmod(folder.fd(), 0777 & ~currentUmask());
#else
  (void)folder;
#endif
}

}  // namespace

// Exceptions become the two error codes, as this must not throw. A folder renamed but not flushed
// counts as kept, so only `ec` decides whether the state below changes.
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
  // From here the folder has its kept name. The scratch registration ends, the lock goes through
  // the descriptor, which the rename did not affect, and `path` follows.
  scratch.end();
  dropLock();
  path = withTrailingSlash(keptPath);
  giveUmaskModes(folder);
  return true;
}

std::error_code RunFolder::takeName(const std::string& to) {
  // The lock goes before the rename, so the final name does not show a folder with a lock file in
  // it. Meanwhile a clean-up that meets the folder without its lock can remove it only if it is
  // empty.
  dropLock();
  if (std::error_code ec = fileOps().rename(withoutTrailingSlash(path), to)) return ec;
  scratch.end();
  path = withTrailingSlash(to);
  giveUmaskModes(folder);
  return {};
}

RunFolder createPrivateFolder(const std::string& parentPath, const std::string& prefix) {
  const std::string base = withTrailingSlash(parentPath);
#ifndef _WIN32
  FileDescriptor parent;
  if (RuleRefusal r = openFolderByRule(base, parent)) throwCode(r.code, "cannot open the folder", base);
  // A new tag is drawn each round. Rounds are repeated for a name already taken or a folder
  // removed by a clean-up before its lock was held, up to the 101st try, whose error is thrown.
  for (int tries = 0;; ++tries) {
    const std::string name = prefix + runUniqueTag();
    RunFolder f;
    f.path = base + name + "/";
    if (::mkdirat(parent.fd(), name.c_str(), 0700) != 0) {
      // A folder that stands already (a dead run's with this tag) is never entered.
      if (errno == EEXIST && tries < 100) continue;
      throwErrno("cannot create the folder", f.path);
    }
    // Gone before it holds its lock: a clean-up took it for a killed run's, empty.
    const auto gone = [&](std::error_code ec) { return ec == std::errc::no_such_file_or_directory && tries < 100; };
    f.folder = FileDescriptor(openFolderAt(parent.fd(), name.c_str()));
    // errno is read straight after the failed open, before another call can change it.
    if (!f.folder.isOpen() && gone(lastError())) continue;
    struct stat st {};
    // Its user's alone whatever the umask.
    if (!f.folder.isOpen() || ::fstat(f.folder.fd(), &st) != 0 || st.st_uid != ::geteuid() ||
        ::fchmod(f.folder.fd(), 0700) != 0) {
      const std::error_code ec = f.folder.isOpen() ? lastError() : std::make_error_code(std::errc::operation_not_permitted);
      f.folder.close();
      throwCode(ec, "cannot create the folder", f.path);
    }
    try {
      // Made through heldPath(), so where the system offers that path the lock lands in the folder
      // just opened even if its name has changed.
      f.lock = createHeldFile(f.heldPath() + kRunLockName);
    } catch (const std::system_error& e) {
      if (gone(e.code())) continue;
      // remove() needs the parent to take the folder's name away, so it is handed over first. In
      // the rounds that go on it stays here, as the next one needs it.
      f.parent = std::move(parent);
      f.remove();
      throw;
    }
    f.parent = std::move(parent);
    return f;
  }
#else
  RunFolder f;
  f.path = base + prefix + runUniqueTag() + "/";
  std::error_code ec;
  if (!std::filesystem::create_directory(f.path, ec))
    throwCode(ec ? ec : std::make_error_code(std::errc::file_exists), "cannot create the folder", f.path);
  return f;
#endif
}

RunFolder createRunFolder(const std::string& parent) {
  RunFolder f = createPrivateFolder(parent, "");
  // Registered only once the folder stands and is locked.
  f.scratch = ScratchPaths(f.path);
  return f;
}

// The name is looked at, opened and compared, then the same is done for the lock inside. `dead` is
// filled only after every check has passed, so with any other result it is as the caller gave it.
DeadFolder takeDeadFolder(const FileDescriptor& parent, const std::string& base, const std::string& name,
                          RunFolder& dead) {
#ifndef _WIN32
  struct stat st {};
  // The mode must be exactly 0700. A folder kept or given its final name under a umask of 022 has
  // 0755 and is passed over here.
  if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700)
    return DeadFolder::none;
  FileDescriptor folder(openFolderAt(parent.fd(), name.c_str()));
  struct stat held {};
  if (!folder.isOpen() || ::fstat(folder.fd(), &held) != 0 || held.st_dev != st.st_dev || held.st_ino != st.st_ino)
    return DeadFolder::none;
  HeldFile lock(openEitherWayAt(folder.fd(), kRunLockName, O_NONBLOCK | O_NOCTTY));
  // held() says here only that the lock file could be opened; whether its run still lives is told
  // by tryLock() below.
  if (!lock.held()) {
    // Made by a run killed before its lock; goes only while it holds nothing.
    if (errno == ENOENT && ::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) == 0) return DeadFolder::removedEmpty;
    return DeadFolder::none;
  }
  struct stat ls {};
  if (::fstat(lock.fd(), &ls) != 0 || !S_ISREG(ls.st_mode) || ls.st_uid != ::geteuid() || !tryLock(lock.fd()) ||
      !sameFileAt(lock.fd(), folder.fd(), kRunLockName))
    return DeadFolder::none;
  dead.path = base + name + "/";
  dead.folder = std::move(folder);
  dead.lock = std::move(lock);
  // The caller keeps its own descriptor for the next folders, so `dead` gets a duplicate it can
  // close by itself. remove() needs it to take the name away.
  dead.parent = FileDescriptor(::fcntl(parent.fd(), F_DUPFD_CLOEXEC, 0));
  return DeadFolder::taken;
#else
  (void)parent, (void)base, (void)name, (void)dead;
  return DeadFolder::none;
#endif
}

bool removeStrayLock(const FileDescriptor& parent, const std::string& base, const std::string& name) {
#ifndef _WIN32
  const std::string ext = kLockExtension;
  // The name must be longer than the extension, so that something is left to look for beside it.
  if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
  const std::string beside = name.substr(0, name.size() - ext.size());
  struct stat st {}, other {};
  if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid())
    return false;
  // Only a clear "does not exist" lets the lock go; an error such as a refused access might hide a
  // folder that still belongs to it.
  if (::fstatat(parent.fd(), beside.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  (void)base;
  return removeUnheldFile(parent, name);
#else
  (void)parent, (void)base, (void)name;
  return false;
#endif
}

std::vector<std::string> removeStaleRunFolders(const std::string& parent,
                                               const std::function<bool(RunFolder& dead)>& settle) {
  std::vector<std::string> removed;
  const std::string base = withTrailingSlash(parent);
  FileDescriptor dir;
  std::vector<FolderEntry> entries;
  if (!openAndList(base, dir, entries)) return removed;
  for (const FolderEntry& e : entries) {
    // The run's name only chooses candidates; takeDeadFolder() decides by owner, mode and lock.
    if (e.type != FolderEntry::folder || !isRunName(e.name)) continue;
    RunFolder dead;
    const DeadFolder found = takeDeadFolder(dir, base, e.name, dead);
    if (found == DeadFolder::removedEmpty) removed.push_back(base + e.name);
    if (found != DeadFolder::taken) continue;
    bool remove = true;
    if (settle) {
      try {
        remove = settle(dead);
      } catch (...) {
        // `dead` then lets go of the lock at the end of this round, and the folder stays as a dead
        // run's for the next clean-up.
        remove = false;  // what it could not settle stays for another time
      }
    }
    if (remove && dead.remove()) removed.push_back(base + e.name);
  }
  // Done after the folders, so a lock whose folder has just been removed now stands beside nothing
  // and can go in the same pass. The part before the last dot must be a run's name.
  for (const FolderEntry& e : entries)
    if (e.type == FolderEntry::file && isRunName(e.name.substr(0, e.name.rfind('.')))) removeStrayLock(dir, base, e.name);
  return removed;
}

}  // namespace nimbrel
