// Spectra of all derived EEG channels, and the spectral features of one epoch.
// Rates are derived-channel epochs per second and epochs per second (4 s epochs at
// 256 Hz, 1 s segments overlapping by 0.3, as the shipped settings).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "benchSmoke.h"
#include "config/iniParser.h"
#include "config/paramDict.h"
#include "preprocessing/EEGSpectrum.h"
#include "preprocessing/PreprocessEEG.h"
#include "preprocessing/PreprocessEMG.h"
#include "preprocessing/PreprocessEOG.h"

using namespace nimbrel;

namespace {

// Measures the spectral feature code on synthetic signals, from the transforms alone up to the
// full preprocessing of one epoch. The first three benchmarks share shippedLike(), channelNames()
// and eeg(), which supply settings, labels and one epoch with a channel per row. The last one
// instead reads the settings file, fills a parameter dictionary and passes a longer signal buffer,
// with a channel per column, to the EEG, EMG and EOG steps. Signals and objects are prepared
// before each loop, so only the calculations are timed.
constexpr long long kRate = 256, kEpoch = 4 * kRate;

EEGSpectrumSettings shippedLike() {
  EEGSpectrumSettings s;
  // A transform as long as one second of samples gives bins 1 Hz apart, matching df. With 0.3
  // overlap segments start about 179 samples apart, so five fit in 1,024 samples: the fifth starts
  // near 716 and ends near 972.
  s.nFFT = kRate;
  s.FFToverlapPercentage = 0.3;
  s.FFTunits = "dB";
  s.startFreq = 1.0;
  s.endFreq = 40.0;
  s.df = 1.0;
  s.bands = {"theta", "alpha", "alpha1", "alpha2", "beta", "gamma", "TotalPower"};
  // The keys must match the names in bands. Theta, alpha, beta and gamma adjoin without sharing a
  // bin, while alpha1 and alpha2 divide alpha and TotalPower spans the whole range from startFreq
  // to endFreq.
  s.bandBins = {{"theta", {4, 7}},   {"alpha", {8, 12}},  {"alpha1", {8, 10}},     {"alpha2", {11, 12}},
                {"beta", {13, 30}}, {"gamma", {31, 40}}, {"TotalPower", {1, 40}}};
  return s;
}

std::vector<std::string> channelNames(long long n) {
  std::vector<std::string> out;
  for (long long i = 0; i < n; ++i) out.push_back("ch" + std::to_string(i));
  return out;
}

// Noise with a standard deviation of 20 plus a 10 Hz sine of amplitude 30, which falls in the
// alpha band. The sine is the same in all channels, so it cancels in a difference of two and
// leaves noise. The fixed seed repeats the data.
RowMatrix eeg(long long n) {
  std::mt19937 gen(1);
  std::normal_distribution<double> d(0.0, 20.0);
  RowMatrix x(n, kEpoch);
  for (long long r = 0; r < n; ++r)
    for (long long c = 0; c < kEpoch; ++c) x(r, c) = d(gen) + 30.0 * std::sin(2 * M_PI * 10.0 * static_cast<double>(c) / kRate);
  return x;
}

// The spectra of 2n + n(n-1)/2 derived channels from the n plain transforms.
void BM_calcPSD_derived(benchmark::State& state) {
  const long long n = state.range(0);
  EEGSpectrum sp(shippedLike(), kEpoch, channelNames(n));
  const RowMatrix x = eeg(n);
  for (auto _ : state) benchmark::DoNotOptimize(sp.calcDerivedPSD(x));
  state.counters["derivedChannels"] = static_cast<double>(sp.nEEGChanWDiff());
  // Counts derived channels, not plain ones, so the rate can be set beside that of the benchmark
  // below: n = 10 adds 65 per iteration in both.
  state.counters["channelEpochs/s"] = benchmark::Counter(
      static_cast<double>(sp.nEEGChanWDiff()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// 10 and 20 plain channels give 65 and 230 derived channels; 8 give 44.
BENCHMARK(BM_calcPSD_derived)->Arg(8)->Arg(10)->Arg(20);

// For comparison: five FFTs per derived channel.
void BM_calcPSD_perDerivedChannel(benchmark::State& state) {
  const long long n = state.range(0);
  EEGSpectrum sp(shippedLike(), kEpoch, channelNames(n));
  // The differences are formed once outside the loop, so the transforms are timed without them.
  // For n = 10 that is 65 x 5 = 325 transforms per iteration, against 10 x 5 = 50 for the plain
  // channels.
  const RowMatrix derived = sp.calcDifferences(eeg(n));
  for (auto _ : state) benchmark::DoNotOptimize(sp.calcPSD(derived));
  state.counters["derivedChannels"] = static_cast<double>(derived.rows());
  state.counters["channelEpochs/s"] = benchmark::Counter(
      static_cast<double>(derived.rows()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_calcPSD_perDerivedChannel)->Arg(10)->Arg(20);

// Variance, spectra, band features and conversions of one epoch.
void BM_EEGspectralFeatures(benchmark::State& state) {
  const long long n = state.range(0);
  EEGSpectrum sp(shippedLike(), kEpoch, channelNames(n));
  const RowMatrix x = eeg(n);
  for (auto _ : state) benchmark::DoNotOptimize(sp.spectralFeatures(x));
  state.counters["epochs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Seconds of signal handled per second of computing: an iteration covers a 4 s epoch, so 2 ms
  // per iteration reads as 2,000.
  state.counters["xRealTime"] = benchmark::Counter(4.0 * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EEGspectralFeatures)->Arg(8)->Arg(20);

// EEG (filters, EOG regression, spectra, band features, variance), EMG and EOG
// features of one epoch: 8 EEG channels and one EMG channel at 256 Hz with the
// shipped settings.
void BM_headsetFeaturesOfOneEpoch(benchmark::State& state) {
  const iniParser ip(std::string(NIMBREL_SOURCE_DIR) + "/resources/Nimbrel.ini", "/nonexistent/");
  // The positions here are the channel numbers used below: 0 is time, 1 to 8 are EEG and 9 is EMG.
  const std::vector<std::string> montage = {"Time (s)", "EEG_Fz", "EEG_Cz", "EEG_Pz", "EEG_Oz", "EEG_F3",
                                            "EEG_F4",   "EEG_C3", "EEG_C4", "EMG_chin"};
  auto d = std::make_shared<ParamDict>();
  auto head = std::make_shared<Record>();
  head->fields["sMontage"] = montage;
  d->set("HEAD", RecordPtr(head));
  d->set("EEG_SampleFreq", static_cast<double>(kRate));
  d->set("EMG_SampleFreq", static_cast<double>(kRate));
  d->set("MainsFreq", std::string("50"));
  // The first number is included and the last is not: 1 to 9 covers the eight EEG channels, and 9
  // to 10 the single EMG channel.
  d->set("firstppdEEGCh", 1LL);
  d->set("lastppdEEGCh", 9LL);
  d->set("firstppdEMGCh", 9LL);
  d->set("lastppdEMGCh", 10LL);
  // The two EOG channels are derived, so their numbers follow the nine recorded ones.
  d->set("ppdVEOGch", 10LL);
  d->set("ppdHEOGch", 11LL);
  // VEOG (F3 + F4) - (C3 + C4), HEOG F3 - F4.
  d->set("VEOGpList", std::vector<long long>{5, 6});
  // The lists hold montage positions: 5 is F3, 6 is F4, 7 is C3 and 8 is C4. Reordering the
  // montage means changing them too.
  d->set("VEOGnList", std::vector<long long>{7, 8});
  d->set("HEOGpList", std::vector<long long>{5});
  d->set("HEOGnList", std::vector<long long>{6});
  d->set("removeEOG", true);
  d->set("diagDir", std::string("/nonexistent/"));
  d->set("newFilename", std::string());  // a live run: no diagnostic files
  d->set("EMG_usesEEGchs", 1LL);
  d->set("EMG_FreqRanges", std::vector<std::string>{"20-40", "65-95"});
  d->set("nEMGch", 9LL);
  // This agrees with nine channels (eight EEG and one EMG) times the two frequency ranges; keep
  // the three settings consistent.
  d->set("lenEMG", 18LL);
  d->set("EMGref", std::string("avg"));
  // All three steps are built from the same dictionary, so the entries above are set before this
  // point.
  PreprocessEEG eegPP(ip, d);
  PreprocessEMG emgPP(ip, d);
  PreprocessEOG eogPP(ip, d);

  // 16 s of signal, or 4,096 rows, leaves room for the filters' warm-up as well as the 1,024
  // samples of an epoch.
  const long long L = 16 * kRate;
  Eigen::MatrixXd ring(L, 15);
  std::mt19937 gen(3);
  std::normal_distribution<double> g(0.0, 15.0);
  for (long long r = 0; r < L; ++r) {
    ring(r, 0) = static_cast<double>(r) / kRate;
    // Adding c shifts the phase of the sine by channel, so it does not cancel when channels are
    // subtracted, as it would with equal phases.
    for (int c = 1; c <= 9; ++c) ring(r, c) = g(gen) + 20.0 * std::sin(2 * M_PI * 10.0 * static_cast<double>(r) / kRate + c);
    // Eigen leaves a new matrix uninitialised, so the columns after the recorded channels must be
    // cleared explicitly.
    for (int c = 10; c < 15; ++c) ring(r, c) = 0.0;
  }
  // One set of parameters serves all three steps, so the position must suit the longest warm-up:
  // with 500, 700 and 600 rows it would be 710.
  const long long warm = std::max({eegPP.filterWarmup(), emgPP.filterWarmup(), eogPP.filterWarmup()});
  const PPEpochParams params{warm + 10, L};
  // One iteration is the complete work for one epoch, so the reported time is the sum of the three
  // steps.
  for (auto _ : state) {
    benchmark::DoNotOptimize(eegPP.preprocessEpoch_EEG(ring, params));
    benchmark::DoNotOptimize(emgPP.preprocessEpoch_EMG(ring, params));
    benchmark::DoNotOptimize(eogPP.preprocessEpoch_EOG(ring, params));
  }
  state.counters["epochs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["xRealTime"] = benchmark::Counter(4.0 * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_headsetFeaturesOfOneEpoch);

}  // namespace

NIMBREL_BENCH_MAIN()
