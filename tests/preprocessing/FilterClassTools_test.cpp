// The helper's further operations, against numbers from scipy 1.10.1 (scipy.signal.remez,
// lfilter and savgol_coeffs, run once on this machine) and hand calculations.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "config/fileUtil.h"
#include "config/testFolder.h"
#include "preprocessing/FilterClass.h"

namespace nimbrel {
namespace {

// The Map only views v, but returning a VectorXd copies the values, so a temporary list may be
// passed in.
Eigen::VectorXd vec(const std::vector<double>& v) { return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size())); }

// The tolerance is absolute. A failed ASSERT_EQ leaves this helper, not the calling test, and
// keeps the loop from reading past the end of want.
void expectNear(const Eigen::VectorXd& got, const std::vector<double>& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), static_cast<Eigen::Index>(want.size())) << what;
  for (Eigen::Index i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[static_cast<size_t>(i)], tol) << what << " [" << i << "]";
}

// x[k] = sin(0.3 k) + 0.5 ((7k mod 5) - 2), k = 0 .. 15.
const std::vector<double> kSignal = {-1.0, 0.2955202066613396, 1.5646424733950353, 0.2833269096274834, 1.4320390859672263, -0.0025050133959455545, 0.9738476308781954, 1.8632093666488738, 0.17546318055115095, 0.9273798802338302, -0.8588799919401328, -0.15774569414324824, 0.5574795567051479, -1.1877661591839739, -0.3715757724135881, -1.977530117665097};
// sum(b) = 0.6 and sum(a) = 0.75, so a constant input is passed with gain 0.8.
const CoefPair kPair{{0.2, 0.3, 0.1}, {1.0, -0.5, 0.25}};

