// The main window on the offscreen screen: start-up, page machinery, bars, shared
// helpers and the crash chain. Boxes and dialogs are answered by recorders.
// Qt's inline accessors read through a private pointer that GCC 12 at -O3 cannot prove
// set, and it then warns of a null dereference inside Qt's headers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wnull-dereference"
#endif
#include "gui/Nimbrel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "config/fileUtil.h"
#include "config/otherUser.h"
#include "config/testFolder.h"
#include "gui/guiTestApp.h"
#include "gui/helpFile.h"
#include "gui/mainWindowFixture.h"

using namespace nimbrel;
using nimbrel::testing::Box;
using nimbrel::testing::countOf;
using nimbrel::testing::kSource;
using nimbrel::testing::MainWindow;
using nimbrel::testing::shown;
using nimbrel::testing::pump;
using nimbrel::testing::pumpUntil;
using nimbrel::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

TEST_F(MainWindow, StartShowsTheMainMenuAndAHiddenHelpWindow) {
  GUI& g = start();
  ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
  ASSERT_TRUE(g.root);
  EXPECT_TRUE(shown(g.root));
  EXPECT_EQ(g.root->size(), QSize(600, 400));
  // The centre is 340 + 600/2 = 640 across and 312 + 400/2 = 512 down, the middle of a 1280 x 1024
  // screen.
  EXPECT_EQ(g.root->pos(), QPoint(340, 312));  // centred on the screen
  EXPECT_EQ(g.root->windowTitle().toStdString(), "Nimbrel 9.8.7");
  EXPECT_EQ(g.windowName, "root");
  EXPECT_EQ(g.dct->getString("rootDir"), t.dir() + "data/");
  EXPECT_FALSE(g.dct->getBool("verbose"));
  EXPECT_FALSE(g.dct->getBool("warnedDataSource"));
  EXPECT_EQ(g.listOfPlots, (std::vector<std::string>{"M1", "M2", "M3", "QOD"}));
  // listOfPlotTitles runs parallel to listOfPlots: M2 is the second plot, so its title is at index
  // 1.
  EXPECT_EQ(g.listOfPlotData.at("M2").plotTitle, g.listOfPlotTitles[1]);
  EXPECT_EQ(g.selectedModels[0], "None");
  EXPECT_EQ(g.modelLabel, std::vector<std::string>(4, "None"));
  EXPECT_EQ(g.modelDir, g.dct->getString("modelDir"));
  EXPECT_EQ(g.closemsg(),
            "Nimbrel has encountered an error and must close.\nFor details regarding this error see:\n" + t.dir() +
                "data/Nimbrel_runlog.txt");

  // Only the main menu and the help window exist at the start.
  for (const auto& [key, rec] : g.windowDct) EXPECT_EQ(rec.drawn, key == "root" || key == "help") << key;
  QWidget* help = pageWindow("help");
  ASSERT_TRUE(help);
  EXPECT_FALSE(shown(help));
  EXPECT_EQ(help->size(), QSize(850, 480));
  // The help text follows the current page even while the help window is hidden, so it already
  // holds the main menu's text before anyone opens it.
  EXPECT_EQ(g.helpLabel->text().toStdString(), g.windowDct.at("root").helpText);
  // A QLabel left to itself guesses whether its text is rich text; the plain format makes a "<" in
  // the text show as it is.
  EXPECT_EQ(g.helpLabel->textFormat(), Qt::PlainText);

  for (const char* name : {"root.classifyButton", "root.reviewButton"}) EXPECT_TRUE(button(name)) << name;
  EXPECT_EQ(button("root.reviewButton")->text().toStdString(), "Review Previously\nClassified Data");
  auto* label = g.root->findChild<QLabel*>("root.classifyLabel");
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text().toStdString(), "Select to classify data files.");
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(label->pos(), QPoint(265, 170));
  // Banner, icon and help text are the program's own, with none of them beside it.
  EXPECT_TRUE(g.root->findChild<QLabel*>("root.banner"));
  EXPECT_FALSE(g.root->windowIcon().isNull());
  // parseHelpText is given the keys of the page table. A heading that is no page key, such as
  // <nopage> in a later test, makes start-up fail, so the same set is needed here to parse the
  // file as the program does.
  std::set<std::string> keys;
  for (const auto& kv : g.windowDct) keys.insert(kv.first);
  EXPECT_EQ(g.windowDct.at("root").helpText,
            parseHelpText(readFileText(kSource + "/resources/help.txt"), keys).at("root"));
}

