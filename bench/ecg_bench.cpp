// Speed of the ECG path: the QRS detector in samples per second (and times real time at
// its rate), and the Lomb periodogram of a spectral window holding 250 beats.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "benchSmoke.h"
#include "../tests/preprocessing/syntheticEcg.h"
#include "preprocessing/lombPeriodogram.h"
#include "preprocessing/qrsDetector.h"

namespace {

void BM_QRSDetector(benchmark::State& state) {
  const auto fs = static_cast<double>(state.range(0));
  const auto ecg = nimbrel::testing::makeSyntheticEcg(fs, 60.0, 75.0, 1);
  std::vector<int> values;
  for (double v : ecg.signal) values.push_back(static_cast<int>(v * 1000.0));
  nimbrel::QRSDetector det(fs);
  for (auto _ : state) {
    det.QRSDet(0, 1);
    int beats = 0;
    for (int v : values) beats += det.QRSDet(v, 0) != 0 ? 1 : 0;
    benchmark::DoNotOptimize(beats);
  }
  const auto samples = static_cast<double>(state.iterations()) * static_cast<double>(values.size());
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  state.counters["samples/s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
  state.counters["x_realtime"] = benchmark::Counter(samples / fs, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QRSDetector)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

void BM_Lomb250Beats(benchmark::State& state) {
  // 250 beats, as the ECG preprocessor passes them: arrays of N = 256, outputs 64 N.
  const long long n = 250, N = 256;
  std::vector<double> x(N, 0.0), y(N, 0.0), freqs(64 * N), powers(64 * N);
  double t = 0.0;
  for (long long i = 0; i < n; ++i) {
    const double rr =
        0.8 + 0.05 * std::sin(2 * std::numbers::pi * 0.1 * t) + 0.02 * std::sin(2 * std::numbers::pi * 0.3 * t);
    t += rr;
    x[static_cast<size_t>(i)] = t;
    y[static_cast<size_t>(i)] = rr;
  }
  long long m = 0;
  for (auto _ : state) {
    m = nimbrel::lomb(x, y, freqs, powers, n);
    benchmark::DoNotOptimize(powers.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["periodograms/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["outputs"] = static_cast<double>(m);
}
BENCHMARK(BM_Lomb250Beats)->Unit(benchmark::kMicrosecond);

}  // namespace

NIMBREL_BENCH_MAIN()
