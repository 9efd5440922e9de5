/*
 * Decides whether a typed text can serve as a model's folder name and whether names and paths
 * built from it fit the file system. Each check gives nothing on success and otherwise a text for
 * the user, stopping at the first problem found. The character checks work on the text alone,
 * while the length checks ask the system through one shared helper with fixed fallbacks. Lengths
 * are counted in bytes, so an accented letter in UTF-8 takes more than one.
 */
#include "models/modelName.h"

#include <algorithm>
#include <filesystem>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "config/fileUtil.h"
#include "config/numtext.h"
#include "config/textUtil.h"
#include "models/featureListFile.h"

namespace nimbrel {

const std::vector<std::string>& reservedModelNames() {
  static const std::vector<std::string> names = {kKFoldModel, kTrainingTempFolder};
  return names;
}

std::optional<std::string> folderNameProblem(const std::string& name) {
  const std::string quoted = "The model name " + inQuotes(name) + " ";
  // Returns before front() and back() below, which need at least one character.
  if (name.empty()) return "The model name is empty.";
  // Two dots are refused anywhere, so "a..b" fails as well; a single dot fails only as the whole
  // name.
  if (name == "." || name.find("..") != std::string::npos) return quoted + "must not hold \"..\" or be \".\".";
  // Unsigned, because a UTF-8 byte above 0x7f could be negative as a plain char and pass for a
  // control character.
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

// A limit of the file system that holds `folder` (or its nearest existing parent), asked
// with pathconf; `fallback` where the system cannot say.
static long limitOfFileSystem(const std::string& folder, [[maybe_unused]] int which, long fallback) {
  long limit = fallback;
#ifndef _WIN32
  std::filesystem::path p = folder.empty() ? std::filesystem::path(".") : std::filesystem::path(folder);
  // Climbs to the nearest folder that exists. A relative path such as "new/model" can run out of
  // parents and end empty, and then the current folder is asked.
  std::error_code ec;
  while (!p.empty() && !std::filesystem::exists(p, ec)) p = p.parent_path();
  if (p.empty()) p = ".";
  // pathconf gives -1 both on error and where there is no limit; either way the fallback stays.
  if (const long l = ::pathconf(p.c_str(), which); l > 0) limit = l;
#endif
  return limit;
}

long fileNameLimitIn(const std::string& folder) { return limitOfFileSystem(folder, _PC_NAME_MAX, 255); }

// The longest path the system takes, with room for its closing NUL.
static long pathLimitOf(const std::string& folder) { return limitOfFileSystem(folder, _PC_PATH_MAX, 4096) - 1; }

std::optional<std::string> nameLengthProblem(const std::string& name, const std::string& folder) {
  const long limit = fileNameLimitIn(folder);
  if (static_cast<long>(name.size()) <= limit) return std::nullopt;
  return "is " + formatInt(static_cast<long long>(name.size())) + " characters long, past the file system's limit of " +
         formatInt(limit) + " characters for one name";
}

std::optional<std::string> pathLengthProblem(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // Parts go first, so a single overlong name is reported as such even when the whole path is too
  // long as well.
  for (const auto& component : std::filesystem::path(path))
    if (const auto why = nameLengthProblem(component.string(), folder))
      return "its part " + inQuotes(component.string()) + " " + *why;
  if (const long pathLimit = pathLimitOf(folder); static_cast<long>(path.size()) > pathLimit)
    return "it is " + formatInt(static_cast<long long>(path.size())) + " characters long, past the system's limit of " +
           formatInt(pathLimit) + " characters for a path";
  return std::nullopt;
}

std::optional<std::string> modelNameLengthProblem(const std::string& name, const std::vector<std::string>& folders) {
  // "HEADonly_" + name + "_LatentVectorSpaceData.csv" is the longest file named after a
  // model; a model vector file written under a temporary name carries a run tag as well
  // (room left for its counter to grow).
  const long diagExtra = 35;
  const long tempExtra = 26 + 1 + static_cast<long>(runUniqueTag().size()) + 3;
  // The larger addition decides: were it 40, a limit of 255 would leave 215 bytes for the name.
  const long extra = std::max(diagExtra, tempExtra);
  long limit = 255;
  // The strictest folder wins, and 255 is the ceiling even where a file system allows more.
  for (const auto& f : folders) limit = std::min(limit, fileNameLimitIn(f));
  const long longest = limit - extra;
  if (static_cast<long>(name.size()) <= longest) return std::nullopt;
  return "The model name is " + formatInt(static_cast<long long>(name.size())) + " characters long; here it may have " +
         formatInt(longest) + " at most, so that the files named after it stay within the file system's limit of " +
         formatInt(limit) + " characters for one name.";
}

}  // namespace nimbrel
