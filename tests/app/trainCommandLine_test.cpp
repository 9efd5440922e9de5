#include "app/trainCommandLine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "models/trainerTestSupport.h"

namespace nimbrel {
namespace {

using namespace traintest;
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

TrainRun run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = trainCommandLine(args, out, err);
  return {status, out.str(), err.str()};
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

}  // namespace
}  // namespace nimbrel
