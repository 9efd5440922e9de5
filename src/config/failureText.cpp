/*
 * Turns exceptions, errno values and user ids into text for messages. failureText() sends system
 * errors to systemErrorText(), which rebuilds a file system error from its words, paths and
 * reason, and describeCurrentFailure() applies it to each standard exception in a nested chain.
 */
#include "config/failureText.h"

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#endif

#include "config/textUtil.h"

namespace nimbrel {

std::string systemErrorText(const std::system_error& e) {
  const std::string reason = e.code().message();
  const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e);
  // The other system errors are thrown with words that quote their files bounded.
  if (!fe) return e.what();
  // Its text is "filesystem error: " + the thrower's words + ": " + reason + " [path]...".
  // The words are kept when they are words; a library function's name ("status") tells
  // the user nothing.
  std::string_view words = fe->what();
  if (const auto p = words.find(": "); words.starts_with("filesystem error") && p != std::string_view::npos)
    words.remove_prefix(p + 2);
  // "filesystem error: cannot copy: No space left on device [/a]" has lost its prefix by now and
  // is cut here to "cannot copy". If the reason is not found, the words stay whole.
  words = words.substr(0, words.find(": " + reason));
  std::string text = words.find(' ') == std::string_view::npos ? std::string() : boundedText(words);
  for (const auto* path : {&fe->path1(), &fe->path2()})
    if (!path->empty()) text += (text.empty() ? "" : path == &fe->path1() ? " " : " and ") + inQuotes(path->string());
  return text.empty() ? reason : text + ": " + reason;
}

std::string errnoReason(int err) {
  if (err == 0) return "the system gave no reason";
  return std::error_code(err, std::generic_category()).message();
}

std::string failureText(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return systemErrorText(*se);
  return e.what();
}

std::string describeCurrentFailure() {
  std::exception_ptr failure = std::current_exception();
  if (!failure) return "(no failure in progress)";
  std::string text;
  // Each round rethrows one failure, outermost first, and picks up the one nested in it; `inner`
  // stays null at the innermost, which ends the loop.
  while (failure) {
    std::exception_ptr inner;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text += (text.empty() ? "" : "\n  caused by: ") + failureText(e);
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

std::string userWithName(unsigned long uid) {
  std::string text = "user " + std::to_string(uid);
#ifndef _WIN32
  passwd entry {};
  passwd* found = nullptr;
  std::vector<char> buffer(4096);
  // ERANGE means the buffer is too small, so it doubles from 4096 bytes up to 1 MiB, the last size
  // tried.
  while (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  // pw_name points into `buffer`, so it is copied while that still exists.
  if (found && found->pw_name && *found->pw_name) text += " (" + std::string(found->pw_name) + ")";
#endif
  return text;
}

}  // namespace nimbrel
