#include "config/textUtil.h"

#include <gtest/gtest.h>

using namespace nimbrel;

TEST(TextUtil, TrimLowerAndLastPathPart) {
  struct Case {
    std::string_view in, trimmed, right;
  };
  for (const Case& c : {Case{"", "", ""}, Case{" \t\r\n\f\v", "", ""}, Case{"  a b \t", "a b", "  a b"},
                        Case{"x", "x", "x"}, Case{"\va\r\n", "a", "\va"}}) {
    EXPECT_EQ(trim(c.in), c.trimmed) << "[" << c.in << "]";
    EXPECT_EQ(trimRight(c.in), c.right) << "[" << c.in << "]";
  }
  EXPECT_EQ(lower("MiXed 09_Z\xC4"), "mixed 09_z\xC4");  // bytes outside ASCII stay as they are
  EXPECT_EQ(lastPathPart("a/b\\c.csv"), "c.csv");
  EXPECT_EQ(lastPathPart("c:\\rec\\x.bin"), "x.bin");
  EXPECT_EQ(lastPathPart("plain"), "plain");
  EXPECT_EQ(lastPathPart("folder/"), "");
}
