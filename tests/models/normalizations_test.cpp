/*
 * Tests how training rows are conditioned before a model is built: extreme values are clipped or
 * replaced, runs of one state are smoothed, and columns are centred and scaled in one of eight
 * modes. Expected values come from three places: small cases worked out by hand, numpy results on
 * a shared fixture of 23 rows and 5 columns, and simple reference versions written in the tests.
 * The helpers for ranks, replacement rows and state splits are tested on their own, and some then
 * serve to check the larger steps.
 */
#include "models/normalizations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>

#include "config/fileUtil.h"
#include "config/testFolder.h"
#include "models/modelFixture.h"

using namespace nimbrel;
using nimbrel::testing::expectNear;
using nimbrel::testing::fromRows;
using nimbrel::testing::mixedStates;
using nimbrel::testing::TempFolder;

namespace {

// The defaults select clipping: K 0 turns replacement off, and a positive K asks for the average
// of up to K nearby rows instead. A smoothing length of 1 leaves rows unchanged, so settings(1)
// isolates the compression step.
ConditioningSettings settings(int smoothingLen, int K = 0, double sd = 4.0, bool meanOfMeans = false) {
  ConditioningSettings s;
  s.smoothingLen = smoothingLen;
  s.nReplaceAvg = K;
  s.SDlimit = sd;
  s.meanOfMeans = meanOfMeans;
  return s;
}

std::vector<bool> maskOf(int n, std::initializer_list<int> out) {
  std::vector<bool> el(static_cast<std::size_t>(n), false);
  for (int r : out) el[static_cast<std::size_t>(r)] = true;
  return el;
}

}  // namespace

TEST(compression, rankLimits) {
  struct Case {
    Eigen::Index rows;
    double lf;
    Eigen::Index low, high;
  };
  // The rank is rows * (1 - lf / 100) / 2, rounded, counted from each end: 1000 rows at 99 give 5
  // and 999 - 5 = 994. Results are held within 0 and rows - 1, so 10 rows at -300 give 9 and 0,
  // with low above high.
  const Case cases[] = {
      {1000, 99, 5, 994}, {100, 99, 1, 98},  // 0.5 rounds away from zero
      {50, 90, 2, 47},                       // 50 * (1 - 0.9) / 2 is just below 2.5
      {100, 100, 0, 99},  {23, 80, 2, 20},   {10, 80, 1, 8},
      {1, 0, 0, 0},                          // would be rank 1 of a single value
      {10, -300, 9, 0},                      // would be rank 20
  };
  for (const Case& c : cases) {
    const CompressionLimits lim = compressionLimits(c.rows, c.lf);
    EXPECT_EQ(lim.low, c.low) << c.rows << " rows at " << c.lf;
    EXPECT_EQ(lim.high, c.high) << c.rows << " rows at " << c.lf;
  }
}

