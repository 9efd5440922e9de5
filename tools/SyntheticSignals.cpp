/*
 * Builds a multi-channel test signal sample by sample, mixing random sources shared by the
 * channels with noise private to each one. The constructor draws the recording's parameters, turns
 * each typed name into mixing weights, then runs the noise filters until their start-up transient
 * has faded. From then on nextSample advances the shared sources once, reads the timed events
 * (blinks, gaze, bursts, beats) at the current time and forms one weighted sum per channel. Time
 * must only move forward, because the event sources discard what has passed. The samples a seed
 * gives also depend on the order of the random draws.
 */
#include "SyntheticSignals.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <random>
#include <stdexcept>

namespace nimbrel {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;

// The addition, the xor-shifts and the multiplications by odd constants can each be undone modulo
// 2^64, so two different inputs never give the same output.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Reading the bytes as unsigned char avoids sign extension above 127; with plain char the hash,
// and the seeds built from it, could differ between platforms.
std::uint64_t fnv1a(const std::string& s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// mt19937_64 with our own uniform and normal draws: the standard distributions may
// differ between library implementations, these do not.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : eng_(seed) {}
  // Keeps the top 53 of the 64 bits, which a double holds exactly, so the largest result is 1 -
  // 2^-53 and rounding cannot produce 1.
  double uniform() { return static_cast<double>(eng_() >> 11) * 0x1.0p-53; }  // [0, 1)
  double uniform(double a, double b) { return a + (b - a) * uniform(); }
  // Two uniforms give two independent normals, and the second is kept for the next call. Every
  // other call therefore takes nothing from the engine, and an extra call shifts all later values
  // of this generator.
  double normal() {  // Box-Muller
    if (hasSpare_) {
      hasSpare_ = false;
      return spare_;
    }
    // Flipping the half-open range keeps 0 out of the logarithm below, which would otherwise
    // return minus infinity.
    const double u1 = 1.0 - uniform();  // (0, 1]
    const double u2 = uniform();
    const double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(kTwoPi * u2);
    hasSpare_ = true;
    return r * std::cos(kTwoPi * u2);
  }
  // Inverts the exponential distribution function; the argument of the logarithm lies in (0, 1],
  // so a positive mean gives a finite result that is not negative.
  double exponential(double mean) { return -mean * std::log(1.0 - uniform()); }

 private:
  std::mt19937_64 eng_;
  double spare_ = 0.0;
  bool hasSpare_ = false;
};

// 1/f (pink) noise of unit variance: a cascade of first-order pole-zero sections, poles
// two octaves apart from 0.1 Hz and each zero an octave above its pole, so the power
// falls 3 dB per octave over the EEG range.
class PinkNoise {
 public:
  explicit PinkNoise(double fs) {
    // At 250 Hz the limit is 112.5 Hz, so the poles are 0.1, 0.4, 1.6, 6.4, 25.6 and 102.4 Hz: six
    // sections. Below about 0.22 Hz there are none, and the noise stays white.
    for (double p = 0.1; p < 0.45 * fs; p *= 4.0)
      sections_.push_back({std::exp(-kTwoPi * p / fs), std::exp(-kTwoPi * 2.0 * p / fs), 0.0, 0.0});
    // Unit variance for unit white input: the impulse response's energy, summed until
    // the slowest section has died out.
    const double slowest = sections_.empty() ? 0.0 : sections_.front().a;
    // The slowest section shrinks by the factor a per sample, so 40 / (1 - a) samples reduce it by
    // about e^-40. At 250 Hz that is roughly 16,000 samples. The 1e-12 keeps the division finite
    // if a rounds to 1.
    const long long n = static_cast<long long>(40.0 / (1.0 - slowest + 1e-12)) + 16;
    double energy = 0.0;
    for (long long i = 0; i < n; ++i) {
      const double h = stepRaw(i == 0 ? 1.0 : 0.0);
      energy += h * h;
    }
    // The measuring impulse leaves a tail in the sections, so it is cleared before real noise goes
    // in.
    for (auto& s : sections_) s.x1 = s.y1 = 0.0;
    gain_ = 1.0 / std::sqrt(energy);
  }
  double step(double w) { return gain_ * stepRaw(w); }

