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

TEST(TextUtil, QuotedInputIsBoundedAndEscaped) {
  const std::string a200(200, 'a');
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain name.csv", "\"plain name.csv\""},
      {"", "\"\""},
      {"\x1b[31mred", "\"\\x1b[31mred\""},
      {"tab\there\nnext\r", "\"tab\\x09here\\x0anext\\x0d\""},
      {std::string("nul\0in", 6), "\"nul\\x00in\""},
      {"del\x7f", "\"del\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},  // UTF-8 kept
      {"\xc2\x9b" "2J", "\"\\xc2\\x9b2J\""},   // the C1 control CSI in UTF-8
      {"\x9b" "2J", "\"\\x9b2J\""},            // a lone byte that is no UTF-8
      {"\xc3", "\"\\xc3\""},                  // a sequence cut short
      {"\xc0\xaf", "\"\\xc0\\xaf\""},          // an overlong form of "/"
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate
      {a200, "\"" + a200 + "\""},
      {a200 + "b", "\"" + a200 + "...\""},
      // 200 characters, each a 2-byte letter or an escaped byte, then the cut.
      {std::string(300, '\x01'), "\"" + [] { std::string s; for (int i = 0; i < 200; ++i) s += "\\x01"; return s; }() + "...\""},
  };
  for (const auto& c : cases) EXPECT_EQ(inQuotes(c.in), c.out) << c.out;
  std::string e;
  for (int i = 0; i < 250; ++i) e += "\xc3\xa9";
  std::string e200;
  for (int i = 0; i < 200; ++i) e200 += "\xc3\xa9";
  EXPECT_EQ(boundedText(e), e200 + "...");
  // A path in a progress line: the same escapes, nothing cut.
  EXPECT_EQ(escapedText(a200 + "/new\nline.csv"), a200 + "/new\\x0aline.csv");
  EXPECT_EQ(strayArgumentText("-\x1b"), "unknown option \"-\\x1b\"");
}

TEST(TextUtil, QuotedRandomBytesHoldNoControlCharacter) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 200; ++round) {
    std::string in(1 + static_cast<size_t>(byte(rng)) * 4, '\0');
    for (auto& c : in) c = static_cast<char>(byte(rng));
    const std::string out = inQuotes(in);
    EXPECT_LE(out.size(), 2 + 200 * 4 + 3);
    for (size_t i = 0; i < out.size(); ++i) {
      const auto c = static_cast<unsigned char>(out[i]);
      ASSERT_FALSE(c < 0x20 || c == 0x7f) << "at " << i;
      // Whatever passes above 0x7f is well-formed UTF-8 and no C1 control.
      if (c == 0xc2 && i + 1 < out.size()) {
        ASSERT_GT(static_cast<unsigned char>(out[i + 1]), 0x9f);
      }
    }
  }
}

TEST(TextUtil, TextLinesAreUtf8WithoutControlCharacters) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"a,b\nc\td\r\n", true},
      {"rest; eyes (\xc3\xa4)\n", true},
      {std::string("a\0b\n", 4), false},
      {"a\rb\n", false},       // a carriage return not ending a line
      {"\x1b[2J\n", false},    // a terminal escape
      {"\xc3\n", false},       // a UTF-8 sequence cut short
      {"\xc2\x85\n", false},   // a C1 control
      {"\x89PNG\r\n\x1a\n", false},
  };
  for (const auto& [text, isText] : cases) EXPECT_EQ(isTextLines(text), isText) << inQuotes(text);
}
