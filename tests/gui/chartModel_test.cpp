// The strip chart's arithmetic without a screen: tick spacing, scale labels, geometry,
// the five-point fixture (bridges, bars, counted points, statistics), scrolling and the
// statistics posting throttle.
#include "gui/chartModel.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace nimbrel;

namespace {

PlotParams params(int W, int H, int w, int h, double sampleFreq = 1.0) {
  PlotParams p;
  p.sampleFreq = sampleFreq;
  p.fullScaleVoltage = 0.5;
  p.vOffset = 0.5;
  p.scUnits = 1.0;
  p.plotCanvasSize = {W, H};
  p.plotSize = {w, h};
  p.plotLineColor = {"blue", "red", "darkgreen", "darkorange"};
  p.plotLineThickness = 2;
  p.visible = {1, 1, 1, 1};
  p.timeAxis = 1;
  p.scaleBarHeight = 50;
  return p;
}

TEST(ChartModel, TickSpacing) {
  // The worked examples of the tick rule, and the fall-back for an empty window.
  const std::pair<double, double> cases[] = {{7, 1},    {10, 1},   {11, 2},     {50, 5},  {140, 20}, {300, 50},
                                             {700, 100}, {1000, 100}, {1001, 200}, {0, 1},   {-5, 1},  {2.5, 1},
                                             {20, 2},   {21, 5},   {60, 10}};
  for (const auto& [secs, spacing] : cases) EXPECT_DOUBLE_EQ(ChartModel::calc_dTicks(secs), spacing) << secs;
  // 27 s: spacing 5, ticks on its multiples from the first at or after low.
  EXPECT_EQ(ChartModel::ticks(3, 30), (std::vector<double>{5, 10, 15, 20, 25, 30}));
  EXPECT_EQ(ChartModel::ticks(0, 4), (std::vector<double>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ChartModel::ticks(0, 0), std::vector<double>{0});
}

TEST(ChartModel, ScaleLabelTexts) {
  struct Case {
    double low, mid, high;
    const char* unit;
    std::array<const char*, 3> texts;
  };
  const Case cases[] = {
      {0, 0.5, 1.0, "", {"0.0 ", "0.5 ", "1.0 "}},
      {0.0005, 0.001, 0.0015, "V", {"500.0 uV", "1.0 mV", "1.5 mV"}},
      {-2000, 0, 2000, "uV", {"-2.0 kuV", "0.0 uV", "2.0 kuV"}},
      {1e-9, 2e-9, 3e-9, "V", {"1.0 nV", "2.0 nV", "3.0 nV"}},      // below 1e-6: n for the first, then kept
      {1e-9, 0.5, 5e6, "", {"1.0 n", "0.5 ", "5.0 M"}},
      {0.2, 1e-7, 3, "x", {"0.2 x", "1e-07 x", "3.0 x"}},             // the prefix of the label before
      {0.123456789012345, 0.05, 12.5, "", {"0.123456789012 ", "50.0 m", "12.5 "}},  // 12 digits
  };
  for (const Case& c : cases) {
    const auto t = ChartModel::scaleLabelTexts(c.low, c.mid, c.high, c.unit);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t[i], c.texts[i]) << c.low << " " << c.mid << " " << c.high;
  }
}

TEST(ChartModel, GeometryOfTheShippedChart) {
  ChartModel m(params(850, 140, 750, 130), "M1");
  EXPECT_EQ(m.areaLeft(), 72);  // centred on (int(850 - 375 - 27), int(72)) = (448, 72), 752 wide
  EXPECT_EQ(m.areaTop(), 7);
  EXPECT_EQ(m.zp(), 71);
  // Value 0.5 at h/2 + 2; the low-to-high range fills h/1.03 pixels.
  EXPECT_NEAR(m.yOf(0.5), 67.0, 1e-4);
  EXPECT_NEAR(m.yOf(0.0) - m.yOf(1.0), 130 / 1.03, 1e-4);
  const double dY = 130 / 2.06;
  EXPECT_NEAR(m.scaleTicks()[0].y1, 72 + dY, 1e-4);
  EXPECT_FLOAT_EQ(m.scaleTicks()[1].y1, 72);
  EXPECT_NEAR(m.scaleTicks()[2].y1, 72 - dY - 2, 1e-4);
  EXPECT_FLOAT_EQ(m.scaleTicks()[0].x1, 63);
  EXPECT_FLOAT_EQ(m.scaleTicks()[0].x2, 69);
  EXPECT_NEAR(m.scaleLabels()[0].y, 72 + dY - 1, 1e-4);  // low
  EXPECT_EQ(m.scaleLabels()[2].text, "1.0 ");
  // Head-set-only data sources hide the CHU traces.
  PlotParams p = params(850, 140, 750, 130);
  p.headonly = true;
  EXPECT_EQ(ChartModel(p, "M1").params().visible, (std::vector<long long>{1, 1, 0, 0}));
}

// Five points, window [0, 4] on a 400-pixel plot: the points lie at x = 2, 102, ..., 402.
// Trace 0: a good point, one of low quality, a discontinuity marker, a good point and a
// failed score. Trace 1: a marker at point 3.
class FivePoints : public ::testing::Test {
 protected:
  FivePoints() : m(params(500, 140, 400, 100), "M1") {
    m.setData({{0.2, 0.9, -999999, 0.7, 999999}, {0.4, 0.6, 0.8, -999999, 0.1}}, {2, 3},
              std::vector<double>{1, 0.3, 1, 1, 1});
    m.redraw(0, 4);
  }
  // y = 52 - (v - 0.5) * 100 / 1.03, by hand from the scale rule
  static float y(double v) { return static_cast<float>(52 - (v - 0.5) * 100 / 1.03); }
  ChartModel m;
};

TEST_F(FivePoints, BridgesBarsAndStatistics) {
  using K = ChartModel::BarKind;
  const auto& t0 = m.traces()[0];
  // The low-quality point is joined; the marker is bridged from the point before it.
  ASSERT_EQ(t0.line.size(), 4u);
  const float xs[] = {2, 102, 302, 402};
  const double vs[] = {0.2, 0.9, 0.7, 999999};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(t0.line[i].x, xs[i]) << i;
    EXPECT_NEAR(t0.line[i].y, y(vs[i]), 1e-3 * std::max(1.0, std::fabs(double(y(vs[i]))))) << i;
  }
  EXPECT_EQ(t0.counted, 2);  // 0.2 and 0.7
  EXPECT_EQ(t0.stat, "50.0%");
  ASSERT_EQ(t0.bars.size(), 3u);
  EXPECT_EQ(t0.bars[0].kind, K::Low);  // the marker, in the trace's colour
  EXPECT_FLOAT_EQ(t0.bars[0].x0, 152);
  EXPECT_FLOAT_EQ(t0.bars[0].x1, 252);
  EXPECT_EQ(t0.bars[1].kind, K::High);  // the last point uses the last interval
  EXPECT_FLOAT_EQ(t0.bars[1].x0, 352);
  EXPECT_FLOAT_EQ(t0.bars[1].x1, 452);
  EXPECT_EQ(t0.bars[2].kind, K::LowQuality);
  EXPECT_FLOAT_EQ(t0.bars[2].x0, 52);

