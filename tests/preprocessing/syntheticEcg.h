#pragma once
// A synthetic ECG with known beats: each beat is a sum of Gaussian P, Q, R, S and T
// waves, the RR intervals vary slowly and at random, and the trace carries white noise,
// mains hum and a breathing-like baseline drift. Values are in microvolts.
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace nimbrel::testing {

struct SyntheticEcg {
  std::vector<double> signal;  // one value per sample, sample i at time i / fs
  std::vector<double> beats;   // R-peak times in seconds
};

struct EcgShape {
  double rAmplitude = 1000.0;  // microvolts
  double noise = 50.0;         // white-noise standard deviation
  double drift = 500.0;        // baseline-drift amplitude
  double mains = 30.0;         // 50 Hz hum amplitude
};

inline SyntheticEcg makeSyntheticEcg(double fs, double seconds, double bpm, unsigned seed, EcgShape shape = {}) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  const auto n = static_cast<size_t>(seconds * fs);
  SyntheticEcg out;
  out.signal.assign(n, 0.0);
  const double meanRR = 60.0 / bpm;
  for (double t = 0.4; t < seconds;) {
    out.beats.push_back(t);
    const double rr = meanRR * (1.0 + 0.04 * std::sin(2.0 * std::numbers::pi * 0.1 * t) + 0.015 * gauss(rng));
    t += rr;
  }
  struct Wave {
    double offset, amplitude, width;
  };
  const double a = shape.rAmplitude;
  for (double tb : out.beats) {
    const double tWave = 0.3 * std::sqrt(meanRR);
    const Wave waves[] = {{-0.16 * std::sqrt(meanRR), 0.15 * a, 0.025},
                          {-0.025, -0.12 * a, 0.010},
                          {0.0, a, 0.010},
                          {0.03, -0.25 * a, 0.012},
                          {tWave, 0.3 * a, 0.04}};
    for (const Wave& w : waves) {
      const double centre = tb + w.offset;
      const auto first = static_cast<long long>(std::floor((centre - 5 * w.width) * fs));
      const auto last = static_cast<long long>(std::ceil((centre + 5 * w.width) * fs));
      for (long long i = std::max(0LL, first); i <= last && i < static_cast<long long>(n); ++i) {
        const double z = (static_cast<double>(i) / fs - centre) / w.width;
        out.signal[static_cast<size_t>(i)] += w.amplitude * std::exp(-0.5 * z * z);
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / fs;
    out.signal[i] += shape.noise * gauss(rng) + shape.mains * std::sin(2.0 * std::numbers::pi * 50.0 * t) +
                     shape.drift * (std::sin(2.0 * std::numbers::pi * 0.15 * t) +
                                    0.4 * std::sin(2.0 * std::numbers::pi * 0.33 * t + 1.0));
  }
  return out;
}

}  // namespace nimbrel::testing
