// Result smoothing, the summary statistics and table text, model scores and saved
// session folders, without any widget.
#include "gui/reviewStats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "config/fileUtil.h"
#include "config/testFolder.h"

using namespace nimbrel;
using nimbrel::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

// Each case gives values, qualities and N, then the expected trace, the count of good epochs and
// the ring length. In the first case the ring holds three values, so the fourth epoch has already
// lost a and shows (0.7 + 0.4 + 0.9) / 3.
TEST(Smoothing, WorkedExamples) {
  const double a = 0.1, b = 0.7, c = 0.4, d = 0.9, e = 0.3, X = 0.6;
  struct Case {
    std::vector<double> v, q;
    long long N;
    std::vector<double> shown;
    long long nGood, ring;
  };
  const Case cases[] = {
      {{a, b, c, d, e}, {1, 1, 1, 1, 1}, 3, {a, (a + b) / 2, (a + b + c) / 3, (b + c + d) / 3, (c + d + e) / 3}, 5, 3},
      {{a, X, b}, {1, 0.2, 1}, 2, {a, X, (a + b) / 2}, 2, 2},           // low quality: raw, outside the ring
      {{a, -999999, b}, {1, 1, 1}, 2, {a, -999999, (a + b) / 2}, 2, 2},  // a marker neither enters nor breaks it
      {{a, b}, {1, 1}, 10, {a, (a + b) / 2}, 2, 2},                      // a ring of the epoch count
      {{}, {}, 3, {}, 0, 0},
  };
  // The size is asserted before the loop over the values, because a shorter result would be
  // indexed past its end.
  for (const Case& k : cases) {
    const SmoothedTrace s = smoothTrace(k.v, k.q, k.N);
    ASSERT_EQ(s.shown.size(), k.shown.size());
    for (size_t i = 0; i < s.shown.size(); ++i) EXPECT_NEAR(s.shown[i], k.shown[i], 1e-15) << i;
    EXPECT_EQ(s.nGood, k.nGood);
    // The ring length is the smaller of N and the epoch count: 3 for five epochs with N = 3, but 2
    // for two epochs with N = 10, and 0 without epochs.
    EXPECT_EQ(s.ringLength, k.ring);
  }
}

TEST(Smoothing, AgreesWithABruteForceMean) {
  // Brute force: a good epoch shows the mean of the last min(L, good so far) good values.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  // N = 1 must give back each good value itself. N = 5000 exceeds the 3000 epochs, so there the
  // mean runs over all good values so far.
  for (long long N : {1, 2, 5, 37, 5000}) {
    const size_t E = 3000;
    std::vector<double> v(E), q(E);
    for (size_t i = 0; i < E; ++i) {
      // About 5 % of the values become the negative marker and 2 % of the rest the positive one,
      // so both signs are met. With a tenth of the qualities low as well, roughly 84 % of the
      // epochs stay good.
      v[i] = u(rng) < 0.05 ? -999999 : (u(rng) < 0.02 ? 999998 : u(rng));
      q[i] = u(rng) < 0.1 ? 0.3 : 1.0;
    }
    const SmoothedTrace s = smoothTrace(v, q, N);
    const size_t L = std::min<size_t>(static_cast<size_t>(N), E);
    std::vector<double> good;
    for (size_t i = 0; i < E; ++i) {
      // An epoch is good only if its value lies within 8000 of zero and its quality is at least
      // 0.5. Any other epoch must show its raw value exactly, hence the comparison without a
      // tolerance.
      if (!(std::abs(v[i]) < 8000 && q[i] >= 0.5)) {
        EXPECT_EQ(s.shown[i], v[i]);
        continue;
      }
      good.push_back(v[i]);
      const size_t n = std::min(L, good.size());
      double sum = 0;
      // The window is the tail of the good values, not of the epochs: with L = 5 and seven good
      // values it adds indices 2 to 6, however many bad epochs lie between them.
      for (size_t k = good.size() - n; k < good.size(); ++k) sum += good[k];
      ASSERT_NEAR(s.shown[i], sum / static_cast<double>(n), 1e-12) << "N=" << N << " i=" << i;
    }
    EXPECT_EQ(s.nGood, static_cast<long long>(good.size()));
  }
}

