#pragma once
// Stopping a training run: a process-wide request (set from a signal handler or from the
// desktop program's shut-down) that the training road looks at between its pieces of
// work, and which ends any wait of the run for a lock (config/lockWait.h). A stopped run
// throws TrainingStopped; whoever started the run catches it and removes what the run
// made.
#include <stdexcept>

namespace nimbrel {

class TrainingStopped : public std::runtime_error {
 public:
  TrainingStopped() : std::runtime_error("the training was stopped") {}
};

// Async-signal-safe: a lock-free atomic store.
void requestTrainingStop() noexcept;
bool trainingStopRequested() noexcept;
// Before a new run starts.
void clearTrainingStop() noexcept;
// Throws TrainingStopped when a stop was requested.
void throwIfTrainingStopped();

}  // namespace nimbrel