  const auto& t1 = m.traces()[1];
  EXPECT_EQ(t1.line.size(), 4u);  // points 0, 1, 2, 4
  EXPECT_FLOAT_EQ(t1.line[3].x, 402);
  EXPECT_EQ(t1.counted, 3);       // 0.4, 0.8, 0.1
  EXPECT_EQ(t1.stat, "0.4333");   // 1.3 / 3
  ASSERT_EQ(t1.bars.size(), 2u);  // its marker and its own copy of the red bar
  EXPECT_EQ(t1.bars[0].kind, K::Low);
  EXPECT_FLOAT_EQ(t1.bars[0].x0, 252);
  EXPECT_EQ(t1.bars[1].kind, K::LowQuality);

  // Grid: three horizontal lines, the two edges and one line per tick (0..4 s).
  ASSERT_EQ(m.grid().size(), 10u);
  EXPECT_FLOAT_EQ(m.grid()[0].y1, 52);
  EXPECT_NEAR(m.grid()[1].y1, y(1.0) - 2, 1e-3);
  EXPECT_NEAR(m.grid()[2].y1, y(0.0), 1e-3);
  EXPECT_FLOAT_EQ(m.grid()[4].x1, 402);
  EXPECT_FLOAT_EQ(m.grid()[6].x1, 102);
  ASSERT_EQ(m.timeTicks().size(), 5u);
  EXPECT_FLOAT_EQ(m.timeTicks()[1].x, 100 + m.zp() + 2);
  EXPECT_EQ(m.timeTicks()[4].value, 4);
  EXPECT_EQ(m.thumb(), std::make_pair(0.0, 1.0));
}

TEST_F(FivePoints, FirstMarkerIsDrawnAtAHalfAndNGoodZeroReadsZero) {
  m.setData({{-999999, 0.3, 0.9}, {0.9, 0.3, 0.2}}, {0, 2}, std::vector<double>{1, 1, 1});
  m.redraw(0, 2);
  EXPECT_NEAR(m.traces()[0].line[0].y, y(0.5), 1e-3);
  EXPECT_EQ(m.traces()[0].counted, 2);
  EXPECT_EQ(m.traces()[0].stat, "0");
  EXPECT_EQ(m.traces()[1].stat, "0.7000");  // 1.4 / 2
}

