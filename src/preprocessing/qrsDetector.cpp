#include "preprocessing/qrsDetector.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace nimbrel {

namespace {

constexpr double kLowCut = 5.0, kHighCut = 15.0;  // band of the QRS energy
constexpr double kWindow = 0.10;                  // integration window
constexpr double kRefractory = 0.20;              // no second beat this soon
constexpr double kTWaveLimit = 0.36;              // slope test for T waves before this
constexpr double kHold = 0.03;                    // an integral peak not exceeded this long is taken
constexpr double kLookBefore = 0.06;              // filter delay and margin before the window
constexpr double kLearn = 2.0;                    // initial level learning
constexpr double kReacquire = 4.0;                // without beats this long, levels are relearnt
constexpr double kMaxRR = 2.0;                    // longest interval entering the RR average
constexpr double kMissedBeat = 1.66;              // search-back after this many RR averages
constexpr double kSmoothHalf = 0.005;             // half width of the fiducial smoothing
constexpr double kTailSeconds = 0.175;            // delay bound in time at high rates
constexpr int kTailSamples = 92;                  // ... and in samples (the preprocessor's tail)

long long samples(double seconds, double fs) { return std::max(1LL, std::llround(seconds * fs)); }

}  // namespace

double QRSDetector::Biquad::step(double x) {
  const double y = b0 * x + z1;
  z1 = b1 * x - a1 * y + z2;
  z2 = b2 * x - a2 * y;
  return y;
}

void QRSDetector::Biquad::prime(double x0) {
  const double gain = (b0 + b1 + b2) / (1.0 + a1 + a2);
  const double y0 = gain * x0;
  z2 = b2 * x0 - a2 * y0;
  z1 = b1 * x0 - a1 * y0 + z2;
}

QRSDetector::QRSDetector(double sampleFreq) {
  setSampleRate(sampleFreq);
  reset();
}

void QRSDetector::setSampleRate(double sampleFreq) {
  if (!std::isfinite(sampleFreq) || sampleFreq < 50.0 || sampleFreq > 100000.0)
    throw std::invalid_argument("QRS detector: unusable sample rate " + std::to_string(sampleFreq));
  pendingFs_ = sampleFreq;
}

int QRSDetector::QRSDet(int datum, int init) {
  if (init != 0) {
    reset();
    return 0;
  }
  return takeSample(static_cast<double>(datum));
}

void QRSDetector::reset() {
  fs_ = pendingFs_;
  // Butterworth sections (Q = 1/sqrt 2) by the bilinear transform with pre-warping.
  const auto design = [this](double fc, bool high) {
    const double w0 = 2.0 * std::numbers::pi * fc / fs_;
    const double c = std::cos(w0), alpha = std::sin(w0) / std::numbers::sqrt2;
    const double a0 = 1.0 + alpha;
    Biquad q;
    if (high) {
      q.b0 = (1.0 + c) / 2.0 / a0;
      q.b1 = -(1.0 + c) / a0;
    } else {
      q.b0 = (1.0 - c) / 2.0 / a0;
      q.b1 = (1.0 - c) / a0;
    }
    q.b2 = q.b0;
    q.a1 = -2.0 * c / a0;
    q.a2 = (1.0 - alpha) / a0;
    return q;
  };
  lowPass_ = design(kHighCut, false);
  highPass_ = design(kLowCut, true);

  windowLen_ = samples(kWindow, fs_);
  refractory_ = samples(kRefractory, fs_);
  tWaveLimit_ = samples(kTWaveLimit, fs_);
  hold_ = samples(kHold, fs_);
  lookBefore_ = samples(kLookBefore, fs_);
  learnLen_ = samples(kLearn, fs_);
  reacquire_ = samples(kReacquire, fs_);
  smoothHalf_ = std::llround(kSmoothHalf * fs_);
  maxDelay_ = std::max(kTailSamples, static_cast<int>(std::ceil(kTailSeconds * fs_)));
  ringLen_ = maxDelay_ + 1;

  n_ = -1;
  bpHist_.fill(0.0);
  sq_.assign(static_cast<size_t>(windowLen_), 0.0);
  sqPos_ = 0;
  sqSum_ = 0.0;
  raw_.assign(static_cast<size_t>(ringLen_), 0.0);
  deriv_.assign(static_cast<size_t>(ringLen_), 0.0);
  ringPos_ = 0;
  window_.assign(static_cast<size_t>(ringLen_), 0.0);
  rising_ = true;
  curMax_ = curMin_ = 0.0;
  curAt_ = 0;
  learnMax_ = learnSum_ = 0.0;
  spki_ = npki_ = 0.0;
  haveBeat_ = false;
  lastR_ = 0;
  lastSlope_ = 0.0;
  polarity_ = 0;
  rr_.fill(0);
  rrCount_ = rrNext_ = 0;
  rrSum_ = 0.0;
  best_ = {};
  maxSinceBeat_ = 0.0;
  lastAcquire_ = 0;
}

