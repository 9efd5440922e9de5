// The training road on the offscreen screen: name checks, step lines, the preprocessing
// of generated recordings, the feature lists, and what the training page lists for each
// outcome of cross-validation, training and k-fold validation (stand-in steps), then the
// whole road with the real trainer. Boxes and file dialogs are answered by recorders.
#include "gui/trainingPages.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "RecordingWriter.h"
#include "config/fakeFileOps.h"
#include "config/messageParts.h"
#include "config/fileUtil.h"
#include "config/textUtil.h"
#include "config/testFolder.h"
#include "gui/Nimbrel.h"
#include "gui/classifyPages.h"
#include "gui/guiTestApp.h"
#include "models/OfflineClassifier.h"
#include "models/trainerTestSupport.h"
#include "models/PrivateModelFolder.h"
#include "models/trainingStop.h"
#include "recordings/OpenZEV.h"
#include "config/sharedFiles.h"
#include <cmath>

#ifndef _WIN32
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#endif

using namespace nimbrel;
using nimbrel::testing::pump;
using nimbrel::testing::pumpUntil;
using nimbrel::testing::quotedAfter;
namespace fs = std::filesystem;

namespace {

const std::string kSource = NIMBREL_SOURCE_DIR;

struct Box {
  std::string title, text;
};

// The data root's folder of training copies, which no run of the pages may use.
std::string sharedCopies(const GUI& g) { return g.dct->getString("rootDir") + "tempPreprocessedFiles/"; }

std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(readFileText(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Generated recordings shared by the tests of this file: 60 s exported CSV, three EEG
// channels, EOG, one EMG channel and ECG.
std::string recordingsFolder() {
  static nimbrel::testing::TempFolder folder;
  static const bool made = [] {
    const IniFile settings = loadRecordingSettings(kSource + "/resources/Nimbrel_defaults.ini");
    int seed = 1;
    for (const char* name : {"s_low_1", "s_low_2", "s_high_3", "s_high_4"}) {
      RecordingOptions o;
      o.state = std::string(name).find("low") != std::string::npos ? WorkloadState::Low : WorkloadState::High;
      o.durationSec = 60;
      o.seed = static_cast<std::uint64_t>(seed++);
      o.nEEG = 3;
      o.nEMG = 1;
      writeRecording(o, settings, folder.dir(), name);
    }
    return true;
  }();
  (void)made;
  return folder.dir();
}

class TrainingRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbrel::testing::guiApp();
    setScreenSize(1280, 1024);
    setenv("XDG_DOCUMENTS_DIR", (t.dir() + "docs").c_str(), 1);
    fs::create_directories(t.dir() + "work");
    fs::create_directories(t.dir() + "prog");
    fs::create_directories(t.dir() + "rec");
    for (const char* f : {"Nimbrel_defaults.ini", "help.txt"})
      fs::copy_file(kSource + "/resources/" + f, t.dir() + "work/" + f);
    for (const char* f : {"NIMBREL.bmp", "zorvat.ico", "Nimbrel.def", "Nimbrel_defaults.ini"})
      fs::copy_file(kSource + "/resources/" + f, t.dir() + "prog/" + f);
    for (const auto& e : fs::directory_iterator(recordingsFolder()))
      if (e.is_regular_file()) fs::copy_file(e.path(), t.dir() + "rec/" + e.path().filename().string());
    t.write("work/Nimbrel.ini", "[dirs]\nconf = .\nrootDir = " + t.dir() + "data\n[runtimeOptions]\n" +
                                    "showFeatureListPage = 0\n");
    oldCwd = fs::current_path();
    fs::current_path(t.dir() + "work");
  }
  void TearDown() override {
    gui.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    fs::current_path(oldCwd);
    unsetenv("XDG_DOCUMENTS_DIR");
    setHomeDir("./");
  }

  GUI& start() {
    StartMode mode;
    mode.programFile = t.dir() + "prog/nimbrel";
    mode.builtVersion = "9.8.7";
    gui = std::make_unique<GUI>(mode);
    gui->killDelayMs = 0;
    gui->dialogs.warning = [this](QWidget*, const std::string& title, const std::string& text) {
      boxes.push_back({title, text});
    };
    gui->dialogs.askYesNo = [this](QWidget*, const std::string& title, const std::string&) {
      questions.push_back(title);
      return false;
    };
    gui->dialogs.openFiles = [this](QWidget*, const std::string& title, const std::string&,
                                    const UserDialogs::FileTypes&) {
      dialogTitles.push_back(title);
      if (answers.empty()) return std::vector<std::string>{};
      auto a = answers.front();
      answers.pop_front();
      return a;
    };
    gui->init();
    EXPECT_TRUE(gui->hasntCrashed()) << gui->errtxt();
    return *gui;
  }
  TrainingPages& tp() {
    TrainingPages* p = gui ? gui->family<TrainingPages>() : nullptr;
    if (!p) throw std::logic_error("the main window has no training pages");
    return *p;
  }
  std::string rec(const std::string& name) { return t.dir() + "rec/" + name + ".csv"; }
  QPushButton* button(const std::string& name) {
    return gui->root ? gui->root->findChild<QPushButton*>(QString::fromStdString(name)) : nullptr;
  }
  std::string label(const std::string& name) {
    auto* l = gui->root ? gui->root->findChild<QLabel*>(QString::fromStdString(name)) : nullptr;
    return l ? l->text().toStdString() : std::string("<none>");
  }
  bool enabled(const std::string& name) {
    QPushButton* b = button(name);
    return b && b->isEnabled();
  }
  void click(const std::string& name) {
    QPushButton* b = button(name);
    ASSERT_TRUE(b) << name;
    ASSERT_TRUE(b->isEnabled()) << name;
    b->click();
  }
  void typeName(const std::string& name) {
    auto* e = gui->root->findChild<QLineEdit*>("createNewModel.entry");
    ASSERT_TRUE(e);
    e->setText(QString::fromStdString(name));
  }
  // From the main menu to the training page: name, low files, high files, "Train".
  void walk(const std::string& name, std::vector<std::string> low, std::vector<std::string> high) {
    tp().setupTraining("root");
    typeName(name);
    answers = {low, high};
    click("createNewModel.nextButton");
    ASSERT_TRUE(pumpUntil([&] { return dialogTitles.size() == 1; }));
    click("selectLowState.nextButton");
    ASSERT_TRUE(pumpUntil([&] { return dialogTitles.size() == 2; }));
    click("selectHighState.nextButton");
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    QListWidget* lb = tp().trainingListbox();
    for (int i = 0; lb && i < lb->count(); ++i) out.push_back(lb->item(i)->text().toStdString());
    return out;
  }
  bool done() {
    const auto l = listed();
    return !gui->hasntCrashed() || (!l.empty() && l[0] == "DONE! Click \"NEXT\" to continue.");
  }
  std::string modelsFolder() { return gui->modelDir; }
  // Training stands in by writing the model's "model files.txt" and "converged.txt".
  void trainAStandIn() {
    tp().steps.train = [](std::shared_ptr<ParamDict> d, const std::string&) {
      const std::string dir = d->getString("modelDir") + d->getStringList("modalities").at(0) + "/";
      std::ofstream(dir + "model files.txt") << "Low Files\n";
      std::ofstream(dir + "converged.txt") << "True\n";
      return std::string();
    };
  }
#if defined(NIMBREL_TRAIN_EXE) && !defined(_WIN32)
  // nimbrel-train beside settings of its own that name the same data root.
  void installTrainProgram() {
    if (fs::exists(t.dir() + "prog/nimbrel-train")) return;
    fs::copy_file(NIMBREL_TRAIN_EXE, t.dir() + "prog/nimbrel-train");
    t.write("prog/Nimbrel.ini", "[dirs]\nconf = " + t.dir() + "prog/\nrootDir = " + t.dir() +
                                    "data\n[runtimeOptions]\nrun_CV = 0\nrun_kFold = 0\n[Nimbrel]\nautoDeflateType = None\n");
  }
  // Starts it with these arguments, its output into cli.log.
  pid_t startTrain(std::vector<std::string> args) {
    installTrainProgram();
    const std::string exe = t.dir() + "prog/nimbrel-train";
    args.insert(args.begin(), exe);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open((t.dir() + "cli.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    return pid;
  }
  // Its exit status, the pages' events going on meanwhile.
  int waitTrain(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, WNOHANG) == 0) pump(10);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // nimbrel-train of `name` on two small epoch vector files of its own, run to its end.
  int trainWithProgram(const std::string& name) {
    auto d = std::make_shared<ParamDict>(*gui->dct);
    const std::string low = traintest::writeZev(d, t.dir() + "cli/zev_c_low.bin", {.rows = 24, .state = 0, .seed = 5});
    const std::string high = traintest::writeZev(d, t.dir() + "cli/zev_c_high.bin", {.rows = 24, .state = 1, .seed = 6});
    return waitTrain(startTrain({"--name", name, "--low", low, "--high", high}));
  }
#endif

  nimbrel::testing::TempFolder t;
  fs::path oldCwd;
  std::unique_ptr<GUI> gui;
  std::vector<Box> boxes;
  std::deque<std::vector<std::string>> answers;
  std::vector<std::string> dialogTitles;
  std::vector<std::string> questions;
};

TEST_F(TrainingRoad, NameChecksRefuseAndLeaveThePage) {
  GUI& g = start();
  fs::create_directories(g.modelDir + "model1");
  std::ofstream(g.modelDir + "model1/model files.txt") << "x\n";
  fs::create_directories(t.dir() + "other/Model2");
  std::ofstream(t.dir() + "other/Model2/model files.txt") << "x\n";
  tp().setupTraining("root");
  ASSERT_EQ(g.windowName, "createNewModel");
  EXPECT_EQ(label("createNewModel.header"), "Create New Model");

  struct Case {
    std::string name, text;
  };
  const std::vector<Case> cases = {
      {"Model1", "This model name already exists\nPlease choose another name."},  // case-insensitive
      {"", "You must enter a name for this model."},
  };
  for (const Case& c : cases) {
    boxes.clear();
    typeName(c.name);
    click("createNewModel.nextButton");
    ASSERT_EQ(boxes.size(), 1u) << c.name;
    EXPECT_EQ(boxes[0].title, "Error");
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_EQ(g.windowName, "createNewModel");
    EXPECT_EQ(tp().newModelName, "");
  }
  // The folders the road keeps beside the models are no model names either, in any case.
  for (const std::string name : {"a/b", "a\\b", "..", "up..", "x:y", "a,b", " lead", "trail ", "tab\tname", "kFoldTemp",
                                 "KFOLDTEMP", "trainingTemp"}) {
    boxes.clear();
    typeName(name);
    click("createNewModel.nextButton");
    ASSERT_EQ(boxes.size(), 1u) << name;
    EXPECT_EQ(boxes[0].title, "Error") << name;
    EXPECT_EQ(g.windowName, "createNewModel") << name;
    if (name.find("..") == std::string::npos) {
      EXPECT_FALSE(fs::exists(g.modelDir + name)) << name;
    }
  }
  // A name taken only in another models folder is free here.
  boxes.clear();
  typeName("Model2");
  click("createNewModel.nextButton");
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(g.windowName, "selectLowState");
  EXPECT_EQ(tp().newModelName, "Model2");
  ASSERT_TRUE(pumpUntil([&] { return dialogTitles.size() == 1; }));
  EXPECT_EQ(dialogTitles[0], "Select files to train low state");
}

TEST_F(TrainingRoad, StepLinesMarkTheStepsAndCountTheFiles) {
  GUI& g = start();
  tp().setupTraining("root");
  EXPECT_EQ(label("createNewModel.step1"), "\u25A1 Model Name: ");
  EXPECT_EQ(label("createNewModel.step2"), "\u2666 Select Low State File(s)");
  EXPECT_EQ(label("createNewModel.step3"), "\u2666 Select High State File(s)");
  typeName("m");
  answers = {{rec("s_low_1")}, {rec("s_high_3"), rec("s_high_4")}};
  click("createNewModel.nextButton");
  EXPECT_EQ(label("selectLowState.step1"), "\u2713 Model Name: m");
  EXPECT_EQ(label("selectLowState.step2"), "\u25A1 Select Low State File(s)");
  EXPECT_EQ(label("selectLowState.status"), "Select File(s) to Train Low State");
  ASSERT_TRUE(pumpUntil([&] { return dialogTitles.size() == 1; }));
  QListWidget* lowList = g.windowDct.at("selectLowState").listBox;
  ASSERT_TRUE(lowList);
  EXPECT_EQ(lowList->count(), 1);

  // No high-state file yet: refused, the page stays.
  answers.push_front({});
  click("selectLowState.nextButton");
  ASSERT_TRUE(pumpUntil([&] { return dialogTitles.size() == 2; }));
  EXPECT_EQ(label("selectHighState.step1"), "\u2713 Model Name: m");
  EXPECT_EQ(label("selectHighState.step2"), "\u2713 Select Low State File(s): 1 file selected");
  EXPECT_EQ(label("selectHighState.step3"), "\u25A1 Select High State File(s)");
  click("selectHighState.nextButton");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "You must select at least one file\nfor each state of the model.");
  EXPECT_EQ(g.windowName, "selectHighState");

  // Back to the low page, which refuses an empty list too.
  click("selectHighState.prevButton");
  click("selectLowState.clearFilesButton");
  click("selectLowState.nextButton");
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, "You must select at least one file\nfor each state.");
}

