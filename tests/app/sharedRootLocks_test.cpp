// A data root shared by a group, with two real members: what the other member does to
// the locks a training takes (holding one, or planting a pipe under a lock's name) never
// holds the victim's nimbrel-train past a stop. A held lock is waited for, said once with
// whose it is, and SIGTERM or SIGINT ends the wait as any stop ends a run; a pipe under
// a lock's name is refused by name at once.
#include <gtest/gtest.h>

#if defined(NIMBREL_TRAIN_EXE) && !defined(_WIN32)

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "config/otherUser.h"
#include "config/textUtil.h"
#include "models/trainerTestSupport.h"
#include "app/sharedRootTraining.h"

namespace nimbrel {
namespace {

using namespace traintest;
using namespace nimbrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The other member holds the flock of a folder (a path ending in "/") or a file (made
// when missing) until this goes or letGo() is called.
class OtherMembersLock {
 public:
  OtherMembersLock(const std::string& path, int operation) {
    if (::pipe(ready_) != 0 || ::pipe(letGo_) != 0) return;
    pid_ = startAs(kOtherMember, [&] {
      const bool folder = !path.empty() && path.back() == '/';
      const int fd = folder ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                            : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0664);
      char b = fd >= 0 && ::flock(fd, operation) == 0 ? 'h' : 'x';
      if (::write(ready_[1], &b, 1) != 1) return 1;
      (void)!::read(letGo_[0], &b, 1);
      return 0;
    });
    char b = 0;
    held_ = ::read(ready_[0], &b, 1) == 1 && b == 'h';
  }
  ~OtherMembersLock() {
    letGo();
    for (int fd : {ready_[0], ready_[1], letGo_[0], letGo_[1]})
      if (fd >= 0) ::close(fd);
  }
  OtherMembersLock(const OtherMembersLock&) = delete;
  OtherMembersLock& operator=(const OtherMembersLock&) = delete;
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  // Its holder's exit status once it let go.
  int letGo() {
    if (pid_ <= 0) return status_;
    char b = 'g';
    (void)!::write(letGo_[1], &b, 1);
    status_ = waitForMember(pid_);
    pid_ = -1;
    return status_;
  }

 private:
  int ready_[2] = {-1, -1}, letGo_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool held_ = false;
  int status_ = -1;
};

class SharedRootLocks : public SharedRootTraining {
 protected:
  void SetUp() override {
    if (!canSwitchUsers()) GTEST_SKIP() << "switching users needs root";
    prepareRun();
    common = models + "trainingTemp/";
    shareRoot();
    // The folder of the run folders, made by the other member first (as a shared root
    // has it whenever that member trained there first).
    ASSERT_EQ(runAs(kOtherMember, [&] { return ::mkdir(common.c_str(), 02775) == 0 ? 0 : 1; }), 0);
  }

  std::vector<std::string> args(const std::string& name, bool kFold = false) const {
    std::vector<std::string> a = {exe, "--name", name, "--low", low, "--high", high};
    if (kFold) a.insert(a.end(), {"--kfold", "3"});
    return a;
  }

  // The victim's nimbrel-train started in the background.
  StartedProgram start(const std::vector<std::string>& argv) {
    static int n = 0;
    return startProgramAs(kVictim, argv, home, pf.dir() + "logs/run" + std::to_string(++n));
  }
  // Waits until the file holds `part`; false after the deadline.
  static bool printed(const std::string& file, const std::string& part, std::chrono::seconds deadline = 120s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (fileText(file).find(part) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // What of the victim's stands in the runs' folder (run folders, lock files).
  std::vector<std::string> victimsIn(const std::string& folder) const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(folder)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0 && st.st_uid == kVictim.uid) found.push_back(e.path().string());
    }
    return found;
  }

