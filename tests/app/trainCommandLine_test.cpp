#include "app/trainCommandLine.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "config/fakeFileOps.h"
#include "config/messageParts.h"
#include "models/resortFiles.h"
#include "models/trainerTestSupport.h"

#include <fstream>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "config/textUtil.h"

namespace nimbrel {
namespace {

using namespace traintest;
using testing::quotedAfter;
namespace fs = std::filesystem;

ProgramFolder::Overrides roadSettings(const std::string& runCV, const std::string& deflate) {
  return {{"runtimeOptions",
           {{"nEpochsToSkipHEAD", "0"}, {"nEpochsToSkipCHU", "0"}, {"run_CV", runCV}, {"run_kFold", "0"},
            {"nLoops", "2"}, {"trainingFraction", "70.0"}, {"postClassificationAveraging", "1"},
            {"minimumNumberOfDeflatedFeatures", "4"}}},
          {"Nimbrel", {{"autoDeflateType", deflate}, {"deflateArg", "6"}}}};
}

struct TrainRun {
  int status;
  std::string out, err;
  std::vector<std::string> outLines() const {
    std::vector<std::string> l;
    std::istringstream in(out);
    for (std::string s; std::getline(in, s);) l.push_back(s);
    return l;
  }
};

TrainRun run(const std::vector<std::string>& args, const TrainCommandLineHooks& hooks = {}) {
  std::ostringstream out, err;
  const int status = trainCommandLine(args, out, err, hooks);
  return {status, out.str(), err.str()};
}

// Every file and folder under `root`, relative to it.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    out.insert(fs::relative(it->path(), root).string());
  return out;
}

std::set<std::string> added(const std::set<std::string>& before, const std::set<std::string>& after) {
  std::set<std::string> out;
  for (const auto& p : after)
    if (!before.count(p)) out.insert(p);
  return out;
}

std::string joined(const std::set<std::string>& s) {
  std::string t;
  for (const auto& p : s) t += p + "\n";
  return t;
}

// Every path the run printed stands after it: each output line that is a path, and each
// quoted path of its messages but the places something was to go to ("... to \"<path>\"")
// and names said not made; a link counts as standing, as a link.
void expectPrintedPathsExist(const TrainRun& r) {
  std::vector<std::string> paths;
  for (const auto& line : r.outLines())
    if (!line.empty() && line[0] == '/') paths.push_back(line);
  for (size_t at = r.err.find("\"/"); at != std::string::npos; at = r.err.find("\"/", at)) {
    const size_t close = r.err.find('"', at + 1);
    const bool target = at >= 3 && r.err.compare(at - 3, 3, "to ") == 0;
    const bool notMade = r.err.compare(close + 1, 18, " could not be made") == 0;
    if (!target && !notMade) paths.push_back(r.err.substr(at + 1, close - at - 1));
    at = close + 1;
  }
  for (const auto& p : paths) {
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::symlink_status(p, ec))) << p << " printed in\n" << r.out << r.err;
  }
}

TEST(NimbrelTrain, TrainsWithTheDefaultFeatureSelection) {
  ProgramFolder pf(roadSettings("0", "None"));
  auto dct = dictionaryFor(pf);
  const std::string a = writeZev(dct, pf.dir() + "rec/preprocessedData/zev_a.bin", {.rows = 20, .state = 0, .seed = 1});
  const std::string b = writeZev(dct, pf.dir() + "rec/preprocessedData/zev_b.bin", {.rows = 20, .state = 1, .seed = 2});
  const TrainRun r = run({"--name", "m1", "--low", a, "--high", b});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string folder = dct->getString("modelDir") + "m1/";
  EXPECT_EQ(r.outLines().back(), folder);
  const auto mf = readTextLines(folder + "model files.txt");
  ASSERT_GE(mf.size(), 4u);
  EXPECT_EQ(mf[1], a);
  EXPECT_EQ(mf[3], b);
  // The default selection: plain channels off, "-avg" channels and the pair on.
  const auto fl = readTextLines(folder + "HEADCHU_m1_featureList.txt");
  ASSERT_EQ(fl.size(), 6u);
  EXPECT_EQ(fl[2], "0,0,1,1,1");
  EXPECT_EQ(fl[4], "4,25");
  EXPECT_TRUE(fs::exists(dct->getString("modelDir") + "kFoldTemp/HEADonly_kFoldTemp_featureList.txt"));
  EXPECT_EQ(readBinArray(folder + "HEADonly_m1_Weights.bin").rows(), 3 * 70 + 4 + 3);
  EXPECT_EQ(readBinArray(folder + "HEADCHU_m1_Weights.bin").rows(), 3 * 70 + 4 + 3 + 12);
  // The training copies are gone afterwards.
  EXPECT_FALSE(fs::exists(dct->getString("rootDir") + "tempPreprocessedFiles/a_0.bin"));

  // The same name again is refused, in any case.
  const TrainRun again = run({"--name", "M1", "--low", a, "--high", b});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
}

// The inputs are copied as the checks opened and read them: another file put at an
// input's name once the checks are done is not what the model is trained on.
TEST(NimbrelTrain, AnInputIsTrainedOnAsItWasChecked) {
  ProgramFolder pf(roadSettings("0", "None"));
  auto dct = dictionaryFor(pf);
  const std::string a = writeZev(dct, pf.dir() + "rec/preprocessedData/zev_a.bin", {.rows = 20, .state = 0, .seed = 1});
  const std::string b = writeZev(dct, pf.dir() + "rec/preprocessedData/zev_b.bin", {.rows = 20, .state = 1, .seed = 2});
  const std::string c = writeZev(dct, pf.dir() + "rec/other/zev_b.bin", {.rows = 20, .state = 1, .seed = 3});
  const std::string models = dct->getString("modelDir");
  ASSERT_EQ(run({"--name", "m1", "--low", a, "--high", b}).status, 0);
  TrainCommandLineHooks hooks;
  hooks.stepStarted = [&](const std::string& step) {
    if (step == "checked") fs::rename(c, b);
  };
  const TrainRun r = run({"--name", "m2", "--low", a, "--high", b}, hooks);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(fs::exists(c));
  EXPECT_TRUE(readFileText(models + "m2/HEADonly_m2_Weights.bin") == readFileText(models + "m1/HEADonly_m1_Weights.bin"))
      << "trained on what was put at the name after the checks";
  // The file now at the name trains another model.
  ASSERT_EQ(run({"--name", "m3", "--low", a, "--high", b}).status, 0);
  EXPECT_FALSE(readFileText(models + "m3/HEADonly_m3_Weights.bin") == readFileText(models + "m1/HEADonly_m1_Weights.bin"));
}

