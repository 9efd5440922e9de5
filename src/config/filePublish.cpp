#include "config/filePublish.h"
#include "config/fileSystemCalls.h"
#include "config/fileUtil.h"
#include "config/folderHold.h"
#include "config/heldListing.h"
#include "config/runFolder.h"
#include "config/staleTemporaries.h"
#include "config/textUtil.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nimbrel {

using namespace detail;

NamedButNotFlushed::NamedButNotFlushed(const std::string& path, std::error_code code)
    : std::runtime_error(inQuotes(path) + " took its name, but its folder could not be flushed: " + code.message()),
      path_(path),
      code_(code) {}

namespace {

std::mutex scratchLock;
std::multiset<std::string> scratchPrefixes;
std::atomic<int> scratchCount{0};

std::string normalPath(const std::string& path) { return plainPathText(path); }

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
    if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0) {
      // A ".." below the scratch may lead out of it: such a path is taken as a final one.
      const std::string below = "/" + p.substr(prefix.size()) + "/";
      return below.find("/../") == std::string::npos;
    }
  return false;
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

// Every file and folder of `folder` on the device, each folder after what it holds; the
// tree is listed and entered through holds, a link in it moved as it is, never followed.
void flushTreeOrThrow(const std::string& folder) {
  const RuleRefusal unread = walkTreeByRule(
      folder,
      [](const WalkedFolder& f) {
        for (const FolderEntry& e : f.entries) {
          if (e.type != FolderEntry::file) continue;
          FileDescriptor file(openEitherWayAt(f.folder.fd(), e.name.c_str(), O_NONBLOCK));
          if (!file.isOpen()) throwErrno("cannot flush", f.path + e.name);
          if (std::error_code ec = fileOps().flushFile(file.fd())) throwCode(ec, "cannot flush", f.path + e.name);
        }
      },
      [](const WalkedFolder& f) { flushFolderOrThrow(withoutTrailingSlash(f.path)); });
  if (unread) throwCode(unread.code, "cannot read", unread.at);
}

// A copy of the file open as `in` (from where it stands) in a new file beside `to`
// (flushed where `durable`), held while it is there; returns its name. Throws std::system_error whose code is the system's reason.
std::string copyBeside(int in, const std::string& to, HeldFile& held, bool durable) {
  std::string tmp;
  held = createHeldSibling(to, tmp);
  std::error_code ec = fileOps().copyData(in, held.fd());
  if (!ec && durable) ec = fileOps().flushFile(held.fd());
  if (ec) {
    held.removeAndRelease(tmp);
    throwCode(ec, "cannot write", tmp);
  }
  return tmp;
}

// The same from the file `from`, a file this run moves.
std::string copyBeside(const std::string& from, const std::string& to, HeldFile& held, bool durable) {
  FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd() < 0) throwErrno("cannot read", from);
  return copyBeside(in.fd(), to, held, durable);
}

// A whole copy of the file open as `in` beside `to` (flushed where `durable`) takes the
// name `to`, then the folder is flushed; no copy is left on a failure.
void copyIntoPlace(int in, const std::string& to, bool durable) {
  HeldFile held;
  const std::string tmp = copyBeside(in, to, held, durable);
  if (std::error_code e = fileOps().rename(tmp, to)) {
    held.removeAndRelease(tmp);
    throwCode(e, "cannot rename", tmp);
  }
  if (durable) flushFolderOfNamed(to);
}

void copyIntoPlace(const std::string& from, const std::string& to, bool durable) {
  FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd() < 0) throwErrno("cannot read", from);
  copyIntoPlace(in.fd(), to, durable);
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

void copyFileAtomically(const FileDescriptor& source, const std::string& from, const std::string& to) {
  const bool durable = !isScratchPath(to);
  try {
    // The whole file, whatever was read from it before.
    if (::lseek(source.fd(), 0, SEEK_SET) < 0) throwErrno("cannot read", from);
    if (durable) removeStaleTemporaryFilesIfDue(parentFolder(to));
    copyIntoPlace(source.fd(), to, durable);
  } catch (const std::system_error& e) {
    throw FileError("cannot copy " + inQuotes(from) + " to " + inQuotes(to), e.code());
  }
}

