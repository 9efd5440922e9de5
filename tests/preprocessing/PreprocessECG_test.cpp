#include "preprocessing/PreprocessECG.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "config/iniParser.h"
#include "config/paramDict.h"
#include "config/testFolder.h"
#include "preprocessing/syntheticEcg.h"

namespace nimbrel {
namespace {

// Returns scripted delays at chosen call numbers (counted from the last reset) and
// records everything it is fed.
class ScriptedDetector : public BeatDetector {
 public:
  explicit ScriptedDetector(std::map<long long, int> script) : script_(std::move(script)) {}
  void setSampleRate(double f) override { rate = f; }
  int QRSDet(int datum, int init) override {
    if (init != 0) {
      ++resets;
      calls = 0;
      return 0;
    }
    ++calls;
    fed.push_back(datum);
    auto it = script_.find(calls);
    return it == script_.end() ? 0 : it->second;
  }
  double rate = 0;
  int resets = 0;
  long long calls = 0;
  std::vector<int> fed;

 private:
  std::map<long long, int> script_;
};

struct EcgSettings {
  double fs = 100;
  double epochLength = 10;
  double rri = 2, sdrr = 7, rmssd = 60, pnn50 = 7, spect = 60;  // seconds
  double avgHRCorrection = 0.0;
};

// Settings file, dictionary and preprocessor of one test.
struct EcgSetup {
  testing::TempFolder tmp;
  std::unique_ptr<iniParser> ip;
  std::shared_ptr<ParamDict> dct = std::make_shared<ParamDict>();

  explicit EcgSetup(const EcgSettings& s) {
    const auto num = [](double v) { return std::to_string(v); };
    tmp.write("E_defaults.ini", "[fft]\nepochLength = " + num(s.epochLength) + "\n[ECGparams]\nrriWindow = " +
                                    num(s.rri) + "\nsdrrWindow = " + num(s.sdrr) + "\nrmssdWindow = " + num(s.rmssd) +
                                    "\npnn50Window = " + num(s.pnn50) + "\nspectWindow = " + num(s.spect) + "\n");
    ip = std::make_unique<iniParser>(tmp.file("E.ini"), tmp.file("nouser/"));
    dct->set("ECG_SampleFreq", s.fs);
    dct->set("avgHRCorrection", s.avgHRCorrection);
  }
  // A preprocessor over a scripted detector, which stays reachable through `det`.
  std::unique_ptr<PreprocessECG> scripted(std::map<long long, int> script, ScriptedDetector*& det) {
    auto d = std::make_unique<ScriptedDetector>(std::move(script));
    det = d.get();
    return std::make_unique<PreprocessECG>(*ip, dct, std::move(d));
  }
};

// The ECG node's ring as the reader keeps it: absolute sample k sits in row k % rows,
// column 0 holds its time and column 1 the ECG.
struct Ring {
  Eigen::MatrixXd data;
  double fs;
  long long written = 0;
  std::function<double(long long)> value;

