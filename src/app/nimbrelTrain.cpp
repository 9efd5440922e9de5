// nimbrel-train: the training road from the command line, without any window.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "config/getParams.h"
#include "config/programOutput.h"
#include "app/trainCommandLine.h"

int main(int argc, char** argv) {
  // The settings of the programs beside this one, whatever the working folder.
  nimbrel::useProgramFolderSettings(nimbrel::programFolder(argc > 0 ? argv[0] : ""));
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int status = nimbrel::exitStatusAfterOutput(nimbrel::trainCommandLine(args, std::cout, std::cerr), "nimbrel-train");
  if (const int sig = nimbrel::trainStopSignal()) {
    // Cleaned up; now end as a stopped program does, so the caller sees the signal.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
  return status;
}
