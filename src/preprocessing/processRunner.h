#pragma once
// Starts an outside program from an argument vector and waits for it. No shell is ever
// involved, so file names with blanks, quotes or shell characters reach the program as
// they are.
#include <string>
#include <vector>

namespace nimbrel {

struct ProgramRun {
  bool started = false;  // the program could be started
  bool exited = false;   // it ended by itself (not by a signal)
  int exitCode = -1;     // its exit status when it ended by itself
  std::string error;     // why it could not be started, or how it ended otherwise
  bool succeeded() const { return started && exited && exitCode == 0; }
};

// Runs `program` with `args` as its whole argument vector (args[0] is the name the
// program sees as its own) and waits until it has ended. On Windows the vector is
// turned into a command line with the usual quoting, so each argument arrives intact.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace nimbrel
