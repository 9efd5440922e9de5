#include "models/modelName.h"

namespace nimbrel {

std::optional<std::string> modelNameProblem(const std::string& name) {
  const std::string quoted = "The model name \"" + name + "\" ";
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

std::string modelFolderOf(const std::string& entry, const std::string& modelDir) {
  std::string e = entry;
  while (e.size() > 1 && e.back() == '/') e.pop_back();
  const auto slash = e.rfind('/');
  if (slash == std::string::npos) return modelDir + e + "/";
  return e + "/";
}

}  // namespace nimbrel
