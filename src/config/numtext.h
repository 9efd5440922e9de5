#pragma once
// Locale-independent number text. Every number written to or read from a file goes
// through here, so the desktop program's locale never changes what files look like.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// A decimal integer with optional sign and surrounding blanks ("+5", " -12 ").
std::optional<long long> parseInt(std::string_view text);
// A decimal number with optional sign and surrounding blanks; accepts "inf" and "nan".
std::optional<double> parseDouble(std::string_view text);

// The fast road for the plain decimals of recordings ("-12.3456", "0.00390625", "17"):
// an optional sign and at most 15 digits with or without a point, no exponent, no
// blanks. Then the digits as an integer divided by a power of ten is
// exactly the correctly rounded value, so `out` equals what parseDouble gives. False
// (out untouched) for anything else; the caller then asks parseDouble.
// The same road over the plain decimal that starts at `p` (ending at `end` at the
// latest): where that decimal stops (at the first character that cannot continue it),
// or nullptr when the fast road cannot take it; `out` is then untouched.
inline const char* scanPlainDecimal(const char* p, const char* const end, double& out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  bool neg = false;
  if (p != end && (*p == '-' || *p == '+')) {
    neg = *p == '-';
    ++p;
  }
  std::uint64_t m = 0;
  int digits = 0;
  while (p != end && static_cast<unsigned>(*p - '0') < 10u) {
    m = m * 10 + static_cast<unsigned>(*p - '0');
    ++p;
    ++digits;
  }
  int frac = 0;
  if (p != end && *p == '.') {
    ++p;
    while (p != end && static_cast<unsigned>(*p - '0') < 10u) {
      m = m * 10 + static_cast<unsigned>(*p - '0');
      ++p;
      ++frac;
    }
    digits += frac;
  }
  // Leading zeros count as digits here, which only sends a few more numbers the slow way.
  if (digits == 0 || digits > 15) return nullptr;
  const double v = static_cast<double>(m) / kPow10[frac];  // both exact: one rounding
  out = neg ? -v : v;
  return p;
}

// What scanPlainDecimalParts may read past `end`.
inline constexpr std::size_t kDecimalScanPadding = 8;

namespace numtext_detail {
inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
inline constexpr std::uint64_t kLow7Bits = 0x7F7F7F7F7F7F7F7Full;
inline constexpr std::uint64_t kEveryByte = 0x0101010101010101ull;
inline constexpr std::uint64_t kZeroDigits = 0x3030303030303030ull;
// The top bit of each zero byte of `x`, exactly (no carry crosses bytes).
inline std::uint64_t zeroBytes(std::uint64_t x) { return ~(((x & kLow7Bits) + kLow7Bits) | x) & kHighBits; }
// `w` holds text bytes XOR '0' (digits become 0..9): the top bit of each byte that is not
// a digit (10 or more), exactly.
inline std::uint64_t notDigits(std::uint64_t w) { return (w | ((w & kLow7Bits) + 0x7676767676767676ull)) & kHighBits; }
// How many bytes from the first of `w` (as for notDigits) are digits, at most `limit` (0..8).
inline unsigned digitRun(std::uint64_t w, std::size_t limit) {
  const std::uint64_t notDigit = notDigits(w);
  const unsigned run = notDigit ? static_cast<unsigned>(std::countr_zero(notDigit)) / 8 : 8u;
  return run < limit ? run : static_cast<unsigned>(limit);
}
// The first `n` (0..8) digit values of `w` (first byte most significant) as an integer.
inline std::uint64_t digitsValue(std::uint64_t w, unsigned n) {
  std::uint64_t v = n ? w << (8 * (8 - n)) : 0;  // the digits move to the top, zeros lead
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFull;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFull;
  return (v * 10000 + (v >> 32)) & 0xFFFFFFFFull;
}
}  // namespace numtext_detail

