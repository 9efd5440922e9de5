#pragma once
// The clean-up of what dead runs left in a folder: their temporary files, the
// placeholders and claim records of their moves, their part-made copies of folders.
#include <chrono>
#include <string>
#include <vector>

#include "config/fileOps.h"

namespace nimbrel {

// Removes the temporary files in `folder` left by runs that are no longer alive (a
// crashed or killed run cannot clean up after itself): run-tagged files nobody holds,
// and the placeholder a dead run's moveToNewName() left. Returns the paths removed.
std::vector<std::string> removeStaleTemporaryFiles(const std::string& folder);
// The same in the folder open as `folder` (named `base`, ending in "/"), as listed in
// `entries`; the paths removed are added to `removed`.
void removeStaleTemporaryFilesIn(const FileDescriptor& folder, const std::string& base,
                                 const std::vector<FolderEntry>& entries, std::vector<std::string>& removed);
// The same in `folder` and in every folder below it, each entered from the hold of the
// one above and never through a link: a link planted anywhere in the tree leads the
// clean-up nowhere.
std::vector<std::string> removeStaleTemporaryFilesBelow(const std::string& folder);
// How long a folder's look for dead runs' temporaries stands before the next.
constexpr std::chrono::seconds kStaleLookInterval{60};
// The same, when the last look at that folder in this process is kStaleLookInterval old
// (or there was none): what writers call before they write into a folder (the publishing
// calls here do it themselves), cheap enough for every file written.
void removeStaleTemporaryFilesIfDue(const std::string& folder,
                                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace nimbrel
