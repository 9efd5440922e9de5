#pragma once
// The one catch-all for every toolkit entry point and posted job: an unexpected
// failure becomes a report handed to the owner's crashed(label, report).
#include <string>
#include <utility>

namespace nimbrel {

// Anything that ends the program after the first unexpected failure.
class CrashReporter {
 public:
  virtual void crashed(const std::string& label, const std::string& report) = 0;

 protected:
  ~CrashReporter() = default;
};

// Names one step of the calling thread's chain of guarded calls while it runs.
class CallScope {
 public:
  explicit CallScope(const char* label);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

// The report of the exception being handled (call it inside a catch block): the
// chain of guarded calls that led there, the failure's kind and message, and the
// failures nested in it. Outside a catch block it says so.
std::string failureReport();

// The message of the exception being handled, and of the failures nested in it, each
// on its own line, for a person to read; empty outside a catch block.
std::string failureMessage();

// Runs fn; an escaping exception goes to owner.crashed(label, report). Returns
// whether fn finished.
template <class F>
bool guarded(CrashReporter& owner, const char* label, F&& fn) noexcept {
  CallScope scope(label);
  try {
    std::forward<F>(fn)();
    return true;
  } catch (...) {
    std::string report;
    try {
      report = failureReport();
    } catch (...) {
      report = "unexpected failure (no report)";
    }
    try {
      owner.crashed(label, report);
    } catch (...) {
      // The crash chain itself failed; nothing is left to tell.
    }
    return false;
  }
}

}  // namespace nimbrel
