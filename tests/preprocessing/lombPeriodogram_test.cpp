/*
 * Checks lomb on unevenly spaced beat times, from values of an independent reference to bit
 * equality with lombPortable. A test builds beat times and RR values, and run allocates
 * zero-filled output arrays, calls lomb and keeps the returned count beside them. Only that many
 * leading entries are results; the zeros behind them show whether anything else was written. Tests
 * that need a stop frequency, a wrong count or the second implementation call the functions
 * directly.
 */
#include "preprocessing/lombPeriodogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace nimbrel {
namespace {

// Both vectors keep their full room after the call, so loops over results must end at m and not at
// size().
struct Spectrum {
  std::vector<double> freqs, powers;
  long long m = 0;
};

// A room of 0 picks a default that grows with the input: 12 points give 64 * 12 = 768 entries, 5
// points give 64 * 8 = 512. No stop frequency is passed, so this yields the full grid that the
// early-stop test compares with.
Spectrum run(const std::vector<double>& x, const std::vector<double>& y, size_t room = 0) {
  Spectrum sp;
  if (room == 0) room = 64 * std::max<size_t>(8, x.size());
  sp.freqs.assign(room, 0.0);
  sp.powers.assign(room, 0.0);
  sp.m = lomb(x, y, sp.freqs, sp.powers, static_cast<long long>(x.size()));
  return sp;
}

// Beat times and RR intervals of a heart whose RR interval swings at `modFreq`.
void modulatedBeats(double modFreq, double seconds, std::vector<double>& x, std::vector<double>& y) {
  x.clear();
  y.clear();
  double t = 1.0;
  while (t < seconds) {
    // The interval comes from the swing at the previous beat and is stored with the time at which
    // it ends. It stays within 0.80 to 0.90 s, so the times rise strictly and the last one can lie
    // up to 0.9 s past `seconds`.
    const double rr = 0.85 + 0.05 * std::sin(2.0 * std::numbers::pi * modFreq * t);
    t += rr;
    x.push_back(t);
    y.push_back(rr);
  }
}

TEST(LombPeriodogram, MatchesAnIndependentReference) {
  std::vector<double> x, y;
  for (int j = 0; j < 12; ++j) {
    x.push_back(0.8 * j + 0.1 * std::sin(j) + 3.0);
    y.push_back(0.8 + 0.05 * std::sin(2 * std::numbers::pi * 0.1 * x.back()) + 0.02 * std::cos(1.7 * j));
  }
  const Spectrum sp = run(x, y);
  // scipy 1.10 signal.lombscargle(x, y, 2 pi f, precenter=True) / y.var() on the grid
  // f = k / (4 T), k = 1..24 (T = 8.7 s, so the grid ends above 0.5 Hz).
  ASSERT_EQ(sp.m, 24);
  const struct {
    int i;
    double f, p;
  } golden[] = {{0, 0.028735628949184768, 0.07985124946386861}, {1, 0.057471257898369536, 1.4270397167379492},
                {2, 0.0862068868475543, 4.752228657416878},     {5, 0.1724137736951086, 1.0157986229386915},
                {10, 0.31609191844103246, 0.6677261180302918},  {23, 0.6896550947804344, 0.4823282865030102}};
  // Index i holds k = i + 1, so i = 23 is 24 / (4 * 8.7) = 0.6897 Hz. The power tolerance is
  // relative because the golden powers range from 0.08 to 4.75.
  for (const auto& g : golden) {
    EXPECT_NEAR(sp.freqs[static_cast<size_t>(g.i)], g.f, 1e-12) << g.i;
    EXPECT_NEAR(sp.powers[static_cast<size_t>(g.i)], g.p, 1e-9 * g.p) << g.i;
  }
}

TEST(LombPeriodogram, PutsSlowRRSwingsInLowAndFastOnesInHighBand) {
  const struct {
    double modFreq;
    bool inLF;
  } cases[] = {{0.1, true}, {0.3, false}};
  for (const auto& c : cases) {
    std::vector<double> x, y;
    modulatedBeats(c.modFreq, 120.0, x, y);
    const Spectrum sp = run(x, y);
    ASSERT_GT(sp.m, 0);
    // Starting the peak at -1 lets the first power win even if it is zero.
    double lf = 0, hf = 0, peakF = 0, peakP = -1;
    for (long long i = 0; i < sp.m; ++i) {
      const double f = sp.freqs[static_cast<size_t>(i)], p = sp.powers[static_cast<size_t>(i)];
      if (i > 0) {
        EXPECT_GT(f, sp.freqs[static_cast<size_t>(i - 1)]);
      }
      // The bands are half-open, so a frequency of exactly 0.15 Hz counts in the high band alone.
      if (f >= 0.04 && f < 0.15) lf += p;
      if (f >= 0.15 && f < 0.4) hf += p;
      if (p > peakP) {
        peakP = p;
        peakF = f;
      }
    }
    EXPECT_GE(sp.freqs[static_cast<size_t>(sp.m - 1)], 0.5);
    // The beats span about 119 s, so a grid of k / (4 T) has steps of about 0.0021 Hz and the peak
    // may be off by four of them.
    EXPECT_NEAR(peakF, c.modFreq, 0.01);
    EXPECT_GT(c.inLF ? lf : hf, 10 * (c.inLF ? hf : lf)) << c.modFreq;
  }
}

TEST(LombPeriodogram, DegenerateInputsGiveNoOutputsAndNoNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Constant RR has no variance and equal times have no span. Dividing by either would put NaN or
  // infinity into the outputs, so such input must end with a count of 0.
  const struct {
    const char* what;
    std::vector<double> x, y;
  } cases[] = {
      {"one beat", {3.0}, {1.0}},
      {"constant RR", {1.0, 1.8, 2.6, 3.4, 4.2}, {0.8, 0.8, 0.8, 0.8, 0.8}},
      {"zero time span", {2.0, 2.0, 2.0}, {0.7, 0.9, 0.8}},
      {"NaN value", {1.0, 2.0, 3.0}, {0.7, nan, 0.8}},
      {"no points", {}, {}},
  };
  for (const auto& c : cases) {
    const Spectrum sp = run(c.x, c.y, 512);
    EXPECT_EQ(sp.m, 0) << c.what;
    // NaN never equals 0.0, so this one comparison catches both a stray write and a NaN.
    for (size_t i = 0; i < sp.freqs.size(); ++i) ASSERT_TRUE(sp.freqs[i] == 0.0 && sp.powers[i] == 0.0) << c.what;
  }
  // Two beats are enough, and give finite powers.
  const Spectrum two = run({1.0, 1.9}, {1.0, 0.9});
  ASSERT_GT(two.m, 0);
  for (long long i = 0; i < two.m; ++i) EXPECT_TRUE(std::isfinite(two.powers[static_cast<size_t>(i)]));
}

TEST(LombPeriodogram, OutputCountIsBoundedByTheArrays) {
  std::vector<double> x, y;
  modulatedBeats(0.1, 600.0, x, y);  // 10 minutes want 0.5 * 4 * 600 = 1200 outputs
  const Spectrum small = run(x, y, 100);
  EXPECT_EQ(small.m, 100);
  const Spectrum full = run(x, y);
  EXPECT_GE(full.m, 1200);
  // Cutting the output must not change the scaling: the 100 powers that fit equal the first 100 of
  // the longer run.
  for (long long i = 0; i < small.m; ++i)
    EXPECT_DOUBLE_EQ(small.powers[static_cast<size_t>(i)], full.powers[static_cast<size_t>(i)]);

  std::vector<double> f(64), p(64);
  EXPECT_THROW(lomb(x, y, f, p, static_cast<long long>(x.size()) + 1), std::invalid_argument);
  EXPECT_THROW(lomb(x, y, f, p, -1), std::invalid_argument);
}

TEST(LombPeriodogram, StoppingEarlyKeepsTheValuesItFills) {
  std::vector<double> x, y;
  modulatedBeats(0.1, 300.0, x, y);
  const Spectrum full = run(x, y);
  // A stop of 0.0 leaves one output, as the first frequency is already above it; that is why the
  // look at the entry before the last needs a count above 1. A stop of 1e9 is never reached and
  // gives the full grid.
  for (double stop : {0.0, 0.04, 0.4, 0.45, 1e9}) {
    Spectrum early;
    early.freqs.assign(full.freqs.size(), 0.0);
    early.powers.assign(full.powers.size(), 0.0);
    early.m = lomb(x, y, early.freqs, early.powers, static_cast<long long>(x.size()), stop);
    ASSERT_GT(early.m, 0) << stop;
    ASSERT_LE(early.m, full.m) << stop;
    // It ends on the first frequency above the stop, or where the full grid ends.
    if (early.m < full.m) {
      EXPECT_GT(early.freqs[static_cast<size_t>(early.m - 1)], stop);
      if (early.m > 1) {
        EXPECT_LE(early.freqs[static_cast<size_t>(early.m - 2)], stop);
      }
    }
    for (long long i = 0; i < early.m; ++i) {
      EXPECT_EQ(early.freqs[static_cast<size_t>(i)], full.freqs[static_cast<size_t>(i)]) << stop << " " << i;
      EXPECT_EQ(early.powers[static_cast<size_t>(i)], full.powers[static_cast<size_t>(i)]) << stop << " " << i;
    }
  }
}

TEST(LombPeriodogram, FastPathGivesThePortableBits) {
  // Point counts around the vector width and grids that end inside an eight-frequency
  // block, on irregular beats; both paths must agree to the bit.
  for (int n : {2, 3, 5, 8, 13, 64, 147}) {
    std::vector<double> x, y;
    double t = 2.0;
    for (int j = 0; j < n; ++j) {
      t += 0.6 + 0.3 * std::abs(std::sin(1.3 * j));
      x.push_back(t);
      y.push_back(0.7 + 0.1 * std::cos(0.9 * j) + 0.02 * j);
    }
    // With n = 2 the beats are 0.889 s apart, so the first frequency, 1 / (4 * 0.889) = 0.28 Hz,
    // is already past the stop of 0.011. Infinity runs the grid to its end.
    for (double stop : {0.011, 0.4, std::numeric_limits<double>::infinity()}) {
      const size_t room = 64 * 256;
      std::vector<double> f1(room), p1(room), f2(room), p2(room);
      const long long m1 = lomb(x, y, f1, p1, n, stop);
      const long long m2 = lombPortable(x, y, f2, p2, n, stop);
      ASSERT_EQ(m1, m2) << n << " " << stop;
      ASSERT_GT(m1, 0) << n << " " << stop;
      for (long long i = 0; i < m1; ++i) {
        const auto k = static_cast<size_t>(i);
        // Comparing bytes is stricter than ==, since it also tells 0.0 from -0.0.
        EXPECT_EQ(std::memcmp(&f1[k], &f2[k], sizeof(double)), 0) << n << " " << i;
        EXPECT_EQ(std::memcmp(&p1[k], &p2[k], sizeof(double)), 0) << n << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace nimbrel
