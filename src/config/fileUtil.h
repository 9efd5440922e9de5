#pragma once
// Small file helpers shared by every subsystem.
#include <span>
#include <string>

namespace nimbrel {

// The whole file as bytes; throws std::runtime_error naming the file.
std::string readFileText(const std::string& path);
// Writes to a temporary name beside `path` and renames it into place, so a failure
// never leaves a half-written file under the final name.
void writeFileAtomically(const std::string& path, const std::string& content);
// Appends the whole of `source` to the end of `target` (both closed): in the kernel
// (copy_file_range) where the system can, else read and written through `piece`.
// Throws std::system_error naming the file that failed.
void appendFileContents(const std::string& source, const std::string& target, std::span<char> piece);
// A fresh temporary name beside `path` (same folder), for writers that stream.
std::string temporarySibling(const std::string& path);

}  // namespace nimbrel
