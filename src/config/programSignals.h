#pragma once
// What every program and tool does with the signals of a closed pipe and of a stop.
//
// A reader that goes away (`prog | head`) must not end a program half-way, its
// temporary files left behind: ignoreClosedPipes() comes first in every main, so such a
// write fails with EPIPE like any other, and exitStatusAfterOutput judges it (no
// failure). SIGINT, SIGTERM and SIGHUP (the terminal closed, a dropped remote login)
// are one request to stop; each program turns it into its own stop, which cleans up.
#include <atomic>
#include <string>
#include <vector>

namespace nimbrel {

void ignoreClosedPipes() noexcept;

// The stop signals this program takes: SIGINT, SIGTERM and SIGHUP, except one that is
// ignored as it stands (a program started by nohup, or in the background of a script,
// keeps ignoring what its starter meant it to ignore).
std::vector<int> stopSignals();

// "SIGHUP" and the like, for messages; "signal N" for others.
std::string signalName(int sig);

// For programs that poll a flag: every stop signal sets `flag` from now on.
void setFlagOnStopSignals(std::atomic<bool>& flag);
// The stop signal that set the flag last; 0 for none.
int flaggedStopSignal() noexcept;

// Between fork and exec of a child program: the dispositions and mask a program started
// from a shell gets (SIGPIPE at its default, nothing blocked), not this program's.
// Async-signal-safe.
void restoreSignalsForChild() noexcept;

}  // namespace nimbrel
