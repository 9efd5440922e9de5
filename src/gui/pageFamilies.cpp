/*
 * Builds the page families on the given main window, in the order written, and passes ownership of
 * them to it through unique_ptr.
 */
#include "gui/pageFamilies.h"

#include "gui/Nimbrel.h"
#include "gui/classifyPages.h"
#include "gui/graphPage.h"
#include "gui/realtimePage.h"
#include "gui/summaryPage.h"
#include "gui/trainingPages.h"

namespace nimbrel {

void installPageFamilies(GUI& gui) {
  gui.addFamily(std::make_unique<ClassifyPages>(gui));
  gui.addFamily(std::make_unique<GraphPage>(gui));
  gui.addFamily(std::make_unique<SummaryPage>(gui));
  gui.addFamily(std::make_unique<TrainingPages>(gui));
  gui.addFamily(std::make_unique<RealtimePage>(gui));
}

}  // namespace nimbrel
