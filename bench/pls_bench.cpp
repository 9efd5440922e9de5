// Model building speed: one build of the PLS model on a training matrix of realistic
// size (epochs x selected features), for each normalization mode, with clipping and with
// replacement of outlying values. Rates are epochs (rows) per second.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "benchSmoke.h"
#include "models/pls.h"

namespace {

const char* const kModes[] = {"none", "varn", "tobel", "stateDependantVarn", "stateDependantTobel",
                              "means", "median", "stateStDev"};

struct TrainingData {
  Eigen::MatrixXd X;
  Eigen::VectorXd Y;
};

// Spectral-feature-like columns: a per-column scale, a small state shift, runs of
// epochs of one state, and one outlier in about every 200 values.
TrainingData makeData(Eigen::Index rows, Eigen::Index cols) {
  std::mt19937_64 rng(42);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  TrainingData d{Eigen::MatrixXd(rows, cols), Eigen::VectorXd(rows)};
  for (Eigen::Index i = 0; i < rows; ++i) d.Y(i) = (i / 50) % 2 ? 1.0 : -1.0;
  for (Eigen::Index j = 0; j < cols; ++j) {
    const double scale = 1.0 + 10.0 * u(rng), shift = 0.3 * noise(rng);
    for (Eigen::Index i = 0; i < rows; ++i) {
      double v = scale * (noise(rng) + d.Y(i) * shift);
      if (u(rng) < 0.005) v *= 20.0;
      d.X(i, j) = v;
    }
  }
  return d;
}

const TrainingData& data(Eigen::Index rows, Eigen::Index cols) {
  static std::map<std::pair<Eigen::Index, Eigen::Index>, TrainingData> cache;
  auto it = cache.find({rows, cols});
  if (it == cache.end()) it = cache.emplace(std::make_pair(rows, cols), makeData(rows, cols)).first;
  return it->second;
}

std::string diagPrefix() {
  static const std::string dir = [] {
    const auto p = std::filesystem::temp_directory_path() / "nimbrel_pls_bench";
    std::filesystem::create_directories(p);
    return p.string() + "/";
  }();
  return dir;
}

// args: mode index, replacement count, rows, columns.
void BM_generateMVNPDFVectors(benchmark::State& state) {
  const char* mode = kModes[state.range(0)];
  const int replace = static_cast<int>(state.range(1));
  const TrainingData& d = data(state.range(2), state.range(3));
  state.SetLabel(std::string(mode) + (replace ? ", replacement" : ", clipping"));
  for (auto _ : state) {
    nimbrel::pls builder(3, {-1.0, 1.0}, replace, 4.0);
    benchmark::DoNotOptimize(builder.generateMVNPDFVectors(d.X, d.Y, diagPrefix(), 2, mode, 99.0));
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(d.X.rows()), benchmark::Counter::kIsIterationInvariantRate);
}

// A smoke run builds on a tenth of the rows and columns.
void trainingSizes(benchmark::internal::Benchmark* b) {
  const long long rows = nimbrel::bench::smokeOr(5000, 500), cols = nimbrel::bench::smokeOr(2500, 250);
  for (long long mode = 0; mode < 8; ++mode)
    for (long long replace : {0, 5}) b->Args({mode, replace, rows, cols});
}

BENCHMARK(BM_generateMVNPDFVectors)->Apply(trainingSizes)->Unit(benchmark::kMillisecond)->Iterations(1);
// A square case: 2000 epochs x 2000 features, plain mode.
BENCHMARK(BM_generateMVNPDFVectors)
    ->Args({0, 0, nimbrel::bench::smokeOr(2000, 200), nimbrel::bench::smokeOr(2000, 200)})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(nimbrel::bench::smokeOr(3, 1));

}  // namespace

NIMBREL_BENCH_MAIN()
