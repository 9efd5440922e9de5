/*
 * Draws the summary table of the classified recordings, and saves or reopens a session made of
 * that table, the model labels and the result files. Drawing computes the statistics once and uses
 * them for both the grid and tableText, the text that a save writes. A save asked for before the
 * table exists sets saveWaiting and goes through the summary page first, which then returns to the
 * graph page. Reopening a session replaces the folder, recordings, models and labels held in the
 * GUI object, from which the pages read.
 */
#include "gui/summaryPage.h"

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QScrollArea>
#include <filesystem>
#include <stdexcept>

#include "config/numtext.h"
#include "config/sharedFiles.h"
#include "gui/graphPage.h"
#include "gui/pageWidgets.h"

namespace fs = std::filesystem;

namespace nimbrel {

// The actions capture this page, so it has to live as long as the GUI can call them. The review
// action passes no folder, so that route asks the user for one.
SummaryPage::SummaryPage(GUI& gui) : gui_(gui) {
  gui_.registerAction("drawSummaryWindow", [this](const std::string&) { drawSummaryWindow(); });
  gui_.registerAction("destroySummary", [this](const std::string& next) { destroySummary(next); });
  gui_.registerAction("saveClassificationResults", [this](const std::string& w) { saveClassificationResults(w); });
  gui_.registerAction("reviewClassifiedData", [this](const std::string& w) { reviewClassifiedData(w); });
}

// There may be fewer than three plots; a slot without one keeps an empty title. An unreadable
// model file makes getModelQ throw, which drawSummaryWindow catches.
std::array<SummarySlot, 3> SummaryPage::summarySlots() const {
  std::array<SummarySlot, 3> slotList;
  for (size_t i = 0; i < 3; ++i) {
    slotList[i].modelPath = gui_.selectedModels[i];
    if (i < gui_.listOfPlots.size()) slotList[i].title = gui_.listOfPlotData.at(gui_.listOfPlots[i]).plotTitle;
    if (slotList[i].modelPath != "None") slotList[i].score = getModelQ(slotList[i].modelPath);
  }
  return slotList;
}

// Fills in the model paths only, so the score files are not read again for each recording. Reading
// errors go up to the caller.
RecordingSummary SummaryPage::readSummaryStats(const std::string& filename) {
  const ClassificationOutput file = readClassificationOutput(classificationOutputPath(gui_.classificationOutputDir, filename));
  std::array<SummarySlot, 3> slotList;
  for (size_t i = 0; i < 3; ++i) slotList[i].modelPath = gui_.selectedModels[i];
  return summarizeRecording(file, recordingBase(filename), slotList, gui_.smoothing);
}

void SummaryPage::drawSummaryWindow() {
  PageRecord& rec = gui_.page("summary");
  QWidget* w = gui_.drawNewWindow("summary", rec.geom);
  const ScrollFrame sf = gui_.scrollFrame(w, 976, 533);
  auto* grid = new QGridLayout(sf.inner);
  grid->setSpacing(0);
  grid->setContentsMargins(0, 0, 0, 0);
  try {
    populateSummaryStats(grid);
  } catch (const std::runtime_error& e) {
    // A damaged results file or model folder: the page stays usable.
    gui_.drawReviewButtons(w, "summary", rec.geom.second - 40);
    gui_.placeScrollFrame(sf, 10, 120);
    gui_.errorBox(e.what());
    return;
  }
  gui_.placeScrollFrame(sf, 10, 120);
  gui_.drawReviewButtons(w, "summary", rec.geom.second - 40);
  // Set by saveClassificationResults when it found no table. The table has been built by now, so
  // the graph page is reopened after one second.
  if (saveWaiting) {
    // Only from this visit of the summary: a user who went on meanwhile drops the save.
    const unsigned long long visit = gui_.switches();
    gui_.later(1000, "switchToGraph", [this, visit] {
      if (!gui_.stillOn("summary", visit)) {
        saveWaiting = false;
        return;
      }
      if (auto* g = gui_.family<GraphPage>()) g->switchToGraph();
    });
  }
}

// Moves `column` on by `span`, so successive calls fill a row from left to right: a cell of span 4
// at column 4 leaves 8. The label starts without a parent; the grid's widget takes it over and
// deletes it with the page.
void SummaryPage::gridElement(QGridLayout* grid, int row, int& column, const std::string& text, int span) {
  auto* cell = new QLabel;
  // Plain text keeps a file name or label containing markup characters from being rendered as rich
  // text.
  cell->setTextFormat(Qt::PlainText);
  cell->setText(QString::fromStdString(text));
  cell->setFont(gui_.fonts.regular9);
  cell->setFrameStyle(QFrame::Box | QFrame::Plain);
  cell->setLineWidth(2);
  cell->setStyleSheet("QLabel { background-color: white; }");
  cell->setMargin(2);
  grid->addWidget(cell, row, column, 1, span);
  column += span;
}

void SummaryPage::populateSummaryStats(QGridLayout* grid) {
  tableText.reset();  // a table that fails to build saves nothing older in its place
  const std::array<SummarySlot, 3> slotList = summarySlots();
  std::vector<RecordingSummary> recordings;
  // The sorted order is kept in `recordings`, which feeds both the saved text and the grid, so
  // their rows agree.
  for (const std::string& f : GUI::sorter(gui_.classificationFiles)) recordings.push_back(readSummaryStats(f));
  const std::vector<std::string> blocks = shownBlocks(gui_.dct->getStringList("modelTypes"), recordings);
  tableText = summaryTableText(blocks, slotList, recordings);

  // Column 0 holds only the spacers; tables begin at column 1. With two recordings, the first
  // block has its title in row 1, headings in rows 2 and 3, data in rows 4 and 5 and spacers in
  // rows 6 to 8, so the next block starts at row 9.
  int row = 0, col = 0;
  auto spacer = [&] {
    col = 0;
    gridElement(grid, row, col, "  ");
  };
  spacer();
  ++row;
  for (const std::string& type : blocks) {
    auto* title = new QLabel;
    title->setTextFormat(Qt::PlainText);
    title->setText(blockTitle(type));
    title->setFont(gui_.fonts.bold16);
    title->setStyleSheet("QLabel { background-color: white; }");
    // The title spans 15 columns: 3 for the file and 4 for each of the three slots.
    grid->addWidget(title, row++, 1, 1, 15);
    col = 1;
    gridElement(grid, row, col, "Classification File", 3);
    for (const auto& s : slotList) gridElement(grid, row, col, slotCell(s), 4);
    ++row;
    col = 1;
    for (const char* h : {"Filename", "Quality\nof Data", "Total\nEpochs"}) gridElement(grid, row, col, h);
    for (int i = 0; i < 3; ++i)
      for (const char* h : {"MVNPDF\n%>0.5", "Dropped\nEpochs", "Average\nLinear", "St.Dev.\nLinear"})
        gridElement(grid, row, col, h);
    ++row;
    for (const RecordingSummary& r : recordings) {
      col = 1;
      gridElement(grid, row, col, r.baseName);
      gridElement(grid, row, col, formatF(r.quality, 4));
      gridElement(grid, row, col, formatInt(r.epochs));
      auto b = r.cells.find(type);
      // A recording without this model type still gets its twelve cells, each "-", so that the
      // columns stay aligned.
      for (size_t i = 0; i < 3; ++i)
        for (size_t c = 0; c < 4; ++c) gridElement(grid, row, col, b == r.cells.end() ? "-" : b->second[i][c]);
      ++row;
    }
    for (int k = 0; k < 3; ++k, ++row) spacer();
  }
}

// Leaving for the root page forgets the table and a waiting save; going elsewhere keeps both,
// which the detour of a save through this page relies on. A second call finds `drawn` false and
// does nothing more.
void SummaryPage::destroySummary(const std::string& next) {
  try {
    if (next == "root") {
      tableText.reset();
      saveWaiting = false;
    }
    auto it = gui_.windowDct.find("summary");
    if (it == gui_.windowDct.end() || !it->second.drawn) return;
    PageRecord& rec = it->second;
    if (rec.instance) {
      rec.instance->hide();
      rec.instance->deleteLater();  // its own button may be running this
    }
    // Deletion waits for the event loop, so the record drops its pointers now and nobody reaches
    // the dying widgets through it.
    rec.instance = nullptr;
    rec.listBox = nullptr;
    rec.nextButton = nullptr;
    rec.mainMenuButton = nullptr;
    rec.banner = nullptr;
    rec.drawn = false;
  } catch (...) {
  }
}

// Needs tableText from an earlier drawing of the summary. Labels, models and the recording list
// are taken as they stand at the time of saving, and a cancelled dialog writes nothing.
void SummaryPage::saveClassificationResults(const std::string& window) {
  if (!tableText) {
    // The table is made by drawing the summary; the save comes back to the graph page.
    saveWaiting = true;
    gui_.switchWindow("graph", "summary");
    return;
  }
  PageRecord& rec = gui_.page(window);
  const std::string name =
      gui_.dialogs.saveName(rec.instance ? rec.instance.data() : gui_.root.data(), "Where do you want to save files?",
                            gui_.dct->getString("classificationOutputDir"),
                            {{"Classification sessions", "*."}, {"all files", "*.*"}});
  if (name.empty()) return;
  std::array<SessionSlot, 3> slotList;
  for (size_t i = 0; i < 3; ++i) slotList[i] = {gui_.modelLabel[i], gui_.selectedModels[i]};
  try {
    writeSession(name, slotList, *tableText, gui_.classificationOutputDir, gui_.classificationFiles);
  } catch (const std::exception& e) {
    // A name that is a file, a folder that cannot be written: the user picks another.
    gui_.errorBox(std::string("The session could not be saved:\n") + e.what());
  }
}

// Without `clDir` the user chooses the folder, and cancelling changes nothing. The session is read
// in full before any GUI state is touched, so a folder that holds none leaves the current results
// in place.
void SummaryPage::reviewClassifiedData(const std::string& windowName, std::optional<std::string> clDir) {
  PageRecord& rec = gui_.page(windowName);
  if (!clDir) {
    const std::string chosen = gui_.dialogs.chooseFolder(rec.instance ? rec.instance.data() : gui_.root.data(),
                                                         "Choose classification session to review.",
                                                         gui_.classificationOutputDir);
    if (chosen.empty()) return;
    clDir = chosen;
  }
  const SessionOrError s = readSession(*clDir);
  if (!s.session) {
    gui_.errorBox(s.error);
    return;
  }
  std::string dir = *clDir;
  if (dir.back() != '/') dir += "/";
  // From here on the session folder is the results folder, so later statistics and saves read
  // their files from it.
  gui_.classificationOutputDir = dir;
  gui_.classificationFiles = s.session->recordings;
  for (size_t i = 0; i < 3; ++i) {
    gui_.modelLabel[i] = s.session->slotList[i].label;
    gui_.selectedModels[i] = s.session->slotList[i].modelPath;
    // Labels and models are set for all three slots, but a plot title only where that plot exists.
    if (i < gui_.listOfPlots.size()) gui_.listOfPlotData.at(gui_.listOfPlots[i]).plotTitle = s.session->slotList[i].label;
  }
  // Left-out results do not stop the review; the user is told, and the remaining recordings are
  // shown.
  if (!s.session->leftOut.empty()) gui_.errorBox(leftOutText(s.session->leftOut));
  gui_.switchWindow(windowName, "graph");
}

}  // namespace nimbrel
