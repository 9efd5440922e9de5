#pragma once
// Stand-ins for pages that are not built yet: the page gets its window and its bar,
// and its operations tell the user the step is not available. Each entry goes away
// when the real page family registers the same names; names already registered are
// left alone, so this family is installed last.
#include "gui/Nimbrel.h"

namespace nimbrel {

class PlaceholderPages : public PageFamily {
 public:
  explicit PlaceholderPages(GUI& gui);

 private:
  void drawPage(const std::string& windowName);
  GUI& gui_;
};

}  // namespace nimbrel
