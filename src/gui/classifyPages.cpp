#include "gui/classifyPages.h"

namespace nimbrel {

ClassifyPages::ClassifyPages(GUI& gui) : gui_(gui) {
  gui_.registerAction("setupClassify", [this](const std::string& w) { setupClassify(w); });
}

void ClassifyPages::setupClassify(const std::string& callingWindow) {
  gui_.dct->set("deflated", true);
  gui_.switchWindow(callingWindow, "modelSelection");
  gui_.selectedModels = {"None", "None", "None"};
}

}  // namespace nimbrel
