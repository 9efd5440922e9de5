#pragma once
// The command-line front end behind `nimbrel-classify`:
//
//   nimbrel-classify --model MODEL [--model MODEL ...] FILE-OR-FOLDER...
//
// MODEL is a model folder path or a model name in the models folder (one to three). Each
// FILE is an epoch vector file; a FOLDER contributes its "zev_*.bin" files. Files that
// cannot be read, are damaged, or were made from another montage than the models' are
// refused with a message naming them; the others are classified into the classification
// output folder of the settings, and each output file's path is printed on `out`.
// Messages go to `err`. An output file that cannot be completed is that file's failure:
// named, its path not printed, nothing left under its name. Inputs whose output files
// would share a name, and a damaged model, are refused before anything is written; a
// file whose features are not the models' is refused by name. Exit status: 0, 1 after
// any refused file or failure, 2 for a bad command line.
#include <ostream>
#include <string>
#include <vector>

namespace nimbrel {

// `args` without the program name. The settings are those of the program folder.
int classifyCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The signal (SIGINT, SIGTERM or SIGHUP) that stopped the last call, 0 when none did. Such a call
// has removed its temporary output file; the program then ends by that signal.
int classifyStopSignal();

}  // namespace nimbrel
