/*
 * Checks the byte-order helpers against bit patterns written out by hand, so a load and a store
 * that were wrong in the same way could not hide each other. Loads are tried in both orders and at
 * shifted addresses, then stores and appends must yield those same bytes.
 */
#include "config/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace nimbrel;

namespace {

// IEEE 754 patterns by hand: 1.0f = 3F800000, -2.5 = C004000000000000.
const std::string kF32One("\x3F\x80\x00\x00", 4);
// The explicit length is needed because the pattern holds zero bytes; built from the bare literal,
// the string would end after C0 04.
const std::string kF64MinusTwoHalf = std::string("\xC0\x04\x00\x00\x00\x00\x00\x00", 8);

std::string reversed(std::string s) { return {s.rbegin(), s.rend()}; }

TEST(Bytes, LoadsBothOrdersFromAnyAlignment) {
  // Shifts 1 and 3 move the four-byte value off its natural alignment.
  for (size_t shift : {0u, 1u, 3u}) {
    std::string be = std::string(shift, 'x') + kF32One;
    std::string le = std::string(shift, 'x') + reversed(kF32One);
    EXPECT_EQ(loadBE<float>(be.data() + shift), 1.0f);
    EXPECT_EQ(loadLE<float>(le.data() + shift), 1.0f);
    EXPECT_EQ(loadBE<std::uint32_t>(be.data() + shift), 0x3F800000u);
  }
  EXPECT_EQ(loadBE<double>(kF64MinusTwoHalf.data()), -2.5);
  EXPECT_EQ(loadLE<double>(reversed(kF64MinusTwoHalf).data()), -2.5);
  // Read little-endian these bytes are 0xFFFFFFFE, which is -2 in two's complement.
  const std::string minusTwo("\xFE\xFF\xFF\xFF", 4);
  EXPECT_EQ(loadLE<std::int32_t>(minusTwo.data()), -2);
  EXPECT_EQ(loadBE<std::int32_t>(reversed(minusTwo).data()), -2);
  const std::string word("\x01\x02", 2);
  EXPECT_EQ(loadBE<std::uint16_t>(word.data()), 0x0102);
  EXPECT_EQ(loadLE<std::uint16_t>(word.data()), 0x0201);
}

TEST(Bytes, StoresAndAppendsTheSameBytes) {
  std::string out;
  appendBE(out, 1.0f);
  EXPECT_EQ(out, kF32One);
  out.clear();
  appendLE(out, -2.5);
  EXPECT_EQ(out, reversed(kF64MinusTwoHalf));
  unsigned char b[4];
  storeBE<std::int32_t>(b, -2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), std::string("\xFF\xFF\xFF\xFE", 4));
  storeLE<std::int32_t>(b, -2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), std::string("\xFE\xFF\xFF\xFF", 4));

  // The whole-array form matches value-by-value appends.
  const std::vector<double> values{-2.5, 0.0, 1e300};
  // Starting from "head" shows that both forms add to existing text rather than replace it.
  std::string whole = "head", oneByOne = "head";
  appendLE(whole, std::span<const double>(values));
  for (double v : values) appendLE(oneByOne, v);
  EXPECT_EQ(whole, oneByOne);
}

}  // namespace
