// Epoch classification speed: classifyEpochVector with 3 models x 2 model types on epoch
// vectors of the shipped layout's size, smoothing over 3 epochs, no output file and with
// one. Rates: epochs per second and model-type scores per second.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "benchModels.h"
#include "benchSmoke.h"
#include "models/classifier.h"

namespace {

using namespace nimbrel;

struct Setup {
  std::shared_ptr<ParamDict> dct;
  std::vector<std::vector<double>> epochs;
};

// Prepares, once for both cases, three models with two types each and 64 random epochs. The folder
// name is fixed, so a later run works in the same place.
Setup& setup() {
  static Setup s = [] {
    Setup r;
    const auto folder = std::filesystem::temp_directory_path() / "nimbrel_classifier_bench";
    r.dct = bench::benchProgramFolder(folder);
    const EvPropsPtr layout = r.dct->evProps();
    const long long lenVector = layout->lenVector;
    const std::string models = r.dct->getString("modelDir");
    std::vector<std::string> chosen;
    for (int m = 0; m < 3; ++m) {
      const std::string name = "bench" + std::to_string(m);
      // HEADonly draws its 300 features from the columns below HEAD's varstart, HEADCHU its 310
      // from the whole vector. Each range must hold at least that many columns or writeBenchModel
      // throws. The seeds 10 to 12 and 20 to 22 give each of the six feature lists its own draw.
      bench::writeBenchModel(models, name, "HEADonly", layout->node("HEAD").varstart, 300, 10u + m);
      bench::writeBenchModel(models, name, "HEADCHU", lenVector, 310, 20u + m);
      chosen.push_back(name);
    }
    r.dct->set("modalities", chosen);
    r.dct->set("modelTypes", std::vector<std::string>{"HEADonly", "HEADCHU"});
    r.dct->set("preClassificationSmoothing", 3LL);
    std::mt19937_64 rng(7);
    std::normal_distribution<double> g(0.0, 1.0);
    for (int e = 0; e < 64; ++e) {
      std::vector<double> v(static_cast<size_t>(lenVector));
      for (auto& x : v) x = g(rng);
      // Replaces the noise in columns varstart up to, but not including, varend with values of at
      // least 100, and clears the node's first two flags.
      for (const char* node : {"HEAD", "CHU"}) {
        const NodeLayout& n = layout->node(node);
        for (long long c = n.varstart; c < n.varend; ++c) v[static_cast<size_t>(c)] = 100.0 + std::abs(g(rng));
        v[static_cast<size_t>(n.flagstart)] = 0.0;
        v[static_cast<size_t>(n.flagstart + 1)] = 0.0;
      }
      r.epochs.push_back(std::move(v));
    }
    return r;
  }();
  return s;
}

void BM_classifyEpochVector(benchmark::State& state) {
  Setup& s = setup();
  // One classifier serves the whole timed loop, so whatever it keeps between epochs carries over
  // as in a continuous run. Argument 0 passes no output file, 1 passes bench.csv.
  Classifier c(s.dct, std::nullopt, state.range(0) ? std::optional<std::string>("bench.csv") : std::nullopt);
  std::size_t i = 0;
  double t = 0.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.classifyEpochVector(s.epochs[i], t));
    // The 64 epochs are reused in a circle while t keeps growing by 4 s, so the classifier sees
    // time move forward even when the values repeat.
    i = (i + 1) % s.epochs.size();
    t += 4.0;
  }
  c.closeLogfile();
  const auto n = static_cast<double>(state.iterations());
  state.counters["epochs/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  // Three models times two types make 6 scores per epoch: 1,000 epochs/s is reported as 6,000
  // scores/s.
  state.counters["model-type scores/s"] = benchmark::Counter(n * 6.0, benchmark::Counter::kIsRate);
  state.counters["lenVector"] = static_cast<double>(s.epochs[0].size());
}
BENCHMARK(BM_classifyEpochVector)->Arg(0)->Arg(1)->ArgName("outputFile");

}  // namespace

NIMBREL_BENCH_MAIN()
