#pragma once
// Folders reached through a hold. A data root or recordings folder that a group shares is
// as hostile as /tmp: another member may rename a folder away at any moment and put a link
// in its place. So a path is never handed to the system whole. It is opened one part at a
// time, each part without following a link (O_NOFOLLOW | O_DIRECTORY), and a link is
// followed only by this rule: in a folder that others may write (group- or world-writable)
// or that another user owns, only a link that this user or root made (whoever made a
// folder of a shared root first is just another member); in this user's own private
// folders any link. A link is looked at and read through one descriptor. The user's own
// links (a models folder on another disk) keep working; a link another member planted is
// refused, naming it and its owner. A ".." after a link leads out of what the link names,
// as the system reads it.
//
// The folders a program works in (the data root's folders, a recordings folder) are held:
// opened once by the rule and kept open for the program's life. A path below a held
// folder starts from that hold, so a rename of a held folder, or a link put at its name,
// redirects nothing. Paths stay as the user gave them everywhere else (messages, stored
// files); only the calls that reach the file system go through here.
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "config/fileUtil.h"

namespace nimbrel {

// A folder open by the rule, or where it failed: `at` then names the part of the path
// that was refused or could not be opened, and the error is the system's, or a
// StandingError::othersLink for a link the rule does not follow.
struct RuleRefusal {
  std::string at;
  std::error_code code;
  long long owner = -1;  // a refused link's owner (user id), -1 when not known
  explicit operator bool() const { return static_cast<bool>(code); }
  // "<at> is a link that another user (user N) made in a folder that others may write,
  // which is not followed: ..." or "<at>: <reason>", for a message.
  std::string text() const;
  // The words after "cannot open <path>: " for a refusal of `path`: what it is when the
  // refusal names `path` itself, else text() (a folder on the way).
  std::string textFor(const std::string& path) const;
};

// A file the rule refused or that could not be opened: what() is "<what> <path>: " and
// the refusal's textFor(path), code() its error.
class RefusedFile : public std::system_error {
 public:
  RefusedFile(const std::string& what, const std::string& path, const RuleRefusal& refusal);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Opens the folder `path` (a trailing "/" changes nothing) by the rule.
RuleRefusal openFolderByRule(const std::string& path, FileDescriptor& folder);
// Opens the folder that holds the last part of `path` by the rule, and gives that part
// in `leaf` ("." for a path that is only "/" or "."), so the caller looks at and uses
// what stands under it in one call (openat, mkdirat, renameat, unlinkat).
RuleRefusal openParentByRule(const std::string& path, FileDescriptor& parent, std::string& leaf);
// Makes the folder `path` and the folders missing above it (mkdirat, the umask's modes)
// and opens it, every part by the rule: a link the rule does not follow is never made
// into a folder nor entered.
RuleRefusal makeFolderByRule(const std::string& path, FileDescriptor& folder);
// Opens the file `path` with open(2)'s `flags` (O_NOFOLLOW added: the last part is never a
// link) in the folder that holds it, opened by the rule. It is opened without waiting and
// kept only when it is a regular file (a folder with O_DIRECTORY): anything else (a pipe,
// a socket, a device) is StandingError::notRegularFile (notFolder). O_NONBLOCK is cleared
// again unless `flags` ask for it. The system's error or the rule's.
std::error_code openFileByRule(const std::string& path, int flags, unsigned mode, FileDescriptor& file);
// The same for the entry `name` of the folder open as `folder`.
std::error_code openFileIn(const FileDescriptor& folder, const std::string& name, int flags, unsigned mode,
                           FileDescriptor& file);
// Opens the existing file `path` for reading, every part by the rule, the last one too: a
// link there is followed when the rule follows it (the user's own link to a recording),
// refused when another user planted it. Without waiting, a regular file only, as above.
RuleRefusal openInputByRule(const std::string& path, FileDescriptor& file);
// The same for the entry `name` of the folder open as `folder` (named `folderPath` in
// messages): a link there followed by the rule, as from a walk.
RuleRefusal openInputIn(const FileDescriptor& folder, const std::string& folderPath, const std::string& name,
                        FileDescriptor& file);
// Opens the entry `name` of the folder open as `folder` (named `folderPath`) as a folder,
// a link there followed by the rule.
RuleRefusal openFolderIn(const FileDescriptor& folder, const std::string& folderPath, const std::string& name,
                         FileDescriptor& sub);
// A file read as a stream, opened by openInputByRule and read through that descriptor
// (by the system's own name for it), never by its path again.
class InputFileStream : public std::ifstream {
 public:
  InputFileStream() = default;
  // Opens it at once; check refusal() or the stream's state.
  explicit InputFileStream(const std::string& path, std::ios::openmode mode = std::ios::binary) {
    openByRule(path, mode);
  }
  // false, with refusal() set, when the rule refuses it or it cannot be opened.
  bool openByRule(const std::string& path, std::ios::openmode mode = std::ios::binary);
  // Reads the file already open as `file` (opened by the rule before), from its start,
  // never by a name; `path` names it in refusal().
  bool openOpened(const FileDescriptor& file, const std::string& path, std::ios::openmode mode = std::ios::binary);
  // Throws RefusedFile("<what>", path) when opening failed.
  void throwIfRefused(const std::string& what, const std::string& path) const;
  const RuleRefusal& refusal() const { return refusal_; }
  // Lets go of the stream and its descriptor.
  void closeFile();

 private:
  // Opens the stream on fd_; `path` names it in refusal().
  bool openHeld(const std::string& path, std::ios::openmode mode);
  FileDescriptor fd_;
  RuleRefusal refusal_;
};

// What stands at `path`, as lstat(2) tells it, in the folder that holds it, opened by the
// rule.
std::error_code statByRule(const std::string& path, struct stat& st);

// Opens the folder `path` by the rule (made first where `make`), and holds it for the
// program's life: from then on every path below it starts from that hold. Holding a path
// again (settings read anew) holds what it names then.
RuleRefusal holdFolder(const std::string& path, bool make);
// A hold for as long as this lives (a folder a session is saved from or into): paths
// below it start from it meanwhile.
class ScopedFolderHold {
 public:
  ScopedFolderHold() = default;
  ScopedFolderHold(const ScopedFolderHold&) = delete;
  ScopedFolderHold& operator=(const ScopedFolderHold&) = delete;
  ~ScopedFolderHold();
  // Opens `path` by the rule (made first where `make`) and holds it.
  RuleRefusal open(const std::string& path, bool make);
  const FileDescriptor& folder() const { return folder_; }

 private:
  FileDescriptor folder_;
  long id_ = 0;
};
// Lets go of every hold (tests, or a program that reads its settings anew).
void releaseFolderHolds();

// A stand-in for tests, called at the two moments another process could change a name
// under the rule: "link" once a link's owner was looked at and before its text is read,
// "file" before a file is opened (`path` as walked). Nothing the hook does to the name
// meanwhile may change what the rule takes. Empty: none. Set it before any thread starts.
using RuleStepHook = std::function<void(const char* what, const std::string& path)>;
void setRuleStepHook(RuleStepHook hook);

// Whether the folder open as `fd` may be written by others than its owner.
bool writableByOthers(int fd);
// StandingError::othersLink when the entry `name` of the folder open as `dir` is a link
// that the rule does not follow (another user's, in a folder that others may write).
std::error_code othersLinkAt(int dir, const std::string& name);

}  // namespace nimbrel
