#pragma once
// Publishing whole files and folders under their final names: written, copied or moved
// there whole and on the device, a name that must not replace another claimed by the
// move itself, and the scratch of a run that owes no flush.
#include "config/fileOps.h"

#include <stdexcept>
#include <string>
#include <system_error>

namespace nimbrel {

// A file or folder that took its final name by a rename that succeeded, after which the
// folder holding it could not be flushed: it stands whole under path(), only a power cut
// before the system writes that folder back may still undo the name. Not a FileError on
// purpose: nothing failed to move, and a catch of FileError must not take it for a failed
// move. what() reads "<path> took its name, but its folder could not be flushed: <reason>".
class NamedButNotFlushed : public std::runtime_error {
 public:
  NamedButNotFlushed(const std::string& path, std::error_code code);
  // The name taken (for moveToNewName() the numbered one).
  const std::string& path() const { return path_; }
  std::error_code code() const { return code_; }

 private:
  std::string path_;
  std::error_code code_;
};

// Everything below that publishes a file puts it on the device (fsync) before it takes
// its final name and flushes the receiving folder after, so neither a kill nor a power
// cut leaves an empty or cut file under a final name; a source goes only once its copy
// and its folder are there. When that last flush fails, the name is taken all the same:
// NamedButNotFlushed is thrown, never a FileError. A destination in a run's scratch
// (ScratchPaths) takes no final name, so nothing is flushed for it. Before it publishes
// into a folder, a process removes the temporaries that dead runs left there (again when
// its last look is old: removeStaleTemporaryFilesIfDue()).

// Writes to a temporary name beside `path` and renames it into place, so a failure
// never leaves a half-written file under the final name. Throws FileError, or
// NamedButNotFlushed once renamed.
void writeFileAtomically(const std::string& path, const std::string& content);
// Copies `from` to a temporary name beside `to` and renames it into place; throws
// FileError naming both files and the system's reason ("No space left on device"), or
// NamedButNotFlushed once renamed.
void copyFileAtomically(const std::string& from, const std::string& to);
// The same for the file already open as `source` (opened by the rule where it was
// checked), copied whole from its start and never opened again by name; `from` names it.
void copyFileAtomically(const FileDescriptor& source, const std::string& from, const std::string& to);

// Names for a file that must never replace another one: `path` itself for n <= 1, else
// the same name with "_<n>" before its extension ("stat_x.csv" -> "stat_x_2.csv"; a name
// without a dot gets it at the end).
std::string numberedName(const std::string& path, int n);

// A file made new, and the descriptor it was made with: what is written to it goes
// through that descriptor, never through the name again.
struct NewFile {
  std::string path;
  FileDescriptor file;
};
// Creates a new, empty file at `path`, or at the first free numbered name when that is
// taken (exclusively, not following a link: fileOps().createFile), and returns the name
// made and the file open for reading and writing. An existing file is never opened, so
// no other run's file is truncated. Throws std::runtime_error naming the file on any
// other failure. For a file that stands under its name while it grows (a live file); a
// file written whole takes its name with moveToNewName().
NewFile createNewFile(const std::string& path);

// Moves the closed file `from` to `to`, or to the first free numbered name when `to` is
// taken, never replacing what stands there: the name is claimed by the move itself (a
// rename that never replaces, else a hard link then an unlink; across devices, from a
// flushed copy beside `to`). Where the file system has neither, an empty placeholder
// holds the name for a moment, recorded so that a dead run's goes with the next clean-up.
// Returns the name taken; throws FileError naming both files and the system's reason on
// failure (then `from` stays), NamedButNotFlushed carrying the name taken when that
// name's folder could not be flushed after (a second name of `from`, a link or the
// original left across devices, then stays too).
std::string moveToNewName(const std::string& from, const std::string& to);
// Moves the file or folder `from` to `to`, replacing a file there: renamed where the
// system can, else (another device) copied to a temporary name beside `to`, renamed
// there and only then removed at `from`. A folder's files are flushed before it takes
// the name; a folder's copy is private to the run (createPrivateFolder()) until then, and
// takes the umask's modes with the name. Throws FileError naming both and the reason; `from` then stays whole and
// `to` as it was. Throws NamedButNotFlushed when `to` took its name but its folder could
// not be flushed after (across devices, `from` then stays too).
void moveIntoPlace(const std::string& from, const std::string& to);
// Puts the folder, every file and folder in it, on the device; for a folder that is
// renamed into place some other way. Throws FileError naming what could not be flushed.
void flushTree(const std::string& folder);
// Keeps `folder` (a run's that is no longer to be removed) under `keptPath` beside it:
// all it holds put on the device, then renamed, then the folder holding it flushed.
// Throws FileError when it cannot be flushed before or not renamed (it then stays under
// its name), NamedButNotFlushed when renamed but the flush after failed (it is kept).
void keepFolder(const std::string& folder, const std::string& keptPath);

// Marks every path that begins with `prefix` (a folder ending in "/", or the start of
// file names) as scratch of this run for as long as it lives. Durability is owed to
// what takes a final name and to what is kept: written, copied or moved to scratch,
// nothing is put on the device (no flush); whatever leaves it for a final name is flushed
// then, once (moveIntoPlace(), moveToNewName(), flushTree(), keepFolder()).
class ScratchPaths {
 public:
  ScratchPaths() = default;
  explicit ScratchPaths(const std::string& prefix);
  ScratchPaths(ScratchPaths&& o) noexcept : prefix_(std::move(o.prefix_)) { o.prefix_.clear(); }
  ScratchPaths& operator=(ScratchPaths&& o) noexcept;
  ScratchPaths(const ScratchPaths&) = delete;
  ScratchPaths& operator=(const ScratchPaths&) = delete;
  ~ScratchPaths() { end(); }
  // No longer scratch from now on.
  void end() noexcept;

 private:
  std::string prefix_;
};
// Whether `path` lies in scratch (compared after lexical normalisation; a path written
// another way than its scratch prefix counts as final, which costs only a flush).
bool isScratchPath(const std::string& path);

}  // namespace nimbrel