TEST_F(TrainingRoad, RecordingsWhoseCopiesWouldShareANameAreRefused) {
  GUI& g = start();
  fs::create_directories(t.dir() + "rec2");
  fs::copy_file(rec("s_low_1"), t.dir() + "rec2/s_low_1.csv");
  tp().setupTraining("root");
  typeName("m");
  answers = {{rec("s_low_1"), t.dir() + "rec2/s_low_1.csv"}, {rec("s_high_3")}};
  click("createNewModel.nextButton");
  ASSERT_TRUE(pumpUntil([&] { return dialogTitles.size() == 1; }));
  click("selectLowState.nextButton");
  ASSERT_TRUE(pumpUntil([&] { return dialogTitles.size() == 2; }));
  click("selectHighState.nextButton");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Error");
  EXPECT_NE(boxes[0].text.find(rec("s_low_1")), std::string::npos);
  EXPECT_NE(boxes[0].text.find(t.dir() + "rec2/s_low_1.csv"), std::string::npos);
  EXPECT_EQ(g.windowName, "selectHighState");
}

// Recordings that cannot train one model are refused before any training work: the
// same recording for both states at once, recordings of different montages once their
// epoch vector files are known. No model folder, no private folder is left.
TEST_F(TrainingRoad, RecordingsThatDisagreeAreRefusedBeforeTraining) {
  GUI& g = start();
  walk("m", {rec("s_low_1")}, {rec("s_low_1")});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Error");
  EXPECT_NE(boxes[0].text.find(rec("s_low_1")), std::string::npos) << boxes[0].text;
  EXPECT_EQ(g.windowName, "selectHighState");

  // An epoch vector file of another montage stands already for the low recording.
  auto d = std::make_shared<ParamDict>(*g.dct);
  const std::string otherZev = t.dir() + "rec/preprocessedData/zev_s_low_2.bin";
  traintest::writeZev(d, otherZev, {.montage = traintest::headOnlyMontage(), .rows = 6});
  bool trained = false;
  tp().steps.train = [&](std::shared_ptr<ParamDict>, const std::string&) {
    trained = true;
    return std::string();
  };
  g.dct->set("run_CV", 0LL);
  dialogTitles.clear();
  walk("m", {rec("s_low_2")}, {rec("s_high_3")});
  ASSERT_TRUE(pumpUntil([&] { return done(); }, 20000)) << g.errtxt();
  ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
  const auto l = listed();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[1], "No model created.");
  EXPECT_NE(l[2].find(otherZev), std::string::npos) << l[2];
  EXPECT_FALSE(trained);
  EXPECT_FALSE(fs::exists(g.modelDir + "m"));
  EXPECT_FALSE(fs::exists(g.modelDir + "trainingTemp"));
  EXPECT_TRUE(enabled("trainingDialog.nextButton"));
}

