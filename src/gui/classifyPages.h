#pragma once
// The classification road's pages: model selection (shared with the training and live
// roads), the file page and the progress page.
#include "gui/Nimbrel.h"

namespace nimbrel {

class ClassifyPages : public PageFamily {
 public:
  explicit ClassifyPages(GUI& gui);

  void setupClassify(const std::string& callingWindow);

 private:
  GUI& gui_;
};

}  // namespace nimbrel
