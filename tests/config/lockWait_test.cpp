// Waiting for a lock that another process holds: a stop ends the wait, the wait says
// once what it waits for and whose lock it is, a lock that is let go is taken, a free
// lock is taken even while a stop is requested, and a new file locked by another before
// its maker holds it goes again when a stop ends the wait.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/lockWait.h"
#include "config/runFolder.h"
#include "config/testFolder.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// A child process that holds the flock of `path` until told to let go (or until it
// ends): flock locks belong to an open file, so the child's is another holder's.
class Holder {
 public:
  Holder(const std::string& path, int operation) {
    if (::pipe(letGo_) != 0 || ::pipe(holding_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      char b = fd >= 0 && ::flock(fd, operation) == 0 ? 'h' : 'x';
      if (::write(holding_[1], &b, 1) != 1) ::_exit(1);
      (void)!::read(letGo_[0], &b, 1);
      ::_exit(0);
    }
    char b = 0;
    held_ = ::read(holding_[0], &b, 1) == 1 && b == 'h';
  }
  ~Holder() {
    letGo();
    for (int fd : {letGo_[0], letGo_[1], holding_[0], holding_[1]})
      if (fd >= 0) ::close(fd);
  }
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  void letGo() {
    if (pid_ <= 0) return;
    char b = 'g';
    (void)!::write(letGo_[1], &b, 1);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  int letGo_[2] = {-1, -1}, holding_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool held_ = false;
};

// The lines waits said while this lives.
struct Told {
  std::mutex m;
  std::vector<std::string> lines;
  WaitReports reports{[this](const std::string& line) {
    std::lock_guard<std::mutex> g(m);
    lines.push_back(line);
  }};
  std::vector<std::string> copy() {
    std::lock_guard<std::mutex> g(m);
    return lines;
  }
};

struct ClearStop {
  ClearStop() { clearWaitStop(); }
  ~ClearStop() { clearWaitStop(); }
};

// The wait's result, or a failure (with the wait ended by a stop) when it outlasts a
// deadline far beyond anything the test needs.
std::error_code within(std::future<std::error_code>& wait, std::chrono::seconds deadline = 60s) {
  if (wait.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "the wait did not end";
    requestWaitStop();
  }
  return wait.get();
}

// A lock another process holds, shared or exclusive, waited for shared or exclusive: a
// stop that comes while it waits ends the wait; it said once, after the time asked,
// what it waited for and which process of which user holds it.
TEST(LockWait, AStopEndsTheWaitWhichSaidOnceWhatItWaitedForAndWhoseItIs) {
  const struct Case {
    int held, wanted;
  } cases[] = {{LOCK_EX, LOCK_SH}, {LOCK_EX, LOCK_EX}, {LOCK_SH, LOCK_EX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + " held, " + std::to_string(c.wanted) + " wanted");
    ClearStop clear;
    testing::TempFolder t;
    const std::string path = t.write("a.lock", "");
    Holder holder(path, c.held);
    ASSERT_TRUE(holder.held());
    Told told;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    LockWaitOptions options;
    options.tellAfter = 100ms;
    auto wait = std::async(std::launch::async, [&] { return lockWaiting(fd, c.wanted, "the test's lock", options); });
    // Told once, and still waiting after many more tries.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (told.copy().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(wait.wait_for(300ms), std::future_status::timeout);
    requestWaitStop();
    EXPECT_EQ(within(wait), waitStopped());
    const std::vector<std::string> lines = told.copy();
    ASSERT_EQ(lines.size(), 1u);
    const std::string said = "waiting for the test's lock, locked by process " + std::to_string(holder.pid()) +
                             " of user " + std::to_string(::geteuid());
    EXPECT_EQ(lines[0].rfind(said, 0), 0u) << lines[0];
    // Still the other's: this process took nothing.
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
}

// The holder lets go while the wait goes on: the lock is taken, with no stop.
TEST(LockWait, ALockLetGoIsTaken) {
  ClearStop clear;
  testing::TempFolder t;
  const std::string path = t.write("a.lock", "");
  Holder holder(path, LOCK_EX);
  ASSERT_TRUE(holder.held());
  Told told;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto wait = std::async(std::launch::async, [&] { return lockWaiting(fd, LOCK_EX, "the test's lock"); });
  EXPECT_EQ(wait.wait_for(200ms), std::future_status::timeout);
  holder.letGo();
  EXPECT_EQ(within(wait), std::error_code());
  // Held by this process now: another open of the file cannot take it.
  const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  ::close(fd);
  EXPECT_TRUE(told.copy().empty());  // it never waited long
}

// While a stop is requested a free lock is still taken (a stopping run cleans up under
// it), and a held one ends the wait at once, with no word.
TEST(LockWait, WhileAStopIsRequestedAFreeLockIsTakenAndAHeldOneIsNotWaitedFor) {
  ClearStop clear;
  testing::TempFolder t;
  const std::string path = t.write("a.lock", "");
  Told told;
  requestWaitStop();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(lockWaiting(fd, LOCK_EX, "the test's lock"), std::error_code());
  ::close(fd);
  Holder holder(path, LOCK_EX);
  ASSERT_TRUE(holder.held());
  const int second = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  LockWaitOptions options;
  options.tellAfter = 0ms;
  auto wait = std::async(std::launch::async, [&] { return lockWaiting(second, LOCK_SH, "the test's lock", options); });
  EXPECT_EQ(within(wait), waitStopped());
  ::close(second);
  EXPECT_TRUE(told.copy().empty());
}

// A try that fails ends the wait with its error; a wait with a limit ends, busy, once
// it is past it; a try that cannot tell whose lock it is says only that another holds it.
TEST(LockWait, AFailedTryEndsTheWaitAndALimitEndsItBusy) {
  ClearStop clear;
  Told told;
  int tries = 0;
  EXPECT_EQ(waitForLock(
                [&] {
                  LockTry t;
                  if (++tries < 3) t.outcome = LockTry::busy;
                  else t.error = std::make_error_code(std::errc::permission_denied);
                  return t;
                },
                "x"),
            std::errc::permission_denied);
  EXPECT_EQ(tries, 3);
  LockWaitOptions options;
  options.tellAfter = 0ms;
  options.giveUpAfter = 50ms;
  auto wait = std::async(std::launch::async, [&] {
    return waitForLock([] { return LockTry{LockTry::busy, {}, 0, 0}; }, "the shared lists", options);
  });
  EXPECT_EQ(within(wait), std::errc::device_or_resource_busy);
  EXPECT_EQ(told.copy(), std::vector<std::string>{"waiting for the shared lists, locked by another process"});
}

// Another process locks a file the moment it is made, before its maker holds it (a
// member of a group that may write its folder can): the maker waits, says so once, and
// a stop ends the wait; the file goes again and the failure names it.
TEST(LockWait, AStopEndsTheWaitForTheLockOfANewFileWhichThenGoes) {
  struct LockedWhenMade : FileOps {
    LockedWhenMade() { setFileOps(this); }
    ~LockedWhenMade() override { setFileOps(nullptr); }
    std::error_code createFile(const std::string& path, int& fd) override {
      const std::error_code ec = FileOps::createFile(path, fd);
      if (!ec) holder = std::make_unique<Holder>(path, LOCK_SH);
      return ec;
    }
    std::unique_ptr<Holder> holder;
  } ops;
  ClearStop clear;
  testing::TempFolder t;
  const std::string path = t.file("record.tmp1");
  Told told;
  auto wait = std::async(std::launch::async, [&] {
    try {
      HeldFile held = createHeldFile(path);
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      return e.code();
    }
    return std::error_code();
  });
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (told.copy().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  requestWaitStop();
  EXPECT_EQ(within(wait), waitStopped());
  ASSERT_TRUE(ops.holder && ops.holder->held());
  const std::vector<std::string> lines = told.copy();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
  // Whose it is is said when the system tells it (the holder's own wait checks that).
  EXPECT_TRUE(lines[0].find("locked by process " + std::to_string(ops.holder->pid())) != std::string::npos ||
              lines[0].find("locked by another process") != std::string::npos)
      << lines[0];
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace nimbrel

#endif
