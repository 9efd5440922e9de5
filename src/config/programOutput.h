#pragma once
// How a program ends once its words are out. Standard output to a file is buffered, so
// a full device or a failed write shows only when the buffer goes; a program that
// returned 0 then would claim success for words nobody got.
#include <string_view>

namespace nimbrel {

// `status`, or 1 when standard output or standard error could not be written (flushed
// here first). A reader that closed its pipe is no failure of the program: `status`
// stands. A failure of standard output is named on standard error when that still works,
// followed by `ifOutputLost` when given (what was done all the same, which the lost
// output would have told).
// Every program's main ends with `return exitStatusAfterOutput(status, "name")`.
int exitStatusAfterOutput(int status, std::string_view program, std::string_view ifOutputLost = {});

}  // namespace nimbrel
