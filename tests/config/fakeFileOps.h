#pragma once
// File operations that behave like other disks: renames between two folders refused as
// across devices, a target folder that cannot be written, a device that fills up.
// Installed for the process while the object lives.
#include <atomic>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "config/fileUtil.h"

namespace nimbrel::testing {

class FakeFileOps : public FileOps {
 public:
  FakeFileOps() { setFileOps(this); }
  ~FakeFileOps() override { setFileOps(nullptr); }
  FakeFileOps(const FakeFileOps&) = delete;
  FakeFileOps& operator=(const FakeFileOps&) = delete;

  // Every rename, link or swap between two different folders fails as across devices (what a
  // file system without links across folders, or another disk, gives).
  bool refuseAcrossFolders = false;
  // Creating or renaming a file below one of these fails with `refusal`.
  std::vector<std::string> unwritable;
  std::errc refusal = std::errc::read_only_file_system;
  // Copies and writes to a file whose path holds one of these fail with "No space left
  // on device".
  std::vector<std::string> full;
  std::atomic<int> crossings{0};

  std::error_code rename(const std::string& from, const std::string& to) override {
    if (std::error_code ec = refused(from, to)) return ec;
    return FileOps::rename(from, to);
  }
  std::error_code exchange(const std::string& a, const std::string& b) override {
    if (below(b, unwritable)) return std::make_error_code(refusal);
    if (refuseAcrossFolders && folderOf(a) != folderOf(b)) {
      ++crossings;
      return std::make_error_code(std::errc::cross_device_link);
    }
    return FileOps::exchange(a, b);
  }
  std::error_code renameNoReplace(const std::string& from, const std::string& to) override {
    if (std::error_code ec = refused(from, to)) return ec;
    return FileOps::renameNoReplace(from, to);
  }
  std::error_code link(const std::string& from, const std::string& to) override {
    if (std::error_code ec = refused(from, to)) return ec;
    return FileOps::link(from, to);
  }
  std::error_code createFile(const std::string& path, int& fd) override {
    if (below(path, unwritable)) return std::make_error_code(refusal);
    return FileOps::createFile(path, fd);
  }
  std::error_code copyData(int from, int to) override {
    if (isFull(to)) return std::make_error_code(std::errc::no_space_on_device);
    return FileOps::copyData(from, to);
  }
  std::error_code writeData(int fd, std::string_view bytes) override {
    if (isFull(fd) && !bytes.empty()) return std::make_error_code(std::errc::no_space_on_device);
    return FileOps::writeData(fd, bytes);
  }

 private:
  std::error_code refused(const std::string& from, const std::string& to) {
    if (below(to, unwritable)) return std::make_error_code(refusal);
    if (refuseAcrossFolders && folderOf(from) != folderOf(to)) {
      ++crossings;
      return std::make_error_code(std::errc::cross_device_link);
    }
    return {};
  }
  static std::string folderOf(std::string p) {
    while (!p.empty() && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? "" : p.substr(0, slash);
  }
  static bool below(const std::string& path, const std::vector<std::string>& roots) {
    for (const auto& r : roots)
      if (path.rfind(r, 0) == 0) return true;
    return false;
  }
  // Where the open file lies, as the system names it.
  bool isFull(int fd) const {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    const std::string path(target, static_cast<size_t>(n));
    for (const auto& f : full)
      if (path.find(f) != std::string::npos) return true;
    return false;
  }
};

// Fails chosen calls as a failing disk or a refusing system would, after FakeFileOps has
// had its say: each rule names a call, a test of its path (the target of a rename, link or
// swap, the one path of the others) and which matching calls fail.
class FailingFileOps : public FakeFileOps {
 public:
  enum class Call { rename, exchange, renameNoReplace, link, unlink, removeTree, flushFolder, lockFile, listFolder };
  struct Rule {
    Call call;
    std::function<bool(const std::string& path)> matches;
    int nth = 1;           // the first matching call that fails
    bool forGood = false;  // and every later matching one
    std::errc error = std::errc::io_error;
    int seen = 0;
  };
  std::vector<Rule> rules;
  std::atomic<int> failures{0};

