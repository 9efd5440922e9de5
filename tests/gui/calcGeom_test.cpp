#include "gui/calcGeom.h"

#include <gtest/gtest.h>

#include "gui/guiTestApp.h"

using namespace nimbrel;

namespace {

struct GeomCase {
  int w, h;
  std::optional<int> midx, midy;
  const char* text;
};

// Screen 1280 x 1024; the first three rows are the worked examples of the placement rule.
const GeomCase kCases[] = {
    {850, 580, {}, {}, "850x580+215+222"},
    {600, 400, 1200, 300, "600x400+680+100"},   // pushed back from the right edge
    {600, 400, 640, 1000, "600x400+340+592"},   // 1024 - (400 + 32) keeps the task bar free
    {600, 400, 100, 300, "600x400+0+100"},      // raised to the left edge
    {600, 400, 640, 100, "600x400+340+0"},      // raised to the top edge
    {1400, 300, {}, {}, "1400x300+-60+362"},    // wider than the screen: centred, sign kept
    {1281, 100, {}, {}, "1281x100+-1+462"},     // half of -1 rounds down
    {400, 1100, {}, {}, "400x1100+440+-436"},   // taller: 1100 - 1.5 * 1024, cut toward zero
    {1016, 733, 700, 500, "1016x733+192+134"},
    {601, 401, 0, 0, "601x401+0+0"},
};

TEST(CalcGeom, PlacementRuleOnA1280By1024Screen) {
  setScreenSize(1280, 1024);
  for (const auto& c : kCases) EXPECT_EQ(calcGeom(c.w, c.h, c.midx, c.midy).text(), c.text) << c.text;
}

TEST(CalcGeom, ScreenSizeComesFromThePrimaryScreen) {
  nimbrel::testing::guiApp();
  setScreenSize(1, 1);
  readScreenSize();
  EXPECT_EQ(screenWidth(), 1280);
  EXPECT_EQ(screenHeight(), 1024);
}

}  // namespace