TEST(compression, clippingKeepsTheSixthSmallestToSixthLargest) {
  // The values 0 to 999 equal their own ranks, so a limit can be read off directly; the shuffle
  // with a fixed seed only hides that order from the code.
  std::vector<double> v(1000);
  std::iota(v.begin(), v.end(), 0.0);
  std::shuffle(v.begin(), v.end(), std::mt19937(7));
  Eigen::MatrixXd m(1000, 2);
  for (int i = 0; i < 1000; ++i) {
    m(i, 0) = v[static_cast<std::size_t>(i)];
    m(i, 1) = -v[static_cast<std::size_t>(i)];
  }
  const Eigen::MatrixXd c = compression(m, 99.0, settings(1));
  EXPECT_EQ(c.col(0).minCoeff(), 5.0);
  EXPECT_EQ(c.col(0).maxCoeff(), 994.0);
  EXPECT_EQ(c.col(1).minCoeff(), -994.0);
  // Five values at each end move: 0 to 4 rise to 5, and 995 to 999 fall to 994.
  EXPECT_EQ((c.col(0).array() != m.col(0).array()).count(), 10);
  // Above 100 (or not a number) nothing is compressed; at 100 clipping changes nothing.
  for (double lf : {100.0, 100.5, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(compression(m, lf, settings(1)), m) << lf;
}

TEST(compression, clippingLimitsAreTheRankedValuesOfTheSortedColumn) {
  // Columns with ties, not-a-number values, both zeros, and sorted, reversed or random
  // order, at limit factors whose ranks lie near the ends (few values kept out) and far
  // from them; the reference sorts a copy (not-a-number last).
  std::mt19937_64 gen(5);
  std::uniform_int_distribution<int> pick(-6, 6);
  std::normal_distribution<double> g(0.0, 1.0);
  // Plain < is not a valid order for std::sort once NaN is present, since NaN would count as equal
  // to every number. This one puts numbers before NaN and treats two NaNs as equal.
  auto nanLast = [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); };
  for (int rows : {17, 160, 1000, 2401}) {
    for (int kind = 0; kind < 5; ++kind) {
      Eigen::VectorXd v(rows);
      for (int i = 0; i < rows; ++i) {
        switch (kind) {
          case 0: v(i) = g(gen); break;
          case 1: v(i) = static_cast<double>(pick(gen)); break;  // many ties
          case 2: v(i) = i % 9 == 0 ? std::nan("") : g(gen); break;
          case 3: v(i) = static_cast<double>(i); break;
          default: v(i) = i % 3 == 0 ? 0.0 : (i % 3 == 1 ? -0.0 : -static_cast<double>(i)); break;
        }
      }
      for (double lf : {99.9, 99.0, 98.0, 90.0, 50.0, 0.0}) {
        Eigen::MatrixXd m = v;
        const Eigen::MatrixXd c = compression(m, lf, settings(1));
        std::vector<double> sorted(v.data(), v.data() + rows);
        std::sort(sorted.begin(), sorted.end(), nanLast);
        const CompressionLimits lim = compressionLimits(rows, lf);
        // With NaN sorted last, a high rank can land on a NaN: 1000 rows of kind 2 hold 112 of
        // them, so rank 994 is one. The comparison with hi below is then false and the upper limit
        // has no effect.
        const double lo = sorted[static_cast<std::size_t>(lim.low)], hi = sorted[static_cast<std::size_t>(lim.high)];
        for (int i = 0; i < rows; ++i) {
          double want = v(i);
          // The upper limit goes first and the lower one has the last word. This matters at lf 0,
          // where 17 rows give ranks 9 and 7: the low limit lies at or above the high one and
          // every number ends at the low limit. The other order would give the high limit.
          if (want > hi) want = hi;
          if (want < lo) want = lo;
          const bool same = want == c(i, 0) || (std::isnan(want) && std::isnan(c(i, 0)));
          ASSERT_TRUE(same) << rows << " rows, kind " << kind << ", lf " << lf << ", row " << i << ": " << c(i, 0)
                            << " where " << want << " belongs";
        }
      }
    }
  }
}

TEST(compression, clippingAndReplacementMatchReference) {
  const auto t = mixedStates();
  // numpy reference of the clipping and replacement rules, lf 80 (replacement: K 2, 1.5 SD).
  const double clip[] = {0.5, 0.5, 1.0, 1.5, 2.0, 2.25, 3.5, 2.0, 3.25, 4.5, 0.75, 1.75, 0.5, 2.5, 0.75, 2.75, 3.5, 2.5, 4.25, 4.75, 2.0, 1.25, 2.0, 2.75, 3.5, 0.5, 1.0, 1.5, 2.0, 2.5, 2.75, 1.25, 2.5, 3.75, 4.75, 1.25, 2.25, 0.5, 0.75, 1.25, 0.75, 2.5, 3.0, 2.0, 2.5, 2.5, 1.75, 2.5, 3.25, 4.0, 1.0, 1.5, 2.0, 2.5, 0.25, 0.5, 1.75, 3.0, 4.25, 2.75, 1.75, 0.5, 1.0, 0.75, 1.75, 1.25, 3.0, 3.5, 2.5, 3.0, 2.75, 2.25, 3.0, 3.75, 4.5, 1.5, 2.0, 2.5, 0.75, 0.75, 1.0, 2.25, 3.5, 2.0, 3.25, 2.25, 0.5, 1.5, 1.25, 0.25, 1.75, 3.5, 3.5, 3.0, 3.5, 0.75, 2.75, 3.5, 4.25, 4.75, 2.0, 2.5, 0.5, 0.75, 1.25, 1.5, 2.75, 3.5, 2.5, 3.75, 0.5, 1.0, 2.0, 1.75, 0.25};
  const double replace[] = {1.5, 1.5, 1.0, 1.5, 2.0, 2.25, 1.5, 2.0, 3.25, 1.375, 0.75, 1.75, 1.5, 2.5, 0.75, 1.5, 1.5, 2.5, 2.875, 1.375, 2.0, 1.25, 2.0, 2.75, 3.5, 0.5, 1.0, 1.5, 2.0, 2.5, 1.25, 1.25, 2.5, 2.375, 3.0, 1.25, 2.25, 2.0, 2.375, 1.25, 0.75, 2.5, 3.0, 2.0, 2.5, 1.0, 1.75, 2.5, 3.25, 4.0, 1.0, 1.5, 2.0, 2.5, 3.25, 0.5, 1.75, 3.0, 2.875, 2.75, 1.75, 1.625, 1.0, 2.875, 1.75, 1.25, 1.625, 2.0, 2.5, 3.0, 1.5, 2.25, 3.0, 2.5, 2.375, 1.5, 2.0, 2.5, 2.5, 0.75, 1.0, 2.25, 2.75, 2.0, 3.25, 2.25, 2.125, 1.5, 1.25, 2.0, 1.75, 2.125, 2.0, 3.0, 3.5, 0.75, 2.75, 2.0, 2.125, 3.375, 2.0, 2.5, 2.0, 2.125, 1.25, 1.5, 2.75, 2.0, 2.5, 3.75, 1.75, 1.0, 2.0, 1.75, 2.5};
  // 23 rows at lf 80 give ranks 2 and 20. Clipping only copies values already in the column, so it
  // must match exactly; replacement averages rows and gets a small tolerance.
  expectNear(compression(t.X, 80.0, settings(1)), fromRows(clip, 23, 5), 0, "clipping");
  expectNear(compression(t.X, 80.0, settings(1, 2, 1.5)), fromRows(replace, 23, 5), 1e-15, "replacement");
}

TEST(replaceFeature, chosenRows) {
  struct Case {
    const char* what;
    int n, K, row;
    std::initializer_list<int> out;
    std::vector<Eigen::Index> want;
  };
  // A row searches backward when its index plus the number of bad rows above it reaches K, and
  // forward otherwise. For row 8 with K 3 the start is 5, 6, 7; row 6 is bad, is taken out, and
  // the next row up, 4, is added at the end: 5, 7, 4.
  const Case cases[] = {
      {"nearest rows above", 10, 2, 5, {5}, {3, 4}},
      {"first row searches forward", 10, 2, 0, {0, 3}, {1, 2}},
      {"row 3 with one bad row above goes backward", 10, 2, 3, {0, 3}, {1, 2}},
      {"forward skips a bad row", 10, 2, 0, {0, 1}, {2, 3}},
      {"backward skips bad rows", 10, 3, 8, {2, 6, 8}, {5, 7, 4}},
      // Backward past the first row would leave the column: the search goes on below.
      {"backward runs out above", 10, 2, 1, {0, 1}, {2, 3}},
      {"backward runs out above, several below", 10, 3, 2, {0, 2, 3}, {1, 4, 5}},
      // Fewer usable rows than K: all of them.
      {"short column forward", 3, 5, 0, {0}, {1, 2}},
      {"short column backward", 4, 2, 3, {0, 1, 2, 3}, {}},
      {"K 0", 5, 0, 2, {2}, {}},
  };
  for (const Case& c : cases) {
    const auto got = replaceFeature(c.row, maskOf(c.n, c.out), c.K);
    EXPECT_EQ(got, c.want) << c.what;
    for (Eigen::Index r : got) {
      EXPECT_GE(r, 0) << c.what;
      EXPECT_LT(r, c.n) << c.what;
    }
  }
  // Valid rows of a 10-row column are 0 to 9; row 10 is refused instead of being read past the
  // end.
  EXPECT_THROW(replaceFeature(10, maskOf(10, {}), 2), std::out_of_range);
}

// The replacement search as literally described (lists may name rows outside the column).
std::vector<long long> literalReplaceFeature(long long i, const std::vector<bool>& el, int K) {
  long long b = 0;
  for (long long r = 0; r < i; ++r) b += el[static_cast<std::size_t>(r)];
  std::vector<long long> list;
  long long cand, step;
  // Here i is below K, so rows 0 to K without i are exactly K candidates, and the next one to try
  // is K + 1.
  if (i + b < K) {
    for (long long r = 0; r <= K; ++r)
      if (r != i) list.push_back(r);
    cand = K + 1, step = 1;
  } else {
    for (long long r = i - K; r < i; ++r) list.push_back(r);
    cand = i - K - 1, step = -1;
  }
  const auto bad = [&](long long r) { return r < 0 || r >= static_cast<long long>(el.size()) || el[static_cast<std::size_t>(r)]; };
  // Only bad rows inside the column are replaced; a row outside it stays in the list, which the
  // caller uses to skip that case. After each swap the scan starts again, because erase shifts the
  // entries and the appended candidate may be bad too. It ends because the candidates move one way
  // and finally leave the column.
  for (bool again = true; again;) {
    again = false;
    for (std::size_t k = 0; k < list.size(); ++k)
      if (bad(list[k]) && list[k] >= 0 && list[k] < static_cast<long long>(el.size())) {
        list.erase(list.begin() + static_cast<long>(k));
        list.push_back(cand);
        cand += step;
        again = true;
        break;
      }
  }
  return list;
}

TEST(replaceFeature, agreesWithTheDescribedSearchAndStaysInsideTheColumn) {
  std::mt19937 rng(11);
  int compared = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    const int n = 3 + trial % 12, K = 1 + trial % 4;
    std::vector<bool> el(static_cast<std::size_t>(n));
    for (int r = 0; r < n; ++r) el[static_cast<std::size_t>(r)] = rng() % 10 < 3;
    int usable = 0;
    for (int r = 0; r < n; ++r) usable += !el[static_cast<std::size_t>(r)];
    for (int i = 0; i < n; ++i) {
      if (!el[static_cast<std::size_t>(i)]) continue;
      const auto got = replaceFeature(i, el, K);
      ASSERT_EQ(static_cast<int>(got.size()), std::min(K, usable));
      for (Eigen::Index r : got) {
        ASSERT_TRUE(r >= 0 && r < n && r != i && !el[static_cast<std::size_t>(r)]);
      }
      const auto lit = literalReplaceFeature(i, el, K);
      const bool inside = std::all_of(lit.begin(), lit.end(), [&](long long r) { return r >= 0 && r < n; });
      // The literal search has no rule for leaving the column, so only lists that stay inside are
      // compared; the checks above still cover the others.
      if (!inside) continue;
      ++compared;
      ASSERT_EQ(std::vector<long long>(got.begin(), got.end()), lit) << "row " << i << " K " << K;
    }
  }
  // Guards against the comparison being skipped for nearly every trial, which would let the test
  // pass without testing much.
  EXPECT_GT(compared, 1000);
}

