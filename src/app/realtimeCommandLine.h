#pragma once
// The command-line front end behind `nimbrel-realtime`:
//
//   nimbrel-realtime --model MODEL [--model MODEL ...] [--seconds N]
//
// Runs the real-time handler with one to three models (model folder paths, or names in
// the models folder) and the settings of the program folder, printing one status line
// per state change on `out` (listening, source connected, data started, live run
// started, client connected, stopped). It stops on `stop` (SIGINT or SIGTERM in the
// program), after N seconds, or on the source's data stop message. Exit status: 0 after
// a clean stop, 1 after a failure, 2 for a bad command line.
#include <atomic>
#include <ostream>
#include <string>
#include <vector>

namespace nimbrel {

int realtimeCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                        const std::atomic<bool>& stop, const std::string& version);

}  // namespace nimbrel
