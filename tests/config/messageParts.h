#pragma once
// Reading the program's own messages in tests: the path a message quotes after some words.
#include <string>

namespace nimbrel::testing {

// The text between the double quotes that follow `after` in `text` (empty: none).
inline std::string quotedAfter(const std::string& text, const std::string& after) {
  const size_t at = text.find(after + "\"");
  if (at == std::string::npos) return {};
  const size_t open = at + after.size() + 1;
  return text.substr(open, text.find('"', open) - open);
}

}  // namespace nimbrel::testing
