/*
 * Runs real commands through runProgram and checks what the returned ProgramRun says about them.
 * The commands are small sh scripts whose exit status, death by signal or output file shows how
 * the child was started: with which arguments and with which signal state.
 */
#include "preprocessing/processRunner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/testFolder.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

namespace nimbrel {
namespace {

TEST(ProcessRunner, ReportsStartFailuresExitCodesAndSignals) {
  const ProgramRun missing = runProgram("/nonexistent/tool", {"/nonexistent/tool"});
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.error.empty());
  const ProgramRun ok = runProgram("sh", {"sh", "-c", "exit 0"});
  EXPECT_TRUE(ok.succeeded());
  const ProgramRun code = runProgram("sh", {"sh", "-c", "exit 7"});
  EXPECT_TRUE(code.started && code.exited);
  EXPECT_EQ(code.exitCode, 7);
  EXPECT_FALSE(code.succeeded());
  // $$ is the shell's own process id, so the shell dies by a signal: it has started but never
  // exited, and exitCode means nothing here.
  const ProgramRun killed = runProgram("sh", {"sh", "-c", "kill -9 $$"});
  EXPECT_TRUE(killed.started);
  EXPECT_FALSE(killed.exited);
  EXPECT_FALSE(killed.succeeded());
}

TEST(ProcessRunner, PassesEveryArgumentAsIsWithoutAShell) {
  testing::TempFolder tmp;
  const std::string out = tmp.file("args.txt");
  // A shell that parsed these would split, unquote or expand them, and the third would create the
  // file `pwned`.
  const std::string tricky[] = {"a b", "\"quoted\"", "$(touch " + tmp.file("pwned") + ")", "x;y|z&", "", "*"};
  // After `sh -c script` the next argument becomes $0 and the rest become $@, so the output path
  // is not among the printed lines.
  const ProgramRun run = runProgram("sh", {"sh", "-c", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0\"", out,
                                           tricky[0], tricky[1], tricky[2], tricky[3], tricky[4], tricky[5]});
  ASSERT_TRUE(run.succeeded()) << run.error;
  std::ifstream in(out);
  for (const std::string& expected : tricky) {
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, expected);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.file("pwned")));
}

#ifndef _WIN32
// The tool starts as from a shell, not with the batch run's own signals (SIGPIPE
// ignored, the stop signals blocked for its signal thread).
TEST(ProcessRunner, TheToolGetsTheSignalsOfAShellNotThoseOfTheRun) {
  // Ignored signals and the blocked mask are both inherited through fork and exec, so the child
  // has them unless runProgram resets them.
  const auto pipeBefore = std::signal(SIGPIPE, SIG_IGN);
  sigset_t stops, old;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, &old);
  // If the signal were still ignored or blocked, kill would have no effect and the script would go
  // on to exit 0, giving exited == true.
  const ProgramRun pipe = runProgram("sh", {"sh", "-c", "kill -PIPE $$; exit 0"});
  const ProgramRun term = runProgram("sh", {"sh", "-c", "kill -TERM $$; exit 0"});
  // The old mask and handler go back before the checks, so later tests in this process are not
  // affected.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::signal(SIGPIPE, pipeBefore);
  EXPECT_TRUE(pipe.started && !pipe.exited) << "SIGPIPE stayed ignored in the tool";
  EXPECT_TRUE(term.started && !term.exited) << "SIGTERM stayed blocked in the tool";
}
#endif

}  // namespace
}  // namespace nimbrel
