#pragma once
// Run-log entries appended to a file the caller names (the live classification loop's
// log). Kept in a namespace of its own: the desktop program's run log has a function of
// the same name with other arguments.
#include <chrono>
#include <string>

namespace nimbrel::classifierLog {

// "log entry at " + local "%m/%d/%Y %H:%M:%S." + unpadded milliseconds (0 to 1000,
// halves up), a line end, the text and two line ends.
std::string runLogEntryText(const std::string& text, std::chrono::system_clock::time_point t);

// Appends one entry to `file` under the process-wide log lock; throws std::runtime_error
// naming the file when it cannot be opened or written.
void appendRunLog(const std::string& text, const std::string& file);

}  // namespace nimbrel::classifierLog
