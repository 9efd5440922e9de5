#include "models/modelName.h"

#include "config/textUtil.h"
#include "models/featureListFile.h"

namespace nimbrel {

const std::vector<std::string>& reservedModelNames() {
  static const std::vector<std::string> names = {kKFoldModel, kTrainingTempFolder};
  return names;
}

std::optional<std::string> folderNameProblem(const std::string& name) {
  const std::string quoted = "The model name " + inQuotes(name) + " ";
  if (name.empty()) return "The model name is empty.";
  if (name == "." || name.find("..") != std::string::npos) return quoted + "must not hold \"..\" or be \".\".";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "The model name must not hold control characters.";
    if (c == '/' || c == '\\') return quoted + "must not hold \"/\" or \"\\\".";
    if (c == ':') return quoted + "must not hold \":\".";
    if (c == ',') return quoted + "must not hold \",\".";
  }
  if (name.front() == ' ' || name.back() == ' ')
    return quoted + "must not begin or end with a blank.";
  return std::nullopt;
}

std::optional<std::string> modelNameProblem(const std::string& name) {
  if (auto problem = folderNameProblem(name)) return problem;
  for (const auto& reserved : reservedModelNames())
    if (lower(name) == lower(reserved))
      return "The model name " + inQuotes(name) + " is used by the program for a folder of its own.";
  return std::nullopt;
}

}  // namespace nimbrel
