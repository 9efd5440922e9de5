/*
 * Tests feature reduction in two layers: the threshold and keep rules on hand-made magnitudes,
 * then TrainClassifier::deflate on a small model trained on disk. deflateThreshold turns
 * magnitudes in descending order into a cut-off, and deflateKeep applies that cut-off to the same
 * magnitudes in list order. The model tests build on TrainedModel, which writes recordings,
 * trains, and leaves a model folder ready. They read lists and weights before calling deflate,
 * because a successful call rewrites them. Refusals come back as text and leave both feature lists
 * as they were, while a missing weights file throws.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>

#include "config/sharedFiles.h"
#include "models/trainer.h"
#include "models/trainerTestSupport.h"

namespace nimbrel {
namespace {

using namespace traintest;
namespace fs = std::filesystem;

std::vector<double> sortedDown(std::vector<double> v) {
  std::sort(v.begin(), v.end(), std::greater<>());
  return v;
}

// Cases from the description of the reduction, worked by hand.
TEST(Deflate, ThresholdAndMinimumRuleTable) {
  struct Case {
    const char* what;
    std::vector<double> mags;  // in list order
    std::string method;
    double arg;
    // When the cut-off leaves fewer than this many features, one more than this number is kept:
    // with 0.9, 0.1, 0.8, 0.2, a cut-off of 0.85 and a minimum of 2, only 0.9 passes, so the three
    // largest stay, at positions 0, 2 and 3.
    long long minNum;
    std::vector<size_t> kept;
  } cases[] = {
      {"three features, a tie below the third", {0.5, 0.4, 0.4, 0.1}, "Number of Features", 3, 0, {0, 1, 2}},
      {"ties with the threshold stay", {0.5, 0.4, 0.4, 0.4}, "Number of Features", 3, 0, {0, 1, 2, 3}},
      {"the argument is truncated", {0.5, 0.4, 0.3, 0.1}, "Number of Features", 2.9, 0, {0, 1}},
      {"more features asked than listed", {0.5, 0.4}, "Number of Features", 7, 0, {0, 1}},
      {"percentage: squares 0.6, 0.25, 0.1, 0.05 reach 0.9 at the third",
       {std::sqrt(0.1), std::sqrt(0.6), std::sqrt(0.05), std::sqrt(0.25)}, "Percentage of Weights Power", 0.9, 0,
       {0, 1, 3}},
      {"weights threshold", {0.05, 0.3, 0.2, 0.01}, "Weights Threshold", 0.2, 0, {1, 2}},
      {"argument 0 removes nothing", {0.05, 0.3, 0.2}, "Number of Features", 0, 0, {0, 1, 2}},
      {"argument 0, any method", {0.05, 0.3, 0.2}, "Percentage of Weights Power", 0, 0, {0, 1, 2}},
      {"minimum 5 with 2 left keeps the 6 largest",
       {0.9, 0.1, 0.8, 0.2, 0.7, 0.3, 0.6, 0.4, 0.5, 0.05}, "Number of Features", 2, 5, {0, 2, 4, 6, 7, 8}},
      {"minimum rule with a weights threshold", {0.9, 0.1, 0.8, 0.2}, "Weights Threshold", 0.85, 2, {0, 2, 3}},
      {"minimum at or above the count keeps all", {0.9, 0.1, 0.8}, "Weights Threshold", 0.85, 3, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The two calls need different orders: the threshold is found on the sorted copy, while the
    // keep step takes the original order, since its result is positions in the feature list.
    const DeflateThreshold t = deflateThreshold(sortedDown(c.mags), c.method, c.arg);
    ASSERT_EQ(t.error, "");
    EXPECT_EQ(deflateKeep(c.mags, t.threshold, c.minNum), c.kept);
  }
  EXPECT_EQ(deflateThreshold({0.5}, "Percentage of Weights Power", 1.0).error,
            "When using the percentage option, the\nentry box value must be less than 1");
  // A refused argument is reported through the error text, not by an exception; negative values
  // and an unknown method name are refused as well.
  EXPECT_FALSE(deflateThreshold({0.5}, "Percentage of Weights Power", -0.2).error.empty());
  EXPECT_FALSE(deflateThreshold({0.5}, "Number of Features", -3).error.empty());
  EXPECT_FALSE(deflateThreshold({0.5}, "Largest", 2).error.empty());
}

struct TrainedModel {
  explicit TrainedModel(const ProgramFolder::Overrides& o) : pf(o), dct(dictionaryFor(pf)) {
    const std::string dir = pf.dir() + "rec/";
    const std::string a = writeZev(dct, dir + "zev_a.bin", {.rows = 12, .state = 0, .seed = 11});
    const std::string b = writeZev(dct, dir + "zev_b.bin", {.rows = 12, .state = 1, .seed = 12});
    const std::string temp = dct->getString("rootDir") + "tempPreprocessedFiles/";
    fs::create_directories(temp);
    // The copies end in the state each recording was written with, 0 for a and 1 for b, and
    // setTraining maps each copy's bare name back to the recording it came from.
    fs::copy_file(a, temp + "a_0.bin");
    fs::copy_file(b, temp + "b_1.bin");
    setTraining(*dct, {temp + "a_0.bin", temp + "b_1.bin"}, {"m1"}, {{"a_0.bin", a}, {"b_1.bin", b}});
    writeSmallFeatureLists(*dct, "m1");
    folder = dct->getString("modelDir") + "m1/";
    TrainClassifier tc(dct);
    // Thrown because gtest's fatal assertions cannot be used in a constructor; the exception fails
    // the test before it works on a half-made model.
    if (tc.train() != "") throw std::runtime_error("the fixture model does not train");
  }
  // Reads the file afresh on each call, so the same call before and after deflate shows what
  // changed on disk.
  std::vector<std::string> list(const char* type) const { return readTextLines(folder + type + "_m1_featureList.txt"); }
  // Must stay declared ahead of dct: members are initialised in declaration order, and dct is
  // built from pf.
  ProgramFolder pf;
  std::shared_ptr<ParamDict> dct;
  std::string folder;
};

ProgramFolder::Overrides deflateSettings(const std::string& method, const std::string& arg, const std::string& renorm,
                                         const std::string& minNum) {
  return {{"runtimeOptions",
           {{"nEpochsToSkipHEAD", "0"}, {"nEpochsToSkipCHU", "0"}, {"renormDeflationWeights", renorm},
            {"minimumNumberOfDeflatedFeatures", minNum}}},
          {"Nimbrel", {{"autoDeflateType", method}, {"deflateArg", arg}}}};
}

// The positions of the n largest magnitudes, in list order.
std::vector<size_t> largest(const std::vector<double>& mags, size_t n) {
  std::vector<size_t> idx(mags.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](size_t x, size_t y) { return mags[x] > mags[y]; });
  idx.resize(n);
  std::sort(idx.begin(), idx.end());
  return idx;
}

TEST(Deflate, KeepsTheHeaviestFeaturesAndRetrains) {
  TrainedModel m(deflateSettings("Number of Features", "3", "0", "0"));
  const auto before = m.list("HEADCHU");
  // Read before deflate, since retraining replaces this file with one of three rows. Row j belongs
  // to the j-th entry of the feature list.
  const Eigen::MatrixXd W = readBinArray(m.folder + "HEADCHU_m1_Weights.bin");
  std::vector<double> mags;
  for (Eigen::Index j = 0; j < W.rows(); ++j) mags.push_back(std::abs(W(j, 0)));
  const std::string modelFiles = readFileText(m.folder + "model files.txt");

  TrainClassifier tc(m.dct);
  ASSERT_EQ(tc.deflate(m.folder), "");
  const auto after = m.list("HEADCHU");
  const auto cols = parseFeatureListLines(before[0], before[1]);
  std::string want1 = "[", want2;
  for (size_t k : largest(mags, 3)) {
    // The positions in the weights file are translated to column numbers through the old list.
    // want1 already holds the bracket, so its separator test is size above 1, where want2 tests
    // for empty.
    want1 += (want1.size() > 1 ? "," : "") + std::to_string(cols->indices[k]);
    want2 += (want2.empty() ? "" : ",") + cols->names[k];
  }
  EXPECT_EQ(after[0], want1 + "]");
  EXPECT_EQ(after[1], want2);
  // Only the index and name lines shrink; the other four lines of the list must survive the
  // rewrite unchanged.
  for (size_t l = 2; l < 6; ++l) EXPECT_EQ(after[l], before[l]);
  // Three weight rows in both types show that the model was trained again on the shortened lists,
  // not just that the lists were edited.
  EXPECT_EQ(readBinArray(m.folder + "HEADCHU_m1_Weights.bin").rows(), 3);
  EXPECT_EQ(readBinArray(m.folder + "HEADonly_m1_Weights.bin").rows(), 3);
  EXPECT_EQ(readFileText(m.folder + "model files.txt"), modelFiles);
  EXPECT_EQ(tc.modalities(), std::vector<std::string>{"m1"});
  EXPECT_EQ(tc.featureColumns("HEADCHU", "m1").size(), 3u);
}

TEST(Deflate, RenormalisedWeightsAndArgumentZero) {
  TrainedModel m(deflateSettings("Number of Features", "2", "1", "0"));
  const Eigen::MatrixXd W = readBinArray(m.folder + "HEADonly_m1_Weights.bin");
  const Eigen::MatrixXd nv = readBinArray(m.folder + "HEADonly_m1_NormVector.bin");
  std::vector<double> mags;
  double len = 0;
  // With renormalisation on, each weight is divided by its norm entry before ranking, which can
  // change the order: weights 3 and 4 with norms 1 and 2 become 3 and 2. The whole sum of squares
  // is needed before any magnitude can be scaled to unit length, hence two loops.
  for (Eigen::Index j = 0; j < W.rows(); ++j) len += std::pow(W(j, 0) / nv(0, j), 2);
  for (Eigen::Index j = 0; j < W.rows(); ++j) mags.push_back(std::abs(W(j, 0) / nv(0, j)) / std::sqrt(len));
  const auto before = m.list("HEADonly");
  const auto cols = parseFeatureListLines(before[0], before[1]);
  TrainClassifier tc(m.dct);
  ASSERT_EQ(tc.deflate(m.folder), "");
  std::string want = "[";
  for (size_t k : largest(mags, 2)) want += (want.size() > 1 ? "," : "") + std::to_string(cols->indices[k]);
  EXPECT_EQ(m.list("HEADonly")[0], want + "]");

  // Argument 0: the same lists are written back and the model retrained.
  TrainedModel z(deflateSettings("Weights Threshold", "0", "1", "0"));
  const auto b2 = z.list("HEADCHU");
  // Removed so that its presence afterwards proves a new training run; the unchanged lists alone
  // could not show one.
  fs::remove(z.folder + "converged.txt");
  TrainClassifier tz(z.dct);
  ASSERT_EQ(tz.deflate(z.folder), "");
  EXPECT_EQ(z.list("HEADCHU"), b2);
  EXPECT_TRUE(fs::exists(z.folder + "converged.txt"));  // written again by the retraining
  // A missing weights file is a failure of the caller's set-up.
  fs::remove(z.folder + "HEADCHU_m1_Weights.bin");
  TrainClassifier tm(z.dct);
  EXPECT_THROW(tm.deflate(z.folder), std::runtime_error);
}

TEST(Deflate, RefusalsLeaveTheListsAlone) {
  // A percentage of 1.0 is refused only when deflate runs, so the fixture can still train with it.
  // The message names HEADonly, the first type handled.
  TrainedModel m(deflateSettings("Percentage of Weights Power", "1.0", "1", "0"));
  const auto only = m.list("HEADonly"), chu = m.list("HEADCHU");
  {
    TrainClassifier tc(m.dct);
    EXPECT_EQ(tc.deflate(m.folder),
              "HEADonly feature reduction: When using the percentage option, the\nentry box value must be less than 1");
  }
  {
    TrainClassifier tc(m.dct);
    EXPECT_EQ(tc.deflate("m1/"), "Cannot determine modality");
  }
  // The refused argument is still in force for the next call, yet the missing file is what gets
  // reported: the file is opened before the argument is checked.
  fs::rename(m.folder + "model files.txt", m.folder + "kept.txt");
  {
    TrainClassifier tc(m.dct);
    EXPECT_EQ(tc.deflate(m.folder), "Cannot open \"model files.txt\"");
  }
  EXPECT_EQ(m.list("HEADonly"), only);
  EXPECT_EQ(m.list("HEADCHU"), chu);
}

// The second type cannot be reduced (every weight below the threshold, no minimum): the
// first type's list, already computed, is not written either.
TEST(Deflate, ASecondTypeThatFailsLeavesBothListsAlone) {
  // The argument given here only serves until the model is trained; the real one depends on the
  // trained weights and replaces it below. Renormalisation is off, so the raw magnitudes are what
  // the threshold meets.
  TrainedModel m(deflateSettings("Weights Threshold", "1", "0", "0"));
  // A threshold inside HEADonly's magnitudes: on its own it would lose some features and keep others.
  const Eigen::VectorXd mags = readBinArray(m.folder + "HEADonly_m1_Weights.bin").col(0).cwiseAbs();
  // Unequal extremes put the midpoint strictly between them: 0.1 and 0.5 would give 0.3, which
  // drops the smallest and keeps the largest.
  ASSERT_LT(mags.minCoeff(), mags.maxCoeff());
  m.dct->set("deflateArg", (mags.minCoeff() + mags.maxCoeff()) / 2);
  const Eigen::MatrixXd Wc = readBinArray(m.folder + "HEADCHU_m1_Weights.bin");
  // The shape is kept so that the rows still match the feature list; only the values become too
  // small to pass.
  writeBinArray(m.folder + "HEADCHU_m1_Weights.bin", Eigen::MatrixXd::Constant(Wc.rows(), Wc.cols(), 1e-6));
  const auto only = m.list("HEADonly"), chu = m.list("HEADCHU");
  const std::string weightsBefore = readFileText(m.folder + "HEADonly_m1_Weights.bin");
  TrainClassifier tc(m.dct);
  const std::string e = tc.deflate(m.folder);
  // rfind from position 0 is a prefix test: the error has to name the second type, which shows
  // that the first one got through.
  EXPECT_EQ(e.rfind("HEADCHU", 0), 0u) << e;
  EXPECT_NE(e.find("no feature"), std::string::npos) << e;
  EXPECT_EQ(m.list("HEADonly"), only);
  EXPECT_EQ(m.list("HEADCHU"), chu);
  EXPECT_EQ(readFileText(m.folder + "HEADonly_m1_Weights.bin"), weightsBefore);  // not retrained
}

}  // namespace
}  // namespace nimbrel
