#include "preprocessing/PreprocessorHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>
#include <thread>

#include <unistd.h>

#include "RecordingWriter.h"
#include "config/otherUser.h"
#include "config/recordingFileOps.h"
#include "config/textUtil.h"
#include "handlerTestSupport.h"
#include "preprocessing/featureNames.h"
#include "recordings/OpenZEV.h"
#include "recordings/RelvantSocket.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace handlertest;

struct ZevContents {
  std::string montage, features;
  long long columns = 0;
  std::vector<float> times;
  Eigen::MatrixXd rows;
};

// Small settings for the stand-ins: four values per derived EEG channel.
const ProgramFolder::Overrides kFakeSettings = {{"epochVectors", {{"columnsPerEEGFeature", "4"}}}};

class HandlerTest : public ::testing::Test {
 protected:
  explicit HandlerTest(const ProgramFolder::Overrides& o = kFakeSettings) : pf(o), dict(pf.dictionary()) {}

  std::string zevDir() const { return pf.dir() + "rec/preprocessedData/"; }
  std::string finalPath(const std::string& recording) const {
    return zevDir() + "zev_" + fileExt(fs::path(recording).filename().string()).first + ".bin";
  }

  // A file-mode handler on `recording`, as the owners set it up.
  std::unique_ptr<PreprocessorHandler> make(const std::string& recording,
                                            std::unique_ptr<PreprocessorFactory> f = fakes()) {
    dict->set("ppFilename", recording);
    dict->set("newFilename", "zev_" + fileExt(fs::path(recording).filename().string()).first + ".bin");
    dict->set("zevDir", zevDir());
    return std::make_unique<PreprocessorHandler>(owner, dict, std::move(f));
  }

  // Runs one recording to its end and returns the handler (its thread has ended).
  std::unique_ptr<PreprocessorHandler> run(const std::string& recording,
                                           std::unique_ptr<PreprocessorFactory> f = fakes()) {
    auto h = make(recording, std::move(f));
    h->start();
    EXPECT_TRUE(eventually([&] { return h->hasEnded(); })) << "the run did not end";
    h->join();
    return h;
  }

  // The epoch vector file, read without the skip marks of the first epochs.
  ZevContents read(const std::string& path) const {
    auto d = std::make_shared<ParamDict>(*dict);
    auto skip = std::make_shared<Record>();
    skip->fields["HEAD"] = 0LL;
    skip->fields["CHU"] = 0LL;
    d->set("nEpochsToSkip", RecordPtr(skip));
    OpenZEV f(path, d);
    EXPECT_FALSE(f.error()) << f.errorDetail();
    ZevContents z;
    z.montage = f.sMontage().value_or("");
    z.features = f.featureNames().value_or("");
    z.columns = f.nColumns();
    auto [times, rows] = f.readVectors(true);
    z.times = times;
    z.rows = rows;
    return z;
  }

  std::string rec(const std::string& name, const CsvRecording& r) const {
    return writeCsv(pf.tmp, "rec/" + name, r);
  }

  ProgramFolder pf;
  std::shared_ptr<ParamDict> dict;
  CollectingOwner owner;
};

bool isTrue(const PreprocessResult& r) {
  const bool* b = std::get_if<bool>(&r);
  return b && *b;
}

// Expected column values of one vector, block by block.
struct Block {
  long long length;
  std::vector<double> values;  // one value for the whole block, or one per column
};

void expectBlocks(const Eigen::MatrixXd& rows, long long row, const std::vector<Block>& blocks, const std::string& what) {
  long long col = 0;
  for (size_t b = 0; b < blocks.size(); ++b) {
    for (long long i = 0; i < blocks[b].length; ++i) {
      const double want = blocks[b].values.size() == 1 ? blocks[b].values[0] : blocks[b].values[static_cast<size_t>(i)];
      ASSERT_LT(col, rows.cols()) << what;
      EXPECT_EQ(rows(row, col), want) << what << ": row " << row << ", block " << b << ", column " << col;
      ++col;
    }
  }
  EXPECT_EQ(col, rows.cols()) << what;
}

// ---- limits -----------------------------------------------------------------------------

TEST(QualityLimit, NearestSampleCountWithHalvesAwayFromZero) {
  const struct {
    double ms, rate;
    long long samples;
  } cases[] = {{100, 256, 26}, {50, 250, 13}, {250, 256, 64}, {100, 250, 25}, {0, 512, 0}, {30, 250, 8}};
  for (const auto& c : cases)
    EXPECT_EQ(PreprocessorHandler::qualityLimit(c.ms, c.rate), c.samples) << c.ms << " ms at " << c.rate << " Hz";
  EXPECT_EQ(PreprocessorHandler::unsupportedRateMessage(300.04),
            "Sample Frequency of 300.0 Hz\nis not supported at this time.");
}

// ---- layout with stand-in preprocessors ------------------------------------------------------

