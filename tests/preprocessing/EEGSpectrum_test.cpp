// EEG spectra, band values, band features, the variance block and the spectral
// diagnostic files.
#include "preprocessing/EEGSpectrum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "config/fileUtil.h"
#include "config/getParams.h"
#include "config/iniParser.h"
#include "config/testFolder.h"

using namespace nimbrel;

namespace {

// A valid baseline that the tests alter one field at a time. An overlap of 0.5 is 128 samples, so
// five segments need 5 x 256 - 4 x 128 = 768 samples, the window size used with it below.
// Frequencies 1 to 30 give 30 bins, and the 72 band features bring a row to 102 columns.
EEGSpectrumSettings defaultSettings() {
  EEGSpectrumSettings s;
  s.nFFT = 256;
  s.FFToverlapPercentage = 0.5;
  s.FFTunits = "dB";
  s.startFreq = 1.0;
  s.endFreq = 30.0;
  s.df = 1.0;
  s.bands = {"theta", "alpha", "alpha1", "alpha2", "beta", "gamma", "TotalPower"};
  // Both ends of a band are bin numbers that belong to it: alpha {8, 12} sums five bins. Bands may
  // overlap, as alpha1 and alpha2 do with alpha.
  s.bandBins = {{"theta", {4, 7}},   {"alpha", {8, 12}},  {"alpha1", {8, 10}},     {"alpha2", {11, 12}},
                {"beta", {13, 30}}, {"gamma", {31, 40}}, {"TotalPower", {1, 40}}};
  return s;
}

// One row per channel: Gaussian noise plus a sine whose frequency grows with the row, so that no
// two channels share a spectrum. The seed repeats the matrix within one standard library, but
// normal_distribution may differ between libraries, so tests should compare against values
// computed from the matrix and not against stored numbers.
RowMatrix noise(Eigen::Index rows, Eigen::Index cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> d(0.0, 10.0);
  RowMatrix x(rows, cols);
  for (Eigen::Index r = 0; r < rows; ++r)
    for (Eigen::Index c = 0; c < cols; ++c) x(r, c) = d(gen) + 5.0 * std::sin(0.05 * static_cast<double>(c * (r + 1)));
  return x;
}

std::vector<std::string> names(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("c" + std::to_string(i));
  return out;
}

// Checks the window, segment step and normalisation of calcPSD against outside numbers. The signal
// puts a sine exactly on bin 10, a cosine halfway between bins 23 and 24 so that it leaks into
// both, and a slope and offset into the lowest bins.
TEST(EEGSpectrum, FiveSegmentPowerMatchesReference) {
  // Golden values: numpy.fft.rfft with scipy.signal.get_window('hamming', 148,
  // fftbins=False), five segments 111 apart, summed |X|^2 times (2 pi/(148*0.542))^2/5.
  const struct {
    int bin;
    double power;
  } golden[] = {{0, 389.48687365925332},        {1, 73.267281515433197},  {2, 0.013120471176211478},
                {9, 1.8003864267919845},        {10, 9.662249841832006},  {11, 1.7983527035996627},
                {23, 1.6221554662586066},       {24, 1.6246468006032753}, {50, 4.1584216241528244e-05},
                {74, 2.9565145750241654e-05}};
  EEGSpectrumSettings s = defaultSettings();
  s.nFFT = 148;
  s.FFToverlapPercentage = 0.25;
  s.startFreq = 0.0;
  // With this end frequency the bins stop before bin 3, and 3 + 72 = 75 just meets the 148 / 2 + 1
  // = 75 columns of the spectrum.
  s.endFreq = 2.0;
  s.bandBins["gamma"] = {31, 40};
  // 592 is the exact need of five segments: 5 x 148 - 4 x 37.
  EEGSpectrum sp(s, 592, names(1));
  EXPECT_EQ(sp.FFToverlap(), 37);
  RowMatrix x(1, 592);
  for (int t = 0; t < 592; ++t)
    x(0, t) = std::sin(2 * M_PI * 10 * t / 148.0) + 0.5 * std::cos(2 * M_PI * 23.5 * t / 148.0 + 0.3) + 0.01 * t - 0.2;
  const RowMatrix P = sp.calcPSD(x);
  ASSERT_EQ(P.cols(), 75);
  // The tolerance is relative for powers above 1 and an absolute 1e-10 below, so the tiny values
  // at bins 50 and 74 are not held to more digits than rounding allows.
  for (const auto& g : golden) EXPECT_NEAR(P(0, g.bin), g.power, 1e-10 * std::max(1.0, g.power)) << g.bin;
  // The window is the symmetric Hamming window.
  EXPECT_DOUBLE_EQ(sp.windowFunc()[0], 0.08);
  // The last sample equals the first only in the symmetric form; a periodic window would end above
  // 0.08.
  EXPECT_DOUBLE_EQ(sp.windowFunc()[147], 0.08);
}

// The Fourier transform is linear, so the transform of a difference is the difference of the
// transforms. This holds calcDerivedPSD to the plain route of forming each difference in time and
// transforming it.
TEST(EEGSpectrum, DerivedSpectraFromPlainTransformsEqualDirectOnes) {
  // One channel has no pairs, three have as many pairs as channels, and eight give 16 + 28 = 44
  // rows.
  for (int n : {1, 3, 8}) {
    EEGSpectrum sp(defaultSettings(), 768, names(n));
    const RowMatrix x = noise(n, 768, 7u + static_cast<unsigned>(n));
    const RowMatrix direct = sp.calcPSD(sp.calcDifferences(x));
    const RowMatrix fast = sp.calcDerivedPSD(x);
    ASSERT_EQ(fast.rows(), 2 * n + n * (n - 1) / 2);
    ASSERT_EQ(fast.cols(), 129);
    for (Eigen::Index r = 0; r < fast.rows(); ++r) {
      // Errors are measured against the row's largest power, because a small bin can lose relative
      // accuracy by cancellation. The floor keeps the scale above zero for the all-zero average
      // row of a single channel.
      const double scale = std::max(direct.row(r).maxCoeff(), 1e-300);
      EXPECT_LE((fast.row(r) - direct.row(r)).cwiseAbs().maxCoeff(), 1e-10 * scale) << "n " << n << " row " << r;
    }
    if (n == 1) {
      // The zero must be exact: the one-channel decibel test below expects minus infinity from it,
      // and a rounding residue would give a finite value.
      EXPECT_EQ(fast.row(1).cwiseAbs().maxCoeff(), 0.0);  // a channel minus its own mean
    }
  }
}

TEST(EEGSpectrum, SegmentPowersFastPathGivesThePortableBits) {
  // Bin counts around the vector width, one and five segments, plain rows and
  // differences, with zeros of both signs, infinities and NaN among the values.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  const double specials[] = {0.0, -0.0, std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(), 1e-310, -1e300};
  for (long long nb : {1LL, 3LL, 4LL, 7LL, 129LL})
    for (long long S : {1LL, 5LL}) {
      std::vector<std::complex<double>> A(static_cast<size_t>(S * nb)), B(A.size());
      for (size_t i = 0; i < A.size(); ++i) {
        A[i] = {u(rng), u(rng)};
        B[i] = {u(rng), u(rng)};
        // The two indices step differently, so real and imaginary parts meet in varied pairs: i =
        // 2 gives (infinity, 0.0), i = 17 gives (-1e300, NaN). Squaring -1e300 overflows, and
        // 1e-310 is subnormal.
        if (i % 5 == 2) A[i] = {specials[i % 6], specials[(i / 5) % 6]};
        // Equal entries make a finite difference exactly zero. Some indices, such as 17, meet both
        // conditions, so special values are also subtracted from themselves; this line must follow
        // the one above for that.
        if (i % 7 == 3) B[i] = A[i];
      }
      for (bool diff : {false, true}) {
        std::vector<double> fast(static_cast<size_t>(nb)), portable(fast.size());
        // A null second array asks for the powers of A alone; otherwise the powers of A - B are
        // summed over the S segments.
        EEGSpectrum::segmentPowers(A.data(), diff ? B.data() : nullptr, S, nb, fast.data());
        EEGSpectrum::segmentPowers(A.data(), diff ? B.data() : nullptr, S, nb, portable.data(), false);
        // Bytes are compared because == would fail on equal NaNs and would let 0.0 pass for -0.0.
        EXPECT_EQ(std::memcmp(fast.data(), portable.data(), fast.size() * sizeof(double)), 0)
            << nb << " " << S << " " << diff;
      }
    }
}

// Row order is a contract: the plain channels, each channel minus the average, then the pairs with
// the lower index first. The feature and variance tests find their rows by it.
TEST(EEGSpectrum, DerivedChannelOrder) {
  EEGSpectrum sp(defaultSettings(), 768, names(3));
  EXPECT_EQ(sp.diffChannels(), (std::vector<std::string>{"c0", "c1", "c2", "c0-avg", "c1-avg", "c2-avg", "c0-c1",
                                                         "c0-c2", "c1-c2"}));
  RowMatrix x(3, 2);
  // Filled row by row, so c0 is 1, 2, c1 is 4, 8 and c2 is 16, 32. The average includes the
  // channel itself: 21 / 3 = 7 and 42 / 3 = 14. Whole numbers allow the exact comparison below.
  x << 1, 2, 4, 8, 16, 32;
  const RowMatrix d = sp.calcDifferences(x);
  RowMatrix expected(9, 2);
  expected << 1, 2, 4, 8, 16, 32, 1 - 7.0, 2 - 14.0, 4 - 7.0, 8 - 14.0, 16 - 7.0, 32 - 14.0, -3, -6, -15, -30, -12,
      -24;
  EXPECT_EQ(d, expected);
}

// Fixes the index of each band feature: 7 band values and 5 ratios, then 3 x 8 ratios over single
// bands, then 6 x 6 over sums and differences, 72 in all. Reordering them would change the meaning
// of stored columns without changing their count.
TEST(EEGSpectrum, BandFeatureTable) {
  // The values keep a, b and t distinct, so no difference in a denominator is zero, and make most
  // swapped operands show.
  const double a = 2, a1 = 1.5, a2 = 0.5, b = 3, g = 7, t = 5, T = 20;
  // Written out from the feature table, in index order.
  const double expected[72] = {
      a, a1, a2, b, g, t, T, a1 / a2, a / T, b / T, g / T, t / T,
      // a over b, t, a+b, a-b, a+t, a-t, b+t, b-t
      a / b, a / t, a / (a + b), a / (a - b), a / (a + t), a / (a - t), a / (b + t), a / (b - t),
      // b over a, t, ...
      b / a, b / t, b / (a + b), b / (a - b), b / (a + t), b / (a - t), b / (b + t), b / (b - t),
      // t over a, b, ...
      t / a, t / b, t / (a + b), t / (a - b), t / (a + t), t / (a - t), t / (b + t), t / (b - t),
      // a+b over t, a-b, a+t, a-t, b+t, b-t
      (a + b) / t, (a + b) / (a - b), (a + b) / (a + t), (a + b) / (a - t), (a + b) / (b + t), (a + b) / (b - t),
      // a-b over t, a+b, a+t, a-t, b+t, b-t
      (a - b) / t, (a - b) / (a + b), (a - b) / (a + t), (a - b) / (a - t), (a - b) / (b + t), (a - b) / (b - t),
      // a+t over b, a+b, a-b, a-t, b+t, b-t
      (a + t) / b, (a + t) / (a + b), (a + t) / (a - b), (a + t) / (a - t), (a + t) / (b + t), (a + t) / (b - t),
      // a-t over b, a+b, a-b, a+t, b+t, b-t
      (a - t) / b, (a - t) / (a + b), (a - t) / (a - b), (a - t) / (a + t), (a - t) / (b + t), (a - t) / (b - t),
      // b+t over a, a+b, a-b, a+t, a-t, b-t
      (b + t) / a, (b + t) / (a + b), (b + t) / (a - b), (b + t) / (a + t), (b + t) / (a - t), (b + t) / (b - t),
      // b-t over a, a+b, a-b, a+t, a-t, b+t
      (b - t) / a, (b - t) / (a + b), (b - t) / (a - b), (b - t) / (a + t), (b - t) / (a - t), (b - t) / (b + t)};
  double out[72];
  EEGSpectrum::bandFeatureRow(a, a1, a2, b, g, t, T, out);
  for (int i = 0; i < 72; ++i) EXPECT_DOUBLE_EQ(out[i], expected[i]) << i << " " << bandNames()[static_cast<size_t>(i)];
  EXPECT_EQ(EEGSpectrum::calcBandFeatures(), 72);

  // Zero denominators are left as IEEE gives them.
  EEGSpectrum::bandFeatureRow(1, 1, 0, 1, 1, 0, 0, out);
  // isinf takes either sign; here 1 / 0 comes from a2 = 0, and at index 15 from a = b.
  EXPECT_TRUE(std::isinf(out[7]));   // a1 / a2
  EXPECT_TRUE(std::isinf(out[15]));  // a / (a - b)
  EXPECT_TRUE(std::isnan(out[42]));  // (a - b) / t is 0 / 0
}

TEST(EEGSpectrum, BandValuesSumsAveragesAndUnits) {
  EEGSpectrumSettings s = defaultSettings();
  s.FFTunits = "square";
  // The range names 21 bins, 120 to 140, of which only 120 to 128 exist, which is nine.
  s.bandBins["gamma"] = {120, 140};  // reaches past the last bin (128)
  RowMatrix spec = RowMatrix::Zero(2, 129);
  for (int k = 0; k < 129; ++k) {
    // Row 0 holds its own bin number, so a range off by one changes the sum; row 1 holds ones, so
    // its sum counts the bins used. One channel has two derived rows, which is why spec has two.
    spec(0, k) = k;
    spec(1, k) = 1.0;
  }
  {
    EEGSpectrum sp(s, 768, names(1));
    const BandValues v = sp.calcBands(spec);
    EXPECT_DOUBLE_EQ(v.at("alpha")[0], 8 + 9 + 10 + 11 + 12);  // bins 8..12, both ends included
    EXPECT_DOUBLE_EQ(v.at("alpha")[1], 5.0);
    EXPECT_DOUBLE_EQ(v.at("gamma")[1], 9.0);  // 120..128 only
  }
  s.averageBandPower = true;
  {
    EEGSpectrum sp(s, 768, names(1));
    const BandValues v = sp.calcBands(spec);
    EXPECT_DOUBLE_EQ(v.at("alpha")[0], 10.0);
    EXPECT_DOUBLE_EQ(v.at("gamma")[1], 9.0 / 21.0);  // divided by the whole range
  }
  // Back to sums, so that alpha of row 0 is 50 again for the unit table.
  s.averageBandPower = false;
  const struct {
    const char* units;
    double alpha;  // band value of row 0 (power 50)
  } units[] = {{"dB", 10 * std::log10(50.0)}, {"linear", std::sqrt(50.0)}, {"square", 50.0}, {"volts", 50.0}};
  // An unknown unit such as "volts" leaves the power as it is.
  for (const auto& u : units) {
    s.FFTunits = u.units;
    EEGSpectrum sp(s, 768, names(1));
    EXPECT_DOUBLE_EQ(sp.calcBands(spec).at("alpha")[0], u.alpha) << u.units;
  }
  EXPECT_EQ(EEGSpectrum::convertPower(0.0, "dB"), -std::numeric_limits<double>::infinity());
  // pairAmplitude undoes the unit and returns the root of the power: 16 gives 4, and 20 dB is a
  // power of 100 and gives 10. A linear value is already a root and passes unchanged, while an
  // unknown unit gives 0.
  EXPECT_DOUBLE_EQ(EEGSpectrum::pairAmplitude(16.0, "square"), 4.0);
  EXPECT_DOUBLE_EQ(EEGSpectrum::pairAmplitude(20.0, "dB"), 10.0);
  EXPECT_DOUBLE_EQ(EEGSpectrum::pairAmplitude(4.0, "linear"), 4.0);
  EXPECT_DOUBLE_EQ(EEGSpectrum::pairAmplitude(4.0, "volts"), 0.0);
}

TEST(EEGSpectrum, EpochFeatureBlockAndVarianceBlock) {
  const int n = 3;
  const RowMatrix x = noise(n, 768, 42);
  EEGSpectrumSettings s = defaultSettings();
  s.FFTunits = "square";
  EEGSpectrum sq(s, 768, names(n));
  // Power before any unit conversion, the reference for all three units below.
  const RowMatrix power = sq.calcDerivedPSD(x);
  const EEGEpochFeatures squareOut = sq.spectralFeatures(x);
  const long long nb = sq.nBins();
  ASSERT_EQ(nb, 102);
  // Nine derived rows laid end to end, so row r starts at r * nb.
  ASSERT_EQ(squareOut.features.size(), 9 * nb);
  // Three standard deviations of the plain channels, then three pair amplitudes.
  ASSERT_EQ(squareOut.variance.size(), 6);

  // Population standard deviations of the plain channels.
  for (int c = 0; c < n; ++c) {
    const double mean = x.row(c).mean();
    double ss = 0;
    for (Eigen::Index k = 0; k < 768; ++k) ss += (x(c, k) - mean) * (x(c, k) - mean);
    EXPECT_NEAR(squareOut.variance[c], std::sqrt(ss / 768.0), 1e-12);
  }

  s.FFTunits = "dB";
  EEGSpectrum db(s, 768, names(n));
  const EEGEpochFeatures dbOut = db.spectralFeatures(x);
  s.FFTunits = "linear";
  EEGSpectrum lin(s, 768, names(n));
  const EEGEpochFeatures linOut = lin.spectralFeatures(x);
  for (int r = 0; r < 9; ++r) {
    for (int k = 0; k < 30; ++k) {
      // Column k of the features is bin 1 + k, since startFreq 1 makes bin 1 the first.
      const double p = power(r, 1 + k);
      EXPECT_DOUBLE_EQ(squareOut.features[r * nb + k], p);
      EXPECT_DOUBLE_EQ(dbOut.features[r * nb + k], 10 * std::log10(p));
      EXPECT_DOUBLE_EQ(linOut.features[r * nb + k], std::sqrt(p));
    }
    // Band features follow the bins; their values are converted once, before the ratios.
    double alpha = 0, total = 0;
    // The bins are summed as power and only the sum is converted; converting each bin first would
    // give another value.
    for (int k = 8; k <= 12; ++k) alpha += power(r, k);
    for (int k = 1; k <= 40; ++k) total += power(r, k);
    EXPECT_DOUBLE_EQ(dbOut.features[r * nb + 30], 10 * std::log10(alpha));
    EXPECT_DOUBLE_EQ(dbOut.features[r * nb + 30 + 6], 10 * std::log10(total));
    // Offset 8 after the bins is alpha / TotalPower. In linear units it is a ratio of roots, not
    // the root taken of some other ratio form.
    EXPECT_DOUBLE_EQ(linOut.features[r * nb + 30 + 8], std::sqrt(alpha) / std::sqrt(total));
  }
  // The pair amplitude is the square root of the pair's TotalPower in every unit.
  for (int p = 0; p < 3; ++p) {
    double total = 0;
    // The pairs start at row 6, after three plain and three average rows.
    for (int k = 1; k <= 40; ++k) total += power(6 + p, k);
    EXPECT_NEAR(squareOut.variance[3 + p], std::sqrt(total), 1e-9 * std::sqrt(total));
    EXPECT_NEAR(dbOut.variance[3 + p], std::sqrt(total), 1e-9 * std::sqrt(total));
    EXPECT_NEAR(linOut.variance[3 + p], std::sqrt(total), 1e-9 * std::sqrt(total));
    // Exact equality, since the unit plays no part in the standard deviations.
    EXPECT_EQ(dbOut.variance[p], squareOut.variance[p]);
  }
}

// The average of one channel is the channel itself, so its second row has zero power. The test
// pins that the infinities and NaN reach the features unreplaced.
TEST(EEGSpectrum, OneChannelAvgRowIsMinusInfinityInDecibels) {
  EEGSpectrum sp(defaultSettings(), 768, names(1));
  const EEGEpochFeatures out = sp.spectralFeatures(noise(1, 768, 3));
  const long long nb = sp.nBins();
  ASSERT_EQ(out.features.size(), 2 * nb);
  ASSERT_EQ(out.variance.size(), 1);
  EXPECT_EQ(out.features[nb], -std::numeric_limits<double>::infinity());       // first bin
  EXPECT_EQ(out.features[nb + 30], -std::numeric_limits<double>::infinity());  // alpha
  // Minus infinity divided by minus infinity is NaN.
  EXPECT_TRUE(std::isnan(out.features[nb + 30 + 8]));                          // alpha / TotalPower
  EXPECT_TRUE(std::isfinite(out.features[0]));
}

// Each case breaks one limit of a valid setting and expects the constructor to throw with a
// message naming the culprit. A quarter overlap is 64 samples, so 5 x 256 - 4 x 64 = 1024; an
// endFreq of 57 gives 58 + 72 = 130 columns, one more than the 129 available.
TEST(EEGSpectrum, SettingsOutsideTheirLimitsAreRefused) {
  const struct {
    const char* what;
    void (*change)(EEGSpectrumSettings&);
    long long window;
    const char* message;
  } cases[] = {
      {"five segments with a quarter overlap need 1024 samples",
       [](EEGSpectrumSettings& s) { s.FFToverlapPercentage = 0.25; }, 768, "need 1024 samples"},
      {"bins and band features beyond the spectrum", [](EEGSpectrumSettings& s) { s.endFreq = 57.0; }, 768,
       "nFFT 256 gives 129"},
      {"band end before its start", [](EEGSpectrumSettings& s) { s.bandBins["beta"] = {13, 12}; }, 768,
       "betaEnd lies before betaStart"},
      {"a required band missing",
       [](EEGSpectrumSettings& s) {
         // theta is first in the list. It leaves both the list and the ranges, so the complaint is
         // about the missing band and not about a mismatch of the two.
         s.bands.erase(s.bands.begin());
         s.bandBins.erase("theta");
       },
       768, "must contain theta"},
      {"layout columns disagree", [](EEGSpectrumSettings& s) { s.columnsPerEEGFeature = 112; }, 768,
       "columnsPerEEGFeature is 112"},
      {"overlap of a whole segment", [](EEGSpectrumSettings& s) { s.FFToverlapPercentage = 1.0; }, 5000,
       "FFToverlapPercentage"},
      {"non-positive df", [](EEGSpectrumSettings& s) { s.df = 0.0; }, 768, "df"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so one broken setting cannot cause the next refusal.
    EEGSpectrumSettings s = defaultSettings();
    c.change(s);
    try {
      EEGSpectrum sp(s, c.window, names(2));
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("PreprocessEEG: ", 0), 0u);
    }
  }
  // The limits exactly met: 5 x 256 - 4 x 128 = 768 samples and 31 + 72 <= 129 columns.
  EEGSpectrumSettings ok = defaultSettings();
  ok.columnsPerEEGFeature = 102;
  EXPECT_NO_THROW(EEGSpectrum(ok, 768, names(2)));
  ok.endFreq = 56.0;  // lastBin 57: 57 + 72 = 129
  // The expected count must go: 56 bins and 72 features make 128 columns, and the 102 set above
  // would be refused.
  ok.columnsPerEEGFeature.reset();
  EXPECT_NO_THROW(EEGSpectrum(ok, 768, names(2)));

  // A window of the wrong size at run time is an error, not a read out of bounds.
  EEGSpectrum sp(defaultSettings(), 768, names(2));
  EXPECT_THROW(sp.spectralFeatures(noise(2, 700, 1)), std::invalid_argument);
  EXPECT_THROW(sp.spectralFeatures(noise(3, 768, 1)), std::invalid_argument);
}

TEST(EEGSpectrum, SettingsAreReadFromTheIni) {
  nimbrel::testing::TempFolder t;
  t.write("N_defaults.ini",
          "[fft]\nFFToverlapPercentage = 0.5\nFFTunits = linear\nstartFreq = 1.0\nendFreq = 30.0\ndf = 1.0\n"
          "[bands]\nbands = theta,alpha,alpha1,alpha2,beta,gamma,TotalPower,delta\naverageBandPower = 1\n"
          "thetaStart = 4\nthetaEnd = 7\nalphaStart = 8\nalphaEnd = 12\nalpha1Start = 8\nalpha1End = 10\n"
          "alpha2Start = 11\nalpha2End = 12\nbetaStart = 13\nbetaEnd = 30\ngammaStart = 31\ngammaEnd = 40\n"
          "TotalPowerStart = 1\nTotalPowerEnd = 40\ndeltaStart = 1\ndeltaEnd = 3\n"
          "[epochVectors]\ncolumnsPerEEGFeature = 102\n");
  iniParser ip(t.file("N.ini"), t.dir());
  // The transform length is passed in by the caller; the ini text here has no such key.
  const EEGSpectrumSettings s = EEGSpectrumSettings::read(ip, 256);
  EXPECT_EQ(s.FFTunits, "linear");
  EXPECT_TRUE(s.averageBandPower);
  // delta is an extra band beyond the seven required. It is read and kept but adds no columns, so
  // the count of 102 still holds when sp is built.
  EXPECT_EQ(s.bandBins.at("delta"), (std::pair<long long, long long>{1, 3}));
  EXPECT_EQ(s.columnsPerEEGFeature, 102);
  EEGSpectrum sp(s, 768, names(2));
  EXPECT_EQ(sp.firstBin(), 1);
  // lastBin is one past the last bin used: endFreq 30 gives 31.
  EXPECT_EQ(sp.lastBin(), 31);
  // TotalPower is the seventh band feature, so it sits at lastBin + 6 = 37. Counted from the first
  // bin, that is column 36 of a feature row.
  EXPECT_EQ(sp.totalPowerBin(), 37);
  EXPECT_EQ(sp.FFToverlap(), 128);
  EXPECT_DOUBLE_EQ(sp.fftNorm(), std::pow(2 * M_PI / (256 * 0.542), 2) / 5);
}

TEST(EEGSpectrum, DiagnosticFilesStayInTheirFolder) {
  nimbrel::testing::TempFolder t;
  const std::string diag = t.dir() + "diag/";
  EEGSpectrumSettings s = defaultSettings();
  s.startFreq = 1.3;  // the header counts from startFreq itself
  EEGSpectrum sp(s, 768, names(2));
  // The name holds a path step upwards. Its three characters "../" become underscores in the file
  // names, so the output cannot leave diag.
  sp.openDiagnostics(diag, "../zev_rec.csv", true, true, "c0-c1");
  EXPECT_TRUE(sp.writingDifferences());
  EXPECT_TRUE(sp.writingSpectrum());
  const RowMatrix x = noise(2, 768, 5);
  const EEGEpochFeatures f = sp.spectralFeatures(x);
  // A second epoch, so the row counts below show that epochs are appended under one header.
  sp.spectralFeatures(x);
  // Nothing under the final names until the run ends.
  EXPECT_FALSE(std::filesystem::exists(diag + "EEGDifferences____zev_rec.csv"));
  // Closing gives the files their final names; reading them earlier would find nothing.
  sp.closeFiles();

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(diag)) files.push_back(e.path().filename().string());
  // Directory iteration has no fixed order.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"EEGDifferences____zev_rec.csv", "EEGSpectrum_c0-c1____zev_rec.csv"}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.dir()), {}), 1);  // only diag/

