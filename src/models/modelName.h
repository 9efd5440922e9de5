#pragma once
// Model names typed by the user become one folder under the models folder, so a name
// must be a single path component.
#include <optional>
#include <string>

namespace nimbrel {

// None for a usable name; otherwise the reason, for the user. Refused: an empty name,
// "/", "\", "..", ":", ",", control characters, and leading or trailing blanks.
std::optional<std::string> modelNameProblem(const std::string& name);

// The folder (ending in "/") of a chosen model entry, found as the classifier finds it:
// an entry holding "/" is a path, a bare name lies in modelDir (which ends in "/").
std::string modelFolderOf(const std::string& entry, const std::string& modelDir);

}  // namespace nimbrel