// What the page lists for each outcome of the steps; the steps are stand-ins that record
// their calls, the recordings are really preprocessed and the feature lists really written.
struct StepCase {
  const char* name;
  bool runCV;
  std::string statsError;        // statsLoop's answer
  std::string statText;          // written into the statistic file by the stand-in
  std::string trainError;        // train's answer
  bool runKFold;
  std::variant<double, std::string> kFold;
  std::vector<std::string> top;  // the first lines of the list, topmost first
  bool trained;
  std::string cvScore;  // what train was given
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class TrainingOutcomes : public TrainingRoad, public ::testing::WithParamInterface<StepCase> {};

TEST_P(TrainingOutcomes, ListsEachOutcome) {
  const StepCase& c = GetParam();
  GUI& g = start();
  g.dct->set("run_CV", c.runCV ? 1LL : 0LL);
  g.dct->set("run_kFold", c.runKFold ? 1LL : 0LL);
  g.dct->set("kFold_k", 5LL);
  g.dct->set("autoDeflateType", std::string("None"));
  bool trained = false;
  std::string cvGiven;
  TrainingSteps& s = tp().steps;
  s.statsLoop = [&](std::shared_ptr<ParamDict> d) {
    std::ofstream(d->getString("statFile")) << c.statText;
    return c.statsError;
  };
  s.train = [&](std::shared_ptr<ParamDict> d, const std::string& cv) {
    trained = true;
    cvGiven = cv;
    // The copies lie in the run's own data root, never in the shared one.
    const std::string copies = d->getString("rootDir") + "tempPreprocessedFiles/";
    EXPECT_NE(copies, sharedCopies(g));
    EXPECT_TRUE(fs::exists(copies + "s_low_1_0.bin"));
    EXPECT_TRUE(fs::exists(copies + "s_high_3_1.bin"));
    const std::string dir = d->getString("modelDir") + "m/";
    std::ofstream(dir + "model files.txt") << "Montage\nx\n";
    std::ofstream(dir + "converged.txt") << "True\n";
    return c.trainError;
  };
  s.kFold = [&](std::shared_ptr<ParamDict>, long long k) {
    EXPECT_EQ(k, 5);
    return c.kFold;
  };
  walk("m", {rec("s_low_1")}, {rec("s_high_3")});
  ASSERT_TRUE(pumpUntil([&] { return done(); }, 20000)) << g.errtxt();
  ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
  const auto l = listed();
  ASSERT_GE(l.size(), c.top.size());
  EXPECT_EQ(std::vector<std::string>(l.begin(), l.begin() + static_cast<long>(c.top.size())), c.top) << c.name;
  EXPECT_EQ(trained, c.trained);
  EXPECT_EQ(cvGiven, c.cvScore);
  EXPECT_TRUE(enabled("trainingDialog.nextButton"));
  EXPECT_FALSE(enabled("trainingDialog.mainMenuButton"));
  // The recordings were preprocessed first, newest line at the bottom of what is shown here.
  EXPECT_NE(std::find(l.begin(), l.end(), "Preprocessing s_low_1.csv"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "Preprocessing s_high_3.csv"), l.end());
  if (const double* score = std::get_if<double>(&c.kFold); score && c.runKFold) {
    const auto lines = fileLines(g.modelDir + "m/model files.txt");
    EXPECT_EQ(lines.back(), "5-fold Validation Score = 81.25");
  }
  // The model appears only when every step worked; a failed road leaves nothing of its own.
  const bool published = c.statsError.empty() && c.trainError.empty() &&
                         (!c.runKFold || std::holds_alternative<double>(c.kFold));
  EXPECT_EQ(fs::exists(g.modelDir + "m"), published);
  EXPECT_FALSE(fs::exists(g.modelDir + "trainingTemp"));
  EXPECT_EQ(g.dct->getString("modelDir"), g.modelDir);
  EXPECT_FALSE(fs::exists(sharedCopies(g)));
  // A published cross-validation leaves its statistic file in the statistic folder.
  const std::string stats = g.dct->getString("statisticDir");
  const bool statLeft = fs::exists(stats) && !fs::is_empty(stats);
  EXPECT_EQ(statLeft, published && c.runCV);
}

const std::string kDone = "DONE! Click \"NEXT\" to continue.";
const std::string kStat4 = "a\nb\nc\nModel estimation, x , 85.5 \ne\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, TrainingOutcomes,
    ::testing::Values(
        StepCase{"cvError", true, "cv failed\nbecause", "", "", false, 0.0,
                 {kDone, "No model created.", "cv failed", "because"}, false, ""},
        StepCase{"cvEstimate", true, "", kStat4, "", false, 0.0,
                 {kDone, "Training", "", "Model: m cross validated", "with an accruacy of 85.5%"}, true, "85.5"},
        StepCase{"cvOver100", true, "", "a\nb\nc\nx,150\n", "", false, 0.0,
                 {kDone, "Training", "", "Insufficient number of epochs to accurately",
                  "calculate cross validation accuracy."},
                 true, "150"},
        StepCase{"trainError", false, "", "", "line one\nline two\nline three", false, 0.0,
                 {kDone, "No model created.", "line one", "line two", "line three", "Training Model"}, true, ""},
        StepCase{"kFoldScore", false, "", "", "", true, 81.25,
                 {kDone, "", "Model: m", "Accuracy of 81.25%", "5-Fold Cross Validating"}, true, ""},
        StepCase{"kFoldError", false, "", "", "", true, std::string("no fold scored"),
                 {kDone, "", "No model created.", "no fold scored", "5-Fold Cross Validating"}, true, ""}),
    [](const ::testing::TestParamInfo<StepCase>& p) { return std::string(p.param.name); });

TEST_F(TrainingRoad, StatisticFileWithoutAnEstimateGivesAnErrorBoxAndTrainingFollows) {
  GUI& g = start();
  g.dct->set("run_CV", 1LL);
  g.dct->set("run_kFold", 0LL);
  g.dct->set("autoDeflateType", std::string("None"));
  bool trained = false;
  tp().steps.statsLoop = [](std::shared_ptr<ParamDict>) { return std::string(); };  // writes no block
  tp().steps.train = [&](std::shared_ptr<ParamDict> d, const std::string&) {
    trained = true;
    std::ofstream(d->getString("modelDir") + "m/converged.txt") << " False \n";
    return std::string();
  };
  walk("m", {rec("s_low_1")}, {rec("s_high_3")});
  ASSERT_TRUE(pumpUntil([&] { return done(); }, 20000)) << g.errtxt();
  EXPECT_TRUE(trained);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].title, "Error");
  EXPECT_EQ(boxes[1].title, "Notice");
  EXPECT_EQ(boxes[1].text, "This model does not exibit sufficient seperation.");
  // Without feature reduction the training copies go.
  EXPECT_FALSE(fs::exists(sharedCopies(g)));
  EXPECT_TRUE(g.hasntCrashed());
}

