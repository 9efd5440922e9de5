#include "config/failureText.h"

#include <exception>

namespace nimbrel {

std::string describeCurrentFailure() {
  std::exception_ptr failure = std::current_exception();
  if (!failure) return "(no failure in progress)";
  std::string text;
  while (failure) {
    std::exception_ptr inner;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text += (text.empty() ? "" : "\n  caused by: ") + std::string(e.what());
      try {
        std::rethrow_if_nested(e);
      } catch (...) {
        inner = std::current_exception();
      }
    } catch (...) {
      text += (text.empty() ? "" : "\n  caused by: ") + std::string("a failure that is not a standard exception");
    }
    failure = inner;
  }
  return text;
}

}  // namespace nimbrel
