// nimbrel-classify: offline classification of epoch vector files with one to three
// models, without any window.
//
//   nimbrel-classify --model MODEL [--model MODEL ...] FILE-OR-FOLDER...
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "config/getParams.h"
#include "config/programOutput.h"
#include "config/programSignals.h"
#include "app/classifyCommandLine.h"

int main(int argc, char** argv) {
  nimbrel::ignoreClosedPipes();
  // The settings of the programs beside this one, whatever the working folder.
  nimbrel::useProgramFolderSettings(nimbrel::programFolder(argc > 0 ? argv[0] : ""));
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int status = nimbrel::classifyCommandLine(args, std::cout, std::cerr);
  if (const int sig = nimbrel::classifyStopSignal()) {
    // Its temporary file is gone; end as a stopped program does.
    std::cout.flush();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
  return nimbrel::exitStatusAfterOutput(status, "nimbrel-classify");
}
