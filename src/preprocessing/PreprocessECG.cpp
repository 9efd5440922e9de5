/*
 * Turns one epoch of a ring-buffered ECG channel into twelve heart-rate and variability values.
 * Each epoch feeds the detector the ring rows it has not seen, timestamps the beats it reports,
 * computes statistics over trailing windows of the beat history, then trims that history. The
 * sample counter, the ring position and the active history buffer carry over between calls, so
 * epochs must arrive in recording order. Statistics come before trimming, because trimming
 * switches buffers.
 */
#include "preprocessing/PreprocessECG.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "config/iniParser.h"
#include "config/paramDict.h"
#include "preprocessing/lombPeriodogram.h"

namespace nimbrel {

namespace {

// int(seconds x fs), refused when it is not a usable sample count.
long long windowSamples(double seconds, double fs, const char* key) {
  const double v = seconds * fs;
  // The range test comes before the cast because converting a double that long long cannot hold is
  // undefined. Zero is accepted, so a window may hold no samples.
  if (!std::isfinite(v) || v < 0.0 || v > 1e12)
    throw std::invalid_argument(std::string("PreprocessECG: ") + key + " gives no usable window");
  return static_cast<long long>(v);
}

// The detector's input: the sample times 1000, truncated toward zero and kept within
// the integer range (a value beyond it, or no number, would be undefined to convert).
int detectorValue(double v) {
  const double scaled = std::trunc(v * 1000.0);
  // NaN has to be caught first: both comparisons below are false for it, and it would reach the
  // cast.
  if (std::isnan(scaled)) return 0;
  if (scaled >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (scaled <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(scaled);
}

// Mean of v[from..to). An empty range gives 0/0, so callers pass from < to; findStart ensures this
// for a history with at least one beat.
double mean(const std::vector<double>& v, long long from, long long to) {
  double sum = 0.0;
  for (long long i = from; i < to; ++i) sum += v[static_cast<size_t>(i)];
  return sum / static_cast<double>(to - from);
}

// Population standard deviation of v[from..to).
double stdev(const std::vector<double>& v, long long from, long long to) {
  const double m = mean(v, from, to);
  double sum = 0.0;
  for (long long i = from; i < to; ++i) sum += (v[static_cast<size_t>(i)] - m) * (v[static_cast<size_t>(i)] - m);
  return std::sqrt(sum / static_cast<double>(to - from));
}

}  // namespace

// spip is copied into the delegated call, not moved, because the detector argument dereferences it
// and the order in which arguments are evaluated is not fixed.
PreprocessECG::PreprocessECG(const iniParser& ip, std::shared_ptr<ParamDict> spip)
    : PreprocessECG(ip, spip, std::make_unique<QRSDetector>(spip->getFloat("ECG_SampleFreq"))) {}

PreprocessECG::PreprocessECG(const iniParser& ip, std::shared_ptr<ParamDict> spip,
                             std::unique_ptr<BeatDetector> detector)
    : detector_(std::move(detector)) {
  fs_ = spip->getFloat("ECG_SampleFreq");
  if (!std::isfinite(fs_) || fs_ <= 0.0) throw std::invalid_argument("PreprocessECG: ECG_SampleFreq must be positive");
  avgHRCorrection_ = spip->getFloat("avgHRCorrection");
  epochWindowLength_ = windowSamples(ip.getFloat("fft", "epochLength"), fs_, "epochLength");
  wRri_ = windowSamples(ip.getFloat("ECGparams", "rriWindow"), fs_, "rriWindow");
  wSdrr_ = windowSamples(ip.getFloat("ECGparams", "sdrrWindow"), fs_, "sdrrWindow");
  wRmssd_ = windowSamples(ip.getFloat("ECGparams", "rmssdWindow"), fs_, "rmssdWindow");
  wPnn50_ = windowSamples(ip.getFloat("ECGparams", "pnn50Window"), fs_, "pnn50Window");
  wSpect_ = windowSamples(ip.getFloat("ECGparams", "spectWindow"), fs_, "spectWindow");
  // Trimming keeps this longest window, so no shorter window loses beats it still needs.
  wHist_ = std::max({wRri_, wSdrr_, wRmssd_, wPnn50_, wSpect_});
  // A 300 s history gives 300 * 250 / 60 = 1250 beats; a 2 s one gives 8 and is raised to 20.
  capacity_ = std::max(20LL, static_cast<long long>(static_cast<double>(wHist_) / fs_ * 250.0 / 60.0));
  // The buffers grow past this when a recording has more beats; reserve only a sane part.
  for (auto& b : buffers_)
    for (auto& row : b.rows) row.reserve(static_cast<size_t>(std::min(capacity_, 1LL << 16)));

  detector_->setSampleRate(fs_);
  // The second argument is 1 only here, for the reset; feed passes 0 with each real sample.
  detector_->QRSDet(0, 1);
}

ECGEpochResult PreprocessECG::preprocessEpoch_ECG(const Eigen::MatrixXd& data, const PPEpochParams& params,
                                                  Eigen::Index ECGchan) {
  const long long size = params.sizeOfPPArray;
  if (size <= 0 || size != static_cast<long long>(data.rows()))
    throw std::invalid_argument("PreprocessECG: ring length does not match the ring");
  if (ECGchan < 0 || ECGchan >= data.cols()) throw std::invalid_argument("PreprocessECG: ECG column outside the ring");
  if (params.firstDPofEpoch < 0 || params.firstDPofEpoch >= size)
    throw std::invalid_argument("PreprocessECG: epoch start outside the ring");

  // One past the last ring row to feed. With 1000 rows, a start at 700 and a 300-sample window,
  // 700 + 300 + 92 = 1092 wraps to 92. An end exactly equal to size stays there, and the next
  // epoch then feeds from row 0.
  long long end = params.firstDPofEpoch + epochWindowLength_ + tailLength;
  if (end > size) end -= size;
  if (end > size) throw std::invalid_argument("PreprocessECG: ring shorter than the epoch window and its tail");

  if (end > detPos_) {
    feed(data, ECGchan, detPos_, end);
  } else if (end < detPos_) {  // wrapped past the ring's end
    feed(data, ECGchan, detPos_, size);
    feed(data, ECGchan, 0, end);
  }  // the same end again: every sample up to it was fed already
  detPos_ = end;

  // Without a beat the values stay zero; computeValues divides by the number of beats and must not
  // run on an empty history.
  ECGEpochResult result;
  if (activeBuffer().count() >= 1) result.values = computeValues();
  trim();
  return result;
}

// Feeds ring rows [from, to). A nonzero detector result is how many samples back the beat lies: at
// 250 Hz, s_ = 1050 and d = 50 give 1000 / 250 = 4.0 s. s_ keeps counting across ring wraps, so
// beat times keep rising while row numbers start over.
void PreprocessECG::feed(const Eigen::MatrixXd& data, Eigen::Index col, long long from, long long to) {
  for (long long r = from; r < to; ++r) {
    const int d = detector_->QRSDet(detectorValue(data(r, col)), 0);
    if (d != 0) appendBeat(static_cast<double>(s_ - d) / fs_);
    ++s_;
  }
}

// Beats at 1.0, 1.8 and 2.7 s store intervals 1.0, 0.8, 0.9 and differences 0, -0.2, 0.1. Since
// trim leaves at least one beat in a non-empty history, the placeholders are used just once, for
// the first beat of the recording.
void PreprocessECG::appendBeat(double t) {
  BeatBuffer& b = buffers_[active_];
  double rr = 1.0, diff = 0.0;  // placeholders for a buffer's first beat
  if (b.count() > 0) {
    rr = t - b.rows[beatTimeRow].back();
    diff = rr - b.rows[rrIntervalRow].back();
  }
  b.rows[beatTimeRow].push_back(t);
  b.rows[rrIntervalRow].push_back(rr);
  b.rows[rrDifferenceRow].push_back(diff);
}

std::array<double, 12> PreprocessECG::computeValues() {
  const BeatBuffer& b = buffers_[active_];
  const long long c = b.count();
  const auto& rr = b.rows[rrIntervalRow];
  const auto& diffs = b.rows[rrDifferenceRow];
  const auto start = [&](long long w) { return findStart(s_, w, c, b, beatTimeRow); };

  // The correction is added to the rate, and the mean interval is then derived from the corrected
  // rate. A mean of 0.8 s with a correction of 5 gives 75 + 5 = 80 per minute and 0.75 s.
  const double meanHR = 60.0 / mean(rr, start(wRri_), c) + avgHRCorrection_;
  const double meanRRI = 60.0 / meanHR;
  const double stdevRRI = stdev(rr, start(wSdrr_), c);
  // The mean difference is subtracted before squaring, so differences of 0.1, 0.1, 0.1 give 0.
  const double rmsSD = stdev(diffs, start(wRmssd_), c);
  const long long p0 = start(wPnn50_);
  long long over = 0;
  for (long long i = p0; i < c; ++i) over += diffs[static_cast<size_t>(i)] > 0.05 ? 1 : 0;
  // A fraction, not a percentage: 3 of 12 give 0.25. p0 is below c, so the divisor is at least 1.
  const double pRR50 = static_cast<double>(over) / static_cast<double>(c - p0);

  const long long k0 = start(wSpect_);
  const long long n = c - k0;
  // Smallest power of two that holds n beats, at least 8: 5 beats use 8, 9 beats use 16. Entries
  // past n stay zero.
  long long N = 8;
  while (N < n) N *= 2;
  x_.assign(static_cast<size_t>(N), 0.0);
  y_.assign(static_cast<size_t>(N), 0.0);
  for (long long i = 0; i < n; ++i) {
    x_[static_cast<size_t>(i)] = b.rows[beatTimeRow][static_cast<size_t>(k0 + i)];
    y_[static_cast<size_t>(i)] = rr[static_cast<size_t>(k0 + i)];
  }
  // Only the first m values are read, so the arrays are not cleared between epochs; the
  // periodogram stops past the top band edge, where findFreq stops looking.
  freqs_.resize(static_cast<size_t>(64 * N));
  powers_.resize(static_cast<size_t>(64 * N));
  const long long m = lomb(x_, y_, freqs_, powers_, n, kHighestBandFreq);
  const auto sv = spectralValues(freqs_, powers_, m);

  std::array<double, 12> v{meanRRI, meanHR, stdevRRI, rmsSD, pRR50, sv[0], sv[1], sv[2], sv[3], sv[4], sv[5], sv[6]};
  for (double& x : v)
    if (std::isnan(x)) x = 0.0;  // infinities stay
  return v;
}

// Copies the kept beats into the other buffer and makes that one active. Two buffers are needed
// because a vector may not be assigned from iterators into itself.
void PreprocessECG::trim() {
  const BeatBuffer& from = buffers_[active_];
  const long long c = from.count();
  const long long k = findStart(s_, wHist_, c, from, beatTimeRow);
  BeatBuffer& to = buffers_[1 - active_];
  for (int r = 0; r < 3; ++r) to.rows[r].assign(from.rows[r].begin() + k, from.rows[r].end());
  active_ = 1 - active_;
}

long long PreprocessECG::findStart(long long s, long long W, long long count, const BeatBuffer& buffer, int row) const {
  const auto& values = buffer.rows.at(static_cast<size_t>(row));
  const long long c = std::min(count, static_cast<long long>(values.size()));
  // Times are ascending, so the first match bounds the window. With fs 250, s 2501 and W 1000 the
  // threshold is 6.004 s; beats at 5.2, 6.0 and 6.8 give index 1, the beat at 6.0.
  const double threshold = static_cast<double>(s - W) / fs_;
  for (long long i = 0; i < c; ++i)
    if (values[static_cast<size_t>(i)] > threshold) return i == 0 ? 0 : i - 1;
  return 0;
}

std::array<double, 7> PreprocessECG::spectralValues(std::span<const double> freqs, std::span<const double> powers,
                                                    long long m) {
  m = std::min({m, static_cast<long long>(freqs.size()), static_cast<long long>(powers.size())});
  // Each edge index closes one band and opens the next, so no bin is counted twice. For
  // frequencies 0.03, 0.1, 0.2, 0.3, 0.5 the edges are 0, 1 and 3: VLF is empty, LF takes bin 0,
  // HF takes bins 1 and 2.
  const long long b1 = findFreq(freqs, 0.04, m), b2 = findFreq(freqs, 0.15, m);
  const long long b3 = findFreq(freqs, kHighestBandFreq, m);
  const auto bandSum = [&](long long from, long long to) {
    double sum = 0.0;
    for (long long i = from; i < to; ++i) sum += powers[static_cast<size_t>(i)];
    return sum;
  };
  const double VLF = bandSum(0, b1), LF = bandSum(b1, b2), HF = bandSum(b2, b3);
  const double totalPower = LF + HF;  // VLF stays out
  double LFHFratio = 0.0, LFnu = 0.0, HFnu = 0.0;
  if (HF != 0.0) {
    LFHFratio = LF / HF;
    LFnu = LF / totalPower;
    HFnu = HF / totalPower;
  }
  return {VLF, LF, HF, totalPower, LFHFratio, LFnu, HFnu};
}

long long PreprocessECG::findFreq(std::span<const double> freqs, double f, long long m) {
  m = std::min(m, static_cast<long long>(freqs.size()));
  if (m <= 0) return 0;
  // Past this test some entry exceeds f, at the latest the last one, so the final return is
  // reached only when a NaN is involved.
  if (f >= freqs[static_cast<size_t>(m - 1)]) return m - 1;
  for (long long i = 0; i < m; ++i)
    if (freqs[static_cast<size_t>(i)] > f) return i == 0 ? 0 : i - 1;
  return 0;
}

}  // namespace nimbrel
