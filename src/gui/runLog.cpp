/*
 * Appends one entry to the log file and turns a failure to make the folder or write the file into
 * an empty result, because callers log while already handling another failure.
 */
#include "gui/runLog.h"

#include <ctime>
#include <fstream>
#include <mutex>

#include "config/getParams.h"
#include "config/sharedFiles.h"

namespace nimbrel {

std::string runLogFallbackFolder() { return documentsFolder() + "/Zorvat/Nimbrel/"; }

std::string appendRunLog(const std::string& txt, const std::string& version, const std::string& folder,
                         std::optional<std::chrono::system_clock::time_point> now) {
  const std::string entry = runLogEntry(txt, version, now.value_or(std::chrono::system_clock::now()));
  std::string dir = folder;
  try {
    if (dir.empty()) {
      dir = runLogFallbackFolder();
      makeDir(dir);
    }
  } catch (const std::exception&) {
    return {};
  }
  // An empty folder was replaced above, so back() has a character to read; "logs" becomes "logs/".
  if (dir.back() != '/' && dir.back() != '\\') dir += '/';
  const std::string path = dir + "Nimbrel_runlog.txt";
  try {
    appendToLogFile(path, entry);
  } catch (const std::exception&) {
    return {};
  }
  return path;
}

}  // namespace nimbrel
