// nimbrel-train: the training road from the command line, without any window.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "config/getParams.h"
#include "models/trainCommandLine.h"
#include "preprocessing/testPreprocessor.h"

int main(int argc, char** argv) {
  // The settings are read from the program's own folder, as nimbrel-preprocess does.
  nimbrel::setHomeDir(nimbrel::programFolder(argc > 0 ? argv[0] : ""));
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int status = nimbrel::trainCommandLine(args, std::cout, std::cerr);
  if (const int sig = nimbrel::trainStopSignal()) {
    // Cleaned up; now end as a stopped program does, so the caller sees the signal.
    std::cout.flush();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
  return status;
}
