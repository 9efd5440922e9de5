// nimbrel-train: the training road from the command line, without any window.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "config/getParams.h"
#include "config/programOutput.h"
#include "config/programSignals.h"
#include "config/textUtil.h"
#include "app/trainCommandLine.h"

int main(int argc, char** argv) {
  nimbrel::ignoreClosedPipes();
  // The settings of the programs beside this one, whatever the working folder.
  nimbrel::useProgramFolderSettings(nimbrel::programFolder(argc > 0 ? argv[0] : ""));
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int trained = nimbrel::trainCommandLine(args, std::cout, std::cerr);
  // A script that lost the output must still learn that the name is taken now.
  const std::string published = nimbrel::trainPublishedModelFolder();
  const int status = nimbrel::exitStatusAfterOutput(
      trained, "nimbrel-train",
      published.empty() ? std::string() : "the model was published all the same: " + nimbrel::inQuotes(published));
  if (const int sig = nimbrel::trainStopSignal()) {
    // Cleaned up; now end as a stopped program does, so the caller sees the signal.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
  return status;
}
