#pragma once
// The run log "Nimbrel_runlog.txt": the program's crash log, one entry per failure.
#include <chrono>
#include <optional>
#include <string>

#include "config/runLogText.h"

namespace nimbrel {

// The documents folder followed by "/Zorvat/Nimbrel/".
std::string runLogFallbackFolder();

// Appends one entry to `folder` + "Nimbrel_runlog.txt", or to the fall-back folder
// (created when missing) when `folder` is empty. The data root is never created here.
// Returns the path written, or an empty text when the entry could not be written.
std::string appendRunLog(const std::string& txt, const std::string& version = "", const std::string& folder = "",
                         std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

}  // namespace nimbrel
