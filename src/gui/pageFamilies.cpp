#include "gui/pageFamilies.h"

#include "gui/Nimbrel.h"
#include "gui/classifyPages.h"
#include "gui/graphPage.h"
#include "gui/placeholderPages.h"
#include "gui/summaryPage.h"

namespace nimbrel {

void installPageFamilies(GUI& gui) {
  gui.addFamily(std::make_unique<ClassifyPages>(gui));
  gui.addFamily(std::make_unique<GraphPage>(gui));
  gui.addFamily(std::make_unique<SummaryPage>(gui));
  // Last: it only fills in names no other family provides.
  gui.addFamily(std::make_unique<PlaceholderPages>(gui));
}

}  // namespace nimbrel