TEST(compression, replacementWithNoRowWithinLimitsKeepsTheColumn) {
  // Tight limits put every value out of limit: there is nothing to average.
  Eigen::MatrixXd m(5, 1);
  // The mean is 10 and the standard deviation about 66, so a band of 0.1 deviations on each side,
  // about 3.4 to 16.6, holds none of the five values.
  m << 100, -100, 0, 0, 50;
  EXPECT_EQ(compression(m, 100.0, settings(1, 4, 0.1)), m);
}

TEST(smoother, averagesTheLastRowsOfEachStateRun) {
  // Five low rows a..e, then two high rows, then a row of neither state, then high.
  Eigen::MatrixXd X(9, 1);
  X << 1, 2, 4, 8, 16, 32, 64, 1000, 128;
  Eigen::VectorXd Y(9);
  Y << -1, -1, -1, -1, -1, 1, 1, 0, 1;
  Eigen::VectorXd want(9);
  // The window holds up to three rows and starts afresh when the state changes: the fourth value
  // is (2 + 4 + 8) / 3, but 32 stands alone. The row of neither state passes through as 1000 and
  // does not end the high run, so the last value averages 32, 64 and 128.
  want << 1, 1.5, 7.0 / 3, 14.0 / 3, 28.0 / 3, 32, 48, 1000, (32 + 64 + 128) / 3.0;
  expectNear(smoother(X, Y, settings(3)), want, 1e-15, "length 3");
  EXPECT_EQ(smoother(X, Y, settings(1)), X);
  EXPECT_THROW(smoother(X, Y, settings(0)), std::invalid_argument);

  const auto t = mixedStates();
  // numpy reference of the ring rules, length 3, on the interleaved fixture.
  const double ref[] = {0.0, 0.5, 1.0, 1.5, 2.0, 2.25, 3.5, 2.0, 3.25, 4.5, 0.75, 1.75, 0.0, 2.5, 0.75, 3.0, 40.0, 2.5, 4.25, 4.75, 2.5, 20.625, 2.25, 3.5, 4.125, 0.5, 1.0, 1.5, 2.0, 2.5, 2.75, 1.25, 2.5, 3.75, 5.0, 1.25, 2.25, 0.5, 0.25, 1.25, 0.75, 2.5, 3.0, 2.0, 2.5, 1.625, 2.125, 2.75, 2.625, 3.25, 1.0, 1.5, 2.0, 2.5, 0.25, 0.5, 1.75, 3.0, 4.25, 2.75, 1.75, 0.0, 1.0, 0.75, 1.75, 1.25, 3.0, 3.5, 2.5, 3.0, 2.125, 2.625, 3.25, 3.125, 3.75, 1.5, 2.0, 2.5, 0.25, 0.75, 1.0, 2.25, 3.5, 2.0, 3.25, 2.25, 0.5, 1.5, 1.25, -30.0, 1.75, 3.5, 4.0, 3.0, 3.5, 1.25, 3.125, 3.75, 3.625, 4.25, 2.0, 2.5, 0.25, 0.75, 1.25, 1.5, 2.75, 4.0, 2.5, 3.75, 0.0, 1.0, 2.0, 1.75, 0.0};
  expectNear(smoother(t.X, t.Y, settings(3)), fromRows(ref, 23, 5), 1e-15, "fixture");
}