// While a step runs, an "Error" box leaves "Main Menu" off, and a second road or step
// started anyway is refused before it changes anything; once the road ends, the
// error's "Main Menu" works.
TEST_F(TrainingRoad, ARunningRoadIsNeitherLeftNorRaced) {
  GUI& g = start();
  g.dct->set("run_CV", 0LL);
  g.dct->set("run_kFold", 0LL);
  g.dct->set("autoDeflateType", std::string("None"));
  std::atomic<bool> inTrain{false}, release{false};
  int trainings = 0;
  std::string copies;
  tp().steps.train = [&](std::shared_ptr<ParamDict> d, const std::string&) {
    copies = d->getString("rootDir") + "tempPreprocessedFiles/";
    ++trainings;
    inTrain = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ofstream(d->getString("modelDir") + "m/converged.txt") << "True\n";
    return std::string();
  };
  walk("m", {rec("s_low_1")}, {rec("s_high_3")});
  ASSERT_TRUE(pumpUntil([&] { return inTrain.load() || !g.hasntCrashed(); }, 20000)) << g.errtxt();
  EXPECT_TRUE(fs::exists(copies + "s_high_3_1.bin"));  // made by the worker before training

  g.errorBox("Incompatible ZEV file");
  EXPECT_FALSE(enabled("trainingDialog.mainMenuButton"));
  const auto files = g.dct->getStringList("classificationFiles");
  const std::string dir = tp().newModelDir;
  boxes.clear();
  g.page("selectHighState").filenames = {rec("s_high_4")};
  tp().readHighStateFiles("selectHighState");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Error");
  EXPECT_EQ(g.windowName, "trainingDialog");
  EXPECT_EQ(g.dct->getStringList("classificationFiles"), files);
  EXPECT_EQ(tp().newModelDir, dir);
  const std::string statFile = t.dir() + "earlier_stat.csv";
  g.dct->set("statFile", statFile);
  tp().crossValidating();  // a second step while one runs
  EXPECT_EQ(listed().at(0), "Cross Validating was not started: another step of the training is still running.");
  EXPECT_EQ(g.dct->getString("statFile"), statFile);  // refused before it changed anything
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();

  release = true;
  ASSERT_TRUE(pumpUntil([&] { return done(); }, 20000)) << g.errtxt();
  EXPECT_EQ(trainings, 1);
  EXPECT_TRUE(enabled("trainingDialog.nextButton"));
  EXPECT_TRUE(enabled("trainingDialog.mainMenuButton"));
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

// Every refusal of the training road ends that road: the next road starts and trains.
// The refusals: recordings of two montages, a model name another run is training, a
// reused feature list that uses one column twice.
TEST_F(TrainingRoad, EveryRefusalEndsItsRoadAndTheNextOneStarts) {
  GUI& g = start();
  g.dct->set("run_CV", 0LL);
  g.dct->set("run_kFold", 0LL);
  g.dct->set("autoDeflateType", std::string("None"));
  int trainings = 0;
  tp().steps.train = [&](std::shared_ptr<ParamDict> d, const std::string&) {
    ++trainings;
    const std::string dir = d->getString("modelDir") + d->getStringList("modalities").at(0) + "/";
    std::ofstream(dir + "model files.txt") << "Low Files\n";
    std::ofstream(dir + "converged.txt") << "True\n";
    return std::string();
  };
  struct Refusal {
    const char* what;
    std::function<void()> arrange, undo;
    std::vector<std::string> low;
    std::string listed;  // in the list's third line
  } refusals[] = {
      {"recordings of two montages",
       [&] {
         auto d = std::make_shared<ParamDict>(*g.dct);
         traintest::writeZev(d, t.dir() + "rec/preprocessedData/zev_s_low_2.bin",
                             {.montage = traintest::headOnlyMontage(), .rows = 6});
       },
       [] {}, {rec("s_low_2")}, "zev_s_low_2.bin"},
      {"a name another run trains", [] {}, [] {}, {rec("s_low_1")}, "Another training of the model \"m\""},
      {"a reused list with a repeated column",
       [&] {
         g.dct->set("useLastFL", 1LL);
         fs::create_directories(g.modelDir + "m");
         writeFileAtomically(g.modelDir + "m/HEADonly_m_featureList.txt", "[3,1,3]\na,b,a\n");
       },
       [&] {
         g.dct->set("useLastFL", 0LL);
         fs::remove_all(g.modelDir + "m");
       },
       {rec("s_low_1")}, "uses column 3 more than once"},
  };
  for (auto& r : refusals) {
    SCOPED_TRACE(r.what);
    r.arrange();
    std::unique_ptr<PrivateModelFolder> other;
    if (std::string(r.what) == "a name another run trains") other = std::make_unique<PrivateModelFolder>(g.modelDir, "m");
    dialogTitles.clear();
    walk("m", r.low, {rec("s_high_3")});
    ASSERT_TRUE(pumpUntil([&] { return done(); }, 30000)) << g.errtxt();
    ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
    const auto l = listed();
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[1], "No model created.");
    EXPECT_NE(l[2].find(r.listed), std::string::npos) << l[2];
    EXPECT_EQ(trainings, 0);
    EXPECT_TRUE(enabled("trainingDialog.nextButton"));
    other.reset();
    r.undo();

    // The next road is not taken for a running one.
    boxes.clear();
    dialogTitles.clear();
    const std::string name = std::string("next") + std::to_string(&r - refusals);
    walk(name, {rec("s_low_1")}, {rec("s_high_3")});
    ASSERT_TRUE(pumpUntil([&] { return done(); }, 30000)) << g.errtxt();
    EXPECT_TRUE(boxes.empty()) << boxes[0].text;
    EXPECT_EQ(trainings, 1);
    EXPECT_TRUE(fs::exists(g.modelDir + name + "/model files.txt"));
    trainings = 0;
  }
}

