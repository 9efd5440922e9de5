// Latency of the live road on loopback: a generated recording is streamed by the
// simulator into a real-time handler (live preprocessing and classification with one
// model), and a results client notes when each result frame arrives. The latency of an
// epoch is the time from the send of its last data packet (the epoch window and the
// filters' tail) to the arrival of its result frame. Printed as median and 99th
// percentile, streamed faster than real time and at real time.
//
//   liveLatency_bench [--fast-epochs N] [--real-epochs N] [--speed X]
//
// NIMBREL_BENCH_SMOKE=1: 6 epochs at 32 times real time, none at real time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "RecordingWriter.h"
#include "benchSmoke.h"
#include "config/fileUtil.h"
#include "config/getParams.h"
#include "config/numtext.h"
#include "liveSimulator.h"
#include "models/modelVectorFiles.h"
#include "preprocessing/PreprocessorHandler.h"
#include "realtime/RealTimeHandler.h"

namespace fs = std::filesystem;
using namespace nimbrel;
using Clock = std::chrono::steady_clock;

namespace {

// Serves as owner both of the live handler in run() and of the file preprocessor in main(). Crash
// labels go to stderr, apart from the figures on stdout.
struct Quiet : RealTimeHandlerOwner, PreprocessorHandlerOwner {
  void crashed(const std::string& label) override { std::cerr << "crash: " << label << "\n"; }
  std::string swRev() const override { return "bench"; }
};

// Moves the settings folder and the data root under dir and makes dir/program the home folder. It
// has to run before the first initDCTParams().
std::string setUpFolder(const fs::path& dir) {
  std::string text = readFileText(std::string(NIMBREL_SOURCE_DIR) + "/resources/Nimbrel_defaults.ini");
  const std::string confLine = "conf = My Documents/Zorvat/Nimbrel/settings";
  // If the defaults no longer hold this exact line, find returns npos and replace throws
  // std::out_of_range, so the benchmark stops instead of going on with the settings folder named
  // there.
  text.replace(text.find(confLine), confLine.size(), "conf = " + (dir / "conf").string() + "/");
  fs::create_directories(dir / "program");
  fs::create_directories(dir / "conf");
  writeFileAtomically((dir / "program" / "Nimbrel_defaults.ini").string(), text);
  // Port 0 lets the system pick free ports, so run() asks the handler for the real numbers through
  // dataInPort() and resultsPort().
  writeFileAtomically((dir / "conf" / "Nimbrel.ini").string(),
                      "[dirs]\nrootDir = " + (dir / "root").string() +
                          "/\n[Nimbrel]\ndataInSocketPort = 0\nclassificationResultsSocketPort = 0\n"
                          "[runtimeOptions]\npostClassificationAveraging = 1\nwriteRealtimeClassificationOutput = 0\n");
  setHomeDir((dir / "program").string() + "/");
  return (dir / "program").string() + "/";
}

// Writes a model of only two features, columns 10 and 40, so scoring adds little to the measured
// latency. Centre, norm and the rows of the weights must match the feature list in number and
// order.
void writeModel(const std::string& folder, const std::string& name) {
  fs::create_directories(folder);
  const std::string prefix = folder + "HEADonly_" + name + "_";
  Eigen::RowVectorXd centre = Eigen::RowVectorXd::Zero(2), norm = Eigen::RowVectorXd::Constant(2, 100.0);
  Eigen::MatrixXd means(2, 2);
  means << -0.5, 0.0, 0.5, 0.0;
  const Eigen::MatrixXd cov = Eigen::MatrixXd::Identity(2, 2), weights = Eigen::MatrixXd::Identity(2, 2);
  saveVectors(prefix, centre, norm, means, cov, cov, cov, weights);
  writeFileAtomically(prefix + "featureList.txt", "[10, 40]\nf10,f40\n0\n0\n0\nrows\n");
  writeFileAtomically(folder + "converged.txt", "True\n");
}

// Latencies are in milliseconds. epochs counts the results that could be matched to a sent row,
// which can be fewer than were streamed; with none, all three stay 0.
struct Figures {
  double median = 0, p99 = 0;
  size_t epochs = 0;
};

// Streams csv through a new handler at the given speed and pairs each result with the send time of
// the last row it needed. window and tail are counted in rows.
Figures run(const std::string& csv, double speed, long long window, long long tail) {
  auto dict = initDCTParams();
  const std::string entry = dict->getString("modelDir") + "bench";
  dict->set("modalities", std::vector<std::string>{entry});
  const auto rec = readExportedCsv(csv);
  Quiet owner;
  RealTimeHandler h(owner, dict);
  h.start();
  std::mutex m;
  // Keyed by float because the epoch time is taken as it stands in the result frame; the matching
  // below allows for the rounding.
  std::map<float, Clock::time_point> arrivals;  // epoch time -> arrival
  std::atomic<bool> stopClient{false}, stopSim{false};
  // The client starts before the simulator so that it can be listening when the first results
  // come. It notes only result frames, and emplace keeps the first arrival if an epoch time comes
  // twice.
  std::thread client([&] {
    receiveResults("127.0.0.1", h.resultsPort(), stopClient, std::chrono::seconds(5), [&](const ReceivedFrame& f) {
      if (f.type != kResultsFrame) return;
      std::lock_guard lock(m);
      arrivals.emplace(f.values().at(0), f.at);
    });
  });
  // One slot per recording row, sized beforehand, so the simulator's callback only has to store a
  // time under its row index.
  std::vector<Clock::time_point> sent(rec.times.size());
  SimulatorOptions so;
  so.port = h.dataInPort();
  so.speed = speed;
  so.dataStop = false;
  std::string error;
  if (!simulateLiveStream(
          rec, so, [&](long long k, Clock::time_point t) { sent[static_cast<size_t>(k)] = t; }, stopSim, error))
    std::cerr << "simulator: " << error << "\n";
  // Results still under way after the last packet get half a second to arrive; later ones are
  // missing from the figures. Joining the client before arrivals is read lets the loop below go
  // without the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stopClient = true;
  client.join();
  h.kill();

  std::vector<double> ms;
  for (const auto& [t, at] : arrivals) {
    // A float epoch time can land just above the row's double: 0.1f is about 0.1000000015, and
    // lower_bound would then give the next row. Stepping back 1e-4 finds the right one. Below
    // 2,048 s the rounding error is at most about 0.00006 s, inside that margin.
    const auto first = std::lower_bound(rec.times.begin(), rec.times.end(), static_cast<double>(t) - 1e-4);
    // With the epoch starting at row 512, a window of 1,024 rows and a tail of 40, the send time
    // of row 1,576 counts. An epoch whose last row lies past the end of the recording is left out.
    const auto last = static_cast<size_t>(first - rec.times.begin()) + static_cast<size_t>(window + tail);
    if (last >= sent.size()) continue;
    ms.push_back(std::chrono::duration<double, std::milli>(at - sent[last]).count());
  }
  Figures f;
  f.epochs = ms.size();
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  // For an even count this takes the upper of the two middle values: with 6 latencies, the fourth
  // smallest.
  f.median = ms[ms.size() / 2];
  // Nearest rank: 220 latencies give ceil(217.8) - 1 = 217, the third largest; 6 give index 5, the
  // largest.
  f.p99 = ms[std::min(ms.size() - 1, static_cast<size_t>(std::ceil(0.99 * static_cast<double>(ms.size()))) - 1)];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // A smoke run streams a few epochs fast only.
  const bool smoke = bench::smokeRun();
  long long fastEpochs = smoke ? 6 : 220, realEpochs = smoke ? 0 : 12;
  double speed = smoke ? 32.0 : 8.0;
  // Options are read in pairs. An unknown name is skipped with its value, a last option without a
  // value is ignored, and a number that cannot be parsed becomes 0, which for an epoch count
  // switches that stage off.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const auto v = parseDouble(argv[i + 1]).value_or(0);
    if (a == "--fast-epochs") fastEpochs = static_cast<long long>(v);
    if (a == "--real-epochs") realEpochs = static_cast<long long>(v);
    if (a == "--speed") speed = v;
  }
  const fs::path dir = fs::temp_directory_path() / ("nimbrel_latency_" + std::to_string(std::random_device{}()));
  setUpFolder(dir);
  auto dict = initDCTParams();
  writeModel(dict->getString("modelDir") + "bench/", "bench");
  const double epochLength = dict->getFloat("epochLength");

