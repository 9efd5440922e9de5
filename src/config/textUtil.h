#pragma once
// Small text helpers shared by every subsystem: blanks, case and path parts. Case
// folding is plain ASCII, so the desktop program's locale never changes a match.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbrel {

// Blanks as the settings reader and the number parsers see them.
inline constexpr std::string_view kBlanks = " \t\r\n\f\v";

// `s` without leading and trailing blanks (a view into `s`).
std::string_view trim(std::string_view s);
// `s` without trailing blanks (a view into `s`).
std::string_view trimRight(std::string_view s);
// ASCII lower case.
std::string lower(std::string_view s);
// The items one after the other, `separator` between them.
std::string joinedText(const std::vector<std::string>& items, std::string_view separator = ",");
// The part after the last '/' or '\\' (all of `path` when it has neither).
std::string lastPathPart(std::string_view path);
// A folder's path with one "/" at its end (an empty one stays empty).
std::string withTrailingSlash(std::string dir);
// The path without the "/"s at its end ("/" itself stays).
std::string withoutTrailingSlash(std::string path);
// The path as the system reads it, in its plainest spelling: repeated "/"s and "." parts
// go, a ".." stays where it is (after a link it leads out of what the link names, so
// taking it away with the part before it would name another folder). "" gives ".".
std::string plainPathText(std::string_view path);
// How every message quotes the user's input (a value, a line, a file name): in double
// quotes, at most kQuotedChars characters of it (then "..."), and every control
// character, and every byte that is no UTF-8 text, written escaped ("\x1b"), so a huge
// value or a binary line can neither flood a message nor drive the terminal.
inline constexpr std::size_t kQuotedChars = 200;
std::string inQuotes(std::string_view s);
// The same text without the quotes.
std::string boundedText(std::string_view s);
// The same escapes, the whole text kept: for a path named in a progress line, so a
// newline in a file name can neither split the line nor be mistaken for one.
std::string escapedText(std::string_view s);
// Whether `s` reads as lines of text: UTF-8 without control characters other than tab
// and line ends ("\n", or "\r\n"). A binary file does not.
bool isTextLines(std::string_view s);
// An argument that reads as an option ("-" and more): refused as an unknown option
// wherever a program expects an option or an option's value, so a mistyped option is
// never taken for a file name or a value ("./-name" gives such a file).
bool isOptionLike(std::string_view arg);
// How a complaint names a command-line argument that no rule takes:
// unknown option "-x" when it starts with "-", unexpected argument "x" otherwise.
std::string strayArgumentText(std::string_view arg);
// The single-valued options a command line has given so far: a second one is a bad
// command line, never a silent choice of the last.
class SingleValueOptions {
 public:
  // The complaint when `option` was given before, else none (and it counts as given).
  std::optional<std::string> repeated(const std::string& option);

 private:
  std::set<std::string> given_;
};

// Bit i set where p[i] == c, for the 64 bytes from `p` (all of them are read).
inline std::uint64_t byteMask64(const char* p, char c) {
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi8(c);
  std::uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    mask |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, want))))
            << (16 * k);
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (int k = 0; k < 8; ++k) {
    std::uint64_t w;
    std::memcpy(&w, p + 8 * k, 8);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    w ^= 0x0101010101010101ull * static_cast<unsigned char>(c);  // matches become zero bytes
    const std::uint64_t zeros = ~(((w & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | w) & 0x8080808080808080ull;
    // The top bits of the bytes gathered into one byte (no two products meet).
    mask |= (((zeros >> 7) * 0x0102040810204080ull) >> 56) << (8 * k);
  }
  return mask;
#endif
}

}  // namespace nimbrel
