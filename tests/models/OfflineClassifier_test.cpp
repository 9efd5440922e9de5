/*
 * Runs OfflineClassifier on real files and checks both the outcomes it returns and the CSV files
 * it leaves on disk. A test builds a data root with OfflineSetup, puts a model and epoch vector
 * files in it, lists those files under "classificationFiles" and calls classifyFiles() with the
 * parameter dictionary, so the settings and the files have to be in place before that call. Owner
 * stands at the other end and records the warnings, commands and progress reports of a run. The
 * expected values are small sums worked by hand or, for the chunk test, the output of a plain
 * Classifier fed the same rows.
 */
#include "models/OfflineClassifier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "config/fileUtil.h"
#include "config/recordingFileOps.h"
#include "config/sharedFiles.h"
#include "models/classifier.h"
#include "models/classifierFixture.h"
#include "recordings/OpenZEV.h"

namespace nimbrel {
namespace {

using namespace classifiertest;
namespace fs = std::filesystem;

// An epoch vector file of a montage, one row per epoch from `row(i, lenVector)`.
void writeZev(const std::shared_ptr<ParamDict>& dct, const std::string& path, const std::string& montage,
              long long nRows, const std::function<std::vector<double>(long long, long long)>& row) {
  fs::create_directories(fs::path(path).parent_path());
  // Each call writes under the same temporary name in the target's folder and moves it at the end,
  // so files of one folder have to be written one after another.
  OpenZEV w(fs::path(path).parent_path().string() + "/temp.zev", dct, "w");
  // The number of column names follows the montage's vector length, which is also the length asked
  // of `row` below.
  w.writeHeader(montage, std::nullopt, std::nullopt, fixtureColumnNames(w.calcEV_Props(montage)->lenVector));
  // Time stamps are 4 apart from 0.5 on: rows 0, 1 and 2 get 0.5, 4.5 and 8.5.
  for (long long i = 0; i < nRows; ++i) w.saveData(4.0 * static_cast<double>(i) + 0.5, row(i, w.columns()));
  w.close();
  w.moveTo(path);
}

// Head-set column 0 carries the feature; flags zero, no noise.
std::vector<double> plainRow(long long i, long long n) {
  // At least two entries, so that both at() calls below hold for a shorter vector too; the resize
  // then brings it to n.
  std::vector<double> v(static_cast<size_t>(std::max<long long>(n, 2)), 0.0);
  // Runs through 0, 0.25, ... 2.0 and starts again at row 9. These steps are exact in binary,
  // which keeps the expected averages simple.
  v.at(0) = 0.25 * static_cast<double>(i % 9);
  v.at(1) = 0.1;
  v.resize(static_cast<size_t>(n));
  return v;
}

// Keeps what the classifier reports in order of arrival, so a test can check counts, positions and
// the first and last report after the run.
class Owner : public OfflineClassifierOwner {
 public:
  void modelTypeWarning() override { ++warnings; }
  void ExecuteCommand(const std::vector<std::string>& c) override { commands.push_back(c); }
  void classificationProgress(const ClassificationProgress& p) override { progress.push_back(p); }
  int warnings = 0;
  std::vector<std::vector<std::string>> commands;
  std::vector<ClassificationProgress> progress;
};

// A smoothing of 1 makes each row its own average; the tests that look at averaging or at its
// state between rows ask for 3.
struct OfflineSetup : ClassifierSetup {
  explicit OfflineSetup(long long smoothing = 1) : ClassifierSetup(smoothing) {
    // The shipped settings read two head-set nodes' epochs with the first epochs marked
    // skipped; no skipping here so every row is scored.
    auto skip = std::make_shared<Record>();
    skip->fields["HEAD"] = 0LL;
    skip->fields["CHU"] = 0LL;
    dct->set("nEpochsToSkip", RecordPtr(skip));
    data = program.dir() + "data/preprocessedData/";
  }
  // Ends in a slash, so tests append file names directly. writeZev() creates the folder on its
  // first call.
  std::string data;
};

TEST(OfflineClassifier, OutputNamesHeaderOnlyFilesAndFreshRingsPerFile) {
  // The folder and a leading "zev_" go, and just the last extension becomes ".csv": dots in the
  // folder or inside the name stay out of it, and a name without the prefix is kept.
  EXPECT_EQ(OfflineClassifier::outputStem("/a/b.c/zev_rec1.bin"), "rec1.csv");
  EXPECT_EQ(OfflineClassifier::outputStem("temp_0_1.bin"), "temp_0_1.csv");
  EXPECT_EQ(OfflineClassifier::outputStem("zev_a.b.bin"), "a.b.csv");

  OfflineSetup s(3);
  s.dct->set("modelTypes", std::vector<std::string>{"HEADonly"});
  writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
  s.choose({"m"});
  writeZev(s.dct, s.data + "zev_rec1.bin", "EEG_Fz", 3, plainRow);
  // A constant 2.0 exposes epochs carried over from the first file: with its 0.25 and 0.5 still in
  // the ring the first average would be 2.75 / 3, about 0.917, and Linearized about 0.458 instead
  // of 1.0.
  writeZev(s.dct, s.data + "temp_0_1.bin", "EEG_Fz", 2, [](long long i, long long n) {
    auto v = plainRow(i, n);
    v.at(0) = 2.0;
    return v;
  });
  // No rows at all: still a success, with an output that holds the header line alone.
  writeZev(s.dct, s.data + "zev_empty.bin", "EEG_Fz", 0, plainRow);
  s.dct->set("classificationFiles",
             std::vector<std::string>{s.data + "zev_rec1.bin", s.data + "temp_0_1.bin", s.data + "zev_empty.bin"});
  Owner owner;
  const auto outcome = OfflineClassifier(&owner).classifyFiles(s.dct);
  ASSERT_EQ(outcome.size(), 3u);
  const std::string dir = s.classificationDir();
  EXPECT_EQ(outcome[0].outputFile, dir + "classifications_rec1.csv");
  EXPECT_EQ(outcome[1].outputFile, dir + "classifications_temp_0_1.csv");
  EXPECT_EQ(outcome[2].outputFile, dir + "classifications_empty.csv");
  // The message is evaluated only when the check fails, which is when `problem` holds a value to
  // dereference.
  for (const auto& f : outcome) EXPECT_FALSE(f.problem) << *f.problem;
  EXPECT_TRUE(owner.commands.empty());

  const auto rec1 = readClassificationOutput(dir + "classifications_rec1.csv");
  ASSERT_EQ(rec1.nRows, 3);
  EXPECT_EQ(rec1.values.timeStamp, (std::vector<double>{0.5, 4.5, 8.5}));
  // Smoothed c0 over 1, 2, 3 epochs: 0, 0.125, 0.25; Linearized is half of it.
  const auto& lin1 = rec1.values.models.at("m").at("HEADonly").at("Linearized");
  // The average divides by the rows seen so far, not by 3. A ring padded with zeros would give
  // 0.25 / 3 / 2, about 0.042, here.
  EXPECT_DOUBLE_EQ(lin1[1], 0.0625);
  EXPECT_DOUBLE_EQ(lin1[2], 0.125);
  // The second file's first epoch is averaged with nothing from the first.
  const auto second = readClassificationOutput(dir + "classifications_temp_0_1.csv");
  EXPECT_EQ(second.values.models.at("m").at("HEADonly").at("Linearized")[0], 1.0);
  const auto empty = readFileText(dir + "classifications_empty.csv");
  EXPECT_EQ(empty, "Time Stamp,HEADonly m MVNPDF,HEADonly m Linearized,QualityOfData\n");

  // Progress: a start, one chunk and an end per file, by index.
  ASSERT_GE(owner.progress.size(), 6u);
  // Six is a start and an end for each of three files; the ASSERT also keeps front() and back()
  // off an empty vector.
  EXPECT_EQ(owner.progress.front().fileIndex, 0u);
  EXPECT_EQ(owner.progress.front().fileCount, 3u);
  EXPECT_EQ(owner.progress.front().fileFraction, 0.0);
  EXPECT_EQ(owner.progress.back().fileIndex, 2u);
  EXPECT_EQ(owner.progress.back().fileFraction, 1.0);
}

// With a smoothing of 3 the first rows of the second chunk are averaged with the last rows of the
// first, so any state lost at the border changes the output.
TEST(OfflineClassifier, ResultsDoNotDependOnWhereAChunkEnds) {
  OfflineSetup s(3);
  s.dct->set("modelTypes", std::vector<std::string>{"HEADonly"});
  writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
  s.choose({"m"});
  // Enough rows for two chunks of at most 10,000,000 bytes.
  writeZev(s.dct, s.data + "zev_long.bin", "EEG_Fz", 1, plainRow);
  // The one-row file above was written so that the dictionary has the montage's layout by now; the
  // row count of the real file depends on this length.
  const long long n = s.dct->evProps()->lenVector;
  // Eight bytes per value, rounded down to whole rows: a vector of 100 values would give
  // 10,000,000 / 800 = 12,500 rows.
  const long long perChunk = OpenZEV::kBufferLimit / (8 * n);
  // The extra 40 rows make a short second chunk that is still longer than the smoothing.
  const long long rows = perChunk + 40;
  writeZev(s.dct, s.data + "zev_long.bin", "EEG_Fz", rows, plainRow);
  s.dct->set("classificationFiles", std::vector<std::string>{s.data + "zev_long.bin"});
  Owner owner;
  OfflineClassifier(nullptr, &owner).classifyFiles(s.dct);
  const std::string chunked = readFileText(s.classificationDir() + "classifications_long.csv");
  // Three progress reports: start, the two chunks, end.
  ASSERT_EQ(owner.progress.size(), 4u);
  // Index 1 follows the start report, when just the first chunk is done: 12,500 of 12,540 in the
  // example above.
  EXPECT_DOUBLE_EQ(owner.progress[1].fileFraction, static_cast<double>(perChunk) / static_cast<double>(rows));

  // The same rows read at once and classified in one pass.
  OpenZEV f(s.data + "zev_long.bin", s.dct);
  auto [times, all] = f.readVectors(true);
  ASSERT_EQ(all.rows(), rows);
  Classifier c(s.dct, std::nullopt, "whole.csv");
  // One buffer reused for each row. It has n entries, so the matrix may not have more columns than
  // that.
  std::vector<double> row(static_cast<size_t>(n));
  for (Eigen::Index r = 0; r < all.rows(); ++r) {
    for (Eigen::Index j = 0; j < all.cols(); ++j) row[static_cast<size_t>(j)] = all(r, j);
    c.classifyEpochVector(row, times[static_cast<size_t>(r)]);
  }
  // Closed before the comparison below reads the file back.
  c.closeLogfile();
  // Byte for byte. Comparing inside EXPECT_TRUE keeps a failure from printing both texts, each
  // thousands of lines long.
  EXPECT_TRUE(chunked == readFileText(s.classificationDir() + "classifications_whole.csv"));
}

TEST(OfflineClassifier, HeadSetOnlyWarningOnceAndOnlyWithECG) {
  struct Case {
    const char* what;
    bool bothTypes;  // the model holds HEADCHU weights too
    // When false the classifier gets a null owner; the local Owner is then unused and its count
    // stays 0, so the case shows that the run gets by without one.
    bool owner;
    std::vector<std::string> montages;
    int warnings;
  };
  const Case cases[] = {
      {"ECG in two files", false, true, {"EEG_Fz", "EEG_Fz,ECG_ECG", "EEG_Fz,ECG_ECG"}, 1},
      {"no ECG", false, true, {"EEG_Fz", "EEG_Fz"}, 0},
      {"model with both types", true, true, {"EEG_Fz,ECG_ECG"}, 0},
      {"no owner", false, false, {"EEG_Fz,ECG_ECG"}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new data root per case, so the HEADCHU weights of one case cannot silence the warning in
    // another.
    OfflineSetup s;
    writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
    if (k.bothTypes) writeModelType(s.models + "m/", "m", "HEADCHU", identityModel());
    s.choose({"m"});
    std::vector<std::string> files;
    for (size_t i = 0; i < k.montages.size(); ++i) {
      files.push_back(s.data + "zev_f" + std::to_string(i) + ".bin");
      writeZev(s.dct, files.back(), k.montages[i], 2, plainRow);
    }
    s.dct->set("classificationFiles", files);
    Owner owner;
    // One call for the whole list: two of the first case's three files have ECG, yet one warning
    // is expected. The outcomes themselves are not looked at here.
    OfflineClassifier(k.owner ? &owner : nullptr).classifyFiles(s.dct);
    EXPECT_EQ(owner.warnings, k.warnings);
  }
}

TEST(OfflineClassifier, DamagedAndUnreadableFilesAreReported) {
  OfflineSetup s;
  s.dct->set("modelTypes", std::vector<std::string>{"HEADonly"});
  writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
  s.choose({"m"});
  writeZev(s.dct, s.data + "zev_good.bin", "EEG_Fz", 4, plainRow);
  writeZev(s.dct, s.data + "zev_cut.bin", "EEG_Fz", 4, plainRow);
  // Three bytes are less than one value, so the cut falls inside a value and not between two rows.
  fs::resize_file(s.data + "zev_cut.bin", fs::file_size(s.data + "zev_cut.bin") - 3);
  // A second channel gives a layout other than that of zev_good.bin, the first readable file.
  writeZev(s.dct, s.data + "zev_wide.bin", "EEG_Fz,EEG_Cz", 2, plainRow);
  writeFileAtomically(s.data + "zev_junk.bin", "not an epoch vector file at all");
  // An unreadable first file: the layout comes from the next one.
  s.dct->set("classificationFiles",
             std::vector<std::string>{s.data + "zev_junk.bin", s.data + "zev_good.bin", s.data + "zev_cut.bin",
                                      s.data + "zev_wide.bin", s.data + "zev_missing.bin"});
  // Good older outputs of the damaged files' names.
  const std::string dir = s.classificationDir();
  fs::create_directories(dir);
  for (const char* name : {"cut", "wide"})
    writeFileAtomically(dir + "classifications_" + name + ".csv", std::string("Time Stamp,QualityOfData\n0.5,1.0\n"));
  // Each run has its own owner and classifier but the same data root, so the second run meets the
  // output files of the first.
  const auto run = [&](bool keepFailed, const std::vector<std::string>& shown) {
    Owner owner;
    OfflineClassifier oc(&owner);
    oc.keepFailedOutputs(keepFailed);
    oc.setShownNames(shown);
    // make_pair takes the commands by reference and copies them after both arguments are
    // evaluated, so the pair holds this run's commands whatever the order of evaluation.
    return std::make_pair(oc.classifyFiles(s.dct), owner.commands);
  };
  const auto [out, commands] = run(false, {});
  ASSERT_EQ(out.size(), 5u);
  EXPECT_TRUE(out[0].problem && out[0].problem->find("zev_junk.bin") != std::string::npos);
  EXPECT_TRUE(out[0].outputFile.empty());
  EXPECT_FALSE(out[1].problem);
  EXPECT_EQ(out[1].epochs, 4);
  // The cut file and the file of another montage: reported, no output file, the older
  // output of that name as it was.
  for (size_t i : {2u, 3u}) {
    ASSERT_TRUE(out[i].problem) << i;
    EXPECT_NE(out[i].problem->find(fs::path(out[i].zevFile).filename().string()), std::string::npos);
    EXPECT_EQ(out[i].epochs, 0);
    EXPECT_TRUE(out[i].outputFile.empty());
  }
  for (const char* name : {"cut", "wide"})
    EXPECT_EQ(readFileText(dir + "classifications_" + std::string(name) + ".csv"), "Time Stamp,QualityOfData\n0.5,1.0\n");
  EXPECT_TRUE(handlertest::temporaryFilesIn(dir).empty());
  EXPECT_TRUE(out[4].problem && out[4].outputFile.empty());
  const std::vector<std::string> incompatible{"error", OfflineClassifier::kIncompatible};
  // One per failed file in list order: junk, cut, wide, missing. The good file sends none, so
  // indexes 1 and 2 belong to the cut and the wide file.
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[1], incompatible);
  EXPECT_EQ(commands[2], incompatible);

  // Named as the caller's files; validations keep a damaged file's (header-only) output.
  const std::vector<std::string> shown{"junk.csv", "good.csv", "cut.csv", "wide.csv", "missing.csv"};
  const auto [kept, keptCommands] = run(true, shown);
  for (size_t i : {0u, 2u, 3u, 4u}) {
    ASSERT_TRUE(kept[i].problem) << i;
    // rfind() from position 0 is a prefix test: the shown name in quotes has to open the message.
    EXPECT_EQ(kept[i].problem->rfind("\"" + shown[i] + "\": ", 0), 0u) << *kept[i].problem;
  }
  for (size_t i : {2u, 3u}) {
    ASSERT_FALSE(kept[i].outputFile.empty()) << i << " " << *kept[i].problem;
    EXPECT_EQ(readClassificationOutput(kept[i].outputFile).nRows, 0) << i;
  }
}

// A stop between rows drops the file being written (no temporary file, the older file of
// its name as it was) and classifies nothing after it.
TEST(OfflineClassifier, AStopDropsTheFileBeingWrittenAndEveryLaterOne) {
  OfflineSetup s;
  s.dct->set("modelTypes", std::vector<std::string>{"HEADonly"});
  writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
  s.choose({"m"});
  for (const char* f : {"zev_first.bin", "zev_second.bin", "zev_third.bin"}) writeZev(s.dct, s.data + f, "EEG_Fz", 6, plainRow);
  s.dct->set("classificationFiles", std::vector<std::string>{s.data + "zev_first.bin", s.data + "zev_second.bin",
                                                             s.data + "zev_third.bin"});
  const std::string dir = s.classificationDir();
  writeFileAtomically(dir + "classifications_second.csv", "older\n");
  // The request answers no up to its 10th call (1 + 6 + 1 + 2) and yes from the 11th, which comes
  // before the third row of the second file. Declared ahead of the classifier because the lambda
  // holds a reference to it.
  int asked = 0;
  OfflineClassifier oc;
  // Once per file and once per row: the first file's 6 rows, then 2 rows of the second.
  oc.setStopRequest([&] { return ++asked > 1 + 6 + 1 + 2; });
  const auto outcome = oc.classifyFiles(s.dct);
  ASSERT_EQ(outcome.size(), 3u);
  EXPECT_EQ(outcome[0].outputFile, dir + "classifications_first.csv");
  EXPECT_FALSE(outcome[0].problem);
  EXPECT_EQ(readClassificationOutput(dir + "classifications_first.csv").nRows, 6);
  // The third file was never begun, yet it has an outcome with the same problem as the interrupted
  // one, so the result still has one entry per listed file.
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(outcome[i].outputFile, "");
    EXPECT_EQ(outcome[i].problem, std::optional<std::string>(OfflineClassifier::kStopped));
  }
  EXPECT_EQ(readFileText(dir + "classifications_second.csv"), "older\n");
  EXPECT_FALSE(fs::exists(dir + "classifications_third.csv"));
  EXPECT_TRUE(handlertest::temporaryFilesIn(dir).empty());
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

// The output folder's flush failing after the file took its name: the file is this run's
// and whole under its name, so its outputFile stays, and the problem says just that.
TEST(OfflineClassifier, AnOutputNamedWhoseFolderCannotBeFlushedStandsAndIsTold) {
  OfflineSetup s;
  s.dct->set("modelTypes", std::vector<std::string>{"HEADonly"});
  writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
  s.choose({"m"});
  writeZev(s.dct, s.data + "zev_good.bin", "EEG_Fz", 4, plainRow);
  s.dct->set("classificationFiles", std::vector<std::string>{s.data + "zev_good.bin"});
  const std::string dir = s.classificationDir();
  fs::create_directories(dir);
  // Declared outside the block so that the outcomes outlive the file operations replaced within
  // it.
  std::vector<ClassifiedFile> out;
  {
    // Nothing hands this object on: it acts while it is alive, so the block ends it before the
    // results are read back.
    testing::RecordingOps ops("/");
    std::string folder = dir;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Paths are given relative to the root "/" and without a closing slash: "/tmp/x/out/" becomes
    // "tmp/x/out".
    ops.failFolderFlush = {folder.substr(1)};
    Owner owner;
    OfflineClassifier oc(&owner);
    out = oc.classifyFiles(s.dct);
  }
  ASSERT_EQ(out.size(), 1u);
  const std::string name = dir + "classifications_good.csv";
  ASSERT_TRUE(out[0].problem);
  EXPECT_NE(out[0].problem->find("\"" + name + "\" took its name, but its folder could not be flushed: "),
            std::string::npos)
      << *out[0].problem;
  // A failed move would mean that the file never got its name, which is a different outcome from
  // this one.
  EXPECT_EQ(out[0].problem->find("cannot move"), std::string::npos) << *out[0].problem;
  EXPECT_EQ(out[0].outputFile, name);
  // All 4 rows can be read back, so the reported problem took nothing from the file.
  EXPECT_EQ(readClassificationOutput(name).nRows, 4);
  EXPECT_TRUE(handlertest::temporaryFilesIn(dir).empty());
}

}  // namespace
}  // namespace nimbrel