TEST_F(HandlerTest, BlocksComeInLayoutOrderAndMissingModalitiesGiveZeros) {
  // Values: EEG 1, EMG 2, EOG 3, variance 4, ECG 5. Three EEG channels: 9 derived
  // channels x 4 = 36 EEG columns, 6 variance columns; EMG on the EEG channels too.
  const std::vector<std::string> eeg = {"EEG_Fz", "EEG_Cz", "EEG_Pz"};
  const struct {
    const char* name;
    std::vector<std::string> extra;
    long long lenEMG;
    bool eog, ecg;
  } cases[] = {
      {"all modalities", {"EMG_EMG1", "EOG_VEOG", "EOG_HEOG", "ECG_ECG"}, 8, true, true},
      {"no ECG", {"EMG_EMG1", "EOG_VEOG", "EOG_HEOG"}, 8, true, false},
      {"no EOG", {"EMG_EMG1", "ECG_ECG"}, 8, false, true},
      {"EMG from the EEG channels only", {"EOG_VEOG", "EOG_HEOG", "ECG_ECG"}, 6, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CsvRecording r;
    r.channels = eeg;
    r.channels.insert(r.channels.end(), c.extra.begin(), c.extra.end());
    const std::string path = rec("layout.csv", r);
    // Leftovers of runs that died are removed (here and in the diagnostic folder): the
    // files no run holds. Those a live run holds stay, whatever process namespace or
    // machine it runs in.
    const std::string tag = runUniqueTag();  // "tmp<pid>@<host>_<n>"
    const std::string pid = tag.substr(3, tag.find('@') - 3);
    const std::string host = tag.substr(tag.find('@') + 1, tag.rfind('_') - tag.find('@') - 1);
    const std::string dead = "999999999";
    const std::vector<std::string> stale = {"temp.zev.tmp" + dead + "_3", "temp.tmp" + dead + "@" + host + "_0.zev",
                                            "temp.tmp" + dead + "@" + host + "_0._temp.bin",
                                            "temp.tmp1@" + host + "_0.zev"};
    const std::vector<std::string> kept = {"temp.tmp" + dead + "@another-host_0.zev",
                                           "temp.tmp1@" + host + "_1.zev",
                                           "temp.tmp" + pid + "@" + host + "_999.zev"};
    for (const auto& n : stale) pf.tmp.write("rec/preprocessedData/" + n, "junk");
    std::vector<HeldFile> holds;
    for (const auto& n : kept) holds.push_back(createHeldFile(zevDir() + n));
    const std::string diag = dict->getString("diagDir");
    fs::create_directories(diag);
    { std::ofstream(diag + "RawEEG_x.csv.tmp" + dead + "@" + host + "_1") << "junk"; }
    pf.tmp.write("rec/preprocessedData/zev_layout.bin", "junk");
    auto calls = std::make_shared<FakeCalls>();
    auto h = run(path, fakes({}, calls));
    ASSERT_EQ(owner.results.size(), 1u);
    EXPECT_TRUE(isTrue(owner.results[0]));
    owner.results.clear();
    auto left = temporaryFilesIn(zevDir());
    std::sort(left.begin(), left.end());
    auto want = kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
    holds.clear();
    for (const auto& n : kept) fs::remove(zevDir() + n);
    EXPECT_EQ(temporaryFilesIn(diag), std::vector<std::string>{});

    const ZevContents z = read(finalPath(path));
    const long long len = 36 + c.lenEMG + 3 + 6 + 2 + 12 + 2;
    EXPECT_EQ(z.columns, len);
    EXPECT_EQ(h->vectorLength(), len);
    EXPECT_EQ(dict->evProps()->lenVector, len);
    EXPECT_EQ(z.features, generateListOfFeatureNames(*dict));
    // 12.5 s at 256 Hz without filter margins: epochs at 0, 4 and 8 s.
    ASSERT_EQ(z.rows.rows(), 3);
    EXPECT_EQ(z.times, (std::vector<float>{0.0f, 4.0f, 8.0f}));
    const std::vector<Block> blocks = {{36, {1}},
                                       {c.lenEMG, {2}},
                                       {3, {c.eog ? 3.0 : 0.0}},
                                       {6, {c.eog ? 4.0 : 0.0}},
                                       {2, {0.0, 0.0}},
                                       {12, {c.ecg ? 5.0 : 0.0}},
                                       {2, {0.0, c.ecg ? 0.0 : 480.0}}};
    for (long long row = 0; row < z.rows.rows(); ++row) expectBlocks(z.rows, row, blocks, c.name);
    if (!c.eog) {
      EXPECT_EQ(calls->eog.load(), 0);
    }
    if (!c.ecg) {
      EXPECT_EQ(calls->ecg.load(), 0);
    }
  }
  // The montage text names every channel of the node in ring order.
  EXPECT_EQ(read(finalPath(pf.file("rec/layout.csv"))).montage,
            "Time (s),EEG_Fz,EEG_Cz,EEG_Pz,EOG_VEOG,EOG_HEOG,ECG_ECG");
}

TEST_F(HandlerTest, HeadSetBlocksAreZeroedWhenTheirFlagsReachTheLimits) {
  // Limits at 256 Hz: 100 ms -> 26 consecutive, 250 ms -> 64 in total. Gaps go into the
  // second epoch (rows 1024 to 2047); dropping k rows gives k filled-in samples.
  const struct {
    const char* name;
    std::vector<std::pair<long long, long long>> gaps;  // first row, rows dropped
    bool zeroed;
    double flag0, flag1;
  } cases[] = {
      {"run of 25 kept", {{1100, 25}}, false, 25, 25},
      {"run of 26 zeroed", {{1100, 26}}, true, 26, 26},
      {"63 in total kept", {{1100, 21}, {1300, 21}, {1500, 21}}, false, 21, 63},
      {"64 in total zeroed", {{1100, 22}, {1300, 21}, {1500, 21}}, true, 22, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CsvRecording r;
    r.channels = {"EEG_Fz", "EEG_Cz", "EMG_EMG1", "EOG_VEOG", "EOG_HEOG", "ECG_ECG"};
    for (const auto& [first, count] : c.gaps)
      for (long long k = first; k < first + count; ++k) r.droppedRows.insert(k);
    const std::string path = rec("gaps.csv", r);
    run(path);
    ASSERT_EQ(owner.results.size(), 1u);
    owner.results.clear();
    const ZevContents z = read(finalPath(path));
    ASSERT_EQ(z.rows.rows(), 3);
    // n = 2: 5 derived channels x 4, EMG 2 x 3, variance 3.
    const double on = c.zeroed ? 0.0 : 1.0;
    expectBlocks(z.rows, 1, {{20, {on}}, {6, {2 * on}}, {3, {3 * on}}, {3, {4 * on}}, {2, {c.flag0, c.flag1}},
                             {12, {5}}, {2, {0, 0}}},
                 "gap epoch");
    expectBlocks(z.rows, 0, {{20, {1}}, {6, {2}}, {3, {3}}, {3, {4}}, {2, {0, 0}}, {12, {5}}, {2, {0, 0}}},
                 "clean epoch");
  }
}

TEST_F(HandlerTest, EcgBlockIsGatedByItsOwnFlags) {
  // Limits: maxConsecutiveMissingBeats 3, maxTotalMissingBeats 5 (strictly less passes).
  const struct {
    std::array<double, 2> flags;
    bool kept;
  } cases[] = {{{2, 4}, true}, {{3, 0}, false}, {{0, 5}, false}, {{0, 0}, true}};
  CsvRecording r;
  r.channels = {"EEG_Fz", "EEG_Cz", "ECG_ECG"};
  const std::string path = rec("ecg.csv", r);
  for (const auto& c : cases) {
    FakeSettings s;
    s.ecgFlags = c.flags;
    run(path, fakes(s));
    const ZevContents z = read(finalPath(path));
    ASSERT_EQ(z.rows.rows(), 3);
    const long long n = z.rows.cols();
    for (int i = 0; i < 12; ++i) EXPECT_EQ(z.rows(0, n - 14 + i), c.kept ? 5.0 : 0.0);
    EXPECT_EQ(z.rows(0, n - 2), c.kept ? c.flags[0] : 0.0);
    EXPECT_EQ(z.rows(0, n - 1), c.kept ? c.flags[1] : 480.0);
  }
}

TEST_F(HandlerTest, TwoNodesStartAtTheLaterFirstEpochTime) {
  // A relvant recording whose node files exist is read without converting it again.
  // The head set starts at 2.0 s, the ECG node at 1.5 s. A stale node list in the
  // dictionary (as a live run may leave it) does not carry over.
  CsvRecording head;
  head.channels = {"EEG_Fz", "EEG_Cz", "EOG_VEOG", "EOG_HEOG"};
  head.startTime = 2.0;
  head.seconds = 14.0;
  CsvRecording chu;
  chu.channels = {"ECG_ECG"};
  chu.startTime = 1.5;
  chu.seconds = 14.5;
  const struct {
    const char* name;
    bool chuReadable;
  } cases[] = {{"both nodes", true}, {"unreadable second node is dropped", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chu.counterColumn = c.chuReadable;
    const std::string path = pf.tmp.write("rec/two.relvant", "not converted");
    rec("two_eeg.csv", head);
    rec("two_chu.csv", chu);
    dict->set("nodeTypes", std::vector<std::string>{"HEAD"});
    run(path);
    ASSERT_EQ(owner.results.size(), 1u);
    EXPECT_TRUE(isTrue(owner.results[0]));
    owner.results.clear();
    const std::vector<std::string> both = {"HEAD", "CHU"}, headOnly = {"HEAD"};
    EXPECT_EQ(dict->getStringList("nodeTypes"), c.chuReadable ? both : headOnly);
    const ZevContents z = read(finalPath(path));
    EXPECT_EQ(z.times, (std::vector<float>{2.0f, 6.0f, 10.0f}));
    const long long n = z.rows.cols();
    for (long long row = 0; row < z.rows.rows(); ++row) {
      EXPECT_EQ(z.rows(row, n - 14), c.chuReadable ? 5.0 : 0.0);
      EXPECT_EQ(z.rows(row, n - 1), c.chuReadable ? 0.0 : 480.0);
    }
    EXPECT_EQ(z.montage, c.chuReadable ? "Time (s),EEG_Fz,EEG_Cz,EOG_VEOG,EOG_HEOG,Time (s),ECG_ECG"
                                       : "Time (s),EEG_Fz,EEG_Cz,EOG_VEOG,EOG_HEOG");
  }
}

TEST_F(HandlerTest, RecordingsThatCannotBeOpenedReportTheirReasonOnce) {
  CsvRecording plain;
  plain.channels = {"EEG_Fz", "EEG_Cz"};
  CsvRecording noNames = plain;
  noNames.channelNames = false;
  CsvRecording fastRate = plain;
  fastRate.sampleFreq = 300.0;
  CsvRecording noCounter = plain;
  noCounter.counterColumn = false;
  const struct {
    const char* name;
    std::string path;
    std::optional<std::string> reason;  // none: false
    bool reasonNamesFile = false;
  } cases[] = {
      {"unknown kind", pf.tmp.write("rec/notes.txt", "x"), std::nullopt},
      {"amplifier file with another name", pf.tmp.write("rec/other.bin", "x"), std::nullopt},
      {"channel names missing", rec("nonames.csv", noNames), std::string(PreprocessorHandler::kMontageMissing)},
      {"unsupported rate", rec("fast.csv", fastRate), std::string("Sample Frequency of 300.0 Hz\nis not supported at this time.")},
      {"failed conversion", pf.tmp.write("rec/conv.relvant", "not a recording"), std::string("Unknown file type")},
      {"no node readable", rec("nocounter.csv", noCounter), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = run(c.path);
    ASSERT_EQ(owner.results.size(), 1u);
    const PreprocessResult got = owner.results[0];
    owner.results.clear();
    if (c.reasonNamesFile) {
      const auto* text = std::get_if<std::string>(&got);
      ASSERT_NE(text, nullptr);
      EXPECT_NE(text->find("nocounter.csv"), std::string::npos) << *text;
    } else if (c.reason) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), *c.reason);
    } else {
      ASSERT_TRUE(std::holds_alternative<bool>(got));
      EXPECT_FALSE(std::get<bool>(got));
    }
    EXPECT_EQ(temporaryFilesIn(zevDir()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(finalPath(c.path)));
  }
  EXPECT_TRUE(owner.crashes.empty());
}

TEST_F(HandlerTest, RecordingDamagedHalfWayIsNotPublishedAsComplete) {
  CsvRecording r;
  r.channels = {"EEG_Fz", "EEG_Cz"};
  std::string text = csvText(r);
  // Cut one line in the second epoch short.
  size_t at = 0;
  for (int line = 0; line < 1500; ++line) at = text.find('\n', at) + 1;
  text.insert(text.find(',', at), "\n3.5");
  const std::string path = pf.tmp.write("rec/damaged.csv", text);
  run(path);
  ASSERT_EQ(owner.results.size(), 1u);
  const auto* reason = std::get_if<std::string>(&owner.results[0]);
  ASSERT_NE(reason, nullptr);
  EXPECT_NE(reason->find("damaged.csv"), std::string::npos) << *reason;
  EXPECT_FALSE(fs::exists(finalPath(path)));
  EXPECT_EQ(temporaryFilesIn(zevDir()), std::vector<std::string>{});
}

// The epoch vector file is put on the device once, just before it takes its final name
// (not under its temporary name too), and the folder after. That flush failing, the file
// stands whole under its name: the recording is done and a warning says what happened.
TEST_F(HandlerTest, TheFileIsFlushedOnceBeforeItsNameAndAFailedFolderFlushAfterIsTold) {
  CsvRecording r;
  r.channels = {"EEG_Fz", "EEG_Cz"};
  const std::string path = rec("flushed.csv", r);
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the folder's flush fails" : "flushed");
    fs::remove(finalPath(path));
    owner.results.clear();
    owner.warnings.clear();
    testing::RecordingOps ops("/");
    if (fail) ops.failFolderFlush = {zevDir().substr(1, zevDir().size() - 2)};
    run(path);
    ASSERT_EQ(owner.results.size(), 1u);
    EXPECT_TRUE(isTrue(owner.results[0]));
    EXPECT_GT(read(finalPath(path)).times.size(), 0u);
    EXPECT_EQ(temporaryFilesIn(zevDir()), std::vector<std::string>{});
    struct stat published {};
    ASSERT_EQ(::stat(finalPath(path).c_str(), &published), 0);
    int fileFlushes = 0, named = -1, flushedAt = -1;
    for (int i = 0; i < static_cast<int>(ops.calls.size()); ++i) {
      const auto& c = ops.calls[i];
      if (c.op == "flushFile") {
        ++fileFlushes;
        EXPECT_TRUE(c.dev == published.st_dev && c.ino == published.st_ino) << "flushed: " << c.a;
        flushedAt = i;
      }
      if (c.op == "rename" && c.ok && "/" + c.b == finalPath(path)) named = i;
    }
    EXPECT_EQ(fileFlushes, 1);
    EXPECT_LT(flushedAt, named);
    if (fail) {
      ASSERT_EQ(owner.warnings.size(), 1u);
      EXPECT_EQ(owner.warnings[0], "\"" + finalPath(path) + "\" took its name, but its folder could not be flushed: " +
                                       std::make_error_code(std::errc::io_error).message());
    } else {
      EXPECT_TRUE(owner.warnings.empty());
    }
  }
}

TEST_F(HandlerTest, StoppedOrFailedRunPublishesNothing) {
  CsvRecording r;
  r.channels = {"EEG_Fz", "EEG_Cz", "ECG_ECG"};
  r.seconds = 40.0;
  const std::string path = rec("stop.csv", r);
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "failure" : "kill signal");
    // The second EEG epoch holds the run until the test lets it go on.
    std::mutex m;
    std::condition_variable cv;
    bool reached = false, released = false;
    FakeSettings s;
    s.throwInEEG = crash;
    std::atomic<int> epoch{0};
    s.onEEGEpoch = [&] {
      if (crash || ++epoch != 2) return;
      std::unique_lock lock(m);
      reached = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    };
    auto h = make(path, fakes(s));
    h->start();
    if (crash) {
      ASSERT_TRUE(owner.waitFor([&] { return !owner.crashes.empty(); }));
      EXPECT_EQ(owner.crashes, std::vector<std::string>{PreprocessorHandler::kPreprocessLabel});
      EXPECT_EQ(owner.crashWhat[0], "stand-in EEG failure");
      // After a failure the loop waits, without further epochs, until it is stopped.
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(h->hasEnded());
      h->sendKillSignal();
    } else {
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return reached; }));
      h->sendKillSignal();
      released = true;
      cv.notify_all();
    }
    ASSERT_TRUE(eventually([&] { return h->hasEnded(); }));
    h->join();
    EXPECT_TRUE(owner.results.empty());
    EXPECT_FALSE(fs::exists(finalPath(path)));
    EXPECT_EQ(temporaryFilesIn(zevDir()), std::vector<std::string>{});
    for (const auto& e : fs::directory_iterator(zevDir())) ADD_FAILURE() << "left behind: " << e.path();
    owner.crashes.clear();
    owner.crashWhat.clear();
  }
}

