#include "config/programSignals.h"

#include "config/lockWait.h"

#include <csignal>

#ifndef _WIN32
#include <signal.h>
#endif

namespace nimbrel {

namespace {

std::atomic<std::atomic<bool>*> g_stopFlag{nullptr};
// Written by the handler, read by any thread: an atomic, which a handler may store only
// when it is lock-free.
std::atomic<int> g_flaggedSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);

extern "C" void raiseStopFlag(int sig) {
  g_flaggedSignal.store(sig);
  requestWaitStop();  // a wait for a lock ends as the rest of the program does
  if (auto* f = g_stopFlag.load()) f->store(true);
}

}  // namespace

void ignoreClosedPipes() noexcept {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

std::vector<int> stopSignals() {
  std::vector<int> out;
#ifndef _WIN32
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    out.push_back(sig);
  }
#else
  out = {SIGINT, SIGTERM};
#endif
  return out;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
#ifndef _WIN32
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
#endif
    default: return "signal " + std::to_string(sig);
  }
}

void setFlagOnStopSignals(std::atomic<bool>& flag) {
  g_stopFlag = &flag;
  for (int sig : stopSignals()) std::signal(sig, raiseStopFlag);
}

int flaggedStopSignal() noexcept { return g_flaggedSignal.load(); }

void restoreSignalsForChild() noexcept {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
#endif
}

}  // namespace nimbrel
