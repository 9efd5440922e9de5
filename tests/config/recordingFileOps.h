#pragma once
// File operations that log every call in order (paths relative to a root, run tags cut
// to ".tmp"; what a flush put on the device by its device and inode), can lack what a
// file system may lack, fail a folder's flush, and stop the caller at any one call.
// Installed for the process while the object lives.
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "config/fakeFileOps.h"

namespace nimbrel::testing {

// Stands for the process being killed just before one call.
struct Killed {};

class RecordingOps : public FakeFileOps {
 public:
  struct Call {
    std::string op, a, b;
    bool ok;
    dev_t dev = 0;  // flushes: what was flushed
    ino_t ino = 0;
  };
  explicit RecordingOps(std::string root) : root_(std::move(root)) {}
  std::vector<Call> calls;
  bool noRenameNoReplace = false, noLinks = false;
  int killAt = -1;
  // The call it stopped before (killAt), as it would have been logged.
  Call stopped{};
  // Folders (relative to the root) whose flush fails with an input/output error.
  std::set<std::string> failFolderFlush;

  std::error_code rename(const std::string& f, const std::string& t) override {
    return log("rename", f, t, [&] { return FakeFileOps::rename(f, t); });
  }
  std::error_code exchange(const std::string& a, const std::string& b) override {
    return log("exchange", a, b, [&] { return FakeFileOps::exchange(a, b); });
  }
  std::error_code renameNoReplace(const std::string& f, const std::string& t) override {
    return log("renameNoReplace", f, t, [&] {
      return noRenameNoReplace ? std::make_error_code(std::errc::not_supported) : FakeFileOps::renameNoReplace(f, t);
    });
  }
  std::error_code link(const std::string& f, const std::string& t) override {
    return log("link", f, t, [&] {
      return noLinks ? std::make_error_code(std::errc::operation_not_permitted) : FakeFileOps::link(f, t);
    });
  }
  std::error_code unlink(const std::string& p) override {
    return log("unlink", p, "", [&] { return FakeFileOps::unlink(p); });
  }
  std::error_code removeTree(const std::string& p) override {
    return log("removeTree", p, "", [&] { return FakeFileOps::removeTree(p); });
  }
  std::error_code createFile(const std::string& p, int& fd) override {
    return log("createFile", p, "", [&] { return FakeFileOps::createFile(p, fd); });
  }
  std::error_code copyData(int from, int to) override {
    return log("copyData", nameOf(to), "", [&] { return FakeFileOps::copyData(from, to); });
  }
  std::error_code writeData(int fd, std::string_view bytes) override {
    return log("writeData", nameOf(fd), "", [&] { return FakeFileOps::writeData(fd, bytes); });
  }
  std::error_code flushFile(int fd) override {
    struct stat st {};
    ::fstat(fd, &st);
    return log("flushFile", nameOf(fd), "", [&] { return FakeFileOps::flushFile(fd); }, &st);
  }
  std::error_code flushFolder(const std::string& p) override {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return log("flushFolder", p, "", [&] {
      return failFolderFlush.count(rel(p)) ? std::make_error_code(std::errc::io_error) : FakeFileOps::flushFolder(p);
    }, &st);
  }

  // Where the first call of `op` on `a` (and `b`, when given) stands from `after` on;
  // -1 when there is none.
  int find(const std::string& op, const std::string& a, const std::string& b = "", int after = -1) const {
    for (int i = after + 1; i < static_cast<int>(calls.size()); ++i)
      if (calls[i].op == op && calls[i].a == a && (b.empty() || calls[i].b == b) && calls[i].ok) return i;
    return -1;
  }

 private:
  template <class F>
  std::error_code log(const char* op, const std::string& a, const std::string& b, F&& call,
                      const struct stat* what = nullptr) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (static_cast<int>(calls.size()) == killAt) {
        stopped = {op, rel(a), rel(b), false};
        throw Killed{};
      }
    }
    const std::error_code ec = call();
    std::lock_guard<std::mutex> g(lock_);
    calls.push_back({op, rel(a), rel(b), !ec, what ? what->st_dev : 0, what ? what->st_ino : 0});
    return ec;
  }
  std::string rel(std::string p) const {
    if (p.rfind(root_, 0) == 0) p = p.substr(root_.size());
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t tag = p.find(".tmp");
    if (tag != std::string::npos) {
      const size_t end = p.find_first_of("./", tag + 4);
      p = p.substr(0, tag + 4) + (end == std::string::npos ? "" : p.substr(end));
    }
    return p;
  }
  static std::string nameOf(int fd) {
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
  }
  std::string root_;
  std::mutex lock_;
};

}  // namespace nimbrel::testing
