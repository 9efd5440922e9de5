/*
 * Keeps the first failure's label, report and reason, writes the run-log entry and builds the
 * close message. An atomic flag picks the one call of trigger that acts; the mutex guards the
 * texts that the getters may read from other threads.
 */
#include "gui/CrashChain.h"

#include <exception>
#include <utility>

#include "gui/runLog.h"

namespace nimbrel {
namespace {

// Empty where the user has no home folder to keep it in.
std::string fallbackLogPath() {
  try {
    return runLogFallbackFolder() + "Nimbrel_runlog.txt";
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

CrashChain::CrashChain(std::string version) : version_(std::move(version)) { logPath_ = fallbackLogPath(); }

void CrashChain::setLogFolder(const std::string& folder) {
  std::lock_guard lock(mutex_);
  folder_ = folder;
  // After a crash logPath_ names the file really written, so a late folder must not replace it.
  if (hasntCrashed_) logPath_ = folder + "Nimbrel_runlog.txt";
}

bool CrashChain::trigger(const std::string& label, const std::string& report, const std::string& reason) {
  // exchange hands true to one caller only, so two threads failing together still give one entry.
  if (!hasntCrashed_.exchange(false)) return false;
  std::lock_guard lock(mutex_);
  crasher_ = label;
  errtxt_ = report;
  reason_ = reason;
  std::string written;
  if (!folder_.empty()) written = appendRunLog(report, version_, folder_);
  if (written.empty()) written = appendRunLog(report, version_, "");
  logPath_ = written.empty() ? fallbackLogPath() : written;
  return true;
}

std::string CrashChain::crasher() const {
  std::lock_guard lock(mutex_);
  return crasher_;
}

std::string CrashChain::errtxt() const {
  std::lock_guard lock(mutex_);
  return errtxt_;
}

std::string CrashChain::closemsg() const {
  std::lock_guard lock(mutex_);
  return "Nimbrel has encountered an error and must close.\n" + (reason_.empty() ? "" : reason_ + "\n") +
         "For details regarding this error see:\n" + logPath_;
}

}  // namespace nimbrel
