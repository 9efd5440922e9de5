/*
 * Starts a program, blocks until it ends and sorts the outcome into a ProgramRun, with one
 * implementation for Windows and one for POSIX. The Windows half flattens the argument vector into
 * a single quoted UTF-16 command line for CreateProcessW. The other half forks and execs, and
 * tells a failed exec from a program that ran by what arrives on a pipe. In both, started stays
 * false when the program never ran.
 */
#include "preprocessing/processRunner.h"

#include <cstring>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "config/programSignals.h"

namespace nimbrel {

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int len = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(len), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), len);
  return out;
}

// Quotes one argument so that the C runtime's command-line parser gives it back as is.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  // An empty argument must take the quoted way: without its pair of quotes it would vanish from
  // the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t ch : arg) {
    if (ch == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: n of them become 2n + 1 there, so one backslash
    // and a quote are written as three backslashes and the quote. Before other characters the run
    // is copied unchanged.
    if (ch == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += ch;
  }
  // The closing quote follows this run, so it is doubled; otherwise the last backslash of "C:\my
  // dir\" would escape that quote and swallow the next argument.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args) {
  ProgramRun run;
  std::wstring line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += L' ';
    appendQuoted(line, widen(args[i]));
  }
  const std::wstring app = widen(program);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    run.error = "cannot start " + program + " (error " + std::to_string(GetLastError()) + ")";
    return run;
  }
  run.started = true;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  if (GetExitCodeProcess(pi.hProcess, &code)) {
    run.exited = true;
    run.exitCode = static_cast<int>(code);
  } else {
    run.error = "cannot read the exit status of " + program;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return run;
}

#else

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args) {
  ProgramRun run;
  // Everything the child needs is prepared before fork: after it only exec and write.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);

  // The child reports a failed exec through a pipe that closes itself on a good exec.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    run.error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return run;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    // Saved first, as close may overwrite errno.
    const int err = errno;
    close(fds[0]);
    close(fds[1]);
    run.error = std::string("cannot start ") + program + ": " + std::strerror(err);
    return run;
  }
  if (pid == 0) {
    close(fds[0]);
    // The tool gets a shell's signals, not the ignored SIGPIPE and blocked stop signals
    // of a batch run.
    restoreSignalsForChild();
    execvp(program.c_str(), argv.data());
    const int err = errno;
    [[maybe_unused]] const ssize_t w = write(fds[1], &err, sizeof err);
    // Unlike exit, this neither runs the parent's exit handlers nor flushes its copied stdio
    // buffers a second time.
    _exit(127);
  }
  // The parent must drop its own write end before reading: while that is open, read never sees
  // end-of-file and would block after a good exec.
  close(fds[1]);
  int childErr = 0;
  ssize_t got;
  do {
    got = read(fds[0], &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  close(fds[0]);

  // Waited for even after a failed exec, so that the child does not remain as a zombie.
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);

  if (got == static_cast<ssize_t>(sizeof childErr)) {
    run.error = std::string("cannot start ") + program + ": " + std::strerror(childErr);
    return run;
  }
  run.started = true;
  if (waited < 0) {
    run.error = std::string("cannot wait for ") + program + ": " + std::strerror(errno);
  } else if (WIFEXITED(status)) {
    run.exited = true;
    run.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.error = program + " ended by signal " + std::to_string(WTERMSIG(status));
  }
  return run;
}

#endif

}  // namespace nimbrel