// Two recordings for the summary: a holds both model types of mA; B holds HEADonly only
// and every epoch is of low quality. With N = 2 (values worked out by hand):
//   a HEADonly  MVNPDF kept 0.9 0.4 0.7 -> 0.9 0.65 0.55, all above 0.5; 1 of 4 dropped
//               Linearized kept 0.6 0.2 0.5 -> 0.6 0.4 0.35: mean 0.45, sd sqrt(0.035/3)
//   a HEADCHU   MVNPDF kept 0.2 0.8 -> 0.2 0.5, none above 0.5; 2 of 4 dropped
//               Linearized kept 0.4 0.6 -> 0.4 0.5: mean 0.45, sd 0.05
const char* kFileA =
    "Time Stamp,HEADonly mA MVNPDF,HEADonly mA Linearized,HEADCHU mA MVNPDF,HEADCHU mA Linearized,QualityOfData\n"
    "0.000000,0.900000,0.600000,0.200000,0.400000,1.000000\n"
    "4.000000,0.400000,0.200000,0.800000,0.600000,1.000000\n"
    "8.000000,0.700000,0.500000,-999999.000000,-999999.000000,0.900000\n"
    "12.000000,0.100000,0.900000,0.300000,0.200000,0.300000\n";
// There are no HEADCHU columns here, so B gets dashes in that block. In the HEADonly block the
// columns exist but no epoch is kept, which gives 100.0% dropped and zeros instead.
const char* kFileB =
    "Time Stamp,HEADonly mA MVNPDF,HEADonly mA Linearized,QualityOfData\n"
    "0.000000,0.900000,0.600000,0.200000\n"
    "4.000000,0.800000,0.700000,0.200000\n"
    "8.000000,0.700000,0.500000,0.200000\n";
// Three columns describe the recording and four follow for each of the three slots, 15 in all. The
// line ends in a comma without a line break, so each table row brings its own break in front.
const std::string kHeaderLine =
    "Filename,Quality of Data,Total Epochs,MVNPDF %>0.5,Dropped Epochs,Average Linear,St.Dev. Linear,MVNPDF "
    "%>0.5,Dropped Epochs,Average Linear,St.Dev. Linear,MVNPDF %>0.5,Dropped Epochs,Average Linear,St.Dev. Linear,";
// Each slot title stands over the first of its four columns. A slot without a score keeps the
// space before the closing bracket.
const std::string kSlotLine = "Classification File,,,M1 (mA 87.5),,,,M2 (None ),,,,M3 (None ),,,,\n";

}  // namespace

// Shared with the page test, which builds the same table through the summary page.
extern const std::string kGoldenSummary;
// The extern declaration before it gives this constant external linkage, which a const at
// namespace scope otherwise lacks, so the page test can link to it. The quality 0.8000 of a is the
// mean over all four epochs, (1 + 1 + 0.9 + 0.3) / 4, including the one dropped for low quality.
const std::string kGoldenSummary = "Head Set / CHU\n" + kSlotLine + kHeaderLine +
                                   "\na,0.8000,4,0.0%,50.0%,0.4500,0.0500,-,-,-,-,-,-,-,-"
                                   "\nB,0.2000,3,-,-,-,-,-,-,-,-,-,-,-,-"
                                   "\n\n\n"
                                   "Head Set only\n" +
                                   kSlotLine + kHeaderLine +
                                   "\na,0.8000,4,100.0%,25.0%,0.4500,0.1080,-,-,-,-,-,-,-,-"
                                   "\nB,0.2000,3,0.0%,100.0%,0.0000,0.0000,-,-,-,-,-,-,-,-"
                                   "\n\n\n";
void writeSummaryFixture(const TempFolder& t, const std::string& folder);
// The folder is joined to the file names as it stands, so it must end in a slash. The model file
// goes to models/mA whatever the folder is.
void writeSummaryFixture(const TempFolder& t, const std::string& folder) {
  t.write(folder + "classifications_a.csv", kFileA);
  t.write(folder + "classifications_B.csv", kFileB);
  // The score appears in both accepted forms, on the same line and on the next. The later one,
  // 87.5, must win, as it is part of the golden slot line.
  t.write("models/mA/model files.txt", "Montage\nEEG_Fz\nCross Validation Score = 60\nCross Validation Score\n 87.5 \n");
}

