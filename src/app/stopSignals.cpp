#include "app/stopSignals.h"

#include <atomic>

#include "config/lockWait.h"
#include "config/programSignals.h"

namespace nimbrel {

namespace {

// Stored by the handler and read by other threads: lock-free atomics, which a handler
// may touch.
using StopCallback = void (*)() noexcept;
std::atomic<int> caughtSignal{0};
std::atomic<StopCallback> stopCallback{nullptr};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<StopCallback>::is_always_lock_free);

extern "C" void onStopSignal(int sig) {
  caughtSignal.store(sig);
  requestWaitStop();  // a run waiting for a lock stops too
  if (auto* f = stopCallback.load()) f();
}

}  // namespace

StopSignals::StopSignals(void (*onStop)() noexcept) {
  caughtSignal = 0;
  clearWaitStop();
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

int StopSignals::caught() noexcept { return caughtSignal.load(); }

}  // namespace nimbrel