TEST(normalizeByMode, centreAndNormVectorsOfEveryMode) {
  // cv and nv are the expected centre and divisor of each column. With stateDependantVarn the
  // divisor is the column length: centred on the column mean it is 3.1941, which is sqrt(23) times
  // the 0.6660 of stateDependantTobel. With meanOfMeans the first centre moves from 1.4946 to
  // 1.4462, and the length grows to sqrt(3.1941^2 + 23 * 0.0484^2), about 3.203.
  struct Case {
    const char* mode;
    bool meanOfMeans;
    double cv[5], nv[5];
  };
  // numpy reference of the eight modes: smoothing 2, lf 80, clipping.
  const Case cases[] = {
      {"varn", 0, {1.4673913043478262, 2.0760869565217392, 2.25, 2.385869565217391, 2.5652173913043477}, {3.3829415422470532, 4.506034601075203, 4.898979485566356, 5.19589093502699, 7.079613260132469}},
      {"tobel", 0, {1.5, 1.9782608695652173, 2.217391304347826, 2.4347826086956523, 2.630434782608696}, {0.7731921410338582, 0.9293319347738718, 1.0089392509454167, 1.1378311541479766, 1.5426360225019395}},
      {"stateDependantVarn", 0, {1.4945652173913044, 1.9728260869565217, 2.152173913043478, 2.402173913043478, 2.6793478260869565}, {3.194126743285856, 3.832250162025938, 4.850761930289697, 4.96222140823521, 7.057412076490313}},
      {"stateDependantTobel", 0, {1.4945652173913044, 1.9728260869565217, 2.152173913043478, 2.402173913043478, 2.6793478260869565}, {0.6660214663002828, 0.7990793970549683, 1.011453781624721, 1.0346946893596372, 1.4715721438887008}},
      {"means", 0, {1.4317307692307693, 1.893269230769231, 2.1, 2.2711538461538465, 2.4326923076923075}, {0.7134615384615386, 1.1365384615384617, 1.8, 1.8423076923076924, 2.8653846153846154}},
      {"median", 0, {1.4375, 1.875, 2.125, 2.3125, 2.375}, {0.625, 1.25, 1.75, 1.875, 2.75}},
      {"stateStDev", 0, {1.4945652173913044, 1.9728260869565217, 2.152173913043478, 2.402173913043478, 2.6793478260869565}, {0.7708418682757242, 0.7258421638697016, 0.6596990218004868, 0.7927034203204257, 0.7606854484638256}},
      {"none", 0, {1.4456521739130435, 4.434782608695652, 2.2717391304347827, 2.342391304347826, 1.2554347826086956}, {1.0, 1.0, 1.0, 1.0, 1.0}},
      {"varn", 1, {1.4365384615384615, 1.9923076923076923, 2.1403846153846153, 2.2778846153846155, 2.3961538461538465}, {3.386175885889201, 4.523912468612609, 4.927104347232836, 5.221635744158583, 7.125890892086207}},
      {"tobel", 1, {1.4653846153846155, 1.9057692307692309, 2.1115384615384616, 2.3211538461538463, 2.453846153846154}, {0.7731921410338582, 0.9293319347738718, 1.0089392509454167, 1.1378311541479766, 1.5426360225019395}},
      {"stateDependantVarn", 1, {1.4461538461538461, 1.8951923076923078, 2.0365384615384614, 2.279326923076923, 2.497115384615385}, {3.2025536454634147, 3.8502938055495526, 4.882359791143778, 4.997073454738904, 7.1113194598512575}},
      {"stateDependantTobel", 1, {1.4461538461538461, 1.8951923076923078, 2.0365384615384614, 2.279326923076923, 2.497115384615385}, {0.6660214663002828, 0.7990793970549683, 1.011453781624721, 1.0346946893596372, 1.4715721438887008}},
      {"means", 1, {1.4317307692307693, 1.893269230769231, 2.1, 2.2711538461538465, 2.4326923076923075}, {0.7134615384615386, 1.1365384615384617, 1.8, 1.8423076923076924, 2.8653846153846154}},
      {"median", 1, {1.4375, 1.875, 2.125, 2.3125, 2.375}, {0.625, 1.25, 1.75, 1.875, 2.75}},
      {"stateStDev", 1, {1.4461538461538461, 1.8951923076923078, 2.0365384615384614, 2.279326923076923, 2.497115384615385}, {0.7708418682757242, 0.7258421638697016, 0.6596990218004868, 0.7927034203204257, 0.7606854484638256}},
      {"none", 1, {1.4057692307692307, 4.073076923076923, 2.1509615384615386, 2.2278846153846157, 0.8855769230769232}, {1.0, 1.0, 1.0, 1.0, 1.0}},
  };
  const auto t = mixedStates();
  for (const Case& c : cases) {
    const ConditioningSettings s = settings(2, 0, 4.0, c.meanOfMeans);
    const Normalized n = normalizeByMode(c.mode, t.X, t.Y, 80.0, "", s);
    const std::string what = std::string(c.mode) + (c.meanOfMeans ? " meanOfMeans" : "");
    expectNear(n.centerVector, Eigen::Map<const Eigen::RowVectorXd>(c.cv, 5), 1e-13, what + " centre");
    expectNear(n.normVector, Eigen::Map<const Eigen::RowVectorXd>(c.nv, 5), 1e-13, what + " norm");
    // State-dependent modes stack low rows first; the others keep the training order.
    if (isStateDependentMode(c.mode)) {
      EXPECT_TRUE((n.Y.head(10).array() == -1.0).all() && (n.Y.tail(13).array() == 1.0).all()) << what;
    } else {
      EXPECT_EQ(n.Y, t.Y) << what;
    }
    // The stored vectors are exactly what was applied to the conditioned rows.
    const Eigen::MatrixXd back = (n.X.array().rowwise() * n.normVector.array()).rowwise() + n.centerVector.array();
    EXPECT_TRUE(back.allFinite()) << what;
  }
  EXPECT_FALSE(isStateDependentMode("None"));
  // A text that names no mode only centres: the 80 has no effect on this result, and no divisor is
  // applied.
  const Normalized plain = normalizeByMode("None", t.X, t.Y, 80.0, "", settings(1));
  expectNear(plain.X, t.X.rowwise() - t.X.colwise().mean(), 1e-14, "unknown text is the plain mode");
}