TEST_F(HandlerTest, EachRunStartsFromTheConfiguredFacts) {
  // Facts a live run or an earlier recording left in the dictionary are replaced by the
  // configured ones; the recording's own header values still go in.
  const struct {
    bool headerFacts;
    std::string mains;
  } cases[] = {{false, "50"}, {true, "60"}};
  for (const auto& c : cases) {
    CsvRecording r;
    r.channels = {"EEG_Fz", "EEG_Cz"};
    std::string text = csvText(r);
    if (!c.headerFacts)
      text = text.substr(text.find("Time (s)"));
    else
      text.replace(text.find("mains_frequency=,50"), 19, "mains_frequency=,60");
    const std::string path = pf.tmp.write("rec/facts.csv", text);
    dict->set("MainsFreq", std::string("70"));
    dict->set("SampleFreq", 512.0);
    dict->set("nodeTypes", std::vector<std::string>{"CHU"});
    dict->set("removeEOG", 0LL);
    auto h = make(path);
    EXPECT_FALSE(h->openFailure().has_value());
    EXPECT_EQ(dict->getString("MainsFreq"), c.mains);
    EXPECT_EQ(dict->getFloat("EEG_SampleFreq"), 256.0);
    EXPECT_EQ(dict->getStringList("nodeTypes"), std::vector<std::string>{"HEAD"});
  }
}