void copyFileAtomically(const std::string& from, const std::string& to) {
  // By the rule and without waiting: a pipe or another member's link at the name is
  // refused, naming it.
  FileDescriptor in;
  if (const RuleRefusal r = openInputByRule(from, in))
    throw FileError("cannot copy " + inQuotes(from) + " to " + inQuotes(to) +
                        (r.at == plainPathText(from) ? std::string() : " (" + r.text() + ")"),
                    r.code);
  copyFileAtomically(in, from, to);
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

namespace {

// Copies all the folder `from` holds into the folder `to`, each file and folder flushed
// where `durable` (`to` too); throws std::system_error whose code is the system's reason.
void copyInto(const FileDescriptor& from, const std::string& fromPath, const fs::path& to, bool durable) {
  // Listed and read through the hold on `from`: what stands in it is what is copied,
  // a link as a link.
  std::vector<FolderEntry> entries;
  if (std::error_code ec = fileOps().listFolder(from.fd(), fromPath, entries)) throwCode(ec, "cannot read", fromPath);
  for (const FolderEntry& e : entries) {
    const fs::path target = to / e.name;
    const std::string source = withTrailingSlash(fromPath) + e.name;
    std::error_code ec;
    if (e.type == FolderEntry::folder) {
      const FileDescriptor sub = openSubfolderAt(from, e.name);
      if (!sub.isOpen()) throwErrno("cannot read", source);
      if (!fs::create_directory(target, ec))
        throwCode(ec ? ec : std::make_error_code(std::errc::file_exists), "cannot create", target.string());
      copyInto(sub, source, target, durable);
    } else if (e.type == FolderEntry::link) {
      char text[PATH_MAX];
      const ssize_t n = ::readlinkat(from.fd(), e.name.c_str(), text, sizeof text);
      if (n < 0 || static_cast<size_t>(n) >= sizeof text) throwErrno("cannot read", source);
      if (::symlink(std::string(text, static_cast<size_t>(n)).c_str(), target.c_str()) != 0)
        throwErrno("cannot write", target.string());
    } else if (e.type == FolderEntry::file) {
      FileDescriptor in;
      if (std::error_code opened = openFileIn(from, e.name, O_RDONLY, 0, in)) throwCode(opened, "cannot read", source);
      int made = -1;
      if (std::error_code err = fileOps().createFile(target.string(), made)) throwCode(err, "cannot create", target.string());
      FileDescriptor out(made);
      if (std::error_code err = fileOps().copyData(in.fd(), out.fd())) throwCode(err, "cannot write", target.string());
      if (durable)
        if (std::error_code err = fileOps().flushFile(out.fd())) throwCode(err, "cannot write", target.string());
      if (std::error_code err = out.close()) throwCode(err, "cannot write", target.string());
    }
  }
  if (durable) flushFolderOrThrow(to.string());
}

void copyInto(const std::string& from, const fs::path& to, bool durable) {
  FileDescriptor folder;
  if (RuleRefusal r = openFolderByRule(from, folder)) throwCode(r.code, "cannot read", r.at);
  copyInto(folder, from, to, durable);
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
      // Private to this run with its lock inside until it takes its name, so that a dead
      // run's copy goes with the next clean-up of the folder and a live one's never does.
      RunFolder copy = createPrivateFolder(toFolder, lastPathPart(withoutTrailingSlash(to)) + ".");
      const std::string tmp = withoutTrailingSlash(copy.path);
      try {
        copyInto(from, tmp, durable);
        if (std::error_code e = copy.takeName(to)) throwCode(e, "cannot rename", tmp);
      } catch (const std::system_error&) {
        copy.remove();
        throw;
      }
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

}  // namespace nimbrel