  const std::string diffText = readFileText(diag + "EEGDifferences____zev_rec.csv");
  EXPECT_EQ(diffText.substr(0, diffText.find('\n')), "c0,c1,c0-avg,c1-avg,c0-c1");
  EXPECT_EQ(std::count(diffText.begin(), diffText.end(), '\n'), 1 + 2 * 768);

  const std::string specText = readFileText(diag + "EEGSpectrum_c0-c1____zev_rec.csv");
  const std::string header = specText.substr(0, specText.find('\n'));
  EXPECT_EQ(header.rfind("1.3,2.3,3.3,", 0), 0u);
  EXPECT_EQ(splitMontage(header).size(), 102u);
  // The header and one row for each of the two epochs.
  EXPECT_EQ(std::count(specText.begin(), specText.end(), '\n'), 3);
  // The spectrum row holds power (before the conversion to dB) then the band features.
  const std::string row = specText.substr(header.size() + 1, specText.find('\n', header.size() + 1) - header.size() - 1);
  const auto fields = splitMontage(row);
  ASSERT_EQ(fields.size(), 102u);
  const double p1 = std::stod(fields[0]);
  // Row 4 of the features is c0-c1, the fifth derived channel of two inputs. The tolerance leaves
  // room for the digits lost in the text.
  EXPECT_NEAR(10 * std::log10(p1), f.features[4 * 102], 1e-4);
  // Field 30 is alpha, already in decibels, so unlike the bins it is compared without a
  // conversion.
  EXPECT_NEAR(std::stod(fields[30]), f.features[4 * 102 + 30], 1e-5);

