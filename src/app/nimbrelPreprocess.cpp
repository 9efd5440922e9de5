// nimbrel-preprocess: batch preprocessing of recordings into epoch vector files,
// without any window.
//
//   nimbrel-preprocess [-q] PATH...
//
// Each PATH is a recording or a folder of recordings; -q takes relvant recordings only.
// SIGINT, SIGTERM and SIGHUP stop the run as a stop does; a second one ends the program
// at once (the next run removes what it left). A closed standard output is no failure.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include "config/getParams.h"
#include "config/lockWait.h"
#include "config/programOutput.h"
#include "config/programSignals.h"
#include "app/preprocessCommandLine.h"

namespace {

#ifndef _WIN32
// Signals are taken by a thread of their own (blocked everywhere else), so that the
// stop runs as ordinary code rather than inside a signal handler.
void watchStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : nimbrel::stopSignals()) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int count = 0;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (++count > 1) std::_Exit(1);
      std::cerr << "nimbrel-preprocess: stopping (" << nimbrel::signalName(sig) << ")\n";
      nimbrel::requestBatchStop();
      nimbrel::requestWaitStop();  // a wait for a lock ends too
    }
  }).detach();
}
#else
// The runtime calls the handler on a thread of its own here.
extern "C" void onStopSignal(int) {
  nimbrel::requestBatchStop();
  nimbrel::requestWaitStop();
}
void watchStopSignals() {
  for (int sig : nimbrel::stopSignals()) std::signal(sig, onStopSignal);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  nimbrel::ignoreClosedPipes();
  watchStopSignals();  // before any other thread exists, so all inherit the mask
  // The settings of the programs beside this one, whatever the working folder.
  nimbrel::useProgramFolderSettings(nimbrel::programFolder(argc > 0 ? argv[0] : ""));
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return nimbrel::exitStatusAfterOutput(nimbrel::preprocessCommandLine(args, std::cout, std::cerr), "nimbrel-preprocess");
}
