#pragma once
// The command line of `nimbrel-preprocess` over the batch driver (testPreprocessor):
// options and paths in, progress out, the exit status back.
#include <ostream>
#include <string>
#include <vector>

namespace nimbrel {

// The usage text of nimbrel-preprocess.
std::string preprocessUsage();

// The whole command line: options and paths (argv[0] excluded). Progress and results go
// to `out`; complaints about the command line and a failure of the whole run to `err`.
// Returns the exit status: 0 when every recording was preprocessed or already done, 1
// after any failure or a stop that left a recording undone, 2 for a bad command line
// (no path, an unknown option).
int preprocessCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int preprocessCommandLine(const std::vector<std::string>& args, std::ostream& out);

// Stops the batch that preprocessCommandLine is running (or the next one at once). Safe
// from any thread; the program's signal thread calls it for SIGINT, SIGTERM and SIGHUP.
void requestBatchStop();

}  // namespace nimbrel
