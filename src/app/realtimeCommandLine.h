#pragma once
// The command-line front end behind `nimbrel-realtime`:
//
//   nimbrel-realtime --model MODEL [--model MODEL ...] [--seconds N] [--once]
//
// Loads and checks the one to three models (model folder paths, or names in the models
// folder) before anything listens, then runs the real-time handler with the settings of
// the program folder, printing one status line per state change on `out` (listening,
// source connected, data started, live run N started and ended, client connected,
// stopped). It keeps serving across data stops: every data start after a stop opens a
// new live run. It stops on `stop` (SIGINT, SIGTERM or SIGHUP in the program), after N seconds
// (0 < N <= 1e7), or with --once at the source's first data stop. A live classification
// output file that cannot be written, and epochs that a data stop could not finish, are
// said on `out` and `err`, and the service goes on; so are a source's malformed traffic,
// what a bound dropped and a diagnostic file that cannot be written. A run that the
// source's montage or rate cannot set up is refused on `out` (and in an error frame to
// the results clients); nothing a source sends ends the service.
// A port that another program holds ends it, naming the port. Exit status: 0 after a
// clean stop, 1 after a failure (a model refused, a socket setting refused, a port in
// use, a crash of the live link, an output file that failed, epochs dropped), 2 for a
// bad command line.
#include <atomic>
#include <ostream>
#include <string>
#include <vector>

namespace nimbrel {

int realtimeCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                        const std::atomic<bool>& stop, const std::string& version);

}  // namespace nimbrel