 private:
  struct Section {
    double a, b, x1, y1;
  };
  // Each section's output is the next one's input, so x1 must take v before v is overwritten with
  // y.
  double stepRaw(double v) {
    for (auto& s : sections_) {
      const double y = s.a * s.y1 + v - s.b * s.x1;
      s.x1 = v;
      s.y1 = y;
      v = y;
    }
    return v;
  }
  std::vector<Section> sections_;
  double gain_ = 1.0;
};

// Narrow-band noise of unit variance around f0 (second-order autoregression); its
// envelope waxes and wanes over about 1 / bandwidth seconds, like a spontaneous rhythm.
class Resonator {
 public:
  // Places a pole pair at radius r and at the angle of f0. The variance formula is that of a
  // second-order autoregression driven by unit white noise; dividing by its root gives unit output
  // variance. The bandwidth must be positive: at zero r is 1 and the variance has no finite value.
  // The state starts at zero, so the output needs time to reach full strength.
  Resonator(double f0, double bandwidth, double fs) {
    const double r = std::exp(-kPi * bandwidth / fs);
    a1_ = 2.0 * r * std::cos(kTwoPi * f0 / fs);
    a2_ = -r * r;
    const double var = (1.0 - a2_) / ((1.0 + a2_) * ((1.0 - a2_) * (1.0 - a2_) - a1_ * a1_));
    g_ = 1.0 / std::sqrt(var);
  }
  double step(double e) {
    const double y = a1_ * y1_ + a2_ * y2_ + g_ * e;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

 private:
  double a1_, a2_, g_, y1_ = 0.0, y2_ = 0.0;
};

// Slow unit-variance noise (first-order low-pass), started in its stationary state.
class SlowNoise {
 public:
  // The first value must itself be a unit normal draw, otherwise the start would not have the
  // variance of the later samples.
  SlowNoise(double corner, double fs, double first) : a_(std::exp(-kTwoPi * corner / fs)), y_(first) {}
  double step(double w) {
    // The old value contributes variance a^2 and the new noise 1 - a^2, so the variance stays at 1
    // whatever the corner.
    y_ = a_ * y_ + std::sqrt(1.0 - a_ * a_) * w;
    return y_;
  }

 private:
  double a_, y_;
};

// Second-order filter section that keeps the last two inputs and outputs. It is obtained through
// lowpass or highpass; a default one has b0 = 1 and the rest 0, and passes its input through.
class Biquad {
 public:
  static Biquad lowpass(double f, double fs) { return make(f, fs, false); }
  static Biquad highpass(double f, double fs) { return make(f, fs, true); }
  double step(double x) {
    const double y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    return y;
  }
  void reset() { x1_ = x2_ = y1_ = y2_ = 0.0; }

 private:
  // Bilinear-transform design, with all coefficients divided by a0 so that step needs no division.
  // The low-pass has gain 1 at 0 Hz; in the high-pass b0 + b1 + b2 is 0, which blocks a constant
  // input. The frequency f must lie between 0 and fs / 2.
  static Biquad make(double f, double fs, bool high) {
    const double w0 = kTwoPi * f / fs;
    const double c = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * std::sqrt(0.5));  // Q = 1/sqrt(2): Butterworth
    const double a0 = 1.0 + alpha;
    Biquad q;
    if (high) {
      q.b0_ = (1.0 + c) / 2.0 / a0;
      q.b1_ = -(1.0 + c) / a0;
    } else {
      q.b0_ = (1.0 - c) / 2.0 / a0;
      q.b1_ = (1.0 - c) / a0;
    }
    q.b2_ = q.b0_;
    q.a1_ = -2.0 * c / a0;
    q.a2_ = (1.0 - alpha) / a0;
    return q;
  }
  double b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
  double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

// Broadband muscle noise of unit variance: white noise through a fourth-order 20 Hz
// high-pass and a fourth-order low-pass at 100 Hz (or just under Nyquist).
class MuscleNoise {
 public:
  // The upper limit stays under Nyquist and the lower one at no more than half the upper, so the
  // band cannot close at low rates. At 250 Hz it is 20 to 100 Hz; at 64 Hz it is 14.4 to 28.8 Hz.
  explicit MuscleNoise(double fs) {
    const double hi = std::min(100.0, 0.45 * fs);
    const double lo = std::min(20.0, 0.5 * hi);
    stages_ = {Biquad::highpass(lo, fs), Biquad::highpass(lo, fs), Biquad::lowpass(hi, fs), Biquad::lowpass(hi, fs)};
    double energy = 0.0;
    // Four seconds outlast the ringing of a 20 Hz filter many times over, and the 64 extra samples
    // cover very low rates.
    const long long n = static_cast<long long>(4.0 * fs) + 64;
    for (long long i = 0; i < n; ++i) {
      const double h = stepRaw(i == 0 ? 1.0 : 0.0);
      energy += h * h;
    }
    for (auto& s : stages_) s.reset();
    gain_ = 1.0 / std::sqrt(energy);
  }
  double step(double w) { return gain_ * stepRaw(w); }