// scanPlainDecimal eight bytes at a time, giving the value as num / den (both exact, den a
// power of ten), so that a caller can divide many at once; num / den is the value
// scanPlainDecimal gives for the same text. The 8 bytes after `end` are read (they need
// not belong to the text), so the caller pads its buffer by kDecimalScanPadding. Where
// nullptr or a stop short of the field's end comes back, num and den mean nothing.
inline const char* scanPlainDecimalParts(const char* p, const char* const end, double& num, double& den) {
  using namespace numtext_detail;
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  static constexpr std::uint64_t kPow10u[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  constexpr std::uint64_t kZeros = kZeroDigits;
  auto slowRoad = [&]() -> const char* {
    const char* stop = scanPlainDecimal(p, end, num);
    if (stop) den = 1.0;
    return stop;
  };
  if constexpr (std::endian::native != std::endian::little) return slowRoad();
  const char* q = p;
  bool neg = false;
  if (q != end) {
    neg = *q == '-';
    q += (*q == '-') | (*q == '+');
  }
  const std::uint64_t iw = load8(q) ^ kZeros;
  const unsigned a = digitRun(iw, static_cast<std::size_t>(end - q));
  if (a == 8) return slowRoad();  // a long integer part: digit by digit
  q += a;
  // The fraction is read whether or not a point is there (without branches, as whether
  // a field has a point changes from field to field).
  const bool point = q != end && *q == '.';
  q += point;
  const std::uint64_t fw = load8(q) ^ kZeros;
  const unsigned b = point ? digitRun(fw, static_cast<std::size_t>(end - q)) : 0u;
  if (b == 8 && q + 8 != end && static_cast<unsigned>(q[8] - '0') < 10u) return slowRoad();
  const std::uint64_t m = digitsValue(iw, a) * kPow10u[b] + digitsValue(fw, b);
  q += b;
  if (a + b == 0) return nullptr;
  // At most 7 + 8 digits, so m is exact in a double and the division rounds once; the
  // sign goes on by its bit (a branch would be mispredicted on every other sample), and
  // rounding is symmetric, so it may go on before the division.
  num = std::bit_cast<double>(std::bit_cast<std::uint64_t>(static_cast<double>(m)) |
                              (static_cast<std::uint64_t>(neg) << 63));
  den = kPow10[b];
  return q;
}

// The field of `len` (at most 8) bytes from `p`, read from one 8-byte load (the 8 bytes
// from `p` must be readable): whether it is a plain decimal as scanPlainDecimal takes it,
// and then its value as num / den (both exact, den a power of ten). Where false comes
// back, num and den mean nothing.
inline bool scanShortDecimal(const char* p, std::size_t len, double& num, double& den) {
  using namespace numtext_detail;
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
  if constexpr (std::endian::native != std::endian::little) {
    const char* stop = scanPlainDecimal(p, p + len, num);
    den = 1.0;
    return stop && stop == p + len;
  }
  // The `k` (0..8) lowest bytes.
  auto lowBytes = [](unsigned k) { return k ? ~std::uint64_t{0} >> (64 - 8 * k) : std::uint64_t{0}; };
  // No branches: field lengths, signs and points change from field to field.
  const std::uint64_t w = load8(p);
  const auto n0 = static_cast<unsigned>(len);
  const auto first = static_cast<unsigned char>(w);
  const unsigned neg = n0 > 0 && first == '-';
  const unsigned sign = neg | (n0 > 0 && first == '+');
  const std::uint64_t points = zeroBytes(w ^ (kEveryByte * '.')) & lowBytes(n0);
  const unsigned point = points != 0;
  const unsigned at = point ? static_cast<unsigned>(std::countr_zero(points)) / 8 : n0;  // < n0 with a point
  // The digits with the point taken out (bytes past the field do not matter), then the sign.
  const unsigned atBits = (8 * at) & 63;  // no point in 8 bytes: `above` is not used
  const std::uint64_t below = w & lowBytes(at);
  const std::uint64_t above = ((w >> atBits) >> 8) & (std::uint64_t{0} - point);
  const std::uint64_t digits = ((below | (above << atBits)) >> (8 * sign)) ^ kZeroDigits;
  const unsigned n = n0 - point - sign;  // 0..8
  const unsigned frac = point ? n0 - at - 1 : 0;
  num = std::bit_cast<double>(std::bit_cast<std::uint64_t>(static_cast<double>(digitsValue(digits, n))) |
                              (static_cast<std::uint64_t>(neg) << 63));
  den = kPow10[frac];
  return n > 0 && (notDigits(digits) & lowBytes(n)) == 0;
}

inline bool parsePlainDecimal(std::string_view text, double& out) {
  const char* const end = text.data() + text.size();
  double v = 0.0;
  if (scanPlainDecimal(text.data(), end, v) != end) return false;
  out = v;
  return true;
}

// printf("%.<precision>e") in the C locale, e.g. formatE(1.0, 15) == "1.000000000000000e+00".
std::string formatE(double v, int precision = 6);
// printf("%.<precision>f") in the C locale.
std::string formatF(double v, int precision = 6);
// printf("%.<precision>g") in the C locale.
std::string formatG(double v, int precision);
// The shortest text that reads back as the same double.
std::string formatShortest(double v);
std::string formatInt(long long v);

}  // namespace nimbrel
