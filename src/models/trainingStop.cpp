#include "models/trainingStop.h"

#include <atomic>

namespace nimbrel {
namespace {

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop request is set from a signal handler");

}  // namespace

void requestTrainingStop() noexcept { stopRequested.store(true); }
bool trainingStopRequested() noexcept { return stopRequested.load(); }
void clearTrainingStop() noexcept { stopRequested.store(false); }

void throwIfTrainingStopped() {
  if (stopRequested.load()) throw TrainingStopped();
}

}  // namespace nimbrel