TEST_F(MainWindow, PagesAreBuiltOnceAndOpenOnTheCentreOfThePageLeft) {
  GUI& g = start();
  // The user moves and enlarges the main menu.
  g.root->resize(700, 500);
  g.root->move(100, 100);
  g.switchWindow("root", "modelSelection");
  QWidget* ms = pageWindow("modelSelection");
  ASSERT_TRUE(ms);
  // The main menu at (100, 100) with size 700 x 500 has its centre at 100 + 350 = 450 and 100 +
  // 250 = 350. The 850 x 580 page is centred on that point, so it opens at 450 - 425 = 25 and 350
  // - 290 = 60.
  EXPECT_EQ(*g.screenX, 450);
  EXPECT_EQ(*g.screenY, 350);
  EXPECT_EQ(ms->size(), QSize(850, 580));
  EXPECT_EQ(ms->pos(), QPoint(25, 60));
  EXPECT_TRUE(shown(ms));
  EXPECT_FALSE(shown(g.root));
  EXPECT_EQ(g.windowName, "modelSelection");
  EXPECT_EQ(g.window, ms);
  EXPECT_EQ(g.helpLabel->text().toStdString(), g.windowDct.at("modelSelection").helpText);

  // Back to the main menu: it keeps its new size and opens on the selection page's centre.
  g.switchWindow("modelSelection", "root");
  // geom holds the size the user left the page with, not the 600 x 400 it was first drawn with.
  // The selection page has not moved, so its centre is still 450, 350 and the menu lands at 450 -
  // 350 = 100 and 350 - 250 = 100.
  EXPECT_EQ(g.windowDct.at("root").geom, std::make_pair(700, 500));
  EXPECT_EQ(g.root->size(), QSize(700, 500));
  EXPECT_EQ(g.root->pos(), QPoint(100, 100));
  EXPECT_FALSE(shown(ms));

  // The second visit shows the same window again.
  g.switchWindow("root", "modelSelection");
  EXPECT_EQ(pageWindow("modelSelection"), ms);
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

TEST_F(MainWindow, SummaryIsDiscardedWhenTheMainMenuOrTheGraphOpens) {
  GUI& g = start();
  g.switchWindow("root", "graph");
  g.switchWindow("graph", "summary");
  // A QPointer becomes null when its widget is destroyed, so the deletion can be checked below
  // without touching freed memory.
  QPointer<QWidget> first = pageWindow("summary");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), QSize(1016, 733));
  button("summary.graphViewButton")->click();  // the summary's own button discards it
  EXPECT_EQ(g.windowName, "graph");
  EXPECT_FALSE(g.windowDct.at("summary").drawn);
  // The drawn flag is cleared at once, but the widget goes only when its deferred delete event is
  // handled. The button that was clicked belongs to that window, so deleting it directly would
  // destroy the button in the middle of its own click. No event loop runs here, so the event is
  // delivered by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(first);
  // With the flag cleared, this visit builds a new summary window instead of showing the old one.
  button("graph.summaryViewButton")->click();
  EXPECT_TRUE(g.windowDct.at("summary").drawn);
  EXPECT_TRUE(shown(pageWindow("summary")));
  button("summary.mainMenuButton")->click();
  EXPECT_EQ(g.windowName, "root");
  EXPECT_FALSE(g.windowDct.at("summary").drawn);
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

