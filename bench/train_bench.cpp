// Training speed: train() on 8 generated epoch vector files (4 low, 4 high) of 1,200
// epochs each, 8 EEG channels and ECG (about 5,000 columns), the default feature
// selection for both model types; then cross-validation (statsLoop, 3 passes) and k-fold
// validation (exec_kFold, k = 5, with the shipped feature reduction) on the same files;
// and the draws of one k-fold permutation of 100,000 pooled epochs.
// Rates: seconds per call and training epochs per second.
//
// The files are generated once into a folder in the system's temporary folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "benchModels.h"
#include "benchSmoke.h"
#include "config/fileUtil.h"
#include "models/featureListFile.h"
#include "models/resortFiles.h"
#include "models/trainer.h"
#include "preprocessing/featureNames.h"
#include "recordings/OpenZEV.h"

namespace {

using namespace nimbrel;
namespace fs = std::filesystem;

constexpr int kFiles = 8;
// A smoke run trains on files of 120 epochs.
const long long kEpochs = nimbrel::bench::smokeOr(1200LL, 120LL);

struct Setup {
  std::shared_ptr<ParamDict> dct;
  std::vector<std::string> files;
  long long columns = 0;
};

Setup& setup() {
  static Setup s = [] {
    Setup r;
    const auto folder =
        fs::temp_directory_path() / (bench::smokeRun() ? "nimbrel_train_bench_smoke" : "nimbrel_train_bench");
    r.dct = bench::benchProgramFolder(folder);
    const std::vector<std::string> montage = {"EEG_F3", "EEG_Fz", "EEG_F4", "EEG_C3", "EEG_Cz",
                                              "EEG_C4", "EEG_P3", "EEG_Pz", "ECG_ECG"};
    buildEpochVectorLayout(*r.dct, montage);
    r.dct->set("montage", montage);
    const EvPropsPtr ev = r.dct->evProps();
    r.columns = ev->lenVector;
    const NodeLayout head = ev->node("HEAD"), chu = ev->node("CHU");
    const std::string names = featureNameHeader(featureNameSettingsFor(*r.dct, montage));
    const std::string temp = r.dct->getString("rootDir") + "tempPreprocessedFiles/";
    fs::create_directories(temp);
    std::map<std::string, std::string> sources;
    std::mt19937_64 rng(11);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<double> row(static_cast<size_t>(r.columns));
    for (int f = 0; f < kFiles; ++f) {
      const int state = f % 2;
      const std::string name = "rec" + std::to_string(f) + "_" + std::to_string(state) + ".bin";
      const std::string path = temp + name;
      sources[name] = "/recordings/zev_rec" + std::to_string(f) + ".bin";
      r.files.push_back(path);
      if (fs::exists(path)) continue;
      OpenZEV w(path, r.dct, "w");
      w.writeHeader(montage, std::string("None"), std::string("None"), names);
      for (long long e = 0; e < kEpochs; ++e) {
        for (long long c = 0; c < r.columns; ++c) {
          const bool quiet = (c >= head.varstart && c < head.flagend) || (c >= chu.flagstart && c < chu.flagend);
          // A weak state difference spread over every tenth column.
          row[static_cast<size_t>(c)] = quiet ? 0.0 : 10.0 + g(rng) + (state && c % 10 == 0 ? 0.3 : 0.0);
        }
        w.saveData(4.0 * static_cast<double>(e), row);
      }
      w.close();
    }
    // Low-state files first, as the training pages list them.
    auto key = [](const std::string& p) {
      const std::string stem = fs::path(p).stem().string();
      return std::make_pair(stem.back(), stem);
    };
    std::sort(r.files.begin(), r.files.end(), [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
    r.dct->set("trainingDataFiles", r.files);
    r.dct->set("classificationFiles", r.files);
    r.dct->set("modalities", std::vector<std::string>{"benchModel"});
    r.dct->set("rawZevTrainingFiles", makeRawZevTrainingFiles(sources));
    const FeatureListTexts texts =
        buildFeatureListTexts(featureNameSettingsFor(*r.dct, montage), defaultFeatureSelection(montage));
    writeFeatureListFiles(r.dct->getString("modelDir"), {"benchModel"}, texts);
    return r;
  }();
  return s;
}

void BM_train(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    TrainClassifier tc(s.dct);
    const std::string e = tc.train();
    if (!e.empty()) state.SkipWithError(e.c_str());
  }
  state.counters["columns"] = static_cast<double>(s.columns);
  state.counters["epochs/s"] =
      benchmark::Counter(static_cast<double>(kFiles * kEpochs) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_train)->Unit(benchmark::kSecond)->Iterations(nimbrel::bench::smokeOr(3, 1))->UseRealTime();

void BM_statsLoop3(benchmark::State& state) {
  Setup& s = setup();
  s.dct->set("nLoops", 3LL);
  const std::string stat = s.dct->getString("statisticDir") + "stat_bench.csv";
  s.dct->set("statFile", stat);
  for (auto _ : state) {
    writeFileAtomically(stat, "");
    const std::string e = resorter(nullptr, seededRandomIndex(1)).statsLoop(s.dct);
    if (!e.empty()) state.SkipWithError(e.c_str());
  }
}
BENCHMARK(BM_statsLoop3)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_exec_kFold5(benchmark::State& state) {
  Setup& s = setup();
  s.dct->set("kFold_k", 5LL);
  for (auto _ : state) {
    const KFoldResult r = resorter(nullptr, seededRandomIndex(2)).exec_kFold(s.dct);
    if (!r.score) state.SkipWithError(r.error.c_str());
    else state.counters["score"] = *r.score;
  }
}
BENCHMARK(BM_exec_kFold5)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The draws of a k-fold permutation of 100,000 pooled epochs of one state.
void BM_kFoldDraws100k(benchmark::State& state) {
  constexpr long long kPooled = 100'000;
  resorter r(nullptr, seededRandomIndex(3));
  for (auto _ : state) benchmark::DoNotOptimize(r.drawPositions(kPooled, kPooled));
  state.counters["draws/s"] = benchmark::Counter(static_cast<double>(kPooled), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_kFoldDraws100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

NIMBREL_BENCH_MAIN()