TEST(NimbrelTrain, RefusalsAndBadCommandLines) {
  ProgramFolder pf(roadSettings("0", "None"));
  auto dct = dictionaryFor(pf);
  const std::string a = writeZev(dct, pf.dir() + "rec/zev_a.bin", {.rows = 6, .state = 0});
  const std::string b = writeZev(dct, pf.dir() + "rec/zev_b.bin", {.rows = 6, .state = 1});
  const std::string damaged = pf.dir() + "rec/zev_c.bin";
  writeFileAtomically(damaged, "not an epoch vector file");
  const std::string modelDir = dct->getString("modelDir");

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {"damaged file", {"--name", "m2", "--low", a, "--high", damaged}, 1, "zev_c.bin"},
      {"name with a folder", {"--name", "../m2", "--low", a, "--high", b}, 1, "\"..\""},
      {"name with a separator", {"--name", "a/b", "--low", a, "--high", b}, 1, "\"/\""},
      {"name with a comma", {"--name", "a,b", "--low", a, "--high", b}, 1, "\",\""},
      {"name with a blank at the end", {"--name", "m2 ", "--low", a, "--high", b}, 1, "blank"},
      {"two copies of one name", {"--name", "m2", "--low", a, a, "--high", b}, 1, "would both become"},
      {"no high file", {"--name", "m2", "--low", a}, 2, "--high"},
      {"no name", {"--low", a, "--high", b}, 2, "--name"},
      {"unknown option", {"--name", "m2", "--low", a, "--high", b, "--fast"}, 2, "--fast"},
      {"bad k", {"--name", "m2", "--low", a, "--high", b, "--kfold", "1"}, 2, "--kfold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TrainRun r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(modelDir + "m2/model files.txt"));
  }
  const TrainRun help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: nimbrel-train", 0), 0u);

  // A training error from the trainer itself: every epoch flagged.
  const NodeLayout head = dct->evProps()->node("HEAD");
  ZevSpec bad{.rows = 4};
  bad.value = [&](long long, long long col) { return col == head.flagstart ? 1.0 : 0.5; };
  const std::string c = writeZev(dct, pf.dir() + "rec/zev_d.bin", bad);
  const std::string e = writeZev(dct, pf.dir() + "rec/zev_e.bin", bad);
  const TrainRun r = run({"--name", "m3", "--low", c, "--high", e});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No valid epochs."), std::string::npos) << r.err;
}

TEST(NimbrelTrain, FullRoadWithCrossValidationReductionAndKFold) {
  ProgramFolder pf(roadSettings("1", "Number of Features"));
  auto dct = dictionaryFor(pf);
  const std::string a = writeZev(dct, pf.dir() + "rec/zev_a.bin", {.rows = 24, .state = 0, .seed = 3});
  const std::string b = writeZev(dct, pf.dir() + "rec/zev_b.bin", {.rows = 24, .state = 1, .seed = 4});
  const TrainRun r = run({"--name", "m1", "--low", a, "--high", b, "--kfold", "3"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const auto lines = r.outLines();
  const std::string folder = dct->getString("modelDir") + "m1/";
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front().rfind(dct->getString("statisticDir") + "stat_", 0), 0u) << lines.front();
  EXPECT_EQ(lines.back(), folder);
  const auto stat = readTextLines(lines.front());
  ASSERT_GE(stat.size(), 5u);
  EXPECT_EQ(stat[0], "HEADonly,m1,MVNPDF,(avg 1)");
  EXPECT_EQ(stat[3].rfind("Model estimation = ,,,", 0), 0u);

  const auto mf = readTextLines(folder + "model files.txt");
  ASSERT_GE(mf.size(), 2u);
  EXPECT_EQ(mf[mf.size() - 2], "Cross Validation Score = " + stat[3].substr(stat[3].rfind(',') + 1));
  EXPECT_EQ(mf.back().rfind("3-fold Validation Score = ", 0), 0u) << mf.back();
  // Six features kept per type, the model retrained on them.
  const auto fl = readTextLines(folder + "HEADCHU_m1_featureList.txt");
  EXPECT_EQ(std::count(fl[0].begin(), fl[0].end(), ','), 5);
  EXPECT_EQ(readBinArray(folder + "HEADCHU_m1_Weights.bin").rows(), 6);
  // Cross-validation left no split folder behind.
  EXPECT_FALSE(fs::exists(dct->getString("classificationDir") + "../trainDir"));
  EXPECT_FALSE(fs::exists(dct->getString("classificationDir") + "../classDir"));
}

// Each refusal comes before any work: exit 1, one line naming the user's own file or
// value, and nothing written anywhere under the data root (models, training copies,
// split, fold and statistic files).
TEST(NimbrelTrain, RefusalsComeFirstAndWriteNothing) {
  ProgramFolder pf(roadSettings("1", "None"));
  auto dct = dictionaryFor(pf);
  const std::string rec = pf.dir() + "rec/";
  const std::string a = writeZev(dct, rec + "zev_a.bin", {.rows = 6, .state = 0});
  const std::string b = writeZev(dct, rec + "zev_b.bin", {.rows = 6, .state = 1});
  const std::string wide = writeZev(dct, rec + "zev_wide.bin", {.rows = 6, .state = 1, .extraColumns = 1});
  const std::string headOnly = writeZev(dct, rec + "zev_ho.bin", {.montage = headOnlyMontage(), .rows = 6});
  const std::string eog = writeZev(dct, rec + "zev_eog.bin", {.heog = "EOG_F7-EOG_F8", .rows = 6, .state = 1});
  const std::string cut = rec + "zev_cut.bin";
  {
    const std::string whole = readFileText(b);
    writeFileAtomically(cut, whole.substr(0, whole.size() - 100));  // a file cut short: its header is whole
  }
  const std::string line6 = featureNameHeader(featureNameSettingsFor(*dct, smallMontage()));
  auto list = [&](const std::string& name, const std::string& text) {
    writeFileAtomically(rec + name, text);
    return rec + name;
  };
  const std::string garbage = list("garbage.txt", std::string("\x01\xff\x7f[\x00]\n", 7));
  const std::string empty = list("empty.txt", "");
  const std::string word = list("word.txt", "[1,two,3]\nf1,f2,f3\n");
  const std::string negative = list("negative.txt", "[1,-2]\nf1,f2\n");
  const std::string beyond = list("beyond.txt", featureListText({1, 999999}, line6));
  const std::string repeated = list("repeated.txt", featureListText({1, 1, 1}, line6));
  fs::create_directories(rec + "folder");
  // A recording where its epoch vector file belongs, and an epoch vector file whose name
  // holds a line end.
  const std::string recording = list("rec.csv", "Time,EEG_Fz,EEG_Cz\n0.000,1.5,2.5\n0.004,1.6,2.4\n");
  const std::string newline = rec + "zev_new\nline.bin";
  fs::copy_file(b, newline);
  const std::string root = dct->getString("rootDir");
  fs::create_directories(dct->getString("modelDir"));

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string named;  // the user's own file or value, in the message
  } cases[] = {
      {"one file for both states", {"--name", "m", "--low", a, "--high", a}, a},
      {"the k-fold scratch name", {"--name", "kFoldTemp", "--low", a, "--high", b}, "kFoldTemp"},
      {"the scratch name in another case", {"--name", "KFOLDTEMP", "--low", a, "--high", b}, "KFOLDTEMP"},
      {"the private folders' name", {"--name", "trainingTemp", "--low", a, "--high", b}, "trainingTemp"},
      {"more folds than epochs", {"--name", "m", "--low", a, "--high", b, "--kfold", "1000"}, "1000"},
      {"a file cut short", {"--name", "m", "--low", a, "--high", cut}, cut},
      {"a folder as a file", {"--name", "m", "--low", rec + "folder", "--high", b}, rec + "folder"},
      {"a missing file", {"--name", "m", "--low", a, "--high", rec + "none.bin"}, rec + "none.bin"},
      {"another layout", {"--name", "m", "--low", a, "--high", wide}, wide},
      {"another montage", {"--name", "m", "--low", a, "--high", headOnly}, headOnly},
      {"other EOG formulas", {"--name", "m", "--low", a, "--high", eog}, eog},
      {"a missing feature list", {"--name", "m", "--low", a, "--high", b, "--features", rec + "no.txt"}, rec + "no.txt"},
      {"a garbage feature list", {"--name", "m", "--low", a, "--high", b, "--features", garbage}, garbage},
      {"an empty feature list", {"--name", "m", "--low", a, "--high", b, "--features", empty}, empty},
      {"a word in a feature list", {"--name", "m", "--low", a, "--high", b, "--features", word}, word},
      {"a negative index", {"--name", "m", "--low", a, "--high", b, "--features", negative}, negative},
      {"an index beyond the vector", {"--name", "m", "--low", a, "--high", b, "--features", beyond}, "999999"},
      {"one index three times", {"--name", "m", "--low", a, "--high", b, "--features", repeated}, repeated},
      {"a recording for an epoch vector file", {"--name", "m", "--low", recording, "--high", b},
       "\"" + recording + "\" is not an epoch vector file; preprocess it first with nimbrel-preprocess"},
      {"a line end in a file name", {"--name", "m", "--low", a, "--high", newline},
       "\"" + rec + "zev_new\\x0aline.bin\": a training input's name may hold no control character"},
  };
  const std::set<std::string> before = tree(root);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TrainRun r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find("tempPreprocessedFiles"), std::string::npos) << r.err;
    EXPECT_EQ(joined(added(before, tree(root))), "");
  }
}