int QRSDetector::takeSample(double x) {
  ++n_;
  if (n_ == 0) {
    lowPass_.prime(x);
    highPass_.prime(x);
  }
  const double bp = highPass_.step(lowPass_.step(x));
  const double d = (2.0 * bp + bpHist_[0] - bpHist_[2] - 2.0 * bpHist_[3]) / 8.0;
  bpHist_ = {bp, bpHist_[0], bpHist_[1], bpHist_[2]};

  const size_t k = sqPos_;
  sqPos_ = k + 1 == sq_.size() ? 0 : k + 1;
  const double sq = d * d;
  sqSum_ += sq - sq_[k];
  sq_[k] = sq;
  if (k + 1 == sq_.size()) {  // once per window, drop the rounding the running sum gathered
    sqSum_ = 0.0;
    for (double v : sq_) sqSum_ += v;
  }
  const double mwi = std::max(0.0, sqSum_) / static_cast<double>(windowLen_);
  raw_[ringPos_] = x;
  deriv_[ringPos_] = std::abs(d);
  ringPos_ = ringPos_ + 1 == raw_.size() ? 0 : ringPos_ + 1;

  if (n_ < learnLen_) {
    learnMax_ = std::max(learnMax_, mwi);
    learnSum_ += mwi;
    if (n_ + 1 == learnLen_) {
      spki_ = 0.5 * learnMax_;
      npki_ = 0.5 * learnSum_ / static_cast<double>(learnLen_);
      curMax_ = mwi;
      curAt_ = n_;
      lastAcquire_ = n_;
    }
    return 0;
  }

  int delay = 0;
  if (rising_) {
    if (mwi >= curMax_) {
      curMax_ = mwi;
      curAt_ = n_;
    } else if (mwi < 0.5 * curMax_ || n_ - curAt_ >= hold_) {
      delay = classify(curMax_, curAt_);
      rising_ = false;
      curMin_ = mwi;
    }
  } else if (mwi < curMin_) {
    curMin_ = mwi;
  } else if (mwi > curMin_) {
    rising_ = true;
    curMax_ = mwi;
    curAt_ = n_;
  }
  if (delay == 0) delay = searchBack();

  // After a large artefact was taken for a beat the levels can sit above every real
  // beat; without beats for a while they restart from the peaks seen since.
  if (delay == 0 && n_ - lastAcquire_ > reacquire_ && maxSinceBeat_ > 0.0 && maxSinceBeat_ <= thr1()) {
    spki_ = maxSinceBeat_;
    npki_ = std::min(npki_, 0.5 * maxSinceBeat_);
    maxSinceBeat_ = 0.0;
    lastAcquire_ = n_;
  }
  return delay;
}