  std::string common;
};

// The other member holds a lock on a file or folder the victim's training must lock:
// the runs' folder, or the lock under which "kFoldTemp" is replaced (while the run
// publishes its k-fold model). The training says once what it waits for and whose lock
// it is (that member's process); SIGTERM or SIGINT then ends it within the test's
// deadline. Before publishing the run ends as stopped, by the signal, leaving nothing; a
// k-fold model waiting to be published is kept where the message says, the model itself
// published.
TEST_F(SharedRootLocks, ALockAnotherMemberHoldsIsWaitedForNamedAndAStopEndsTheWait) {
  const struct Case {
    const char* name;
    const char* lockName;  // in the runs' folder; "" for the folder itself
    int signal;
  } cases[] = {
      {"folder, SIGTERM", "", SIGTERM},
      {"folder, SIGINT", "", SIGINT},
      {"k-fold lock, SIGTERM", "kfoldtemp.lock", SIGTERM},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "m" + std::to_string(++n);
    const bool kFold = *c.lockName != '\0';
    const std::string locked = kFold ? common + c.lockName : common;
    OtherMembersLock holder(locked, LOCK_EX);
    ASSERT_TRUE(holder.held());
    const pid_t holderPid = holder.pid();

    const StartedProgram run = start(args(name, kFold));
    const std::string waiting = "nimbrel-train: waiting for the lock " + std::string(kFold ? "" : "of the folder ") +
                                inQuotes(locked);
    EXPECT_TRUE(printed(run.errPath, waiting)) << fileText(run.errPath);
    ::kill(run.pid, c.signal);
    const MemberRun ended = finishProgram(run);
    EXPECT_EQ(holder.letGo(), 0);

    const std::string& err = ended.err;
    const int status = ended.status;
    ASSERT_NE(status, 128 + SIGKILL) << "the stop did not end the wait: " << err;
    EXPECT_EQ(occurrences(err, "waiting for"), 1u) << err;
    EXPECT_NE(err.find(", locked by process " + std::to_string(holderPid) + " of user " + std::to_string(kOtherMember.uid)),
              std::string::npos)
        << err;
    if (!kFold) {
      // As any stopped run: by its signal, saying so, leaving nothing.
      EXPECT_EQ(status, 128 + c.signal) << err;
      EXPECT_NE(err.find("stopped by " + std::string(c.signal == SIGTERM ? "SIGTERM" : "SIGINT")), std::string::npos)
          << err;
      EXPECT_FALSE(fs::exists(models + name)) << err;
      EXPECT_EQ(victimsIn(common), std::vector<std::string>{}) << err;
    } else {
      // The model was published before the stop; its k-fold model was not, and is kept.
      EXPECT_EQ(status, 1) << err;
      EXPECT_TRUE(fs::exists(models + name + "/model files.txt")) << err;
      EXPECT_FALSE(fs::exists(models + "kFoldTemp")) << err;
      EXPECT_NE(err.find("the wait was stopped"), std::string::npos) << err;
      const std::string kept = err.substr(err.find("it is kept in \"") + 15);
      EXPECT_TRUE(fs::exists(kept.substr(0, kept.find('"')))) << err;
    }
  }
}

// The other member holds a shared lock on the runs' folder for as long as the victim's
// training runs (as a run taking its name does for a moment): the training takes its
// name beside it, publishes and ends without waiting on it to clear the folder away.
TEST_F(SharedRootLocks, ASharedLockOnTheRunsFolderHoldsNoTraining) {
  OtherMembersLock holder(common, LOCK_SH);
  ASSERT_TRUE(holder.held());
  const MemberRun run = finishProgram(start(args("m1")));
  EXPECT_EQ(holder.letGo(), 0);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(fs::exists(models + "m1/model files.txt"));
  EXPECT_EQ(victimsIn(common), std::vector<std::string>{});
}

// A pipe the other member made under the name of a lock the victim's training takes (the
// model name's lock, or the k-fold lock), readable or writable by the group or not: the
// training never waits on it. The name lock's pipe refuses the run at once, naming it;
// the k-fold lock's leaves the k-fold model unpublished, naming it.
TEST_F(SharedRootLocks, APipeUnderALocksNameIsRefusedByNameAtOnce) {
  const struct Case {
    const char* lockName;
    mode_t mode;
  } cases[] = {{"m1.lock", 0644}, {"m2.lock", 0666}, {"kfoldtemp.lock", 0644}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lockName);
    const std::string pipe = common + c.lockName;
    const bool kFold = std::string(c.lockName) == "kfoldtemp.lock";
    ASSERT_EQ(runAs(kOtherMember,
                    [&] { return ::mkfifo(pipe.c_str(), c.mode) == 0 && ::chmod(pipe.c_str(), c.mode) == 0 ? 0 : 1; }),
              0);
    const std::string name = kFold ? "m3" : std::string(c.lockName).substr(0, 2);
    const MemberRun run = finishProgram(start(args(name, kFold)));
    const std::string& err = run.err;
    const int status = run.status;
    ASSERT_NE(status, 128 + SIGKILL) << "it waited on the pipe: " << err;
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find(inQuotes(pipe)), std::string::npos) << err;
    EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
    EXPECT_EQ(err.find("waiting for"), std::string::npos) << err;
    EXPECT_EQ(fs::exists(models + name + "/model files.txt"), kFold) << err;
    struct stat st {};
    ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));  // left as it was
    if (!kFold) {
      EXPECT_EQ(victimsIn(common), std::vector<std::string>{}) << err;
    }
    fs::remove(pipe);
  }
}

}  // namespace
}  // namespace nimbrel

#endif