TEST_F(FivePoints, AnEmptyOrSingleEpochChartKeepsNoEarlierTrace) {
  // The chart of an empty slot: grid and reset statistics, no trace or bar.
  m.setData(std::vector<std::vector<double>>(4), {1}, std::nullopt);
  m.redraw(0, 0);
  ASSERT_EQ(m.traces().size(), 4u);
  for (size_t t = 0; t < 4; ++t) {
    EXPECT_TRUE(m.traces()[t].line.empty());
    EXPECT_TRUE(m.traces()[t].bars.empty());
    EXPECT_EQ(m.traces()[t].stat, t % 2 ? "0.0000" : "0.0%");
  }
  EXPECT_FALSE(m.grid().empty());
  EXPECT_EQ(m.totalSecs(), 0);
  EXPECT_EQ(m.thumb(), std::make_pair(0.0, 1.0));
  m.setData({{0.4}}, {1}, std::vector<double>{1});
  m.redraw(0, 0);
  EXPECT_TRUE(m.traces()[0].line.empty());
  EXPECT_EQ(m.nTraces(), 1u);
}

TEST(ChartModel, QualityChartCountsEveryEpochAndDrawsNoBars) {
  ChartModel m(params(500, 140, 400, 100), "QOD");
  m.setData({{1, 0.3, 0.9}}, {3}, std::nullopt);
  m.redraw(0, 2);
  EXPECT_TRUE(m.traces()[0].bars.empty());
  EXPECT_EQ(m.traces()[0].line.size(), 3u);
  EXPECT_EQ(m.traces()[0].stat, "66.7%");  // two of three epochs above 0.5
}

TEST(ChartModel, ScrollingAndSpans) {
  ChartModel m(params(500, 140, 400, 100), "QOD");
  m.setData({std::vector<double>(101, 0.5)}, {101}, std::nullopt);  // 100 s of data
  struct Case {
    double low, high;
    const char* type;
    double offset;
    const char* units;
    double wantLow, wantHigh;
  };
  const Case cases[] = {
      {20, 40, "moveto", 0.5, "", 50, 70},
      {20, 40, "moveto", 0.95, "", 80, 100},   // stops at the end
      {20, 40, "moveto", 0.005, "", 1, 21},    // 0.5 s rounds away from zero
      {20, 40, "scroll", 1, "pages", 40, 60},
      {20, 40, "scroll", -1, "pages", 0, 20},
      {20, 40, "scroll", -3, "pages", 0, 20},  // stops at the start
      {80, 100, "scroll", 1, "pages", 80, 100},  // a page at the end shows the last secs seconds
      {20, 40, "scroll", 1, "units", 24, 44},
      {20, 40, "scroll", -1, "units", 16, 36},
      {20, 32.5, "scroll", 1, "units", 23, 35.5},  // 22.5 rounds to 23
  };
  for (const Case& c : cases) {
    m.redraw(c.low, c.high);
    const auto [l, h] = m.scrollWindow(c.type, c.offset, c.units);
    EXPECT_DOUBLE_EQ(l, c.wantLow) << c.type << " " << c.offset << " from " << c.low;
    EXPECT_DOUBLE_EQ(h, c.wantHigh) << c.type << " " << c.offset << " from " << c.low;
  }
  m.redraw(30, 50);
  EXPECT_EQ(m.thumb(), std::make_pair(0.3, 0.5));
  const std::tuple<double, double, double> spans[] = {{60, 30, 90}, {90, 10, 100}, {100, 0, 100}, {150, 0, 150}};
  for (const auto& [span, l, h] : spans) EXPECT_EQ(m.spanWindow(span, 100), std::make_pair(l, h)) << span;
}

TEST(ChartModel, StatisticsArePostedAtMostOnceASecond) {
  StatPoster p;
  using A = StatPoster::Action;
  EXPECT_EQ(p.request(100), A::Post);
  EXPECT_EQ(p.request(600), A::RetryLater);  // a second redraw within the second
  EXPECT_TRUE(p.pending());
  EXPECT_EQ(p.request(700), A::Nothing);     // one retry is enough
  EXPECT_EQ(p.request(1800), A::Post);       // the retry, 1.2 s after the request
  EXPECT_FALSE(p.pending());
  EXPECT_EQ(p.request(2900), A::Post);
}

TEST(ChartModel, PostedStatisticsFollowTheLastPosting) {
  ChartModel m(params(500, 140, 400, 100), "M1");
  m.setData({{0.9, 0.8}, {0.2, 0.4}}, {2, 2}, std::vector<double>{1, 1});
  m.redraw(0, 1);
  EXPECT_TRUE(m.postedStats().empty());
  m.postStats();
  EXPECT_EQ(m.postedStats(), (std::vector<std::string>{"100.0%", "0.3000"}));
  m.setData({{0.1, 0.2}}, {2}, std::vector<double>{1, 1});
  m.redraw(0, 1);
  EXPECT_EQ(m.postedStats().size(), 2u);  // until the next posting
  m.postStats();
  EXPECT_EQ(m.postedStats(), std::vector<std::string>{"0.0%"});
}

}  // namespace