// Each design is checked twice: its coefficients against the reference, then its error curve for
// the equal ripple that marks a minimax solution. The second check does not depend on the
// reference numbers.
TEST(FilteringTools, EquirippleDesignMatchesScipyRemez) {
  // scipy.signal.remez(numtaps, bands, desired, fs=256)
  const struct {
    const char* name;
    int taps;
    // edges holds two frequencies in Hz per band and gains one value per band, so edges is twice
    // as long.
    std::vector<double> edges, gains, want;
  } cases[] = {
      {"low-pass, 21 taps", 21, {0, 25.6, 51.2, 128}, {1, 0}, {-0.0024134606762535762, 0.011007597679005969, 0.01621018603146823, 0.007550986878829829, -0.01952976669310047, -0.04651412308344906, -0.03852398641699546, 0.029213113951404867, 0.14416117167922798, 0.2545456223331162, 0.30019171215130663, 0.2545456223331162, 0.14416117167922798, 0.029213113951404867, -0.03852398641699546, -0.04651412308344906, -0.01952976669310047, 0.007550986878829829, 0.01621018603146823, 0.011007597679005969, -0.0024134606762535762}},
      {"low-pass, 20 taps", 20, {0, 25.6, 51.2, 128}, {1, 0}, {0.001544478656619038, 0.016236534775597843, 0.013444407673051936, -0.004692517659017645, -0.03511243702739351, -0.04862441666603467, -0.01178785618938311, 0.08368340398919075, 0.20382728435001743, 0.28770902247766406, 0.28770902247766406, 0.20382728435001743, 0.08368340398919075, -0.01178785618938311, -0.04862441666603467, -0.03511243702739351, -0.004692517659017645, 0.013444407673051936, 0.016236534775597843, 0.001544478656619038}},
      {"band-pass, 31 taps", 31, {0, 25.6, 51.2, 76.8, 102.4, 128}, {0, 1, 0}, {-4.224357791061046e-06, -0.00360663822877882, 2.283614583716576e-06, 0.011444814298331631, 5.367568105406345e-06, 0.0021267056777526695, -6.628141216353347e-06, -0.042699354194530616, 7.290577629890006e-07, 0.04265511542969778, 4.224357791164815e-06, 0.08410960231241776, -3.0126723465454645e-06, -0.2911774982588791, 1.2605731109396366e-06, 0.39610960932362443, 1.2605731109396366e-06, -0.2911774982588791, -3.0126723465454645e-06, 0.08410960231241776, 4.224357791164815e-06, 0.04265511542969778, 7.290577629890006e-07, -0.042699354194530616, -6.628141216353347e-06, 0.0021267056777526695, 5.367568105406345e-06, 0.011444814298331631, 2.283614583716576e-06, -0.00360663822877882, -4.224357791061046e-06}},
  };
  Filtering f(256.0);
  for (const auto& c : cases) {
    const auto h = f.designFIR(c.taps, c.edges, c.gains);
    expectNear(vec(h), c.want, 1e-6, c.name);
    // Converged: the error of the amplitude reaches its largest magnitude, with alternating
    // signs, at least (taps + 1) / 2 + 1 times over the bands (the alternation theorem for
    // one cosine sum of (taps + 1) / 2 terms), on a grid far finer than the design's; equal
    // within 2 %, as the design grid leaves it.
    std::vector<double> f0, e;
    // Centre of symmetry of the taps. For 20 taps it is 9.5, between two samples; the cosine sum
    // below still gives the real amplitude because the taps are symmetric about it.
    const double M = (c.taps - 1) / 2.0;
    for (std::size_t b = 0; b < c.gains.size(); ++b) {
      // Converts to cycles per sample, 25.6 / 256 = 0.1. The gap between two bands is not sampled,
      // as the design leaves the error free there.
      const double lo = c.edges[2 * b] / 256.0, hi = c.edges[2 * b + 1] / 256.0;
      for (int k = 0; k <= 4000; ++k) {
        const double fr = lo + (hi - lo) * k / 4000.0;
        double a = 0.0;
        for (int n = 0; n < c.taps; ++n) a += h[static_cast<std::size_t>(n)] * std::cos(2.0 * M_PI * fr * (n - M));
        f0.push_back(fr);
        // The error keeps its sign, since the alternation is counted from it.
        e.push_back(a - c.gains[b]);
      }
    }
    double peak = 0.0;
    for (double v : e) peak = std::max(peak, std::abs(v));
    int alternations = 0, lastSign = 0;
    for (std::size_t k = 0; k < e.size(); ++k) {
      // The tests on k come first so that k - 1 and k + 1 stay in range. A band's end shows as a
      // repeated frequency or a jump above 0.01: steps inside a band are at most 0.3 / 4000 =
      // 0.000075, while the bands lie 0.1 apart. Ends qualify because the error can peak there
      // without a local maximum.
      const bool edge = k == 0 || k + 1 == e.size() || f0[k - 1] == f0[k] || f0[k + 1] == f0[k] ||
                        std::abs(f0[k + 1] - f0[k]) > 0.01 || std::abs(f0[k] - f0[k - 1]) > 0.01;
      const bool extremum = edge || (std::abs(e[k]) >= std::abs(e[k - 1]) && std::abs(e[k]) >= std::abs(e[k + 1]));
      if (!extremum || std::abs(e[k]) < 0.98 * peak) continue;
      const int sign = e[k] > 0 ? 1 : -1;
      // Neighbouring peaks of one sign count once, so a flat top sampled at several points adds
      // nothing.
      if (sign != lastSign) ++alternations;
      lastSign = sign;
    }
    // Integer division serves odd and even lengths: 21 taps need 12 alternations, 20 need 11 and
    // 31 need 17.
    EXPECT_GE(alternations, (c.taps + 1) / 2 + 1) << c.name << ": the ripple is not equal, peak " << peak;
  }
  EXPECT_THROW(f.designFIR(21, {0, 30, 20, 128}, {1, 0}), std::invalid_argument);   // edges go back
  EXPECT_THROW(f.designFIR(21, {0, 25, 50, 200}, {1, 0}), std::invalid_argument);   // beyond fs/2
  EXPECT_THROW(f.designFIR(21, {0, 25, 50, 128}, {1}), std::invalid_argument);      // a gain short
  EXPECT_THROW(f.designFIR(2, {0, 25, 50, 128}, {1, 0}), std::invalid_argument);
}

