// How long opening the settings layers and building the dictionary takes on the
// shipped settings (both happen once per recording reader, file and start-up).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "benchSmoke.h"
#include "config/getParams.h"

namespace {

struct ShippedSettings {
  ShippedSettings() {
    nimbrel::setHomeDir(std::string(NIMBREL_SOURCE_DIR) + "/resources/");
    nimbrel::openINI();  // first use creates the per-user folder outside the timing
  }
};

void BM_openINI(benchmark::State& state) {
  static ShippedSettings settings;
  for (auto _ : state) benchmark::DoNotOptimize(nimbrel::openINI());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_openINI)->Unit(benchmark::kMicrosecond);

void BM_initDCTParams(benchmark::State& state) {
  static ShippedSettings settings;
  auto ip = nimbrel::openINI();
  for (auto _ : state) benchmark::DoNotOptimize(nimbrel::initDCTParams(*ip));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_initDCTParams)->Unit(benchmark::kMicrosecond);

}  // namespace

NIMBREL_BENCH_MAIN()