  // A channel that is not a derived channel: no spectrum file.
  EEGSpectrum other(defaultSettings(), 768, names(2));
  other.openDiagnostics(t.dir() + "diag2/", "b.csv", false, true, "nope");
  EXPECT_FALSE(other.writingSpectrum());
  other.closeFiles();
}

}  // namespace

namespace {

// Guards the shipped ini as a whole: a change to the epoch length, overlap, bands or column count
// must still fit at each listed sample rate, or the constructor throws.
TEST(EEGSpectrum, ShippedSettingsKeepTheLimitsAtEveryRate) {
  const iniParser ip(std::string(NIMBREL_SOURCE_DIR) + "/resources/Nimbrel.ini", "/nonexistent/");
  for (double rate : ip.getFloatList("channels", "validSampleFreqs")) {
    // A nonzero switch ties the transform length to the rate, which keeps bins 1 Hz apart for
    // whole rates; otherwise the fixed length is used.
    const long long nFFT = ip.getInt("fft", "set_nFFT_equalToSampleFreq") != 0 ? std::llround(rate)
                                                                              : ip.getInt("fft", "nFFT");
    // The cast drops any fraction of a sample, so an epoch is never longer than its stated length.
    const auto epoch = static_cast<long long>(ip.getFloat("fft", "epochLength") * rate);
    const EEGSpectrumSettings s = EEGSpectrumSettings::read(ip, nFFT);
    // Without a column count in the ini, the constructor would have nothing to compare its own
    // count with.
    ASSERT_TRUE(s.columnsPerEEGFeature.has_value());
    EXPECT_NO_THROW(EEGSpectrum(s, epoch, names(2))) << rate;
  }
}

}  // namespace