// filter() treats a whole signal at once, while contFilter() keeps its state between calls.
// setupContFilter() has to come first, since it fixes the pair, the axis and the number of
// signals.
TEST(FilteringTools, ZeroPhaseAndCarriedStateFiltering) {
  Filtering f(256.0);
  // Forward, reversed, forward, reversed: lfilter twice, as scipy gives it.
  expectNear(f.filter(vec(kSignal), kPair), {-0.17014153821579456, 0.16523923186685582, 0.5144240971330285, 0.6050993618562378, 0.5144093864177028, 0.4909824734877606, 0.6312481916608867, 0.7178259101942239, 0.5373669883519173, 0.19310857480953886, -0.06301974689758286, -0.13603804967710525, -0.20910607382188426, -0.3768960135242291, -0.3921407001320753, -0.1574205659483225}, 1e-12, "filter");
  ASSERT_EQ(f.response().size(), 1000u);  // folded into the accumulated response
  EXPECT_NEAR(std::abs(f.response()[0]), 0.6 / 0.75, 1e-12);  // |H(0)| = sum(b) / sum(a)
  f.restartFilterResponse();
  EXPECT_TRUE(f.response().empty());

  // Blocks of 5, 1 and 10 samples, two signals (rows), continue one pass: scipy lfilter.
  const std::vector<double> whole = {-0.2, -0.3408959586677321, 0.1811365773435429, 0.7314024229488456, 0.848287204559731, 0.6987364106163813, 0.4745183349218359, 0.7271207260604615, 0.9363709884924836, 0.7108411796081251, 0.2453121264181792, -0.2515293800802481, -0.20880851774062698, -0.1276058480898267, -0.3864978411771516, -0.7871028297416124};
  // Row 1 is -2 times row 0. A linear filter keeps that factor, so state leaking from one row to
  // the other would break it.
  RowMatrix data(2, 16);
  for (int k = 0; k < 16; ++k) {
    data(0, k) = kSignal[static_cast<size_t>(k)];
    data(1, k) = -2.0 * kSignal[static_cast<size_t>(k)];
  }
  // Set-up sees the first block but does not consume it: the first output is still 0.2 * -1.0 =
  // -0.2, a start from zero state.
  f.setupContFilter(data.leftCols(5), kPair);
  RowMatrix got(2, 16);
  // The order of the three calls matters, as each continues from the state the previous one left.
  // The single-sample block is shorter than the filter's memory of two samples.
  got.leftCols(5) = f.contFilter(data.leftCols(5));
  got.middleCols(5, 1) = f.contFilter(data.middleCols(5, 1));
  got.rightCols(10) = f.contFilter(data.rightCols(10));
  for (int k = 0; k < 16; ++k) {
    EXPECT_NEAR(got(0, k), whole[static_cast<size_t>(k)], 1e-12) << k;
    EXPECT_NEAR(got(1, k), -2.0 * whole[static_cast<size_t>(k)], 1e-12) << k;
  }
  // Two signals were set up, so a third row has no state to continue from.
  EXPECT_THROW(f.contFilter(RowMatrix::Zero(3, 4)), std::invalid_argument);
  // Along columns (axis 0): the same signals as columns.
  RowMatrix cols = data.transpose();
  // A new set-up discards the old state; axis 0 makes each column a signal.
  f.setupContFilter(cols, kPair, 0);
  const RowMatrix byCol = f.contFilter(cols);
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(byCol(k, 0), whole[static_cast<size_t>(k)], 1e-12) << k;
  const CoefPair designed = Filtering::justDesignFilter(512.0, 2, {10.0}, "lowpass", "butter");
  const CoefPair same = Filtering(512.0).designFilter(2, 10.0, "lowpass", "butter");
  EXPECT_EQ(designed.num, same.num);
  EXPECT_EQ(designed.den, same.den);
}

