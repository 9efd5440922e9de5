/*
 * Gives unbuilt pages a plain window and answers their operations with a message box. The
 * constructor does the whole set-up by registering actions; the draw actions lead to drawPage,
 * which gets the window's name from the caller.
 */
#include "gui/placeholderPages.h"

namespace nimbrel {

PlaceholderPages::PlaceholderPages(GUI& gui) : gui_(gui) {
  for (const char* draw :
       {"drawCreateNewModelWindow", "drawSelectLowStateWindow", "drawSelectHighStateWindow", "drawTrainingDialogWindow",
        "drawRealtimeWindow"})
    if (!gui_.hasAction(draw)) gui_.registerAction(draw, [this](const std::string& w) { drawPage(w); });
  for (const char* name : {"readNewModelName", "readLowStateFiles", "readHighStateFiles", "closeRealtime",
                           "setupTraining", "startRealtimeClassification", "openFeatureListGUI", "trainModel",
                           "crossValidating"}) {
    // Copied into a string because the action runs after the loop has ended and needs its own
    // name.
    const std::string n = name;
    if (!gui_.hasAction(n))
      gui_.registerAction(n, [this, n](const std::string&) { gui_.errorBox("\"" + n + "\" is not available yet."); });
  }
}

void PlaceholderPages::drawPage(const std::string& windowName) {
  PageRecord& rec = gui_.page(windowName);
  QWidget* w = gui_.drawNewWindow(windowName, rec.geom);
  // The realtime page gets a single next button at a fixed place instead of the bottom bar.
  if (windowName == "realtime")
    gui_.nextButton(w, windowName, 700, 530);
  else
    gui_.drawBottomButtons(w, windowName, !rec.getFilesText.empty());
}

}  // namespace nimbrel
