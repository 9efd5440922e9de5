#include "config/staleTemporaries.h"
#include "config/fileSystemCalls.h"
#include "config/fileUtil.h"
#include "config/runFolder.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nimbrel {

using namespace detail;

namespace {

// A dead run's claim record (see moveToNewName): its placeholder goes when it still
// stands empty, nothing moved onto it, and then the record. The paths removed go to
// `removed`.
void removeDeadClaim(const std::string& record, std::vector<std::string>& removed) {
#ifndef _WIN32
  const int fd = openForLock(record);
  if (fd < 0) return;
  FileDescriptor folder;
  std::string leaf;
  struct stat own {};
  if (::fstat(fd, &own) == 0 && S_ISREG(own.st_mode) && tryLock(fd) && !openParentByRule(record, folder, leaf) && sameFileAt(fd, folder.fd(), leaf.c_str())) {
    char text[64] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    unsigned long long dev = 0, ino = 0;
    const bool identified = n > 0 && std::sscanf(text, "%llu %llu", &dev, &ino) == 2;
    const std::string claimed = record.substr(0, record.rfind(".tmp"));
    const std::string claimedName = leaf.substr(0, leaf.rfind(".tmp"));
    struct stat st {}, rec {};
    bool placeholder = ::fstatat(folder.fd(), claimedName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                       st.st_size == 0;
    if (placeholder && identified) {
      placeholder = st.st_dev == dev && st.st_ino == ino;
    } else if (placeholder) {
      // Killed before it could note the placeholder: one made no earlier than the record.
      placeholder = ::fstat(fd, &rec) == 0 && (st.st_mtim.tv_sec > rec.st_mtim.tv_sec ||
                                               (st.st_mtim.tv_sec == rec.st_mtim.tv_sec &&
                                                st.st_mtim.tv_nsec >= rec.st_mtim.tv_nsec));
    }
    if (placeholder && ::unlinkat(folder.fd(), claimedName.c_str(), 0) == 0) removed.push_back(claimed);
    if (::unlinkat(folder.fd(), leaf.c_str(), 0) == 0) removed.push_back(record);
  }
  ::close(fd);
#else
  (void)record;
  (void)removed;
#endif
}

}  // namespace

std::vector<std::string> removeStaleTemporaryFiles(const std::string& folder) {
  std::vector<std::string> removed, files;
  const std::string base = withTrailingSlash(folder);
  FileDescriptor dir;
  std::vector<FolderEntry> entries;
  if (!openAndList(base, dir, entries)) return removed;
  for (const FolderEntry& e : entries) {
    if (!hasRunTag(e.name)) continue;
    if (e.type == FolderEntry::file) files.push_back(e.name);
    if (e.type != FolderEntry::folder) continue;
    // A dead run's copy of a folder (see moveIntoPlace).
    RunFolder dead;
    const DeadFolder found = takeDeadFolder(dir, base, e.name, dead);
    if (found == DeadFolder::removedEmpty || (found == DeadFolder::taken && dead.remove())) removed.push_back(base + e.name);
  }
  for (const std::string& name : files) {
    const std::string path = base + name;
    if (name.ends_with(kClaimExtension))
      removeDeadClaim(path, removed);
    else if (name.ends_with(kLockExtension) ? removeStrayLock(dir, base, name) : removeUnheldFile(path))
      removed.push_back(path);
  }
  return removed;
}

void removeStaleTemporaryFilesIfDue(const std::string& folder, std::chrono::steady_clock::time_point now) {
  // A process publishes into many folders, often again and again into one, and lives
  // for days (the desktop program, the live service): runs that die meanwhile leave
  // their temporaries, so a folder is looked through again once its last look is old.
  static std::mutex lock;
  static std::map<std::string, std::chrono::steady_clock::time_point> lastLook;
  std::string key = folder;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  {
    std::lock_guard<std::mutex> g(lock);
    const auto it = lastLook.find(key);
    if (it != lastLook.end() && now >= it->second && now - it->second < kStaleLookInterval) return;
    lastLook[key] = now;
  }
  removeStaleTemporaryFiles(key);
}

}  // namespace nimbrel
