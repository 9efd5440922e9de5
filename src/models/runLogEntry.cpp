/*
 * Formats a run-log entry for a given time, and appends one stamped with the current time to a
 * named file.
 */
#include "models/runLogEntry.h"

#include "config/runLogText.h"

namespace nimbrel::classifierLog {

std::string runLogEntryText(const std::string& text, std::chrono::system_clock::time_point t) {
  return runLogEntry(text, "", t);
}

void appendRunLog(const std::string& text, const std::string& file) {
  appendToLogFile(file, runLogEntryText(text, std::chrono::system_clock::now()));
}

}  // namespace nimbrel::classifierLog
