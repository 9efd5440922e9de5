#include "config/textUtil.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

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

TEST(TextUtil, ByteMask64MarksEveryMatchAndNothingElse) {
  std::mt19937 rng(3);
  std::string block(64, ' ');
  for (int round = 0; round < 2000; ++round) {
    for (char& ch : block) ch = ",.0\n\xAC\x2C\xFF"[rng() % 7];  // 0xAC differs from ',' only in the top bit
    const char want = round % 2 ? ',' : '\xFF';
    std::uint64_t expected = 0;
    for (size_t i = 0; i < 64; ++i)
      if (block[i] == want) expected |= std::uint64_t{1} << i;
    ASSERT_EQ(byteMask64(block.data(), want), expected) << block;
  }
}