  Ring(long long rows, double rate, std::function<double(long long)> v)
      : data(Eigen::MatrixXd::Zero(rows, 3)), fs(rate), value(std::move(v)) {}
  // Epoch k of a preprocessor: the ring first receives every sample up to the epoch's
  // end plus the tail, as the reader guarantees before it reports.
  ECGEpochResult epoch(PreprocessECG& pp, long long k) {
    const long long first = k * pp.epochWindowLength();
    for (; written < first + pp.epochWindowLength() + pp.filterLen(); ++written) {
      data(written % data.rows(), 0) = static_cast<double>(written) / fs;
      data(written % data.rows(), 1) = value(written);
    }
    return pp.preprocessEpoch_ECG(data, {first % data.rows(), data.rows()}, 1);
  }
};

TEST(PreprocessECG, SetUpResetsTheDetectorAndSizesTheHistory) {
  const struct {
    double fs, longest;
    long long capacity;
  } cases[] = {{256, 60, 250}, {256, 4, 20}, {250, 120, 500}, {512, 1, 20}};
  for (const auto& c : cases) {
    EcgSetup setup({.fs = c.fs, .epochLength = 4, .rri = 1, .sdrr = c.longest, .rmssd = 1, .pnn50 = 1, .spect = 1});
    ScriptedDetector* det = nullptr;
    auto pp = setup.scripted({}, det);
    EXPECT_EQ(det->resets, 1);
    EXPECT_EQ(det->rate, c.fs);
    EXPECT_EQ(pp->historyWindow(), static_cast<long long>(c.longest * c.fs));
    EXPECT_EQ(pp->historyCapacity(), c.capacity) << c.fs << " " << c.longest;
    EXPECT_EQ(pp->epochWindowLength(), static_cast<long long>(4 * c.fs));
    EXPECT_EQ(pp->filterWarmup(), 0);
    EXPECT_EQ(pp->filterLen(), 92);
  }
  EcgSetup bad({.rri = -1});
  EXPECT_THROW(PreprocessECG(*bad.ip, bad.dct), std::invalid_argument);
}

TEST(PreprocessECG, BeatTimeComesFromTheSampleCounterAndTheDelay) {
  // fs 256: a detection at s = 1000 with delay 40 lies at 960 / 256 = 3.75 s.
  EcgSetup setup({.fs = 256, .epochLength = 2});
  ScriptedDetector* det = nullptr;
  auto pp = setup.scripted({{1000, 40}}, det);
  Ring ring(2000, 256, [](long long) { return 0.0; });

  const ECGEpochResult none = ring.epoch(*pp, 0);  // rows 0 .. 603: no beat yet
  for (double v : none.values) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(none.flags, (std::array<double, 2>{0, 0}));

  const ECGEpochResult first = ring.epoch(*pp, 1);
  ASSERT_EQ(pp->activeBuffer().count(), 1);
  EXPECT_DOUBLE_EQ(pp->activeBuffer().rows[beatTimeRow][0], 3.75);
  // Only the placeholder interval: meanRRI 1, meanHR 60, no spread, no spectrum.
  const std::array<double, 12> expected{1, 60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(first.values, expected);
  EXPECT_EQ(first.flags, (std::array<double, 2>{0, 0}));
  EXPECT_EQ(pp->sampleCounter(), 1117);
}

TEST(PreprocessECG, BeatFoundBySearchBackCountsFromTheNextEpochAtItsTrueTime) {
  // Beats every 300 samples (fs 256), each reported 30 samples late, except the one at
  // 1500: missed at first, the search-back finds it 1.66 intervals after the beat before,
  // at sample 1698, far past the 92-sample tail.
  std::map<long long, int> script;
  for (long long b = 300; b <= 2100; b += 300) script[b + 30] = 30;
  script.erase(1530);
  script[1698] = 198;
  EcgSetup setup({.fs = 256, .epochLength = 2});
  ScriptedDetector* det = nullptr;
  auto pp = setup.scripted(script, det);
  Ring ring(4000, 256, [](long long) { return 0.0; });
  ring.epoch(*pp, 0);
  ring.epoch(*pp, 1);
  ring.epoch(*pp, 2);  // fed up to sample 1628: the search-back has not run yet
  ASSERT_EQ(pp->activeBuffer().count(), 4);
  ring.epoch(*pp, 3);  // fed up to 2140
  const auto& times = pp->activeBuffer().rows[beatTimeRow];
  const auto& rr = pp->activeBuffer().rows[rrIntervalRow];
  ASSERT_EQ(pp->activeBuffer().count(), 7);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_DOUBLE_EQ(times[i], static_cast<double>(300 * (i + 1)) / 256.0) << i;
    if (i > 0) {
      EXPECT_DOUBLE_EQ(rr[i], 300.0 / 256.0) << i;  // no double interval where it was missed
    }
  }
}

TEST(PreprocessECG, StatisticsOverTrailingWindowsMatchAReference) {
  // Beats at 1.0, 2.0, 2.8, 3.66, 4.45, 5.26 s (delay 10 at 100 Hz): RR 1 (placeholder),
  // 1.0, 0.8, 0.86, 0.79, 0.81 and differences 0, 0, -0.2, 0.06, -0.07, 0.02. After the
  // first epoch s = 1093, so the 7 s windows start one beat before 4.45 s and the 2 s
  // RR window, holding no beat, takes the whole history.
  EcgSetup setup({});
  ScriptedDetector* det = nullptr;
  auto pp = setup.scripted({{110, 10}, {210, 10}, {290, 10}, {376, 10}, {455, 10}, {536, 10}}, det);
  Ring ring(3000, 100, [](long long) { return 0.0; });
  const ECGEpochResult r = ring.epoch(*pp, 0);
  // numpy 1.24 (population std) and scipy 1.10 signal.lombscargle(t, rr, 2 pi f,
  // precenter=True) / rr.var() on the same grid, band sums by the same index rules.
  const std::array<double, 12> golden{0.8766666666666666,  68.44106463878327,   0.02943920288775967,
                                      0.08454124568648277, 1.0 / 3.0,           0.0,
                                      2.0608965966528814,  5.601451727492168,   7.662348324145049,
                                      0.36792187042118235, 0.26896409683683137, 0.7310359031631687};
  for (size_t i = 0; i < golden.size(); ++i) EXPECT_NEAR(r.values[i], golden[i], 1e-9 * (1 + golden[i])) << i;
}

TEST(PreprocessECG, ValuesThatAreNoNumberBecomeZeroAndInfinitiesStay) {
  const double inf = std::numeric_limits<double>::infinity();
  // RR intervals 1, 2, -1, -2 (a scripted detector may report beats out of order)
  // average exactly 0, so meanHR is infinite and meanRRI 60 / inf = 0.
  const std::map<long long, int> zeroMean{{200, 100}, {400, 100}, {401, 201}, {402, 402}};
  const struct {
    const char* what;
    double correction;
    std::map<long long, int> script;
    double meanRRI, meanHR;
  } cases[] = {
      {"no-number correction", std::numeric_limits<double>::quiet_NaN(), {{150, 10}, {250, 10}, {400, 10}}, 0.0, 0.0},
      {"zero mean interval", 0.0, zeroMean, 0.0, inf},
  };
  for (const auto& c : cases) {
    EcgSetup setup({.rri = 60, .sdrr = 60, .pnn50 = 60, .avgHRCorrection = c.correction});
    ScriptedDetector* det = nullptr;
    auto pp = setup.scripted(c.script, det);
    Ring ring(3000, 100, [](long long) { return 0.0; });
    const ECGEpochResult r = ring.epoch(*pp, 0);
    EXPECT_EQ(r.values[0], c.meanRRI) << c.what;
    EXPECT_EQ(r.values[1], c.meanHR) << c.what;
    for (double v : r.values) EXPECT_FALSE(std::isnan(v)) << c.what;
    EXPECT_GT(r.values[2], 0.0) << c.what;  // the rest is computed as usual
  }
}

TEST(PreprocessECG, SpectralValuesFromChosenPowers) {
  // Grid 0.01 .. 0.50 Hz in steps of 0.01; each band runs from the last grid frequency
  // at or below its lower edge up to, not including, the last one at or below its upper.
  std::vector<double> freqs(50), powers(50, 0.0);
  for (int i = 0; i < 50; ++i) freqs[static_cast<size_t>(i)] = 0.01 * (i + 1);
  const auto fill = [&](int from, int to, double v) {
    for (int i = from; i < to; ++i) powers[static_cast<size_t>(i)] = v;
  };
  fill(0, 3, 1.0);    // 0.01 .. 0.03: VLF (indices below findFreq(0.04) = 3)
  fill(3, 14, 2.0);   // 0.04 .. 0.14: LF
  fill(14, 39, 0.5);  // 0.15 .. 0.39: HF
  fill(39, 50, 9.0);  // 0.40 and up: no band
  auto v = PreprocessECG::spectralValues(freqs, powers, 50);
  EXPECT_DOUBLE_EQ(v[0], 3.0);
  EXPECT_DOUBLE_EQ(v[1], 22.0);
  EXPECT_DOUBLE_EQ(v[2], 12.5);
  EXPECT_DOUBLE_EQ(v[3], 34.5);
  EXPECT_DOUBLE_EQ(v[4], 22.0 / 12.5);
  EXPECT_DOUBLE_EQ(v[5], 22.0 / 34.5);
  EXPECT_DOUBLE_EQ(v[6], 12.5 / 34.5);

  fill(14, 39, 0.0);  // no HF power: the ratios are 0, the rest keeps its values
  v = PreprocessECG::spectralValues(freqs, powers, 50);
  EXPECT_EQ(v, (std::array<double, 7>{3.0, 22.0, 0.0, 22.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(PreprocessECG::spectralValues(freqs, powers, 0), (std::array<double, 7>{}));

  const struct {
    double f;
    long long m, index;
  } finds[] = {{0.005, 50, 0}, {0.01, 50, 0}, {0.04, 50, 3}, {0.0449, 50, 3},
               {0.5, 50, 49},  {0.7, 50, 49}, {0.2, 10, 9},  {0.1, 0, 0}};
  for (const auto& c : finds) EXPECT_EQ(PreprocessECG::findFreq(freqs, c.f, c.m), c.index) << c.f << " " << c.m;
}

TEST(PreprocessECG, DetectorSeesEverySampleOnceInOrderAcrossRingWraps) {
  EcgSetup setup({});
  ScriptedDetector* det = nullptr;
  auto pp = setup.scripted({}, det);
  // Sample k carries k / 1000 (fed as k); two samples carry values beyond the integer range.
  Ring ring(2500, 100, [](long long k) {
    if (k == 1500) return std::numeric_limits<double>::quiet_NaN();
    if (k == 1501) return -1e12;
    return static_cast<double>(k) / 1000.0 + 0.0004;
  });
  for (long long e = 0; e < 9; ++e) ring.epoch(*pp, e);  // the window wraps the 2500-row ring
  const long long total = 9 * 1000 + 92;
  ASSERT_EQ(static_cast<long long>(det->fed.size()), total);
  for (long long k = 0; k < total; ++k) {
    const int expected = k == 1500 ? 0 : k == 1501 ? INT_MIN : static_cast<int>(k);
    ASSERT_EQ(det->fed[static_cast<size_t>(k)], expected) << k;
  }
  EXPECT_EQ(pp->sampleCounter(), total + 1);
  EXPECT_EQ(pp->detectorPosition(), total % 2500);

  // The same epoch reported again brings no new samples.
  pp->preprocessEpoch_ECG(ring.data, {8000 % 2500, 2500}, 1);
  EXPECT_EQ(static_cast<long long>(det->fed.size()), total);

  EXPECT_THROW(pp->preprocessEpoch_ECG(ring.data, {0, 2400}, 1), std::invalid_argument);
  EXPECT_THROW(pp->preprocessEpoch_ECG(ring.data, {2500, 2500}, 1), std::invalid_argument);
  EXPECT_THROW(pp->preprocessEpoch_ECG(ring.data, {0, 2500}, 3), std::invalid_argument);
}

TEST(PreprocessECG, HistoryGrowsPastItsCapacityAndIsTrimmedToItsWindow) {
  // All windows 4 s at 100 Hz: capacity 20. The first epoch brings 50 beats 0.2 s apart.
  EcgSetup setup({.rri = 4, .sdrr = 4, .rmssd = 4, .pnn50 = 4, .spect = 4});
  std::map<long long, int> script;
  for (int i = 0; i < 50; ++i) script[100 + 20 * i] = 5;
  ScriptedDetector* det = nullptr;
  auto pp = setup.scripted(script, det);
  ASSERT_EQ(pp->historyCapacity(), 20);
  Ring ring(3000, 100, [](long long) { return 0.0; });
  const ECGEpochResult r = ring.epoch(*pp, 0);
  EXPECT_NEAR(r.values[0], 0.2, 1e-12);  // every interval in the window was kept
  EXPECT_NEAR(r.values[2], 0.0, 1e-12);
  // Beats at 0.95 + 0.2 i s; s = 1093, so the trim keeps those after 6.93 s and one before.
  const auto& kept = pp->activeBuffer();
  ASSERT_EQ(kept.count(), 21);
  EXPECT_NEAR(kept.rows[beatTimeRow][0], 6.75, 1e-12);
  EXPECT_NEAR(kept.rows[beatTimeRow][20], 10.75, 1e-12);

  // Beats stop: later epochs keep the last beats (no beat lies in the window any more).
  ring.epoch(*pp, 1);
  ring.epoch(*pp, 2);
  EXPECT_EQ(pp->activeBuffer().count(), 21);
}

// Beat sample numbers of a heart whose RR interval swings at `modFreq`.
std::map<long long, int> modulatedScript(double fs, double modFreq, double seconds, int delay) {
  std::map<long long, int> script;
  for (double t = 1.0; t < seconds;) {
    script[std::llround(t * fs) + delay] = delay;
    t += 0.85 + 0.05 * std::sin(2 * std::numbers::pi * modFreq * t);
  }
  return script;
}

TEST(PreprocessECG, RRSwingsLandInTheirBand) {
  const struct {
    double modFreq;
    bool lowBand;
  } cases[] = {{0.1, true}, {0.3, false}};
  for (const auto& c : cases) {
    EcgSetup setup({.fs = 256, .epochLength = 4, .rri = 10, .sdrr = 60, .rmssd = 60, .pnn50 = 60, .spect = 120});
    ScriptedDetector* det = nullptr;
    auto pp = setup.scripted(modulatedScript(256, c.modFreq, 200, 30), det);
    Ring ring(4096, 256, [](long long) { return 0.0; });
    ECGEpochResult r;
    for (long long e = 0; e < 40; ++e) r = ring.epoch(*pp, e);
    const double LF = r.values[6], HF = r.values[7];
    EXPECT_NEAR(r.values[0], 0.85, 0.03) << c.modFreq;
    EXPECT_GT(c.lowBand ? LF : HF, 5 * (c.lowBand ? HF : LF)) << c.modFreq;
    EXPECT_NEAR(r.values[10] + r.values[11], 1.0, 1e-12);
  }
}

TEST(PreprocessECG, OurDetectorGivesTheHeartRateOfASyntheticEcg) {
  const double fs = 256, bpm = 72;
  const auto ecg = testing::makeSyntheticEcg(fs, 80, bpm, 41);
  const auto value = [&](long long k) { return ecg.signal[static_cast<size_t>(k)]; };
  EcgSetup setup({.fs = fs, .epochLength = 4, .rri = 10, .sdrr = 30, .rmssd = 30, .pnn50 = 30, .spect = 30});

  // One preprocessor alone, then the same recording again while a second preprocessor
  // is built and fed in between: each keeps its own detector, so nothing changes.
  PreprocessECG alone(*setup.ip, setup.dct);
  Ring ringAlone(2048, fs, value);
  std::vector<ECGEpochResult> expected;
  for (long long e = 0; e < 18; ++e) expected.push_back(ringAlone.epoch(alone, e));

  PreprocessECG first(*setup.ip, setup.dct);
  Ring ringFirst(2048, fs, value), ringOther(2048, fs, value);
  std::unique_ptr<PreprocessECG> other;
  for (long long e = 0; e < 18; ++e) {
    if (e == 5) other = std::make_unique<PreprocessECG>(*setup.ip, setup.dct);
    if (other) ringOther.epoch(*other, e - 5);
    const ECGEpochResult r = ringFirst.epoch(first, e);
    for (size_t i = 0; i < 12; ++i) ASSERT_DOUBLE_EQ(r.values[i], expected[static_cast<size_t>(e)].values[i]) << e;
  }

  // Heart rate over the last 10 s against the known beats.
  const ECGEpochResult& last = expected.back();
  const double end = 18 * 4 + 92 / fs;
  std::vector<double> rr;
  for (size_t i = 1; i < ecg.beats.size(); ++i)
    if (ecg.beats[i] > end - 10 && ecg.beats[i] < end) rr.push_back(ecg.beats[i] - ecg.beats[i - 1]);
  double meanRR = 0;
  for (double v : rr) meanRR += v;
  meanRR /= static_cast<double>(rr.size());
  EXPECT_NEAR(last.values[1], 60 / meanRR, 2.0);
  EXPECT_NEAR(last.values[0], meanRR, 0.02);
  EXPECT_LT(last.values[3], 0.05);  // no missed or extra beats disturb the differences
}

}  // namespace
}  // namespace nimbrel
