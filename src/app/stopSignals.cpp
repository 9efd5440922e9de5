#include "app/stopSignals.h"

#include "config/programSignals.h"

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
  for (int sig : stopSignals()) {
    struct sigaction before {};
    if (sigaction(sig, &sa, &before) == 0) previous_.emplace_back(sig, before);
  }
}

StopSignals::~StopSignals() {
  if (keep_) return;
  for (const auto& [sig, before] : previous_) sigaction(sig, &before, nullptr);
  stopCallback = nullptr;
}

int StopSignals::caught() noexcept { return caughtSignal; }

}  // namespace nimbrel
