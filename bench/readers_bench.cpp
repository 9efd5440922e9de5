// Recording ingest: a generated one-hour 256 Hz recording read epoch by epoch through the
// CSV reader and, written in the amplifier format, through the amplifier reader; each
// beside the raw read speed of the same file. Rates: MB/s (bytes), lines/s (items) and
// times real time.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "RecordingWriter.h"
#include "benchSmoke.h"
#include "config/getParams.h"
#include "config/iniParser.h"
#include "recordings/ReadCSVFile.h"
#include "recordings/ReadTRIVFile.h"

using namespace nimbrel;

namespace {

// A smoke run reads a one-minute recording.
const double kSeconds = bench::smokeOr(3600.0, 60.0);

// Built once by files() and then only read, so the benchmarks share one settings object and the
// same two recordings.
struct BenchFiles {
  std::shared_ptr<const iniParser> ip;
  std::string csv, triv;
  std::vector<std::string> trivNames;  // the amplifier record layout
};

// The function-local static builds the recordings on the first call only. Callers fetch it before
// entering their timed loop, so generating the files never counts towards a rate.
const BenchFiles& files() {
  static const BenchFiles f = [] {
    BenchFiles b;
    const std::string folder = (std::filesystem::temp_directory_path() / "nimbrel_bench_recordings").string();
    const std::string settingsFile = std::string(NIMBREL_SOURCE_DIR) + "/resources/Nimbrel_defaults.ini";
    const IniFile settings = loadRecordingSettings(settingsFile);
    b.ip = std::make_shared<const iniParser>(std::string(NIMBREL_SOURCE_DIR) + "/resources/Nimbrel.ini",
                                             folder + "/no-user-layer/");
    RecordingOptions o = benchRecordingOptions();
    // The x_real_time counters use kSeconds as the recording's length. A smoke run sets that
    // length here, while a full run keeps the length from benchRecordingOptions(), which has to
    // agree with the 3600 s in kSeconds.
    if (bench::smokeRun()) {
      o.durationSec = kSeconds;
      b.csv = writeRecording(o, settings, folder, "bench_smoke_1min").files.at(0).path;
    } else {
      b.csv = benchRecordingFile(folder, settings);
    }
    // The same options are reused with only the format changed, so in a smoke run both files cover
    // the same duration.
    o.format = RecordingFormat::Triv;
    const auto written = writeRecording(o, settings, folder, bench::smokeRun() ? "gUSBAmp_bench_smoke" : "gUSBAmp_bench_1h");
    b.triv = written.files.at(0).path;
    // Kept in the order the writer reports its columns, because makeDict() passes the list on as
    // orderedHEADChNames.
    for (const auto& c : written.files.at(0).columns) b.trivNames.push_back(c.header);
    return b;
  }();
  return f;
}

// Called for every pass, so nothing a reader stores in the dictionary or its HEAD record carries
// over to the next one. The call sits inside the timed loop, and its cost is part of the ingest
// time.
std::shared_ptr<ParamDict> makeDict(const iniParser& ip, const std::vector<std::string>& headNames) {
  auto d = std::make_shared<ParamDict>();
  d->set("interpolate", ip.getInt("runtimeOptions", "interpolateInputData"));
  d->set("lenArray", ip.getInt("runtimeOptions", "lenArray"));
  d->set("SampleFreq", 256.0);
  d->set("validSampleFreqs", ip.getFloatList("channels", "validSampleFreqs"));
  d->set("epochLength", ip.getFloat("fft", "epochLength"));
  const auto types = ip.getStringList("channels", "possibleDataTypes");
  d->set("possibleDataTypes", types);
  // Setting and dictionary entry share one key built from the type: a type named EEG gives
  // defaultEEGChOrder.
  for (const auto& t : types) d->set("default" + t + "ChOrder", ip.getStringList("channels", "default" + t + "ChOrder"));
  d->set("EMG_usesEEGchs", ip.getInt("channels", "EMG_usesEEGchs"));
  d->set("EMG_FreqRanges", ip.getStringList("channels", "EMG_FreqRanges"));
  d->set("autoDetectDataSource", 1LL);
  d->set("warnedDataSource", false);
  d->set("MainsFreq", std::string("50"));
  d->set("orderedHEADChNames", headNames);
  // The key matches the node name "HEAD" that the benchmarks give their readers.
  d->set("HEAD", RecordPtr(std::make_shared<Record>()));
  EvProps layout;
  layout.lenFlags = ip.getInt("epochVectors", "lenFlags");
  d->setEvProps(layout);
  return d;
}

// Receives the reader's callbacks and keeps what readToEnd() needs to take its next step. Each
// pass needs a new one: with eof still true from an earlier pass, the loop would end before
// reading anything.
class CountingOwner : public ReadZFileOwner {
 public:
  void nodeEpochIsReady(const std::string&, double t, const EpochRecord& r) override {
    ++epochs;
    time = t;
    eof = r.isEOF;
  }
  void crashed(const std::string&) override {}
  long long epochs = 0;
  double time = 0.0;
  bool eof = false;
};

// Positions the reader epoch after epoch, as preprocessing does, until the end.
long long readToEnd(ReadZFile& r, CountingOwner& o, double epochLength) {
  double t = r.findFirstEpochTimestamp();
  while (!o.eof) {
    r.setTimestamp(t);
    // The next position follows from the time the reader reported, not from the one requested: a
    // report of 6.0 with 3 s epochs leads to 9.0. This relies on nodeEpochIsReady() having run by
    // the time setTimestamp() returns. The epoch that carries the end flag is counted too.
    t = o.time + epochLength;
  }
  return o.epochs;
}

void rawRead(benchmark::State& state, const std::string& path) {
  std::vector<char> buf(1 << 16);
  long long bytes = 0;
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    // A short last block makes read() fail, yet gcount() still holds its size. A file of 150000
    // bytes gives 65536, 65536 and 18928, and the following read gets 0 and ends the loop.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      bytes += in.gcount();
      benchmark::DoNotOptimize(buf.data());
    }
  }
  // The sum already covers all iterations, so it is not multiplied by their number as the ingest
  // benchmarks do with the file size.
  state.SetBytesProcessed(bytes);
}

