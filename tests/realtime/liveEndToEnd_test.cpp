// A generated recording streamed live through the simulator, compared with the same
// recording preprocessed from its file and classified offline.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "RecordingWriter.h"
#include "liveSimulator.h"
#include "models/classifier.h"
#include "models/classifierFixture.h"
#include "preprocessing/handlerTestSupport.h"
#include "app/preprocessCommandLine.h"
#include "preprocessing/testPreprocessor.h"
#include "config/numtext.h"
#include "config/sharedFiles.h"
#include "realtime/RealTimeHandler.h"
#include "recordings/OpenZEV.h"
#include "resultsNumbering.h"
#include "socketTestSupport.h"

namespace nimbrel {
namespace {

using namespace sockettest;

struct Vectors : Waiter {
  std::vector<std::pair<double, std::vector<double>>> v;
};

// Passes every epoch vector of the live preprocessor on, keeping a copy.
class TeeOwner : public PreprocessorHandlerOwner {
 public:
  TeeOwner(PreprocessorHandlerOwner& inner, Vectors& out, std::chrono::microseconds delay = {})
      : inner_(inner), out_(out), delay_(delay) {}
  void ppdEpochVector(double t, std::span<const double> vector) override {
    // A slower preprocessing, as on a busy machine.
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    {
      std::lock_guard lock(out_.m);
      out_.v.emplace_back(t, std::vector<double>(vector.begin(), vector.end()));
    }
    out_.notify();
    inner_.ppdEpochVector(t, vector);
  }
  void crashed(const std::string& label) override { inner_.crashed(label); }
  void ExecuteCommand(const std::vector<std::string>& c) override { inner_.ExecuteCommand(c); }
  void registerThread(double key, ReadZFile& r, const std::string& label) override {
    inner_.registerThread(key, r, label);
  }

 private:
  PreprocessorHandlerOwner& inner_;
  Vectors& out_;
  const std::chrono::microseconds delay_;
};

class TeePre : public LivePreprocessing {
 public:
  TeePre(std::unique_ptr<TeeOwner> tee, std::unique_ptr<LivePreprocessing> inner)
      : tee_(std::move(tee)), inner_(std::move(inner)) {}
  void start() override { inner_->start(); }
  void sendKillSignal() override { inner_->sendKillSignal(); }
  void join() override { inner_->join(); }
  bool appendPacket(const std::string& node, std::vector<std::uint8_t> p) override {
    return inner_->appendPacket(node, std::move(p));
  }
  bool offerPacket(const std::string& node, std::vector<std::uint8_t>& p) override {
    return inner_->offerPacket(node, p);
  }
  void endOfInput() override { inner_->endOfInput(); }
  bool ended() const override { return inner_->ended(); }

 private:
  std::unique_ptr<TeeOwner> tee_;  // outlives the preprocessor that calls it
  std::unique_ptr<LivePreprocessing> inner_;
};

class TeeWorkers : public LiveWorkers {
 public:
  explicit TeeWorkers(Vectors& out, std::chrono::microseconds delay = {})
      : out_(out), delay_(delay), std_(makeStandardLiveWorkers()) {}
  std::unique_ptr<LivePreprocessing> preprocessor(PreprocessorHandlerOwner& owner,
                                                  std::shared_ptr<ParamDict> copy) override {
    auto tee = std::make_unique<TeeOwner>(owner, out_, delay_);
    auto inner = std_->preprocessor(*tee, std::move(copy));
    return std::make_unique<TeePre>(std::move(tee), std::move(inner));
  }
  std::unique_ptr<LiveClassification> classifier(ClassifierOwner& owner, std::shared_ptr<ParamDict> spip,
                                                 const std::optional<std::string>& stem) override {
    return std_->classifier(owner, std::move(spip), stem);
  }

 private:
  Vectors& out_;
  const std::chrono::microseconds delay_;
  std::unique_ptr<LiveWorkers> std_;
};

// The standard workers, but every run's output file gets the name of the first run's:
// as if each run had started within the same second as the first.
class SameSecondWorkers : public LiveWorkers {
 public:
  SameSecondWorkers() : std_(makeStandardLiveWorkers()) {}
  std::unique_ptr<LivePreprocessing> preprocessor(PreprocessorHandlerOwner& owner,
                                                  std::shared_ptr<ParamDict> copy) override {
    return std_->preprocessor(owner, std::move(copy));
  }
  std::unique_ptr<LiveClassification> classifier(ClassifierOwner& owner, std::shared_ptr<ParamDict> spip,
                                                 const std::optional<std::string>& stem) override {
    if (!first) first = stem;
    return std_->classifier(owner, std::move(spip), first);
  }
  std::optional<std::string> first;  // the handler's thread only

 private:
  std::unique_ptr<LiveWorkers> std_;
};

// The device of the output files: the first file opened takes its header and three rows
// and then has no more room (the device filled up); the second cannot be made at all (the
// folder has become unwritable); later ones are files as usual.
class FailingDevice {
 public:
  class Sink : public OutputSink {
   public:
    Sink(std::unique_ptr<OutputSink> file, int rowsTaken) : file_(std::move(file)), left_(rowsTaken + 1) {}
    bool write(std::string_view text) override { return !full() && --left_ >= 0 && file_->write(text); }
    bool flush() override { return !full() && file_->flush(); }
    bool close() override { return file_->close() && !full(); }
    std::string reason() const override { return full() ? "No space left on device" : file_->reason(); }

   private:
    bool full() const { return left_ < 0; }
    std::unique_ptr<OutputSink> file_;
    int left_;
  };
  OutputSinkOpener opener() {
    return [this](const std::string& path, int fd, std::string& why) -> std::unique_ptr<OutputSink> {
      const int n = ++opened_;
      if (n == 2) {
        why = "Permission denied";
        return nullptr;
      }
      auto file = openFileSink(path, fd, why);
      if (!file || n != 1) return file;
      return std::make_unique<Sink>(std::move(file), 3);
    };
  }

 private:
  std::atomic<int> opened_{0};
};

class QuietOwner : public RealTimeHandlerOwner, public Waiter {
 public:
  void crashed(const std::string& label) override {
    std::lock_guard lock(m);
    crashes.push_back(label);
  }
  std::string swRev() const override { return "test"; }
  void ExecuteCommand(const std::vector<std::string>& c) override {
    std::lock_guard lock(m);
    crashes.push_back("command: " + (c.size() > 1 ? c[1] : std::string()));
  }
  void addStatusLine(const std::string& text) override {
    std::lock_guard lock(m);
    if (text == "Data In socket closed") ++sourcesEnded;
    if (text.find("classification output file") != std::string::npos) outputLines.push_back(text);
  }
  void classificationOutputFailed(const std::string& text) override {
    std::lock_guard lock(m);
    outputFailures.push_back(text);
  }
  void epochsDropped(const std::string& text) override {
    std::lock_guard lock(m);
    crashes.push_back("dropped: " + text);
  }
  // Told once the handler has acted on the event: a data stop has ended its run.
  void streamEvent(std::uint32_t id, const std::string&) override {
    {
      std::lock_guard lock(m);
      if (id == kDataStopEvent) ++dataStops;
    }
    notify();
  }
  std::vector<std::string> crashes;
  int sourcesEnded = 0, dataStops = 0;
  std::vector<std::string> outputLines, outputFailures;
};

// A results client on a thread of its own: the frames it receives, cut into runs by the
// names frame that every run start sends.
class ResultsCollector : public Waiter {
 public:
  explicit ResultsCollector(int port)
      : thread_([this, port] {
          receiveResults("127.0.0.1", port, stop_, 5000ms, [this](const ReceivedFrame& f) {
            {
              std::lock_guard lock(m);
              greeted = greeted || f.type == kGreetingFrame;
              if (f.type == kModelNamesFrame) runs.emplace_back();
              if (f.type == kResultsFrame && !runs.empty()) runs.back().push_back(f);
            }
            notify();
          });
        }) {}
  ~ResultsCollector() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool waitGreeted() { return waitFor([&] { return greeted; }, 10000ms); }
  // Run i holds at least n results.
  bool waitRun(size_t i, size_t n) {
    return waitFor([&] { return runs.size() > i && runs[i].size() >= n; }, 20000ms);
  }
  std::vector<std::vector<ReceivedFrame>> runs;  // guarded by m
  bool greeted = false;                          // guarded by m

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The files a folder holds.
std::set<std::string> filesIn(const std::string& folder) {
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) files.insert(e.path().string());
  return files;
}

// A head-set recording (three EEG and two EOG channels, no ECG) preprocessed from its
// file, a model on two of its EEG band features (centred and scaled on the recording so
// that its scores spread over 0..1, its montage that of the recording), and the offline
// classification of the file's vectors.
class LiveEndToEnd : public ::testing::Test {
 protected:
  explicit LiveEndToEnd(double seconds = 40.0)
      : seconds_(seconds),
        pf({{"Nimbrel",
             {{"dataInSocketPort", "0"},
              {"dataInSocketMode", "server"},
              {"classificationResultsSocketPort", "0"},
              {"classificationResultsSocketMode", "server"}}},
            {"runtimeOptions",
             {{"postClassificationAveraging", "1"},
              {"writeRealtimeClassificationOutput", "0"},
              {"nEpochsToSkipHEAD", "0"},
              {"nEpochsToSkipCHU", "0"}}}}) {}