// A failure of the road's private folder or its locks ends the road with an "Error" box
// naming the reason, never the crash box: the buttons come back, nothing of the road is
// left, and the next road of the same name trains. The failures: "trainingTemp" in the
// models folder is a file (no private folder, no lock), the feature lists or the
// training copies (on the worker thread) meet a full device, the model cannot be moved
// into place.
TEST_F(TrainingRoad, AFailingPrivateFolderEndsTheRoadWithABoxAndTheNextOneTrains) {
  nimbrel::testing::FakeFileOps ops;
  GUI& g = start();
  g.dct->set("run_CV", 0LL);
  g.dct->set("run_kFold", 0LL);
  g.dct->set("autoDeflateType", std::string("None"));
  int trainings = 0;
  tp().steps.train = [&](std::shared_ptr<ParamDict> d, const std::string&) {
    ++trainings;
    const std::string dir = d->getString("modelDir") + "m/";
    std::ofstream(dir + "model files.txt") << "Low Files\n";
    std::ofstream(dir + "converged.txt") << "True\n";
    return std::string();
  };
  const std::string common = g.modelDir + "trainingTemp";
  struct Case {
    const char* what;
    std::function<void()> arrange, undo;
    std::string reason;  // in the box
    int trained;         // before the failure
  } cases[] = {
      {"trainingTemp is a file",
       [&] {
         fs::create_directories(g.modelDir);
         writeFileAtomically(common, "mine\n");
       },
       [&] {
         EXPECT_EQ(readFileText(common), "mine\n");
         fs::remove(common);
       },
       "trainingTemp", 0},
      {"a full device under the feature lists", [&] { ops.full = {"_featureList.txt"}; }, [&] { ops.full.clear(); },
       "No space left on device", 0},
      {"a full device under the copies", [&] { ops.full = {"/tempPreprocessedFiles/"}; }, [&] { ops.full.clear(); },
       "No space left on device", 0},
      {"the model's move refused", [&] { ops.unwritable = {g.modelDir + "m"}; }, [&] { ops.unwritable.clear(); },
       "Read-only file system", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boxes.clear();
    dialogTitles.clear();
    trainings = 0;
    c.arrange();
    walk("m", {rec("s_low_1")}, {rec("s_high_3")});
    ASSERT_TRUE(pumpUntil([&] { return done(); }, 30000)) << g.errtxt();
    ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Error");
    EXPECT_NE(boxes[0].text.find(c.reason), std::string::npos) << boxes[0].text;
    const auto l = listed();
    EXPECT_NE(std::find(l.begin(), l.end(), "No model created."), l.end());
    EXPECT_EQ(trainings, c.trained);
    EXPECT_FALSE(g.anyRoadRunning());
    EXPECT_FALSE(tp().busy());
    EXPECT_TRUE(enabled("trainingDialog.nextButton"));
    EXPECT_TRUE(enabled("trainingDialog.mainMenuButton"));
    EXPECT_FALSE(fs::exists(g.modelDir + "m"));
    EXPECT_EQ(g.dct->getString("modelDir"), g.modelDir);
    c.undo();
    EXPECT_FALSE(fs::exists(common));

    boxes.clear();
    dialogTitles.clear();
    walk("m", {rec("s_low_1")}, {rec("s_high_3")});
    ASSERT_TRUE(pumpUntil([&] { return done(); }, 30000)) << g.errtxt();
    EXPECT_TRUE(boxes.empty()) << boxes[0].text;
    EXPECT_TRUE(fs::exists(g.modelDir + "m/model files.txt"));
    fs::remove_all(g.modelDir + "m");
  }
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

// Outputs that cannot be published beside the model (the statistic file, a validation
// output) end the road as failed, as nimbrel-train exits 1: the list and an "Error" box
// say where the model was published and where each output now lies.
TEST_F(TrainingRoad, OutputsLeftUnpublishedEndTheRoadAsFailedNamingWhereEachLies) {
  nimbrel::testing::FakeFileOps ops;
  GUI& g = start();
  g.dct->set("run_CV", 1LL);
  g.dct->set("run_kFold", 1LL);
  g.dct->set("kFold_k", 3LL);
  g.dct->set("autoDeflateType", std::string("None"));
  std::string statName;
  tp().steps.statsLoop = [&](std::shared_ptr<ParamDict> d) {
    statName = lastPathPart(d->getString("statFile"));
    std::ofstream(d->getString("statFile")) << kStat4;
    return std::string();
  };
  tp().steps.train = [&](std::shared_ptr<ParamDict> d, const std::string&) {
    const std::string dir = d->getString("modelDir") + "m/";
    std::ofstream(dir + "model files.txt") << "Low Files\n";
    std::ofstream(dir + "converged.txt") << "True\n";
    return std::string();
  };
  tp().steps.kFold = [&](std::shared_ptr<ParamDict> d, long long) -> std::variant<double, std::string> {
    std::ofstream(d->getString("classificationDir") + "classifications_v_0.csv") << "validation\n";
    return 75.0;
  };
  const std::string stats = g.dct->getString("statisticDir"), outputs = g.dct->getString("classificationDir");
  ops.unwritable = {stats, outputs};
  walk("m", {rec("s_low_1")}, {rec("s_high_3")});
  ASSERT_TRUE(pumpUntil([&] { return done(); }, 30000)) << g.errtxt();
  ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
  EXPECT_FALSE(g.anyRoadRunning());
  EXPECT_TRUE(enabled("trainingDialog.nextButton"));
  EXPECT_TRUE(fs::exists(g.modelDir + "m/model files.txt"));
  ASSERT_FALSE(statName.empty());

  // Where each output lies now, found on disk.
  auto lying = [&](const std::string& name) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(g.modelDir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == name) return it->path().string();
    return std::string();
  };
  const std::string stat = lying(statName), output = lying("classifications_v_0.csv");
  ASSERT_FALSE(stat.empty());
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(readFileText(stat), kStat4);
  EXPECT_EQ(readFileText(output), "validation\n");
  EXPECT_FALSE(fs::exists(outputs + "classifications_v_0.csv"));

  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Error");
  EXPECT_NE(boxes[0].text.find("The model was published to \"" + g.modelDir + "m/\""), std::string::npos)
      << boxes[0].text;
  const auto l = listed();
  EXPECT_EQ(l.at(0), kDone);
  EXPECT_EQ(std::find(l.begin(), l.end(), "No model created."), l.end());
  for (const std::string& kept : {stat, output}) {
    EXPECT_NE(boxes[0].text.find(kept), std::string::npos) << kept << "\n" << boxes[0].text;
    EXPECT_NE(std::find_if(l.begin(), l.end(), [&](const std::string& line) { return line.find(kept) != std::string::npos; }),
              l.end())
        << kept;
  }
  EXPECT_NE(std::find_if(l.begin(), l.end(),
                         [&](const std::string& line) { return line.find("The model was published to") == 0; }),
            l.end());
}

// A standing "kFoldTemp" that this user cannot replace fails no road that did not ask for
// k-fold validation: the model is published, no box, and one line of the list says so.
TEST_F(TrainingRoad, AKFoldModelThatCannotBeReplacedIsOneLineWithoutKFold) {
  nimbrel::testing::FakeFileOps ops;
  GUI& g = start();
  g.dct->set("run_CV", 0LL);
  g.dct->set("run_kFold", 0LL);
  g.dct->set("autoDeflateType", std::string("None"));
  const std::string kFold = g.modelDir + "kFoldTemp";
  fs::create_directories(kFold);
  std::ofstream(kFold + "/converged.txt") << "older\n";
  tp().steps.train = [&](std::shared_ptr<ParamDict> d, const std::string&) {
    const std::string models = d->getString("modelDir");
    fs::create_directories(models + "kFoldTemp");
    std::ofstream(models + "m/model files.txt") << "Low Files\n";
    std::ofstream(models + "m/converged.txt") << "True\n";
    std::ofstream(models + "kFoldTemp/converged.txt") << "newer\n";
    return std::string();
  };
  ops.unwritable = {kFold};
  ops.refusal = std::errc::permission_denied;
  walk("m", {rec("s_low_1")}, {rec("s_high_3")});
  ASSERT_TRUE(pumpUntil([&] { return done(); }, 30000)) << g.errtxt();
  ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
  EXPECT_TRUE(boxes.empty()) << boxes[0].text;
  EXPECT_TRUE(fs::exists(g.modelDir + "m/model files.txt"));
  EXPECT_EQ(readFileText(kFold + "/converged.txt"), "older\n");
  const auto l = listed();
  EXPECT_EQ(std::count_if(l.begin(), l.end(), [&](const std::string& line) { return line.find(kFold) != std::string::npos; }), 1)
      << ::testing::PrintToString(l);
}

// Anything under the model's name is refused by a box before any work, on the name page
// and again on "Train" (made after the name was read, as when another run published the
// model meanwhile): the page stays, nothing is preprocessed, no private folder is made.
TEST_F(TrainingRoad, ANameTakenInAnyFormIsRefusedBeforeAnyWork) {
  GUI& g = start();
  const std::string elsewhere = t.dir() + "elsewhere/";
  fs::create_directories(elsewhere + "empty");
  fs::create_directories(g.modelDir);
  bool trained = false;
  tp().steps.train = [&](std::shared_ptr<ParamDict>, const std::string&) {
    trained = true;
    return std::string();
  };
  const std::string model = "This model name already exists\nPlease choose another name.";
  struct Case {
    const char* what;
    std::function<void(const std::string& at)> make;
    bool isModel;
  } cases[] = {
      {"an empty folder", [](const std::string& at) { fs::create_directory(at); }, false},
      {"a folder holding a file",
       [](const std::string& at) {
         fs::create_directory(at);
         writeFileAtomically(at + "/notes.txt", "mine\n");
       },
       false},
      {"a file", [](const std::string& at) { writeFileAtomically(at, "mine\n"); }, false},
      {"a link to an empty folder", [&](const std::string& at) { fs::create_directory_symlink(elsewhere + "empty", at); },
       false},
      {"a dangling link", [&](const std::string& at) { fs::create_symlink(elsewhere + "none", at); }, false},
      {"a model", [](const std::string& at) {
         fs::create_directory(at);
         writeFileAtomically(at + "/model files.txt", "Low Files\n");
       },
       true},
  };
  const std::string at = g.modelDir + "m";
  for (const Case& c : cases) {
    for (const bool onTrain : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (onTrain ? " on Train" : " on the name page"));
      boxes.clear();
      dialogTitles.clear();
      tp().setupTraining("root");
      typeName("m");
      answers = {{rec("s_low_1")}, {rec("s_high_3")}};
      if (!onTrain) c.make(at);
      click("createNewModel.nextButton");
      if (onTrain) {
        ASSERT_TRUE(boxes.empty()) << boxes[0].text;
        ASSERT_TRUE(pumpUntil([&] { return dialogTitles.size() == 1; }));
        click("selectLowState.nextButton");
        ASSERT_TRUE(pumpUntil([&] { return dialogTitles.size() == 2; }));
        c.make(at);
        click("selectHighState.nextButton");
      }
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].title, "Error");
      if (c.isModel)
        EXPECT_EQ(boxes[0].text, model);
      else
        EXPECT_EQ(boxes[0].text, "\"" + at + "\" exists already and is no model folder; please choose another name.");
      EXPECT_EQ(g.windowName, onTrain ? "selectHighState" : "createNewModel");
      EXPECT_FALSE(g.anyRoadRunning());
      EXPECT_FALSE(fs::exists(g.modelDir + "trainingTemp"));
      EXPECT_FALSE(fs::exists(t.dir() + "rec/preprocessedData"));
      EXPECT_TRUE(fs::exists(fs::symlink_status(at)));
      fs::remove_all(at);
      g.switchWindow(g.windowName, "root");
    }
  }
  EXPECT_FALSE(trained);
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

// A file dialog's timer acts only while its page is shown: Previous pressed before it
// fires leaves no dialog behind.
TEST_F(TrainingRoad, AFileDialogTimerActsOnlyOnItsOwnPage) {
  GUI& g = start();
  tp().setupTraining("root");
  typeName("m");
  click("createNewModel.nextButton");
  EXPECT_EQ(g.windowName, "selectLowState");
  click("selectLowState.prevButton");
  pump(400);
  EXPECT_TRUE(dialogTitles.empty());
  EXPECT_EQ(g.windowName, "createNewModel");
}