// ---- live mode --------------------------------------------------------------------------------

void putFloat(std::vector<std::uint8_t>& out, float v) {
  const auto u = std::bit_cast<std::uint32_t>(v);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>((u >> s) & 0xff));
}

std::vector<std::uint8_t> packet(double time, int counter, const std::vector<double>& samples) {
  std::vector<std::uint8_t> p;
  putFloat(p, static_cast<float>(time));
  p.push_back(static_cast<std::uint8_t>(counter));
  p.insert(p.end(), 3, 0);
  for (double s : samples) putFloat(p, static_cast<float>(s));
  return p;
}

RecordPtr perNode(const std::string& node, Value v) {
  auto r = std::make_shared<Record>();
  r->fields[node] = std::move(v);
  return r;
}

TEST_F(HandlerTest, LiveRunHandsEveryVectorToItsOwnerAndStopsOnTheKillSignal) {
  // No newFilename: live mode. The second node has no sample format, so its reader is
  // invalid: the user hears of it and the run goes on with the head set.
  dict->erase("newFilename");
  dict->set("nodeTypes", std::vector<std::string>{"HEAD", "CHU"});
  dict->set("floatingData", true);
  dict->set("dataFmtStr", perNode("HEAD", std::string(">fff")));
  dict->set("socketMontages", perNode("HEAD", std::vector<std::string>{"EEG_Fz", "EEG_Cz", "EOG_VEOG"}));
  auto h = std::make_unique<PreprocessorHandler>(owner, dict, fakes());
  ASSERT_TRUE(h->isLive());
  ASSERT_EQ(owner.commands.size(), 1u);
  EXPECT_EQ(owner.commands[0][0], "error");
  ASSERT_EQ(owner.threads.size(), 1u);
  EXPECT_EQ(owner.threads.begin()->second, "HEAD reader");
  h->start();
  auto* head = dynamic_cast<RelvantSocket*>(h->qf.at("HEAD").get());
  ASSERT_NE(head, nullptr);
  for (long long k = 0; k < 13 * 256; ++k)
    head->appendPacket(packet(100.0 + static_cast<double>(k) / 256.0, static_cast<int>(k % 256),
                              {noise(0, k), noise(1, k), noise(2, k)}));
  ASSERT_TRUE(owner.waitFor([&] { return owner.vectors.size() >= 3; }));
  {
    std::lock_guard lock(owner.m_);
    const auto& v = owner.vectors;
    for (size_t i = 0; i < v.size(); ++i) {
      ASSERT_EQ(static_cast<long long>(v[i].values.size()), h->vectorLength());
      EXPECT_NEAR(v[i].time, 100.0 + 4.0 * static_cast<double>(i), 1e-3);
      EXPECT_EQ(v[i].values.front(), 1.0);
      EXPECT_EQ(v[i].values.back(), 480.0);  // no ECG
    }
  }
  h->sendKillSignal();
  EXPECT_TRUE(eventually([&] { return h->hasEnded(); }, 3000ms));
  EXPECT_TRUE(eventually([&] { return !head->isRunning(); }, 3000ms));
  EXPECT_TRUE(owner.results.empty());
  EXPECT_FALSE(fs::exists(zevDir()));
}

