// The review pages on the offscreen screen: the drop-down chooser, the graph page with
// its four charts, entries and model key, the summary page, saving and reviewing.
#include <gtest/gtest.h>

// Widgets are reached through guarded pointers that the test has just seen built.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <QAction>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>

#include "gui/combobox.h"
#include "gui/graphPage.h"
#include "gui/mainWindowFixture.h"
#include "gui/summaryPage.h"

using namespace nimbrel;
using nimbrel::testing::MainWindow;
using nimbrel::testing::pump;
using nimbrel::testing::pumpUntil;
using nimbrel::testing::shown;
using nimbrel::testing::TempFolder;
namespace fs = std::filesystem;

// From reviewStats_test.cpp: the two recordings a and B of model mA, and their table.
extern const std::string kGoldenSummary;
void writeSummaryFixture(const TempFolder& t, const std::string& folder);

namespace {

std::vector<std::string> menuTexts(QMenu* m) {
  std::vector<std::string> out;
  for (QAction* a : m->actions()) out.push_back(a->text().toStdString());
  return out;
}

TEST(ChoiceBox, MarksFollowTheEntryAndChoicesReachTheOwner) {
  nimbrel::testing::guiApp();
  QWidget page;
  std::vector<std::string> calls;
  ChoiceBox box(&page, [&](const std::string& s) { calls.push_back(s); },
                {std::string("one"), std::string("two"), std::string("three")});
  EXPECT_EQ(box.get(), "one");
  QMenu* m = box.menu();
  ASSERT_EQ(menuTexts(m), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(m->actions()[0]->isChecked());
  EXPECT_FALSE(m->actions()[1]->isChecked());

  m->actions()[1]->trigger();
  EXPECT_EQ(box.get(), "two");
  EXPECT_FALSE(m->actions()[0]->isChecked());
  EXPECT_TRUE(m->actions()[1]->isChecked());
  m->actions()[1]->trigger();  // the marked item again: unmarked, the empty text
  EXPECT_EQ(box.get(), "");
  EXPECT_EQ(calls, (std::vector<std::string>{"two", ""}));
  for (QAction* a : m->actions()) EXPECT_FALSE(a->isChecked());

  box.newList({std::string("x"), std::pair<std::string, std::vector<std::string>>{"more", {"y", "z"}}});
  EXPECT_EQ(menuTexts(m), (std::vector<std::string>{"x", "more"}));
  EXPECT_EQ(box.get(), "x");
  m->actions()[1]->menu()->actions()[1]->trigger();
  EXPECT_EQ(box.get(), "z");
  EXPECT_FALSE(m->actions()[0]->isChecked());
  box.clear();
  EXPECT_EQ(box.get(), "");
  EXPECT_THROW(box.newList({}), std::invalid_argument);
}

class ReviewPages : public MainWindow {
 protected:
  GUI& startReview() {
    GUI& g = start();
    out = t.dir() + "out/";
    writeSummaryFixture(t, "out/");
    g.classificationOutputDir = out;
    g.selectedModels = {t.dir() + "models/mA", "None", "None"};
    g.classificationFiles = {"/rec/B.csv", "/rec/a.csv"};
    g.smoothing = 2;
    g.dialogs.saveName = [this](QWidget*, const std::string& title, const std::string&,
                                const UserDialogs::FileTypes& types) {
      saveTitles.push_back(title);
      saveTypes = types;
      return saveAnswer;
    };
    g.dialogs.chooseFolder = [this](QWidget*, const std::string& title, const std::string&) {
      folderTitle = title;
      return folderAnswer;
    };
    return g;
  }
  GraphPage& graph() { return *gui->family<GraphPage>(); }
  SinglePlot& chart(const std::string& name) { return *graph().plot(name); }

  std::string out, saveAnswer, folderAnswer, folderTitle;
  std::vector<std::string> saveTitles;
  UserDialogs::FileTypes saveTypes;
};

TEST_F(ReviewPages, GraphShowsTheFirstRecordingWithItsKeyAndEntries) {
  GUI& g = startReview();
  g.switchWindow("root", "graph");
  ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
  QWidget* w = pageWindow("graph");
  EXPECT_EQ(w->size(), QSize(1016, 733));
  EXPECT_FALSE(g.windowDct.at("graph").banner);
  GraphPage& gp = graph();
  EXPECT_EQ(gp.chooser()->get(), "a");
  EXPECT_EQ(menuTexts(gp.chooser()->menu()), (std::vector<std::string>{"a", "B"}));
  EXPECT_EQ(gp.chooser()->pos(), QPoint(495, 693));
  EXPECT_EQ(gp.classificationFilename, "a");

  // M1 shows mA's four smoothed traces, M2 and M3 are empty, QOD has the quality.
  const ChartModel& m1 = chart("M1").model();
  ASSERT_EQ(m1.nTraces(), 4u);
  EXPECT_EQ(m1.nPoints(), 4);
  EXPECT_EQ(m1.traces()[0].line.size(), 4u);
  EXPECT_EQ(chart("M2").model().nTraces(), 4u);
  EXPECT_EQ(chart("M2").model().nPoints(), 0);
  EXPECT_EQ(chart("QOD").model().nTraces(), 1u);
  EXPECT_EQ(chart("QOD").title(), "QOD");
  // The span entry holds the recording's length: ceil((4 - 1) / 0.25) = 12 s.
  EXPECT_EQ(gp.spanEntry()->text().toStdString(), "12");
  EXPECT_EQ(chart("QOD").endOfData, 12);
  EXPECT_EQ(chart("QOD").model().low(), 0);
  EXPECT_EQ(chart("QOD").model().high(), 12);
  EXPECT_EQ(chart("M1").model().high(), 12);

  ASSERT_EQ(gp.keyLabels().size(), 4u);
  const char* key[] = {"M1 = mA", "M2 = None", "M3 = None", "QOD = Quality of Data"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(gp.keyLabels()[i]->text().toStdString(), key[i]);
  EXPECT_EQ(gp.keyLabels()[3]->pos(), QPoint(880, 630 + 3 * 22));

  // Smoothing entry: the whole part of a number of at least 1, else N stays.
  const std::pair<const char*, long long> smooth[] = {{"2.9", 2}, {"abc", 2}, {"0", 2}, {"-1", 2}, {"3", 3}};
  for (const auto& [text, n] : smooth) {
    gp.smoothingEntry()->setText(text);
    gp.updateSmoothing(true);
    EXPECT_EQ(g.smoothing, n) << text;
    EXPECT_EQ(gp.smoothingEntry()->text().toStdString(), std::to_string(n));
    EXPECT_EQ(gp.smoothingLabel()->text().toStdString(), "Smoothing N = " + std::to_string(n));
  }
  // The Return key anywhere on the page applies the smoothing entry.
  gp.smoothingEntry()->setText("5");
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(gp.spanEntry(), &press);
  EXPECT_EQ(g.smoothing, 5);
  EXPECT_EQ(gp.smoothingLabel()->text().toStdString(), "Smoothing N = 5");
  gp.smoothingEntry()->setText("3");
  gp.updateSmoothing(true);
  // Span entry: "abc" or "0" shows the whole recording; "6" six seconds from the left edge.
  const std::tuple<const char*, double, double, const char*> spans[] = {
      {"abc", 0, 12, "12"}, {"6", 0, 6, "6"}, {"0", 0, 12, "12"}};
  for (const auto& [text, low, high, shownText] : spans) {
    gp.spanEntry()->setText(text);
    gp.setTimeScale();
    EXPECT_EQ(chart("M1").model().low(), low) << text;
    EXPECT_EQ(chart("M1").model().high(), high) << text;
    EXPECT_EQ(gp.spanEntry()->text().toStdString(), shownText);
  }

  // The quality chart's scrollbar moves every chart: a page, then a drag to the start.
  gp.spanEntry()->setText("6");
  gp.setTimeScale();
  QScrollBar* bar = chart("QOD").scrollbar();
  ASSERT_TRUE(bar);
  bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
  ASSERT_TRUE(pumpUntil([&] { return chart("M1").model().low() == 6; }));
  EXPECT_EQ(chart("M1").model().high(), 12);
  EXPECT_EQ(chart("QOD").model().thumb(), std::make_pair(0.5, 1.0));
  bar->setValue(0);  // a released drag reports where the thumb is
  EXPECT_EQ(chart("M3").model().low(), 0);
  EXPECT_EQ(chart("M3").model().high(), 6);
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

TEST_F(ReviewPages, ChooserEmptySlotsAndOneEpochFiles) {
  GUI& g = startReview();
  t.write("out/classifications_c.csv",
          "Time Stamp,HEADonly mA MVNPDF,HEADonly mA Linearized,QualityOfData\n0.000000,0.500000,0.500000,1.000000\n");
  g.classificationFiles.push_back("/rec/c.csv");
  g.switchWindow("root", "graph");
  GraphPage& gp = graph();
  QMenu* m = gp.chooser()->menu();
  m->actions()[1]->trigger();  // B
  EXPECT_EQ(gp.classificationFilename, "B");
  EXPECT_EQ(chart("M1").model().nTraces(), 2u);  // B holds HEADonly only
  m->actions()[1]->trigger();  // B again: nothing new is plotted
  EXPECT_EQ(gp.chooser()->get(), "");
  EXPECT_EQ(gp.classificationFilename, "B");

  // A one-epoch file keeps nothing of the recording before it.
  m->actions()[2]->trigger();
  EXPECT_EQ(gp.classificationFilename, "c");
  for (const auto& tr : chart("M1").model().traces()) EXPECT_TRUE(tr.line.empty());
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();

  // M1 empty and M2 holding the model: the first chart empty, the second shows it.
  g.selectedModels = {"None", t.dir() + "models/mA", "None"};
  gp.getClassFile("a");
  EXPECT_EQ(chart("M1").model().nPoints(), 0);
  EXPECT_EQ(chart("M2").model().nTraces(), 4u);
  EXPECT_EQ(chart("M2").model().nPoints(), 4);

  // Hiding a trace hides its items and is remembered in the plot record.
  QCheckBox* box = chart("M2").traceBox(1);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text().toStdString(), "Linearization");
  box->setChecked(false);
  EXPECT_FALSE(chart("M2").model().traces()[1].shown);
  EXPECT_FALSE(chart("M2").model().traces()[1].redShown);
  EXPECT_EQ(g.listOfPlotData.at("M2").params.visible[1], 0);
  gp.redraw(0, 12);
  EXPECT_FALSE(chart("M2").model().traces()[1].shown);
  EXPECT_TRUE(chart("M2").model().traces()[1].redShown);  // red bars come back with a redraw
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

TEST_F(ReviewPages, DamagedResultsFileGivesAnErrorBoxAndThePageStaysUsable) {
  GUI& g = startReview();
  t.write("out/classifications_bad.csv", "Time Stamp,HEADonly mA MVNPDF,QualityOfData\n0.0,zero,1.0\n");
  g.classificationFiles = {"/rec/bad.csv", "/rec/a.csv"};
  g.switchWindow("root", "graph");
  EXPECT_TRUE(boxes.empty());  // "a" sorts first; then "bad" is chosen
  graph().chooser()->menu()->actions()[1]->trigger();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Error");
  EXPECT_NE(boxes[0].text.find("classifications_bad.csv"), std::string::npos) << boxes[0].text;
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
  button("graph.mainMenuButton")->click();
  EXPECT_EQ(g.windowName, "root");
}

TEST_F(ReviewPages, SummaryTableSaveAndReview) {
  GUI& g = startReview();
  g.switchWindow("root", "graph");
  button("graph.summaryViewButton")->click();
  ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
  SummaryPage& sp = *g.family<SummaryPage>();
  ASSERT_TRUE(sp.tableText);
  EXPECT_EQ(*sp.tableText, kGoldenSummary);
  EXPECT_TRUE(pageWindow("summary")->findChild<QWidget*>("summary.scrollFrame"));

  // Cancelled: nothing is written.
  button("summary.saveResultsButton")->click();
  ASSERT_EQ(saveTitles.size(), 1u);
  EXPECT_EQ(saveTitles[0], "Where do you want to save files?");
  EXPECT_EQ(saveTypes.size(), 2u);
  EXPECT_FALSE(fs::exists(t.dir() + "session"));

  saveAnswer = t.dir() + "session";
  button("summary.saveResultsButton")->click();
  EXPECT_EQ(readFileText(t.dir() + "session/summaryTable.csv"), kGoldenSummary);
  EXPECT_EQ(readFileText(t.dir() + "session/modelLabels.txt"),
            "None,"+ t.dir() + "models/mA\nNone,None\nNone,None\n");
  EXPECT_TRUE(fs::exists(t.dir() + "session/classifications_a.csv"));
  EXPECT_TRUE(fs::exists(t.dir() + "session/classifications_B.csv"));

  // The main menu drops the table; reviewing the session shows its first recording.
  button("summary.mainMenuButton")->click();
  EXPECT_FALSE(sp.tableText);
  folderAnswer = t.dir() + "session";
  button("root.reviewButton")->click();
  EXPECT_EQ(folderTitle, "Choose classification session to review.");
  EXPECT_EQ(g.windowName, "graph");
  EXPECT_EQ(g.classificationOutputDir, t.dir() + "session/");
  EXPECT_EQ(graph().chooser()->get(), "a");
  EXPECT_EQ(menuTexts(graph().chooser()->menu()), (std::vector<std::string>{"a", "B"}));

  // Saving from the graph page without a table: summary, back to the graph 1 s later,
  // and the save dialog 1 s after that, saving the session's files again.
  saveAnswer = t.dir() + "session2";
  button("graph.saveResultsButton")->click();
  EXPECT_EQ(g.windowName, "summary");
  EXPECT_TRUE(sp.saveWaiting);
  ASSERT_TRUE(pumpUntil([&] { return g.windowName == "graph"; }, 3000));
  ASSERT_TRUE(pumpUntil([&] { return fs::exists(t.dir() + "session2/modelLabels.txt"); }, 3000));
  EXPECT_FALSE(sp.saveWaiting);
  EXPECT_EQ(readFileText(t.dir() + "session2/classifications_B.csv"), readFileText(out + "classifications_B.csv"));
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

TEST_F(ReviewPages, ASavedSessionReadsBackExactly) {
  GUI& g = startReview();
  const std::array<std::string, 3> labels = {"Work load", "rest; eyes (\u00e4)", "M3"};
  g.selectedModels = {t.dir() + "models/mA", "None", t.dir() + "models/mA"};
  for (size_t i = 0; i < 3; ++i) {
    g.modelLabel[i] = labels[i];
    g.listOfPlotData.at(g.listOfPlots[i]).plotTitle = labels[i];
  }
  g.switchWindow("root", "graph");
  button("graph.summaryViewButton")->click();
  SummaryPage& sp = *g.family<SummaryPage>();
  ASSERT_TRUE(sp.tableText);
  const std::string table = *sp.tableText;
  saveAnswer = t.dir() + "session";
  button("summary.saveResultsButton")->click();
  ASSERT_TRUE(boxes.empty()) << boxes[0].text;

  // Everything the summary was built from comes back from the folder alone.
  button("summary.mainMenuButton")->click();
  g.modelLabel.assign(4, "None");
  g.selectedModels = {"None", "None", "None"};
  folderAnswer = t.dir() + "session";
  button("root.reviewButton")->click();
  ASSERT_EQ(g.windowName, "graph");
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(g.modelLabel[i], labels[i]);
    EXPECT_EQ(g.listOfPlotData.at(g.listOfPlots[i]).plotTitle, labels[i]);
  }
  EXPECT_EQ(g.selectedModels[0], t.dir() + "models/mA");
  EXPECT_EQ(g.selectedModels[1], "None");
  button("graph.summaryViewButton")->click();
  ASSERT_TRUE(sp.tableText);
  EXPECT_EQ(*sp.tableText, table);
  EXPECT_EQ(readFileText(t.dir() + "session/summaryTable.csv"), table);
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

TEST_F(ReviewPages, ASessionThatCannotBeSavedGivesAnErrorBoxAndTheProgramStaysUp) {
  GUI& g = startReview();
  t.write("taken", "a file of the user's");
  g.switchWindow("root", "graph");
  button("graph.summaryViewButton")->click();
  saveAnswer = t.dir() + "taken";
  button("summary.saveResultsButton")->click();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Error");
  EXPECT_NE(boxes[0].text.find(t.dir() + "taken"), std::string::npos) << boxes[0].text;
  EXPECT_EQ(readFileText(t.dir() + "taken"), "a file of the user's");
  // A results file gone from the folder the pages read: refused before anything is written.
  fs::remove(out + "classifications_B.csv");
  saveAnswer = t.dir() + "fresh";
  button("summary.saveResultsButton")->click();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_NE(boxes[1].text.find(out + "classifications_B.csv"), std::string::npos) << boxes[1].text;
  EXPECT_FALSE(fs::exists(t.dir() + "fresh"));
  pump(300);
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
  EXPECT_EQ(g.windowName, "summary");
  EXPECT_TRUE(shown(pageWindow("summary")));
  button("summary.mainMenuButton")->click();
  EXPECT_EQ(g.windowName, "root");
}

TEST_F(ReviewPages, MainMenuWhileASaveWaitsDropsTheSave) {
  GUI& g = startReview();
  g.switchWindow("root", "graph");
  saveAnswer = t.dir() + "session";
  // Left at each of the two waits: on the summary page, then back on the graph page.
  for (const char* leaveFrom : {"summary", "graph"}) {
    button("graph.saveResultsButton")->click();
    ASSERT_EQ(g.windowName, "summary");
    if (std::string(leaveFrom) == "graph") {
      ASSERT_TRUE(pumpUntil([&] { return g.windowName == "graph"; }, 3000));
    }
    button(std::string(leaveFrom) + ".mainMenuButton")->click();
    ASSERT_EQ(g.windowName, "root");
    pump(1200);  // past the wait that was left
    EXPECT_EQ(g.windowName, "root") << leaveFrom;
    EXPECT_TRUE(shown(g.root)) << leaveFrom;
    EXPECT_FALSE(shown(pageWindow("graph"))) << leaveFrom;
    EXPECT_TRUE(saveTitles.empty()) << leaveFrom;
    EXPECT_FALSE(g.family<SummaryPage>()->saveWaiting) << leaveFrom;
    g.switchWindow("root", "graph");
  }
  EXPECT_FALSE(fs::exists(t.dir() + "session"));
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

// Damaged sessions, each reviewed right after a sound one: every results file that is
// missing, cut off inside a row or no text is named in one message and left out (the
// session refused when none is left); labels that are no text lines refuse the session.
// The graph page and the summary show nothing of the session reviewed before.
TEST_F(ReviewPages, DamagedSessionsAreNamedInOneMessageAndShowNothingOfTheSessionBefore) {
  GUI& g = startReview();
  // The session before: recording "old" of model mOld, labelled "Old", nine epochs.
  std::string oldRows = "Time Stamp,HEADonly mOld MVNPDF,HEADonly mOld Linearized,QualityOfData\n";
  for (int i = 0; i < 9; ++i) oldRows += std::to_string(4 * i) + ".000000,0.700000,0.300000,1.000000\n";
  t.write("before/modelLabels.txt", "Old," + t.dir() + "models/mOld\nNone,None\nNone,None\n");
  t.write("before/classifications_old.csv", oldRows);
  t.write("models/mOld/model files.txt", "Montage\nEEG_Fz\n");

  const std::string labels = "New," + t.dir() + "models/mA\nNone,None\nNone,None\n";
  const std::string fileA = readFileText(out + "classifications_a.csv");
  const std::string fileB = readFileText(out + "classifications_B.csv");
  const std::string binary = std::string("\x00\x01\x02\xff\xfe", 5) + std::string(40, '\0') + "\x89PNG";
  struct Case {
    const char* what;
    std::string labels;
    std::optional<std::string> a, b;  // none: the file is not there
    std::string named;                // what the one message must hold
    std::vector<std::string> shown;   // the chooser's names; none: the session is refused
  };
  const Case cases[] = {
      {"a results file missing", labels, fileA, std::nullopt, "classifications_B.csv\" is missing", {"a"}},
      {"every results file missing", labels, std::nullopt, std::nullopt, "classifications_a.csv\" is missing", {}},
      {"a results file cut mid-row", labels, fileA, fileB.substr(0, fileB.size() - 10),
       "classifications_B.csv\" is cut off inside a row", {"a"}},
      {"a results file that is binary", labels, fileA, binary, "classifications_B.csv\" is not a text file", {"a"}},
      {"binary labels", binary + "\n,\n,\n", fileA, fileB, "modelLabels.txt\" is not a text file", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "session" + std::to_string(++n) + "/";
    t.write(folder + "modelLabels.txt", c.labels);
    t.write(folder + "summaryTable.csv", kGoldenSummary);
    if (c.a) t.write(folder + "classifications_a.csv", *c.a);
    if (c.b) t.write(folder + "classifications_B.csv", *c.b);

    folderAnswer = t.dir() + "before";
    if (g.windowName != "root") g.switchWindow(g.windowName, "root");
    button("root.reviewButton")->click();
    ASSERT_EQ(g.windowName, "graph");
    ASSERT_EQ(chart("M1").title(), "Old");
    ASSERT_EQ(chart("QOD").model().nPoints(), 9);
    button("graph.mainMenuButton")->click();

    boxes.clear();
    folderAnswer = t.dir() + folder;
    button("root.reviewButton")->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Error");
    EXPECT_NE(boxes[0].text.find(c.named), std::string::npos) << boxes[0].text;
    EXPECT_EQ(boxes[0].text.find("classifications_old"), std::string::npos) << boxes[0].text;
    if (c.shown.empty()) {
      EXPECT_EQ(g.windowName, "root");
      EXPECT_FALSE(shown(pageWindow("graph")));
      continue;
    }
    ASSERT_EQ(g.windowName, "graph");
    EXPECT_EQ(menuTexts(graph().chooser()->menu()), c.shown);
    EXPECT_EQ(chart("M1").title(), "New");
    EXPECT_EQ(chart("QOD").model().nPoints(), 4);  // recording a's epochs
    EXPECT_EQ(chart("M1").model().nPoints(), 4);
    button("graph.summaryViewButton")->click();
    ASSERT_TRUE(g.family<SummaryPage>()->tableText);
    const std::string& table = *g.family<SummaryPage>()->tableText;
    EXPECT_NE(table.find("\na,"), std::string::npos) << table;
    EXPECT_EQ(table.find("\nold,"), std::string::npos) << table;
    EXPECT_EQ(table.find("mOld"), std::string::npos) << table;
    EXPECT_EQ(table.find("\nB,"), std::string::npos) << table;
    EXPECT_EQ(boxes.size(), 1u);
  }

  // Nothing left to show: the charts are empty, not those of the session before.
  folderAnswer = t.dir() + "before";
  g.switchWindow(g.windowName, "root");
  button("root.reviewButton")->click();
  ASSERT_EQ(chart("QOD").model().nPoints(), 9);
  g.classificationFiles.clear();
  g.switchWindow("graph", "root");
  g.switchWindow("root", "graph");
  for (const char* name : {"M1", "QOD"}) {
    EXPECT_EQ(chart(name).model().nPoints(), 0) << name;
    for (const auto& tr : chart(name).model().traces()) EXPECT_TRUE(tr.line.empty()) << name;
  }
  EXPECT_EQ(chart("QOD").endOfData, 0);
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

TEST_F(ReviewPages, ReviewingAFolderThatIsNoSession) {
  GUI& g = startReview();
  fs::create_directories(t.dir() + "empty");
  folderAnswer = "";
  button("root.reviewButton")->click();  // cancelled
  EXPECT_TRUE(boxes.empty());
  folderAnswer = t.dir() + "empty";
  button("root.reviewButton")->click();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Error");
  EXPECT_EQ(boxes[0].text, "This directory does not contain\na saved Nimbrel session.");
  EXPECT_EQ(g.windowName, "root");
  EXPECT_EQ(g.classificationOutputDir, out);
  EXPECT_TRUE(g.hasntCrashed());
}

}  // namespace