#if defined(NIMBREL_TRAIN_EXE) && !defined(_WIN32)
// The pages' road and nimbrel-train at once on one data root, their inputs sharing file
// names: each model equals the one its road gives alone.
TEST_F(TrainingRoad, ThePagesAndNimbrelTrainAtOnceGiveTheirSoloModels) {
  GUI& g = start();
  g.dct->set("run_CV", 0LL);
  g.dct->set("run_kFold", 1LL);
  g.dct->set("kFold_k", 3LL);
  g.dct->set("autoDeflateType", std::string("None"));
  // The 60 s recordings hold 15 epochs; skipping the default 8 of the second node would
  // leave so few that a random fold can hold too few high-state epochs to train on.
  auto skip = std::make_shared<Record>();
  skip->fields["HEAD"] = 1LL;
  skip->fields["CHU"] = 1LL;
  g.dct->set("nEpochsToSkip", RecordPtr(skip));
  auto d = std::make_shared<ParamDict>(*g.dct);
  const std::string cliLow = traintest::writeZev(d, t.dir() + "cli/zev_s_low_1.bin", {.rows = 24, .state = 0, .seed = 5});
  const std::string cliHigh = traintest::writeZev(d, t.dir() + "cli/zev_s_high_3.bin", {.rows = 24, .state = 1, .seed = 6});
  auto startCli = [&] { return startTrain({"--name", "cli", "--low", cliLow, "--high", cliHigh, "--kfold", "3"}); };
  auto waitCli = [&](pid_t pid) { return waitTrain(pid); };
  auto weights = [&](const std::string& name) {
    std::string bytes;
    for (const char* type : {"HEADonly", "HEADCHU"})
      for (const char* f : {"_Weights.bin", "_featureList.txt"})
        bytes += readFileText(g.modelDir + name + "/" + type + "_" + name + f);
    return bytes;
  };
  // Alone.
  ASSERT_EQ(waitCli(startCli()), 0) << readFileText(t.dir() + "cli.log");
  const std::string cliSolo = weights("cli");
  fs::remove_all(g.modelDir + "cli");
  walk("pages", {rec("s_low_1")}, {rec("s_high_3")});
  ASSERT_TRUE(pumpUntil([&] { return done(); }, 60000)) << g.errtxt();
  const std::string pagesSolo = weights("pages");
  fs::remove_all(g.modelDir + "pages");

  // At once.
  dialogTitles.clear();
  walk("pages", {rec("s_low_1")}, {rec("s_high_3")});
  const pid_t cli = startCli();
  ASSERT_TRUE(pumpUntil([&] { return done(); }, 60000)) << g.errtxt();
  EXPECT_EQ(waitCli(cli), 0) << readFileText(t.dir() + "cli.log");
  ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
  EXPECT_EQ(weights("cli"), cliSolo);
  EXPECT_EQ(weights("pages"), pagesSolo);
  EXPECT_FALSE(fs::exists(g.modelDir + "trainingTemp"));
  EXPECT_FALSE(fs::exists(sharedCopies(g)));
}
// A road that ends in an error lets go of its private folder and its name at once:
// nimbrel-train of that name starts right after, while the pages stay where the error
// left them. The errors: a recording that cannot be preprocessed, "No" to taking the
// montage of the settings for a recording without channel names.
TEST_F(TrainingRoad, ARoadEndedByAnErrorLetsGoOfItsNameAtOnce) {
  GUI& g = start();
  t.write("rec/s_bad_1.csv", "Time (s), EEG_Fz\n0,1\n");
  {
    // The generated recording with its channel names replaced by numbers.
    std::string text = readFileText(rec("s_low_1"));
    const size_t header = text.find("Time (s)");
    const size_t end = text.find('\n', header);
    std::string line = text.substr(header, end - header);
    int n = 0;
    std::string renamed;
    std::istringstream in(line);
    for (std::string col; std::getline(in, col, ',');) {
      const std::string name(trim(col));
      const bool keep = n == 0 || name == "adc_status" || name == "adc_sequence";
      renamed += (n ? "," : "") + (keep ? name : "ch" + std::to_string(n));
      ++n;
    }
    t.write("rec/s_nonames_1.csv", text.substr(0, header) + renamed + text.substr(end));
  }
  struct Case {
    const char* what;
    std::string low;
    bool question;
  } cases[] = {{"a recording that cannot be preprocessed", rec("s_bad_1"), false},
               {"no to the settings' montage", rec("s_nonames_1"), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boxes.clear();
    questions.clear();
    dialogTitles.clear();
    g.dct->set("warnedDataSource", false);
    walk("m", {c.low}, {rec("s_high_3")});
    if (c.question) {
      ASSERT_TRUE(pumpUntil([&] { return !questions.empty(); }, 20000)) << g.errtxt();
      EXPECT_EQ(questions[0], "No Channel Names in File");
      EXPECT_EQ(g.windowName, "root");
    } else {
      ASSERT_TRUE(pumpUntil([&] { return !boxes.empty(); }, 20000)) << g.errtxt();
      EXPECT_EQ(boxes[0].text.find("There was an error preprocessing:\n" + c.low), 0u) << boxes[0].text;
      EXPECT_EQ(g.windowName, "trainingDialog");
    }
    ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
    EXPECT_FALSE(fs::exists(g.modelDir + "trainingTemp"));
    EXPECT_EQ(g.dct->getString("modelDir"), g.modelDir);
    ASSERT_EQ(trainWithProgram("m"), 0) << readFileText(t.dir() + "cli.log");
    EXPECT_TRUE(fs::exists(g.modelDir + "m/model files.txt"));
    fs::remove_all(g.modelDir + "m");
    if (!c.question) click("trainingDialog.mainMenuButton");
    EXPECT_EQ(g.windowName, "root");
  }
}

// The feature-selection window closed by its close box ends the road as a refusal does:
// listed, Next leads on, the private folder and the name go at once, so nimbrel-train
// of that name starts right after.
TEST_F(TrainingRoad, ClosingTheFeatureWindowEndsTheRoad) {
  GUI& g = start();
  g.dct->set("showFeatureListPage", 1LL);
  bool trained = false;
  tp().steps.train = [&](std::shared_ptr<ParamDict>, const std::string&) {
    trained = true;
    return std::string();
  };
  walk("m", {rec("s_low_1")}, {rec("s_high_3")});
  auto shownWindow = [&]() -> QWidget* {
    QWidget* w = tp().featureWindow ? tp().featureWindow->window() : nullptr;
    return w && w->isVisible() ? w : nullptr;
  };
  ASSERT_TRUE(pumpUntil([&] { return shownWindow() != nullptr; }, 30000)) << g.errtxt();
  EXPECT_TRUE(fs::exists(g.modelDir + "trainingTemp"));
  if (QWidget* w = shownWindow()) w->close();
  ASSERT_TRUE(pumpUntil([&] { return done(); }, 10000)) << g.errtxt();
  ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
  const auto l = listed();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[1], "No model created.");
  EXPECT_NE(l[2].find("feature selection window was closed"), std::string::npos) << l[2];
  EXPECT_FALSE(trained);
  EXPECT_FALSE(fs::exists(g.modelDir + "trainingTemp"));
  EXPECT_FALSE(fs::exists(g.modelDir + "m"));
  EXPECT_EQ(g.dct->getString("modelDir"), g.modelDir);
  ASSERT_EQ(trainWithProgram("m"), 0) << readFileText(t.dir() + "cli.log");
  EXPECT_TRUE(fs::exists(g.modelDir + "m/model files.txt"));
  click("trainingDialog.nextButton");
  EXPECT_EQ(g.windowName, "modelSelection");
}
#endif

TEST_F(TrainingRoad, PostErrorListsTheLinesInTheirOwnOrder) {
  GUI& g = start();
  tp().setupTraining("root");
  g.switchWindow("createNewModel", "trainingDialog");
  tp().postError("first\nsecond\n");
  EXPECT_EQ(listed(), (std::vector<std::string>{"first", "second", ""}));
  tp().postError("top");
  EXPECT_EQ(listed()[0], "top");
}