namespace {

TEST(Summary, GoldenTableForTwoRecordings) {
  TempFolder t;
  writeSummaryFixture(t, "out/");
  std::array<SummarySlot, 3> slotList{SummarySlot{"M1", t.dir() + "models/mA", ""}, SummarySlot{"M2", "None", ""},
                                      SummarySlot{"M3", "None", ""}};
  // The score has to be filled in before the table text is made, since the slot titles print it.
  slotList[0].score = getModelQ(slotList[0].modelPath);
  EXPECT_EQ(slotList[0].score, "87.5");
  std::vector<RecordingSummary> recs;
  for (const char* name : {"a", "B"})
    recs.push_back(summarizeRecording(readClassificationOutput(t.dir() + "out/classifications_" + name + ".csv"),
                                      name, slotList, 2));
  // The types are passed with HEADonly first, yet HEADCHU must come out first: the block order
  // does not follow the argument.
  const auto blocks = shownBlocks({"HEADonly", "HEADCHU"}, recs);
  EXPECT_EQ(blocks, (std::vector<std::string>{"HEADCHU", "HEADonly"}));
  EXPECT_EQ(summaryTableText(blocks, slotList, recs), kGoldenSummary);
  // A type the settings do not want is not shown.
  EXPECT_EQ(shownBlocks({"HEADonly"}, recs), std::vector<std::string>{"HEADonly"});
}

TEST(Summary, SmoothingOfOneGivesTheKeptValuesAndNoEpochsGiveZeros) {
  ClassificationOutput f;
  // The row count is set by hand and has to match the length of the vectors below.
  f.nRows = 4;
  f.values.qualityOfData = {1, 1, 1, 1};
  // The marker in the fourth epoch drops it, 1 of 4 or 25.0%. Of the three kept values 0.6 and 0.7
  // exceed 0.5, which gives 66.7%.
  f.values.models["m"]["HEADonly"]["MVNPDF"] = {0.6, 0.4, 0.7, 999999};
  f.values.models["m"]["HEADonly"]["Linearized"] = {0.2, 0.4, 0.9, 999998};
  std::array<SummarySlot, 3> s{SummarySlot{"M1", "/models/m", ""}, SummarySlot{"M2", "/models/other", ""},
                               SummarySlot{"M3", "None", ""}};
  RecordingSummary r = summarizeRecording(f, "x", s, 1);
  // Mean 0.5 and population sd sqrt(((0.3)^2 + (0.1)^2 + (0.4)^2) / 3) = sqrt(0.26/3)
  EXPECT_EQ(r.cells["HEADonly"][0], (SummaryCells{"66.7%", "25.0%", "0.5000", "0.2944"}));
  EXPECT_EQ(r.cells["HEADonly"][1], (SummaryCells{"-", "-", "-", "-"}));  // a model the file does not hold
  // Row count and vectors are emptied together. The model is still listed, so the cells must be
  // zeros, not dashes, and no division by zero epochs may show up in them.
  f.nRows = 0;
  f.values.qualityOfData.clear();
  f.values.models["m"]["HEADonly"]["MVNPDF"].clear();
  f.values.models["m"]["HEADonly"]["Linearized"].clear();
  r = summarizeRecording(f, "x", s, 1);
  EXPECT_EQ(r.cells["HEADonly"][0], (SummaryCells{"0.0%", "0.0%", "0.0000", "0.0000"}));
  EXPECT_EQ(r.quality, 0);
}

TEST(Summary, ModelScore) {
  TempFolder t;
  const std::pair<const char*, const char*> cases[] = {
      {"Cross Validation Score = 70.1\n", "70.1"},
      {"a\nCross Validation Score=  66 \r\nCross Validation Score\n  91.25\n", "91.25"},  // the last decides
      {"Cross Validation Score\n", ""},                                                    // no next line
      {"Montage\nEEG_Fz\n", ""},
  };
  for (const auto& [text, score] : cases) {
    t.write("m/model files.txt", text);
    EXPECT_EQ(getModelQ(t.dir() + "m"), score) << text;
  }
  // A missing model folder throws, whereas a file that merely holds no score gives the empty text.
  EXPECT_THROW(getModelQ(t.dir() + "nowhere"), std::runtime_error);
}

TEST(Sessions, SaveThenReviewRoundTrip) {
  TempFolder t;
  t.write("out/classifications_rec1.csv", kFileA);
  t.write("out/classifications_zev_rec2.csv", kFileB);
  const std::array<SessionSlot, 3> slotList{SessionSlot{"Work", "/models/mA"}, SessionSlot{"M2", "None"},
                                            SessionSlot{"Rest", "/models/mB"}};
  // The target folder already exists with two files: saving must replace the old table and leave
  // the unrelated notes alone.
  t.write("session/notes.txt", "kept");
  t.write("session/summaryTable.csv", "old table");
  writeSession(t.dir() + "session", slotList, "table text\n", t.dir() + "out/",
               {"/data/rec1.csv", "/data/zev_rec2.csv"});
  EXPECT_EQ(readFileText(t.dir() + "session/modelLabels.txt"), "Work,/models/mA\nM2,None\nRest,/models/mB\n");
  EXPECT_EQ(readFileText(t.dir() + "session/summaryTable.csv"), "table text\n");
  EXPECT_EQ(readFileText(t.dir() + "session/classifications_rec1.csv"), kFileA);
  EXPECT_EQ(readFileText(t.dir() + "session/classifications_rec2.csv"), kFileB);  // "zev_" dropped
  EXPECT_EQ(readFileText(t.dir() + "session/notes.txt"), "kept");

  const SessionOrError s = readSession(t.dir() + "session");
  ASSERT_TRUE(s.session) << s.error;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.session->slotList[i].label, slotList[i].label);
    EXPECT_EQ(s.session->slotList[i].modelPath, slotList[i].modelPath);
  }
  // The names are sorted in a copy so that the check does not depend on the order in which the
  // folder is read. They lack the classifications_ prefix, which lets them be passed straight back
  // to writeSession.
  std::vector<std::string> recs = s.session->recordings;
  std::sort(recs.begin(), recs.end());
  EXPECT_EQ(recs, (std::vector<std::string>{"rec1.csv", "rec2.csv"}));

  // Saving the reviewed session into its own folder leaves its files intact.
  writeSession(t.dir() + "session/", slotList, "table text\n", t.dir() + "session/", recs);
  // Source and target are the same file here, so a copy that emptied its target first would lose
  // the recording.
  EXPECT_EQ(readFileText(t.dir() + "session/classifications_rec1.csv"), kFileA);

  // A name that is a file, and a results file missing from the source folder, fail.
  t.write("afile", "");
  // The list of recordings is empty, so only the target name can cause this failure.
  EXPECT_THROW(writeSession(t.dir() + "afile", slotList, "", t.dir() + "out/", {}), std::runtime_error);
  EXPECT_THROW(writeSession(t.dir() + "s2", slotList, "", t.dir() + "out/", {"/data/gone.csv"}), std::runtime_error);
  EXPECT_FALSE(fs::exists(t.dir() + "s2"));  // refused before anything is written
}

