#pragma once
// Small text helpers shared by every subsystem: blanks, case and path parts. Case
// folding is plain ASCII, so the desktop program's locale never changes a match.
#include <string>
#include <string_view>

namespace nimbrel {

// Blanks as the settings reader and the number parsers see them.
inline constexpr std::string_view kBlanks = " \t\r\n\f\v";

// `s` without leading and trailing blanks (a view into `s`).
std::string_view trim(std::string_view s);
// `s` without trailing blanks (a view into `s`).
std::string_view trimRight(std::string_view s);
// ASCII lower case.
std::string lower(std::string_view s);
// The part after the last '/' or '\\' (all of `path` when it has neither).
std::string lastPathPart(std::string_view path);

}  // namespace nimbrel