 private:
  double stepRaw(double v) {
    for (auto& s : stages_) v = s.step(v);
    return v;
  }
  std::vector<Biquad> stages_;
  double gain_ = 1.0;
};

// Blinks: positive bumps of about 0.3 s (faster rise than fall) at gamma-like intervals.
class BlinkTrain {
 public:
  // The mean interval must exceed kMinGap, since the random part of each gap has the mean interval
  // minus kMinGap as its mean.
  BlinkTrain(std::uint64_t seed, double meanInterval) : rng_(seed), mean_(meanInterval) {
    next_ = rng_.uniform(0.5, meanInterval);
  }
  // Calls must come with times that do not decrease, because old blinks are removed for good.
  double value(double t) {
    // Blinks are created 0.6 s ahead. The widest rise has a sigma of 0.035 * 1.2 = 0.042 s, so a
    // blink joins the sum more than 14 sigma before its peak and causes no step.
    while (next_ < t + 0.6) {
      const double k = rng_.uniform(0.85, 1.2);
      active_.push_back({next_, 180.0 * std::exp(0.2 * rng_.normal()), 0.035 * k, 0.07 * k});
      // With a mean of 3.5 s the gap is 1.2 s plus an exponential of mean 2.3 s, which averages
      // 3.5 s again.
      next_ += kMinGap + rng_.exponential(mean_ - kMinGap);
    }
    while (!active_.empty() && active_.front().t < t - 0.8) active_.pop_front();
    double v = 0.0;
    for (const auto& b : active_) {
      const double d = t - b.t;
      // Both halves equal the amplitude at the peak, so changing the width there leaves no jump.
      const double s = d < 0.0 ? b.rise : b.fall;
      v += b.amp * std::exp(-d * d / (2.0 * s * s));
    }
    return v;
  }

 private:
  static constexpr double kMinGap = 1.2;
  struct Blink {
    double t, amp, rise, fall;
  };
  Rng rng_;
  double mean_, next_;
  std::deque<Blink> active_;
};

// Gaze: fixations of random length joined by saccades whose duration follows their
// size; horizontal and vertical eye positions in microvolts of EOG.
class Gaze {
 public:
  explicit Gaze(std::uint64_t seed) : rng_(seed) { next_ = rng_.uniform(0.2, 1.5); }
  void value(double t, double& h, double& v) {
    if (t >= next_) {
      // The present position becomes the start of the new saccade. It must be read before the
      // targets, start_ and dur_ change, because current() depends on all of them.
      h0_ = current(h1_, h0_, t);
      v0_ = current(v1_, v0_, t);
      h1_ = std::clamp(70.0 * rng_.normal(), -220.0, 220.0);
      v1_ = std::clamp(25.0 * rng_.normal(), -80.0, 80.0);
      // Uses the planned time and not t, so the movement does not depend on where the samples
      // fall.
      start_ = next_;
      // A horizontal step of 150 uV is 10 degrees and takes 0.021 + 0.022 = 0.043 s. The vertical
      // part shares this duration, which is never below 0.021 s, so current() cannot divide by
      // zero.
      dur_ = 0.021 + 0.0022 * std::abs(h1_ - h0_) / 15.0;  // about 15 uV per degree
      next_ = start_ + dur_ + 0.25 + rng_.exponential(1.0);
    }
    h = current(h1_, h0_, t);
    v = current(v1_, v0_, t);
  }

