#pragma once
// Small file helpers shared by every subsystem.
#include <string>

namespace nimbrel {

// The whole file as bytes; throws std::runtime_error naming the file.
std::string readFileText(const std::string& path);
// Writes to a temporary name beside `path` and renames it into place, so a failure
// never leaves a half-written file under the final name.
void writeFileAtomically(const std::string& path, const std::string& content);
// Copies `from` to a temporary name beside `to` and renames it into place; throws
// std::runtime_error naming both files.
void copyFileAtomically(const std::string& from, const std::string& to);
// A fresh temporary name beside `path` (same folder), for writers that stream.
std::string temporarySibling(const std::string& path);

}  // namespace nimbrel