// Told that no more packets come, a live run still turns every epoch whose samples have
// arrived into a vector, then ends by itself. An epoch is complete once the row after its
// window and the filters' tail has arrived: with the stream ending on the last row that
// the third epoch needs there are three, one row short of it two.
TEST_F(HandlerTest, LiveRunToldOfTheEndOfItsInputGivesEveryCompleteEpochThenEnds) {
  dict->erase("newFilename");
  dict->set("nodeTypes", std::vector<std::string>{"HEAD"});
  dict->set("floatingData", true);
  dict->set("dataFmtStr", perNode("HEAD", std::string(">ff")));
  dict->set("socketMontages", perNode("HEAD", std::vector<std::string>{"EEG_Fz", "EEG_Cz"}));
  for (const long long shortBy : {0LL, 1LL}) {
    SCOPED_TRACE(shortBy ? "one row short" : "to the last row needed");
    owner.vectors.clear();
    auto h = std::make_unique<PreprocessorHandler>(owner, dict, fakes());
    auto* head = dynamic_cast<RelvantSocket*>(h->qf.at("HEAD").get());
    ASSERT_NE(head, nullptr);
    const long long W = head->epochWindowLength();
    const long long n = head->beginOffset + 3 * W + head->endOffset + 1 - shortBy;
    h->start();
    for (long long k = 0; k < n; ++k)
      head->appendPacket(packet(100.0 + static_cast<double>(k) / 256.0, static_cast<int>(k % 256),
                                {noise(0, k), noise(1, k)}));
    h->endOfInput();
    ASSERT_TRUE(eventually([&] { return h->hasEnded(); }, 10000ms));
    EXPECT_TRUE(eventually([&] { return !head->isRunning(); }, 3000ms));  // its reader stopped too
    std::lock_guard lock(owner.m_);
    EXPECT_EQ(owner.vectors.size(), shortBy ? 2u : 3u);
  }
}