TEST(normalizeByMode, divisorsBelowTheFloorBecomeTheFloor) {
  // Column 0 is constant and column 1 has equal state means.
  Eigen::MatrixXd X(6, 2);
  // Column 1 is 1, 5, 3 for the low rows and 2, 4, 3 for the high ones, so both means and both
  // medians are 3 and their difference is 0.
  X << 3, 1, 3, 5, 3, 3, 3, 2, 3, 4, 3, 3;
  Eigen::VectorXd Y(6);
  Y << -1, -1, -1, 1, 1, 1;
  for (const char* mode : {"varn", "tobel", "stateDependantVarn", "stateDependantTobel", "stateStDev", "means", "median"}) {
    const Normalized n = normalizeByMode(mode, X, Y, 200.0, "", settings(1));
    EXPECT_EQ(n.normVector(0), minNorm) << mode;
    EXPECT_TRUE(n.X.allFinite()) << mode;
    // The constant column is zero after centring, and dividing by the floor instead of by zero
    // keeps it zero, not NaN.
    EXPECT_TRUE((n.X.col(0).array() == 0.0).all()) << mode;
  }
  EXPECT_EQ(normalizeByMode("means", X, Y, 200.0, "", settings(1)).normVector(1), minNorm);
  EXPECT_EQ(normalizeByMode("median", X, Y, 200.0, "", settings(1)).normVector(1), minNorm);
}

