// The classification road on the offscreen screen: model selection and its checks, the
// file and progress pages, the preprocessing queue with every outcome, and the whole
// road clicked through on generated recordings and a generated model, with screenshots
// of the pages (PNG files named after the pages, in $NIMBREL_SCREENSHOT_DIR or a
// temporary folder).
#include <gtest/gtest.h>

// Widgets are reached through guarded pointers that the test has just seen built.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <QAction>
#include <QListWidget>
#include <QMenu>
#include <QLineEdit>
#include <QPixmap>
#include <cstring>
#include <fstream>
#include <sstream>

#include "RecordingWriter.h"
#include "gui/classifyPages.h"
#include "gui/graphPage.h"
#include "gui/mainWindowFixture.h"
#include "gui/summaryPage.h"
#include "app/trainCommandLine.h"
#include "models/OfflineClassifier.h"
#include "preprocessing/testPreprocessor.h"
#include "config/sharedFiles.h"

using namespace nimbrel;
using nimbrel::testing::kSource;
using nimbrel::testing::MainWindow;
using nimbrel::testing::pump;
using nimbrel::testing::pumpUntil;
using nimbrel::testing::shown;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines(QListWidget* lb) {
  std::vector<std::string> out;
  for (int i = 0; lb && i < lb->count(); ++i) out.push_back(lb->item(i)->text().toStdString());
  return out;
}

std::vector<std::string> menuTexts(GraphPage& gp) {
  std::vector<std::string> out;
  for (QAction* a : gp.chooser()->menu()->actions()) out.push_back(a->text().toStdString());
  return out;
}

class ClassificationRoad : public MainWindow {
 protected:
  GUI& startRoad() {
    // Workers open the settings of the program folder.
    fs::copy_file(kSource + "/resources/Nimbrel_defaults.ini", t.dir() + "prog/Nimbrel_defaults.ini");
    GUI& g = start();
    g.dialogs.askYesNo = [this](QWidget*, const std::string& title, const std::string& text) {
      questions.push_back({nullptr, title, text});
      return yes;
    };
    g.dialogs.chooseFolder = [](QWidget*, const std::string&, const std::string&) { return std::string(); };
    return g;
  }
  ClassifyPages& pages() { return *gui->family<ClassifyPages>(); }
  QListWidget* progressList() { return gui->windowDct.at("classifyingWindow").listBox; }

  // A short generated recording in the exported CSV format.
  std::string recording(const std::string& base, WorkloadState state, unsigned seed, double seconds = 60,
                        int nEEG = RecordingOptions{}.nEEG) {
    RecordingOptions o;
    o.state = state;
    o.seed = seed;
    o.durationSec = seconds;
    o.nEEG = nEEG;
    return writeRecording(o, loadRecordingSettings(kSource + "/resources/Nimbrel_defaults.ini"), t.dir() + "rec",
                          base)
        .files.at(0)
        .path;
  }
  void preprocess(const std::vector<std::string>& recs) {
    std::ostringstream out;
    testPreprocessor tp(out, gui->dct);
    tp.preprocessFileList(recs);
    ASSERT_EQ(tp.failures(), 0) << out.str();
  }
  void selectModel(int slot, const std::string& name) {
    QListWidget* list = gui->windowDct.at("modelSelection").listBox;
    const auto found = list->findItems(QString::fromStdString(name), Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1) << name;
    list->setCurrentItem(found[0]);
    button("modelSelection.select" + std::to_string(slot))->click();
  }
  void screenshot(const std::string& page) {
    const char* env = std::getenv("NIMBREL_SCREENSHOT_DIR");
    const std::string dir = env && *env ? std::string(env) : (fs::temp_directory_path() / "nimbrel_screenshots").string();
    fs::create_directories(dir);
    QWidget* w = pageWindow(page);
    ASSERT_TRUE(w) << page;
    const std::string file = dir + "/" + page + ".png";
    EXPECT_TRUE(w->grab().save(QString::fromStdString(file), "PNG")) << file;
  }

  std::vector<nimbrel::testing::Box> questions;
  bool yes = false;
};