// ---- real preprocessors ----------------------------------------------------------------------

class RealHandlerTest : public HandlerTest {
 protected:
  RealHandlerTest() : HandlerTest({}) {}
};

TEST_F(RealHandlerTest, EveryRecordingFormatBecomesAnEpochVectorFile) {
  const IniFile settings = loadRecordingSettings();
  const struct {
    const char* name;
    RecordingFormat format;
    bool split;
  } cases[] = {{"exported CSV", RecordingFormat::Relvanter, false},
               {"older CSV", RecordingFormat::OldCSV, false},
               {"amplifier", RecordingFormat::Triv, false},
               {"relvant node files", RecordingFormat::Relvanter, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOptions o;
    o.format = c.format;
    o.durationSec = 30.0;
    o.splitNodes = c.split;
    const std::string base = c.format == RecordingFormat::Triv ? "gUSBAmp_fmt" : "fmt";
    const RecordingResult written = writeRecording(o, settings, pf.dir() + "rec", base);
    std::string path = pf.dir() + "rec/" + base + recordingExtension(c.format);
    if (c.split) path = pf.tmp.write("rec/" + base + ".relvant", "converted already");
    auto h = run(path, nullptr);
    ASSERT_EQ(owner.results.size(), 1u);
    ASSERT_TRUE(isTrue(owner.results[0])) << (std::holds_alternative<std::string>(owner.results[0])
                                                  ? std::get<std::string>(owner.results[0])
                                                  : "false");
    owner.results.clear();
    ASSERT_TRUE(owner.crashes.empty()) << owner.crashes[0] << ": " << owner.crashWhat[0];

    // Epochs back to back from the latest first epoch time; an epoch is complete once
    // the row after its window and the tail of every node has arrived.
    long long begin = 0;
    for (const auto& node : h->nodes()) begin = std::max(begin, h->qf.at(node)->beginOffset);
    long long expected = std::numeric_limits<long long>::max();
    for (const auto& node : h->nodes()) {
      const ReadZFile& r = *h->qf.at(node);
      expected = std::min(expected, (written.samples - 1 - begin - r.epochWindowLength() - r.endOffset) /
                                            r.epochWindowLength() + 1);
    }
    const ZevContents z = read(finalPath(path));
    EXPECT_EQ(z.rows.rows(), expected);
    EXPECT_EQ(z.columns, dict->evProps()->lenVector);
    EXPECT_EQ(z.columns, h->vectorLength());
    EXPECT_EQ(z.features, generateListOfFeatureNames(*dict));
    EXPECT_TRUE(z.rows.allFinite());
    EXPECT_EQ(h->nodes().size(), c.split ? 2u : 1u);
    EXPECT_EQ(temporaryFilesIn(zevDir()), std::vector<std::string>{});
  }
}

TEST_F(RealHandlerTest, SamplesThatAreNotNumbersBecomeFlaggedMissingSamples) {
  // One value of each kind in the second epoch (4 .. 8 s); before, they were stored as
  // samples (a word as 0) and spread NaN through the epoch while its flags said clean.
  CsvRecording r;
  r.channels = {"EEG_Fz", "EEG_Cz", "EEG_Pz", "EOG_VEOG", "EOG_HEOG", "EMG_EMG1"};
  r.seconds = 20.0;
  std::string text = csvText(r);
  const std::map<long long, std::string> bad = {{1300, "nan"}, {1400, "inf"}, {1500, "1e308"}, {1600, "abc"}};
  std::string spoiled;
  long long line = 0;
  for (size_t at = 0, next; at < text.size(); at = next + 1, ++line) {
    next = text.find('\n', at);
    std::string l = text.substr(at, next - at);
    const long long sample = line - 3;  // two parameter lines and the header come first
    if (auto it = bad.find(sample); it != bad.end()) {
      const auto c1 = l.find(',');
      const auto c2 = l.find(',', c1 + 1);
      l = l.substr(0, c1 + 1) + it->second + l.substr(c2);
    }
    spoiled += l + "\n";
  }
  const std::string path = pf.tmp.write("rec/values.csv", spoiled);
  run(path, nullptr);
  ASSERT_EQ(owner.results.size(), 1u);
  EXPECT_TRUE(isTrue(owner.results[0]));
  const ZevContents z = read(finalPath(path));
  EXPECT_TRUE(z.rows.allFinite());
  const auto flags = dict->evProps()->nodes.at("HEAD").flagstart;
  ASSERT_GE(z.rows.rows(), 3);
  // Epoch windows follow each other, so each filled sample counts once: four filled
  // samples, each a fill run of one.
  EXPECT_EQ(z.rows.col(flags + 1).sum(), 4.0);
  EXPECT_EQ(z.rows.col(flags).maxCoeff(), 1.0);
  ASSERT_EQ(owner.warnings.size(), 1u);
  EXPECT_NE(owner.warnings[0].find("values.csv"), std::string::npos) << owner.warnings[0];
  EXPECT_NE(owner.warnings[0].find("4 lines"), std::string::npos) << owner.warnings[0];
  EXPECT_NE(owner.warnings[0].find("line 1304 on"), std::string::npos) << owner.warnings[0];
  EXPECT_TRUE(owner.warnedBeforeResult[0]);
}

class DiagnosticHandlerTest : public HandlerTest {
 protected:
  DiagnosticHandlerTest()
      : HandlerTest({{"outputfiles", {{"writingRawEEG", "1"}, {"writingFilteredEEG", "1"}, {"writingEOGRemoved", "1"}}}}) {}
};

TEST_F(DiagnosticHandlerTest, CutShortRunKeepsItsDiagnosticFilesButPublishesNoEpochVectorFile) {
  CsvRecording r;
  r.channels = {"EEG_Fz", "EEG_Cz", "EOG_VEOG", "EOG_HEOG"};
  r.seconds = 30.0;
  std::string text = csvText(r);
  size_t at = 0;
  for (int line = 0; line < 6000; ++line) at = text.find('\n', at) + 1;
  text.insert(text.find(',', at), "\n3.5");  // a damaged line inside the file
  const std::string path = pf.tmp.write("rec/cut.csv", text);
  run(path, nullptr);
  ASSERT_EQ(owner.results.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<std::string>(owner.results[0]));
  EXPECT_FALSE(fs::exists(finalPath(path)));
  const std::string diag = dict->getString("diagDir");
  for (const char* kind : {"RawEEG_", "FilteredEEG_", "EOGRemoved_"}) {
    const std::string file = diag + kind + "zev_cut.bin.csv";
    std::string present;
    for (const auto& e : fs::directory_iterator(diag)) present += " " + e.path().filename().string();
    ASSERT_TRUE(fs::exists(file)) << file << " among" << present;
    EXPECT_GT(fs::file_size(file), 1000u) << file;  // the epochs before the damage
  }
  EXPECT_EQ(temporaryFilesIn(diag), std::vector<std::string>{});
  EXPECT_EQ(temporaryFilesIn(zevDir()), std::vector<std::string>{});
}

TEST_F(HandlerTest, EmgRangeThatIsNotTwoIntegersIsReportedUnderItsOwnLabel) {
  CsvRecording r;
  r.channels = {"EEG_Fz", "EMG_EMG1"};
  const std::string path = rec("emg.csv", r);
  dict->set("EMG_FreqRanges", std::vector<std::string>{"20-40", "60-x"});
  auto h = make(path);
  ASSERT_EQ(owner.crashes.size(), 1u);
  EXPECT_EQ(owner.crashes[0], "PreprocessHandler.parseEMGfreqs");
  EXPECT_NE(owner.crashWhat[0].find("PreprocessHandler.parseEMGfreqs"), std::string::npos) << owner.crashWhat[0];
}

TEST_F(RealHandlerTest, TenHertzRhythmShowsInTheAlphaFeatures) {
  auto alphaAndTheta = [&](double amplitude) {
    CsvRecording r;
    r.channels = {"EEG_Fz", "EEG_Cz", "EEG_Pz"};
    r.seconds = 30.0;
    r.value = [amplitude](size_t c, long long k) {
      return noise(c, k) + amplitude * std::sin(2 * std::numbers::pi * 10.0 * static_cast<double>(k) / 256.0);
    };
    const std::string path = rec(amplitude > 0 ? "alpha.csv" : "plain.csv", r);
    run(path, nullptr);
    EXPECT_EQ(owner.results.size(), 1u);
    owner.results.clear();
    const ZevContents z = read(finalPath(path));
    std::vector<std::string> names;
    for (size_t at = 0, next; at <= z.features.size(); at = next + 1) {
      next = z.features.find(',', at);
      if (next == std::string::npos) next = z.features.size();
      names.push_back(z.features.substr(at, next - at));
    }
    auto mean = [&](const std::string& name) {
      const auto it = std::find(names.begin(), names.end(), name);
      EXPECT_NE(it, names.end()) << name;
      return z.rows.col(it - names.begin()).mean();
    };
    return std::array<double, 3>{mean("Fz_alpha"), mean("Fz_theta"), mean("Fz_beta")};
  };
  const auto plain = alphaAndTheta(0.0);
  const auto rhythm = alphaAndTheta(15.0);
  EXPECT_GT(rhythm[0] - plain[0], 10.0) << "alpha in dB";
  EXPECT_NEAR(rhythm[1], plain[1], 3.0) << "theta in dB";
  EXPECT_NEAR(rhythm[2], plain[2], 3.0) << "beta in dB";
}

// ---- folders that others may write ---------------------------------------------------------

// Rows wide enough that a recording of a few minutes outgrows the writer's row buffer,
// so its rows go through a spill file beside the epoch vector file.
constexpr long long kWideBins = 4000;
class WideHandlerTest : public HandlerTest {
 protected:
  WideHandlerTest() : HandlerTest({{"epochVectors", {{"columnsPerEEGFeature", std::to_string(kWideBins)}}}}) {}
  std::string wideRecording() const {
    CsvRecording r;
    r.channels = {"EEG_Fz", "EEG_Cz", "EEG_Pz"};  // 9 derived channels: 36000 columns, 288 kB a row
    r.seconds = 4.0 * 50 + 0.5;                    // 50 epochs, 14 MB of rows
    return rec("wide.csv", r);
  }
  // The published file's bytes after one run.
  std::string publish(const std::string& recording) {
    FakeSettings f;
    f.nBins = kWideBins;
    auto h = make(recording, fakes(f));
    h->start();
    EXPECT_TRUE(eventually([&] { return h->hasEnded(); }, std::chrono::minutes(5))) << "the run did not end";
    h->join();
    EXPECT_EQ(owner.results.size(), 1u);
    EXPECT_TRUE(!owner.results.empty() && isTrue(owner.results.back()));
    owner.results.clear();
    return readFileText(finalPath(recording));
  }
};

// At the step between writing the spill file and appending it to the epoch vector file,
// the spill file's name is swapped for a link to another file, as another member of a
// shared recordings folder could do.
class SwapSpillBeforeAppending : public nimbrel::testing::FakeFileOps {
 public:
  explicit SwapSpillBeforeAppending(std::string target) : target_(std::move(target)) {}
  std::atomic<int> swaps{0};
  std::error_code copyData(int from, int to) override {
    char name[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(from)).c_str(), name, sizeof name - 1);
    const std::string spill = n > 0 ? std::string(name, static_cast<size_t>(n)) : "";
    if (spill.size() > 10 && spill.ends_with("._temp.bin")) {
      std::error_code ec;
      fs::rename(spill, spill + ".moved", ec);
      if (!ec) fs::create_symlink(target_, spill, ec);
      if (!ec) ++swaps;
    }
    return FakeFileOps::copyData(from, to);
  }

 private:
  std::string target_;
};

