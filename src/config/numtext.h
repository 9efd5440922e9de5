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

// What scanPlainDecimalPadded may read past `end`.
inline constexpr std::size_t kDecimalScanPadding = 8;

namespace numtext_detail {
inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
// `w` holds text bytes XOR '0' (digits become 0..9): how many bytes from the first are
// digits, at most `limit` (0..8).
inline unsigned digitRun(std::uint64_t w, std::size_t limit) {
  // The top bit of a byte is set where the byte is 10 or more; no carry crosses bytes.
  const std::uint64_t notDigit = (w | ((w & 0x7F7F7F7F7F7F7F7Full) + 0x7676767676767676ull)) & 0x8080808080808080ull;
  const unsigned run = notDigit ? static_cast<unsigned>(std::countr_zero(notDigit)) / 8 : 8u;
  return run < limit ? run : static_cast<unsigned>(limit);
}
// The first `n` (1..8) digit values of `w` (first byte most significant) as an integer.
inline std::uint64_t digitsValue(std::uint64_t w, unsigned n) {
  std::uint64_t v = w << (8 * (8 - n));  // the digits move to the top, zeros lead
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFull;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFull;
  return (v * 10000 + (v >> 32)) & 0xFFFFFFFFull;
}
}  // namespace numtext_detail

// scanPlainDecimal eight bytes at a time: the same result for the same text, but the 8
// bytes after `end` are read (they need not belong to the text), so the caller pads its
// buffer by kDecimalScanPadding.
inline const char* scanPlainDecimalPadded(const char* p, const char* const end, double& out) {
  using namespace numtext_detail;
  if constexpr (std::endian::native != std::endian::little) return scanPlainDecimal(p, end, out);
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  static constexpr std::uint64_t kPow10u[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  constexpr std::uint64_t kZeros = 0x3030303030303030ull;
  const char* q = p;
  bool neg = false;
  if (q != end) {
    neg = *q == '-';
    q += (*q == '-') | (*q == '+');
  }
  const std::uint64_t iw = load8(q) ^ kZeros;
  const unsigned a = digitRun(iw, static_cast<std::size_t>(end - q));
  if (a == 8) return scanPlainDecimal(p, end, out);  // a long integer part: digit by digit
  std::uint64_t m = a ? digitsValue(iw, a) : 0;
  q += a;
  unsigned b = 0;
  if (q != end && *q == '.') {
    ++q;
    const std::uint64_t fw = load8(q) ^ kZeros;
    b = digitRun(fw, static_cast<std::size_t>(end - q));
    if (b == 8 && q + 8 != end && static_cast<unsigned>(q[8] - '0') < 10u) return scanPlainDecimal(p, end, out);
    if (b) m = m * kPow10u[b] + digitsValue(fw, b);
    q += b;
  }
  // At most 7 + 8 digits here, so m is exact in a double and the division rounds once.
  if (a + b == 0) return nullptr;
  const double v = static_cast<double>(m) / kPow10[b];
  // The sign by its bit: a branch here would be mispredicted on every other sample.
  out = std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) | (static_cast<std::uint64_t>(neg) << 63));
  return q;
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
