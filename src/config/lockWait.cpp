/*
 * Waits for a lock by calling a non-blocking attempt in a loop, looking at a process-wide stop
 * flag after each busy try and sleeping before the next. lockWaiting supplies an attempt built on
 * flock; when the lock is busy, the attempt notes the file's device and inode, and waitForLock
 * passes them to lockHolders to name the holders. The line about the wait goes to the callback
 * that WaitReports installed, or to standard error without one.
 */
#include "config/lockWait.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include "config/failureText.h"
#include "config/textUtil.h"

namespace nimbrel {

namespace {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop request is set from a signal handler");

class WaitStoppedCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "nimbrel.waitStopped"; }
  std::string message(int) const override { return "the wait was stopped"; }
  // Lets a caller compare the error with std::errc::operation_canceled without knowing this
  // category.
  std::error_condition default_error_condition(int) const noexcept override { return std::errc::operation_canceled; }
};

// Guards g_tell and stays held while the callback runs, so a callback must not create or destroy a
// WaitReports or start a wait that may itself tell.
std::mutex g_tellLock;
std::function<void(const std::string&)> g_tell;

void tell(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_tellLock);
  if (g_tell) {
    g_tell(line);
    return;
  }
#ifndef _WIN32
  const std::string text = std::string(program_invocation_short_name) + ": " + line + "\n";
  // write may take only part of the text, so the loop goes on from the byte reached; a signal's
  // interruption is retried, and other errors drop the rest.
  for (size_t done = 0; done < text.size();) {
    const ssize_t put = ::write(2, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
#else
  std::fprintf(stderr, "%s\n", line.c_str());
#endif
}

}  // namespace

void requestWaitStop() noexcept { g_stop.store(true); }
bool waitStopRequested() noexcept { return g_stop.load(); }
void clearWaitStop() noexcept { g_stop.store(false); }

std::error_code waitStopped() {
  // Categories compare by address, so one static object serves all calls; the code is 1 because 0
  // would read as success.
  static const WaitStoppedCategory category;
  return {1, category};
}

WaitReports::WaitReports(std::function<void(const std::string&)> tell) {
  std::lock_guard<std::mutex> guard(g_tellLock);
  // Keeping the former callback lets reporters nest, provided they are destroyed in the reverse
  // order of their creation.
  previous_ = std::exchange(g_tell, std::move(tell));
}

WaitReports::~WaitReports() {
  std::lock_guard<std::mutex> guard(g_tellLock);
  g_tell = std::move(previous_);
}

LockTry LockTry::busyOn(int fd) {
  LockTry t;
  t.outcome = busy;
#ifndef _WIN32
  struct stat st {};
  // When fstat fails, dev and ino stay 0 and waitForLock names no holder.
  if (::fstat(fd, &st) == 0) {
    t.dev = static_cast<unsigned long long>(st.st_dev);
    t.ino = static_cast<unsigned long long>(st.st_ino);
  }
#else
  (void)fd;
#endif
  return t;
}

std::error_code waitForLock(const std::function<LockTry()>& attempt, const std::string& what,
                            const LockWaitOptions& options) {
  using clock = std::chrono::steady_clock;
  const clock::time_point start = clock::now();
  bool told = false;
  // Short at first (most holders let go within moments), then a few times a second.
  std::chrono::milliseconds pause(1);
  for (;;) {
    const LockTry t = attempt();
    if (t.outcome == LockTry::taken) return {};
    // A failure without an error code becomes io_error, since an empty code would tell the caller
    // that the lock was taken.
    if (t.outcome == LockTry::failed) return t.error ? t.error : std::make_error_code(std::errc::io_error);
    if (waitStopRequested()) return waitStopped();
    const clock::duration waited = clock::now() - start;
    if (waited > options.giveUpAfter) return std::make_error_code(std::errc::device_or_resource_busy);
    if (!told && waited >= options.tellAfter) {
      told = true;
      std::string holders;
#ifndef _WIN32
      if (t.ino != 0) holders = lockHolders(t.dev, t.ino);
#endif
      tell("waiting for " + what + (holders.empty() ? ", locked by another process" : ", locked by " + holders));
    }
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms; the cap limits how late a stop or a freed
    // lock is noticed.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

#ifndef _WIN32
std::error_code lockWaiting(int fd, int operation, const std::string& what, const LockWaitOptions& options) {
  return waitForLock(
      [&] {
        LockTry t;
        for (;;) {
          // Without LOCK_NB the thread would block inside flock and never get to look at the stop
          // request.
          if (::flock(fd, operation | LOCK_NB) == 0) {
            t.outcome = LockTry::taken;
            return t;
          }
          if (errno != EINTR) break;
        }
        if (errno == EWOULDBLOCK) return LockTry::busyOn(fd);
        // The outcome keeps its default, failed, so waitForLock returns this error at once.
        t.error = std::error_code(errno, std::generic_category());
        return t;
      },
      what, options);
}

std::string lockHolders(unsigned long long dev, unsigned long long ino) {
  // Each lock held: "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF" (a waiter's line
  // has "->" after the number); the device as major:minor in hexadecimal.
  std::FILE* f = std::fopen("/proc/locks", "re");
  // With an empty answer the wait speaks of "another process".
  if (!f) return {};
  std::vector<long> pids;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    char kind[32], type[32], mode[32];
    long pid = 0;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    const char* at = std::strchr(line, ':');
    if (!at || std::strstr(line, "->")) continue;
    if (std::sscanf(at + 1, "%31s %31s %31s %ld %x:%x:%llu", kind, type, mode, &pid, &major, &minor, &inode) != 7)
      continue;
    // The line gives the device in two parts, so 08:01 is rebuilt as makedev(8, 1) before
    // comparing. A process with several locks on the file is listed once.
    if (pid > 0 && inode == ino &&
        ::makedev(major, minor) == static_cast<dev_t>(dev) && std::find(pids.begin(), pids.end(), pid) == pids.end())
      pids.push_back(pid);
  }
  std::fclose(f);
  std::string text;
  for (long pid : pids) {
    // A process that has ended since the list was read has no folder any more and is left out.
    struct stat st {};
    // The process's folder belongs to its user.
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) continue;
    if (!text.empty()) text += ", ";
    text += "process " + std::to_string(pid) + " of " + userWithName(static_cast<unsigned long>(st.st_uid));
  }
  return text;
}
#endif

}  // namespace nimbrel
