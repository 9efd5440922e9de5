#pragma once
#include <string>

namespace nimbrel {

// Sets one key in one INI file (creating the file or the section when missing);
// every other line stays as it was. Throws std::invalid_argument for a value holding
// a line end and std::runtime_error when the file cannot be read or written.
void updateIni(const std::string& filename, const std::string& section, const std::string& parameter,
               const std::string& value);

}  // namespace nimbrel