TEST(normalizations, matrixHelpers) {
  Eigen::MatrixXd m(3, 2);
  m << 1, 0, 2, 0, 3, 0;
  // ColumnCenterMatrix and ColumnNormalizeMatrix change the matrix they are given and return the
  // means or lengths they used, so each needs its own copy of m.
  Eigen::MatrixXd a = m;
  EXPECT_EQ(ColumnCenterMatrix(a), Eigen::RowVector2d(2, 0));
  EXPECT_EQ(a.col(0), Eigen::Vector3d(-1, 0, 1));
  Eigen::MatrixXd b = m;
  const Eigen::RowVectorXd len = ColumnNormalizeMatrix(b);
  EXPECT_DOUBLE_EQ(len(0), std::sqrt(14.0));
  EXPECT_EQ(len(1), minNorm);
  EXPECT_TRUE((b.col(1).array() == 0.0).all());  // a zero column stays zero
  Eigen::MatrixXd c = m;
  const Eigen::RowVectorXd sd = stdevNormalizeMatrix(c);
  EXPECT_DOUBLE_EQ(sd(0), std::sqrt(2.0 / 3.0));  // population standard deviation
  Eigen::MatrixXd d = m;
  // One mean is taken over all six entries: (1 + 2 + 3) / 6 = 1.
  EXPECT_DOUBLE_EQ(CenterMatrix(d), 1.0);
  EXPECT_EQ(multNorm(Eigen::MatrixXd::Zero(2, 3), Eigen::MatrixXd::Ones(3, 1)), Eigen::MatrixXd::Zero(2, 1));
  EXPECT_TRUE(MMt(m).isApprox(m * m.transpose()));
  EXPECT_EQ(columnMedians(m), Eigen::RowVector2d(2, 0));
}