  void SetUp() override {
    RecordingOptions o;
    o.durationSec = seconds_;
    o.nEEG = 3;
    o.nEOG = 2;
    o.nEMG = 0;
    o.withECG = false;
    writeRecording(o, loadRecordingSettings(), pf.dir() + "rec", "live");
    csv = pf.dir() + "rec/live.csv";
    std::ostringstream log;
    ASSERT_EQ(preprocessCommandLine({csv}, log), 0) << log.str();
    auto fileDict = pf.dictionary();
    OpenZEV zev(pf.dir() + "rec/preprocessedData/zev_live.bin", fileDict);
    std::tie(times, rows) = zev.readVectors(true);
    ASSERT_GE(rows.rows(), 4);

    const std::vector<long long> features{10, 40};
    auto spec = classifiertest::identityModel(features, {-0.5, 0.0}, {0.5, 0.0});
    for (Eigen::Index j = 0; j < 2; ++j) {
      const Eigen::VectorXd c = rows.col(features[static_cast<size_t>(j)]);
      const double mean = c.mean();
      spec.centre(j) = mean;
      spec.norm(j) = std::max(1e-12, std::sqrt((c.array() - mean).square().mean()));
    }
    const std::string modelDir = fileDict->getString("modelDir");
    ASSERT_TRUE(zev.featureNames());
    // Named as the file names its columns: the live layout must give the same names.
    spec = classifiertest::namedAfter(spec, Classifier::headerColumnNames(*zev.featureNames(), zev.nColumns()));
    classifiertest::writeModelType(modelDir + "m/", "m", "HEADonly", spec);
    ASSERT_TRUE(zev.sMontage());
    setModelMontage(modelDir + "m/", *zev.sMontage());
    entry = modelDir + "m";

    fileDict->set("modalities", std::vector<std::string>{entry});
    fileDict->set("modelTypes", std::vector<std::string>{"HEADonly"});
    Classifier c(fileDict);
    for (Eigen::Index r = 0; r < rows.rows(); ++r) {
      const Eigen::RowVectorXd row = rows.row(r);
      const auto& res = c.classifyEpochVector(std::span<const double>(row.data(), static_cast<size_t>(row.size())),
                                              times[static_cast<size_t>(r)]);
      offline.emplace_back(res.scores.at(entry).at("HEADonly").MVNPDF, res.scores.at(entry).at("HEADonly").Linearized);
    }
  }

  static void setModelMontage(const std::string& folder, const std::string& montage) {
    writeFileAtomically(folder + "model files.txt",
                        "Low Files\nlow.bin\nHigh Files\nhigh.bin\nMontage\n" + montage +
                            "\nHEOG removal formula\nNone\nVEOG removal formula\nNone\nCross Validation Score = \n");
  }

  // Results frames must carry time, MVNPDF, Linearized and QOD of the offline epoch of
  // their time.
  void expectOffline(const std::vector<const ReceivedFrame*>& results) {
    for (size_t r = 0; r < results.size(); ++r) {
      SCOPED_TRACE("result " + std::to_string(r));
      const auto v = results[r]->values();
      ASSERT_EQ(v.size(), 4u);
      ASSERT_LT(r, offline.size());
      EXPECT_NEAR(v[0], times[r], 1e-2);
      EXPECT_NEAR(v[1], offline[r].first, 1e-3);
      EXPECT_NEAR(v[2], offline[r].second, 1e-3);
    }
  }

  // Plays the recording from one source after another (a KVO one where `kvo` says so),
  // each one run whose results the client must all have before the source's stops;
  // then stops the service. Each run must have given every offline result.
  void playSourcesInTurn(RealTimeHandler& h, QuietOwner& owner, const std::vector<bool>& kvo) {
    const auto rec = readExportedCsv(csv);
    const size_t want = static_cast<size_t>(rows.rows());
    ResultsCollector client(h.resultsPort());
    const bool clientReady = client.waitGreeted();
    bool allSent = clientReady, allResults = clientReady;
    std::string error;
    for (size_t i = 0; i < kvo.size() && allSent && allResults; ++i) {
      // The service takes one source at a time: the last one has gone first.
      allSent = owner.waitFor([&] { return owner.sourcesEnded >= static_cast<int>(i); }, 10000ms);
      if (!allSent) error = "source " + std::to_string(i) + " was not seen to end";
      SimulatorOptions so;
      so.port = h.dataInPort();
      so.speed = 40.0;
      so.kvo = kvo[i];
      so.afterRunData = [&](int) { allResults = client.waitRun(i, want); };
      std::atomic<bool> stopSim{false};
      allSent = allSent && simulateLiveStream(rec, so, nullptr, stopSim, error);
    }
    client.stop();
    h.kill();
    ASSERT_TRUE(clientReady) << "the results client got no greeting";
    ASSERT_TRUE(allSent) << error;
    EXPECT_TRUE(allResults);
    EXPECT_TRUE(owner.crashes.empty()) << owner.crashes[0];
    EXPECT_EQ(h.runsStarted(), static_cast<long long>(kvo.size()));
    std::lock_guard lock(client.m);
    ASSERT_EQ(client.runs.size(), kvo.size());
    for (size_t i = 0; i < client.runs.size(); ++i) {
      SCOPED_TRACE("run " + std::to_string(i));
      std::vector<const ReceivedFrame*> results;
      for (const auto& f : client.runs[i]) results.push_back(&f);
      EXPECT_EQ(results.size(), want);
      expectOffline(results);
    }
  }