 private:
  // Smooth step from one position to the other with zero speed at both ends. Clamping u holds the
  // eye still before the saccade starts and after it ends.
  double current(double to, double from, double t) const {
    const double u = std::clamp((t - start_) / dur_, 0.0, 1.0);
    return from + (to - from) * u * u * (3.0 - 2.0 * u);
  }
  Rng rng_;
  double next_, start_ = 0.0, dur_ = 0.03;
  double h0_ = 0.0, h1_ = 0.0, v0_ = 0.0, v1_ = 0.0;
};

// Muscle bursts (jaw clenching, swallowing): the RMS amplitude in microvolts, with
// raised-cosine edges.
class BurstTrain {
 public:
  BurstTrain(std::uint64_t seed, double meanInterval) : rng_(seed), mean_(meanInterval) {
    next_ = rng_.uniform(1.0, meanInterval);
  }
  double value(double t) {
    while (next_ < t + 1.0) {
      const double dur = std::min(3.0, 0.3 + rng_.exponential(0.6));
      active_.push_back({next_, dur, 25.0 * std::exp(0.3 * rng_.normal())});
      // The gap counts from the burst's end, so bursts never overlap and at least 1.5 s lie
      // between them. With a mean of 14 s, onsets are therefore about 16.4 s apart on average.
      next_ += dur + 1.5 + rng_.exponential(mean_);
    }
    while (!active_.empty() && active_.front().t0 + active_.front().dur < t) active_.pop_front();
    double v = 0.0;
    for (const auto& b : active_) {
      const double d = t - b.t0;
      if (d < 0.0 || d > b.dur) continue;
      // Takes the nearer of the two ends, limited to the ramp length: 0.04 s after the onset edge
      // is 0.5 and the burst is at half amplitude. The shortest burst, 0.3 s, still outlasts both
      // ramps and reaches full height.
      const double edge = std::min({d, b.dur - d, kRamp}) / kRamp;
      v += b.amp * 0.5 * (1.0 - std::cos(kPi * edge));
    }
    return v;
  }

 private:
  static constexpr double kRamp = 0.08;
  struct Burst {
    double t0, dur, amp;
  };
  Rng rng_;
  double mean_, next_;
  std::deque<Burst> active_;
};

// ECG: a beat train whose RR intervals are modulated at 0.1 Hz (baroreflex) and
// 0.25 Hz (breathing), each beat a sum of Gaussian P, Q, R, S and T waves (uV).
class HeartBeats {
 public:
  HeartBeats(std::uint64_t seed, double heartRate, double lf, double hf)
      : rng_(seed), rr0_(60.0 / heartRate), lf_(lf), hf_(hf) {
    phiLF_ = rng_.uniform(0.0, kTwoPi);
    phiHF_ = rng_.uniform(0.0, kTwoPi);
    next_ = rng_.uniform(0.1, rr0_);
  }
  double value(double t) {
    // Looking 0.8 s ahead brings a beat in well before its P wave, which peaks 0.20 s ahead of the
    // R wave at b.t.
    while (next_ < t + 0.8) {
      const double rr = rr0_ * (1.0 + lf_ * std::sin(kTwoPi * 0.1 * next_ + phiLF_) +
                                hf_ * std::sin(kTwoPi * 0.25 * next_ + phiHF_)) *
                        (1.0 + 0.008 * rng_.normal());
      // Uses the same breathing phase as the RR interval and the baseline, so the three stay
      // locked together. It scales Q, R and S only.
      const double amp = 1.0 + 0.06 * std::sin(kTwoPi * 0.25 * next_ + phiHF_);
      beats_.push_back({next_, rr, amp});
      next_ += rr;
    }
    while (!beats_.empty() && beats_.front().t < t - 0.8) beats_.pop_front();
    double v = 35.0 * std::sin(kTwoPi * 0.25 * t + phiHF_);  // breathing baseline
    for (const auto& b : beats_) {
      const double d = t - b.t;
      // An interval of 0.81 s gives q = 0.9, which puts the T peak at 0.234 s with a width of
      // 0.045 s.
      const double q = std::sqrt(b.rr);  // the T wave moves with the RR interval
      v += gauss(d, 130.0, -0.20, 0.025) + b.amp * (gauss(d, -120.0, -0.035, 0.010) + gauss(d, 1150.0, 0.0, 0.011) +
                                                    gauss(d, -280.0, 0.035, 0.011)) +
           gauss(d, 320.0, 0.26 * q, 0.05 * q);
    }
    return v;
  }