// The whole road with the real trainer and feature reduction: the model folder holds
// the model, its feature lists agree with the epoch vector files' header, and the page
// ends with Next enabled, which leads to the model selection page.
TEST_F(TrainingRoad, TrainsARealModelFromGeneratedRecordingsAndClassifiesWithIt) {
  GUI& g = start();
  g.dct->set("run_CV", 1LL);
  g.dct->set("nLoops", 2LL);
  g.dct->set("run_kFold", 1LL);
  g.dct->set("kFold_k", 3LL);
  walk("demoModel", {rec("s_low_1"), rec("s_low_2")}, {rec("s_high_3"), rec("s_high_4")});
  ASSERT_TRUE(pumpUntil([&] { return done(); }, 60000)) << g.errtxt();
  ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
  const auto l = listed();
  for (const auto& line : l) EXPECT_EQ(line.find("rror"), std::string::npos) << line;
  EXPECT_NE(std::find(l.begin(), l.end(), "Model: demoModel cross validated"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "Model: demoModel"), l.end());
  EXPECT_FALSE(tp().busy());
  const std::string dir = g.modelDir + "demoModel/";
  EXPECT_NE(fileLines(dir + "model files.txt").back().find("3-fold Validation Score = "), std::string::npos);
  EXPECT_TRUE(fs::exists(dir + "model files.txt"));
  EXPECT_TRUE(fs::exists(dir + "HEADonly_demoModel_Weights.bin"));
  // Line 6 of each feature list is the header of the epoch vector files.
  auto d = std::make_shared<ParamDict>(*g.dct);
  OpenZEV zev(t.dir() + "rec/preprocessedData/zev_s_high_4.bin", d, "r", true);
  ASSERT_FALSE(zev.error()) << zev.errorDetail();
  ASSERT_TRUE(zev.featureNames());
  for (const char* type : {"HEADonly", "HEADCHU"}) {
    const auto lines = fileLines(dir + type + "_demoModel_featureList.txt");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[5], *zev.featureNames()) << type;
  }
  // The copies went with the private folder; the statistic file, the validations'
  // outputs and the diagnostic folder were published.
  EXPECT_FALSE(fs::exists(sharedCopies(g)));
  EXPECT_FALSE(fs::exists(g.modelDir + "trainingTemp"));
  EXPECT_FALSE(fs::is_empty(g.dct->getString("statisticDir")));
  EXPECT_TRUE(fs::exists(g.dct->getString("classificationDir") + "classifications_s_low_1_0.csv"));
  EXPECT_TRUE(fs::exists(g.dct->getString("classificationDir") + "classifications_temp_0_1.csv"));
  EXPECT_TRUE(fs::is_directory(g.dct->getString("diagDir") + "demoModel"));
  click("trainingDialog.nextButton");
  EXPECT_EQ(g.windowName, "modelSelection");

  // The new model classifies the recordings: the high-state one scores higher.
  auto c = std::make_shared<ParamDict>(*g.dct);
  c->set("modalities", std::vector<std::string>{g.modelDir + "demoModel"});
  c->set("classificationFiles", std::vector<std::string>{t.dir() + "rec/preprocessedData/zev_s_low_1.bin",
                                                         t.dir() + "rec/preprocessedData/zev_s_high_4.bin"});
  const auto results = OfflineClassifier().classifyFiles(c);
  ASSERT_EQ(results.size(), 2u);
  double mean[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(results[i].problem) << *results[i].problem;
    const ClassificationOutput out = readClassificationOutput(results[i].outputFile);
    ASSERT_GT(out.nRows, 5);
    const auto& v = out.values.models.at("demoModel").at("HEADonly").at("Linearized");
    int n = 0;
    for (double x : v)
      if (std::fabs(x) < 8000) {
        mean[i] += x;
        ++n;
      }
    ASSERT_GT(n, 0);
    mean[i] /= n;
  }
  EXPECT_LT(mean[0], mean[1]);
}

// Closing the program while a recording is being preprocessed lets the recording finish:
// the thread is joined, not stopped, and its epoch vector file is published.
TEST_F(TrainingRoad, ShutDownJoinsARunningPreprocessingThread) {
  GUI& g = start();
  walk("m", {rec("s_low_1")}, {rec("s_high_3")});
  ClassifyPages* q = g.family<ClassifyPages>();
  ASSERT_TRUE(q);
  ASSERT_TRUE(pumpUntil([&] { return q->busy(); }, 5000));
  const std::string models = g.modelDir;
  g.kill();
  gui.reset();  // joins
  EXPECT_TRUE(fs::exists(t.dir() + "rec/preprocessedData/zev_s_low_1.bin"));
  // The road had not ended: no model, no private folder.
  EXPECT_FALSE(fs::exists(models + "m"));
  EXPECT_FALSE(fs::exists(models + "trainingTemp"));
}

