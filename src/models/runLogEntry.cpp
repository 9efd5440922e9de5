#include "models/runLogEntry.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "config/sharedFiles.h"

namespace nimbrel::classifierLog {

std::string runLogEntryText(const std::string& text, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(t);
  // Integer nanoseconds so that exactly half a millisecond rounds up.
  const long long ns = duration_cast<nanoseconds>(t - whole).count();
  const long long ms = (ns + 500000) / 1000000;
  const std::time_t secs = system_clock::to_time_t(whole);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &secs);
#else
  localtime_r(&secs, &local);
#endif
  char stamp[64];
  const std::size_t len = std::strftime(stamp, sizeof stamp, "%m/%d/%Y %H:%M:%S.", &local);
  return "log entry at " + std::string(stamp, len) + std::to_string(ms) + "\n" + text + "\n\n";
}

void appendRunLog(const std::string& text, const std::string& file) {
  const std::string entry = runLogEntryText(text, std::chrono::system_clock::now());
  std::lock_guard<std::mutex> lock(logFileMutex());
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out) throw std::runtime_error("cannot open run log \"" + file + "\": " + std::strerror(errno));
  out << entry;
  out.flush();
  if (!out) throw std::runtime_error("cannot write run log \"" + file + "\"");
}

}  // namespace nimbrel::classifierLog