TEST(Sessions, ReviewTakesOnlyResultsFilesAndToleratesLineEnds) {
  TempFolder t;
  // The carriage returns must not end up in the paths, or the second slot would not read back as
  // plain None. An empty path, as in the third line, counts as None too.
  t.write("s/modelLabels.txt", "M1,/models/a,b\r\nM2,None\r\nM3,\r\n");
  t.write("s/classifications_x.csv", "Time Stamp,QualityOfData\r\n0.000000,1.000000\r\n");
  // This entry and the next two must be passed over: a wrong extension, a prefix that is not at
  // the start of the name, and a folder named like a results file.
  t.write("s/classifications_y.txt", "");
  t.write("s/old_classifications_z.csv", "");
  fs::create_directories(t.dir() + "s/classifications_dir.csv");
  const SessionOrError s = readSession(t.dir() + "s/");
  ASSERT_TRUE(s.session) << s.error;
  EXPECT_EQ(s.session->slotList[0].label, "M1");
  EXPECT_EQ(s.session->slotList[0].modelPath, "/models/a,b");  // split at the first comma
  EXPECT_EQ(s.session->slotList[1].modelPath, "None");
  EXPECT_EQ(s.session->slotList[2].modelPath, "None");
  EXPECT_EQ(s.session->recordings, std::vector<std::string>{"x.csv"});

  const std::pair<const char*, const char*> bad[] = {
      {"M1,None\nM2 None\nM3,None\n", "line 2 has no comma"},
      {"M1,None\n", "fewer than three lines"},
  };
  // Each text replaces the label file of the sound session above, so the labels alone cause the
  // refusal. The message counts lines from 1.
  for (const auto& [text, why] : bad) {
    t.write("s/modelLabels.txt", text);
    const SessionOrError e = readSession(t.dir() + "s");
    EXPECT_FALSE(e.session);
    EXPECT_NE(e.error.find(why), std::string::npos) << e.error;
  }
  // A folder that does not exist gives the same message that the page test expects for an empty
  // one.
  EXPECT_EQ(readSession(t.dir() + "nothing").error, "This directory does not contain\na saved Nimbrel session.");
}

}  // namespace
