#pragma once
// What a folder holds, for tests that check a folder stays as it was: every entry below
// it with its owner, mode and contents (a link: its target), never following a link.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/fileUtil.h"

namespace nimbrel::testing {

// Every entry below `root` (relative to it) with its kind, owner, mode and contents;
// `skip` leaves out entries (and what is below them), `modes` false leaves out modes.
inline std::map<std::string, std::string> listing(const std::string& root, const std::vector<std::string>& skip = {},
                                                  bool modes = true) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    bool skipped = false;
    for (const auto& s : skip) skipped |= rel == s || rel.rfind(s + "/", 0) == 0;
    if (skipped) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string what = std::to_string(st.st_uid) + " " + (modes ? std::to_string(st.st_mode) + " " : "");
    if (S_ISLNK(st.st_mode))
      what += "link " + fs::read_symlink(it->path()).string();
    else if (S_ISREG(st.st_mode))
      what += "file " + readFileText(it->path().string());
    else
      what += "folder";
    out[rel] = what;
  }
  return out;
}

}  // namespace nimbrel::testing
