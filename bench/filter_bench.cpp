// Filtering and EEG preprocessing speed, as times real time and epochs per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <string>

#include "benchSmoke.h"
#include "config/iniParser.h"
#include "config/paramDict.h"
#include "preprocessing/FilterClass.h"
#include "preprocessing/PreprocessEEG.h"

namespace {

using namespace nimbrel;

constexpr double kFs = 256.0;

// filt over one realistic window: 16 channels x 2 s at 256 Hz, 4th-order band-pass.
void BM_FiltBandPass16x2s(benchmark::State& state) {
  const CoefPair bp = Filtering(kFs).designFilter(4, std::vector<double>{0.5, 45.0}, "bandpass", "butter");
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0.0, 10.0);
  RowMatrix x(16, 512);
  for (Eigen::Index i = 0; i < x.size(); ++i) x.data()[i] = noise(rng);
  for (auto _ : state) {
    RowMatrix y = Filtering::filt(x, bp);
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["x_real_time"] = benchmark::Counter(2.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FiltBandPass16x2s);

// Settings close to the shipped ones: 4-pole low-pass at 45 Hz, 2-pole high-pass at
// 0.5 Hz (3 s warm-up), 2-pole mains notch, Savitzky-Golay regressor smoothers, EOG
// regression over 1 s segments, 3 s epochs, spectra 1..30 Hz in dB.
const char* kSettings = R"([fft]
set_nFFT_equalToSampleFreq = 1
nFFT = 256
FFToverlapPercentage = 0.5
FFTunits = dB
startFreq = 1
endFreq = 30
epochLength = 3
df = 1
[EEGfilters]
lp = 1
lpCalcCoeffs = 1
lpPoles = 4
lpFreq = 45
lpType = butter
hp = 1
hpCalcCoeffs = 1
hpPoles = 2
hpFreq = 0.5
hpType = butter
bp = 0
impedance1notch = 0
impedance2notch = 0
VeogSgolayOrder = 2
VeogSgolaySpanSecs = 0.1
HeogSgolayOrder = 2
HeogSgolaySpanSecs = 0.1
ecgSgolayOrder = 2
ecgSgolaySpanSecs = 0.1
[EEGfilters.256/60]
notch = 1
notchCalcCoeffs = 1
notchPoles = 2
notchFreq = 60
notchType = butter
notchSpan = 2
notch100 = 0
[EOGremoval]
useSGolay = 1
window = 1
maxBetaHatAverages = 10
[bands]
bands = alpha,alpha1,alpha2,beta,gamma,theta,TotalPower
averageBandPower = 0
alphaStart = 8
alphaEnd = 12
alpha1Start = 8
alpha1End = 10
alpha2Start = 10
alpha2End = 12
betaStart = 13
betaEnd = 30
gammaStart = 31
gammaEnd = 45
thetaStart = 4
thetaEnd = 7
TotalPowerStart = 1
TotalPowerEnd = 45
[outputfiles]
writingRawEEG = 0
writingFilteredEEG = 0
writingEOGRemoved = 0
writingDifferences = 0
writingSpectrum = 0
daignosticSpectrumChannel = c0
)";

// A live-run EEG preprocessor for n channels and a ring of noise with EOG leaking in.
struct EEGFixture {
  std::filesystem::path dir;
  std::unique_ptr<iniParser> ip;
  std::unique_ptr<PreprocessEEG> pp;
  Eigen::MatrixXd ring;
  long long L = 4096;

  explicit EEGFixture(long long n) {
    dir = std::filesystem::temp_directory_path() / ("nimbrel_filter_bench_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    std::ofstream((dir / "B_defaults.ini").string()) << kSettings;
    ip = std::make_unique<iniParser>((dir / "B.ini").string(), (dir / "nouser/").string());
    auto d = std::make_shared<ParamDict>();
    std::vector<std::string> montage{"Time (s)"};
    for (long long c = 0; c < n; ++c) montage.push_back("EEG_c" + std::to_string(c));
    montage.push_back("EOG_HEOG");
    montage.push_back("EOG_VEOG");
    auto head = std::make_shared<Record>();
    head->fields["sMontage"] = montage;
    d->set("HEAD", RecordPtr(head));
    d->set("firstppdEEGCh", 1LL);
    d->set("lastppdEEGCh", n + 1);
    d->set("ppdVEOGch", n + 3);
    d->set("ppdHEOGch", n + 4);
    d->set("EEG_SampleFreq", kFs);
    d->set("MainsFreq", std::string("60"));
    d->set("diagDir", dir.string() + "/");
    d->set("removeEOG", 1LL);
    d->set("HEOGpList", std::vector<long long>{n + 1});
    d->set("HEOGnList", std::vector<long long>{});
    d->set("VEOGpList", std::vector<long long>{n + 2});
    d->set("VEOGnList", std::vector<long long>{});
    pp = std::make_unique<PreprocessEEG>(*ip, d);

    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 10.0);
    ring = Eigen::MatrixXd::Zero(L, n + 8);
    for (long long k = 0; k < L; ++k) {
      const double t = static_cast<double>(k) / kFs;
      const double h = 50 * std::sin(2 * std::numbers::pi * 0.3 * t), v = 80 * std::cos(2 * std::numbers::pi * 0.2 * t);
      ring(k, 0) = t;
      for (long long c = 0; c < n; ++c) ring(k, 1 + c) = noise(rng) + 0.1 * h + 0.05 * (c + 1) * v;
      ring(k, n + 1) = h;
      ring(k, n + 2) = v;
    }
  }
  ~EEGFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void reportEpochs(benchmark::State& state, double epochSecs) {
  const double epochs = static_cast<double>(state.iterations());
  state.counters["epochs_per_s"] = benchmark::Counter(epochs, benchmark::Counter::kIsRate);
  state.counters["x_real_time"] = benchmark::Counter(epochs * epochSecs, benchmark::Counter::kIsRate);
}

// The epoch window and its filter chain (warm-up and tail included); the second
// argument 0 runs the portable kernel in place of the wide one.
void BM_EEGFilterChain(benchmark::State& state) {
  EEGFixture f(state.range(0));
  const bool wide = Filtering::wideChainKernel();
  if (state.range(1) == 0) Filtering::useWideChainKernel(false);
  long long first = 1000;
  for (auto _ : state) {
    Eigen::MatrixXd w = f.pp->epochWindow(f.ring, {first, f.L});
    f.pp->filterChain(w);
    benchmark::DoNotOptimize(w.data());
    first = (first + 768) % f.L;
  }
  Filtering::useWideChainKernel(wide);
  reportEpochs(state, 3.0);
}
BENCHMARK(BM_EEGFilterChain)->Args({8, 1})->Args({20, 1})->Args({8, 0})->Args({20, 0});

// The whole per-epoch call: window, chain, EOG regression, spectra and band features.
void BM_PreprocessEpochEEG(benchmark::State& state) {
  EEGFixture f(state.range(0));
  long long first = 1000;
  for (auto _ : state) {
    EEGEpochFeatures out = f.pp->preprocessEpoch_EEG(f.ring, {first, f.L});
    benchmark::DoNotOptimize(out.features.data());
    first = (first + 768) % f.L;
  }
  reportEpochs(state, 3.0);
}
BENCHMARK(BM_PreprocessEpochEEG)->Arg(8)->Arg(20);

}  // namespace

NIMBREL_BENCH_MAIN()
