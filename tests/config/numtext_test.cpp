#include "config/numtext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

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


// The eight-byte scanners against strtod and the plain-decimal grammar, for fields of every
// length up to 20 bytes placed at every offset of an 8-byte block and at the very end of a
// buffer padded by exactly what the scanners may read; the padding holds digits, points and
// signs, so a scanner that looks past the field gives itself away.
TEST(PlainDecimal, EightByteScannersAgreeWithStrtodWhereverTheFieldLies) {
  const std::regex plainGrammar("[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)");
  std::mt19937_64 rng(11);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  const char alphabet[] = "0123456789.-+e ,x";
  auto randomField = [&]() {
    std::string s;
    switch (pick(4)) {
      case 0: {  // anything from a small alphabet
        const int len = pick(21);
        for (int k = 0; k < len; ++k) s += alphabet[pick(sizeof alphabet - 1)];
        break;
      }
      default: {  // a plain decimal of up to 17 digits (15 and 16 digits often)
        if (pick(3) == 0) s += pick(2) ? '-' : '+';
        const int digits = pick(4) == 0 ? 15 + pick(2) : pick(18);
        const int pointAt = pick(3) ? pick(digits + 1) : -1;
        for (int k = 0; k < digits; ++k) {
          if (k == pointAt) s += '.';
          s += static_cast<char>('0' + pick(10));
        }
        if (pointAt == digits) s += '.';
      }
    }
    return s;
  };
  const std::vector<std::string> fixed = {"",         "-",         "+",         ".",          "-.",        "+.5",
                                          "-0",       "-0.000",    "0",         "5.",         ".5",        "-.5",
                                          "1.2.3",    "--1",       "1-",        "+-1",        "1e5",       " 1",
                                          "1 ",       "12345678",  "-1234567",  "1234567.",   ".1234567",  "-.123456",
                                          "123456789012345",      "1234567890123456",       "12345678.1234567",
                                          "1234567.12345678",     "-1234567.12345678",      "0.00390625",
                                          "3599.99609375",        "99999999",  "-9999999.9", "00000000000000000001"};
  long long plainSeen = 0;
  for (int i = 0; i < 60000; ++i) {
    const std::string field = i < static_cast<int>(fixed.size()) ? fixed[static_cast<size_t>(i)] : randomField();
    const bool plain = std::regex_match(field, plainGrammar) &&
                       std::count_if(field.begin(), field.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) <= 15;
    const double expected = std::strtod(field.c_str(), nullptr);
    const size_t lead = static_cast<size_t>(pick(9));  // where the field starts in its block
    for (const bool atEnd : {false, true}) {
      // [lead bytes][field][padding or more text]
      std::string buf(lead, '7');
      buf += field;
      const size_t tail = atEnd ? kDecimalScanPadding : 24;
      for (size_t k = 0; k < tail; ++k) buf += alphabet[pick(13)];
      std::vector<char> bytes(buf.begin(), buf.end());  // exactly this long, for the sanitizers
      const char* p = bytes.data() + lead;
      const char* end = p + field.size();
      SCOPED_TRACE("field \"" + field + "\" at offset " + std::to_string(lead) + (atEnd ? " at the end" : ""));

      double num = 0.0, den = 0.0;
      const char* stop = scanPlainDecimalParts(p, end, num, den);
      ASSERT_EQ(stop == end, plain);
      if (plain) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(num / den), std::bit_cast<std::uint64_t>(expected));
        ++plainSeen;
      }
      if (field.size() <= 8) {
        num = den = 0.0;
        ASSERT_EQ(scanShortDecimal(p, field.size(), num, den), plain);
        if (plain) {
          ASSERT_EQ(std::bit_cast<std::uint64_t>(num / den), std::bit_cast<std::uint64_t>(expected));
        }
      }
    }
  }
  EXPECT_GT(plainSeen, 50000);
}

}  // namespace
}  // namespace nimbrel
