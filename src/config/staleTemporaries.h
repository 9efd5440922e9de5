#pragma once
// The clean-up of what dead runs left in a folder: their temporary files, the
// placeholders and claim records of their moves, their part-made copies of folders.
#include <chrono>
#include <string>
#include <vector>

namespace nimbrel {

// Removes the temporary files in `folder` left by runs that are no longer alive (a
// crashed or killed run cannot clean up after itself): run-tagged files nobody holds,
// and the placeholder a dead run's moveToNewName() left. Returns the paths removed.
std::vector<std::string> removeStaleTemporaryFiles(const std::string& folder);
// How long a folder's look for dead runs' temporaries stands before the next.
constexpr std::chrono::seconds kStaleLookInterval{60};
// The same, when the last look at that folder in this process is kStaleLookInterval old
// (or there was none): what writers call before they write into a folder (the publishing
// calls here do it themselves), cheap enough for every file written.
void removeStaleTemporaryFilesIfDue(const std::string& folder,
                                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace nimbrel