void QRSDetector::locateBeat(long long peakAt, Candidate& c) {
  const long long lo = std::max({peakAt - windowLen_ - lookBefore_, n_ + 1 - maxDelay_, 0LL});
  const long long hi = n_;
  // The span in sample order, so that the sums below index it directly.
  const double* w = window_.data();  // w[i - lo] is sample i
  for (long long i = lo, pos = lo % ringLen_; i <= hi; ++i) {
    window_[static_cast<size_t>(i - lo)] = raw_[static_cast<size_t>(pos)];
    if (++pos == ringLen_) pos = 0;
  }
  // A short centred average tames broadband noise without moving the peak.
  const auto smooth = [&](long long i) {
    const long long a = std::max(lo, i - smoothHalf_), b = std::min(hi, i + smoothHalf_);
    double sum = 0.0;
    for (long long j = a; j <= b; ++j) sum += w[j - lo];
    return sum / static_cast<double>(b - a + 1);
  };
  double mean = 0.0;
  for (long long i = lo; i <= hi; ++i) mean += w[i - lo];
  mean /= static_cast<double>(hi - lo + 1);
  long long up = lo, down = lo;
  double upDev = -1.0, downDev = -1.0;
  c.slope = 0.0;
  for (long long i = lo, pos = lo % ringLen_; i <= hi; ++i) {
    const double v = smooth(i) - mean;
    if (v > upDev) {
      upDev = v;
      up = i;
    }
    if (-v > downDev) {
      downDev = -v;
      down = i;
    }
    c.slope = std::max(c.slope, deriv_[static_cast<size_t>(pos)]);
    if (++pos == ringLen_) pos = 0;
  }
  // Keep the polarity of the earlier beats unless the other deflection clearly dominates,
  // so the fiducial point does not hop between R and S from beat to beat.
  bool useUp = upDev >= downDev;
  if (polarity_ > 0) useUp = !(downDev > 2.0 * upDev);
  if (polarity_ < 0) useUp = upDev > 2.0 * downDev;
  c.r = useUp ? up : down;
  c.sign = useUp ? 1 : -1;
}

int QRSDetector::classify(double peak, long long peakAt) {
  Candidate c;
  c.peak = peak;
  c.valid = true;
  locateBeat(peakAt, c);
  if (haveBeat_ && c.r - lastR_ < refractory_) return 0;  // the same beat, or too soon
  maxSinceBeat_ = std::max(maxSinceBeat_, peak);
  const bool tWave = haveBeat_ && c.r - lastR_ < tWaveLimit_ && c.slope < 0.5 * lastSlope_;
  if (!tWave && peak > thr1()) {
    spki_ = 0.125 * peak + 0.875 * spki_;
    return acceptBeat(c);
  }
  npki_ = 0.125 * peak + 0.875 * npki_;
  if (!tWave && (!best_.valid || peak > best_.peak)) best_ = c;
  return 0;
}

int QRSDetector::searchBack() {
  if (!haveBeat_ || rrCount_ == 0 || !best_.valid) return 0;
  if (static_cast<double>(n_ - lastR_) <= kMissedBeat * rrSum_ / rrCount_) return 0;
  if (best_.peak <= 0.5 * thr1()) return 0;
  spki_ = 0.25 * best_.peak + 0.75 * spki_;
  return acceptBeat(best_);
}

int QRSDetector::acceptBeat(Candidate c) {  // by value: c may be best_, which is cleared here
  if (haveBeat_) {
    rr_[static_cast<size_t>(rrNext_)] = std::min(c.r - lastR_, samples(kMaxRR, fs_));
    rrNext_ = (rrNext_ + 1) % static_cast<int>(rr_.size());
    rrCount_ = std::min(rrCount_ + 1, static_cast<int>(rr_.size()));
    sumRR();
  }
  haveBeat_ = true;
  lastR_ = c.r;
  lastSlope_ = c.slope;
  polarity_ = c.sign;
  best_ = {};
  maxSinceBeat_ = 0.0;
  lastAcquire_ = n_;
  return static_cast<int>(n_ + 1 - c.r);
}

void QRSDetector::sumRR() {
  rrSum_ = 0.0;
  for (int i = 0; i < rrCount_; ++i) rrSum_ += static_cast<double>(rr_[static_cast<size_t>(i)]);
}

}  // namespace nimbrel
