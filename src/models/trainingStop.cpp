#include "models/trainingStop.h"

#include "config/lockWait.h"

namespace nimbrel {

// One request for the whole process: a run that waits for a lock ends its wait on it too.
void requestTrainingStop() noexcept { requestWaitStop(); }
bool trainingStopRequested() noexcept { return waitStopRequested(); }
void clearTrainingStop() noexcept { clearWaitStop(); }

void throwIfTrainingStopped() {
  if (waitStopRequested()) throw TrainingStopped();
}

}  // namespace nimbrel
