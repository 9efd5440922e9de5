#pragma once
// The words for failures: of the one being handled, for crash reports from catch-all
// blocks, and of the file system's errors, whose own text quotes their paths whole.
#include <exception>
#include <string>
#include <system_error>

namespace nimbrel {

// A system error in words. A file system error's own text quotes its paths whole; here
// they are quoted bounded, after the thrower's words (not a bare function name such as
// "status") and before the system's reason: cannot copy "/a" and "/b": No space left on
// device. Any other system error is thrown with words that quote bounded: its text.
std::string systemErrorText(const std::system_error& e);

// The system's reason for a failed call, from the errno it left ("No space left on
// device"); a fixed text when it left none, never "Success".
std::string errnoReason(int err);

// What a failure says: systemErrorText for the system's errors, the text of any other
// (which names what it quotes bounded already).
std::string failureText(const std::exception& e);

// A user in messages: "user 1002", or "user 1002 (name)" where the user database knows
// the name.
std::string userWithName(unsigned long uid);

// What the current exception says, with the failures nested in it; a fixed text when
// it is not a standard exception or no failure is being handled.
std::string describeCurrentFailure();

}  // namespace nimbrel
