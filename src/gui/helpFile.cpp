/*
 * Walks the text line by line and collects the lines under the page tag seen last, with a final
 * check that the main menu has its section.
 */
#include "gui/helpFile.h"

#include "config/textUtil.h"

namespace nimbrel {
namespace {

std::string stripped(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::map<std::string, std::string> parseHelpText(const std::string& text, const std::set<std::string>& pageKeys,
                                                 const std::string& fileName) {
  std::map<std::string, std::string> help;
  std::string* open = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The newline counts as part of the line, so appended text keeps it; a last line without one
    // ends with the text.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(pos, end - pos);
    pos = end;
    const std::string s = stripped(line);
    // Only the stripped copy is tested for a tag. The line "<>" also qualifies and gives an empty
    // key, which pageKeys must then contain.
    if (s.size() >= 2 && s.front() == '<' && s.back() == '>') {
      const std::string key = s.substr(1, s.size() - 2);
      if (!pageKeys.count(key)) throw HelpFileError(inQuotes(fileName) + ": the tag <" + boundedText(key) + "> names no page");
      open = &help[key];
      open->clear();
    } else if (open) {
      *open += line;
    }
  }
  if (!help.count("root")) throw HelpFileError(fileName + ": no help text for the main menu (<root>)");
  return help;
}

}  // namespace nimbrel
