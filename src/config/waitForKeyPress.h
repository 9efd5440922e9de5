#pragma once
// Console pause for command-line tools: prints an empty line and "Press any key to
// finish." and returns once a key has been pressed. On a terminal the key is taken
// without waiting for Return (the terminal's mode is restored afterwards); on a pipe or
// file it returns on the next byte or at its end, so it never hangs on closed input.
#include <iosfwd>

namespace nimbrel {

void waitForKeyPress();
// The same on a given descriptor and stream (tests use a pipe).
void waitForKeyPress(int fd, std::ostream& out);

}  // namespace nimbrel