TEST_F(MainWindow, BarsFollowTheirPagesFlag) {
  GUI& g = start();
  // What a page's button bar must look like: controls are the buttons that must exist, each with
  // its enabled state, and absent are those that must not have been made at all. A button in
  // neither list is not checked.
  struct Expect {
    const char* page;
    std::vector<std::pair<const char*, bool>> controls;  // control, enabled
    std::vector<const char*> absent;
  };
  // classifyingWindow and trainingDialog open with previous, main menu and next disabled and only
  // help usable. A button that is disabled still exists, which is why these rows list it under
  // controls and not under absent.
  const std::vector<Expect> pages = {
      {"modelSelection",
       {{"prevButton", true}, {"mainMenuButton", true}, {"helpButton", true}, {"realtimeButton", true},
        {"nextButton", true}},
       {"filesButton"}},
      {"selectClassifyFiles",
       {{"prevButton", true}, {"mainMenuButton", true}, {"filesButton", true}, {"clearFilesButton", true},
        {"nextButton", true}},
       {"realtimeButton"}},
      {"classifyingWindow",
       {{"prevButton", false}, {"mainMenuButton", false}, {"helpButton", true}, {"nextButton", false}},
       {"filesButton"}},
      {"trainingDialog", {{"prevButton", false}, {"mainMenuButton", false}, {"helpButton", true}, {"nextButton", false}}, {}},
      {"selectHighState", {{"filesButton", true}, {"clearFilesButton", true}, {"nextButton", true}}, {}},
      {"graph", {{"summaryViewButton", true}, {"mainMenuButton", true}, {"helpButton", true}, {"saveResultsButton", true}},
       {"prevButton", "graphViewButton"}},
      {"realtime", {{"nextButton", true}}, {"prevButton", "mainMenuButton", "helpButton"}},
  };
  std::string from = "root";
  for (const auto& p : pages) {
    // switchWindow takes the page being left as well as the one to open, so from trails the loop
    // by one row, and each page is opened from the one in the row above it.
    g.switchWindow(from, p.page);
    from = p.page;
    for (const auto& [control, enabled] : p.controls) {
      QPushButton* b = button(std::string(p.page) + "." + control);
      // Stops the test here if the button is missing, since the next line dereferences the
      // pointer.
      ASSERT_TRUE(b) << p.page << "." << control;
      EXPECT_EQ(b->isEnabled(), enabled) << p.page << "." << control;
    }
    for (const char* control : p.absent) EXPECT_FALSE(button(std::string(p.page) + "." + control)) << control;
  }
  EXPECT_EQ(button("modelSelection.nextButton")->text().toStdString(), "Off-Line");
  EXPECT_EQ(button("selectHighState.nextButton")->text().toStdString(), "Train");
  EXPECT_EQ(button("realtime.nextButton")->text().toStdString(), "Close RT");
  EXPECT_EQ(button("realtime.nextButton")->pos(), QPoint(700, 530));
  EXPECT_EQ(button("modelSelection.realtimeButton")->pos(), QPoint(570, 530));
  EXPECT_EQ(button("modelSelection.nextButton")->pos(), QPoint(700, 530));
  EXPECT_EQ(button("graph.saveResultsButton")->pos(), QPoint(350, 693));
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

TEST_F(MainWindow, MainMenuWorksAfterAnErrorBox) {
  GUI& g = start();
  g.switchWindow("root", "classifyingWindow");
  QPushButton* menu = button("classifyingWindow.mainMenuButton");
  ASSERT_FALSE(menu->isEnabled());
  g.errorBox("There was an error preprocessing:\n/data/a.csv\n\n<b>not markup</b>");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Error");
  EXPECT_EQ(boxes[0].over, pageWindow("classifyingWindow"));
  // The page was drawn with this button disabled, and errorBox is what enables it. Without that
  // the user would be left on the page after a failure, with previous and next disabled too.
  EXPECT_TRUE(menu->isEnabled());
  menu->click();
  EXPECT_EQ(g.windowName, "root");
  EXPECT_TRUE(shown(g.root));
  EXPECT_TRUE(g.hasntCrashed());
}

TEST_F(MainWindow, ClassifyDataLeadsToModelSelectionAndPreviousComesBack) {
  GUI& g = start();
  // Choices left from an earlier visit. Going to the model selection from the main menu resets
  // them, so slot 2 changes from "/m/b" to "None".
  g.selectedModels = {"/m/a", "None", "/m/b"};
  button("root.classifyButton")->click();
  EXPECT_EQ(g.windowName, "modelSelection");
  EXPECT_TRUE(g.dct->getBool("deflated"));
  EXPECT_EQ(g.selectedModels[2], "None");
  button("modelSelection.prevButton")->click();
  EXPECT_EQ(g.windowName, "root");
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

TEST_F(MainWindow, CloseBoxShutsDownButTheHelpWindowOnlyHides) {
  GUI& g = start();
  g.showHelp();
  QWidget* help = pageWindow("help");
  EXPECT_TRUE(shown(help));
  help->close();
  EXPECT_FALSE(shown(help));
  EXPECT_TRUE(g.root);
  bool stopped = false;
  // The flag is set before the throw, so it shows that the hook was called. Shutting down must
  // carry on past the exception: the root window is still deleted and no crash is recorded.
  g.stopRealtime = [&] {
    stopped = true;
    throw std::runtime_error("stop failed");  // ignored
  };
  g.root->close();
  EXPECT_TRUE(stopped);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(g.root);
  EXPECT_TRUE(g.hasntCrashed());
}

TEST_F(MainWindow, SorterIgnoresCaseAndKeepsEveryName) {
  EXPECT_EQ(GUI::sorter({"beta", "Alpha", "alpha"}), (std::vector<std::string>{"Alpha", "alpha", "beta"}));
  // The order shows that names are compared in lower case and character by character. "_" (0x5F)
  // comes before "m" (0x6D) but would come after "M" (0x4D), so upper case would put "_x" behind
  // the M names. "m10" precedes "M2" because "1" is less than "2"; the digits are not read as
  // numbers.
  EXPECT_EQ(GUI::sorter({"m10", "M2", "m1", "_x", "Z"}), (std::vector<std::string>{"_x", "m1", "m10", "M2", "Z"}));
  EXPECT_TRUE(GUI::sorter({}).empty());
}

TEST_F(MainWindow, ModelListTakesFoldersWithAModelFile) {
  GUI& g = start();
  const std::string models = t.dir() + "models/";
  t.write("models/mA/model files.txt", "Montage\nEEG_Fz\n");
  // An empty file is enough, as only the presence of "model files.txt" inside a folder counts.
  // notAModel lacks that file, and the .bak entry is a plain file with another name, so neither is
  // listed.
  t.write("models/mB/model files.txt", "");
  t.write("models/notAModel/readme.txt", "");
  t.write("models/model files.txt.bak", "");
  EXPECT_EQ(GUI::sorter(g.getListOfModels(models)), (std::vector<std::string>{"mA", "mB"}));
  // Listing a folder that was passed in does not by itself make it the current models folder.
  EXPECT_NE(g.modelDir, models);

  // A model folder chosen in place of a models folder lists its parent's models.
  EXPECT_EQ(GUI::sorter(g.getListOfModels(models + "mA/")), (std::vector<std::string>{"mA", "mB"}));
  // Here modelDir does change: the folder passed in is itself a model, so its parent takes over as
  // the models folder.
  EXPECT_EQ(g.modelDir, models);
  // The parent must come out the same when the path has no trailing slash.
  EXPECT_EQ(GUI::sorter(g.getListOfModels(models + "mB")), (std::vector<std::string>{"mA", "mB"}));

  // Without a folder: the dictionary's models folder; a missing folder lists nothing.
  t.write("data/models/mC/model files.txt", "");
  EXPECT_EQ(g.getListOfModels(), std::vector<std::string>{"mC"});
  EXPECT_TRUE(g.getListOfModels(t.dir() + "nowhere/").empty());
}

// In a models folder the group shares, another member's link at a model's name is no
// model of this user's; the user's own link is one.
TEST_F(MainWindow, ModelListLeavesOutAnotherMembersLinkAndKeepsTheUsersOwn) {
  using namespace nimbrel::testing;
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root to act as two members of a group";
  GUI& g = start();
  const std::string models = t.dir() + "shared/models/";
  t.write("shared/models/mA/model files.txt", "Montage\nEEG_Fz\n");
  t.write("elsewhere/theirs/model files.txt", "Montage\nEEG_Fz\n");
  t.write("elsewhere/mine/model files.txt", "Montage\nEEG_Fz\n");
  shareWithGroup(t.dir() + "shared", kVictim);
  giveTo(t.dir() + "elsewhere/theirs", kOtherMember);
  // The linked folder holds a proper model file, so what keeps "planted" off the list is ownership
  // and not a missing file.
  ASSERT_TRUE(linkAs(kOtherMember, t.dir() + "elsewhere/theirs", models + "planted"));
  std::filesystem::create_directory_symlink(t.dir() + "elsewhere/mine", models + "mine");
  EXPECT_EQ(GUI::sorter(g.getListOfModels(models)), (std::vector<std::string>{"mA", "mine"}));
}

TEST_F(MainWindow, FileDialogAppendsFilesAndRemembersTheFolder) {
  GUI& g = start();
  g.switchWindow("root", "selectClassifyFiles");
  PageRecord& rec = g.windowDct.at("selectClassifyFiles");
  // getFiles fills the page's list box along with rec.filenames, so the page is given a box whose
  // rows can be read back below.
  rec.listBox = g.scrollableListbox(rec.instance, 45, 180, 80);
  // While this folder does not exist, the dialog offers three file types. Once it does,
  // "*.relvant" is put in at index 1 and the count becomes four.
  g.dct->set("RelvanterDir", t.dir() + "no-relvanter/");
  const std::string startDir = g.dct->getString("dataDir");

  // Cancelled: nothing changes.
  button("selectClassifyFiles.filesButton")->click();
  EXPECT_EQ(dialogTitle, "Select files to classify");
  EXPECT_EQ(dialogDir, startDir);
  ASSERT_EQ(dialogTypes.size(), 3u);
  EXPECT_EQ(dialogTypes[0], std::make_pair(std::string("comma seperated files"), std::string("*.csv")));
  EXPECT_EQ(dialogTypes[1], std::make_pair(std::string("TRIV files"), std::string("gUSB*.bin")));
  EXPECT_EQ(dialogTypes[2].first, "All Files");
  EXPECT_TRUE(rec.filenames.empty());
  EXPECT_EQ(g.dct->getString("dataDir"), startDir);
  // dataDir.txt is a relative name, so it lies in the current working folder. A cancelled dialog
  // must not create it.
  EXPECT_FALSE(fs::exists("dataDir.txt"));

  // With the export tool's folder the recorder's own files are offered too.
  fs::create_directories(t.dir() + "relvanter");
  g.dct->set("RelvanterDir", t.dir() + "relvanter/");
  answer = {"/rec/a/s1.csv", "/rec/b/gUSB_2.bin"};
  g.getFiles("selectClassifyFiles");
  ASSERT_EQ(dialogTypes.size(), 4u);
  EXPECT_EQ(dialogTypes[1], std::make_pair(std::string("relvant files"), std::string("*.relvant")));
  answer = {"/rec/c/s3.csv"};
  g.getFiles("selectClassifyFiles");
  // The second call adds to the first, giving 2 + 1 = 3 files. filenames keeps the full paths,
  // while the list box shows only the last part of each.
  EXPECT_EQ(rec.filenames, (std::vector<std::string>{"/rec/a/s1.csv", "/rec/b/gUSB_2.bin", "/rec/c/s3.csv"}));
  ASSERT_EQ(rec.listBox->count(), 3);
  EXPECT_EQ(rec.listBox->item(0)->text().toStdString(), "s1.csv");
  EXPECT_EQ(rec.listBox->item(2)->text().toStdString(), "s3.csv");
  // The folder comes from the latest choice, with its trailing slash, and is kept both in the
  // dictionary and in dataDir.txt. The first answer's /rec/a/ and /rec/b/ no longer matter.
  EXPECT_EQ(g.dct->getString("dataDir"), "/rec/c/");
  EXPECT_EQ(readFileText("dataDir.txt"), "/rec/c/");

  button("selectClassifyFiles.clearFilesButton")->click();
  EXPECT_TRUE(rec.filenames.empty());
  EXPECT_EQ(rec.listBox->count(), 0);
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

TEST_F(MainWindow, TwoThreadsCrashingAtOnceGiveOneEntryAndOneBox) {
  GUI& g = start();
  std::atomic<int> ready{0};
  auto worker = [&](const char* label) {
    // Each worker counts itself in and then spins until both have arrived, so that the two calls
    // to crashed overlap as closely as possible.
    ++ready;
    while (ready < 2) {
    }
    g.crashed(label, std::string("Traceback:\n  ") + label + "\nstd::runtime_error: failed in " + label);
  };
  std::thread a(worker, "PreprocessHandler.run"), b(worker, "Classifier.run");
  a.join();
  b.join();
  EXPECT_FALSE(g.hasntCrashed());
  const std::string log = runLog(t.dir() + "data/");
  EXPECT_EQ(countOf(log, "log entry at "), 1);
  // The version line is followed directly by a single traceback, so the two reports are neither
  // both written nor mixed. Either thread may come first, which is why the next check looks for
  // crasher() rather than a fixed label.
  EXPECT_EQ(countOf(log, "\nversion = 9.8.7\nTraceback:\n  "), 1);
  EXPECT_NE(log.find(g.crasher()), std::string::npos);  // the report of the call that acted
  EXPECT_TRUE(boxes.empty());                           // the box waits for the event loop

  // Once a crash has been recorded, a further one changes nothing: the log still has one entry and
  // one box appears at the end.
  g.crashed("later", "a second failure");
  ASSERT_TRUE(pumpUntil([&] { return !g.root; }));  // shut down after the box
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Error");
  EXPECT_EQ(boxes[0].text, "Nimbrel has encountered an error and must close.\nFor details regarding this error see:\n" +
                               t.dir() + "data/Nimbrel_runlog.txt");
  EXPECT_EQ(countOf(runLog(t.dir() + "data/"), "log entry at "), 1);
}

TEST_F(MainWindow, GuardedFailureReachesTheCrashChainWithItsReport) {
  GUI& g = start();
  // Takes the place of the operation behind the page's next button, so that the click fails deep
  // inside the guarded calls.
  g.registerAction("readSelectedModels", [](const std::string&) {
    throw std::logic_error("no montage for slot 2");
  });
  g.switchWindow("root", "modelSelection");
  button("modelSelection.nextButton")->click();
  EXPECT_FALSE(g.hasntCrashed());
  EXPECT_EQ(g.crasher(), "readSelectedModels");
  // The report lists the guarded calls from the outermost, nextButton, to the innermost,
  // readSelectedModels, and then the exception's type and text. crasher() names the innermost one.
  EXPECT_NE(g.errtxt().find("  nextButton\n  callNext\n  readSelectedModels\nstd::logic_error: no montage for slot 2"),
            std::string::npos)
      << g.errtxt();
  EXPECT_TRUE(pumpUntil([&] { return !g.root; }));
  EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(MainWindow, BrokenSettingsEndThroughTheFallBackRunLog) {
  // The last line has neither "=" nor ":" and is no section header, so reading the settings fails
  // before a dictionary exists. With no rootDir to go by, the run log goes to the folder under
  // docs instead.
  t.write("work/Nimbrel_defaults.ini", "[dirs]\nconf = .\nthis line is no key\n");
  GUI& g = start();
  EXPECT_FALSE(g.hasntCrashed());
  EXPECT_EQ(g.crasher(), "Invalid ini file");
  EXPECT_FALSE(g.dct);
  EXPECT_FALSE(shown(g.root));  // the main menu is never shown
  const std::string fallback = t.dir() + "docs/Zorvat/Nimbrel/";
  const std::string log = runLog(fallback);  // the folder was made for it
  EXPECT_EQ(countOf(log, "log entry at "), 1);
  EXPECT_NE(log.find("version = 9.8.7\n"), std::string::npos);
  EXPECT_NE(log.find("Nimbrel_defaults.ini"), std::string::npos) << log;
  ASSERT_TRUE(pumpUntil([&] { return !g.root; }));
  ASSERT_EQ(boxes.size(), 1u);
  // The box tells why, between the close message and the run log's name.
  const std::string& box = boxes[0].text;
  // With position 0, rfind looks only at the very start of the text, so this is a prefix test.
  EXPECT_EQ(box.rfind("Nimbrel has encountered an error and must close.\n", 0), 0u) << box;
  EXPECT_NE(box.find("Nimbrel_defaults.ini"), std::string::npos) << box;
  EXPECT_NE(box.find("this line is no key"), std::string::npos) << box;
  const std::string tail = "\nFor details regarding this error see:\n" + fallback + "Nimbrel_runlog.txt";
  // min keeps the offset from wrapping below zero when the text is shorter than the tail; the
  // whole text is then compared and the check fails with a readable message.
  EXPECT_EQ(box.substr(box.size() - std::min(box.size(), tail.size())), tail) << box;
}

TEST_F(MainWindow, StartUpFailuresTellTheirReasonInTheBox) {
  // Each row is a start-up failure whose reason must reach both the box and the report. In the
  // first, rootDir is defined by %(rootDir)s, so expanding it would never end; in the second, the
  // reference leads to a key that does not exist. Both fail under the label "init", while finding
  // no settings at all counts as an invalid ini file.
  const struct {
    const char* settings;  // the working folder's Nimbrel.ini; nullptr: no settings anywhere
    const char* label;
    std::string says;
  } cases[] = {
      {"[dirs]\nconf = .\nrootDir = %(rootDir)s\n", "init",
       "settings file \"./Nimbrel.ini\": key 'rootDir' of section 'dirs' cannot be expanded: it refers to itself"},
      {"[dirs]\nconf = .\n[runtimeOptions]\ndataSource = %(nosuch)s\n", "init",
       "key 'dataSource' of section 'runtimeOptions' cannot be expanded: it refers to the missing key 'nosuch'"},
      // Neither the working folder nor the program folder holds settings.
      {nullptr, "Invalid ini file", "no settings file: neither \"" + t.dir() + "prog/Nimbrel_defaults.ini\""},
  };
  for (const auto& c : cases) {
    if (c.settings) {
      t.write("work/Nimbrel.ini", c.settings);
    } else {
      // Nothing in this loop puts the defaults file back, so the row without settings has to stay
      // the last one.
      fs::remove(t.file("work/Nimbrel.ini"));
      fs::remove(t.file("work/Nimbrel_defaults.ini"));
    }
    GUI& g = start();
    EXPECT_EQ(g.crasher(), c.label) << c.says;
    EXPECT_FALSE(shown(g.root));
    ASSERT_TRUE(pumpUntil([&] { return !g.root; })) << c.says;
    ASSERT_EQ(boxes.size(), 1u) << c.says;
    EXPECT_NE(boxes[0].text.find("must close.\n"), std::string::npos) << boxes[0].text;
    EXPECT_NE(boxes[0].text.find(c.says), std::string::npos) << boxes[0].text;
    EXPECT_NE(g.errtxt().find(c.says), std::string::npos) << g.errtxt();  // and in the run log's report
    // The recorder collects over all rows, so it is emptied for the next row's count of one to
    // hold.
    boxes.clear();
  }
}

// Started from a folder without settings, the program reads those of its program folder;
// a relative per-user folder lies in the program folder too.
TEST_F(MainWindow, AFolderWithoutSettingsReadsThoseOfTheProgramFolder) {
  fs::rename(t.file("work/Nimbrel_defaults.ini"), t.file("prog/Nimbrel_defaults.ini"));
  fs::remove(t.file("work/Nimbrel.ini"));
  t.write("prog/Nimbrel.ini", "[dirs]\nconf = user\n");
  // Nimbrel.ini above only names the per-user folder, and "user" is taken relative to prog. The
  // rootDir checked below comes from this starter file, which is copied to prog/user/Nimbrel.ini.
  t.write("prog/Nimbrel.def", "[dirs]\nrootDir = " + t.dir() + "data\n");
  GUI& g = start();
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
  EXPECT_TRUE(shown(g.root));
  ASSERT_TRUE(g.ini);
  EXPECT_EQ(g.ini->defaultFilename, t.dir() + "prog/Nimbrel_defaults.ini");
  EXPECT_EQ(g.ini->configFilename, t.dir() + "prog/user/Nimbrel.ini");  // the starter copy, made on first use
  EXPECT_EQ(g.dct->getString("rootDir"), t.dir() + "data/");
  EXPECT_FALSE(g.page("root").helpText.empty());
  // Nothing may be written to the folder the program was started from, not even a log or a
  // settings copy.
  EXPECT_TRUE(fs::is_empty(t.dir() + "work"));
}

TEST_F(MainWindow, EventLoopEndsWhenTheCrashChainShutsDown) {
  helpFile = t.dir() + "work/help.txt";  // none there
  GUI& g = start(false, false);
  // A safety net so that a fault fails the test instead of hanging it.
  QTimer::singleShot(3000, g.root.data(), [&] { g.root->deleteLater(); });
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(g.gstart(), 1);  // the run failed
  // The limit lies below the 3000 ms of the safety timer, so a loop that was ended by the timer
  // and not by the crash chain fails here.
  EXPECT_LT(clock.elapsed(), 2500);
  EXPECT_EQ(g.crasher(), "drawHelpWindow");
  EXPECT_NE(g.errtxt().find("help.txt"), std::string::npos) << g.errtxt();
  EXPECT_EQ(boxes.size(), 1u);
  EXPECT_FALSE(g.root);
}

TEST_F(MainWindow, MissingKeyOrHelpFileEndsBeforeTheMainMenu) {
  // Each row breaks one file: a help text without the <root> page, a help text with a heading that
  // is no page, and a plot list naming a plot that has no settings. The label tells which step of
  // start-up found it.
  const struct {
    const char* file;
    const char* text;
    const char* label;
  } cases[] = {
      {"work/help.txt", "<graph>\nno main menu text\n", "drawHelpWindow"},
      {"work/help.txt", "<root>\nx\n<nopage>\n", "drawHelpWindow"},
      {"work/Nimbrel.ini", "[dirs]\nconf = .\nrootDir = DATA\n[plots]\nlistOfPlots = M1,NoSuchPlot\n", "init"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    // DATA is replaced by the test's data folder, whose random path is not known when the table is
    // written.
    if (auto p = text.find("DATA"); p != std::string::npos) text.replace(p, 4, t.dir() + "data");
    t.write(c.file, text);
    helpFile = t.file("work/help.txt");
    GUI& g = start();
    EXPECT_EQ(g.crasher(), c.label) << c.text;
    EXPECT_FALSE(shown(g.root));
    EXPECT_TRUE(pumpUntil([&] { return !g.root; })) << c.text;
    // Settings were read: the entry is in the data root.
    EXPECT_EQ(countOf(runLog(t.dir() + "data/"), "log entry at "), 1) << c.text;
    // Undoes the row. Removing the log lets the next count start from zero, and putting back the
    // good help text and settings means that the next row fails only for its own reason.
    fs::remove(t.dir() + "data/Nimbrel_runlog.txt");
    fs::copy_file(kSource + "/resources/help.txt", t.file("work/help.txt"), fs::copy_options::overwrite_existing);
    t.write("work/Nimbrel.ini", "[dirs]\nconf = .\nrootDir = " + t.dir() + "data\n");
    boxes.clear();
  }
}

TEST_F(MainWindow, DeveloperStartPrintsInPlaceOfTheBox) {
  GUI& g = start(true);
  EXPECT_EQ(g.swRev, "9.8.7-dev");
  ::testing::internal::CaptureStderr();
  g.crashed("classify", "Traceback:\n  classify\nstd::runtime_error: x\n");
  EXPECT_TRUE(pumpUntil([&] { return !g.root; }));
  // The capture stays open until the window is gone, so that anything printed from the event loop
  // is caught too.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("classify has crashed Nimbrel\nTraceback:"), std::string::npos) << err;
  EXPECT_TRUE(boxes.empty());
}

TEST_F(MainWindow, ModelTypeWarningFromAWorkerThread) {
  GUI& g = start();
  g.switchWindow("root", "classifyingWindow");
  // This thread sits in join and handles no events, so modelTypeWarning may only hand the box over
  // to the event loop and return. If it waited for the box to be answered, both threads would
  // block for good.
  std::thread([&] { g.modelTypeWarning(); }).join();
  EXPECT_TRUE(boxes.empty());
  ASSERT_TRUE(pumpUntil([&] { return !boxes.empty(); }));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Warning");
  EXPECT_EQ(boxes[0].text, "Some Models do not use CHU data\nContinuing with Head Set only model");
  EXPECT_EQ(boxes[0].over, pageWindow("classifyingWindow"));
  EXPECT_TRUE(g.hasntCrashed());
}

}  // namespace

namespace {

TEST_F(MainWindow, EveryOperationThePageTableNamesIsProvided) {
  GUI& g = start();
  // The page table refers to operations and to other pages by name, so a misspelt one would show
  // only when a user got there. This loop looks up each name; an empty one means that the page has
  // no such step and is passed over.
  for (const auto& [key, rec] : g.windowDct) {
    EXPECT_TRUE(g.hasAction(rec.drawFunction)) << key << ": " << rec.drawFunction;
    if (!rec.nextAction.empty()) {
      EXPECT_TRUE(g.hasAction(rec.nextAction)) << key << ": " << rec.nextAction;
    }
    if (!rec.prevWindow.empty()) {
      EXPECT_TRUE(g.windowDct.count(rec.prevWindow)) << key << ": " << rec.prevWindow;
    }
    if (!rec.nextWindow.empty()) {
      EXPECT_TRUE(g.windowDct.count(rec.nextWindow)) << key << ": " << rec.nextWindow;
    }
  }
  for (const std::string& name : GUI::machineryActions()) EXPECT_TRUE(g.hasAction(name)) << name;

  // A name nobody provides is a programming error: it ends in the crash chain.
  g.runAction("noSuchOperation", "root");
  EXPECT_FALSE(g.hasntCrashed());
  EXPECT_NE(g.errtxt().find("no page provides the operation \"noSuchOperation\""), std::string::npos) << g.errtxt();
}

}  // namespace
