/*
 * Drives TrainClassifier from small epoch vector files to the model folder it writes. A test
 * builds a program folder and a dictionary, writes data files whose names carry the state digits,
 * registers them with setTraining and writes the feature lists. These steps come before the
 * trainer is constructed, because the constructor already reads the lists and the model names.
 * Then readEpochVectors shows which rows count for which model type, and train returns an empty
 * string or the reason why no model was made. Bad settings and names throw instead.
 */
#include "models/trainer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "config/sharedFiles.h"
#include "models/trainerTestSupport.h"

namespace nimbrel {
namespace {

using namespace traintest;
namespace fs = std::filesystem;

ProgramFolder::Overrides noSkip(const std::string& maxTotalDropped = "250.0") {
  return {{"runtimeOptions", {{"nEpochsToSkipHEAD", "0"}, {"nEpochsToSkipCHU", "0"}}},
          {"QualityOfData", {{"maxTotalDroppedPackets_ms", maxTotalDropped}}}};
}

struct TrainingSetUp {
  // The dictionary is made from pf, so pf must stay declared before dct: members are initialized
  // in the order of declaration, not in the order of this list.
  explicit TrainingSetUp(const ProgramFolder::Overrides& o = noSkip()) : pf(o), dct(dictionaryFor(pf)) {}
  std::string data(const std::string& name) const { return pf.dir() + "root/tempPreprocessedFiles/" + name; }
  ProgramFolder pf;
  std::shared_ptr<ParamDict> dct;
};

TEST(TrainClassifier, WritesTheModelFolder) {
  TrainingSetUp s;
  const std::string a = writeZev(s.dct, s.data("a_0.bin"), {.state = 0, .seed = 1});
  const std::string b = writeZev(s.dct, s.data("b_1.bin"), {.state = 1, .seed = 2});
  // The trainer reads the first names, while "model files.txt" must list the source paths they map
  // to. The digit before the extension gives the state, 0 for low and 1 for high.
  setTraining(*s.dct, {a, b}, {"m1"}, {{"a_0.bin", "/rec/zev_a.bin"}, {"b_1.bin", "/rec/zev_b.bin"}});
  writeSmallFeatureLists(*s.dct, "m1");

  TrainClassifier tc(s.dct);
  EXPECT_EQ(tc.modelTypes(), (std::vector<std::string>{"HEADonly", "HEADCHU"}));
  // The first argument asks for "model files.txt"; the second is the text put behind "Cross
  // Validation Score = " in it.
  ASSERT_EQ(tc.train(true, "87.5"), "");

  const std::string folder = s.dct->getString("modelDir") + "m1/";
  EXPECT_EQ(readFileText(folder + "model files.txt"),
            "Low Files\n/rec/zev_a.bin\nHigh Files\n/rec/zev_b.bin\nMontage\nEEG_Fz,EEG_Cz,ECG_ECG\n"
            "HEOG removal formula\nNone\nVEOG removal formula\nNone\nCross Validation Score = 87.5\n");
  // Either result is accepted, since whether so few random epochs converge is not what is tested
  // here.
  const std::string conv = readFileText(folder + "converged.txt");
  EXPECT_TRUE(conv == "True\n" || conv == "False\n") << conv;
  for (const char* type : {"HEADonly", "HEADCHU"})
    for (const char* part : {"CenterVector", "NormVector", "Means", "Cov", "highCov", "lowCov", "Weights"})
      EXPECT_TRUE(fs::exists(folder + type + "_m1_" + part + ".bin")) << type << part;
  // Weights have one row per column of the feature list: the 8 head columns for HEADonly, and one
  // more, the first ECG column, for HEADCHU.
  EXPECT_EQ(readBinArray(folder + "HEADonly_m1_Weights.bin").rows(), 8);
  EXPECT_EQ(readBinArray(folder + "HEADCHU_m1_Weights.bin").rows(), 9);
  EXPECT_EQ(readBinArray(folder + "HEADCHU_m1_Means.bin").cols(), 2);
  EXPECT_TRUE(fs::exists(folder + "Nimbrel.ini"));
  EXPECT_EQ(readFileText(folder + "Nimbrel_defaults.ini"), readFileText(s.pf.dir() + "program/Nimbrel_defaults.ini"));
  // The builder's diagnostic file lands in the model's diagnostic folder.
  EXPECT_TRUE(fs::exists(s.dct->getString("diagDir") + "m1/HEADCHU_m1_LowMeans.csv"));

  // Without writeMdltxt "model files.txt" stays as it is.
  fs::remove(folder + "model files.txt");
  ASSERT_EQ(tc.train(false), "");
  EXPECT_FALSE(fs::exists(folder + "model files.txt"));
}

TEST(TrainClassifier, MontageWithoutEcgTrainsHeadOnlyAndTextTwinsExpandTheWeights) {
  // saveTextModels turns on the CSV twins in the diagnostic folder that the end of this test
  // reads.
  TrainingSetUp s({{"runtimeOptions", {{"nEpochsToSkipHEAD", "0"}, {"nEpochsToSkipCHU", "0"}}},
                   {"outputfiles", {{"saveTextModels", "1"}}}});
  // Replaces the dictionary made by the set-up, whose layout includes the ECG channel. The model
  // types follow from this montage, so the swap must come before the trainer is constructed.
  s.dct = dictionaryFor(s.pf, headOnlyMontage());
  const std::string a = writeZev(s.dct, s.data("a_0.bin"), {.montage = headOnlyMontage(), .state = 0, .seed = 3});
  const std::string b = writeZev(s.dct, s.data("b_1.bin"), {.montage = headOnlyMontage(), .state = 1, .seed = 4});
  setTraining(*s.dct, {a, b}, {"m1"});
  // Only the HEADonly list is needed.
  const std::string modelDir = s.dct->getString("modelDir");
  fs::create_directories(modelDir + "m1");
  const std::string line6 = featureNameHeader(featureNameSettingsFor(*s.dct, headOnlyMontage()));
  // The columns are out of order on purpose. Weight rows follow the order of the list, so row 0
  // belongs to column 3, row 1 to column 1 and row 2 to column 120.
  writeFileAtomically(featureListFileName(modelDir, kHeadOnly, "m1"), featureListText({3, 1, 120}, line6));

  TrainClassifier tc(s.dct);
  EXPECT_EQ(tc.modelTypes(), std::vector<std::string>{"HEADonly"});
  ASSERT_EQ(tc.train(), "");
  EXPECT_FALSE(fs::exists(modelDir + "m1/HEADCHU_m1_Weights.bin"));
  const Eigen::MatrixXd W = readBinArray(modelDir + "m1/HEADonly_m1_Weights.bin");
  ASSERT_EQ(W.rows(), 3);

  // The text twin has one line per column name of line 6, the used rows holding the weights.
  const auto lines = readTextLines(s.dct->getString("diagDir") + "m1/HEADonly_m1_Weights.csv");
  const long long lenVector = s.dct->evProps()->lenVector;
  // The file has no heading line, so the line index equals the column index of the epoch vector.
  ASSERT_EQ(static_cast<long long>(lines.size()), lenVector);
  EXPECT_EQ(lines[3].substr(0, lines[3].find(',')), "Fz_4.0Hz");
  // Column 0 is not in the feature list, so its weights are written as zeros, one for each of the
  // two latent vectors.
  EXPECT_EQ(lines[0].substr(lines[0].find(',') + 1), "0.000000000000000e+00,0.000000000000000e+00");
  EXPECT_EQ(lines[3].substr(lines[3].find(',') + 1), formatE(W(0, 0), 15) + "," + formatE(W(0, 1), 15));
  EXPECT_EQ(lines[120].substr(lines[120].find(',') + 1), formatE(W(2, 0), 15) + "," + formatE(W(2, 1), 15));
}

// One row of the low file is changed; which model types may still use it.
TEST(TrainClassifier, UnusableRowTable) {
  TrainingSetUp s(noSkip("500.0"));  // limit of the second flag: 0.5
  const EvPropsPtr ev = s.dct->evProps();
  const NodeLayout head = ev->node("HEAD"), chu = ev->node("CHU");
  const double thr = head.varThreshold;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    long long column;
    double value;
    // The cases show three rules. Head flags and head variance rule a row out for both types, CHU
    // flags for HEADCHU alone. Flags are truncated to whole numbers before the comparison, so 0.7
    // passes a limit of 0.5. NaN and huge values count in whatever column they stand, even one
    // that no feature list uses, such as 50 or 7.
    bool headOnlyUsable, headChuUsable;
  } cases[] = {
      {"head flag 1 = 1", head.flagstart, 1.0, false, false},
      {"head flag 1 = 0.9 truncates to 0", head.flagstart, 0.9, true, true},
      {"head flag 2 = 1 > 0.5", head.flagstart + 1, 1.0, false, false},
      {"head flag 2 = 0.7 truncates to 0", head.flagstart + 1, 0.7, true, true},
      {"CHU flag 2 = 480", chu.flagstart + 1, 480.0, true, false},
      {"CHU flag 1 = 2", chu.flagstart, 2.0, true, false},
      {"NaN outside the selected columns", 50, nan, false, false},
      {"NaN in an ECG column", chu.flagstart - 1, nan, false, false},
      {"6e50", 7, 6e50, false, false},
      {"-6e50", 7, -6e50, false, false},
      {"4e50 is a number like any", 7, 4e50, true, true},
      {"variance above the threshold", head.varstart, thr * 1.01, false, false},
      {"variance at the threshold", head.varstart + head.varlength - 1, thr, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The low file comes first in the training list, so its row 2 is also row 2 of the joined
    // matrix.
    const long long badRow = 2;
    const std::string a = writeZev(s.dct, s.data("a_0.bin"), {.rows = 4, .state = 0});
    // Rewrite the low file with the one changed value.
    ZevSpec spec{.rows = 4};
    spec.value = [&](long long r, long long col) {
      if (r == badRow && col == c.column) return c.value;
      // Flags and variances must be 0 in the other cells, or the row would be unusable for a
      // second reason and the case would prove nothing.
      const bool varOrFlag = (col >= head.varstart && col < head.flagend) || (col >= chu.flagstart && col < chu.flagend);
      return varOrFlag ? 0.0 : static_cast<double>(r + col % 7);
    };
    writeZev(s.dct, a, spec);
    const std::string b = writeZev(s.dct, s.data("b_1.bin"), {.rows = 3, .state = 1});
    setTraining(*s.dct, {a, b}, {"m1"});
    writeSmallFeatureLists(*s.dct, "m1");
    TrainClassifier tc(s.dct);
    for (const char* type : {"HEADonly", "HEADCHU"}) {
      const auto ev2 = tc.readEpochVectors(type);
      ASSERT_EQ(ev2.error, "");
      // 4 low and 3 high rows: an unusable row stays in the matrix and is only marked kNoState in
      // truth, so row numbers do not shift.
      ASSERT_EQ(ev2.rows.rows(), 7);
      // The second index of truth is the model type, 0 for HEADonly and 1 for HEADCHU; the third
      // is the model, and there is just one here.
      const long long t = std::string(type) == "HEADonly" ? 0 : 1;
      const bool want = t == 0 ? c.headOnlyUsable : c.headChuUsable;
      EXPECT_EQ(ev2.truth.at(badRow, t, 0), want ? kLow : kNoState) << type;
      // The other type keeps the file's mark, and every other row is usable.
      EXPECT_EQ(ev2.truth.at(badRow, 1 - t, 0), kLow) << type;
      for (long long r = 0; r < 7; ++r)
        if (r != badRow) {
          EXPECT_EQ(ev2.truth.at(r, t, 0), r < 4 ? kLow : kHigh) << type << " row " << r;
        }
    }
  }
}

TEST(TrainClassifier, SkippedEpochsAndNoValidEpochs) {
  // The reader marks the first 8 CHU epochs with 480: gone from HEADCHU only.
  TrainingSetUp s({{"runtimeOptions", {{"nEpochsToSkipHEAD", "1"}, {"nEpochsToSkipCHU", "8"}}}});
  const std::string a = writeZev(s.dct, s.data("a_0.bin"), {.rows = 10, .state = 0});
  const std::string b = writeZev(s.dct, s.data("b_1.bin"), {.rows = 10, .state = 1});
  setTraining(*s.dct, {a, b}, {"m1"});
  writeSmallFeatureLists(*s.dct, "m1");
  TrainClassifier tc(s.dct);
  // Counts the rows that still carry a state for model type t of the first model.
  auto count = [](const TrainClassifier::EpochVectors& e, long long t) {
    long long n = 0;
    for (long long r = 0; r < e.truth.rows; ++r) n += e.truth.at(r, t, 0) != kNoState;
    return n;
  };
  EXPECT_EQ(count(tc.readEpochVectors("HEADonly"), 0), 18);
  EXPECT_EQ(count(tc.readEpochVectors("HEADCHU"), 1), 4);

  // Every epoch flagged: no model for the type.
  TrainingSetUp s2;
  const NodeLayout head = s2.dct->evProps()->node("HEAD");
  ZevSpec bad{.rows = 5};
  // A first head flag of 3 makes each row unusable for both model types, so nothing is left to
  // train on.
  bad.value = [&](long long, long long c) { return c == head.flagstart ? 3.0 : 1.0; };
  const std::string a2 = writeZev(s2.dct, s2.data("a_0.bin"), bad);
  bad.value = [&](long long, long long c) { return c == head.flagstart ? 3.0 : 2.0; };
  const std::string b2 = writeZev(s2.dct, s2.data("b_1.bin"), bad);
  setTraining(*s2.dct, {a2, b2}, {"m1"});
  writeSmallFeatureLists(*s2.dct, "m1");
  TrainClassifier tc2(s2.dct);
  EXPECT_EQ(tc2.train(), "No valid epochs.");
  EXPECT_FALSE(fs::exists(s2.dct->getString("modelDir") + "m1/HEADonly_m1_Weights.bin"));
  // The missing converged.txt shows that the run ended before a result was recorded.
  EXPECT_FALSE(fs::exists(s2.dct->getString("modelDir") + "m1/converged.txt"));
}

// A state whose covariance the classifier could not factor gives no model: two epochs
// in two latent vectors are always singular (rounding decides whether a factorisation
// notices), three alike epochs too; three different ones are enough.
TEST(TrainClassifier, AStateCovarianceTheClassifierWouldRefuseMakesNoModel) {
  TrainingSetUp s;
  const NodeLayout head = s.dct->evProps()->node("HEAD"), chu = s.dct->evProps()->node("CHU");
  ZevSpec alike{.rows = 3};
  // The value depends on the column but not on the row, so the three epochs are identical and
  // their covariance is zero.
  alike.value = [&](long long, long long c) {
    const bool varOrFlag = (c >= head.varstart && c < head.flagend) || (c >= chu.flagstart && c < chu.flagend);
    return varOrFlag ? 0.0 : static_cast<double>(c % 5);
  };
  struct Case {
    const char* what;
    // Centred on their own mean, n epochs span at most n - 1 directions. Two epochs therefore span
    // one, which cannot fill two latent vectors, and three is the smallest number that can. The
    // messages name HEADonly although both types use the same epochs, because train returns the
    // first failure.
    ZevSpec low, high;
    std::string error;  // "" trains
  } cases[] = {
      {"two high epochs", {.rows = 8, .state = 0, .seed = 1}, {.rows = 2, .state = 1, .seed = 2},
       "Model m1 (HEADonly) cannot be used: the high state has 2 training epochs, too few for its covariance in 2 "
       "latent vectors (at least 3)."},
      {"two low epochs", {.rows = 2, .state = 0, .seed = 1}, {.rows = 8, .state = 1, .seed = 2},
       "Model m1 (HEADonly) cannot be used: the low state has 2 training epochs, too few for its covariance in 2 "
       "latent vectors (at least 3)."},
      {"three alike low epochs", alike, {.rows = 8, .state = 1, .seed = 2},
       "Model m1 (HEADonly) cannot be used: the low state has 3 training epochs and the covariance is not positive "
       "definite."},
      {"three epochs of each state", {.rows = 3, .state = 0, .seed = 1}, {.rows = 3, .state = 1, .seed = 2}, ""},
  };
  const std::string modelDir = s.dct->getString("modelDir");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what an earlier case left, so that the check for the weights file does not depend on
    // the order of the cases. writeSmallFeatureLists creates the folder again.
    fs::remove_all(modelDir + "m1");
    const std::string a = writeZev(s.dct, s.data("a_0.bin"), c.low);
    const std::string b = writeZev(s.dct, s.data("b_1.bin"), c.high);
    setTraining(*s.dct, {a, b}, {"m1"});
    writeSmallFeatureLists(*s.dct, "m1");
    TrainClassifier tc(s.dct);
    EXPECT_EQ(tc.train(), c.error);
    EXPECT_EQ(fs::exists(modelDir + "m1/HEADonly_m1_Weights.bin"), c.error.empty());
  }
}

TEST(TrainClassifier, AgreementChecksOfTheTrainingFiles) {
  TrainingSetUp s;
  const std::string a = writeZev(s.dct, s.data("a_0.bin"), {.rows = 5});
  writeSmallFeatureLists(*s.dct, "m1");
  const long long L = s.dct->evProps()->lenVector;
  struct Case {
    const char* what;
    // The first case holds the same channels in another order, which already counts as a different
    // montage. The last case has no rows, so the row length is compared even when a file adds no
    // data.
    ZevSpec other;
    std::string error;
  } cases[] = {
      {"another montage", {.montage = {"EEG_Cz", "EEG_Fz", "ECG_ECG"}, .rows = 5}, "Incompatable montages"},
      {"another HEOG formula", {.heog = "EOG_L-EOG_R", .rows = 5}, "Incompatable EOG removal formulas"},
      {"another VEOG formula", {.veog = "EOG_U", .rows = 5}, "Incompatable EOG removal formulas"},
      {"montage and formula: the last check wins",
       {.montage = {"EEG_Cz", "EEG_Fz", "ECG_ECG"}, .heog = "X", .rows = 5},
       "Incompatable EOG removal formulas"},
      {"another row length", {.rows = 0, .extraColumns = 2},
       "Incompatable epoch vector lengths, L != vectorLength " + std::to_string(L + 2) + " " + std::to_string(L)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string b = writeZev(s.dct, s.data("b_1.bin"), c.other);
    setTraining(*s.dct, {a, b}, {"m1"});
    TrainClassifier tc(s.dct);
    EXPECT_EQ(tc.train(), c.error);
    // train hands on the error of readEpochVectors unchanged, so both must give the same text.
    EXPECT_EQ(tc.readEpochVectors("HEADonly").error, c.error);
  }

  // A damaged file: the reader's own error names the file.
  const std::string b = writeZev(s.dct, s.data("b_1.bin"), {.rows = 3});
  std::string bytes = readFileText(b);
  // Cutting 9 bytes leaves the last row incomplete, while the header still reads well.
  writeFileAtomically(b, bytes.substr(0, bytes.size() - 9));
  setTraining(*s.dct, {a, b}, {"m1"});
  TrainClassifier tc(s.dct);
  const std::string e = tc.train();
  EXPECT_NE(e.find("incorrect file size, possibly corrupt"), std::string::npos) << e;
  EXPECT_NE(e.find("b_1.bin"), std::string::npos) << e;

  // An empty file takes part in the checks and adds no rows.
  const std::string empty = writeZev(s.dct, s.data("c_1.bin"), {.rows = 0});
  const std::string b2 = writeZev(s.dct, s.data("b_1.bin"), {.rows = 4, .state = 1});
  setTraining(*s.dct, {a, empty, b2}, {"m1"});
  TrainClassifier tc2(s.dct);
  const auto ev = tc2.readEpochVectors("HEADonly");
  EXPECT_EQ(ev.error, "");
  // 5 rows of a, none of the empty file and 4 of b2. Row 5 is thus the first row of b2 and must be
  // high.
  EXPECT_EQ(ev.rows.rows(), 9);
  EXPECT_EQ(ev.truth.at(5, 0, 0), kHigh);
}

TEST(TrainClassifier, GroundTruthDigitsForTwoModels) {
  TrainingSetUp s;
  const std::string a = writeZev(s.dct, s.data("a_01.bin"), {.rows = 6, .state = 0, .seed = 5});
  const std::string b = writeZev(s.dct, s.data("b_1x.bin"), {.rows = 6, .state = 1, .seed = 6});
  const std::string c = writeZev(s.dct, s.data("c_10.bin"), {.rows = 6, .state = 1, .seed = 7});
  const std::string d = writeZev(s.dct, s.data("d_x0.bin"), {.rows = 6, .state = 0, .seed = 8});
  setTraining(*s.dct, {a, b, c, d}, {"m1", "m2"});
  writeSmallFeatureLists(*s.dct, "m1");
  writeSmallFeatureLists(*s.dct, "m2");
  TrainClassifier tc(s.dct);
  // The characters after the last underscore give one state per model, in the order of the models:
  // "01" is low for m1 and high for m2, and x means that the model does not use the file.
  EXPECT_EQ(tc.getGroundTruth(a), (std::vector<signed char>{kLow, kHigh}));
  EXPECT_EQ(tc.getGroundTruth(b), (std::vector<signed char>{kHigh, kNoState}));
  // The answer comes from the file name alone; underscores and dots in the folder names do not
  // disturb it.
  EXPECT_EQ(tc.getGroundTruth("/x/y_z.q/r_10.bin"), (std::vector<signed char>{kHigh, kLow}));
  // With two models, one character is too few, and characters other than 0, 1 and x are refused.
  EXPECT_THROW(tc.getGroundTruth("r_1.bin"), std::invalid_argument);
  EXPECT_THROW(tc.getGroundTruth("r_1y.bin"), std::invalid_argument);
  EXPECT_THROW(tc.getGroundTruth("r_12.bin"), std::invalid_argument);

  const auto ev = tc.readEpochVectors("HEADonly");
  ASSERT_EQ(ev.truth.rows, 24);
  // One row per file and one column per model. Files have 6 rows, so r / 6 finds the file: row 13
  // belongs to file 2, c_10.bin. Both model types get the same marks, since no row is flagged.
  const signed char want[4][2] = {{kLow, kHigh}, {kHigh, kNoState}, {kHigh, kLow}, {kNoState, kLow}};
  for (long long r = 0; r < 24; ++r)
    for (long long t = 0; t < 2; ++t)
      for (long long m = 0; m < 2; ++m) EXPECT_EQ(ev.truth.at(r, t, m), want[r / 6][m]) << r << t << m;

  ASSERT_EQ(tc.train(), "");
  // "model files.txt" sorts by the first model; d (x for it) is in neither list.
  for (const char* model : {"m1", "m2"}) {
    // The list of m2 has the same order as that of m1, although a_01 is high and c_10 is low for
    // m2.
    const auto lines = readTextLines(s.dct->getString("modelDir") + model + "/model files.txt");
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Low Files");
    EXPECT_EQ(lines[1], "/recordings/a_01.bin");
    EXPECT_EQ(lines[2], "High Files");
    EXPECT_EQ(lines[3], "/recordings/b_1x.bin");
    EXPECT_EQ(lines[4], "/recordings/c_10.bin");
    EXPECT_EQ(lines[5], "Montage");
  }
}

TEST(TrainClassifier, RefusesBadFeatureListsNamesAndBuilds) {
  TrainingSetUp s;
  const std::string a = writeZev(s.dct, s.data("a_0.bin"), {.rows = 8, .state = 0});
  const std::string b = writeZev(s.dct, s.data("b_1.bin"), {.rows = 8, .state = 1});
  const long long L = s.dct->evProps()->lenVector;
  const std::string modelDir = s.dct->getString("modelDir");

  // An index beyond the vector is refused before anything is built.
  setTraining(*s.dct, {a, b}, {"m1"});
  // Columns count from 0, so L is the first index outside the vector. The constructor accepts such
  // a list; the range is checked in train.
  writeSmallFeatureLists(*s.dct, "m1", {0, 1, L});
  {
    TrainClassifier tc(s.dct);
    const std::string e = tc.train();
    EXPECT_NE(e.find("uses column " + std::to_string(L) + " beyond the epoch vector length " + std::to_string(L)),
              std::string::npos)
        << e;
    EXPECT_FALSE(fs::exists(modelDir + "m1/HEADonly_m1_Weights.bin"));
  }
  // A malformed or missing feature list stops the construction.
  writeFileAtomically(featureListFileName(modelDir, kHeadOnly, "m1"), "1,2,3\nx\n");
  EXPECT_THROW(TrainClassifier{s.dct}, std::runtime_error);
  fs::remove(featureListFileName(modelDir, kHeadOnly, "m1"));
  EXPECT_THROW(TrainClassifier{s.dct}, std::runtime_error);

  // A state with a single epoch: the builder's reason, with the model named.
  const std::string one = writeZev(s.dct, s.data("c_1.bin"), {.rows = 1, .state = 1});
  setTraining(*s.dct, {a, one}, {"m1"});
  // Writes good lists again, because the steps above left HEADonly without one and HEADCHU with a
  // column out of range.
  writeSmallFeatureLists(*s.dct, "m1");
  {
    TrainClassifier tc(s.dct);
    const std::string e = tc.train();
    EXPECT_EQ(e.rfind("Model m1 (HEADonly) cannot be built: ", 0), 0u) << e;
  }
  // A training file without its source entry cannot be listed in "model files.txt".
  setTraining(*s.dct, {a, b}, {"m1"}, {{"a_0.bin", "/rec/zev_a.bin"}});
  {
    TrainClassifier tc(s.dct);
    // The same trainer can run again after this exception, which the next line relies on.
    EXPECT_THROW(tc.train(), std::runtime_error);
    EXPECT_EQ(tc.train(false), "");  // without the list it trains
  }
  // A model name that is not one folder.
  setTraining(*s.dct, {a, b}, {"../m1"});
  // The name becomes part of folder paths, so one that leads out of the models folder is refused
  // at construction, with invalid_argument rather than the runtime_error of a bad list.
  EXPECT_THROW(TrainClassifier{s.dct}, std::invalid_argument);
  setTraining(*s.dct, {a, b}, {"m1"});
  // Construction accepts 3 latent vectors; the refusal comes as an error text from train.
  s.dct->set("nLatentVectors", 3LL);
  {
    TrainClassifier tc(s.dct);
    EXPECT_NE(tc.train().find("2 latent vectors"), std::string::npos);
  }
}

TEST(TrainClassifier, ReadModelFilesTxtAndTrainingCopies) {
  TrainingSetUp s;
  const std::string a = writeZev(s.dct, s.pf.dir() + "rec/preprocessedData/zev_a.bin", {.rows = 6, .state = 0});
  const std::string b = writeZev(s.dct, s.pf.dir() + "rec/preprocessedData/zev_b.bin", {.rows = 6, .state = 1});
  // No training files are set: readModelFilesTxt has to supply them from the list in the model
  // folder.
  setTraining(*s.dct, {}, {"m1"});
  writeSmallFeatureLists(*s.dct, "m1");
  const std::string folder = s.dct->getString("modelDir") + "m1/";
  struct Case {
    const char* text;  // nullptr: no file
    const char* error;
  } cases[] = {
      {nullptr, "Cannot open \"model files.txt\""},
      {"", "Invalid \"model files.txt\""},
      {"Low files\nx.bin\nHigh Files\ny.bin\n", "Invalid \"model files.txt\""},
      {"Low Files\nx.bin\n", "Invalid \"model files.txt\""},
      {"Low Files\nHigh Files\ny.bin\n", "No low state files in \"model files.txt\""},
      {"Low Files\nx.bin\nHigh Files\n", "No high state files in \"model files.txt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    // remove does not fail when the file is absent, which the first case relies on; with a null
    // text the file then stays missing.
    fs::remove(folder + "model files.txt");
    if (c.text) writeFileAtomically(folder + "model files.txt", c.text);
    TrainClassifier tc(s.dct);
    EXPECT_EQ(tc.readModelFilesTxt(folder), c.error);
  }

  // A real list (CR line ends too): copies in temp/ named by state; the other lines are not bin files.
  writeFileAtomically(folder + "model files.txt", "Low Files\r\n " + a + " \r\nHigh Files\r\n" + b +
                                                      "\r\nMontage\r\nEEG_Fz,EEG_Cz,ECG_ECG\r\nCross Validation Score = \r\n");
  TrainClassifier tc(s.dct);
  ASSERT_EQ(tc.readModelFilesTxt(folder), "");
  const std::string temp = s.dct->getString("rootDir") + "temp/";
  // The copies gain "_0" or "_1" before the extension, the form getGroundTruth reads, since the
  // original names carry no state. Spaces and carriage returns around the paths are dropped.
  EXPECT_EQ(tc.trainingDataFiles(), (std::vector<std::string>{temp + "zev_a_0.bin", temp + "zev_b_1.bin"}));
  EXPECT_EQ(readFileText(temp + "zev_a_0.bin"), readFileText(a));
  // Training from the copies lists the original files without any rawZevTrainingFiles entry.
  ASSERT_EQ(tc.train(), "");
  const auto lines = readTextLines(folder + "model files.txt");
  EXPECT_EQ(lines[1], a);
  EXPECT_EQ(lines[3], b);

  // Names without the .bin extension are passed over without an error, which is how the montage
  // and score lines of a list are ignored.
  EXPECT_EQ(tc.copyTrainingFilesToTempDir({"/x/noext", "/x/a.csv"}, {"/x/b.txt"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace nimbrel
