#pragma once
// Conversion of a relvant recording into the node CSV exports the CSV reader reads,
// by Relvanter's command-line export tool (and, for old recordings, its updater first).
#include <optional>
#include <string>

#include "config/paramDict.h"

namespace nimbrel {

// The message for a converter that cannot be run or leaves no export behind.
extern const char* const relvantConverterMissing;
inline constexpr const char* relvantUnknownFileType = "Unknown file type";

// Converts `filename` with the programs found through dct's `RelvanterDir`,
// `RelvanterDir2` and `updater`. Returns nothing on success, otherwise the message
// for the user (relvantConverterMissing or relvantUnknownFileType). Waits for every
// program it starts. Throws std::runtime_error naming the file when the recording
// cannot be read at all.
std::optional<std::string> convertRelvantFile(const std::string& filename, const ParamDict& dct);

}  // namespace nimbrel
