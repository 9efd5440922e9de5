#include "gui/pageFamilies.h"

#include "gui/Nimbrel.h"
#include "gui/classifyPages.h"
#include "gui/placeholderPages.h"

namespace nimbrel {

void installPageFamilies(GUI& gui) {
  gui.addFamily(std::make_unique<ClassifyPages>(gui));
  // Last: it only fills in names no other family provides.
  gui.addFamily(std::make_unique<PlaceholderPages>(gui));
}

}  // namespace nimbrel
