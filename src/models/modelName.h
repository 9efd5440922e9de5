#pragma once
// Model names typed by the user become one folder under the models folder, so a name
// must be a single path component, and it must not be one of the folders the training
// road keeps beside the models for itself.
#include <optional>
#include <string>
#include <vector>

namespace nimbrel {

// The parent of the private folders in which models are built before they are
// published (see PrivateModelFolder).
inline constexpr const char* kTrainingTempFolder = "trainingTemp";

// The names the training road uses for its own folders beside the models.
const std::vector<std::string>& reservedModelNames();

// None for a usable folder name; otherwise the reason, for the user. Refused: an empty
// name, "/", "\", "..", ":", ",", control characters, and leading or trailing blanks.
std::optional<std::string> folderNameProblem(const std::string& name);

// folderNameProblem, and also the reserved names (in any case: some file systems do not
// tell case apart).
std::optional<std::string> modelNameProblem(const std::string& name);

// The longest name one file of `folder` may have (an existing ancestor is asked; 255
// where the system cannot tell).
long fileNameLimitIn(const std::string& folder);

// None when every file the training road names after the model fits the file system's
// limit on one name in each of `folders` (the models and the diagnostic folder);
// otherwise the reason, naming the limit.
std::optional<std::string> modelNameLengthProblem(const std::string& name, const std::vector<std::string>& folders);

// None when `name` fits the file system's limit on one name in `folder`; otherwise the
// reason, naming the limit, to follow the name: "is 300 characters long, past ...".
std::optional<std::string> nameLengthProblem(const std::string& name, const std::string& folder);

// None when `path` can be handed to the system: each of its parts within the file
// system's limit on one name, the whole within the limit on a path. Otherwise the
// reason, naming the part (bounded) and the limit, to follow "cannot be used: ".
std::optional<std::string> pathLengthProblem(const std::string& path);

}  // namespace nimbrel
