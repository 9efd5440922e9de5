#pragma once
// Small file helpers shared by every subsystem.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// The whole file as bytes; throws std::runtime_error naming the file.
std::string readFileText(const std::string& path);
// Writes to a temporary name beside `path` and renames it into place, so a failure
// never leaves a half-written file under the final name.
void writeFileAtomically(const std::string& path, const std::string& content);
// Appends the whole of `source` to the end of `target` (both closed): in the kernel
// (copy_file_range) where the system can, else read and written through `piece`.
// Throws std::system_error naming the file that failed.
void appendFileContents(const std::string& source, const std::string& target, std::span<char> piece);
// Copies `from` to a temporary name beside `to` and renames it into place; throws
// std::runtime_error naming both files.
void copyFileAtomically(const std::string& from, const std::string& to);
// A fresh temporary name beside `path` (same folder), for writers that stream:
// path + "." + runUniqueTag().
std::string temporarySibling(const std::string& path);

// Names for a file that must never replace another one: `path` itself for n <= 1, else
// the same name with "_<n>" before its extension ("stat_x.csv" -> "stat_x_2.csv"; a name
// without a dot gets it at the end).
std::string numberedName(const std::string& path, int n);
// Creates a new, empty file at `path`, or at the first free numbered name when that is
// taken, and returns the name made. An existing file is never opened, so no other run's
// file is truncated. Throws std::runtime_error naming the file on any other failure.
std::string createNewFile(const std::string& path);
// Moves the closed file `from` to `to`, or to the first free numbered name when `to` is
// taken, never replacing what stands there (link, then unlink). Returns the name taken;
// throws std::runtime_error naming both files on failure (then `from` stays).
std::string moveToNewName(const std::string& from, const std::string& to);

// A name part unique to this run and call: "tmp<pid>@<host>_<n>". Two runs writing into
// one folder, also from two machines sharing it, never pick the same one.
std::string runUniqueTag();

// The run that a temporary name belongs to (".tmp<pid>@<host>_<n>" in the name; names
// of older runs carry no host).
struct RunTag {
  long pid = 0;
  std::string host;  // empty for names without one
};
std::optional<RunTag> findRunTag(std::string_view fileName);

// Removes the temporary files in `folder` left by runs of this machine that are no
// longer alive (a crashed or killed run cannot clean up after itself). Returns the
// paths removed.
std::vector<std::string> removeStaleTemporaryFiles(const std::string& folder);
// The same for folders: removes, with all they hold, the sub-folders of `parent` named
// runUniqueTag() by runs of this machine that are no longer alive. Returns the paths removed.
std::vector<std::string> removeStaleRunFolders(const std::string& parent);

}  // namespace nimbrel
