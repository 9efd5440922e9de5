#pragma once
// The pictures and the help text compiled into the program from resources/, so that it
// shows the same ones wherever it is started.
#include <string>

namespace nimbrel {

inline constexpr const char* kBannerImage = ":/NIMBREL.bmp";
inline constexpr const char* kProgramIcon = ":/zorvat.ico";
inline constexpr const char* kHelpText = ":/help.txt";

// The whole text of `name`, a compiled-in file (":/…") or one on disk; raises an error
// naming it when it cannot be read.
std::string builtInText(const std::string& name);

}  // namespace nimbrel
