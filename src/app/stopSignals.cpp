#include "app/stopSignals.h"

namespace nimbrel {

namespace {

volatile std::sig_atomic_t caughtSignal = 0;
void (*volatile stopCallback)() noexcept = nullptr;

extern "C" void onStopSignal(int sig) {
  caughtSignal = sig;
  if (auto* f = stopCallback) f();
}

}  // namespace

StopSignals::StopSignals(void (*onStop)() noexcept) {
  caughtSignal = 0;
  stopCallback = onStop;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &previous_[0]);
  sigaction(SIGTERM, &sa, &previous_[1]);
}

StopSignals::~StopSignals() {
  if (keep_) return;
  sigaction(SIGINT, &previous_[0], nullptr);
  sigaction(SIGTERM, &previous_[1], nullptr);
  stopCallback = nullptr;
}

int StopSignals::caught() noexcept { return caughtSignal; }

}  // namespace nimbrel
