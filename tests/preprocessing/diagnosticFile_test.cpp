// Diagnostic CSV files: names kept inside their folder, published only when closed.
#include "preprocessing/diagnosticFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "config/fileUtil.h"
#include "config/testFolder.h"

using namespace nimbrel;

namespace {

TEST(DiagnosticFile, NamesCannotLeaveTheFolder) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"EEGSpectrum_Fz_rec.csv", "EEGSpectrum_Fz_rec.csv"},
               {"../../etc/passwd", "______etc_passwd"},
               {"a\\b:c", "a_b_c"},
               {"x\ny", "x_y"},
               {"Fz-avg_zev_a.b.csv", "Fz-avg_zev_a.b.csv"},
               {"", "_"}};
  for (const auto& c : cases) EXPECT_EQ(safeFileNamePart(c.in), c.out) << c.in;
}

TEST(DiagnosticFile, PublishedOnlyOnClose) {
  nimbrel::testing::TempFolder t;
  const std::string dir = t.dir() + "new/";
  {
    DiagnosticFile f(dir, "a.csv");
    f.writeLine("x,y");
    const double row[] = {1.5, -2.0, std::numeric_limits<double>::quiet_NaN()};
    f.writeRow(row, 3);
    EXPECT_FALSE(std::filesystem::exists(dir + "a.csv"));
    f.close();
    f.close();  // a second close does nothing
  }
  EXPECT_EQ(readFileText(dir + "a.csv"), "x,y\n1.500000,-2.000000,nan\n");
  {
    DiagnosticFile g(dir, "b.csv");
    g.writeLine("never closed");
  }
  // An unfinished file leaves nothing behind, not even its temporary.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

}  // namespace