void BM_RawRead_CSV(benchmark::State& state) { rawRead(state, files().csv); }
void BM_RawRead_Amplifier(benchmark::State& state) { rawRead(state, files().triv); }

void BM_Ingest_CSV(benchmark::State& state) {
  const auto& f = files();
  const auto size = static_cast<long long>(std::filesystem::file_size(f.csv));
  long long lines = 0;
  for (auto _ : state) {
    auto dict = makeDict(*f.ip, f.trivNames);  // the header names the channels
    // Declared before the reader, which is given a reference to it, so it is destroyed after the
    // reader.
    CountingOwner owner;
    ReadCSVFile r(owner, f.csv, "HEAD", dict, f.ip);
    if (!r.isValid()) {
      state.SkipWithError("the benchmark recording cannot be read");
      return;
    }
    benchmark::DoNotOptimize(readToEnd(r, owner, dict->getFloat("epochLength")));
    lines += r.lineNumber;
  }
  state.SetBytesProcessed(size * static_cast<long long>(state.iterations()));
  state.SetItemsProcessed(lines);
  // kIsRate divides by the measured time: 4 passes over 3600 s of recording in 2 s show as 7200.
  state.counters["x_real_time"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Ingest_Amplifier(benchmark::State& state) {
  const auto& f = files();
  const auto size = static_cast<long long>(std::filesystem::file_size(f.triv));
  long long records = 0;
  for (auto _ : state) {
    auto dict = makeDict(*f.ip, f.trivNames);
    CountingOwner owner;
    ReadTRIVFile r(owner, f.triv, "HEAD", dict, f.ip);
    if (!r.isValid()) {
      state.SkipWithError("the benchmark recording cannot be read");
      return;
    }
    benchmark::DoNotOptimize(readToEnd(r, owner, dict->getFloat("epochLength")));
    // Read after readToEnd(), when the reader's counter covers the whole pass; the sum over the
    // passes becomes the items rate.
    records += r.lineNumber;
  }
  state.SetBytesProcessed(size * static_cast<long long>(state.iterations()));
  state.SetItemsProcessed(records);
  state.counters["x_real_time"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Registered in pairs, so each raw read speed is listed directly above the reader of the same
// file.
BENCHMARK(BM_RawRead_CSV)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ingest_CSV)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRead_Amplifier)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ingest_Amplifier)->Unit(benchmark::kMillisecond);

NIMBREL_BENCH_MAIN()
