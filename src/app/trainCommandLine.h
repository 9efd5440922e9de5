#pragma once
// The command-line training road behind `nimbrel-train`: epoch vector files of the low
// and the high state in, a model folder out, without any window.
//
//   nimbrel-train --name MODEL --low FILE... --high FILE... [--features FILE]...
//                 [--cross-validate] [--kfold K]
//
// The files are copied, inside the run's private folder, as <base>_0.bin (low) and
// <base>_1.bin (high), a leading "zev_" dropped from the base. Without --features the
// default feature selection is written as the model's feature list files; a --features
// file whose name begins "HEADonly_" or "HEADCHU_" stands for that model type, any other
// for both. Then, as the training pages do: cross-validation (run_CV or
// --cross-validate), training, feature reduction (autoDeflateType not "None"), k-fold
// validation (run_kFold or --kfold K). The statistic file's path is printed when one was
// made, the model folder's path on the last line.
//
// Every input is checked before anything is written, and a refusal names the user's own
// file or value. The model is built in a folder private to the run and appears under its
// name only when every step worked; a refusal, a failure or a stop (SIGINT, SIGTERM, SIGHUP)
// leaves no model folder, no training copy, split, fold or statistic file behind, and an
// earlier folder of that name is never touched. Several runs may train at once on one
// data root; a second run of a model name that is being trained is refused.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "models/resortFiles.h"

namespace nimbrel {

// The whole command line (argv[0] excluded), with the settings of the program folder
// (homeDir). Returns 0 after success, 1 after a refusal or failure (the message on
// `err`), 2 for a bad command line.
struct TrainCommandLineHooks {
  // Told as each step starts: "checked" (every up-front check passed, the run is about
  // to take the model's name), then the road's steps.
  std::function<void(const std::string& step)> stepStarted;
  RandomIndex random;  // the validations' random source (default: entropy-seeded)
};
int trainCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     const TrainCommandLineHooks& hooks = {});

// The signal that stopped the last run (0: none), for the program to end by it.
int trainStopSignal();

// The model folder the last run published (empty: none), for the program to name when
// its standard output failed.
std::string trainPublishedModelFolder();

// The usage text printed by -h/--help.
std::string trainUsage();

}  // namespace nimbrel