  // The epoch window and the filters' tail, as the live readers see them.
  RecordingOptions o;
  // This recording serves only to find window and tail. It covers the longer stage plus 4 epochs,
  // 224 with the default counts.
  o.durationSec = static_cast<double>(std::max(fastEpochs, realEpochs) + 4) * epochLength;
  writeRecording(o, loadRecordingSettings(), (dir / "rec").string(), "latency");
  const std::string csv = (dir / "rec" / "latency.csv").string();
  long long window = 0, tail = 0;
  {
    // Opens the recording as a file to read the window length and end offset from the HEAD reader.
    // The separate dictionary keeps these file settings out of the live runs, and the block closes
    // the preprocessor before streaming starts.
    auto fileDict = initDCTParams();
    fileDict->set("ppFilename", csv);
    fileDict->set("newFilename", std::string("zev_latency.bin"));
    fileDict->set("zevDir", (dir / "rec").string() + "/");
    Quiet q;
    PreprocessorHandler ph(q, fileDict);
    const auto& r = *ph.qf.at("HEAD");
    window = r.epochWindowLength();
    tail = r.endOffset;
  }

  // Each stage overwrites part.csv with a recording of its own length, again 4 epochs longer than
  // asked for, and a stage with no epochs is skipped, as the real-time one is in a smoke run.
  for (const auto& [label, s, epochs] : {std::tuple<const char*, double, long long>{"faster than real time", speed, fastEpochs},
                                         std::tuple<const char*, double, long long>{"real time", 1.0, realEpochs}}) {
    if (epochs <= 0) continue;
    RecordingOptions part = o;
    part.durationSec = static_cast<double>(epochs + 4) * epochLength;
    writeRecording(part, loadRecordingSettings(), (dir / "rec").string(), "part");
    const Figures f = run((dir / "rec" / "part.csv").string(), s, window, tail);
    std::cout << "live latency, " << label << " (x" << formatShortest(s) << "), " << f.epochs
              << " epochs: median " << formatF(f.median, 2) << " ms, p99 " << formatF(f.p99, 2) << " ms\n";
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  // The home folder set by setUpFolder has just been deleted, so it is pointed elsewhere.
  setHomeDir("./");
  return 0;
}
