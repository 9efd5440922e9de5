// nimbrel-realtime: the live link without any window (see realtimeCommandLine.h).
#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include "config/getParams.h"
#include "config/programOutput.h"
#include "config/programSignals.h"
#include "nimbrelVersion.h"
#include "app/realtimeCommandLine.h"

namespace {
std::atomic<bool> stopRequested{false};
}  // namespace

int main(int argc, char** argv) {
  // A closed standard output leaves the service serving; a stop signal ends it cleanly.
  nimbrel::ignoreClosedPipes();
  nimbrel::setFlagOnStopSignals(stopRequested);
  // The settings of the programs beside this one, whatever the working folder.
  nimbrel::useProgramFolderSettings(nimbrel::programFolder(argc > 0 ? argv[0] : ""));
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return nimbrel::exitStatusAfterOutput(
      nimbrel::realtimeCommandLine(args, std::cout, std::cerr, stopRequested, NIMBREL_VERSION), "nimbrel-realtime");
}