  // The flush of a folder right after the n-th rename, claim or swap into it (0: none)
  // fails with `flushError`: the rename has happened, the folder is not on the device.
  int failFlushAfterRename = 0;
  // The same after every rename, claim or swap into a target this accepts.
  std::function<bool(const std::string& to)> failFlushAfterRenameTo;
  std::errc flushError = std::errc::io_error;
  int renames = 0;               // renames, claims and swaps done so far
  std::string unflushedRename;   // the target whose folder flush failed

  std::error_code rename(const std::string& from, const std::string& to) override {
    if (std::error_code ec = ruled(Call::rename, to)) return ec;
    return renamed(to, FakeFileOps::rename(from, to));
  }
  std::error_code exchange(const std::string& a, const std::string& b) override {
    if (std::error_code ec = ruled(Call::exchange, b)) return ec;
    return renamed(b, FakeFileOps::exchange(a, b));
  }
  std::error_code renameNoReplace(const std::string& from, const std::string& to) override {
    if (std::error_code ec = ruled(Call::renameNoReplace, to)) return ec;
    return renamed(to, FakeFileOps::renameNoReplace(from, to));
  }
  std::error_code link(const std::string& from, const std::string& to) override {
    if (std::error_code ec = ruled(Call::link, to)) return ec;
    return renamed(to, FakeFileOps::link(from, to));
  }
  std::error_code unlink(const std::string& path) override {
    if (std::error_code ec = ruled(Call::unlink, path)) return ec;
    return FakeFileOps::unlink(path);
  }
  std::error_code removeTree(const std::string& path) override {
    if (std::error_code ec = ruled(Call::removeTree, path)) return ec;
    return FakeFileOps::removeTree(path);
  }
  std::error_code lockFile(int fd, const std::string& path) override {
    if (std::error_code ec = ruled(Call::lockFile, path)) return ec;
    return FakeFileOps::lockFile(fd, path);
  }
  // A failing listing has read the folder's first entry, then fails.
  std::error_code listFolder(int fd, const std::string& path, std::vector<FolderEntry>& entries) override {
    if (std::error_code ec = ruled(Call::listFolder, path)) {
      std::vector<FolderEntry> all;
      FakeFileOps::listFolder(fd, path, all);
      if (!all.empty()) entries.push_back(all.front());
      return ec;
    }
    return FakeFileOps::listFolder(fd, path, entries);
  }
  std::error_code flushFolder(const std::string& path) override {
    if (std::error_code ec = ruled(Call::flushFolder, path)) return ec;
    if (!pendingFolder_.empty() && trimmed(path) == pendingFolder_) {
      pendingFolder_.clear();
      unflushedRename = pendingTarget_;
      ++failures;
      return std::make_error_code(flushError);
    }
    return FakeFileOps::flushFolder(path);
  }

 private:
  std::error_code ruled(Call call, const std::string& path) {
    for (Rule& r : rules) {
      if (r.call != call || !r.matches(path)) continue;
      ++r.seen;
      if (r.seen == r.nth || (r.forGood && r.seen > r.nth)) {
        ++failures;
        return std::make_error_code(r.error);
      }
    }
    return {};
  }
  std::error_code renamed(const std::string& to, std::error_code result) {
    if (result) return result;
    ++renames;
    if (renames == failFlushAfterRename || (failFlushAfterRenameTo && failFlushAfterRenameTo(to))) {
      const std::string t = trimmed(to);
      pendingFolder_ = t.substr(0, t.rfind('/'));
      pendingTarget_ = to;
    }
    return result;
  }
  static std::string trimmed(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
  }
  std::string pendingFolder_, pendingTarget_;
};

}  // namespace nimbrel::testing