  const double seconds_;
  handlertest::ProgramFolder pf;
  std::string csv, entry;
  std::vector<float> times;
  Eigen::MatrixXd rows;
  std::vector<std::pair<double, double>> offline;  // MVNPDF, Linearized per epoch
};

TEST_F(LiveEndToEnd, StreamedRecordingMatchesItsFileAndItsOfflineClassification) {
  // Live, with chunking and garbage on the way.
  auto dict = pf.dictionary();
  dict->set("modalities", std::vector<std::string>{entry});
  QuietOwner owner;
  Vectors live;
  RealTimeHandler h(owner, dict, std::make_unique<TeeWorkers>(live));
  h.start();
  const int dataPort = h.dataInPort(), resultsPort = h.resultsPort();
  ASSERT_GT(dataPort, 0);
  ASSERT_GT(resultsPort, 0);
  std::atomic<bool> stopClient{false};
  std::vector<ReceivedFrame> frames;
  Waiter arrived;
  size_t resultFrames = 0;  // guarded by arrived.m
  std::thread client([&] {
    frames = receiveResults("127.0.0.1", resultsPort, stopClient, 5000ms, [&](const ReceivedFrame& f) {
      if (f.type != kResultsFrame) return;
      {
        std::lock_guard lock(arrived.m);
        ++resultFrames;
      }
      arrived.notify();
    });
  });
  const auto rec = readExportedCsv(csv);
  SimulatorOptions so;
  so.port = dataPort;
  so.speed = 40.0;
  so.randomChunks = true;
  so.garbage = true;
  // No data stop and no record stop at the end: either resets the run, which may then end
  // before its last epoch is classified.
  so.dataStop = false;
  so.recordStop = false;
  std::atomic<bool> stopSim{false};
  std::string error;
  const bool sent = simulateLiveStream(rec, so, nullptr, stopSim, error);
  const size_t want = static_cast<size_t>(rows.rows());
  const bool allVectors = sent && live.waitFor([&] { return live.v.size() >= want; }, 20000ms);
  // The results of the last epoch reach the client too: wait for them at the client.
  const bool allResults = allVectors && arrived.waitFor([&] { return resultFrames >= want; }, 20000ms);
  stopClient = true;
  client.join();
  h.kill();
  ASSERT_TRUE(sent) << error;
  ASSERT_TRUE(allVectors) << live.v.size() << " of " << want;
  EXPECT_TRUE(allResults) << resultFrames << " of " << want << " result frames";
  EXPECT_TRUE(owner.crashes.empty()) << owner.crashes[0];

  // The same epochs, at the same times, with the same values within float rounding.
  std::lock_guard lock(live.m);
  for (size_t r = 0; r < want; ++r) {
    SCOPED_TRACE("epoch " + std::to_string(r));
    ASSERT_NEAR(live.v[r].first, times[r], 1e-3);
    ASSERT_EQ(static_cast<Eigen::Index>(live.v[r].second.size()), rows.cols());
    for (Eigen::Index c = 0; c < rows.cols(); ++c) {
      const double f = rows(static_cast<Eigen::Index>(r), c), l = live.v[r].second[static_cast<size_t>(c)];
      ASSERT_NEAR(l, f, 1e-4 * std::max(1.0, std::fabs(f))) << "column " << c;
    }
  }
  std::vector<const ReceivedFrame*> results;
  for (const auto& f : frames)
    if (f.type == kResultsFrame) results.push_back(&f);
  ASSERT_GE(results.size(), want);
  results.resize(want);
  expectOffline(results);
}

// Two live runs on one source connection (data start ... data stop, then again), with
// each fault the simulator offers. One results client stays connected throughout; every
// run start sends a names frame, which cuts its frames into runs. A run that the source
// dropped part way (and played again on its new connection) leaves a shorter piece; every
// piece holds the offline results of its epochs, and each run's last play all of them.
TEST_F(LiveEndToEnd, TwoRunsOnOneConnectionWithEveryFaultGiveTheOfflineResults) {
  const auto rec = readExportedCsv(csv);
  const size_t want = static_cast<size_t>(rows.rows());
  const struct {
    const char* name;
    void (*set)(SimulatorOptions&);
    int plays;  // pieces of frames per run
  } modes[] = {
      {"plain", [](SimulatorOptions&) {}, 1},
      {"chunks", [](SimulatorOptions& o) { o.randomChunks = true; }, 1},
      {"garbage", [](SimulatorOptions& o) { o.garbage = true; }, 1},
      {"half frame", [](SimulatorOptions& o) { o.halfFrameThenDrop = true; }, 2},
      {"oversized", [](SimulatorOptions& o) { o.oversizedLength = true; }, 1},
      {"reconnect", [](SimulatorOptions& o) { o.reconnect = true; }, 2},
      {"KVO source", [](SimulatorOptions& o) { o.kvo = true; }, 1},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    auto dict = pf.dictionary();
    dict->set("modalities", std::vector<std::string>{entry});
    QuietOwner owner;
    RealTimeHandler h(owner, dict);
    h.start();
    ASSERT_GT(h.dataInPort(), 0);
    ASSERT_GT(h.resultsPort(), 0);

    Waiter arrived;
    std::vector<std::vector<ReceivedFrame>> pieces;  // guarded by arrived.m
    bool greeted = false;                            // guarded by arrived.m
    bool connected = false;
    std::atomic<bool> stopClient{false};
    std::thread client([&] {
      receiveResults(
          "127.0.0.1", h.resultsPort(), stopClient, 5000ms,
          [&](const ReceivedFrame& f) {
            {
              std::lock_guard lock(arrived.m);
              greeted = greeted || f.type == kGreetingFrame;
              if (f.type == kModelNamesFrame) pieces.emplace_back();
              if (f.type == kResultsFrame && !pieces.empty()) pieces.back().push_back(f);
            }
            arrived.notify();
          },
          &connected);
    });
    // Connected before the first run: a client that comes later gets the names frame
    // again after its greeting.
    if (!arrived.waitFor([&] { return greeted; }, 10000ms)) {
      stopClient = true;
      client.join();
      FAIL() << "the results client got no greeting";
    }
    SimulatorOptions so;
    so.port = h.dataInPort();
    so.speed = 40.0;
    so.runs = 2;
    mode.set(so);
    bool runsComplete = true;
    so.afterRunData = [&](int run) {
      // Every result of this run's last play, before its stops reset the run.
      const size_t piece = static_cast<size_t>((run + 1) * mode.plays);
      runsComplete = runsComplete && arrived.waitFor([&] {
        return pieces.size() >= piece && pieces[piece - 1].size() >= want;
      }, 20000ms);
    };
    std::atomic<bool> stopSim{false};
    std::string error;
    const bool sent = simulateLiveStream(rec, so, nullptr, stopSim, error);
    stopClient = true;
    client.join();
    h.kill();
    ASSERT_TRUE(sent) << error;
    EXPECT_TRUE(connected);
    EXPECT_TRUE(runsComplete);
    EXPECT_TRUE(owner.crashes.empty()) << owner.crashes[0];
    EXPECT_EQ(h.runsStarted(), 2 * mode.plays);
    std::lock_guard lock(arrived.m);
    ASSERT_EQ(pieces.size(), static_cast<size_t>(2 * mode.plays));
    for (size_t i = 0; i < pieces.size(); ++i) {
      SCOPED_TRACE("piece " + std::to_string(i));
      std::vector<const ReceivedFrame*> results;
      for (const auto& f : pieces[i]) results.push_back(&f);
      if ((i + 1) % static_cast<size_t>(mode.plays) == 0) {
        EXPECT_EQ(results.size(), want);
      }
      expectOffline(results);
    }
  }
}

// One service, three sources one after the other: a default one, a KVO one, a default
// one again. Each run gives the offline results, and with the output files on (each run
// starting in the second of the first) each run has a file of its own with exactly its
// own rows.
TEST_F(LiveEndToEnd, SourcesOfEitherKindInTurnEachGiveTheOfflineResultsAndAFileOfTheirOwn) {
  const size_t want = static_cast<size_t>(rows.rows());
  auto dict = pf.dictionary();
  dict->set("modalities", std::vector<std::string>{entry});
  dict->set("writeRealtimeClassificationOutput", true);
  const std::string outDir = dict->getString("classificationDir");
  QuietOwner owner;
  auto workers = std::make_unique<SameSecondWorkers>();
  SameSecondWorkers& same = *workers;
  RealTimeHandler h(owner, dict, std::move(workers));
  h.start();
  ASSERT_GT(h.dataInPort(), 0);
  ASSERT_GT(h.resultsPort(), 0);
  playSourcesInTurn(h, owner, {false, true, false});
  if (HasFatalFailure()) return;

  // "classifications_<start time>.csv", then the same name with "_2" and "_3".
  ASSERT_TRUE(same.first);
  EXPECT_TRUE(std::regex_match(*same.first, std::regex("[0-9]{8}_[0-9]{6}\\.csv"))) << *same.first;
  const std::string base = outDir + "classifications_" + same.first->substr(0, same.first->size() - 4);
  EXPECT_EQ(filesIn(outDir), (std::set<std::string>{base + ".csv", base + "_2.csv", base + "_3.csv"}));
  for (const std::string& name : {base + ".csv", base + "_2.csv", base + "_3.csv"}) {
    SCOPED_TRACE(name);
    const auto back = readClassificationOutput(name);
    ASSERT_EQ(back.nRows, static_cast<long long>(want));
    const auto& m = back.values.models.at("m").at("HEADonly");
    for (size_t r = 0; r < want; ++r) {
      EXPECT_NEAR(back.values.timeStamp[r], times[r], 1e-2);
      EXPECT_NEAR(m.at("MVNPDF")[r], offline[r].first, 1e-3);
      EXPECT_NEAR(m.at("Linearized")[r], offline[r].second, 1e-3);
    }
  }
}

// One service, three sources in turn, while the output files fail: the first run's device
// fills up after three rows, the second run's file cannot be made, the third is well.
// Every run's results reach the client all the same; each failed file is one status line
// (and one report to the owner) naming it and the reason; nothing crashes, and the
// service serves each next source.
TEST_F(LiveEndToEnd, OutputFilesThatFailCostTheirFilesButNeitherTheResultsNorTheService) {
  const size_t want = static_cast<size_t>(rows.rows());
  auto dict = pf.dictionary();
  dict->set("modalities", std::vector<std::string>{entry});
  dict->set("writeRealtimeClassificationOutput", true);
  const std::string outDir = dict->getString("classificationDir");
  QuietOwner owner;
  FailingDevice device;
  RealTimeHandler h(owner, dict, makeStandardLiveWorkers(device.opener()));
  h.start();
  ASSERT_GT(h.dataInPort(), 0);
  ASSERT_GT(h.resultsPort(), 0);
  playSourcesInTurn(h, owner, {false, false, false});
  if (HasFatalFailure()) return;

  // Two files failed, each said once, naming the file and the system's reason.
  const auto files = filesIn(outDir);
  ASSERT_EQ(files.size(), 2u);  // the second run's file was never made
  const std::string full = *files.begin(), good = *files.rbegin();
  ASSERT_EQ(owner.outputFailures.size(), 2u);
  ASSERT_EQ(owner.outputLines.size(), 2u);
  const auto names = [](const std::string& line, const std::string& file, const std::string& reason) {
    return line.find(file) != std::string::npos && line.find(reason) != std::string::npos;
  };
  EXPECT_TRUE(names(owner.outputFailures[0], "\"" + full + "\"", "No space left on device")) << owner.outputFailures[0];
  EXPECT_TRUE(names(owner.outputFailures[1], outDir + "classifications_", "Permission denied")) << owner.outputFailures[1];
  for (size_t i = 0; i < 2; ++i) EXPECT_NE(owner.outputLines[i].find(owner.outputFailures[i]), std::string::npos);
  // The full device kept the rows written before it filled up; the third run's file is whole.
  const auto kept = readClassificationOutput(full);
  EXPECT_EQ(kept.nRows, 3);
  EXPECT_EQ(kept.skippedRows, 0);
  EXPECT_EQ(readClassificationOutput(good).nRows, static_cast<long long>(want));
}


// A long recording, sent all at once.
class LiveEndToEndLong : public LiveEndToEnd {
 protected:
  LiveEndToEndLong() : LiveEndToEnd(2400.0) {}
};

// Forty minutes sent as fast as the socket takes them, with a reader from the start and
// a holding buffer of 256 KiB: the source is held back while the buffer is full, never
// cut, so every epoch is classified, and the reader gets every result, in number order,
// equal to the offline results; the buffer never holds more than its bound and one parse
// step. A client that joins while held data is still being handed over gets the run's
// names frame before its first result.
TEST_F(LiveEndToEndLong, ARecordingSentAllAtOnceIsClassifiedToItsEndWithinTheHoldingBound) {
  auto dict = pf.dictionary();
  dict->set("modalities", std::vector<std::string>{entry});
  QuietOwner owner;
  // A preprocessing a little slower than the socket, so the readers' queues fill and the
  // holding buffer with them.
  Vectors vectors;
  RealTimeHandler h(owner, dict, std::make_unique<TeeWorkers>(vectors, 10ms));
  constexpr std::size_t bound = 256u << 10;
  h.setHoldingBound(bound);
  h.start();
  const int dataPort = h.dataInPort(), resultsPort = h.resultsPort();
  ASSERT_GT(dataPort, 0);
  ASSERT_GT(resultsPort, 0);
  const size_t want = static_cast<size_t>(rows.rows());
  // The reader keeps every frame (the late client's arrival sends it a greeting and a
  // names frame too).
  Waiter got;
  std::vector<ReceivedFrame> all;  // guarded by got.m
  size_t resultCount = 0;          // guarded by got.m
  std::atomic<bool> stopReader{false};
  std::thread reader([&] {
    receiveResults("127.0.0.1", resultsPort, stopReader, 5000ms, [&](const ReceivedFrame& f) {
      {
        std::lock_guard lock(got.m);
        all.push_back(f);
        if (f.type == kResultsFrame) ++resultCount;
      }
      got.notify();
    });
  });
  ASSERT_TRUE(got.waitFor([&] { return !all.empty(); }, 10000ms));
  std::atomic<bool> stopLate{false};
  std::vector<ReceivedFrame> late;
  bool lateJoinedMidHandOver = false;
  SimulatorOptions so;
  so.port = dataPort;
  so.speed = 0.0;
  // Waits at the end of the data for the last result, so the data stop does not cut
  // the run short of its last epochs' classification.
  bool allResults = false;
  so.afterRunData = [&](int) { allResults = got.waitFor([&] { return resultCount >= want; }, 120000ms); };
  std::atomic<bool> stopSim{false};
  std::string error;
  bool sent = false;
  std::thread source([&] { sent = simulateLiveStream(readExportedCsv(csv), so, nullptr, stopSim, error); });
  // Joins once results flow while held data still waits.
  const bool flowing = got.waitFor([&] { return resultCount >= 20; }, 60000ms);
  // (held data waiting for the readers: a hand-over under way)
  for (const auto end = std::chrono::steady_clock::now() + 60s; !lateJoinedMidHandOver && std::chrono::steady_clock::now() < end;)
    if (!(lateJoinedMidHandOver = h.holdingData())) std::this_thread::sleep_for(1ms);
  std::thread joiner([&] { late = receiveResults("127.0.0.1", resultsPort, stopLate, 5000ms); });
  source.join();
  stopLate = true;
  joiner.join();
  stopReader = true;
  reader.join();
  h.kill();
  ASSERT_TRUE(sent) << error;
  ASSERT_TRUE(flowing);
  EXPECT_TRUE(allResults) << resultCount << " of " << want;
  EXPECT_TRUE(owner.crashes.empty()) << owner.crashes[0];
  EXPECT_EQ(h.drops().heldPackets, 0);
  EXPECT_EQ(h.drops().unparsedBytes, 0);
  // Within the bound and what one parse step of the smallest frames adds (each packet
  // costs its head, its body and the fixed overhead).
  EXPECT_LE(h.peakHeldBytes(), bound + RealTimeHandler::kParseStepBytes / kFrameHeadBytes *
                                           (kFrameHeadBytes + RealTimeHandler::kHeldPacketOverhead + 64));
  EXPECT_GT(h.peakHeldBytes(), bound / 2) << "the burst never filled the holding buffer; " << want << " epochs";
  EXPECT_LE(h.peakUnparsedBytes(), RealTimeHandler::kReceiveHoldBytes + MakeConnection::kReceiveBytes);
  // Every frame in number order from the greeting on; the results those of the file.
  EXPECT_EQ(resultstest::numberingFault(all), "");
  std::vector<const ReceivedFrame*> results;
  for (const auto& f : all)
    if (f.type == kResultsFrame) results.push_back(&f);
  EXPECT_EQ(results.size(), want);
  expectOffline(results);
  // The late client: its greeting, then the names frame before any result.
  ASSERT_FALSE(late.empty());
  EXPECT_EQ(resultstest::numberingFault(late), "");
  const auto firstResult = std::find_if(late.begin(), late.end(), [](const auto& f) { return f.type == kResultsFrame; });
  ASSERT_NE(firstResult, late.end());
  EXPECT_TRUE(std::any_of(late.begin(), firstResult, [](const auto& f) { return f.type == kModelNamesFrame; }));
  EXPECT_TRUE(lateJoinedMidHandOver) << "no hand-over was seen under way";
}

// The same, on a short recording: a source that sends in real time takes a few seconds.
class LiveEndToEndShort : public LiveEndToEnd {
 protected:
  LiveEndToEndShort() : LiveEndToEnd(20.0) {}
};

// Every epoch whose samples arrived reaches the results client and the live
// classification file, whether the source sends at full speed, in real time or eight
// times faster, and whether its data stop follows the last sample at once or after a
// pause: the client and the file hold the same rows, the offline results of every epoch.
TEST_F(LiveEndToEndShort, EveryEpochReachesTheClientAndTheFileWhateverTheSpeedAndTheStop) {
  const auto rec = readExportedCsv(csv);
  const size_t want = static_cast<size_t>(rows.rows());
  for (const double speed : {0.0, 1.0, 8.0}) {
    for (const bool pause : {false, true}) {
      SCOPED_TRACE("speed " + formatShortest(speed) + (pause ? ", the stop after a pause" : ", the stop at once"));
      auto dict = pf.dictionary();
      dict->set("modalities", std::vector<std::string>{entry});
      dict->set("writeRealtimeClassificationOutput", true);
      const std::string outDir = dict->getString("classificationDir");
      const auto before = filesIn(outDir);
      QuietOwner owner;
      RealTimeHandler h(owner, dict);
      h.start();
      ASSERT_GT(h.dataInPort(), 0);
      ASSERT_GT(h.resultsPort(), 0);
      ResultsCollector client(h.resultsPort());
      ASSERT_TRUE(client.waitGreeted());
      SimulatorOptions so;
      so.port = h.dataInPort();
      so.speed = speed;
      so.recordEvents = false;  // the data stop alone ends the run
      if (pause) so.afterRunData = [](int) { std::this_thread::sleep_for(1s); };
      std::atomic<bool> stopSim{false};
      std::string error;
      ASSERT_TRUE(simulateLiveStream(rec, so, nullptr, stopSim, error)) << error;
      // The handler has acted on the stop: the run's results are out, the last ones on
      // their way to the client.
      ASSERT_TRUE(owner.waitFor([&] { return owner.dataStops == 1; }, 60000ms));
      const bool allResults = client.waitRun(0, want);
      client.stop();
      h.kill();
      EXPECT_TRUE(owner.crashes.empty()) << owner.crashes[0];
      std::vector<const ReceivedFrame*> results;
      for (const auto& f : client.runs.at(0)) results.push_back(&f);
      ASSERT_TRUE(allResults) << results.size() << " of " << want << " results";
      ASSERT_EQ(results.size(), want);
      expectOffline(results);

      auto made = filesIn(outDir);
      for (const auto& f : before) made.erase(f);
      ASSERT_EQ(made.size(), 1u);
      const auto file = readClassificationOutput(*made.begin());
      ASSERT_EQ(file.nRows, static_cast<long long>(want));
      const auto& m = file.values.models.at("m").at("HEADonly");
      for (size_t r = 0; r < want; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        const auto v = results[r]->values();
        EXPECT_NEAR(file.values.timeStamp[r], v[0], 1e-3);
        EXPECT_NEAR(m.at("MVNPDF")[r], v[1], 1e-5);
        EXPECT_NEAR(m.at("Linearized")[r], v[2], 1e-5);
        EXPECT_NEAR(file.values.qualityOfData[r], v[3], 1e-5);
      }
    }
  }
}

// A results client that closes its sending side once greeted, as a client that only
// listens may, is served on: it gets every result of the next source.
TEST_F(LiveEndToEndShort, AResultsClientThatHalfClosesGetsEveryResultOfTheNextSource) {
  const size_t want = static_cast<size_t>(rows.rows());
  auto dict = pf.dictionary();
  dict->set("modalities", std::vector<std::string>{entry});
  QuietOwner owner;
  RealTimeHandler h(owner, dict);
  h.start();
  ASSERT_GT(h.dataInPort(), 0);
  ASSERT_GT(h.resultsPort(), 0);
  Peer client;
  ASSERT_TRUE(client.connectWithin(h.resultsPort()));
  std::vector<ReceivedFrame> frames;
  FrameParser parser;
  // Reads until `done` holds for the frames so far, the service closes, or the deadline.
  const auto readUntil = [&](auto done, std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    while (!done() && Clock::now() < end) {
      const auto got = client.receive(1, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (got.empty()) break;
      parser.feed(got, [&](const LiveFrame& f) -> long long {
        ReceivedFrame r;
        r.type = f.type;
        r.payload.assign(f.payload.begin(), f.payload.end());
        frames.push_back(std::move(r));
        return 0;
      });
    }
    return done();
  };
  const auto results = [&] {
    std::vector<const ReceivedFrame*> out;
    for (const auto& f : frames)
      if (f.type == kResultsFrame) out.push_back(&f);
    return out;
  };
  ASSERT_TRUE(readUntil([&] { return !frames.empty(); }, 10000ms));
  EXPECT_EQ(frames[0].type, kGreetingFrame);
  ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);

  SimulatorOptions so;
  so.port = h.dataInPort();
  so.speed = 0.0;
  so.dataStop = false;  // the client alone is on trial here
  so.recordStop = false;
  std::atomic<bool> stopSim{false};
  std::string error;
  ASSERT_TRUE(simulateLiveStream(readExportedCsv(csv), so, nullptr, stopSim, error)) << error;
  EXPECT_TRUE(readUntil([&] { return results().size() >= want; }, 30000ms)) << results().size() << " of " << want;
  h.kill();
  EXPECT_TRUE(owner.crashes.empty()) << owner.crashes[0];
  const auto got = results();
  ASSERT_EQ(got.size(), want);
  expectOffline(got);
}

// ---- several results clients ------------------------------------------------------------------

// The standard workers, with the results of every run counted as the classifier gives them
// to the service.
class CountingOwner : public ClassifierOwner {
 public:
  CountingOwner(ClassifierOwner& inner, std::atomic<long long>& n) : inner_(inner), n_(n) {}
  void newClassificationResults(const ClassificationResults& r) override {
    inner_.newClassificationResults(r);
    ++n_;
  }
  void tprint(const std::string& text) override { inner_.tprint(text); }
  void outputFailed(const std::string& text) override { inner_.outputFailed(text); }
  void crashed(const std::string& label) override { inner_.crashed(label); }

