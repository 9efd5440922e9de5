#include "config/runLogText.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "config/failureText.h"
#include "config/fileUtil.h"
#include "config/sharedFiles.h"
#include "config/textUtil.h"

namespace nimbrel {

std::string localTimeText(std::time_t t, const char* fmt) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // callers pass fixed formats
  const std::size_t len = std::strftime(buf, sizeof buf, fmt, &tm);
#pragma GCC diagnostic pop
  return std::string(buf, len);
}

std::string runLogTimeStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(t);
  // Integer nanoseconds so that exactly half a millisecond rounds up.
  const long long ns = duration_cast<nanoseconds>(t - whole).count();
  const long long ms = (ns + 500000) / 1000000;
  return localTimeText(system_clock::to_time_t(whole), "%m/%d/%Y %H:%M:%S.") + std::to_string(ms);
}

std::string runLogEntry(const std::string& txt, const std::string& version,
                        std::chrono::system_clock::time_point t) {
  std::string e = "log entry at " + runLogTimeStamp(t) + "\n";
  if (!version.empty()) e += "version = " + version + "\n";
  return e + txt + "\n\n";
}

void appendToLogFile(const std::string& path, const std::string& entry) {
  std::lock_guard lock(logFileMutex());  // entries of all threads stay whole
  // In a data root others write, the name may be a link another member put there.
  FileDescriptor log;
  if (std::error_code ec = openForAppending(path, log))
    throw std::runtime_error("cannot open run log " + inQuotes(path) + ": " + ec.message());
  if (std::error_code ec = writeAndClose(log, entry)) throw std::runtime_error("cannot write run log " + inQuotes(path) + ": " + ec.message());
}

}  // namespace nimbrel
