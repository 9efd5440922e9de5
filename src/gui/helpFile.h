#pragma once
// The help file "help.txt": a line holding "<page>" (blanks around it allowed) starts
// that page's help text; every later line belongs to it unchanged, line end included.
#include <map>
#include <set>
#include <stdexcept>
#include <string>

namespace nimbrel {

class HelpFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Help text per page key. Lines before the first tag are ignored; a repeated tag
// starts its page's text again. A tag naming no page in `pageKeys`, or a text without
// a `root` section, raises HelpFileError naming `fileName`.
std::map<std::string, std::string> parseHelpText(const std::string& text, const std::set<std::string>& pageKeys,
                                                 const std::string& fileName = "help.txt");

}  // namespace nimbrel