 private:
  static double gauss(double d, double a, double mu, double s) {
    const double z = (d - mu) / s;
    return a * std::exp(-0.5 * z * z);
  }
  struct Beat {
    double t, rr, amp;
  };
  Rng rng_;
  double rr0_, lf_, hf_, phiLF_ = 0.0, phiHF_ = 0.0, next_;
  std::deque<Beat> beats_;
};

// Electrode position from a 10-20 / 10-10 name ("Fp1", "FCz", "PO8"; T3-T6 are the
// older names of T7, T8, P7, P8).
void electrodePosition(std::string e, double& x, double& y) {
  if (e == "T3") e = "T7";
  if (e == "T4") e = "T8";
  if (e == "T5") e = "P7";
  if (e == "T6") e = "P8";
  size_t i = 0;
  while (i < e.size() && std::isalpha(static_cast<unsigned char>(e[i]))) ++i;
  std::string letters = e.substr(0, i);
  bool midline = false;
  // The size test keeps a lone "z" from being reduced to an empty name. "Fpz" becomes "Fp" and
  // takes the FP row.
  if (letters.size() > 1 && (letters.back() == 'z' || letters.back() == 'Z')) {
    midline = true;
    letters.pop_back();
  }
  for (auto& c : letters) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::vector<std::pair<std::string, double>> rows = {
      {"FP", 1.0}, {"AF", 0.8}, {"F", 0.6},   {"FT", 0.35}, {"FC", 0.35}, {"T", 0.0},  {"C", 0.0},
      {"TP", -0.35}, {"CP", -0.35}, {"P", -0.6}, {"PO", -0.8}, {"O", -1.0}, {"I", -1.0}};
  // Letters that match no row leave the electrode on the central line, y = 0.
  y = 0.0;
  for (const auto& [p, yy] : rows)
    if (p == letters) y = yy;
  x = 0.0;
  if (!midline && i < e.size()) {
    int k = 0;
    // The k < 100 test ends the loop after at most a few significant digits, so a long digit
    // string cannot overflow the int.
    for (size_t j = i; j < e.size() && std::isdigit(static_cast<unsigned char>(e[j])) && k < 100; ++j)
      k = 10 * k + (e[j] - '0');
    // Odd numbers lie on the left, even ones on the right, and each pair is a quarter further out:
    // Fp1 gives -0.25, F4 0.5 and PO8 1.0. Numbers above 8 stay at the edge.
    if (k > 0) x = (k % 2 == 1 ? -1.0 : 1.0) * std::min(1.0, std::ceil(k / 2.0) / 4.0);
  }
}

// Splits the typed name at its first underscore and turns the type and position into mixing
// weights. Without an underscore, or with another type, the kind stays Zero. For the four known
// types it makes one draw from rng, the mains amplitude, before the caller draws the phase.
SyntheticChannel describeChannel(const std::string& typed, Rng& rng, int emgIndex) {
  SyntheticChannel c;
  c.name = typed;
  const auto us = typed.find('_');
  const std::string type = us == std::string::npos ? "" : typed.substr(0, us);
  const std::string name = us == std::string::npos ? typed : typed.substr(us + 1);
  if (type == "EEG") {
    c.kind = SyntheticChannel::Kind::EEG;
    electrodePosition(name, c.x, c.y);
    const double front = (c.y + 1.0) / 2.0;  // 0 occipital .. 1 frontopolar
    // Runs from 1.0 at the occipital row to 0.25 at the frontopolar one; the central row gets
    // about 0.52.
    c.alphaWeight = 0.25 + 0.75 * std::pow(1.0 - front, 1.5);
    c.thetaWeight = 0.35 + 0.65 * std::exp(-(c.y - 0.55) * (c.y - 0.55) / 0.15) * (1.0 - 0.5 * std::abs(c.x));
    c.veogLeak = (0.01 + 0.44 * front * front * front) * (1.0 - 0.15 * std::abs(c.x));
    // The sign of x carries over, so the two sides see horizontal eye movement with opposite
    // polarity and the midline sees none.
    c.heogLeak = c.x * (0.02 + 0.28 * front * front);
    c.emgLeak = 0.03 + 0.25 * std::abs(c.x) * (1.0 - 0.5 * std::abs(c.y));
    c.mainsAmplitude = rng.uniform(0.5, 2.5);
  } else if (type == "EOG") {
    c.kind = SyntheticChannel::Kind::EOG;
    struct Gain {
      const char* name;
      double v, h;
    };
    // Gains on the vertical and horizontal eye signals. Looking right makes the right
    // canthus positive, so Right - Left follows the horizontal signal.
    static const Gain gains[] = {{"VEOG", 1.0, 0.0},   {"HEOG", 0.0, 1.0},    {"VUpper", 0.55, 0.0},
                                 {"VLower", -0.45, 0.0}, {"HLeft", 0.08, -0.5}, {"HRight", 0.08, 0.5},
                                 {"Left", 0.12, -0.5},  {"Right", 0.12, 0.5}};
    // An EOG name outside the table keeps half the vertical signal and none of the horizontal. In
    // the table, VUpper - VLower gives 0.55 + 0.45 = 1.0, the same as VEOG.
    c.veogLeak = 0.5;
    for (const auto& g : gains)
      if (name == g.name) {
        c.veogLeak = g.v;
        c.heogLeak = g.h;
      }
    c.mainsAmplitude = rng.uniform(1.0, 3.0);
  } else if (type == "EMG") {
    c.kind = SyntheticChannel::Kind::EMG;
    static const double burstGain[] = {1.0, 0.8, 0.9, 0.7};
    c.emgLeak = burstGain[emgIndex % 4];
    c.mainsAmplitude = rng.uniform(1.5, 4.0);
  } else if (type == "ECG") {
    c.kind = SyntheticChannel::Kind::ECG;
    c.mainsAmplitude = rng.uniform(8.0, 20.0);
  }
  return c;
}

}  // namespace

// Mixing the seed before the XOR separates neighbouring seeds, and mixing again spreads the name's
// bits. The name strings are part of the result: renaming a source changes its signal.
std::uint64_t deriveSeed(std::uint64_t seed, const std::string& name) {
  return splitmix64(splitmix64(seed) ^ fnv1a(name));
}

struct SyntheticSignals::Impl {
  struct Channel {
    Rng rng;
    PinkNoise pink;
    Resonator alpha, theta;
    MuscleNoise muscle;
    double mainsPhase;
  };
  Impl(const SyntheticTruth& tr, double fs, std::uint64_t seed)
      : commonRng(deriveSeed(seed, "common")),
        alphaRng(deriveSeed(seed, "alpha")),
        thetaRng(deriveSeed(seed, "theta")),
        eyeRng(deriveSeed(seed, "eyeDrift")),
        common(fs),
        veogDrift(fs),
        heogDrift(fs),
        alpha(tr.alphaFreq, 1.8, fs),
        theta(tr.thetaFreq, 1.5, fs),
        alphaMod(0.03, fs, alphaRng.normal()),
        thetaMod(0.03, fs, thetaRng.normal()),
        blinks(deriveSeed(seed, "blinks"), tr.meanBlinkInterval),
        gaze(deriveSeed(seed, "gaze")),
        bursts(deriveSeed(seed, "emgBursts"), tr.meanBurstInterval),
        heart(deriveSeed(seed, "ecg"), tr.heartRate, tr.lfModulation, tr.hfModulation) {}

