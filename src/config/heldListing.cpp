/*
 * Lists folders and walks trees through held descriptors, so each step down starts from a folder
 * already open and not from a path looked up again. A walk lists a folder in name order, calls the
 * visitors and recurses, keeping the first refusal while it goes on with the rest. The remaining
 * functions classify, open or remove an entry relative to a held folder.
 */
#include "config/heldListing.h"

#include <algorithm>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>

#include "config/fileUtil.h"
#include "config/textUtil.h"

namespace nimbrel {

// Sorts before returning the error, so whatever a failed listing leaves in entries is in name
// order too.
std::error_code listHeldFolder(const FileDescriptor& folder, const std::string& path, std::vector<FolderEntry>& entries) {
  const std::error_code ec = fileOps().listFolder(folder.fd(), path, entries);
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return ec;
}

RuleRefusal listFolderByRule(const std::string& path, std::vector<FolderEntry>& entries, FileDescriptor* held) {
  FileDescriptor folder;
  if (RuleRefusal r = openFolderByRule(path, folder)) return r;
  const std::error_code ec = listHeldFolder(folder, path, entries);
  // Handed over even when the listing failed, so the caller can get a folder and a refusal
  // together. If the folder could not be opened, held is left untouched.
  if (held) *held = std::move(folder);
  if (ec) return RuleRefusal{withoutTrailingSlash(path), ec};
  return {};
}

// A link is tried as a folder, then as an input file. It stays a link when the first attempt
// reports othersLink or the second fails for a reason other than notRegularFile.
FolderEntry::Type typeByRule(const FileDescriptor& folder, const std::string& path, const FolderEntry& entry) {
  if (entry.type != FolderEntry::link) return entry.type;
  FileDescriptor opened;
  const RuleRefusal asFolder = openFolderIn(folder, path, entry.name, opened);
  if (!asFolder) return FolderEntry::folder;
  if (asFolder.code == StandingError::othersLink) return FolderEntry::link;
  const RuleRefusal asFile = openInputIn(folder, path, entry.name, opened);
  if (!asFile) return FolderEntry::file;
  return asFile.code == StandingError::notRegularFile ? FolderEntry::other : FolderEntry::link;
}

std::optional<FolderEntry::Type> typeInside(const FileDescriptor& folder, const std::string& path, const std::string& name,
                                            const std::string& inside) {
#ifndef _WIN32
  FileDescriptor sub;
  if (openFolderIn(folder, path, name, sub)) return std::nullopt;
  struct stat st {};
  // The final name is not followed, so a link inside is reported as a link whatever it points to.
  if (::fstatat(sub.fd(), inside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return FolderEntry::link;
  if (S_ISDIR(st.st_mode)) return FolderEntry::folder;
  return S_ISREG(st.st_mode) ? FolderEntry::file : FolderEntry::other;
#else
  (void)folder, (void)path, (void)name, (void)inside;
  return std::nullopt;
#endif
}

FileDescriptor openSubfolderAt(const FileDescriptor& folder, const std::string& name) {
  FileDescriptor sub;
  std::string at;
  if (openFolderBelow(folder, "", name, sub, at)) return {};
  return sub;
}

std::error_code removeEntryIn(const FileDescriptor& folder, const std::string& name, bool emptyFolder) {
#ifndef _WIN32
  // With AT_REMOVEDIR a directory goes only if it is empty; without it, a link is removed itself
  // and its target stays.
  if (::unlinkat(folder.fd(), name.c_str(), emptyFolder ? AT_REMOVEDIR : 0) != 0)
    return {errno, std::generic_category()};
  return {};
#else
  (void)folder, (void)name, (void)emptyFolder;
  return std::make_error_code(std::errc::not_supported);
#endif
}

namespace {

void walkFrom(const FileDescriptor& folder, const std::string& path, const FolderVisit& visit,
              const FolderVisit& afterBelow, int depth, RuleRefusal& first) {
  std::vector<FolderEntry> entries;
  if (std::error_code ec = listHeldFolder(folder, path, entries); ec && !first) first = RuleRefusal{withoutTrailingSlash(path), ec};
  const WalkedFolder here{folder, path, entries};
  if (visit) visit(here);
  for (const FolderEntry& e : entries) {
    // The top has depth 0; a folder at kMaxWalkDepth is visited but its subfolders are not. Each
    // level stays open during the recursion, so the limit also bounds the descriptors held at
    // once.
    if (e.type != FolderEntry::folder || depth >= kMaxWalkDepth) continue;
    // Opened from this hold, never through a link: one swapped in since the listing
    // leads nowhere.
    FileDescriptor sub;
    std::string at;
    if (std::error_code ec = openFolderBelow(folder, withoutTrailingSlash(path), e.name, sub, at)) {
      // An entry that vanished since the listing, or one refused with a standingCategory code, is
      // skipped without a report.
      const bool passedOver = ec == std::errc::no_such_file_or_directory || ec.category() == standingCategory();
      if (!passedOver && !first) first = RuleRefusal{at, ec};
      continue;
    }
    walkFrom(sub, path + e.name + "/", visit, afterBelow, depth + 1, first);
  }
  if (afterBelow) afterBelow(here);
}

}  // namespace

RuleRefusal walkHeldTree(const FileDescriptor& folder, const std::string& path, const FolderVisit& visit,
                         const FolderVisit& afterBelow) {
  RuleRefusal first;
  // The trailing slash is needed because walkFrom builds child paths as path + name + "/".
  walkFrom(folder, withTrailingSlash(path), visit, afterBelow, 0, first);
  return first;
}

RuleRefusal walkTreeByRule(const std::string& path, const FolderVisit& visit, const FolderVisit& afterBelow) {
  FileDescriptor folder;
  if (RuleRefusal r = openFolderByRule(path, folder)) return r;
  return walkHeldTree(folder, path, visit, afterBelow);
}

}  // namespace nimbrel
