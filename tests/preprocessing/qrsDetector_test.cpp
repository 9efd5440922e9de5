/*
 * Feeds synthetic ECG traces with known beat times to QRSDetector and checks what it finds. detect
 * turns the per-sample return values into beat times, and score pairs these with the true beats
 * and counts misses, extras, the timing error and the delay. The detector carries state from
 * sample to sample, so a trace must start with a reset call and then go in order, one call per
 * sample. The tests cover several rates, two detectors used in turn, sudden amplitude changes, a
 * weak beat and flat input.
 */
#include "preprocessing/qrsDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "preprocessing/syntheticEcg.h"

namespace nimbrel {
namespace {

// The delay is the raw return value of QRSDet, in samples, kept so that tests can tell a normal
// hit from a late one.
struct Detection {
  double time;
  int delay;
};

// Feeds a trace through the call contract: one reset, then one call per sample.
std::vector<Detection> detect(BeatDetector& det, const std::vector<double>& signal, double fs) {
  det.setSampleRate(fs);
  det.QRSDet(0, 1);
  std::vector<Detection> out;
  long long s = 0;
  for (double v : signal) {
    ++s;
    // The trace is in microvolts and the factor 1000 makes it integer nanovolts, which keeps the
    // fraction that a plain cast would drop. A 1000 microvolt peak becomes 1000000, well inside an
    // int.
    const int d = det.QRSDet(static_cast<int>(v * 1000.0), 0);
    // A nonzero result d says that a beat lies d samples back from the count s. At 256 Hz, s = 600
    // and d = 88 give (600 - 88) / 256 = 2.0 s.
    if (d != 0) out.push_back({static_cast<double>(s - d) / fs, d});
  }
  return out;
}

struct Score {
  int truePos = 0, falseNeg = 0, falsePos = 0;
  double worstError = 0;  // seconds, over matched beats
  int worstDelay = 0;
};

// Matches detections to known beats within 150 ms, skipping the detector's first
// seconds (it learns its levels there) and the last half second.
Score score(const std::vector<Detection>& found, const std::vector<double>& beats, double seconds) {
  const double from = 2.5, to = seconds - 0.5;
  Score sc;
  // A detection can serve one beat only, so a second detection of the same beat is left unused and
  // counts as a false positive.
  std::vector<bool> used(found.size(), false);
  for (double b : beats) {
    if (b < from || b > to) continue;
    int match = -1;
    // Takes the nearest detection that is still free, not the first one in range.
    for (size_t i = 0; i < found.size(); ++i)
      if (!used[i] && std::abs(found[i].time - b) <= 0.15 &&
          (match < 0 || std::abs(found[i].time - b) < std::abs(found[static_cast<size_t>(match)].time - b)))
        match = static_cast<int>(i);
    if (match < 0) {
      ++sc.falseNeg;
      continue;
    }
    used[static_cast<size_t>(match)] = true;
    ++sc.truePos;
    sc.worstError = std::max(sc.worstError, std::abs(found[static_cast<size_t>(match)].time - b));
  }
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i].time < from || found[i].time > to) continue;
    // The delay is taken over detections inside the time window, matched or not, while the timing
    // error covers matched beats only.
    sc.worstDelay = std::max(sc.worstDelay, found[i].delay);
    if (!used[i]) ++sc.falsePos;
  }
  return sc;
}

struct RateCase {
  double fs;
  double bpm;
  unsigned seed;
};

class QRSDetectorRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(QRSDetectorRates, FindsKnownBeatsInNoisyDriftingEcg) {
  const RateCase rc = GetParam();
  const double seconds = 120.0;
  const auto ecg = testing::makeSyntheticEcg(rc.fs, seconds, rc.bpm, rc.seed);
  QRSDetector det(rc.fs);
  const Score sc = score(detect(det, ecg.signal, rc.fs), ecg.beats, seconds);
  // The scored window is 117 s long. At 50 bpm it holds about 97 beats, so a single miss already
  // fails; at 150 bpm it holds about 292, so one miss passes (0.9966) and two fail (0.9932).
  const double sensitivity = sc.truePos / double(sc.truePos + sc.falseNeg);
  const double predictivity = sc.truePos / double(sc.truePos + sc.falsePos);
  EXPECT_GE(sensitivity, 0.995) << sc.falseNeg << " missed of " << sc.truePos + sc.falseNeg;
  EXPECT_GE(predictivity, 0.995) << sc.falsePos << " false detections";
  EXPECT_LE(sc.worstError, 0.010);
  // A beat found by search-back is reported later than 92 samples, so this limit also says that
  // none of the scored beats needed it. The check for more than 0 fails if nothing was detected.
  EXPECT_LE(sc.worstDelay, 92);
  EXPECT_GT(sc.worstDelay, 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, QRSDetectorRates,
                         ::testing::Values(RateCase{256, 50, 1}, RateCase{256, 75, 2}, RateCase{256, 100, 3},
                                           RateCase{256, 125, 4}, RateCase{256, 150, 5}, RateCase{250, 60, 6},
                                           RateCase{250, 140, 7}, RateCase{512, 50, 8}, RateCase{512, 150, 9}));

TEST(QRSDetector, KeepsItsStateToItselfAndResetsCleanly) {
  const double fs = 256;
  const auto a = testing::makeSyntheticEcg(fs, 30, 70, 11);
  const auto b = testing::makeSyntheticEcg(fs, 30, 120, 12, {.rAmplitude = 300.0});
  QRSDetector alone(fs);
  const auto expectA = detect(alone, a.signal, fs);
  // The same detector is reused on purpose: levels left over from the first trace would shift or
  // lose beats in this one, whose R waves are only 300 microvolts high.
  const auto expectB = detect(alone, b.signal, fs);  // the reset inside detect starts afresh

  // Two detectors fed in turn, sample by sample, give what each gives alone.
  QRSDetector da(fs), db(fs);
  da.QRSDet(0, 1);
  db.QRSDet(0, 1);
  std::vector<int> gotA, gotB;
  for (size_t i = 0; i < a.signal.size(); ++i) {
    // i + 1 is the count that detect calls s, so both ways give the same beat position and can be
    // compared directly.
    if (int d = da.QRSDet(static_cast<int>(a.signal[i] * 1000), 0)) gotA.push_back(static_cast<int>(i + 1) - d);
    if (int d = db.QRSDet(static_cast<int>(b.signal[i] * 1000), 0)) gotB.push_back(static_cast<int>(i + 1) - d);
  }
  ASSERT_EQ(gotA.size(), expectA.size());
  ASSERT_EQ(gotB.size(), expectB.size());
  for (size_t i = 0; i < gotA.size(); ++i) EXPECT_DOUBLE_EQ(gotA[i] / fs, expectA[i].time);
  for (size_t i = 0; i < gotB.size(); ++i) EXPECT_DOUBLE_EQ(gotB[i] / fs, expectB[i].time);
  // Two empty lists would also be equal. 30 s hold about 35 beats at 70 bpm and 60 beats at 120
  // bpm, so these limits prove that there was something to compare.
  EXPECT_GT(gotA.size(), 20u);
  EXPECT_GT(gotB.size(), 40u);
}

TEST(QRSDetector, RecoversAfterAnAmplitudeDropAndAnArtefact) {
  const double fs = 256, seconds = 60;
  auto ecg = testing::makeSyntheticEcg(fs, seconds, 80, 21, {.noise = 20.0});
  // From 20 s on the beats shrink to a third; at 40 s one huge spike hits.
  for (size_t i = static_cast<size_t>(20 * fs); i < ecg.signal.size(); ++i) ecg.signal[i] /= 3.0;
  // At 256 Hz this is five samples, 10240 to 10244.
  for (size_t i = static_cast<size_t>(40.0 * fs); i < static_cast<size_t>(40.02 * fs); ++i) ecg.signal[i] += 30000.0;
  QRSDetector det(fs);
  const auto found = detect(det, ecg.signal, fs);
  // Beats well after each event are found again.
  std::vector<double> late;
  // The detector gets 5 s to adapt after the drop and about 6 s after the spike. Beats and
  // detections must be filtered by the same windows, or the difference would count as errors.
  for (double b : ecg.beats)
    if ((b > 25 && b < 39) || b > 46) late.push_back(b);
  std::vector<Detection> lateFound;
  for (const auto& f : found)
    if ((f.time > 25 && f.time < 39) || f.time > 46) lateFound.push_back(f);
  const Score sc = score(lateFound, late, seconds);
  EXPECT_EQ(sc.falseNeg, 0);
  EXPECT_EQ(sc.falsePos, 0);
}

TEST(QRSDetector, SearchBackRecoversOneWeakBeatAtItsTime) {
  const double fs = 256, seconds = 40;
  auto ecg = testing::makeSyntheticEcg(fs, seconds, 70, 31, {.noise = 20.0});
  // One beat's QRS shrinks to 42 %: too small for the main threshold, not for search-back.
  size_t weak = 0;
  while (ecg.beats[weak] < 20.0) ++weak;
  const double tb = ecg.beats[weak];
  for (auto i = static_cast<size_t>((tb - 0.06) * fs); i < static_cast<size_t>((tb + 0.07) * fs); ++i) {
    const double t = static_cast<double>(i) / fs - tb;
    const auto g = [t](double at, double w) { return std::exp(-0.5 * (t - at) * (t - at) / (w * w)); };
    // Subtracts 58 % of the same Q, R and S Gaussians that makeSyntheticEcg adds, so R falls from
    // 1000 to 420 microvolts while the P and T waves stay whole.
    ecg.signal[i] -= 0.58 * 1000.0 * (g(0, 0.010) - 0.12 * g(-0.025, 0.010) - 0.25 * g(0.03, 0.012));
  }
  QRSDetector det(fs);
  const auto found = detect(det, ecg.signal, fs);
  const auto hit =
      std::find_if(found.begin(), found.end(), [&](const Detection& f) { return std::abs(f.time - tb) < 0.15; });
  ASSERT_NE(hit, found.end());
  EXPECT_LE(std::abs(hit->time - tb), 0.010);
  EXPECT_GT(hit->delay, 92);  // found by the search-back, so reported late but at its time
  // Recovering the weak beat must not cost a neighbour or add an extra detection, so the whole
  // trace is scored too.
  const Score sc = score(found, ecg.beats, seconds);
  EXPECT_EQ(sc.falseNeg, 0);
  EXPECT_EQ(sc.falsePos, 0);
}

TEST(QRSDetector, FlatSignalGivesNoBeatsAndBadRatesAreRefused) {
  QRSDetector det(256);
  det.QRSDet(0, 1);
  // The constant offset is large, so a detector that reacted to level and not to change would fire
  // here.
  for (int i = 0; i < 256 * 20; ++i) EXPECT_EQ(det.QRSDet(123456, 0), 0);
  EXPECT_THROW(QRSDetector(0.0), std::invalid_argument);
  // NaN compares false with everything, so a check written as `rate <= 0` would let it through.
  EXPECT_THROW(QRSDetector(std::nan("")), std::invalid_argument);
  EXPECT_THROW(det.setSampleRate(-256), std::invalid_argument);
  EXPECT_EQ(QRSDetector(512).maxDelay(), 92);
}

}  // namespace
}  // namespace nimbrel