// Closing the program while training runs stops the step: nothing of the road is left,
// and a model of that name published meanwhile by another run stays byte for byte.
TEST_F(TrainingRoad, ShutDownDuringTrainingLeavesNothingAndTouchesNoOtherModel) {
  GUI& g = start();
  g.dct->set("run_CV", 1LL);
  g.dct->set("run_kFold", 0LL);
  g.dct->set("autoDeflateType", std::string("None"));
  const std::string models = g.modelDir, temp = sharedCopies(g);
  std::string statFile, otherBytes;
  std::atomic<bool> training{false}, stoppedInside{false};
  tp().steps.statsLoop = [&](std::shared_ptr<ParamDict> d) {
    statFile = d->getString("statFile");
    std::ofstream(statFile) << kStat4;
    return std::string();
  };
  tp().steps.train = [&](std::shared_ptr<ParamDict> d, const std::string&) {
    std::ofstream(d->getString("modelDir") + "m/model files.txt") << "Low Files\n";
    fs::create_directories(models + "m");
    std::ofstream(models + "m/model files.txt") << "Low Files\nanother run's\n";
    otherBytes = readFileText(models + "m/model files.txt");
    training = true;
    for (int i = 0; i < 2000 && !trainingStopRequested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stoppedInside = trainingStopRequested();
    throwIfTrainingStopped();
    return std::string();
  };
  walk("m", {rec("s_low_1")}, {rec("s_high_3")});
  ASSERT_TRUE(pumpUntil([&] { return training.load(); }, 20000)) << g.errtxt();
  g.kill();
  gui.reset();  // stops the step and joins it
  EXPECT_TRUE(stoppedInside);
  EXPECT_EQ(readFileText(models + "m/model files.txt"), otherBytes);
  EXPECT_EQ(std::distance(fs::directory_iterator(models + "m"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(models + "trainingTemp"));
  EXPECT_FALSE(fs::exists(temp + "s_low_1_0.bin"));
  EXPECT_FALSE(fs::exists(temp + "s_high_3_1.bin"));
  EXPECT_FALSE(statFile.empty());
  EXPECT_FALSE(fs::exists(statFile));
}


bool endsInKept(const std::string& to) { return to.size() > 5 && to.compare(to.size() - 5, 5, ".kept") == 0; }

// The statistic file refused by its folder and the kept name refused too: the list and
// the box say where the statistic file lies, and it lies there whole once the road has
// ended; the next road's clean-up keeps it under the kept name and lists that once.
TEST_F(TrainingRoad, AStatisticFileKeptUnderTheRunsNameStaysWhereTheListSays) {
  nimbrel::testing::FailingFileOps ops;
  GUI& g = start();
  g.dct->set("run_CV", 1LL);
  g.dct->set("run_kFold", 0LL);
  g.dct->set("autoDeflateType", std::string("None"));
  tp().steps.statsLoop = [&](std::shared_ptr<ParamDict> d) {
    std::ofstream(d->getString("statFile")) << kStat4;
    return std::string();
  };
  trainAStandIn();
  ops.unwritable = {g.dct->getString("statisticDir")};
  ops.rules.push_back({nimbrel::testing::FailingFileOps::Call::rename, endsInKept, 1, true, std::errc::no_space_on_device});
  walk("m", {rec("s_low_1")}, {rec("s_high_3")});
  ASSERT_TRUE(pumpUntil([&] { return done(); }, 30000)) << g.errtxt();
  ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
  EXPECT_TRUE(fs::exists(g.modelDir + "m/model files.txt"));
  ASSERT_EQ(boxes.size(), 1u);
  const std::string keptAt = quotedAfter(boxes[0].text, "it is kept in ");
  ASSERT_FALSE(keptAt.empty()) << boxes[0].text;
  EXPECT_NE(boxes[0].text.find("could not be made (No space left on device)"), std::string::npos) << boxes[0].text;
  const auto l = listed();
  EXPECT_NE(std::find_if(l.begin(), l.end(), [&](const std::string& line) { return line.find(keptAt) != std::string::npos; }),
            l.end());
  // The road has let go of its folder: what it said is kept is there.
  EXPECT_FALSE(g.anyRoadRunning());
  EXPECT_EQ(readFileText(keptAt), kStat4);

  ops.unwritable.clear();
  ops.rules.clear();
  boxes.clear();
  dialogTitles.clear();
  walk("m2", {rec("s_low_1")}, {rec("s_high_3")});
  ASSERT_TRUE(pumpUntil([&] { return done(); }, 30000)) << g.errtxt();
  EXPECT_TRUE(boxes.empty()) << boxes[0].text;
  const auto next = listed();
  std::vector<std::string> said;
  for (const auto& line : next)
    if (line.find(".kept/") != std::string::npos) said.push_back(line);
  ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(next);
  const std::string keptFolder = quotedAfter(said[0], "is kept in ");
  EXPECT_FALSE(fs::exists(keptAt));
  EXPECT_EQ(readFileText(keptFolder + "data/statistic/" + lastPathPart(keptAt)), kStat4);
}

// Reused feature lists standing under the model's name, the model's move refused, the
// lists' way back refused and the kept name refused: the message says where the lists
// are, and they are there once the road has ended; the next road's clean-up puts them
// back under the model's name and says so.
TEST_F(TrainingRoad, AdoptedListsThatCannotBePutBackStayWhereTheMessageSays) {
  nimbrel::testing::FailingFileOps ops;
  GUI& g = start();
  g.dct->set("run_CV", 0LL);
  g.dct->set("run_kFold", 0LL);
  g.dct->set("autoDeflateType", std::string("None"));
  g.dct->set("useLastFL", 1LL);
  const std::string list = "[1,2]\nf1,f2\n", listFile = g.modelDir + "m/HEADonly_m_featureList.txt";
  fs::create_directories(g.modelDir + "m");
  writeFileAtomically(listFile, list);
  trainAStandIn();
  ops.unwritable = {g.modelDir + "m"};  // the swap, the model's move and the way back
  ops.rules.push_back({nimbrel::testing::FailingFileOps::Call::rename, endsInKept, 1, true, std::errc::no_space_on_device});
  walk("m", {rec("s_low_1")}, {rec("s_high_3")});
  ASSERT_TRUE(pumpUntil([&] { return done(); }, 30000)) << g.errtxt();
  ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
  ASSERT_EQ(boxes.size(), 1u);
  const std::string& text = boxes[0].text;
  EXPECT_NE(text.find("Cannot move the new model"), std::string::npos) << text;
  EXPECT_NE(text.find("could not be put back"), std::string::npos) << text;
  const std::string aside = quotedAfter(text, "they are in ");
  ASSERT_FALSE(aside.empty()) << text;
  EXPECT_FALSE(g.anyRoadRunning());
  EXPECT_EQ(readFileText(aside + "HEADonly_m_featureList.txt"), list) << text;
  EXPECT_FALSE(fs::exists(g.modelDir + "m/model files.txt"));

  ops.unwritable.clear();
  ops.rules.clear();
  boxes.clear();
  dialogTitles.clear();
  g.dct->set("useLastFL", 0LL);
  walk("m2", {rec("s_low_1")}, {rec("s_high_3")});
  ASSERT_TRUE(pumpUntil([&] { return done(); }, 30000)) << g.errtxt();
  EXPECT_TRUE(boxes.empty()) << boxes[0].text;
  const auto l = listed();
  EXPECT_EQ(std::count_if(l.begin(), l.end(),
                          [&](const std::string& line) { return line.find("are back in") != std::string::npos; }),
            1)
      << ::testing::PrintToString(l);
  EXPECT_EQ(readFileText(listFile), list);
  EXPECT_FALSE(fs::exists(aside));
}


// The lock under which "kFoldTemp" is read cannot be taken (a stand-in fails the road's
// first take) on a road that reuses the last feature lists: without k-fold validation the
// road publishes and one line says the k-fold lists were not adopted, naming the lock;
// with it the road ends at once in a box naming the lock and why, and no model is made.
TEST_F(TrainingRoad, AKFoldLockNotTakenLeavesKFoldTempsListsUnread) {
  nimbrel::testing::FailingFileOps ops;
  GUI& g = start();
  g.dct->set("run_CV", 0LL);
  g.dct->set("autoDeflateType", std::string("None"));
  g.dct->set("useLastFL", 1LL);
  trainAStandIn();
  const std::string lock = g.modelDir + "trainingTemp/kfoldtemp.lock";
  for (const long long kFold : {0LL, 1LL}) {
    SCOPED_TRACE(kFold ? "k-fold" : "no k-fold");
    g.dct->set("run_kFold", kFold);
    boxes.clear();
    dialogTitles.clear();
    fs::remove_all(g.modelDir + "m");
    fs::create_directories(g.modelDir + "m");
    writeFileAtomically(g.modelDir + "m/HEADonly_m_featureList.txt", "[1,2]\nf1,f2\n");
    fs::create_directories(g.modelDir + "kFoldTemp");
    writeFileAtomically(g.modelDir + "kFoldTemp/HEADonly_kFoldTemp_featureList.txt", "[3]\nf3\n");
    ops.rules = {{nimbrel::testing::FailingFileOps::Call::lockFile, [&](const std::string& p) { return p == lock; }, 1,
                  false, std::errc::io_error}};
    walk("m", {rec("s_low_1")}, {rec("s_high_3")});
    ASSERT_TRUE(pumpUntil([&] { return done(); }, 30000)) << g.errtxt();
    ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
    EXPECT_GE(ops.rules[0].seen, 1);
    const auto l = listed();
    if (kFold) {
      ASSERT_EQ(boxes.size(), 1u);
      for (const std::string& part : {inQuotes(lock), std::string("Input/output error")})
        EXPECT_NE(boxes[0].text.find(part), std::string::npos) << part << " in " << boxes[0].text;
      EXPECT_NE(std::find(l.begin(), l.end(), "No model created."), l.end());
      EXPECT_FALSE(fs::exists(g.modelDir + "m/model files.txt"));
    } else {
      EXPECT_TRUE(boxes.empty()) << boxes[0].text;
      EXPECT_TRUE(fs::exists(g.modelDir + "m/model files.txt"));
      EXPECT_EQ(std::count_if(l.begin(), l.end(),
                              [&](const std::string& line) {
                                return line.find("were not adopted") != std::string::npos &&
                                       line.find(inQuotes(lock)) != std::string::npos;
                              }),
                1)
          << ::testing::PrintToString(l);
      EXPECT_EQ(std::find(l.begin(), l.end(), "No model created."), l.end());
    }
    EXPECT_EQ(readFileText(g.modelDir + "m/HEADonly_m_featureList.txt"), "[1,2]\nf1,f2\n");
  }
}

#ifndef _WIN32
// Keeps this thread (and the threads it starts) from reading what only the file's owner
// may, as any user but root is kept: root's overriding capabilities dropped while it lives.
class WithoutOverridingReads {
 public:
  WithoutOverridingReads() {
    if (::geteuid() != 0) {
      held_ = true;
      return;
    }
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct now[2];
    std::memcpy(now, saved_, sizeof now);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) now[cap / 32].effective &= ~(1u << (cap % 32));
    dropped_ = held_ = ::syscall(SYS_capset, &header_, now) == 0;
  }
  ~WithoutOverridingReads() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  bool held() const { return held_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false, held_ = false;
};

// A road without k-fold validation reusing the last feature lists, with a "kFoldTemp" list
// this user cannot read (another member's file of mode 0600): the road publishes and
// says once that the k-fold lists were not adopted; that list stays as it was.
TEST_F(TrainingRoad, AKFoldListThisUserCannotReadFailsNoRoadWithoutKFold) {
  GUI& g = start();
  g.dct->set("run_CV", 0LL);
  g.dct->set("run_kFold", 0LL);
  g.dct->set("autoDeflateType", std::string("None"));
  g.dct->set("useLastFL", 1LL);
  fs::create_directories(g.modelDir + "m");
  writeFileAtomically(g.modelDir + "m/HEADonly_m_featureList.txt", "[1,2]\nf1,f2\n");
  const std::string theirs = g.modelDir + "kFoldTemp/HEADonly_kFoldTemp_featureList.txt";
  fs::create_directories(g.modelDir + "kFoldTemp");
  writeFileAtomically(theirs, "[3]\nf3\n");
  ::chmod(theirs.c_str(), 0600);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  WithoutOverridingReads asAnotherUser;
  if (!asAnotherUser.held() || std::ifstream(theirs).good())
    GTEST_SKIP() << "this user reads the file all the same (the system allows no other way)";
  trainAStandIn();
  walk("m", {rec("s_low_1")}, {rec("s_high_3")});
  ASSERT_TRUE(pumpUntil([&] { return done(); }, 30000)) << g.errtxt();
  ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
  EXPECT_TRUE(boxes.empty()) << boxes[0].text;
  EXPECT_TRUE(fs::exists(g.modelDir + "m/model files.txt"));
  EXPECT_EQ(readFileText(g.modelDir + "m/HEADonly_m_featureList.txt"), "[1,2]\nf1,f2\n");
  const auto l = listed();
  EXPECT_EQ(std::count_if(l.begin(), l.end(),
                          [&](const std::string& line) { return line.find("were not adopted") != std::string::npos; }),
            1)
      << ::testing::PrintToString(l);
  EXPECT_EQ(std::find(l.begin(), l.end(), "No model created."), l.end());
  struct stat st {};
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

}  // namespace