// Anything standing under the model's name is refused before any work, whatever it is,
// also when another run publishes the model after the checks: no training copy, no
// cross-validation, nothing written under the data root, the thing of that name intact.
TEST(NimbrelTrain, ANameTakenInAnyFormIsRefusedBeforeAnyWork) {
  ProgramFolder pf(roadSettings("1", "None"));
  auto dct = dictionaryFor(pf);
  const std::string a = writeZev(dct, pf.dir() + "rec/zev_a.bin", {.rows = 20, .state = 0, .seed = 1});
  const std::string b = writeZev(dct, pf.dir() + "rec/zev_b.bin", {.rows = 20, .state = 1, .seed = 2});
  const std::string root = dct->getString("rootDir");
  const std::string modelDir = dct->getString("modelDir");
  fs::create_directories(modelDir);
  fs::create_directories(pf.dir() + "elsewhere/empty");

  struct Case {
    const char* what;
    std::string entry;  // the name it stands under
    std::function<void(const std::string& at)> make;
    bool afterChecks;
    std::string said;
  } cases[] = {
      {"an empty folder", "m1", [](const std::string& at) { fs::create_directory(at); }, false, "no model folder"},
      {"a folder holding a file", "m1",
       [](const std::string& at) {
         fs::create_directory(at);
         writeFileAtomically(at + "/notes.txt", "mine\n");
       },
       false, "no model folder"},
      {"a file", "m1", [](const std::string& at) { writeFileAtomically(at, "mine\n"); }, false, "no model folder"},
      {"a link to an empty folder", "m1",
       [&](const std::string& at) { fs::create_directory_symlink(pf.dir() + "elsewhere/empty", at); }, false,
       "no model folder"},
      {"a dangling link", "m1", [&](const std::string& at) { fs::create_symlink(pf.dir() + "elsewhere/none", at); },
       false, "no model folder"},
      {"a model of the name in other letters", "M1",
       [](const std::string& at) {
         fs::create_directory(at);
         writeFileAtomically(at + "/model files.txt", "Low Files\n");
       },
       false, "already exists"},
      {"a model published by another run after the checks", "m1",
       [](const std::string& at) {
         fs::create_directory(at);
         writeFileAtomically(at + "/model files.txt", "Low Files\nother\n");
       },
       true, "already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string at = modelDir + c.entry;
    if (!c.afterChecks) c.make(at);
    const std::set<std::string> before = tree(root);
    std::vector<std::string> steps;
    TrainCommandLineHooks hooks;
    hooks.stepStarted = [&](const std::string& step) {
      steps.push_back(step);
      if (c.afterChecks && step == "checked") c.make(at);
    };
    const TrainRun r = run({"--name", "m1", "--low", a, "--high", b}, hooks);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(at), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // Refused before the road's first step.
    EXPECT_EQ(steps, c.afterChecks ? std::vector<std::string>{"checked"} : std::vector<std::string>{});
    std::set<std::string> left = tree(root);
    if (c.afterChecks) {
      EXPECT_EQ(readFileText(at + "/model files.txt"), "Low Files\nother\n");
      left.erase(fs::relative(at, root).string());
      left.erase(fs::relative(at + "/model files.txt", root).string());
      // The run took the name before it found the model: the folder that holds every
      // run's private folder and name lock stays (empty), as for any run.
      left.erase(fs::relative(modelDir + "trainingTemp", root).string());
    }
    EXPECT_EQ(joined(added(before, left)), "");
    EXPECT_TRUE(fs::exists(fs::symlink_status(at)));
    fs::remove_all(at);
  }
}

// A single "HEADonly_" list is used for its type; the other type gets the default
// selection. The published folder names no private folder in any of its files.
TEST(NimbrelTrain, OneTypesListAndTheDefaultForTheOther) {
  ProgramFolder pf(roadSettings("0", "None"));
  auto dct = dictionaryFor(pf);
  const std::string a = writeZev(dct, pf.dir() + "rec/zev_a.bin", {.rows = 20, .state = 0, .seed = 1});
  const std::string b = writeZev(dct, pf.dir() + "rec/zev_b.bin", {.rows = 20, .state = 1, .seed = 2});
  const std::string line6 = featureNameHeader(featureNameSettingsFor(*dct, smallMontage()));
  const std::string mine = featureListText(usedHeadColumns(), line6);
  const std::string listFile = pf.dir() + "rec/HEADonly_mine_featureList.txt";
  writeFileAtomically(listFile, mine);
  const TrainRun r = run({"--name", "m1", "--low", a, "--high", b, "--features", listFile});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string modelDir = dct->getString("modelDir");
  const std::string folder = modelDir + "m1/";
  EXPECT_EQ(readFileText(folder + "HEADonly_m1_featureList.txt"), mine);
  const auto chu = readTextLines(folder + "HEADCHU_m1_featureList.txt");
  ASSERT_EQ(chu.size(), 6u);
  EXPECT_EQ(chu[2], "0,0,1,1,1");  // the default channel boxes
  EXPECT_EQ(readBinArray(folder + "HEADonly_m1_Weights.bin").rows(), static_cast<long>(usedHeadColumns().size()));
  EXPECT_FALSE(fs::exists(modelDir + "trainingTemp"));
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_EQ(readFileText(e.path().string()).find("trainingTemp"), std::string::npos) << e.path();
}

// A run stopped by SIGTERM or SIGHUP at each step leaves nothing: no folder under the
// model's name, no private folder, no copy, split, fold or statistic file. A model of that name that
// appears while the run goes on (another run published it) is left byte for byte.
TEST(NimbrelTrain, AStoppedRunLeavesNothingAndTouchesNoOtherModel) {
  ProgramFolder pf(roadSettings("1", "Number of Features"));
  auto dct = dictionaryFor(pf);
  const std::string a = writeZev(dct, pf.dir() + "rec/zev_a.bin", {.rows = 24, .state = 0, .seed = 3});
  const std::string b = writeZev(dct, pf.dir() + "rec/zev_b.bin", {.rows = 24, .state = 1, .seed = 4});
  const std::string root = dct->getString("rootDir");
  const std::string modelDir = dct->getString("modelDir");
  fs::create_directories(modelDir);
  const std::set<std::string> before = tree(root);
  // A hang-up is taken as a terminal gives it, even when this test was started ignoring it.
  std::signal(SIGHUP, SIG_DFL);

  struct Case {
    const char* what;
    std::string step;  // the step at whose start the signal comes
    long long draw;    // or the random draw during which it comes (0: none)
    bool otherModel;   // another run publishes "m1" meanwhile
    bool equalStates = false;  // the high file holds the low file's epochs
    int sig = SIGTERM;
  } cases[] = {
      {"while the copies are made", "copies", 0, false},
      {"as cross-validation starts", "cross-validation", 0, false},
      {"inside cross-validation, after the first file's split", "", 20, false},
      {"as training starts", "training", 0, true},
      {"as feature reduction starts", "reduction", 0, false},
      {"as k-fold validation starts", "k-fold", 0, true},
      // Cross-validation draws 16 of 24 rows per file and pass (2 x 2 x 16), k-fold then
      // shuffles 24 low epochs before the high ones.
      {"inside k-fold, after the low folds", "", 2 * 2 * 16 + 24 + 5, false},
      {"not stopped, but the name was taken meanwhile", "", 0, true},
      {"refused after work: the two states are equal", "", 0, false, true},
      // A hang-up (the terminal closed) is the same stop.
      {"hung up while the copies are made", "copies", 0, false, false, SIGHUP},
      {"hung up inside cross-validation", "", 20, false, false, SIGHUP},
      {"hung up as k-fold validation starts", "k-fold", 0, true, false, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(modelDir + "m1", ec);
    std::string otherBytes;
    auto publishOther = [&] {
      fs::create_directories(modelDir + "m1");
      writeFileAtomically(modelDir + "m1/model files.txt", "Low Files\nother\n");
      otherBytes = readFileText(modelDir + "m1/model files.txt");
    };
    bool signalled = false;
    TrainCommandLineHooks hooks;
    hooks.stepStarted = [&](const std::string& step) {
      if (c.otherModel && step == "training") publishOther();
      if (!c.step.empty() && step == c.step && !signalled) {
        signalled = true;
        std::raise(c.sig);
      }
    };
    auto draws = std::make_shared<long long>(0);
    auto random = seededRandomIndex(7);
    hooks.random = [&, draws, random](std::size_t n) {
      if (c.draw > 0 && ++*draws == c.draw) {
        signalled = true;
        std::raise(c.sig);
      }
      return random(n);
    };
    if (c.equalStates) fs::copy_file(a, pf.dir() + "rec/zev_same.bin", fs::copy_options::overwrite_existing);
    const TrainRun r = run({"--name", "m1", "--low", a, "--high", c.equalStates ? pf.dir() + "rec/zev_same.bin" : b,
                            "--kfold", "3"},
                           hooks);
    EXPECT_EQ(r.status, 1) << r.out;
    const bool stopped = c.step.size() || c.draw;
    EXPECT_TRUE(signalled || !stopped);
    if (stopped) {
      EXPECT_NE(r.err.find(std::string("stopped by ") + (c.sig == SIGHUP ? "SIGHUP" : "SIGTERM")), std::string::npos)
          << r.err;
      EXPECT_EQ(trainStopSignal(), c.sig);
    } else if (c.equalStates) {
      EXPECT_NE(r.err.find("equal"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find("exists already"), std::string::npos) << r.err;
    }
    std::set<std::string> left = added(before, tree(root));
    if (c.otherModel) {
      EXPECT_EQ(readFileText(modelDir + "m1/model files.txt"), otherBytes);
      EXPECT_EQ(tree(modelDir + "m1"), std::set<std::string>{"model files.txt"});
      left.erase(fs::relative(modelDir + "m1", root).string());
      left.erase(fs::relative(modelDir + "m1/model files.txt", root).string());
    }
    // The validations' classification output files and the builder's diagnostic files
    // are not part of the model.
    EXPECT_EQ(joined(left), "");
  }
}

// A stop that comes once publishing has begun leaves a success: the model in place,
// its folder printed, exit status 0, the late stop told on the error output.
TEST(NimbrelTrain, AStopAfterPublishingLeavesASuccess) {
  ProgramFolder pf(roadSettings("1", "None"));
  auto dct = dictionaryFor(pf);
  const std::string a = writeZev(dct, pf.dir() + "rec/zev_a.bin", {.rows = 20, .state = 0, .seed = 1});
  const std::string b = writeZev(dct, pf.dir() + "rec/zev_b.bin", {.rows = 20, .state = 1, .seed = 2});
  TrainCommandLineHooks hooks;
  hooks.stepStarted = [](const std::string& step) {
    if (step == "printing") std::raise(SIGTERM);
  };
  const TrainRun r = run({"--name", "m1", "--low", a, "--high", b}, hooks);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(trainStopSignal(), 0);
  const std::string folder = dct->getString("modelDir") + "m1/";
  ASSERT_FALSE(r.outLines().empty());
  EXPECT_EQ(r.outLines().back(), folder);
  EXPECT_TRUE(fs::exists(folder + "HEADonly_m1_Weights.bin"));
  EXPECT_TRUE(fs::exists(r.outLines().front())) << r.outLines().front();  // the statistic file
  EXPECT_NE(r.err.find("after the model was published"), std::string::npos) << r.err;
}

// A model name whose files would pass the file system's limit on one name is refused
// before any work, naming the limit.
TEST(NimbrelTrain, AModelNameTooLongForItsFilesIsRefusedFirst) {
  ProgramFolder pf(roadSettings("0", "None"));
  auto dct = dictionaryFor(pf);
  const std::string a = writeZev(dct, pf.dir() + "rec/zev_a.bin", {.rows = 6, .state = 0});
  const std::string b = writeZev(dct, pf.dir() + "rec/zev_b.bin", {.rows = 6, .state = 1});
  const std::string root = dct->getString("rootDir");
  const std::set<std::string> before = tree(root);
  // "HEADonly_" + name + "_LatentVectorSpaceData.csv" alone passes 255 characters here.
  const TrainRun r = run({"--name", std::string(221, 'n'), "--low", a, "--high", b});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("limit of 255"), std::string::npos) << r.err;
  EXPECT_EQ(tree(root), before);
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

// What a cross-validated, k-fold validated run publishes beside the model.
struct Published {
  TrainRun run;
  std::string statPath, statBytes;
  std::map<std::string, std::string> outputs;  // validation output name -> bytes
  std::string modelFolder;
};

// A models folder on another file system (linked from /dev/shm), renames between folders
// refused, and a statistic folder that cannot be written: the statistic file and the
// validations' outputs reach their places byte-identical to a run on one disk, or the
// unpublished one is kept, named and printed, the model published and the exit status 1.
TEST(NimbrelTrain, PublishesOnOtherDisksAndKeepsWhatCannotBePublished) {
  enum class Disk { one, modelsElsewhere, noRenameAcross, statisticUnwritable };
  auto trainOn = [](Disk disk, std::string& skipped) {
    ProgramFolder pf(roadSettings("1", "None"));
    auto dct = dictionaryFor(pf);
    const std::string a = writeZev(dct, pf.dir() + "rec/zev_a.bin", {.rows = 24, .state = 0, .seed = 3});
    const std::string b = writeZev(dct, pf.dir() + "rec/zev_b.bin", {.rows = 24, .state = 1, .seed = 4});
    std::string models = dct->getString("modelDir"), elsewhere;
    if (!models.empty() && models.back() == '/') models.pop_back();
    if (disk == Disk::modelsElsewhere) {
      struct stat shm {}, here {};
      if (::stat("/dev/shm", &shm) != 0 || ::stat(pf.dir().c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
        skipped = "no other file system at /dev/shm";
        return Published{};
      }
      elsewhere = "/dev/shm/" + fs::path(pf.dir()).parent_path().filename().string();
      fs::create_directories(elsewhere);
      fs::create_directories(fs::path(models).parent_path());
      fs::remove_all(models);
      fs::create_directory_symlink(elsewhere, models);
    }
    testing::FakeFileOps ops;
    ops.refuseAcrossFolders = disk == Disk::noRenameAcross;
    if (disk == Disk::statisticUnwritable) ops.unwritable = {dct->getString("statisticDir")};
    TrainCommandLineHooks hooks;
    hooks.random = seededRandomIndex(11);
    Published p;
    p.run = run({"--name", "m1", "--low", a, "--high", b, "--kfold", "3", "--cross-validate"}, hooks);
    expectPrintedPathsExist(p.run);
    const auto lines = p.run.outLines();
    if (lines.size() >= 2) {
      p.statPath = lines.front();
      p.modelFolder = lines.back();
    }
    std::error_code ec;
    if (fs::is_regular_file(p.statPath, ec)) p.statBytes = readFileText(p.statPath);
    for (fs::directory_iterator it(dct->getString("classificationDir"), ec), end; !ec && it != end; it.increment(ec))
      p.outputs[it->path().filename().string()] = readFileText(it->path().string());
    if (disk == Disk::statisticUnwritable) {
      EXPECT_EQ(p.modelFolder, dct->getString("modelDir") + "m1/");
      EXPECT_TRUE(fs::exists(p.modelFolder + "model files.txt"));
      EXPECT_EQ(p.statPath.rfind(dct->getString("modelDir") + "trainingTemp/tmp", 0), 0u) << p.statPath;
      EXPECT_NE(p.run.err.find("Read-only file system"), std::string::npos) << p.run.err;
      EXPECT_NE(p.run.err.find(p.statPath), std::string::npos) << p.run.err;
      EXPECT_NE(p.run.err.find(dct->getString("statisticDir")), std::string::npos) << p.run.err;
      EXPECT_TRUE(fs::is_empty(dct->getString("statisticDir")));
    } else {
      EXPECT_EQ(p.statPath.rfind(dct->getString("statisticDir") + "stat_", 0), 0u) << p.statPath;
      EXPECT_FALSE(fs::exists(dct->getString("modelDir") + "trainingTemp"));
    }
    if (!elsewhere.empty()) fs::remove_all(elsewhere);
    return p;
  };
  std::string skipped;
  const Published one = trainOn(Disk::one, skipped);
  ASSERT_EQ(one.run.status, 0) << one.run.err;
  ASSERT_FALSE(one.statBytes.empty());
  ASSERT_FALSE(one.outputs.empty());
  for (Disk disk : {Disk::modelsElsewhere, Disk::noRenameAcross, Disk::statisticUnwritable}) {
    SCOPED_TRACE(static_cast<int>(disk));
    skipped.clear();
    const Published p = trainOn(disk, skipped);
    if (!skipped.empty()) {
      std::printf("skipped: %s\n", skipped.c_str());
      continue;
    }
    EXPECT_EQ(p.run.status, disk == Disk::statisticUnwritable ? 1 : 0) << p.run.err;
    if (disk != Disk::statisticUnwritable) {
      EXPECT_EQ(p.run.err, "");
    }
    EXPECT_EQ(p.statBytes, one.statBytes);
    EXPECT_EQ(p.outputs, one.outputs);
  }
}

// The standing "kFoldTemp" that this user cannot replace (another member's folder of
// mode 0755 in a shared data root): a run without k-fold validation leaves it as it was,
// says so once and succeeds; a run with it publishes the model, keeps the k-fold model,
// and names the folder, its owner and mode, and what to change.
TEST(NimbrelTrain, AKFoldModelThisUserCannotReplace) {
  ProgramFolder pf(roadSettings("0", "None"));
  auto dct = dictionaryFor(pf);
  const std::string a = writeZev(dct, pf.dir() + "rec/zev_a.bin", {.rows = 24, .state = 0, .seed = 3});
  const std::string b = writeZev(dct, pf.dir() + "rec/zev_b.bin", {.rows = 24, .state = 1, .seed = 4});
  const std::string models = dct->getString("modelDir"), kFold = models + "kFoldTemp";
  ASSERT_EQ(run({"--name", "first", "--low", a, "--high", b}).status, 0);
  const auto before = tree(kFold);
  ASSERT_FALSE(before.empty());
  std::map<std::string, std::string> beforeBytes;
  for (const auto& f : before) beforeBytes[f] = readFileText(kFold + "/" + f);
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);

  testing::FakeFileOps ops;
  ops.unwritable = {kFold};
  ops.refusal = std::errc::permission_denied;
  const TrainRun without = run({"--name", "second", "--low", a, "--high", b});
  EXPECT_EQ(without.status, 0) << without.err;
  EXPECT_EQ(without.outLines().back(), models + "second/");
  EXPECT_EQ(std::count(without.err.begin(), without.err.end(), '\n'), 1) << without.err;
  EXPECT_NE(without.err.find(inQuotes(kFold)), std::string::npos) << without.err;
  EXPECT_NE(without.err.find("Permission denied"), std::string::npos) << without.err;
  for (const auto& [f, bytes] : beforeBytes) EXPECT_EQ(readFileText(kFold + "/" + f), bytes) << f;
  EXPECT_EQ(tree(kFold), before);
  EXPECT_FALSE(fs::exists(models + "trainingTemp"));

  const TrainRun with = run({"--name", "third", "--low", a, "--high", b, "--kfold", "3"});
  EXPECT_EQ(with.status, 1) << with.err;
  EXPECT_TRUE(fs::exists(models + "third/model files.txt"));
  for (const std::string& part : {inQuotes(kFold), std::string("Permission denied"), std::string(me->pw_name),
                                  std::string("(mode 0") , std::string("make it writable for this user, or remove it")})
    EXPECT_NE(with.err.find(part), std::string::npos) << part << " in " << with.err;
  EXPECT_EQ(tree(kFold), before);
  // The k-fold model it made is kept, named in the message.
  const size_t at = with.err.find(".kept/models/kFoldTemp");
  ASSERT_NE(at, std::string::npos) << with.err;
  const size_t open = with.err.rfind('"', at);
  const std::string keptKFold = with.err.substr(open + 1, with.err.find('"', at) - open - 1);
  EXPECT_TRUE(fs::exists(keptKFold + "/HEADonly_kFoldTemp_featureList.txt")) << keptKFold;
  EXPECT_TRUE(fs::exists(keptKFold + "/converged.txt")) << keptKFold;
  expectPrintedPathsExist(without);
  expectPrintedPathsExist(with);
}

// A data root whose models folder is an overlay file system with "kFoldTemp" in its
// lower layer (a container's root): that folder cannot be renamed there, yet trainings
// with and without k-fold validation succeed, and the k-fold model is the one a run on a
// plain disk gives, whole, with nothing beside it.
TEST(NimbrelTrain, TrainsOnAnOverlayFileSystemWithKFoldTempInTheLowerLayer) {
  auto kFoldFiles = [](const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& f : tree(dir)) out[f] = readFileText(dir + "/" + f);
    return out;
  };
  // The plain disk's k-fold model.
  std::map<std::string, std::string> plain;
  {
    ProgramFolder pf(roadSettings("0", "None"));
    auto dct = dictionaryFor(pf);
    const std::string a = writeZev(dct, pf.dir() + "rec/zev_a.bin", {.rows = 24, .state = 0, .seed = 3});
    const std::string b = writeZev(dct, pf.dir() + "rec/zev_b.bin", {.rows = 24, .state = 1, .seed = 4});
    TrainCommandLineHooks hooks;
    hooks.random = seededRandomIndex(11);
    ASSERT_EQ(run({"--name", "m2", "--low", a, "--high", b, "--kfold", "3"}, hooks).status, 0);
    plain = kFoldFiles(dct->getString("modelDir") + "kFoldTemp");
    ASSERT_FALSE(plain.empty());
  }
  ProgramFolder pf(roadSettings("0", "None"));
  auto dct = dictionaryFor(pf);
  const std::string a = writeZev(dct, pf.dir() + "rec/zev_a.bin", {.rows = 24, .state = 0, .seed = 3});
  const std::string b = writeZev(dct, pf.dir() + "rec/zev_b.bin", {.rows = 24, .state = 1, .seed = 4});
  std::string models = dct->getString("modelDir");
  models.pop_back();
  const std::string layers = pf.dir() + "layers/";
  for (const char* d : {"lower/kFoldTemp", "upper", "work"}) fs::create_directories(layers + d);
  writeFileAtomically(layers + "lower/kFoldTemp/converged.txt", "False\n");
  writeFileAtomically(layers + "lower/kFoldTemp/only_in_the_old_one.bin", "old");
  fs::create_directories(models);
  const std::string report = pf.dir() + "report.txt";
  const pid_t child = ::fork();
  if (child == 0) {
    // A mount of its own, seen by nobody else and gone with the process.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    const std::string options = "lowerdir=" + layers + "lower,upperdir=" + layers + "upper,workdir=" + layers + "work";
    if (::mount("overlay", models.c_str(), "overlay", 0, options.c_str()) != 0) ::_exit(77);
    std::ofstream out(report);
    // Where the folder cannot be renamed at all.
    if (::rename((models + "/kFoldTemp").c_str(), (models + "/aside").c_str()) == 0 || errno != EXDEV) out << "renamable\n";
    TrainCommandLineHooks hooks;
    hooks.random = seededRandomIndex(11);
    const TrainRun without = run({"--name", "m1", "--low", a, "--high", b}, hooks);
    out << "without " << without.status << " " << without.err.size() << "\n" << without.err;
    const TrainRun with = run({"--name", "m2", "--low", a, "--high", b, "--kfold", "3"}, hooks);
    out << "with " << with.status << " " << with.err.size() << "\n" << with.err;
    // The settings copies and "model files.txt" name this run's own folders.
    const std::set<std::string> namesFolders = {"Nimbrel.ini", "Nimbrel_defaults.ini", "model files.txt"};
    for (const auto& [f, bytes] : kFoldFiles(models + "/kFoldTemp"))
      out << "kfold " << (namesFolders.count(f) || (plain.count(f) && plain.at(f) == bytes) ? "same " : "other ") << f << "\n";
    for (const auto& e : fs::directory_iterator(models)) out << "beside " << e.path().filename().string() << "\n";
    out.close();
    ::umount(models.c_str());
    ::_exit(out ? 0 : 3);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no overlay file system can be mounted here";
  ASSERT_EQ(WEXITSTATUS(st), 0);
  const std::string text = readFileText(report);
  EXPECT_EQ(text.find("renamable"), std::string::npos) << text;
  EXPECT_NE(text.find("without 0 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("with 0 0\n"), std::string::npos) << text;
  std::set<std::string> files, beside;
  for (const auto& line : readTextLines(report)) {
    if (line.rfind("kfold ", 0) == 0) {
      EXPECT_EQ(line.rfind("kfold same ", 0), 0u) << line;
      files.insert(line.substr(line.find(' ', 6) + 1));
    }
    if (line.rfind("beside ", 0) == 0) beside.insert(line.substr(7));
  }
  std::set<std::string> plainFiles;
  for (const auto& [f, bytes] : plain) plainFiles.insert(f);
  EXPECT_EQ(files, plainFiles);
  EXPECT_EQ(beside, (std::set<std::string>{"kFoldTemp", "m1", "m2"}));
}

// A full disk while the training copies are made is named as such, with the file.
TEST(NimbrelTrain, AFullDiskIsNamedWithTheFile) {
  ProgramFolder pf(roadSettings("0", "None"));
  auto dct = dictionaryFor(pf);
  const std::string a = writeZev(dct, pf.dir() + "rec/zev_a.bin", {.rows = 20, .state = 0, .seed = 1});
  const std::string b = writeZev(dct, pf.dir() + "rec/zev_b.bin", {.rows = 20, .state = 1, .seed = 2});
  testing::FakeFileOps ops;
  ops.full = {"/tempPreprocessedFiles/"};  // where the training copies are made
  const TrainRun r = run({"--name", "m1", "--low", a, "--high", b});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(a), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Input/output error"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dct->getString("modelDir") + "m1"));
}


// An input/output error at the flush of the models folder right after the model's
// rename: the model took its name and the line says so (never "Cannot move"), the
// statistic file is still published, and the run ends as failed.
TEST(NimbrelTrain, AModelsFolderThatCannotBeFlushedAfterTheModelsRenameIsToldAsSuch) {
  ProgramFolder pf(roadSettings("1", "None"));
  auto dct = dictionaryFor(pf);
  const std::string a = writeZev(dct, pf.dir() + "rec/zev_a.bin", {.rows = 24, .state = 0, .seed = 3});
  const std::string b = writeZev(dct, pf.dir() + "rec/zev_b.bin", {.rows = 24, .state = 1, .seed = 4});
  const std::string models = dct->getString("modelDir");
  testing::FailingFileOps ops;
  ops.failFlushAfterRenameTo = [&](const std::string& to) { return to == models + "m1"; };
  const TrainRun r = run({"--name", "m1", "--low", a, "--high", b, "--cross-validate"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(ops.failures.load(), 1);
  EXPECT_NE(r.err.find("The model " + inQuotes(models + "m1/") + " took its name, but its folder could not be flushed: "
                       "Input/output error"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Cannot move"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(models + "m1/model files.txt"));
  const auto lines = r.outLines();
  ASSERT_GE(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines.back(), models + "m1/");
  EXPECT_EQ(lines.front().rfind(dct->getString("statisticDir") + "stat_", 0), 0u) << lines.front();
  EXPECT_GE(readTextLines(lines.front()).size(), 4u);
  EXPECT_FALSE(fs::exists(models + "trainingTemp"));
}

// The statistic folder refuses the statistic file and the kept name is refused too (a
// full device may refuse the longer name): the file stays whole where the message says,
// after the run too, and the next run's clean-up keeps it under the kept name and says so.
TEST(NimbrelTrain, AStatisticFileKeptUnderTheRunsNameStaysWhereTheMessageSays) {
  ProgramFolder pf(roadSettings("1", "None"));
  auto dct = dictionaryFor(pf);
  const std::string a = writeZev(dct, pf.dir() + "rec/zev_a.bin", {.rows = 24, .state = 0, .seed = 3});
  const std::string b = writeZev(dct, pf.dir() + "rec/zev_b.bin", {.rows = 24, .state = 1, .seed = 4});
  const std::string models = dct->getString("modelDir");
  std::string keptAt, bytes;
  {
    testing::FailingFileOps ops;
    ops.unwritable = {dct->getString("statisticDir")};
    ops.rules.push_back({testing::FailingFileOps::Call::rename,
                         [](const std::string& to) { return to.size() > 5 && to.compare(to.size() - 5, 5, ".kept") == 0; },
                         1, true, std::errc::no_space_on_device});
    const TrainRun r = run({"--name", "m1", "--low", a, "--high", b, "--cross-validate"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(fs::exists(models + "m1/model files.txt"));
    keptAt = quotedAfter(r.err, "it is kept in ");
    ASSERT_FALSE(keptAt.empty()) << r.err;
    EXPECT_EQ(keptAt.find(".kept"), std::string::npos) << keptAt;
    EXPECT_NE(r.err.find("could not be made (No space left on device)"), std::string::npos) << r.err;
    EXPECT_EQ(r.outLines().front(), keptAt);
    bytes = readFileText(keptAt);
    EXPECT_GE(readTextLines(keptAt).size(), 4u);
    expectPrintedPathsExist(r);
  }
  EXPECT_EQ(readFileText(keptAt), bytes);
  const TrainRun next = run({"--name", "m2", "--low", a, "--high", b});
  EXPECT_EQ(next.status, 0) << next.err;
  const std::string keptFolder = quotedAfter(next.err, "is kept in ");
  ASSERT_NE(keptFolder.find(".kept/"), std::string::npos) << next.err;
  EXPECT_EQ(std::count(next.err.begin(), next.err.end(), '\n'), 1) << next.err;
  EXPECT_FALSE(fs::exists(keptAt));
  EXPECT_EQ(readFileText(keptFolder + "data/statistic/" + lastPathPart(keptAt)), bytes);
  expectPrintedPathsExist(next);
}


// The run's own private folder under the models folder (the one run folder there).
std::string runFolderIn(const std::string& models) {
  std::error_code ec;
  for (fs::directory_iterator it(models + "trainingTemp", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory() && it->path().extension() != ".kept") return it->path().string() + "/";
  return {};
}

// The lock under which "kFoldTemp" is replaced cannot be taken (a stand-in fails it): a
// run without k-fold validation publishes and says once that no k-fold folder was made,
// naming the lock and why; one with --kfold publishes the model but fails,
// naming the lock, and keeps its k-fold model where the message says.
TEST(NimbrelTrain, AKFoldLockNotTakenIsNamed) {
  for (const bool kFold : {false, true}) {
    SCOPED_TRACE(kFold ? "--kfold" : "no k-fold");
    ProgramFolder pf(roadSettings("0", "None"));
    auto dct = dictionaryFor(pf);
    const std::string a = writeZev(dct, pf.dir() + "rec/zev_a.bin", {.rows = 24, .state = 0, .seed = 3});
    const std::string b = writeZev(dct, pf.dir() + "rec/zev_b.bin", {.rows = 24, .state = 1, .seed = 4});
    const std::string models = dct->getString("modelDir"), lock = models + "trainingTemp/kfoldtemp.lock";
    testing::FailingFileOps ops;
    ops.rules.push_back({testing::FailingFileOps::Call::lockFile, [&](const std::string& path) { return path == lock; },
                         1, true, std::errc::io_error});
    std::vector<std::string> args = {"--name", "m1", "--low", a, "--high", b};
    if (kFold) args.insert(args.end(), {"--kfold", "3"});
    const TrainRun r = run(args);
    EXPECT_EQ(r.status, kFold ? 1 : 0) << r.err;
    EXPECT_GT(ops.failures.load(), 0);
    EXPECT_TRUE(fs::exists(models + "m1/model files.txt"));
    EXPECT_EQ(r.outLines().back(), models + "m1/");
    EXPECT_FALSE(fs::exists(models + "kFoldTemp"));
    for (const std::string& part : {inQuotes(lock), std::string("Input/output error")})
      EXPECT_NE(r.err.find(part), std::string::npos) << part << " in " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), kFold ? 2 : 1) << r.err;
    if (kFold) {
      const std::string kept = quotedAfter(r.err, "it is kept in ");
      EXPECT_TRUE(fs::exists(kept + "/HEADonly_kFoldTemp_featureList.txt")) << r.err;
    }
    expectPrintedPathsExist(r);
  }
}

// While the run publishes, listing its statistic folder fails: the statistic file is
// that output's failure, named with the reason, kept where the message says; the path
// printed for it is that place, and the model is published.
TEST(NimbrelTrain, AListingErrorWhilePublishingIsNamedAndItsFilesKeptWhereTheMessageSays) {
  ProgramFolder pf(roadSettings("1", "None"));
  auto dct = dictionaryFor(pf);
  const std::string a = writeZev(dct, pf.dir() + "rec/zev_a.bin", {.rows = 24, .state = 0, .seed = 3});
  const std::string b = writeZev(dct, pf.dir() + "rec/zev_b.bin", {.rows = 24, .state = 1, .seed = 4});
  const std::string models = dct->getString("modelDir");
  testing::FailingFileOps ops;
  ops.rules.push_back({testing::FailingFileOps::Call::listFolder,
                       [](const std::string& path) {
                         return path.size() > 16 && path.compare(path.size() - 16, 16, "/data/statistic/") == 0;
                       },
                       1, false, std::errc::io_error});
  const TrainRun r = run({"--name", "m1", "--low", a, "--high", b, "--cross-validate"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(ops.failures.load(), 1);
  EXPECT_TRUE(fs::exists(models + "m1/model files.txt"));
  EXPECT_NE(r.err.find("Cannot publish the statistic files to " + inQuotes(dct->getString("statisticDir")) +
                       ": their folder could not be listed (Input/output error)"),
            std::string::npos)
      << r.err;
  const std::string kept = quotedAfter(r.err, "they are kept in ");
  ASSERT_NE(kept.find(".kept/data/statistic"), std::string::npos) << r.err;
  const auto lines = r.outLines();
  ASSERT_GE(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines.front().rfind(kept + "/stat_", 0), 0u) << lines.front();
  EXPECT_GE(readTextLines(lines.front()).size(), 4u);
  EXPECT_EQ(lines.back(), models + "m1/");
  EXPECT_TRUE(fs::is_empty(dct->getString("statisticDir")));
  expectPrintedPathsExist(r);
}

// The run's "data/statistic" is put aside and replaced by a link to someone's folder as
// publishing begins: nothing of the linked folder moves, the run names the link and fails
// once the model is published, and prints no statistic path that is not there.
TEST(NimbrelTrain, AStatisticFolderSwappedForALinkMovesNothingBehindIt) {
  ProgramFolder pf(roadSettings("1", "None"));
  auto dct = dictionaryFor(pf);
  const std::string a = writeZev(dct, pf.dir() + "rec/zev_a.bin", {.rows = 24, .state = 0, .seed = 3});
  const std::string b = writeZev(dct, pf.dir() + "rec/zev_b.bin", {.rows = 24, .state = 1, .seed = 4});
  const std::string models = dct->getString("modelDir"), theirs = pf.dir() + "someone/";
  fs::create_directories(theirs + "notes");
  writeFileAtomically(theirs + "stat_20990101_000000.csv", "theirs 1\n");
  writeFileAtomically(theirs + "notes/plan.txt", "theirs 2\n");
  const auto before = tree(theirs);
  std::string link;
  TrainCommandLineHooks hooks;
  hooks.stepStarted = [&](const std::string& step) {
    if (step != "publishing") return;
    link = runFolderIn(models) + "data/statistic";
    fs::rename(link, link + ".aside");
    fs::create_directory_symlink(theirs, link);
  };
  const TrainRun r = run({"--name", "m1", "--low", a, "--high", b, "--cross-validate"}, hooks);
  ASSERT_FALSE(link.empty());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(fs::exists(models + "m1/model files.txt"));
  EXPECT_EQ(tree(theirs), before);
  EXPECT_EQ(readFileText(theirs + "stat_20990101_000000.csv"), "theirs 1\n");
  EXPECT_TRUE(fs::is_empty(dct->getString("statisticDir")));
  EXPECT_NE(r.err.find("is a link, which is not followed; nothing behind it was moved"), std::string::npos) << r.err;
  const auto lines = r.outLines();
  ASSERT_EQ(lines.size(), 3u) << r.out;  // the estimate's two lines, then the model
  EXPECT_NE(lines.front().rfind("Model: m1", 0), std::string::npos) << r.out;
  EXPECT_EQ(lines.back(), models + "m1/");
  expectPrintedPathsExist(r);
}

}  // namespace
}  // namespace nimbrel