TEST(FilteringTools, SmoothingDecimationAndSmallHelpers) {
  Filtering f(256.0);
  // savgol_coeffs(7, 2), 3 zeros appended, lfilter, the first 3 outputs dropped.
  expectNear(f.sgolayfilt(vec(kSignal), 2, 7), {-0.052362150433420074, 0.16392375447369475, 0.7488908236281796, 0.9949870496002743, 0.714629340255195, 0.8274848918208392, 0.970583464547498, 1.0269827070275084, 0.8874848608117556, 0.2116616636025294, -0.02601966810468298, -0.15721695826372428, -0.27437052577266346, -0.5660479933372972, -0.933565619504172, -0.9881153832904496}, 1e-12, "sgolayfilt");
  // An even window has no centre sample.
  EXPECT_THROW(f.sgolayfilt(vec(kSignal), 2, 6), SgolayError);

  const Eigen::VectorXd d = f.decimate(vec({1, 2, 3, 4, 5, 6, 7}), 3);
  expectNear(d, {2, 5, 7}, 0.0, "decimate");  // the last block holds one sample
  // Decimating also lowers the object's own rate, so later uses of f no longer work at 256 Hz.
  EXPECT_EQ(f.sampleFreq(), 256.0 / 3);
  EXPECT_EQ(f.decimate(Eigen::VectorXd(), 2).size(), 0);
  EXPECT_THROW(f.decimate(vec({1}), 0), std::invalid_argument);

  Eigen::VectorXd v = vec({3, -1, 4, -1, 5, -9, 5});
  EXPECT_EQ(Filtering::findPosMax(v), 4);  // the first of the two fives
  EXPECT_EQ(Filtering::findMinMax(v), (std::pair<double, double>{-9, 5}));
  expectNear(Filtering::rectify(v), {3, 1, 4, 1, 5, 9, 5}, 0.0, "rectify");
  // This changes v itself, so the checks on the original order have to stand above.
  Filtering::flipVector(v);
  expectNear(v, {5, -9, 5, -1, 4, -1, 3}, 0.0, "flipVector");
  // An empty vector has -1 as its "no position" result, whereas a pair of extremes has no such
  // marker and throws.
  EXPECT_EQ(Filtering::findPosMax(Eigen::VectorXd()), -1);
  EXPECT_THROW(Filtering::findMinMax(Eigen::VectorXd()), std::invalid_argument);

  testing::TempFolder dir;
  Filtering::saveYs(vec({1.5, -2}), dir.file("ys.txt"));
  EXPECT_EQ(readFileText(dir.file("ys.txt")), "1.500000\n-2.000000\n");
  // The arguments are values, file, positions, but a line holds position, then value. The first
  // pair (1.5, 1) is left out, and -2 is written as its magnitude 2.
  Filtering::saveData(vec({1, -2, 3}), dir.file("data.txt"), vec({1.5, 2.0, 2.5}));
  EXPECT_EQ(readFileText(dir.file("data.txt")), "2.000000,2.000000\n2.500000,3.000000\n");
}

TEST(FilteringTools, ResponseFilesOfTheCascade) {
  testing::TempFolder dir;
  // At 200 Hz the 1000 response points cover 0 to 100 Hz, so k = 500 lies at 50 Hz.
  Filtering f(200.0);
  const CoefPair avg{{0.5, 0.5}, {1.0}};
  f.calcFilterResponse(avg, dir.file("resp.csv"), dir.file("coeffs.txt"));
  // Without a coefficient file this call still multiplies into the response but adds nothing to
  // coeffs.txt, which is why that file holds one entry below.
  f.calcFilterResponse(avg, dir.file("resp.csv"));
  // Two two-point averages in cascade: |H| = cos^2(w / 2); at k = 500 (w = pi / 2), 0.5.
  const std::string text = readFileText(dir.file("resp.csv"));
  EXPECT_EQ(text.rfind("freq,mag,phase\n", 0), 0u);
  EXPECT_NE(text.find("\n50,0.5,"), std::string::npos) << text.substr(0, 200);
  // The denominator is written with a zero appended, to the length of the numerator.
  EXPECT_EQ(readFileText(dir.file("coeffs.txt")),
            "Num = 0.50000000000000000, 0.50000000000000000\nDen = 1.00000000000000000, 0.00000000000000000\n\n");
  f.saveFilterResponse(dir.file("again.csv"));
  // Two blank lines separate the response rows from the coefficients; cut + 1 keeps the line break
  // of the last row.
  const auto cut = text.find("\n\n\nnum = ");
  ASSERT_NE(cut, std::string::npos);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files in full.
  EXPECT_TRUE(readFileText(dir.file("again.csv")) == text.substr(0, cut + 1)) << "the response part differs";
}

}  // namespace
}  // namespace nimbrel