  // Members are initialised in this order, not in that of the constructor's list. The generators
  // must stay ahead of alphaMod and thetaMod, whose first values are drawn from them.
  Rng commonRng, alphaRng, thetaRng, eyeRng;
  PinkNoise common, veogDrift, heogDrift;
  Resonator alpha, theta;
  SlowNoise alphaMod, thetaMod;
  BlinkTrain blinks;
  Gaze gaze;
  BurstTrain bursts;
  HeartBeats heart;
  std::vector<Channel> ch;
  double mainsPhase0 = 0.0;
};

SyntheticSignals::SyntheticSignals(const std::vector<std::string>& typedNames, WorkloadState state,
                                   double sampleFreq, double mainsFreq, std::uint64_t seed)
    : fs_(sampleFreq) {
  // Written as a negated comparison so that NaN is refused too; isfinite then rules out infinity.
  if (!(sampleFreq > 0.0) || !std::isfinite(sampleFreq)) throw std::invalid_argument("sample rate must be positive");
  // The draws below are made in a fixed order, and their number does not depend on the state, so
  // one seed gives Low and High recordings the same underlying random values.
  Rng params(deriveSeed(seed, "parameters"));
  const bool low = state == WorkloadState::Low;
  truth_.state = state;
  truth_.mainsFreq = mainsFreq;
  // Low workload: strong posterior alpha, weak frontal theta, frequent blinks, slower
  // heart and more breathing-related variability. High workload: the reverse.
  truth_.alphaFreq = params.uniform(9.5, 10.8) + (low ? 0.0 : 0.2);
  truth_.thetaFreq = params.uniform(5.5, 6.5);
  truth_.alphaRms = (low ? 8.0 : 4.0) * params.uniform(0.9, 1.1);
  truth_.thetaRms = (low ? 2.5 : 6.0) * params.uniform(0.9, 1.1);
  truth_.backgroundRms = 12.0 * params.uniform(0.9, 1.1);
  truth_.meanBlinkInterval = low ? 3.5 : 5.0;
  truth_.meanBurstInterval = low ? 14.0 : 8.0;
  truth_.heartRate = (low ? 64.0 : 75.0) + params.uniform(-3.0, 3.0);
  truth_.lfModulation = 0.035;
  truth_.hfModulation = low ? 0.045 : 0.02;

  impl_ = std::make_unique<Impl>(truth_, fs_, seed);
  impl_->mainsPhase0 = params.uniform(0.0, kTwoPi);
  int emgIndex = 0;
  for (const auto& name : typedNames) {
    // Seeded by name alone, so a name listed twice gets the same noise twice.
    Rng rng(deriveSeed(seed, "channel:" + name));
    SyntheticChannel c = describeChannel(name, rng, emgIndex);
    if (c.kind == SyntheticChannel::Kind::EMG) ++emgIndex;
    // The small offset, at most 0.2 rad, keeps the hum nearly in phase across channels, yet not
    // identical.
    const double phase = rng.uniform(-0.2, 0.2);
    // channels_ and impl_->ch grow together; nextSample relies on index k meaning the same channel
    // in both.
    channels_.push_back(c);
    impl_->ch.push_back({std::move(rng), PinkNoise(fs_), Resonator(truth_.alphaFreq, 1.8, fs_),
                         Resonator(truth_.thetaFreq, 1.5, fs_), MuscleNoise(fs_), phase});
  }
  // Run the noise filters for 20 s so the recording starts in their steady state.
  const long long warm = static_cast<long long>(20.0 * fs_);
  auto& m = *impl_;
  for (long long i = 0; i < warm; ++i) {
    m.common.step(m.commonRng.normal());
    m.veogDrift.step(m.eyeRng.normal());
    m.heogDrift.step(m.eyeRng.normal());
    m.alpha.step(m.alphaRng.normal());
    m.theta.step(m.thetaRng.normal());
    for (auto& c : m.ch) {
      c.pink.step(c.rng.normal());
      c.alpha.step(c.rng.normal());
      c.theta.step(c.rng.normal());
      c.muscle.step(c.rng.normal());
    }
  }
}

// Defined here because the unique_ptr can delete Impl only where that type is complete.
SyntheticSignals::~SyntheticSignals() = default;

void SyntheticSignals::nextSample(std::span<double> out) {
  if (out.size() != channels_.size()) throw std::invalid_argument("one value per channel expected");
  auto& m = *impl_;
  // Computed from the sample count and not by adding up 1 / fs, so rounding errors do not build up
  // in long recordings.
  const double t = static_cast<double>(n_) / fs_;
  ++n_;
  const double commonBg = m.common.step(m.commonRng.normal());
  const double alphaShared = m.alpha.step(m.alphaRng.normal());
  const double thetaShared = m.theta.step(m.thetaRng.normal());
  // Slow changes of rhythm strength (mean square 1) so epochs of one state differ.
  const double aMod = std::exp(0.25 * m.alphaMod.step(m.alphaRng.normal()) - 0.0625);
  const double tMod = std::exp(0.25 * m.thetaMod.step(m.thetaRng.normal()) - 0.0625);
  double gazeH = 0.0, gazeV = 0.0;
  m.gaze.value(t, gazeH, gazeV);
  const double veog = gazeV + m.blinks.value(t) + 4.0 * m.veogDrift.step(m.eyeRng.normal());
  const double heog = gazeH + 3.0 * m.heogDrift.step(m.eyeRng.normal());
  const double burst = m.bursts.value(t);
  const double ecg = m.heart.value(t);
  const double mainsArg = kTwoPi * truth_.mainsFreq * t + m.mainsPhase0;

  // The squares of each pair of shares add up to 1, so mixing independent unit-variance sources
  // keeps unit variance. Two channels thus share 35% of their background variance and about 72% of
  // their rhythm variance.
  const double sharedShare = std::sqrt(0.35), ownShare = std::sqrt(0.65);
  const double rhythmShared = 0.85, rhythmOwn = std::sqrt(1.0 - 0.85 * 0.85);
  for (size_t k = 0; k < channels_.size(); ++k) {
    const SyntheticChannel& c = channels_[k];
    auto& s = m.ch[k];
    // These five draws come from one generator, so their order decides which noise gets which
    // value. They are made for all kinds, also where the switch does not use them.
    const double pink = s.pink.step(s.rng.normal());
    const double ownAlpha = s.alpha.step(s.rng.normal());
    const double ownTheta = s.theta.step(s.rng.normal());
    const double muscle = s.muscle.step(s.rng.normal());
    const double white = s.rng.normal();
    const double hum = c.mainsAmplitude * std::sin(mainsArg + s.mainsPhase);
    double v = 0.0;
    switch (c.kind) {
      case SyntheticChannel::Kind::EEG:
        // The muscle term is 0.5 uV RMS at rest. At T7, with a leak of 0.28, a 25 uV burst raises
        // it to 0.5 + 7 = 7.5 uV.
        v = truth_.backgroundRms * (sharedShare * commonBg + ownShare * pink) +
            c.alphaWeight * truth_.alphaRms * aMod * (rhythmShared * alphaShared + rhythmOwn * ownAlpha) +
            c.thetaWeight * truth_.thetaRms * tMod * (rhythmShared * thetaShared + rhythmOwn * ownTheta) +
            c.veogLeak * veog + c.heogLeak * heog + (0.5 + c.emgLeak * burst) * muscle + 0.0015 * ecg + hum +
            0.6 * white;
        break;
      case SyntheticChannel::Kind::EOG:
        v = c.veogLeak * veog + c.heogLeak * heog + 2.0 * pink + hum + 1.5 * white;
        break;
      case SyntheticChannel::Kind::EMG:
        v = (2.0 + c.emgLeak * burst) * muscle + hum + 0.6 * white;
        break;
      case SyntheticChannel::Kind::ECG:
        v = ecg + hum + 6.0 * white;
        break;
      case SyntheticChannel::Kind::Zero:
        v = 0.0;
        break;
    }
    out[k] = v;
  }
}

}  // namespace nimbrel
