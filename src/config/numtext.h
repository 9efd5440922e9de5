#pragma once
// Locale-independent number text. Every number written to or read from a file goes
// through here, so the desktop program's locale never changes what files look like.
#include <cstdint>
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
inline bool parsePlainDecimal(std::string_view text, double& out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* p = text.data();
  const char* const e = p + text.size();
  bool neg = false;
  if (p != e && (*p == '-' || *p == '+')) {
    neg = *p == '-';
    ++p;
  }
  std::uint64_t m = 0;
  int digits = 0;
  while (p != e && static_cast<unsigned>(*p - '0') < 10u) {
    m = m * 10 + static_cast<unsigned>(*p - '0');
    ++p;
    ++digits;
  }
  int frac = 0;
  if (p != e && *p == '.') {
    ++p;
    while (p != e && static_cast<unsigned>(*p - '0') < 10u) {
      m = m * 10 + static_cast<unsigned>(*p - '0');
      ++p;
      ++frac;
    }
    digits += frac;
  }
  // Leading zeros count as digits here, which only sends a few more numbers the slow way.
  if (p != e || digits == 0 || digits > 15) return false;
  const double v = static_cast<double>(m) / kPow10[frac];  // both exact: one rounding
  out = neg ? -v : v;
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
