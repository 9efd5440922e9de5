#pragma once
// QRS detection one ECG sample at a time.
//
// Call contract (what the ECG preprocessor relies on):
//   QRSDet(0, 1)      resets the detector (after setSampleRate when the rate changes);
//   QRSDet(value, 0)  takes the next sample (the ECG value times 1000, truncated) and
//                     returns 0, or the delay d in samples of the beat it has just found:
//                     with s samples taken so far, this one included, the beat lies at
//                     sample s - d (sample 0 being the first one after the reset).
// Every instance keeps its own state, so several recordings can be processed at once.
#include <array>
#include <cstddef>
#include <vector>

namespace nimbrel {

// What the ECG preprocessor feeds; tests plug in scripted detectors.
class BeatDetector {
 public:
  virtual ~BeatDetector() = default;
  // The rate the next reset prepares for.
  virtual void setSampleRate(double sampleFreq) = 0;
  virtual int QRSDet(int datum, int init) = 0;
};

// A Pan-Tompkins style detector: 5-15 Hz band-pass, five-point derivative, squaring and
// a 100 ms moving-window integral whose peaks are classed as QRS or noise by adaptive
// thresholds, with a 200 ms refractory period, a T-wave slope test up to 360 ms and a
// search-back for beats missed over 1.66 average RR intervals. The beat is placed on
// the largest deflection of the raw signal near the integral's peak.
//
// Delay: a beat is reported at most maxDelay() samples after it, which is 92 at rates up
// to 525 Hz. A beat recovered by search-back is the exception: it is reported when the
// search-back runs, up to 1.66 RR intervals after the beat before it and so later than
// the 92-sample tail, with its own longer delay, so its time is still right. The ECG
// preprocessor keeps it at that true time; it counts in the epochs scored after it
// arrives (an epoch already scored is not revised).
class QRSDetector final : public BeatDetector {
 public:
  // Throws std::invalid_argument for a rate outside 50 Hz .. 100 kHz.
  explicit QRSDetector(double sampleFreq = 256.0);

  void setSampleRate(double sampleFreq) override;
  int QRSDet(int datum, int init) override;

  double sampleFreq() const { return fs_; }
  int maxDelay() const { return maxDelay_; }

 private:
  // One second-order section in transposed direct form II.
  struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double z1 = 0, z2 = 0;
    double step(double x);
    // The state a constant input x0 would have left, so a DC offset starts no transient.
    void prime(double x0);
  };
  struct Candidate {
    double peak = 0;  // integral peak
    long long r = 0;  // beat sample
    double slope = 0;
    int sign = 1;  // direction of the deflection taken as the beat
    bool valid = false;
  };

  void reset();
  int takeSample(double x);
  // Classes the integral peak found at sample `peakAt`; returns the delay of a beat or 0.
  int classify(double peak, long long peakAt);
  int searchBack();
  int acceptBeat(Candidate c);
  void locateBeat(long long peakAt, Candidate& c);
  double thr1() const { return npki_ + 0.25 * (spki_ - npki_); }
  // The sum of the RR intervals held, in ring order, once per change of the ring.
  void sumRR();

  double fs_ = 0, pendingFs_ = 0;
  // Timing in samples at the current rate.
  long long windowLen_ = 0, refractory_ = 0, tWaveLimit_ = 0, hold_ = 0, lookBefore_ = 0, learnLen_ = 0, reacquire_ = 0,
            smoothHalf_ = 0;
  int maxDelay_ = 0;
  long long ringLen_ = 0;

  long long n_ = -1;  // index of the last sample taken
  Biquad lowPass_, highPass_;
  std::array<double, 4> bpHist_{};  // band-passed samples n-1 .. n-4
  std::vector<double> sq_;          // integration window of squared derivatives
  double sqSum_ = 0;
  std::size_t sqPos_ = 0;            // n_ modulo windowLen_
  std::vector<double> raw_, deriv_;  // the last ringLen_ raw samples and |derivative|
  std::size_t ringPos_ = 0;          // n_ modulo ringLen_
  std::vector<double> window_;       // raw samples of the span locateBeat searches, in order

  // Peak tracking on the integral.
  bool rising_ = true;
  double curMax_ = 0, curMin_ = 0;
  long long curAt_ = 0;

  // Levels and beats.
  double learnMax_ = 0, learnSum_ = 0;
  double spki_ = 0, npki_ = 0;
  bool haveBeat_ = false;
  long long lastR_ = 0;
  double lastSlope_ = 0;
  int polarity_ = 0;  // sign of the last beat's deflection, 0 while unknown
  std::array<long long, 8> rr_{};
  int rrCount_ = 0, rrNext_ = 0;
  double rrSum_ = 0;
  Candidate best_;             // largest sub-threshold peak since the last beat
  double maxSinceBeat_ = 0;    // largest peak outside the refractory period since the last beat
  long long lastAcquire_ = 0;  // last beat or level relearning
};

}  // namespace nimbrel
