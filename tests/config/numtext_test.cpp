#include "config/numtext.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace nimbrel {
namespace {

// The fast road must give the very bits of the general parser (and of strtod) whenever
// it takes a text, and must take the plain decimals recordings are made of.
TEST(PlainDecimal, SameBitsAsTheGeneralParserOnRandomDecimals) {
  std::mt19937_64 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  long long taken = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string s;
    if (pick(3) == 0) s += pick(2) ? '-' : '+';
    const int intDigits = pick(12);
    for (int k = 0; k < intDigits; ++k) s += static_cast<char>('0' + pick(10));
    if (pick(4)) {
      s += '.';
      const int fracDigits = pick(14);
      for (int k = 0; k < fracDigits; ++k) s += static_cast<char>('0' + pick(10));
    }
    double fast = 12345.0;
    const bool took = parsePlainDecimal(s, fast);
    const auto general = parseDouble(s);
    if (!took) {
      EXPECT_EQ(fast, 12345.0) << s;
      continue;
    }
    ++taken;
    ASSERT_TRUE(general) << s;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(fast), std::bit_cast<std::uint64_t>(*general)) << s;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(fast), std::bit_cast<std::uint64_t>(std::strtod(s.c_str(), nullptr))) << s;
  }
  EXPECT_GT(taken, 150000);

  const struct {
    const char* text;
    bool taken;
  } cases[] = {{"-12.3456", true}, {"0.00390625", true}, {"17", true},   {"-0", true},  {"+.5", true},
               {"2.", true},       {"123456789012345", true},          {"1234567890123456", false},
               {"1e3", false},     {" 5", false},      {"5 ", false},   {".", false},  {"-", false},
               {"", false},        {"+-1", false},     {"nan", false},  {"inf", false}, {"0x10", false},
               {"1,5", false}};
  for (const auto& c : cases) {
    double v = 0.0;
    EXPECT_EQ(parsePlainDecimal(c.text, v), c.taken) << c.text;
    if (c.taken) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(*parseDouble(c.text))) << c.text;
    }
  }
  double negZero = 1.0;
  ASSERT_TRUE(parsePlainDecimal("-0.000", negZero));
  EXPECT_TRUE(std::signbit(negZero));
}

}  // namespace
}  // namespace nimbrel