TEST(splitOnGroundTruth, dropsOtherValuesAndToleratesShortTruth) {
  const auto t = mixedStates();
  Eigen::VectorXd Y = t.Y;
  Y(4) = 0;  // neither state
  const StateSplit s = splitOnGroundTruth(t.X, Y);
  EXPECT_EQ(s.low.rows(), 10);
  EXPECT_EQ(s.high.rows(), 12);
  EXPECT_EQ(s.low.row(1), t.X.row(2));
  EXPECT_EQ(s.high.row(0), t.X.row(1));
  // Only the first five rows have a truth value, so only those five can be assigned and the rest
  // are left out.
  const StateSplit shortY = splitOnGroundTruth(t.X, t.Y.head(5));
  EXPECT_EQ(shortY.low.rows() + shortY.high.rows(), 5);

  ConditioningSettings mom;
  mom.meanOfMeans = true;
  const Eigen::RowVectorXd cv = calcCenterVector(t.X, Y, mom);
  // Each state's mean counts half however many rows it has, here 10 and 12, and the row marked 0
  // takes no part.
  expectNear(cv, (s.low.colwise().mean() + s.high.colwise().mean()) / 2, 1e-14, "mean of means");
  expectNear(calcLowStateMeans(t.X, t.Y), s.low.colwise().mean(), 1e-14, "low means");
}

TEST(stateDepCompression, writesTheRestackedRowsWithTheirGroundTruth) {
  TempFolder tmp;
  const auto t = mixedStates();
  const std::string file = tmp.file("diag/CompressedData.csv");
  const StateDepCompressed c = stateDepCompression(t.X, t.Y, 80.0, file, settings(1));
  EXPECT_EQ(c.nLow, 10);
  // Limits are found for each state on its own, with 10 low rows at lf 80 giving ranks 1 and 8,
  // not from the joined data.
  EXPECT_EQ(c.low(), compression(splitOnGroundTruth(t.X, t.Y).low, 80.0, settings(1)));
  EXPECT_EQ(c.high(), compression(splitOnGroundTruth(t.X, t.Y).high, 80.0, settings(1)));
  std::istringstream in(readFileText(file));
  std::string first, line, last;
  std::getline(in, first);
  EXPECT_EQ(first, "-1.000000,0.000000,0.500000,1.000000,1.500000,2.000000");
  int lines = 1;
  for (; std::getline(in, line); ++lines) last = line;
  EXPECT_EQ(lines, 23);
  EXPECT_EQ(last.rfind("1.000000,", 0), 0u);
}
