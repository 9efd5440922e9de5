#pragma once
// Two members of one group, for tests of a data root the group shares: a child process
// takes a member's user and group ids (which needs root; the tests skip otherwise) and
// runs a function or a program as that member. The ids need no entry in the user
// database.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::testing {

struct Member {
  uid_t uid;
  gid_t gid;
};
inline constexpr gid_t kSharedGroup = 61000;
inline constexpr Member kVictim{61001, kSharedGroup};
inline constexpr Member kOtherMember{61002, kSharedGroup};

// Whether this process may take other users' ids (root).
inline bool canSwitchUsers() { return ::geteuid() == 0; }

namespace otheruser_detail {
inline void become(const Member& m) {
  const gid_t groups[] = {m.gid};
  if (::setgroups(1, groups) != 0 || ::setresgid(m.gid, m.gid, m.gid) != 0 || ::setresuid(m.uid, m.uid, m.uid) != 0)
    ::_exit(126);
  ::umask(002);  // a group that shares its folders
}
inline int statusOf(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }
}  // namespace otheruser_detail

// Starts `fn` as the member in a child process, for a test that talks with it while it
// runs (through pipes made before); waitForMember() gives its exit status: fn's return
// value (126: the ids could not be taken). Make everything the child needs before.
inline pid_t startAs(const Member& m, const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    otheruser_detail::become(m);
    int rc = 1;
    try {
      rc = fn();
    } catch (...) {
      rc = 125;
    }
    ::_exit(rc);
  }
  return pid;
}
inline int waitForMember(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return otheruser_detail::statusOf(st);
}
// The same, waited for.
inline int runAs(const Member& m, const std::function<int()>& fn) { return waitForMember(startAs(m, fn)); }

// A program run as the member, with HOME set to `home` and its output in files.
struct MemberRun {
  int status = -1;  // exit status; 128 + n for a signal
  std::string out, err;
};
// The same started in the background, for a test that acts while it runs (signals it,
// reads what it printed so far); finishProgram() waits for it.
struct StartedProgram {
  pid_t pid = -1;
  std::string outPath, errPath;
};
inline std::string fileText(const std::string& path) {
  std::string s;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}
inline StartedProgram startProgramAs(const Member& m, const std::vector<std::string>& argv, const std::string& home,
                                     const std::string& outputBase) {
  StartedProgram p{-1, outputBase + ".out", outputBase + ".err"};
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  const std::string homeVar = "HOME=" + home;
  std::vector<std::string> env = {homeVar, "PATH=/usr/bin:/bin", "LANG=C"};
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  p.pid = ::fork();
  if (p.pid == 0) {
    const int o = ::open(p.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(p.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) ::_exit(127);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // As from a terminal: a test run in the background by a script inherits SIGINT
    // ignored, which a program rightly keeps.
    for (const int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    otheruser_detail::become(m);
    ::execve(cargs[0], cargs.data(), cenv.data());
    ::_exit(127);
  }
  return p;
}
// Waits for it to end; killed (SIGKILL, status 128 + 9) once past the deadline.
inline MemberRun finishProgram(const StartedProgram& p, std::chrono::seconds deadline = std::chrono::seconds(120)) {
  MemberRun r;
  int st = 0;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (::waitpid(p.pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(p.pid, SIGKILL);
      ::waitpid(p.pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.status = otheruser_detail::statusOf(st);
  r.out = fileText(p.outPath);
  r.err = fileText(p.errPath);
  return r;
}
inline MemberRun runProgramAs(const Member& m, const std::vector<std::string>& argv, const std::string& home,
                              const std::string& outputBase, std::chrono::seconds deadline = std::chrono::seconds(120)) {
  return finishProgram(startProgramAs(m, argv, home, outputBase), deadline);
}

// Gives a folder (and everything in it) to the member and the shared group, group
// writable with the set-group-id bit on folders, as a lab sets up a shared root.
inline void shareWithGroup(const std::string& folder, const Member& owner) {
  namespace fs = std::filesystem;
  auto give = [&](const fs::path& p) {
    const bool dir = fs::is_directory(fs::symlink_status(p));
    ::lchown(p.c_str(), owner.uid, owner.gid);
    if (!fs::is_symlink(fs::symlink_status(p))) ::chmod(p.c_str(), dir ? 02775 : 0664);
  };
  give(folder);
  for (auto& e : fs::recursive_directory_iterator(folder)) give(e.path());
}

// Makes the symbolic link `link` to `target` as the member (what another member plants in
// a shared folder); true when made.
inline bool linkAs(const Member& m, const std::string& target, const std::string& link) {
  return runAs(m, [&] { return ::symlink(target.c_str(), link.c_str()) == 0 ? 0 : 1; }) == 0;
}

// Gives a path to the member alone (a folder of the member's own outside the root).
inline void giveTo(const std::string& path, const Member& owner) {
  namespace fs = std::filesystem;
  ::lchown(path.c_str(), owner.uid, owner.gid);
  if (fs::is_directory(path))
    for (auto& e : fs::recursive_directory_iterator(path)) ::lchown(e.path().c_str(), owner.uid, owner.gid);
}

}  // namespace nimbrel::testing