TEST_F(ClassificationRoad, ModelSelectionChecksTheChosenModels) {
  GUI& g = startRoad();
  const std::string models = g.modelDir;
  t.write("data/models/beta/model files.txt", "Montage\nEEG_Fz,EEG_Cz\n");
  t.write("data/models/Alpha/model files.txt", "x\nMontage\nEEG_Fz,EEG_Cz\n");
  t.write("data/models/noMontage/model files.txt", "Cross Validation Score = 80\n");
  t.write("elsewhere/beta/model files.txt", "Montage\nEEG_Fz,EEG_Cz\n");
  button("root.classifyButton")->click();
  ASSERT_EQ(g.windowName, "modelSelection");
  EXPECT_EQ(lines(g.windowDct.at("modelSelection").listBox),
            (std::vector<std::string>{"Alpha", "beta", "noMontage", "None"}));
  EXPECT_EQ(g.windowDct.at("modelSelection").listBox->currentRow(), 0);

  // Real-Time without a model, then Off-Line with one: the file page, not the live page.
  button("modelSelection.realtimeButton")->click();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes.back().text, "You must select at least one model.");
  EXPECT_FALSE(g.realtime);
  EXPECT_EQ(g.windowName, "modelSelection");
  selectModel(1, "Alpha");
  selectModel(3, "beta");
  EXPECT_EQ(g.selectedModels[0], models + "Alpha");
  EXPECT_EQ(g.selectedModels[2], models + "beta");
  selectModel(2, "noMontage");  // a model without a montage line differs from one with
  button("modelSelection.nextButton")->click();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes.back().text, "You must select models which\nuse the same sensor montage.");
  selectModel(2, "None");
  EXPECT_EQ(g.selectedModels[1], "None");

  // Two models of one folder name are refused.
  g.selectedModels[1] = t.dir() + "elsewhere/beta";
  button("modelSelection.nextButton")->click();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_NE(boxes.back().text.find("different names"), std::string::npos) << boxes.back().text;
  g.selectedModels[1] = "None";

  g.windowDct.at("modelSelection").instance->findChild<QLineEdit*>("modelSelection.label1")->setText("Work");
  answer = {};
  button("modelSelection.nextButton")->click();
  EXPECT_EQ(g.windowName, "selectClassifyFiles");
  EXPECT_EQ(g.dct->getStringList("modalities"), (std::vector<std::string>{models + "Alpha", models + "beta"}));
  EXPECT_EQ(g.modelLabel[0], "Work");
  EXPECT_EQ(g.listOfPlotData.at("M1").plotTitle, "Work");
  EXPECT_EQ(boxes.size(), 3u);
  // The file dialog opens by itself on the first visit only.
  ASSERT_TRUE(pumpUntil([&] { return dialogTitle == "Select files to classify"; }, 2000));
  dialogTitle.clear();
  button("selectClassifyFiles.prevButton")->click();
  button("modelSelection.nextButton")->click();
  pump(100);
  EXPECT_TRUE(dialogTitle.empty());
  button("selectClassifyFiles.nextButton")->click();
  EXPECT_EQ(boxes.back().text, "You must select at least one file to classify.");
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

