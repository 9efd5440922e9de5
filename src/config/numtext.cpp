/*
 * Converts numbers with std::from_chars and std::to_chars, which ignore the locale. The parsers
 * trim blanks, handle the sign and then demand that the number uses up the remaining text, so
 * "12x" gives nullopt. The formatters write into a stack buffer, after spelling out non-finite
 * doubles themselves.
 */
#include "config/numtext.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "config/textUtil.h"

namespace nimbrel {
namespace {

std::string nonFinite(double v) {
  if (std::isnan(v)) return "nan";
  return v > 0 ? "inf" : "-inf";
}

std::string toChars(double v, std::chars_format fmt, int precision) {
  if (!std::isfinite(v)) return nonFinite(v);
  // The longest fixed form has a sign, 309 digits and a point, which leaves room for 89 decimals.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, fmt, precision);
  return std::string(buf, res.ptr);
}

}  // namespace

std::optional<long long> parseInt(std::string_view text) {
  auto t = trim(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // The pointers differ only if a plus was removed, so "-5" passes while "+-5" is refused.
  if (t.empty() || t.front() == '+' || (t.front() == '-' && t.data() != trim(text).data())) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> parseDouble(std::string_view text) {
  auto t = trim(text);
  bool neg = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  // from_chars would accept a minus itself, so a second sign has to be refused here.
  if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (p != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v untouched here; like strtod, overflow gives inf and underflow 0.
    bool negExp = t.find("e-") != std::string_view::npos || t.find("E-") != std::string_view::npos;
    v = negExp ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // Negating last keeps the sign of zero: "-0" gives -0.0.
  return neg ? -v : v;
}

std::string formatE(double v, int precision) { return toChars(v, std::chars_format::scientific, precision); }
std::string formatF(double v, int precision) { return toChars(v, std::chars_format::fixed, precision); }

std::string formatG(double v, int precision) { return toChars(v, std::chars_format::general, precision); }

std::string formatShortest(double v) {
  if (!std::isfinite(v)) return nonFinite(v);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string formatInt(long long v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace nimbrel
