/*
 * Rewrites one key in a settings file by reading the whole text, splitting it into lines and
 * writing the joined result back in one go. Names and value are checked before the file is
 * touched, so a refused call changes nothing. A single pass finds the section's first header and
 * replaces matching key lines; what it found decides whether a line or a whole section is added.
 */
#include "config/updateIni.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "config/fileUtil.h"
#include "config/textUtil.h"

namespace nimbrel {
namespace {

// True when `line` is a key line (as the reader sees it) for `lowerKey`.
bool isKeyLine(const std::string& line, const std::string& lowerKey) {
  if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#' || line[0] == ';') return false;
  auto sep = line.find_first_of("=:");
  if (sep == std::string::npos) return false;
  return lower(trim(line.substr(0, sep))) == lowerKey;
}

}  // namespace

void updateIni(const std::string& filename, const std::string& section, const std::string& parameter,
               const std::string& value) {
  if (value.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("a settings value cannot hold a line end");
  // A "=" or ":" in the key would move the place where isKeyLine cuts the line, and a "]" would
  // end the header early.
  if (parameter.find_first_of("\r\n=:") != std::string::npos || section.find_first_of("\r\n]") != std::string::npos)
    throw std::invalid_argument("bad settings key or section name");
  const std::string newLine = parameter + " = " + value + "\n";
  const std::string header = "[" + section + "]";

  if (!std::filesystem::exists(filename)) {
    writeFileAtomically(filename, header + "\n" + newLine + "\n");
    return;
  }
  std::string text = readFileText(filename);
  // Lines keep their own line ends.
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    auto nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  auto body = [](const std::string& l) {
    std::string s = l;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  };

  const std::string lowerKey = lower(trim(parameter));
  long firstHeader = -1;
  bool inSection = false, replaced = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string l = body(lines[i]);
    if (!l.empty() && l[0] == '[') {
      // The header holds its "]", so "[plot]" matches "[plot] ; note" but not "[plots]"; case
      // counts here, unlike in keys.
      inSection = l.rfind(header, 0) == 0;
      if (inSection && firstHeader < 0) firstHeader = static_cast<long>(i);
      continue;
    }
    if (inSection && isKeyLine(l, lowerKey)) {
      // No break here: a key given twice in the section is replaced at both places.
      lines[i] = newLine;
      replaced = true;
    }
  }
  if (firstHeader >= 0) {
    if (!replaced) {
      // A header that ends the file without a line end gets one, or the new key would join it.
      if (!lines[firstHeader].empty() && lines[firstHeader].back() != '\n') lines[firstHeader] += '\n';
      lines.insert(lines.begin() + firstHeader + 1, newLine);
    }
  } else {
    if (!lines.empty() && lines.back().back() != '\n') lines.back() += '\n';
    lines.push_back(header + "\n");
    lines.push_back(newLine);
    lines.push_back("\n");
  }
  std::string out;
  for (const auto& l : lines) out += l;
  writeFileAtomically(filename, out);
}

}  // namespace nimbrel
