// Writing and reading back an epoch vector file of 1,800 rows x 5,000 columns (72 MB),
// with and without the text twin, beside a plain copy of a file of the same size on the
// same disk: the physical limit of this step. Rates are bytes of the binary file per second.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "benchSmoke.h"
#include "config/iniParser.h"
#include "recordings/OpenZEV.h"

namespace fs = std::filesystem;
using namespace nimbrel;

namespace {

constexpr long long kRows = 1800;
constexpr long long kCols = 5000;

// Both write cases, the read case and the copy case share one instance through setup(). It owns a
// temporary folder, the settings read from it and a single random row that write() repeats for
// each of the 1,800 rows.
struct Setup {
  fs::path dir;
  std::shared_ptr<const iniParser> ini;
  std::vector<double> row;

  Setup() {
    dir = fs::temp_directory_path() / ("nimbrel_zev_bench_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    // One EEG channel with C = 1 and lenEOG 4981 makes lenVector 5,000.
    std::ofstream(dir / "Nimbrel_defaults.ini")
        << "[epochVectors]\ncolumnsPerEEGFeature = 1\nlenEOG = 4981\nlenECG = 12\nlenFlags = 2\n"
           "HEADvarThreshold = 400\nCHUvarThreshold = 1000\n";
    // The unnamed stream above is destroyed, and so flushed and closed, at the end of its own
    // statement, so the parser finds the whole file. Nimbrel.ini itself is not created here, only
    // the defaults beside it.
    ini = std::make_shared<const iniParser>((dir / "Nimbrel.ini").string(), dir.string() + "/");
    row.resize(kCols);
    // The fixed seed gives the same row on each run, so figures from different runs compare like
    // with like.
    std::mt19937_64 gen(7);
    std::normal_distribution<double> nd(0.0, 50.0);
    for (auto& v : row) v = nd(gen);
  }
  ~Setup() {
    // The error_code overload reports a failed removal through ec instead of throwing, which must
    // not happen in a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::shared_ptr<ParamDict> dict(bool twin) const {
    auto d = std::make_shared<ParamDict>();
    d->set("zevVersion", 1.0);
    d->set("saveTextEpochVector", twin ? 1LL : 0LL);
    d->set("EMG_FreqRanges", std::vector<std::string>{"20-40"});
    d->set("EMG_usesEEGchs", 0LL);
    auto skip = std::make_shared<Record>();
    skip->fields["HEAD"] = 1LL;
    skip->fields["CHU"] = 1LL;
    d->set("nEpochsToSkip", RecordPtr(skip));
    return d;
  }
  // Writes to the same path on each call and closes before returning, so that callers can take the
  // file's size or read it back at once. Row times run 0, 2, 4 up to 3,598.
  std::string write(bool twin) const {
    const std::string path = (dir / "temp.zev").string();
    OpenZEV w(path, dict(twin), "w", false, ini);
    w.writeHeader(std::string("EEG_a"), std::nullopt, std::nullopt, "features");
    for (long long r = 0; r < kRows; ++r) w.saveData(static_cast<double>(r) * 2.0, row);
    w.close();
    return path;
  }
};

// The function-local static is built on the first call and destroyed at normal program exit, which
// is when the temporary folder goes.
Setup& setup() {
  static Setup s;
  return s;
}

void BM_WriteZev(benchmark::State& state) {
  const bool twin = state.range(0) != 0;
  std::string path;
  for (auto _ : state) path = setup().write(twin);
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(fs::file_size(path)));
  state.SetLabel(twin ? "with text twin" : "binary only");
}
// smokeOr is evaluated while the benchmarks are registered, before main runs, so
// NIMBREL_BENCH_SMOKE has to be in the environment when the program starts.
BENCHMARK(BM_WriteZev)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(nimbrel::bench::smokeOr(3, 1));

// Writes its own input before the timed loop, so it also works when a filter selects this case
// alone.
void BM_ReadZev(benchmark::State& state) {
  const std::string path = setup().write(false);
  auto dct = setup().dict(false);
  long long rows = 0;
  for (auto _ : state) {
    // remainingRows() falls to 0 as the file is read, so each iteration opens a new reader to
    // start again at the first row.
    OpenZEV r(path, dct, "r", false, setup().ini);
    while (r.remainingRows() > 0) rows += r.readVectors().second.rows();
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(fs::file_size(path)));
}
BENCHMARK(BM_ReadZev)->Unit(benchmark::kMillisecond)->Iterations(nimbrel::bench::smokeOr(5, 1));

void BM_PlainCopySameSize(benchmark::State& state) {
  const std::string path = setup().write(false);
  const fs::path copy = setup().dir / "copy.bin";
  // From the second iteration on copy.bin already exists, and without overwrite_existing copy_file
  // would throw.
  for (auto _ : state) fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(fs::file_size(path)));
}
BENCHMARK(BM_PlainCopySameSize)->Unit(benchmark::kMillisecond)->Iterations(nimbrel::bench::smokeOr(5, 1));

}  // namespace

NIMBREL_BENCH_MAIN()
