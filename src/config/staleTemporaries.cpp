#include "config/staleTemporaries.h"
#include "config/fileSystemCalls.h"
#include "config/fileUtil.h"
#include "config/runFolder.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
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
  if (tryLock(fd) && sameFile(fd, record)) {
    char text[64] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    unsigned long long dev = 0, ino = 0;
    const bool identified = n > 0 && std::sscanf(text, "%llu %llu", &dev, &ino) == 2;
    const std::string claimed = record.substr(0, record.rfind(".tmp"));
    struct stat st {}, rec {};
    bool placeholder = ::lstat(claimed.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
    if (placeholder && identified) {
      placeholder = st.st_dev == dev && st.st_ino == ino;
    } else if (placeholder) {
      // Killed before it could note the placeholder: one made no earlier than the record.
      placeholder = ::fstat(fd, &rec) == 0 && (st.st_mtim.tv_sec > rec.st_mtim.tv_sec ||
                                               (st.st_mtim.tv_sec == rec.st_mtim.tv_sec &&
                                                st.st_mtim.tv_nsec >= rec.st_mtim.tv_nsec));
    }
    if (placeholder && ::unlink(claimed.c_str()) == 0) removed.push_back(claimed);
    if (::unlink(record.c_str()) == 0) removed.push_back(record);
  }
  ::close(fd);
#else
  (void)record;
  (void)removed;
#endif
}

// A dead run's copy of a folder (see moveIntoPlace): its lock "<folder>.run" stands and
// nobody holds it. One without a lock is not this kind and stays.
void removeDeadFolderCopy(const std::string& dir, std::vector<std::string>& removed) {
#ifndef _WIN32
  const std::string lockPath = dir + kLockExtension;
  const int fd = openForLock(lockPath);
  if (fd < 0) return;
  if (tryLock(fd) && sameFile(fd, lockPath)) {
    const std::error_code ec = removeTreeNoFollow(dir);
    if (!ec) {
      removed.push_back(dir);
      ::unlink(lockPath.c_str());
    }
  }
  ::close(fd);
#else
  (void)dir;
  (void)removed;
#endif
}

}  // namespace

std::vector<std::string> removeStaleTemporaryFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed, files, dirs;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_symlink(typeError) || !hasRunTag(it->path().filename().string())) continue;
    if (it->is_directory(typeError))
      dirs.push_back(it->path().string());
    else if (it->is_regular_file(typeError))
      files.push_back(it->path().string());
  }
  // Folders first: their locks are run-tagged files themselves.
  for (const auto& dir : dirs) removeDeadFolderCopy(dir, removed);
  for (const auto& path : files) {
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    if (path.ends_with(kClaimExtension))
      removeDeadClaim(path, removed);
    else if (removeUnheldFile(path))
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
