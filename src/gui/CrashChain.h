#pragma once
// Crash state of the main window: only the first failure is handled. It gets one
// run-log entry; the caller then shows one box and shuts down.
#include <atomic>
#include <mutex>
#include <string>

namespace nimbrel {

class CrashChain {
 public:
  explicit CrashChain(std::string version);

  // The data root, once the settings are read; entries go there from then on.
  void setLogFolder(const std::string& folder);

  // Acts on the first call only, from any thread: keeps label and report and appends
  // the entry (with the version line) to the data root's run log, or to the
  // fall-back folder's when there is no data root yet or that write fails.
  // Returns whether this call was the first.
  // `reason`, when not empty, is told in the close message (a failure at start-up, which
  // the user can mend: the settings, a missing file).
  bool trigger(const std::string& label, const std::string& report, const std::string& reason = "");

  bool hasntCrashed() const { return hasntCrashed_.load(); }
  std::string crasher() const;
  std::string errtxt() const;
  // The close message. It names the run log in use, and after a crash the file
  // really written; the reason given to trigger comes first.
  std::string closemsg() const;

 private:
  std::atomic<bool> hasntCrashed_{true};
  mutable std::mutex mutex_;
  const std::string version_;
  std::string folder_, crasher_, errtxt_, reason_, logPath_;
};

}  // namespace nimbrel
