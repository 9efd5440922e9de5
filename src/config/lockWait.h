#pragma once
// Waiting for a lock that another process holds (the gate of a models folder's run
// folders, a name, the lists a run replaces): the one way this program waits for one.
// A lock is only ever tried without waiting in the system, again and again, so that
//  - a stop ends every wait: the process's stop request (a stop signal, the desktop
//    program's shut-down) is looked at between tries, in whatever thread waits, and the
//    wait ends as stopped (waitStopped());
//  - after a few seconds the wait says once what it waits for and, when the system
//    tells it, whose lock it is (the process holding it and its user);
//  - a lock that is free at the first try is taken even while a stop is requested, so a
//    stopping run still takes the locks it cleans up under.
#include <chrono>
#include <functional>
#include <string>
#include <system_error>

namespace nimbrel {

// The stop request that ends waits for a lock in this process. Async-signal-safe (a
// lock-free atomic), so a signal handler may set it; it stands until cleared.
void requestWaitStop() noexcept;
bool waitStopRequested() noexcept;
void clearWaitStop() noexcept;

// The error of a wait that a stop ended ("the wait was stopped").
std::error_code waitStopped();

// Where a wait says what it waits for: standard error ("<program>: <line>") unless a
// WaitReports lives, which takes the lines while it lives (the run's own error output).
class WaitReports {
 public:
  explicit WaitReports(std::function<void(const std::string& line)> tell);
  ~WaitReports();
  WaitReports(const WaitReports&) = delete;
  WaitReports& operator=(const WaitReports&) = delete;

 private:
  std::function<void(const std::string&)> previous_;
};

// One try at a lock, without waiting.
struct LockTry {
  enum Outcome { taken, busy, failed };
  Outcome outcome = failed;
  std::error_code error;  // why it failed
  // The file whose lock another holds, while busy (for telling whose it is); 0 when not known.
  unsigned long long dev = 0, ino = 0;
  static LockTry busyOn(int fd);
};

struct LockWaitOptions {
  // After this long the wait says what it waits for, once.
  std::chrono::milliseconds tellAfter{3000};
  // A wait that lasts longer than this ends with std::errc::device_or_resource_busy.
  std::chrono::steady_clock::duration giveUpAfter = std::chrono::steady_clock::duration::max();
};

// Tries `attempt` until it takes the lock, fails, or a stop ends the wait (waitStopped());
// `what` names what is waited for in the line the wait says ("the folder \"...\"").
std::error_code waitForLock(const std::function<LockTry()>& attempt, const std::string& what,
                            const LockWaitOptions& options = {});
#ifndef _WIN32
// The same for the flock of `fd` (LOCK_SH or LOCK_EX).
std::error_code lockWaiting(int fd, int operation, const std::string& what, const LockWaitOptions& options = {});
// Who holds a lock on the file dev:ino, as the system tells it (/proc/locks): "process
// 4242 of user 1002 (name)", several joined by ", "; "" when it does not tell (a holder in
// another process namespace or on another machine).
std::string lockHolders(unsigned long long dev, unsigned long long ino);
#endif

}  // namespace nimbrel
