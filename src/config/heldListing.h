#pragma once
// Folders listed through a hold. A folder that others may write is listed from a
// descriptor opened by the hold rule, never by its path with links followed, so what its
// name stands for is looked at and listed in one place; a walk down a tree enters only
// the folders it opens from the folder above without following a link (a link planted
// anywhere in it leads the walk nowhere).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/fileOps.h"
#include "config/folderHold.h"

namespace nimbrel {

// The entries of the folder open as `folder` (named `path`), as they stand, in name order
// (plain bytes, one order on every machine); on an error part-way, those read before it.
std::error_code listHeldFolder(const FileDescriptor& folder, const std::string& path, std::vector<FolderEntry>& entries);
// The entries of the folder `path`, opened by the rule and listed from that hold, in name
// order; a link is listed as a link. `held`,
// when given, keeps the folder open for what follows. The refusal names the part of
// `path` that could not be opened, or the folder when it could not be read (`entries`
// then holds what was read before).
RuleRefusal listFolderByRule(const std::string& path, std::vector<FolderEntry>& entries, FileDescriptor* held = nullptr);

// What the entry of the folder open as `folder` (named `path`) is, a link there followed
// by the rule (see folderHold.h): file, folder or other (a pipe, a socket, a device);
// `link` for a link the rule does not follow or that leads nowhere.
FolderEntry::Type typeByRule(const FileDescriptor& folder, const std::string& path, const FolderEntry& entry);

// What stands under `inside` in the folder `name` of the folder open as `folder` (named
// `path`), that folder entered by the rule (a link at `name` followed as the rule
// follows it), `inside` looked at as it stands (a link is a link); none when either is
// not there or cannot be entered.
std::optional<FolderEntry::Type> typeInside(const FileDescriptor& folder, const std::string& path, const std::string& name,
                                            const std::string& inside);

// Opens the folder `name` below the folder open as `folder` ("data/statistic": one part
// at a time), never following a link (O_NOFOLLOW | O_DIRECTORY); holds nothing when a
// part is anything else or is gone.
FileDescriptor openSubfolderAt(const FileDescriptor& folder, const std::string& name);

// Removes the entry `name` of the folder open as `folder`: a file or a link as itself, or,
// where `emptyFolder`, a folder that holds nothing. The system's error.
std::error_code removeEntryIn(const FileDescriptor& folder, const std::string& name, bool emptyFolder = false);

// One folder of a walk: its hold, its path (ending in "/") for messages and for the
// calls that take one, and its entries as listed from the hold.
struct WalkedFolder {
  const FileDescriptor& folder;
  const std::string& path;
  const std::vector<FolderEntry>& entries;
};
// Deeper than any folder a program makes; a tree planted deeper is not walked to the end.
constexpr int kMaxWalkDepth = 200;
// Visits the folder open as `folder` (named `path`) and every folder below it, each
// opened from the hold of the one above without following a link and listed from its own
// hold; a folder is visited before the folders below it, which are those it still holds
// after its visit. `afterBelow`, when given, is called for it again once every folder
// below it is walked (with the entries of its first listing). The walk goes on past a
// folder it cannot list or enter (one gone or swapped for something else meanwhile is
// passed over); the first of those is returned, naming it.
using FolderVisit = std::function<void(const WalkedFolder&)>;
RuleRefusal walkHeldTree(const FileDescriptor& folder, const std::string& path, const FolderVisit& visit,
                         const FolderVisit& afterBelow = {});
// The same from the folder `path`, opened by the rule; the refusal when it cannot be.
RuleRefusal walkTreeByRule(const std::string& path, const FolderVisit& visit, const FolderVisit& afterBelow = {});

}  // namespace nimbrel