TEST_F(ClassificationRoad, QueueTakesMissingAndDamagedFilesOnly) {
  GUI& g = startRoad();
  const std::string a = recording("a", WorkloadState::Low, 1, 30);
  preprocess({a});
  t.write("rec/preprocessedData/zev_c.bin", "not an epoch vector file");
  const std::string b = t.dir() + "rec/b.csv";  // no recording and no epoch vector file
  const std::string c = recording("c", WorkloadState::High, 2, 30);
  g.switchWindow("root", "selectClassifyFiles");
  g.windowDct.at("selectClassifyFiles").filenames = {a, b, c};
  button("selectClassifyFiles.nextButton")->click();
  ASSERT_EQ(g.windowName, "classifyingWindow") << (boxes.empty() ? "" : boxes[0].text);
  EXPECT_EQ(lines(progressList()), std::vector<std::string>{"a.csv already preprocessed"});
  ClassifyPages& p = pages();
  ASSERT_EQ(p.ppList.size(), 2u);
  EXPECT_EQ(p.ppList[0].path, b);
  EXPECT_EQ(p.ppList[1].zevName, "zev_c.bin");
  EXPECT_EQ(g.classificationFiles, (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(g.dct->getStringList("classificationFiles")[2], t.dir() + "rec/preprocessedData/zev_c.bin");
  EXPECT_TRUE(fs::exists(p.statfilename));
  // b cannot be opened: the queue stops with the error box; the page can be left.
  ASSERT_TRUE(pumpUntil([&] { return !boxes.empty(); }, 5000));
  EXPECT_EQ(boxes[0].title, "Error");
  EXPECT_EQ(boxes[0].text.rfind("There was an error preprocessing:\n" + b + "\n\n", 0), 0u) << boxes[0].text;
  EXPECT_EQ(lines(progressList()).front(), "Error!!");
  EXPECT_EQ(p.ppIndex, 1u);
  EXPECT_TRUE(button("classifyingWindow.mainMenuButton")->isEnabled());
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

TEST_F(ClassificationRoad, RecordingsOfOneBaseNameAreRefusedBeforeAnyWork) {
  GUI& g = startRoad();
  const std::string a = t.dir() + "one/s.csv", b = t.dir() + "two/s.edf", c = t.dir() + "one/other.csv";
  g.switchWindow("root", "selectClassifyFiles");
  g.windowDct.at("selectClassifyFiles").filenames = {c, a, b};
  button("selectClassifyFiles.nextButton")->click();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Error");
  EXPECT_NE(boxes[0].text.find("\"" + a + "\" and \"" + b + "\""), std::string::npos) << boxes[0].text;
  EXPECT_NE(boxes[0].text.find("classifications_s.csv"), std::string::npos) << boxes[0].text;
  // Nothing started: the page stays and the next road may start.
  EXPECT_EQ(g.windowName, "selectClassifyFiles");
  EXPECT_FALSE(g.anyRoadRunning());
  EXPECT_TRUE(pages().statfilename.empty());
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

TEST_F(ClassificationRoad, EveryOutcomeOfTheQueueStep) {
  GUI& g = startRoad();
  std::vector<std::string> called;
  for (const char* name : {"trainModel", "crossValidating", "openFeatureListGUI"})
    g.registerAction(name, [&called, name](const std::string&) { called.push_back(name); });
  g.switchWindow("root", "classifyingWindow");
  ClassifyPages& p = pages();
  p.preprocessListbox = progressList();
  p.ppList = {{t.dir() + "rec/x.csv", "zev_x.bin", "x.csv"}, {t.dir() + "rec/y.csv", "zev_y.bin", "y.csv"}};

  // No channel names: the question, once; "no" ends the road at the main menu.
  p.ppIndex = 1;
  p.preprocessNextFile(std::string(PreprocessorHandler::kMontageMissing));
  ASSERT_TRUE(pumpUntil([&] { return !questions.empty(); }));
  EXPECT_EQ(questions[0].title, "No Channel Names in File");
  EXPECT_EQ(questions[0].text,
            "There are no channel names in this data file.\nWould you like to proceed with the channel\nname "
            "montage from the Nimbrel.ini file?");
  EXPECT_TRUE(g.dct->getBool("warnedDataSource"));
  EXPECT_EQ(p.ppIndex, 0u);
  EXPECT_EQ(g.windowName, "root");

  // A message text and a file kind no reader takes: the box, the queue stops.
  g.switchWindow("root", "classifyingWindow");
  p.preprocessNextFile(std::string("Sample Frequency of 100.0 Hz\nis not supported at this time."));
  ASSERT_TRUE(pumpUntil([&] { return boxes.size() == 1; }));
  EXPECT_EQ(boxes[0].text.find("There was an error preprocessing:\n"), 0u);
  EXPECT_NE(boxes[0].text.find("\n\nSample Frequency of 100.0 Hz"), std::string::npos);
  p.preprocessNextFile(false);
  ASSERT_TRUE(pumpUntil([&] { return boxes.size() == 2; }));
  EXPECT_NE(boxes[1].text.find("not supported"), std::string::npos);
  EXPECT_EQ(lines(progressList()).front(), "Error!!");

  // The queue done: the next step by name, after a blank line.
  p.ppIndex = p.ppList.size();
  const std::pair<const char*, const char*> steps[] = {{"Train", "Training Model"}, {"Cross", "Cross Validating"}};
  for (const auto& [step, line] : steps) {
    p.preproNextStep = step;
    p.preprocessNextFile(true);
    ASSERT_TRUE(pumpUntil([&] { return called.size() == (std::string(step) == "Train" ? 1u : 2u); }));
    EXPECT_EQ(lines(progressList())[0], line);
    EXPECT_EQ(lines(progressList())[1], " ");
  }
  // A model that still needs its feature list: the window gets the last file's montage.
  const std::string r = recording("m", WorkloadState::Low, 3, 30);
  preprocess({r});
  g.dct->set("zevDir", t.dir() + "rec/preprocessedData/");
  g.dct->set("newFilename", std::string("zev_m.bin"));
  p.noFeatureList = true;
  p.preprocessNextFile(true);
  ASSERT_TRUE(pumpUntil([&] { return called.size() == 3; }));
  EXPECT_EQ(called.back(), "openFeatureListGUI");
  const auto montage = g.dct->getStringList("montage");
  EXPECT_NE(std::find(montage.begin(), montage.end(), "EEG_Fz"), montage.end());
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();

  // Training copies go into the temporary folder, replacing older ones.
  t.write("from.bin", "new");
  t.write("data/tempPreprocessedFiles/old_0.bin", "old");
  p.copyList = {{t.dir() + "from.bin", g.tempDir + "old_0.bin"}};
  p.copyTrainingFilesToTempDir();
  EXPECT_EQ(readFileText(g.tempDir + "old_0.bin"), "new");
}

TEST_F(ClassificationRoad, SlotLabelsWithACommaAreRefused) {
  GUI& g = startRoad();
  t.write("data/models/mA/model files.txt", "Montage\nEEG_Fz,EEG_Cz\n");
  button("root.classifyButton")->click();
  selectModel(1, "mA");
  auto* entry2 = pageWindow("modelSelection")->findChild<QLineEdit*>("modelSelection.label2");
  ASSERT_TRUE(entry2);
  entry2->setText("rest,eyes closed");
  for (const char* press : {"modelSelection.nextButton", "modelSelection.realtimeButton"}) {
    boxes.clear();
    button(press)->click();
    ASSERT_EQ(boxes.size(), 1u) << press;
    EXPECT_EQ(boxes[0].title, "Error");
    EXPECT_NE(boxes[0].text.find("rest,eyes closed"), std::string::npos) << boxes[0].text;
    EXPECT_EQ(g.windowName, "modelSelection");
    EXPECT_FALSE(g.realtime);
    EXPECT_EQ(g.modelLabel[1], "None");  // nothing taken from a refused page
  }
  // Other characters are labels like any.
  entry2->setText("rest; eyes closed (\u00e4)");
  answer = {};
  button("modelSelection.nextButton")->click();
  EXPECT_EQ(g.windowName, "selectClassifyFiles");
  EXPECT_EQ(g.modelLabel[1], "rest; eyes closed (\u00e4)");
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

// A recording of another montage among good ones is refused, naming it and both
// montages, before any output file opens; the refusal ends the road, so "Main Menu"
// works after its box. A recording cut off in its last line is listed
// with the reader's warning, which also goes into the run log. While a classification
// runs "Main Menu" is off; a user gone elsewhere when it finishes stays there.
TEST_F(ClassificationRoad, ARecordingOfAnotherMontageIsRefusedBeforeAnyOutputOpens) {
  GUI& g = startRoad();
  const std::string low = recording("train_low", WorkloadState::Low, 11, 90);
  const std::string high = recording("train_high", WorkloadState::High, 12, 90);
  const std::string odd = recording("odd", WorkloadState::Low, 13, 30, 6);  // six EEG channels, not nine
  const std::string cut = recording("cut", WorkloadState::High, 14, 30);
  preprocess({low, high});
  std::ofstream(cut, std::ios::app) << "12.5,7";  // an interrupted recording
  std::ostringstream out, err;
  ASSERT_EQ(trainCommandLine({"--name", "mDemo", "--low", epochVectorPathOf(low), "--high", epochVectorPathOf(high)},
                             out, err),
            0)
      << err.str();
  const std::string outputs = g.dct->getString("classificationDir");
  fs::create_directories(outputs);
  t.write(fs::path(outputs).lexically_relative(t.dir()).string() + "/classifications_low.csv", "older\n");

  button("root.classifyButton")->click();
  selectModel(1, "mDemo");
  answer = {};
  button("modelSelection.nextButton")->click();
  g.windowDct.at("selectClassifyFiles").filenames = {low, odd, cut, high};
  button("selectClassifyFiles.nextButton")->click();
  QPushButton* menu = button("classifyingWindow.mainMenuButton");
  ASSERT_TRUE(menu);
  ASSERT_TRUE(pumpUntil([&] { return !boxes.empty() || !g.hasntCrashed(); }, 60000));
  pump(400);
  ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Error");
  EXPECT_NE(boxes[0].text.find("\"" + odd + "\" was made from the montage \""), std::string::npos) << boxes[0].text;
  EXPECT_NE(boxes[0].text.find(", not the models' montage \""), std::string::npos) << boxes[0].text;
  EXPECT_EQ(boxes[0].text.find("zev_odd.bin"), std::string::npos) << boxes[0].text;
  EXPECT_EQ(boxes[0].text.find(low), std::string::npos) << boxes[0].text;
  EXPECT_TRUE(menu->isEnabled());  // the road has ended with its refusal
  EXPECT_EQ(g.windowName, "classifyingWindow");
  EXPECT_FALSE(g.anyRoadRunning());
  // Nothing was classified: no output opened, the older one as it was.
  for (const char* name : {"odd", "cut", "train_low", "train_high"})
    EXPECT_FALSE(fs::exists(outputs + "classifications_" + std::string(name) + ".csv")) << name;
  EXPECT_EQ(readFileText(outputs + "classifications_low.csv"), "older\n");
  const auto progress = lines(progressList());
  EXPECT_EQ(progress.front(), "Error!!");
  const auto warned = std::find_if(progress.begin(), progress.end(), [&](const std::string& l) {
    return l.rfind("Warning: \"" + cut + "\": the last line", 0) == 0;
  });
  ASSERT_NE(warned, progress.end());
  EXPECT_LT(warned - progress.begin(), std::find(progress.begin(), progress.end(), "Preprocessing cut.csv") -
                                           progress.begin());  // listed after its recording started
  EXPECT_NE(runLog(t.dir() + "data/").find(*warned), std::string::npos);

  // The same model classifies recordings of its own montage right after; "Main Menu" is
  // off while it runs, and a user gone to the main menu meanwhile stays there.
  boxes.clear();
  g.switchWindow("classifyingWindow", "selectClassifyFiles");
  g.windowDct.at("selectClassifyFiles").filenames = {low, cut, high};
  button("selectClassifyFiles.nextButton")->click();
  EXPECT_FALSE(menu->isEnabled());
  g.switchWindow("classifyingWindow", "root");
  ASSERT_TRUE(pumpUntil([&] { return !pages().busy() && !g.anyRoadRunning(); }, 60000));
  pump(300);
  EXPECT_TRUE(boxes.empty()) << boxes[0].text;
  EXPECT_EQ(g.windowName, "root");
  EXPECT_TRUE(shown(g.root));
  EXPECT_FALSE(shown(pageWindow("graph")));
  for (const char* name : {"cut", "train_low", "train_high"})
    EXPECT_GT(readClassificationOutput(outputs + "classifications_" + std::string(name) + ".csv").nRows, 0) << name;
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

// The byte offset where an epoch vector file's feature names begin, and their length.
std::pair<size_t, size_t> featureNamesAt(const std::string& zev) {
  const auto i32 = [&](size_t at) {
    std::int32_t v = 0;
    std::memcpy(&v, zev.data() + at, 4);
    return static_cast<size_t>(v);
  };
  size_t pos = 28;
  for (int k = 0; k < 3; ++k) pos += 4 + i32(pos);  // montage and the two formulas
  pos += 24;                                       // the six layout numbers
  return {pos + 4, i32(pos)};
}

// An epoch vector file that does not open whole is preprocessed again, as a missing one
// is; a classification that cannot be made leaves the older output byte for byte, with
// one box naming the user's recording; the next classification works.
TEST_F(ClassificationRoad, DamagedEpochVectorFilesArePreprocessedAgainAndFailuresKeepOlderOutputs) {
  GUI& g = startRoad();
  const std::string low = recording("train_low", WorkloadState::Low, 11, 90);
  const std::string high = recording("train_high", WorkloadState::High, 12, 90);
  const std::string rec = recording("recT", WorkloadState::High, 31, 60);
  preprocess({low, high, rec});
  std::ostringstream out, err;
  ASSERT_EQ(trainCommandLine({"--name", "mDemo", "--low", epochVectorPathOf(low), "--high", epochVectorPathOf(high)},
                             out, err),
            0)
      << err.str();
  const std::string zev = epochVectorPathOf(rec);
  const std::string sound = readFileText(zev);
  const std::string output = g.dct->getString("classificationDir") + "classifications_recT.csv";

  const auto classifyOnPages = [&](const std::vector<std::string>& files) {
    if (g.windowName != "root") g.switchWindow(g.windowName, "root");
    button("root.classifyButton")->click();
    selectModel(1, "mDemo");
    answer = {};
    button("modelSelection.nextButton")->click();
    g.windowDct.at("selectClassifyFiles").filenames = files;
    const size_t before = boxes.size();
    button("selectClassifyFiles.nextButton")->click();
    ASSERT_TRUE(pumpUntil([&] { return g.windowName == "graph" || boxes.size() > before || !g.hasntCrashed(); },
                          60000));
    pump(400);  // any box after the first
    ASSERT_TRUE(pumpUntil([&] { return !pages().busy() && !g.anyRoadRunning(); }, 60000));
    ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
  };
  ASSERT_NO_FATAL_FAILURE(classifyOnPages({rec}));
  ASSERT_TRUE(boxes.empty()) << boxes[0].text;
  const std::string older = readFileText(output);
  ASSERT_GT(readClassificationOutput(output).nRows, 10);

  const auto [namesAt, namesLength] = featureNamesAt(sound);
  std::string wrongLayout = sound;
  {
    std::int32_t headFlags = 0;
    std::memcpy(&headFlags, wrongLayout.data() + namesAt - 4 - 24 + 8, 4);
    ++headFlags;  // the head set's flag count: the columns no longer add up to the file's
    std::memcpy(wrongLayout.data() + namesAt - 4 - 24 + 8, &headFlags, 4);
  }
  const std::pair<const char*, std::string> damaged[] = {
      {"truncated", sound.substr(0, sound.size() * 2 / 3)},
      {"header only", sound.substr(0, namesAt + namesLength)},
      {"wrong layout", wrongLayout},
  };
  for (const auto& [what, bytes] : damaged) {
    SCOPED_TRACE(what);
    boxes.clear();
    // Preprocessed again, as a missing file is: the same recording gives the same output.
    writeFileAtomically(zev, bytes);
    ASSERT_NO_FATAL_FAILURE(classifyOnPages({rec}));
    EXPECT_TRUE(boxes.empty()) << boxes[0].text;
    const auto progress = lines(progressList());
    EXPECT_EQ(std::find(progress.begin(), progress.end(), "recT.csv already preprocessed"), progress.end());
    EXPECT_NE(std::find(progress.begin(), progress.end(), "Preprocessing recT.csv"), progress.end());
    EXPECT_EQ(g.windowName, "graph");
    EXPECT_EQ(readFileText(zev), sound);
    EXPECT_EQ(readFileText(output), older);

    // The recording cannot be preprocessed again: one box naming it; the older output stays.
    boxes.clear();
    writeFileAtomically(zev, bytes);
    fs::rename(rec, rec + ".away");
    ASSERT_NO_FATAL_FAILURE(classifyOnPages({rec}));
    fs::rename(rec + ".away", rec);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.rfind("There was an error preprocessing:\n" + rec + "\n\n", 0), 0u) << boxes[0].text;
    EXPECT_EQ(readFileText(output), older);
    EXPECT_EQ(g.windowName, "classifyingWindow");
  }

  // Two recordings whose epoch vector files carry edited feature names: refused in one
  // box naming both recordings (each once), their older outputs byte for byte.
  boxes.clear();
  const std::string other = recording("recU", WorkloadState::Low, 32, 60);
  preprocess({other});
  const std::string otherOutput = g.dct->getString("classificationDir") + "classifications_recU.csv";
  writeFileAtomically(otherOutput, "older results\n");
  writeFileAtomically(zev, sound);
  for (const std::string& r : {rec, other}) {
    std::string bytes = readFileText(epochVectorPathOf(r));
    const auto [at, length] = featureNamesAt(bytes);
    for (size_t p = at; p < at + length; ++p)  // every name's first letter
      if ((p == at || bytes[p - 1] == ',') && bytes[p] != ',') bytes[p] = bytes[p] == 'x' ? 'y' : 'x';
    writeFileAtomically(epochVectorPathOf(r), bytes);
  }
  ASSERT_NO_FATAL_FAILURE(classifyOnPages({rec, other}));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Error");
  for (const std::string& r : {rec, other})
    EXPECT_EQ(nimbrel::testing::countOf(boxes[0].text, "\"" + r + "\""), 1) << boxes[0].text;
  EXPECT_EQ(readFileText(output), older);
  EXPECT_EQ(readFileText(otherOutput), "older results\n");
  EXPECT_EQ(g.windowName, "classifyingWindow");
  EXPECT_TRUE(button("classifyingWindow.mainMenuButton")->isEnabled());

  // The next classification works.
  boxes.clear();
  writeFileAtomically(epochVectorPathOf(rec), sound);
  ASSERT_NO_FATAL_FAILURE(classifyOnPages({rec}));
  EXPECT_TRUE(boxes.empty()) << boxes[0].text;
  EXPECT_EQ(g.windowName, "graph");
  EXPECT_EQ(readFileText(output), older);
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

TEST_F(ClassificationRoad, ClickedThroughOnGeneratedRecordingsAndAModel) {
  GUI& g = startRoad();
  screenshot("root");
  const std::string low = recording("train_low", WorkloadState::Low, 11, 90);
  const std::string high = recording("train_high", WorkloadState::High, 12, 90);
  preprocess({low, high});
  std::ostringstream out, err;
  ASSERT_EQ(trainCommandLine({"--name", "mDemo", "--low", epochVectorPathOf(low), "--high", epochVectorPathOf(high)},
                             out, err),
            0)
      << err.str();
  const std::string recA = recording("session_low", WorkloadState::Low, 21, 90);
  const std::string recB = recording("Session_high", WorkloadState::High, 22, 90);

  button("root.classifyButton")->click();
  selectModel(1, "mDemo");
  screenshot("modelSelection");
  answer = {recA, recB};
  button("modelSelection.nextButton")->click();
  ASSERT_TRUE(pumpUntil([&] { return g.windowDct.at("selectClassifyFiles").filenames.size() == 2; }, 2000));
  screenshot("selectClassifyFiles");
  button("selectClassifyFiles.nextButton")->click();
  ASSERT_EQ(g.windowName, "classifyingWindow");
  // Preprocessing runs on its own thread: the page shows which file while it runs.
  ASSERT_TRUE(pumpUntil([&] { return pages().busy(); }, 3000));
  ASSERT_TRUE(pumpUntil(
      [&] { return pages().progressLabel()->text().startsWith("Preprocessing session_low.csv (recording 1 of 2)"); },
      3000));
  screenshot("classifyingWindow");
  ASSERT_TRUE(pumpUntil([&] { return g.windowName == "graph" || !boxes.empty(); }, 60000));
  ASSERT_TRUE(boxes.empty()) << boxes[0].text;
  ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
  const auto progress = lines(progressList());
  EXPECT_EQ(progress.front(), "Classifying");
  EXPECT_NE(std::find(progress.begin(), progress.end(), "Preprocessing Session_high.csv"), progress.end());
  EXPECT_EQ(pages().progressBar()->value(), 100);

  // The graph page shows the first recording's results of the model.
  GraphPage& gp = *g.family<GraphPage>();
  EXPECT_EQ(menuTexts(gp), (std::vector<std::string>{"Session_high", "session_low"}));  // case-insensitive
  const ChartModel& m1 = gp.plot("M1")->model();
  EXPECT_GT(m1.nPoints(), 15);
  EXPECT_EQ(m1.nTraces(), 4u);  // both model types
  EXPECT_EQ(gp.plot("M2")->model().nPoints(), 0);
  pump(200);  // the statistics are posted
  EXPECT_EQ(m1.postedStats().size(), 4u);
  screenshot("graph");

  button("graph.summaryViewButton")->click();
  const auto& table = g.family<SummaryPage>()->tableText;
  ASSERT_TRUE(table);
  EXPECT_EQ(table->find("Head Set / CHU\nClassification File,,,M1 (mDemo "), 0u) << *table;
  EXPECT_NE(table->find("\nsession_low,"), std::string::npos);
  EXPECT_LT(table->find("\nSession_high,"), table->find("\nsession_low,"));
  screenshot("summary");
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

}  // namespace