TEST_F(WideHandlerTest, ASpillFileSwappedForALinkBeforeItIsAppendedChangesNothing) {
  const std::string recording = wideRecording();
  const std::string alone = publish(recording);
  ASSERT_GT(alone.size(), static_cast<size_t>(OpenZEV::kBufferLimit)) << "the rows must outgrow the row buffer";
  fs::remove(finalPath(recording));

  const std::string other = pf.tmp.write("elsewhere/other.txt", std::string(5000, 'o'));
  {
    SwapSpillBeforeAppending ops(other);
    const std::string swapped = publish(recording);
    EXPECT_EQ(ops.swaps.load(), 1) << "the spill file was appended to the epoch vector file once";
    EXPECT_EQ(swapped.size(), alone.size());
    EXPECT_TRUE(swapped == alone) << "the published file holds the recording's rows only";
  }
  EXPECT_EQ(readFileText(other), std::string(5000, 'o'));
}

// A `preprocessedData` folder beside shared recordings that is a link: another member's
// is refused by name before anything is written (nothing reaches its target); the
// user's own (a folder on another disk, say) is followed.
TEST_F(HandlerTest, APreprocessedDataLinkOfAnotherMemberIsRefusedAndTheUsersOwnIsFollowed) {
  using namespace nimbrel::testing;
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root to act as two members of a group";
  CsvRecording r;
  r.channels = {"EEG_Fz", "EEG_Cz"};
  const std::string recording = rec("shared.csv", r);
  shareWithGroup(pf.dir() + "rec", kVictim);
  TempFolder victims, disk;
  const std::string notes = victims.write("notes/zev_shared.bin", "the victim's own file\n");
  giveTo(victims.dir(), kVictim);
  giveTo(disk.dir(), kVictim);
  const std::string link = pf.dir() + "rec/preprocessedData";

  // Runs the recording as the victim: 0 published, 2 refused naming the folder, else 3.
  auto runAsVictim = [&] {
    return runAs(kVictim, [&] {
      auto h = make(recording);
      h->start();
      if (!eventually([&] { return h->hasEnded(); }, std::chrono::minutes(2))) return 4;
      h->join();
      if (owner.results.size() != 1) return 5;
      if (isTrue(owner.results[0])) return 0;
      const auto* text = std::get_if<std::string>(&owner.results[0]);
      if (text) std::fprintf(stderr, "%s\n", text->c_str());
      return text && text->find(inQuotes(withoutTrailingSlash(zevDir()))) != std::string::npos &&
                     text->find("another user") != std::string::npos
                 ? 2
                 : 3;
    });
  };

  ASSERT_TRUE(linkAs(kOtherMember, victims.dir() + "notes", link));
  EXPECT_EQ(runAsVictim(), 2);
  EXPECT_EQ(readFileText(notes), "the victim's own file\n");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(victims.dir() + "notes")) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"zev_shared.bin"});

  fs::remove(link);
  ASSERT_TRUE(linkAs(kVictim, disk.dir(), link));
  EXPECT_EQ(runAsVictim(), 0);
  EXPECT_TRUE(fs::is_regular_file(disk.file("zev_shared.bin")));
}

}  // namespace
}  // namespace nimbrel
