#pragma once
// The text of the failure being handled, for crash reports from catch-all blocks.
#include <string>

namespace nimbrel {

// What the current exception says, with the failures nested in it; a fixed text when
// it is not a standard exception or no failure is being handled.
std::string describeCurrentFailure();

}  // namespace nimbrel
