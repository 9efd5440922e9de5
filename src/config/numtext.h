#pragma once
// Locale-independent number text. Every number written to or read from a file goes
// through here, so the desktop program's locale never changes what files look like.
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// A decimal integer with optional sign and surrounding blanks ("+5", " -12 ").
std::optional<long long> parseInt(std::string_view text);
// A decimal number with optional sign and surrounding blanks; accepts "inf" and "nan".
std::optional<double> parseDouble(std::string_view text);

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
