/*
 * Exercises the cross-validation and k-fold code of resorter together with the scoring and
 * statistic text it relies on. Scoring is checked first on outputs built in memory, then the
 * random draws against a slow reference, then the split and fold files, and last whole validations
 * that train and classify. Random choices come from an injected index source, so a test can fix
 * the order outright or repeat it with a seed. Tests on disk build their own ProgramFolder and
 * dictionary, and the "_0" or "_1" ending of a data file's name gives the state it is scored as.
 */
#include "models/resortFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "config/sharedFiles.h"
#include "models/OfflineClassifier.h"
#include "models/trainerTestSupport.h"

namespace nimbrel {
namespace {

using namespace traintest;
namespace fs = std::filesystem;

// Skipping no epochs keeps the first rows of a file in play, so the row counts expected below
// depend only on the 70 % split and on the averaging length.
ProgramFolder::Overrides cvSettings(const std::string& nLoops, const std::string& averaging = "1") {
  return {{"runtimeOptions",
           {{"nEpochsToSkipHEAD", "0"}, {"nEpochsToSkipCHU", "0"}, {"nLoops", nLoops}, {"trainingFraction", "70.0"},
            {"postClassificationAveraging", averaging}}}};
}

// One column of a classification output file for one model and type.
ClassificationOutput outputOf(const std::string& model, const std::vector<double>& mvnpdf) {
  // Only MVNPDF carries the values under test. Linearized gets a constant 0.25 of the same length,
  // so both methods have one value for each of the nRows rows.
  ClassificationOutput co;
  co.nRows = static_cast<long long>(mvnpdf.size());
  co.modelNames = {model};
  co.values.models[model]["HEADonly"]["MVNPDF"] = mvnpdf;
  co.values.models[model]["HEADonly"]["Linearized"] = std::vector<double>(mvnpdf.size(), 0.25);
  return co;
}

TEST(CrossValidation, ScoringTable) {
  struct Case {
    const char* what;
    // The averaging length is also the number of leading rows left unscored: one row at 1, four
    // rows at 4.
    long long averaging;
    const char* truth;
    std::vector<double> values;
    // Expected counts for the state named by truth only. In the first case 0.9 is skipped, 0.2 is
    // wrong and 0.7 and 0.6 are right, which gives 2 of 3.
    long long correct, scored;
  } cases[] = {
      {"averaging 1: the first row of a file is not scored", 1, "1", {0.9, 0.2, 0.7, 0.6}, 2, 3},
      // Rows 1..7; the marker in row 6 leaves its slot with row 2's value, row 7 is scored with it:
      // row 5 averages (0.8+0.9+0.2+0.3)/4 = 0.55, row 7 (0.8+0.9+0.4+0.3)/4 = 0.6.
      {"averaging 4 with a marker in row 6", 4, "1", {0.1, 0.9, 0.2, 0.3, 0.8, 999999.0, 0.4}, 2, 2},
      {"an average of exactly 0.5 is wrong for the low state", 1, "0", {0.0, 0.5, 0.2}, 1, 2},
      {"an average of exactly 0.5 is wrong for the high state", 1, "1", {0.0, 0.5, 0.7}, 1, 2},
      {"a marker of -999999 is not scored", 1, "0", {0.1, -999999.0, 0.2}, 1, 1},
      {"x leaves the file unscored", 1, "x", {0.1, 0.2, 0.3}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new scorer for each case, because counts add up over the files given to the same object.
    CrossValidationScores s(c.averaging);
    s.scoreFile(outputOf("m", c.values), c.truth, "f.bin");
    const auto* sc = s.find("m", "HEADonly", "MVNPDF");
    // A truth of "x" falls to state 0 here, so that case looks at the low counts only. find may
    // return null when nothing was recorded, and the next line reads that as zero.
    const int state = c.truth[0] == '1' ? 1 : 0;
    const long long correct = sc ? sc->correct[state] : 0, scored = sc ? sc->scored[state] : 0;
    EXPECT_EQ(correct, c.correct);
    EXPECT_EQ(scored, c.scored);
  }

  // Counts carry over between files; slot and row count start again.
  CrossValidationScores s(1);
  s.scoreFile(outputOf("m", {0.9, 0.9}), "1", "a.bin");
  // Rows 0.1 and 0.2 are scored as low and right, while 0.9 is the skipped first row. Had the row
  // count run on from a.bin, scored[0] would be 3 instead of 2.
  s.scoreFile(outputOf("m", {0.9, 0.1, 0.2}), "0", "b.bin");
  EXPECT_EQ(s.find("m", "HEADonly", "MVNPDF")->scored[1], 1);
  EXPECT_EQ(s.find("m", "HEADonly", "MVNPDF")->scored[0], 2);
  EXPECT_EQ(s.find("m", "HEADonly", "MVNPDF")->correct[0], 2);
  // Unlike "x", which is accepted and left unscored, a truth of "2" or an empty one is an error.
  EXPECT_THROW(s.scoreFile(outputOf("m", {0.1}), "2", "c.bin"), std::runtime_error);
  EXPECT_THROW(s.scoreFile(outputOf("m", {0.1}), "", "c.bin"), std::runtime_error);
}

// The four counts are high right, high scored, low right, low scored. A state never scored takes
// the rate 9999, printed as 999900.00 %, and its complement is 100 - 999900 = -999800. The
// estimation is the mean of the two rates: (100 + 999900) / 2 = 500000.
TEST(CrossValidation, StatisticBlockText) {
  // High 2 of 2 right, low never scored (v = 9999).
  EXPECT_EQ(statisticBlock("HEADonly", "m1", "MVNPDF", 4, 2, 2, 0, 0),
            "HEADonly,m1,MVNPDF,(avg 4)\nhigh state,100.00,0.00\nlow state,-999800.00,999900.00\n"
            "Model estimation = ,,,500000.00\n\n");
  // High never scored, low 3 of 4: (999900 + 75) / 2.
  EXPECT_EQ(statisticBlock("HEADCHU", "m1", "Linearized", 3, 0, 0, 3, 4),
            "HEADCHU,m1,Linearized,(avg 3)\nhigh state,999900.00,-999800.00\nlow state,25.00,75.00\n"
            "Model estimation = ,,,499987.50\n\n");

  // Block order: per model of the header, HEADonly before HEADCHU, MVNPDF before Linearized.
  ClassificationOutput co;
  co.nRows = 2;
  co.modelNames = {"b", "a"};
  // Values are inserted in an order that differs from the expected one for models, types and
  // methods alike, so the order of the blocks cannot come from the order of insertion.
  for (const char* m : {"a", "b"})
    for (const char* t : {"HEADCHU", "HEADonly"})
      for (const char* meth : {"Linearized", "MVNPDF"}) co.values.models[m][t][meth] = {0.9, 0.9};
  CrossValidationScores s(1);
  // A truth of two characters is accepted here. Only the block headings are compared afterwards,
  // not the rates.
  s.scoreFile(co, "11", "f.bin");
  const std::string text = s.statisticText();
  std::vector<std::string> heads;
  size_t at = 0;
  while (at < text.size()) {
    heads.push_back(text.substr(at, text.find('\n', at) - at));
    // A block is five lines long: heading, high state, low state, estimation and an empty line.
    // Stepping over five line ends lands on the next heading, or on the end of the text.
    for (int l = 0; l < 5; ++l) at = text.find('\n', at) + 1;
  }
  EXPECT_EQ(heads, (std::vector<std::string>{"HEADonly,b,MVNPDF,(avg 1)", "HEADonly,b,Linearized,(avg 1)",
                                             "HEADCHU,b,MVNPDF,(avg 1)", "HEADCHU,b,Linearized,(avg 1)",
                                             "HEADonly,a,MVNPDF,(avg 1)", "HEADonly,a,Linearized,(avg 1)",
                                             "HEADCHU,a,MVNPDF,(avg 1)", "HEADCHU,a,Linearized,(avg 1)"}));
}

TEST(CrossValidation, CopyDictIsolatesKeysAndLayout) {
  ProgramFolder pf(cvSettings("1"));
  auto dct = dictionaryFor(pf);
  const EvPropsPtr original = dct->evProps();
  auto copy = resorter::copyDict(dct);
  // The pointers must differ while the contents agree: a shared layout object would let a change
  // made for one validation reach the caller's dictionary.
  EXPECT_NE(copy->evProps().get(), original.get());
  EXPECT_EQ(copy->evProps()->lenVector, original->lenVector);
  EXPECT_EQ(copy->evProps()->node("HEAD").varstart, original->node("HEAD").varstart);
  copy->set("modelTypes", std::vector<std::string>{"HEADonly"});
  // The layout is copied by value, changed and then set on the copy. The checks that follow show
  // that the original still holds the same layout object with its old length.
  EvProps changed = *copy->evProps();
  changed.lenVector = 3;
  copy->setEvProps(changed);
  EXPECT_EQ(dct->getStringList("modelTypes"), (std::vector<std::string>{"HEADonly", "HEADCHU"}));
  EXPECT_EQ(dct->evProps().get(), original.get());
  EXPECT_EQ(dct->evProps()->lenVector, original->lenVector);
}

TEST(CrossValidation, SplitSizesOrderAndDisjointness) {
  ProgramFolder pf(cvSettings("1"));
  auto dct = dictionaryFor(pf);
  const std::string cls = dct->getString("classificationDir");
  // resortingFiles is called directly here, without statsLoop around it, so the test provides both
  // target folders itself.
  fs::create_directories(cls + "../trainDir");
  fs::create_directories(cls + "../classDir");
  const NodeLayout head = dct->evProps()->node("HEAD");
  auto marked = [&](long long rows) {
    ZevSpec s{.rows = rows};
    // Column 0 holds the row's own number, which lets a row be recognised after it has been moved.
    // The HEAD flag is 0 so that the epoch counts as usable, and the other columns are a plain 1.
    s.value = [&](long long r, long long c) { return c == 0 ? static_cast<double>(r) : (c == head.flagstart ? 0.0 : 1.0); };
    return s;
  };
  const std::string ten = writeZev(dct, pf.dir() + "t/ten_0.bin", marked(10));
  const std::string nine = writeZev(dct, pf.dir() + "t/nine_1.bin", marked(9));
  dct->set("trainingDataFiles", std::vector<std::string>{ten, nine});

  // Returns the original row numbers in file order. Row r was written with the time 4 * r, so the
  // check inside also catches a split that moves vectors without their times.
  auto rowsOf = [&](const std::string& path) {
    OpenZEV f(path, dct);
    auto [times, rows] = f.readVectors(true);
    std::vector<long long> ids;
    for (Eigen::Index r = 0; r < rows.rows(); ++r) {
      ids.push_back(static_cast<long long>(rows(r, 0)));
      EXPECT_FLOAT_EQ(times[static_cast<size_t>(r)], 4.0f * static_cast<float>(ids.back()));  // its own time
    }
    return ids;
  };
  // A source that always takes the last row not yet drawn.
  resorter last(nullptr, [](std::size_t n) { return n - 1; });
  last.resortingFiles(dct);
  // Training rows stand in the order drawn, held-out rows in ascending order. With 10 rows, 70 %
  // is 7 draws from the end, 9 down to 3, which leaves 0, 1 and 2.
  EXPECT_EQ(rowsOf(cls + "../trainDir/ten_0.bin"), (std::vector<long long>{9, 8, 7, 6, 5, 4, 3}));
  EXPECT_EQ(rowsOf(cls + "../classDir/ten_0.bin"), (std::vector<long long>{0, 1, 2}));
  EXPECT_EQ(rowsOf(cls + "../trainDir/nine_1.bin").size(), 6u);  // 6.3 truncated
  EXPECT_EQ(rowsOf(cls + "../classDir/nine_1.bin"), (std::vector<long long>{0, 1, 2}));

  // A seeded source: disjoint parts that together hold every row; the same seed repeats.
  std::vector<long long> first;
  for (int rep = 0; rep < 2; ++rep) {
    // The resorter is built anew in each repetition so that its source starts again from the seed.
    // One kept across both would continue its sequence and draw other rows.
    resorter seeded(nullptr, seededRandomIndex(42));
    seeded.resortingFiles(dct);
    const auto tr = rowsOf(cls + "../trainDir/ten_0.bin"), cl = rowsOf(cls + "../classDir/ten_0.bin");
    std::set<long long> all(tr.begin(), tr.end());
    all.insert(cl.begin(), cl.end());
    EXPECT_EQ(tr.size(), 7u);
    // Seven training rows and ten distinct numbers in the union mean that the held-out file
    // supplies the three rows training did not take.
    EXPECT_EQ(all.size(), 10u);
    EXPECT_TRUE(std::is_sorted(cl.begin(), cl.end()));
    if (rep == 0) first = tr;
    else EXPECT_EQ(tr, first);
  }
}

// The draws as first written: each draw erases the drawn element from the ordered list
// of those left.
std::vector<long long> drawByErasing(long long n, long long count, const RandomIndex& random) {
  // Reference for drawPositions, kept simple because its order defines the expected result. With n
  // = 5 and a source that answers 1 twice, the first draw takes 1, leaving 0, 2, 3, 4, and the
  // second takes 2. A negative n gives an empty list.
  std::vector<long long> left(static_cast<size_t>(std::max(0LL, n)));
  for (long long i = 0; i < n; ++i) left[static_cast<size_t>(i)] = i;
  std::vector<long long> drawn;
  // No more can be drawn than there are positions, so asking for 5 out of 0 gives an empty result
  // and never calls the source.
  count = std::min(count, n);
  for (long long k = 0; k < count; ++k) {
    const std::size_t at = random(left.size());
    // The source must answer below the range it was given. An index equal to the size would
    // already read and erase past the end.
    if (at >= left.size()) throw std::logic_error("the random source gave an index beyond its range");
    drawn.push_back(left[at]);
    left.erase(left.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return drawn;
}

TEST(Draws, SameSequenceAsErasingFromTheOrderedList) {
  // Every size up to 300, then sizes spread up to 10,000; whole permutations and the
  // 70 % of a split. Each form gets its own source of the same seed, which must also
  // have been asked for the same ranges.
  std::vector<long long> sizes;
  for (long long n = 1; n <= 300; ++n) sizes.push_back(n);
  for (long long n = 301; n < 10'000; n += 317) sizes.push_back(n);
  sizes.push_back(8'192);
  sizes.push_back(10'000);
  for (long long n : sizes) {
    // The product is truncated as in the split: n = 9 draws 6, and n = 1 draws none, so an empty
    // draw is covered as well.
    for (long long count : {n, static_cast<long long>(0.7 * static_cast<double>(n))}) {
      std::vector<std::size_t> asked[2];
      auto source = [&](int form) {
        RandomIndex seeded = seededRandomIndex(static_cast<std::uint64_t>(n * 31 + count));
        // form and seeded are locals of source and must be captured by value, since the returned
        // function outlives that call. The log in asked lives in the loop body and is held by
        // reference.
        return RandomIndex([&, form, seeded](std::size_t range) {
          asked[form].push_back(range);
          return seeded(range);
        });
      };
      const std::vector<long long> want = drawByErasing(n, count, source(0));
      resorter r(nullptr, source(1));
      ASSERT_EQ(r.drawPositions(n, count), want) << n << " positions, " << count << " drawn";
      // Equal positions alone are not enough: a seeded source repeats only if it is asked for the
      // same ranges in the same order.
      ASSERT_EQ(asked[1], asked[0]) << n;
    }
  }
  // Sources at the edges of their range: always the last one left, always the first.
  for (long long n : {1LL, 2LL, 7LL, 64LL, 1000LL}) {
    // Taking the last one left gives n-1 down to 0, and taking the first gives 0 up to n-1. These
    // are the two extremes for code that tracks the remaining positions without erasing.
    const RandomIndex last = [](std::size_t range) { return range - 1; };
    const RandomIndex first = [](std::size_t) { return std::size_t{0}; };
    EXPECT_EQ(resorter(nullptr, last).drawPositions(n, n), drawByErasing(n, n, last));
    EXPECT_EQ(resorter(nullptr, first).drawPositions(n, n), drawByErasing(n, n, first));
  }
  EXPECT_TRUE(resorter(nullptr, seededRandomIndex(1)).drawPositions(0, 5).empty());
  // This source answers with the range itself, the smallest index that is out of bounds, and must
  // be refused just as the reference refuses it.
  EXPECT_THROW(resorter(nullptr, [](std::size_t range) { return range; }).drawPositions(5, 1), std::logic_error);
}

TEST(CrossValidation, StatsLoopAppendsBlocksAndRemovesOnlyItsOwnFolders) {
  ProgramFolder pf(cvSettings("3", "2"));
  auto dct = dictionaryFor(pf);
  const std::string temp = dct->getString("rootDir") + "tempPreprocessedFiles/";
  const std::string a = writeZev(dct, temp + "a_0.bin", {.rows = 20, .state = 0, .seed = 21});
  const std::string b = writeZev(dct, temp + "b_1.bin", {.rows = 20, .state = 1, .seed = 22});
  // The data has state 1 but the name ends in "x", so this file takes part in the run without
  // adding to the counts of either state.
  const std::string x = writeZev(dct, temp + "c_x.bin", {.rows = 10, .state = 1, .seed = 23});
  setTraining(*dct, {a, b, x}, {"m1"});
  writeSmallFeatureLists(*dct, "m1");
  const std::string stat = dct->getString("statisticDir") + "stat_test.csv";
  // Starting from an empty file makes the line count below the exact amount appended by the run.
  writeFileAtomically(stat, "");
  dct->set("statFile", stat);
  const std::string cls = dct->getString("classificationDir");
  fs::create_directories(cls + "../trainDir");
  // trainDir exists beforehand with a foreign file in it while classDir does not, so one run
  // covers both cases of the clean-up.
  writeFileAtomically(cls + "../trainDir/keep.txt", "mine");

  resorter r(nullptr, seededRandomIndex(7));
  ASSERT_EQ(r.statsLoop(dct), "");
  const auto lines = readTextLines(stat);
  // The number of passes does not multiply the blocks: the counts of the three passes are summed,
  // and one block of five lines is written for each type and method.
  ASSERT_EQ(lines.size(), 4u * 5u);  // two types x two methods
  EXPECT_EQ(lines[0], "HEADonly,m1,MVNPDF,(avg 2)");
  EXPECT_EQ(lines[5], "HEADonly,m1,Linearized,(avg 2)");
  EXPECT_EQ(lines[10], "HEADCHU,m1,MVNPDF,(avg 2)");
  EXPECT_EQ(lines[3].rfind("Model estimation = ,,,", 0), 0u);
  // 3 passes x (6 held-out rows of each state, the first 2 of each file unscored) = 12 per state;
  // the well separated states are all classified right.
  EXPECT_EQ(lines[1], "high state,100.00,0.00");
  EXPECT_EQ(lines[2], "low state,0.00,100.00");
  EXPECT_EQ(lines[3], "Model estimation = ,,,100.00");
  // The folder that stood before stays with its own file; the one made here is gone.
  EXPECT_TRUE(fs::exists(cls + "../trainDir/keep.txt"));
  EXPECT_FALSE(fs::exists(cls + "../trainDir/a_0.bin"));
  EXPECT_FALSE(fs::exists(cls + "../classDir"));
  // The interface's dictionary keeps its own training files.
  EXPECT_EQ(dct->getStringList("trainingDataFiles"), (std::vector<std::string>{a, b, x}));

  // nLoops 0: one pass on the files as they stand, no block written.
  dct->set("nLoops", 0LL);
  // The count stays at the 20 lines of the first run, which shows that nothing was appended.
  ASSERT_EQ(r.statsLoop(dct), "");
  EXPECT_EQ(readTextLines(stat).size(), 20u);
}

TEST(KFold, FoldSizesFilesAndScoring) {
  // The remainder goes to the first folds: 23 = 5 * 4 + 3, so three folds get 5 rows and two get
  // 4. With fewer rows than folds the last ones are empty.
  EXPECT_EQ(resorter::foldSizes(23, 5), (std::vector<long long>{5, 5, 5, 4, 4}));
  EXPECT_EQ(resorter::foldSizes(4, 5), (std::vector<long long>{1, 1, 1, 1, 0}));

  ProgramFolder pf(cvSettings("1"));
  auto dct = dictionaryFor(pf);
  const NodeLayout head = dct->evProps()->node("HEAD");
  auto ids = [&](double base, long long rows) {
    ZevSpec s{.rows = rows};
    // base is copied because the function is called after ids has returned. The offsets 0, 100 and
    // 200 keep row numbers distinct across files, and the remainder by 100 gives back the row that
    // the time was made from.
    s.value = [&, base](long long r, long long c) {
      return c == 0 ? base + static_cast<double>(r) : (c == head.flagstart ? 0.0 : 1.0);
    };
    return s;
  };
  const std::string dir = pf.dir() + "t/";
  const std::vector<std::string> files = {writeZev(dct, dir + "a_0.bin", ids(0, 10)),
                                          writeZev(dct, dir + "b_1.bin", ids(100, 7)),
                                          writeZev(dct, dir + "c_0.bin", ids(200, 13))};
  dct->set("trainingDataFiles", files);
  dct->set("kFold_k", 5LL);
  resorter r(nullptr, seededRandomIndex(3));
  r.generateKfoldFiles(dct);
  const std::string temp = dct->getString("rootDir") + "tempPreprocessedFiles/";
  // Rows are pooled by state before they are divided: 10 + 13 = 23 low rows from two files and 7
  // high rows from one.
  const std::vector<long long> lowSizes = {5, 5, 5, 4, 4}, highSizes = {2, 2, 1, 1, 1};
  for (int state = 0; state < 2; ++state) {
    std::set<double> seen;
    for (int i = 0; i < 5; ++i) {
      OpenZEV f(temp + "temp_" + std::to_string(i) + "_" + std::to_string(state) + ".bin", dct);
      ASSERT_FALSE(f.error());
      auto [times, rows] = f.readVectors(true);
      EXPECT_EQ(rows.rows(), (state ? highSizes : lowSizes)[static_cast<size_t>(i)]);
      for (Eigen::Index k = 0; k < rows.rows(); ++k) {
        seen.insert(rows(k, 0));
        EXPECT_FLOAT_EQ(times[static_cast<size_t>(k)], 4.0f * static_cast<float>(std::fmod(rows(k, 0), 100.0)));
      }
    }
    // The fold sizes add up to 23 and 7, so as many distinct numbers mean that no row was lost or
    // written twice.
    EXPECT_EQ(seen.size(), state ? 7u : 23u);
    // The lowest high row is 100, the first of b_1.bin, and the highest low row is 200 + 12 = 212,
    // the last of c_0.bin. No row has crossed over to the other state.
    EXPECT_EQ(state ? *seen.begin() : *seen.rbegin(), state ? 100.0 : 212.0);
  }
  // Pooling needs a state of 0 or 1 for each file, so a name ending in "_2" ends the call with an
  // exception.
  dct->set("trainingDataFiles", std::vector<std::string>{dir + "a_0.bin", writeZev(dct, dir + "d_2.bin", ids(0, 2))});
  EXPECT_THROW(r.generateKfoldFiles(dct), std::runtime_error);

  // Held-out rows: markers are skipped; 0.5 is a high answer.
  long long correct = 0, counted = 0;
  // Differs from CrossValidationScores, where exactly 0.5 is wrong for both states. Here, for
  // state 1, 0.5 is right, -999999 is skipped and 0.49 is wrong, so 1 of 2 is right.
  scoreKFoldOutput({"Time Stamp,HEADonly kFoldTemp MVNPDF", "0,0.500000,1", "4,-999999.000000,1", "8,0.490000,0"}, 1,
                   "f", correct, counted);
  EXPECT_EQ(counted, 2);
  EXPECT_EQ(correct, 1);
  // The totals are added to, not reset: 0.49 is right for the low state and 0.5 is wrong, which
  // makes 2 of 4. 999998 is skipped too, so a marker is not recognised by equality with 999999
  // alone.
  scoreKFoldOutput({"header", "0,0.490000", "4,0.500000", "8,999998.000000"}, 0, "f", correct, counted);
  EXPECT_EQ(counted, 4);
  EXPECT_EQ(correct, 2);
  EXPECT_THROW(scoreKFoldOutput({"header", "0,abc"}, 0, "f", correct, counted), std::runtime_error);
}

TEST(KFold, ExecKFoldScoresTheHeldOutFolds) {
  ProgramFolder pf({{"runtimeOptions", {{"nEpochsToSkipHEAD", "1"}, {"nEpochsToSkipCHU", "1"}}},
                    {"Nimbrel", {{"autoDeflateType", "None"}}}});
  auto dct = dictionaryFor(pf);
  const std::string temp = dct->getString("rootDir") + "tempPreprocessedFiles/";
  const std::string a = writeZev(dct, temp + "a_0.bin", {.rows = 15, .state = 0, .seed = 31});
  const std::string b = writeZev(dct, temp + "b_1.bin", {.rows = 15, .state = 1, .seed = 32});
  setTraining(*dct, {a, b}, {"m1"});
  // The folds are trained under the model name kFoldTemp, so the feature lists must exist under
  // that name and not under the caller's m1.
  writeSmallFeatureLists(*dct, "kFoldTemp");
  dct->set("kFold_k", 3LL);
  resorter r(nullptr, seededRandomIndex(5));
  const KFoldResult k = r.exec_kFold(dct);
  ASSERT_TRUE(k.score) << k.error;
  // Well separated states; the skipped first epochs are markers and do not count.
  EXPECT_DOUBLE_EQ(*k.score, 100.0);
  EXPECT_TRUE(fs::exists(dct->getString("modelDir") + "kFoldTemp/HEADonly_kFoldTemp_Weights.bin"));
  const auto mf = readTextLines(dct->getString("modelDir") + "kFoldTemp/model files.txt");
  // Fold 0 stands first in this list, so the training that left it behind was one that held out
  // another fold.
  EXPECT_EQ(mf[1], temp + "temp_0_0.bin");
  EXPECT_TRUE(fs::exists(dct->getString("classificationOutputDir") + "classifications_temp_2_1.csv"));
  // The caller's dictionary is untouched.
  EXPECT_EQ(dct->getStringList("modalities"), std::vector<std::string>{"m1"});

  // A single fold would leave nothing to train on once it is held out. The refusal comes back as
  // text in error, not as an exception.
  dct->set("kFold_k", 1LL);
  EXPECT_FALSE(r.exec_kFold(dct).error.empty());
}

struct ReportRecorder : OfflineClassifierOwner {
  std::vector<std::string> errors;
  int warnings = 0;
  // Keeps the text of two-part "error" commands and drops other commands, so errors holds just
  // what would be shown as an error.
  void ExecuteCommand(const std::vector<std::string>& c) override {
    if (c.size() == 2 && c[0] == "error") errors.push_back(c[1]);
  }
  void modelTypeWarning() override { ++warnings; }
};

// A damaged file among those classified during a validation is reported to the owner
// (the warning box is not); failed validations take back their split and fold files.
TEST(Validations, DamagedFilesAreReportedAndFailuresLeaveNoScratchFiles) {
  ProgramFolder pf(cvSettings("0"));
  auto dct = dictionaryFor(pf);
  const std::string temp = dct->getString("rootDir") + "tempPreprocessedFiles/";
  const std::string a = writeZev(dct, temp + "a_0.bin", {.rows = 20, .state = 0, .seed = 41});
  const std::string b = writeZev(dct, temp + "b_1.bin", {.rows = 20, .state = 1, .seed = 42});
  const std::string cut = temp + "c_1.bin";
  {
    // A valid file with its last 300 bytes cut off: the beginning is intact, and the damage lies
    // at the end.
    const std::string whole = readFileText(b);
    writeFileAtomically(cut, whole.substr(0, whole.size() - 300));
  }
  setTraining(*dct, {a, b}, {"m1"});
  dct->set("classificationFiles", std::vector<std::string>{a, b, cut});
  writeSmallFeatureLists(*dct, "m1");
  dct->set("statFile", dct->getString("statisticDir") + "stat_test.csv");
  ReportRecorder owner;
  resorter r(nullptr, seededRandomIndex(3));
  // reports is a plain pointer to an owner held by the test. owner is declared before r and
  // therefore outlives it.
  r.reports = &owner;
  // The damaged file does not fail the validation: the result is still empty, and the owner hears
  // of the damage through its error command.
  ASSERT_EQ(r.statsLoop(dct), "");
  EXPECT_NE(std::find(owner.errors.begin(), owner.errors.end(), std::string(OfflineClassifier::kIncompatible)),
            owner.errors.end());
  EXPECT_EQ(owner.warnings, 0);

  // A training that fails inside the validations: no split folder, no fold file is left.
  dct->set("nLatentVectors", 3LL);
  // With nLoops 0 no split would be made. One pass is needed so that there are split folders to
  // take back when the training fails.
  dct->set("nLoops", 1LL);
  // The damaged file is taken out again, so the failure expected next stems from the training
  // alone.
  dct->set("classificationFiles", std::vector<std::string>{a, b});
  EXPECT_NE(r.statsLoop(dct), "");
  const std::string cls = dct->getString("classificationDir");
  EXPECT_FALSE(fs::exists(cls + "../trainDir"));
  EXPECT_FALSE(fs::exists(cls + "../classDir"));
  // The feature lists for the fold model are provided so that their absence is not what makes
  // exec_kFold fail.
  writeSmallFeatureLists(*dct, "kFoldTemp");
  dct->set("kFold_k", 2LL);
  EXPECT_FALSE(r.exec_kFold(dct).error.empty());
  for (const char* f : {"temp_0_0.bin", "temp_0_1.bin", "temp_1_0.bin", "temp_1_1.bin"})
    EXPECT_FALSE(fs::exists(temp + f)) << f;
}

// An output file whose last bytes never reach the disk.
class LostClose : public OutputSink {
 public:
  explicit LostClose(std::unique_ptr<OutputSink> file) : file_(std::move(file)) {}
  bool write(std::string_view text) override { return file_->write(text); }
  bool flush() override { return file_->flush(); }
  bool close() override {
    // The wrapped file is really closed, so its descriptor is released, and only then is failure
    // reported. Writes and flushes succeed, which leaves close as the one place where the loss can
    // be noticed.
    file_->close();
    return false;
  }
  std::string reason() const override { return "No space left on device"; }

 private:
  std::unique_ptr<OutputSink> file_;
};

OutputSinkOpener closeFailsFor(const std::string& part) {
  // part is captured by value because the opener is stored in the resorter and called after this
  // function has returned.
  return [part](const std::string& path, int fd, std::string& why) -> std::unique_ptr<OutputSink> {
    auto file = openFileSink(path, fd, why);
    // A failed open is passed on as null with the reason already in why. Paths that do not contain
    // part get the ordinary file, so exactly the chosen output fails.
    if (!file || path.find(part) == std::string::npos) return file;
    return std::make_unique<LostClose>(std::move(file));
  };
}

// A validation whose output file cannot be completed fails naming it; the older file of
// that name is neither scored nor touched.
TEST(Validations, AnOutputThatCannotBeCompletedFailsTheValidationNamingIt) {
  ProgramFolder pf(cvSettings("0"));
  auto dct = dictionaryFor(pf);
  const std::string temp = dct->getString("rootDir") + "tempPreprocessedFiles/";
  const std::string a = writeZev(dct, temp + "a_0.bin", {.rows = 12, .state = 0, .seed = 51});
  const std::string b = writeZev(dct, temp + "b_1.bin", {.rows = 12, .state = 1, .seed = 52});
  setTraining(*dct, {a, b}, {"m1"});
  dct->set("classificationFiles", std::vector<std::string>{a, b});
  writeSmallFeatureLists(*dct, "m1");
  writeSmallFeatureLists(*dct, "kFoldTemp");
  dct->set("statFile", dct->getString("statisticDir") + "stat_test.csv");
  dct->set("kFold_k", 2LL);
  const std::string out = dct->getString("classificationDir");
  // Older outputs that would score perfectly.
  const std::string older = "Time Stamp,HEADonly m1 MVNPDF,HEADonly m1 Linearized,QualityOfData\n0,1.0,1.0,1.0\n";
  for (const char* name : {"classifications_b_1.csv", "classifications_temp_0_1.csv"})
    writeFileAtomically(out + name, older);

  resorter r(nullptr, seededRandomIndex(7));
  r.outputOpener = closeFailsFor("classifications_b_1.csv");
  const std::string cv = r.statsLoop(dct);
  // The message must hold the full path in quotes as well as the sink's own reason, so that the
  // user can tell which file failed and why.
  EXPECT_NE(cv.find("\"" + out + "classifications_b_1.csv\""), std::string::npos) << cv;
  EXPECT_NE(cv.find("No space left on device"), std::string::npos) << cv;

  // The same resorter now fails on a fold's output instead. Replacing the opener is enough, since
  // the earlier failed run leaves nothing behind that hinders this one.
  r.outputOpener = closeFailsFor("classifications_temp_0_1.csv");
  const KFoldResult k = r.exec_kFold(dct);
  EXPECT_FALSE(k.score);
  EXPECT_NE(k.error.find("\"" + out + "classifications_temp_0_1.csv\""), std::string::npos) << k.error;

  // The older text must still be there unchanged: an output that fails on close must not replace
  // the file that already has its name.
  for (const char* name : {"classifications_b_1.csv", "classifications_temp_0_1.csv"})
    EXPECT_EQ(readFileText(out + name), older) << name;
}

}  // namespace
}  // namespace nimbrel