 private:
  ClassifierOwner& inner_;
  std::atomic<long long>& n_;
};

class CountingClassification : public LiveClassification {
 public:
  CountingClassification(std::unique_ptr<CountingOwner> owner, std::unique_ptr<LiveClassification> inner)
      : owner_(std::move(owner)), inner_(std::move(inner)) {}
  void start() override { inner_->start(); }
  void appendEV(std::span<const double> ev, double t) override { inner_->appendEV(ev, t); }
  void sendKillSignal() override { inner_->sendKillSignal(); }
  void join() override { inner_->join(); }
  bool issueWarning() const override { return inner_->issueWarning(); }
  std::map<std::string, std::vector<std::string>> modelTypes() const override { return inner_->modelTypes(); }
  void endOfInput() override { inner_->endOfInput(); }
  bool ended() const override { return inner_->ended(); }

 private:
  std::unique_ptr<CountingOwner> owner_;  // outlives the classifier that calls it
  std::unique_ptr<LiveClassification> inner_;
};

class CountingWorkers : public LiveWorkers {
 public:
  explicit CountingWorkers(std::atomic<long long>& n) : n_(n), std_(makeStandardLiveWorkers()) {}
  std::unique_ptr<LivePreprocessing> preprocessor(PreprocessorHandlerOwner& owner,
                                                  std::shared_ptr<ParamDict> copy) override {
    return std_->preprocessor(owner, std::move(copy));
  }
  std::unique_ptr<LiveClassification> classifier(ClassifierOwner& owner, std::shared_ptr<ParamDict> spip,
                                                 const std::optional<std::string>& stem) override {
    auto counting = std::make_unique<CountingOwner>(owner, n_);
    auto inner = std_->classifier(*counting, std::move(spip), stem);
    return std::make_unique<CountingClassification>(std::move(counting), std::move(inner));
  }

