#include "gui/runLog.h"

#include <ctime>
#include <fstream>
#include <mutex>

#include "config/getParams.h"
#include "config/sharedFiles.h"

namespace nimbrel {

std::string runLogFallbackFolder() { return documentsFolder() + "/Zorvat/Nimbrel/"; }

std::string runLogTimeStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(t);
  const long long ns = duration_cast<nanoseconds>(t - whole).count();
  const long long ms = (ns + 500000) / 1000000;
  const std::time_t secs = system_clock::to_time_t(whole);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  char buf[64];
  std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M:%S.", &tm);
  return buf + std::to_string(ms);
}

std::string runLogEntry(const std::string& txt, const std::string& version,
                        std::chrono::system_clock::time_point t) {
  std::string e = "log entry at " + runLogTimeStamp(t) + "\n";
  if (!version.empty()) e += "version = " + version + "\n";
  return e + txt + "\n\n";
}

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
  if (dir.back() != '/' && dir.back() != '\\') dir += '/';
  const std::string path = dir + "Nimbrel_runlog.txt";
  std::lock_guard lock(logFileMutex());  // entries of all threads stay whole
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) return {};
  out << entry;
  out.close();
  return out ? path : std::string();
}

}  // namespace nimbrel
