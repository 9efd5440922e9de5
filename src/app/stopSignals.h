#pragma once
// The stop signals (SIGINT, SIGTERM, SIGHUP: config/programSignals.h) as a request to
// stop, for the command-line runs that stop between pieces of work and clean up after
// themselves. While a StopSignals lives, each is recorded (and `onStop`, which must be
// async-signal-safe, is called); the earlier handlers come back when it ends, unless
// keepHandlers() was called.
#include <csignal>
#include <utility>
#include <vector>

namespace nimbrel {

class StopSignals {
 public:
  explicit StopSignals(void (*onStop)() noexcept = nullptr);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The signal that came since the last StopSignals was made; 0 for none.
  static int caught() noexcept;
  // From here on a late signal is only recorded: it no longer ends the program after
  // this object is gone (a run that has published its work is a success to its end).
  void keepHandlers() noexcept { keep_ = true; }

 private:
  std::vector<std::pair<int, struct sigaction>> previous_;
  bool keep_ = false;
};

}  // namespace nimbrel