 private:
  std::atomic<long long>& n_;
  std::unique_ptr<LiveWorkers> std_;
};

// A results client that a lab might run. A thread of its own alone touches its socket:
// it reads every frame until it is told to leave, by a reset or by a normal close (what
// has arrived read first, so that the service sees an end of file), or it closes its
// sending side and reads on.
class LabClient : public Waiter {
 public:
  enum Command { Reset, Close, HalfClose };
  // A listen-only client closes its sending side as soon as it is connected.
  LabClient(char name, int port, bool listenOnly = false) : name(name) {
    connected = peer_.connectWithin(port, 10000ms);
    if (connected && listenOnly) ::shutdown(peer_.fd(), SHUT_WR);
    thread_ = std::thread([this] { run(); });
  }
  ~LabClient() { leave(Close); }
  void tell(Command c) {
    std::lock_guard lock(m);
    commands_.push_back(c);
  }
  void leave(Command c) {
    tell(c);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<ReceivedFrame> frames() {
    std::lock_guard lock(m);
    return got_;
  }
  std::vector<ReceivedFrame> results() {
    std::lock_guard lock(m);
    std::vector<ReceivedFrame> out;
    for (const auto& f : got_)
      if (f.type == kResultsFrame) out.push_back(f);
    return out;
  }
  bool greeted() {
    std::lock_guard lock(m);
    return !got_.empty();
  }
  bool has(std::uint32_t packetNumber) {
    std::lock_guard lock(m);
    return std::any_of(got_.begin(), got_.end(), [&](const ReceivedFrame& f) { return f.packetNumber == packetNumber; });
  }
  // Neither told to leave nor closed by the service.
  bool reading() const { return reading_; }

  const char name;
  bool connected = false;

 private:
  void run() {
    FrameParser parser;
    std::vector<std::uint8_t> buf(65536);
    const auto take = [&](ssize_t n) {
      parser.feed(std::span<const std::uint8_t>(buf.data(), static_cast<size_t>(n)), [&](const LiveFrame& f) -> long long {
        ReceivedFrame r;
        r.type = f.type;
        r.packetNumber = f.packetNumber;
        r.payload.assign(f.payload.begin(), f.payload.end());
        std::lock_guard lock(m);
        got_.push_back(std::move(r));
        return 0;
      });
      notify();
    };
    bool open = connected;
    reading_ = connected;
    for (;;) {
      std::optional<Command> c;
      {
        std::lock_guard lock(m);
        if (!commands_.empty()) {
          c = commands_.front();
          commands_.erase(commands_.begin());
        }
      }
      if (c == Reset || c == Close) reading_ = false;
      if (c == Reset) {
        const linger now{1, 0};
        ::setsockopt(peer_.fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        peer_.close();
        return;
      }
      if (c == Close) {
        for (ssize_t n = 1; open && n > 0;)
          if ((n = ::recv(peer_.fd(), buf.data(), buf.size(), MSG_DONTWAIT)) > 0) take(n);
        peer_.close();
        return;
      }
      if (c == HalfClose) ::shutdown(peer_.fd(), SHUT_WR);
      if (!open) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      pollfd p{peer_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ::recv(peer_.fd(), buf.data(), buf.size(), 0);
      if (n > 0) {
        take(n);
      } else {
        open = false;
        reading_ = false;
      }
    }
  }

  Peer peer_;
  std::atomic<bool> reading_{true};
  std::vector<Command> commands_;  // guarded by m
  std::vector<ReceivedFrame> got_;  // guarded by m
  std::thread thread_;
};

// Orders of results clients as a lab meets them, played one after the other against one
// service, at four times real time and at full speed: clients that are there before a
// run, that leave by a reset or by a normal close, that close their sending side only
// (or listen only from the start), that connect during a run begun with no client (after
// one that connected and closed at once, or after a half-closed one that has closed
// since), or to a run that a listen-only client is served. Every client's packet numbers
// count on from its greeting, and it sees one greeting per arrival from its own on and no
// other; a client that connects to a run begun with no client gets the greeting, then the
// kept frames (the names frame first, numbers below the greeting's, consecutive, ending
// right below it), then the new frames; one that connects while another reads gets at
// most the frames on their way; every client's results are rows of the run's live
// classification file, in order, and those of the clients that stay to the end (or join
// a run begun with no client) are all of them.
TEST_F(LiveEndToEndShort, EveryClientCountsOnFromItsGreetingAndTheFramesOfARunBegunWithNoClientReachTheNext) {
  struct Act {
    double at;  // the fraction of the run's results built
    char who;
    enum { Arrive, Reset, Close, HalfClose } what;
  };
  const struct Order {
    const char* name;
    bool quickClientFirst;  // one that connects and closes at once, then no client for a while
    std::string before;     // clients there (and greeted) before the run
    std::vector<Act> acts;
    std::string full;  // the clients that must get every result
    char joiner;       // the client that connects to a run begun with no client
    std::string listenOnly = "";  // clients that close their sending side when they connect
    // Clients that connect while another reads: at four times real time they get no more
    // kept frames than can be on their way.
    std::string lateToAReader = "";
    // Clients whose results together are every result (a client that went away without
    // taking some frames, and the next one).
    std::string together = "";
  } orders[] = {
      {"two clients: one resets, another comes and closes normally", false, "YX",
       {{0.4, 'X', Act::Reset}, {0.7, 'Z', Act::Arrive}, {0.8, 'Z', Act::Close}}, "Y", 0},
      {"a run begun with no client after one that connected and closed at once", true, "",
       {{0.5, 'N', Act::Arrive}}, "N", 'N'},
      {"a client closes its sending side only", false, "YH", {{0.3, 'H', Act::HalfClose}}, "YH", 0},
      // The half-closed client has closed since, unknown to the service: nothing it sent
      // since has told the service so.
      {"a run begun with no client, joined by two", false, "",
       {{0.3, 'N', Act::Arrive}, {0.6, 'M', Act::Arrive}, {0.8, 'N', Act::HalfClose}}, "N", 'N'},
      {"three clients: one closes its sending side, one resets", false, "YXW",
       {{0.3, 'W', Act::HalfClose}, {0.5, 'X', Act::Reset}}, "YW", 0},
      {"a listen-only client through the run, another joins at half the run", false, "L",
       {{0.5, 'N', Act::Arrive}}, "L", 0, "L", "N"},
      {"two read while one leaves normally, one resets and one of them closes its sending side", false, "YWAB",
       {{0.2, 'A', Act::Close}, {0.4, 'B', Act::Reset}, {0.6, 'W', Act::HalfClose}, {0.7, 'D', Act::Arrive}}, "YW",
       0},
      {"a listen-only client goes away, the next gets what it did not take", false, "L",
       {{0.3, 'L', Act::Close}, {0.6, 'N', Act::Arrive}}, "", 0, "L", "", "LN"},
  };

  const auto rec = readExportedCsv(csv);
  const size_t want = static_cast<size_t>(rows.rows());
  ASSERT_GE(want, 4u);
  auto dict = pf.dictionary();
  dict->set("modalities", std::vector<std::string>{entry});
  dict->set("writeRealtimeClassificationOutput", true);
  const std::string outDir = dict->getString("classificationDir");
  QuietOwner owner;
  std::atomic<long long> built{0};
  RealTimeHandler h(owner, dict, std::make_unique<CountingWorkers>(built));
  h.start();
  const int port = h.resultsPort();
  ASSERT_GT(port, 0);
  ASSERT_GT(h.dataInPort(), 0);

  int played = 0;
  for (const double speed : {4.0, 0.0}) {
    for (const Order& order : orders) {
      SCOPED_TRACE(std::string(order.name) + (speed > 0 ? ", four times real time" : ", full speed"));
      // The service takes one source at a time: the last one has gone first.
      ASSERT_TRUE(owner.waitFor([&] { return !h.sourceConnected(); }, 10000ms));
      const auto filesBefore = filesIn(outDir);
      built = 0;
      std::vector<std::unique_ptr<LabClient>> clients;
      if (order.quickClientFirst) {
        LabClient quick('Q', port);
        ASSERT_TRUE(quick.connected);
        quick.leave(LabClient::Close);
        std::this_thread::sleep_for(300ms);
      }
      const auto listensOnly = [&](char who) { return order.listenOnly.find(who) != std::string::npos; };
      for (const char who : order.before) {
        clients.push_back(std::make_unique<LabClient>(who, port, listensOnly(who)));
        ASSERT_TRUE(clients.back()->connected);
        ASSERT_TRUE(clients.back()->waitFor([&] { return clients.back()->greeted(); }, 10000ms));
      }
      // Clients there before the run have been there for a while, as a lab's are: past the
      // first second, in which what a client acknowledges does not count yet.
      if (!order.before.empty()) std::this_thread::sleep_for(MakeConnection::kSettle);
      const auto client = [&](char who) -> LabClient* {
        for (auto& c : clients)
          if (c->name == who) return c.get();
        return nullptr;
      };
      std::string conductorError;
      std::thread conductor([&] {
        for (const Act& a : order.acts) {
          const long long due = std::max<long long>(1, std::llround(a.at * static_cast<double>(want)));
          if (!owner.waitFor([&] { return built.load() >= due; }, 60000ms)) {
            conductorError = "the run did not reach " + std::to_string(due) + " results";
            return;
          }
          if (a.what == Act::Arrive) {
            clients.push_back(std::make_unique<LabClient>(a.who, port, listensOnly(a.who)));
            continue;
          }
          // A client that leaves has read what was sent to it so far; what follows is
          // what it does not take.
          LabClient* leaving = client(a.who);
          if (a.what == Act::Close)
            leaving->waitFor([&] { return !leaving->reading() || leaving->has(h.nextPacketNumber() - 1); }, 5000ms);
          leaving->tell(a.what == Act::Reset ? LabClient::Reset
                        : a.what == Act::Close ? LabClient::Close
                                               : LabClient::HalfClose);
        }
      });
      SimulatorOptions so;
      so.port = h.dataInPort();
      so.speed = speed;
      so.recordEvents = false;  // the data stop alone ends the run
      bool caughtUp = false;
      so.afterRunData = [&](int) {
        conductor.join();
        // Every result built, and every client still reading has every frame built so far.
        // (A client that arrives once the last result is built has none of them: at full
        // speed the run is over before the conductor's client has connected.)
        caughtUp = owner.waitFor([&] { return built.load() >= static_cast<long long>(want); }, 60000ms);
        for (auto& c : clients)
          caughtUp = caughtUp && c->waitFor([&] { return !c->reading() || c->has(h.nextPacketNumber() - 1); }, 30000ms);
      };
      std::atomic<bool> stopSim{false};
      std::string error;
      const bool sent = simulateLiveStream(rec, so, nullptr, stopSim, error);
      if (conductor.joinable()) conductor.join();
      ++played;
      ASSERT_TRUE(sent) << error;
      ASSERT_EQ(conductorError, "");
      EXPECT_TRUE(caughtUp);
      ASSERT_TRUE(owner.waitFor([&] { return owner.dataStops >= played; }, 60000ms));
      // Those still there leave by a normal close once the run is over, each once it has
      // every frame built (the greetings that the others' leaving brings among them), so
      // that it leaves nothing unread: the last one goes without a word to the service.
      // One that arrived at the end of a run at full speed stays past its first second
      // first, so that what it took counts, and nothing is left for the next order.
      EXPECT_TRUE(owner.waitFor([&] { return h.keptFrames() == 0; }, 10000ms)) << h.keptFrames() << " frames kept";
      for (auto& c : clients) {
        c->waitFor([&] { return !c->reading() || c->has(h.nextPacketNumber() - 1); }, 5000ms);
        c->leave(LabClient::Close);
      }

      auto made = filesIn(outDir);
      for (const auto& f : filesBefore) made.erase(f);
      ASSERT_EQ(made.size(), 1u);
      const auto file = readClassificationOutput(*made.begin());
      ASSERT_EQ(file.nRows, static_cast<long long>(want));
      const auto& m = file.values.models.at("m").at("HEADonly");
      // The greetings each client is owed: its own and one per later arrival.
      std::string arrivals = order.before;
      for (const Act& a : order.acts)
        if (a.what == Act::Arrive) arrivals += a.who;
      const auto leaves = [&](char who) {
        return std::any_of(order.acts.begin(), order.acts.end(), [&](const Act& a) {
          return a.who == who && (a.what == Act::Reset || a.what == Act::Close);
        });
      };
      std::set<long long> together;
      for (auto& c : clients) {
        SCOPED_TRACE(std::string("client ") + c->name);
        ASSERT_TRUE(c->connected);
        const auto frames = c->frames();
        EXPECT_EQ(resultstest::numberingFault(frames), "");
        const size_t kept = resultstest::keptBlockSize(frames);
        if (!leaves(c->name)) {
          const auto greetings = std::count_if(frames.begin() + 1 + static_cast<long>(kept), frames.end(),
                                               [](const ReceivedFrame& f) { return f.type == kGreetingFrame; });
          EXPECT_EQ(static_cast<size_t>(greetings), arrivals.size() - 1 - arrivals.find(c->name));
        }
        if (speed > 0 && order.lateToAReader.find(c->name) != std::string::npos) {
          // A result every half second: at most the one or two on their way (a slow machine
          // may hold one more), never the run so far.
          EXPECT_LE(kept, 3u) << "frames kept for a client that connects while another reads";
        }
        if (order.together.find(c->name) != std::string::npos)
          for (const auto& r : c->results()) together.insert(std::llround(static_cast<double>(r.values()[0]) * 1000.0));
        if (c->name == order.joiner) {
          ASSERT_GT(resultstest::keptBlockSize(frames), 0u);
          EXPECT_EQ(frames[1].type, kModelNamesFrame);
        }
        // Rows of the file, one after the other.
        const auto results = c->results();
        if (order.full.find(c->name) != std::string::npos) {
          EXPECT_EQ(results.size(), want);
        }
        if (results.empty()) continue;
        size_t row = 0;
        while (row < want && std::fabs(file.values.timeStamp[row] - static_cast<double>(results[0].values()[0])) > 1e-3) ++row;
        ASSERT_LE(row + results.size(), want) << "results from row " << row;
        for (size_t i = 0; i < results.size(); ++i, ++row) {
          SCOPED_TRACE("row " + std::to_string(row));
          const auto v = results[i].values();
          ASSERT_EQ(v.size(), 4u);
          EXPECT_NEAR(file.values.timeStamp[row], v[0], 1e-3);
          EXPECT_NEAR(m.at("MVNPDF")[row], v[1], 1e-5);
          EXPECT_NEAR(m.at("Linearized")[row], v[2], 1e-5);
          EXPECT_NEAR(file.values.qualityOfData[row], v[3], 1e-5);
        }
      }
      if (!order.together.empty() && speed > 0) {
        EXPECT_EQ(together.size(), want) << "results that neither the client that went away nor the next one got";
      }
    }
  }
  h.kill();
  EXPECT_TRUE(owner.crashes.empty()) << owner.crashes[0];
}

// A recording with an ECG channel: preprocessed from its file (one node holds every
// channel), and streamed with its ECG as the second node, classified live with a model of
// both types. The streamed vectors are the file's, and so are the results, with one
// exception by design: the second node's first live epoch starts at its own first packet,
// with no warm-up of its own, while the file's epochs start after the head set's warm-up;
// so the QRS detector has seen fewer samples at the first epoch, and its twelve ECG values
// differ there (and "HEADCHU", smoothed over three epochs, in the first three). From the
// second epoch on the detector has seen the same samples on both roads.
TEST(LiveEndToEndSecondNode, StreamedWithTheECGAsSecondNodeGivesTheFileVectorsAndItsHEADCHUResults) {
  handlertest::ProgramFolder pf({{"Nimbrel",
                                  {{"dataInSocketPort", "0"},
                                   {"dataInSocketMode", "server"},
                                   {"classificationResultsSocketPort", "0"},
                                   {"classificationResultsSocketMode", "server"}}},
                                 {"runtimeOptions",
                                  {{"postClassificationAveraging", "1"},
                                   {"preClassificationSmoothing", "3"},
                                   {"writeRealtimeClassificationOutput", "0"},
                                   {"nEpochsToSkipHEAD", "0"},
                                   {"nEpochsToSkipCHU", "0"}}}});
  RecordingOptions o;
  o.durationSec = 60.0;
  o.nEEG = 3;
  o.nEOG = 2;
  o.nEMG = 0;
  o.withECG = true;
  writeRecording(o, loadRecordingSettings(), pf.dir() + "rec", "ecg");
  const std::string csv = pf.dir() + "rec/ecg.csv";
  std::ostringstream log;
  ASSERT_EQ(preprocessCommandLine({csv}, log), 0) << log.str();
  auto fileDict = pf.dictionary();
  OpenZEV zev(pf.dir() + "rec/preprocessedData/zev_ecg.bin", fileDict);
  const auto [times, rows] = zev.readVectors(true);
  ASSERT_GE(rows.rows(), 10);
  ASSERT_TRUE(zev.featureNames());
  ASSERT_TRUE(zev.sMontage());
  const auto names = Classifier::headerColumnNames(*zev.featureNames(), zev.nColumns());
  // The twelve ECG values, meanRRI first, then the second node's two flags end the vector.
  const Eigen::Index ecgFirst = rows.cols() - 14;
  ASSERT_EQ(names[static_cast<size_t>(ecgFirst)], "meanRRI");
  ASSERT_EQ(names[static_cast<size_t>(ecgFirst) + 1], "meanHR");
  ASSERT_GT(rows.col(ecgFirst + 1).minCoeff(), 30.0);  // beats are found from the first epoch on

  // "HEADonly" on two EEG band columns, "HEADCHU" on one of them and the mean heart rate;
  // each centred and scaled on the recording so its scores spread over 0..1.
  const auto scaled = [&, &rows = rows](std::vector<long long> features) {
    auto spec = classifiertest::identityModel(features, {-0.5, 0.0}, {0.5, 0.0});
    for (Eigen::Index j = 0; j < 2; ++j) {
      const Eigen::VectorXd c = rows.col(features[static_cast<size_t>(j)]);
      spec.centre(j) = c.mean();
      spec.norm(j) = std::max(1e-12, std::sqrt((c.array() - c.mean()).square().mean()));
    }
    return classifiertest::namedAfter(spec, names);
  };
  const std::string modelDir = fileDict->getString("modelDir");
  classifiertest::writeModelType(modelDir + "m/", "m", "HEADonly", scaled({10, 40}));
  classifiertest::writeModelType(modelDir + "m/", "m", "HEADCHU", scaled({10, ecgFirst + 1}));
  writeFileAtomically(modelDir + "m/model files.txt",
                      "Low Files\nlow.bin\nHigh Files\nhigh.bin\nMontage\n" + *zev.sMontage() +
                          "\nHEOG removal formula\nNone\nVEOG removal formula\nNone\nCross Validation Score = \n");
  const std::string entry = modelDir + "m";
  fileDict->set("modalities", std::vector<std::string>{entry});
  fileDict->set("modelTypes", std::vector<std::string>{"HEADonly", "HEADCHU"});
  std::vector<std::array<double, 4>> offline;  // MVNPDF and Linearized of each type
  {
    Classifier c(fileDict);
    for (Eigen::Index r = 0; r < rows.rows(); ++r) {
      const Eigen::RowVectorXd row = rows.row(r);
      const auto& res = c.classifyEpochVector(std::span<const double>(row.data(), static_cast<size_t>(row.size())),
                                              times[static_cast<size_t>(r)]);
      const auto& s = res.scores.at(entry);
      offline.push_back({s.at("HEADonly").MVNPDF, s.at("HEADonly").Linearized, s.at("HEADCHU").MVNPDF,
                         s.at("HEADCHU").Linearized});
    }
  }
  // Both types score every epoch offline (no epoch is discontinuous).
  for (const auto& v : offline)
    for (double x : v) ASSERT_LT(std::fabs(x), 8000.0);

  auto dict = pf.dictionary();
  dict->set("modalities", std::vector<std::string>{entry});
  QuietOwner owner;
  Vectors live;
  RealTimeHandler h(owner, dict, std::make_unique<TeeWorkers>(live));
  h.start();
  ASSERT_GT(h.dataInPort(), 0);
  ASSERT_GT(h.resultsPort(), 0);
  const size_t want = static_cast<size_t>(rows.rows());
  Waiter arrived;
  std::vector<ReceivedFrame> results;  // guarded by arrived.m
  std::atomic<bool> stopClient{false};
  std::thread client([&] {
    receiveResults("127.0.0.1", h.resultsPort(), stopClient, 5000ms, [&](const ReceivedFrame& f) {
      if (f.type != kResultsFrame) return;
      {
        std::lock_guard lock(arrived.m);
        results.push_back(f);
      }
      arrived.notify();
    });
  });
  SimulatorOptions so;
  so.port = h.dataInPort();
  so.speed = 40.0;
  so.randomChunks = true;
  so.dataStop = false;  // a stop would reset the run before its last epoch is classified
  so.recordStop = false;
  std::atomic<bool> stopSim{false};
  std::string error;
  const bool sent = simulateLiveStream(readExportedCsv(csv, true), so, nullptr, stopSim, error);
  const bool allVectors = sent && live.waitFor([&] { return live.v.size() >= want; }, 20000ms);
  const bool allResults = allVectors && arrived.waitFor([&] { return results.size() >= want; }, 20000ms);
  stopClient = true;
  client.join();
  h.kill();
  ASSERT_TRUE(sent) << error;
  ASSERT_TRUE(allVectors) << live.v.size() << " of " << want;
  ASSERT_TRUE(allResults) << results.size() << " of " << want;
  EXPECT_TRUE(owner.crashes.empty()) << owner.crashes[0];

  std::lock_guard vectorsLock(live.m);
  for (size_t r = 0; r < want; ++r) {
    SCOPED_TRACE("epoch " + std::to_string(r));
    ASSERT_NEAR(live.v[r].first, times[r], 1e-3);
    ASSERT_EQ(static_cast<Eigen::Index>(live.v[r].second.size()), rows.cols());
    for (Eigen::Index c = 0; c < rows.cols(); ++c) {
      if (r == 0 && c >= ecgFirst && c < ecgFirst + 12) continue;  // the first ECG values, see above
      const double f = rows(static_cast<Eigen::Index>(r), c), l = live.v[r].second[static_cast<size_t>(c)];
      ASSERT_NEAR(l, f, 1e-4 * std::max(1.0, std::fabs(f))) << "column " << c << " " << names[static_cast<size_t>(c)];
    }
  }
  std::lock_guard resultsLock(arrived.m);
  for (size_t r = 0; r < want; ++r) {
    SCOPED_TRACE("result " + std::to_string(r));
    const auto v = results[r].values();
    ASSERT_EQ(v.size(), 6u);  // time, both scores of both types, QOD
    EXPECT_NEAR(v[0], times[r], 1e-2);
    EXPECT_NEAR(v[1], offline[r][0], 1e-3);
    EXPECT_NEAR(v[2], offline[r][1], 1e-3);
    if (r < 3) continue;  // "HEADCHU" still holds the first epoch in its smoothing ring
    EXPECT_NEAR(v[3], offline[r][2], 1e-3);
    EXPECT_NEAR(v[4], offline[r][3], 1e-3);
  }
}

}  // namespace
}  // namespace nimbrel
