#pragma once
// Local-time stamps and run-log entries, shared by the desktop program's crash log and
// the classifier's log.
#include <chrono>
#include <ctime>
#include <string>

namespace nimbrel {

// strftime of the local time `t` with `fmt`.
std::string localTimeText(std::time_t t, const char* fmt);

// Local time as "%m/%d/%Y %H:%M:%S." and the unpadded milliseconds (0 to 1000,
// halves rounded up), so 0.9996 s past a second reads ".1000".
std::string runLogTimeStamp(std::chrono::system_clock::time_point t);

// One whole entry: head line, version line (only with a version), the text, two line ends.
std::string runLogEntry(const std::string& txt, const std::string& version,
                        std::chrono::system_clock::time_point t);

// Appends `entry` to `path` under the process-wide log lock; throws std::runtime_error
// naming the file when it cannot be opened or written.
void appendToLogFile(const std::string& path, const std::string& entry);

}  // namespace nimbrel
