/*
 * Text helpers for paths, messages and arguments that work on bytes and do not depend on the
 * locale. Text bound for messages goes through one escaping routine, which relies on
 * printableSequence to tell readable UTF-8 from stray bytes; isTextLines uses the same judgement
 * to accept or refuse whole texts. The trimming functions return views into their argument, so the
 * caller must keep that storage alive, while the others that return text build new strings.
 */
#include "config/textUtil.h"

namespace nimbrel {

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

std::string_view trimRight(std::string_view s) {
  const auto e = s.find_last_not_of(kBlanks);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

// Changes ASCII letters only; bytes of multi-byte UTF-8 characters pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Cuts at either kind of slash; a path that ends in one gives an empty string.
std::string lastPathPart(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string withTrailingSlash(std::string dir) {
  // An empty name stays empty, since adding a slash would turn a relative place into the root.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Drops empty and "." parts but keeps "..": "/a//./b/" becomes "/a/b". Nothing is looked up on
// disk.
std::string plainPathText(std::string_view path) {
  std::string out = !path.empty() && path[0] == '/' ? "/" : "";
  size_t from = 0;
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(from, slash - from);
    if (!part.empty() && part != ".") {
      // The root's own "/" already separates, so "/a" does not become "//a".
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    from = slash + 1;
  }
  return out.empty() ? "." : out;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` that is no C1
// control (U+0080..U+009F), or 0.
std::size_t printableSequence(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  char32_t cp = 0;
  // 0xC0 and 0xC1 could only begin overlong forms, and bytes above 0xF4 only values past U+10FFFF,
  // so none of them starts a sequence.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07u;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0u) != 0x80u) return 0;
    // Each following byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b(i) & 0x3Fu);
  }
  // Refuses values that a shorter form could hold, such as E0 80 80, which decodes to 0.
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  if (overlong || surrogate || cp > 0x10FFFF || (cp >= 0x80 && cp <= 0x9F)) return 0;
  return n;
}

// `s` with every control character and every byte that is no UTF-8 text escaped, cut
// after `limit` characters (then "...").
std::string escaped(std::string_view s, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  std::size_t i = 0;
  std::size_t chars = 0;
  // `chars` counts input characters, not output bytes: a three-byte character counts once, and so
  // does a byte written as "\x0a".
  for (; i < s.size() && chars < limit; ++chars) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (const std::size_t n = c >= 0x80 ? printableSequence(s.substr(i)) : 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
    }
  }
  if (i < s.size()) out += "...";
  return out;
}

}  // namespace

std::string boundedText(std::string_view s) { return escaped(s, kQuotedChars); }

// Each character takes at least one byte, so a limit of s.size() never cuts.
std::string escapedText(std::string_view s) { return escaped(s, s.size()); }

std::string joinedText(const std::vector<std::string>& items, std::string_view separator) {
  std::string s;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += separator;
    s += items[i];
  }
  return s;
}

std::string inQuotes(std::string_view s) { return "\"" + boundedText(s) + "\""; }

bool isTextLines(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // "\r" passes only directly before "\n"; a lone one, also at the very end, makes the text
    // fail. Empty text passes.
    if ((c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) {
      ++i;
    } else if (const std::size_t n = c >= 0x80 ? printableSequence(s.substr(i)) : 0) {
      i += n;
    } else {
      return false;
    }
  }
  return true;
}

// A lone "-" is not taken as an option.
bool isOptionLike(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

std::string strayArgumentText(std::string_view arg) {
  const bool option = !arg.empty() && arg.front() == '-';
  return std::string(option ? "unknown option " : "unexpected argument ") + inQuotes(arg);
}

std::optional<std::string> SingleValueOptions::repeated(const std::string& option) {
  // insert reports whether the name was new, so asking also records it: call this once for each
  // time an option appears.
  if (given_.insert(option).second) return std::nullopt;
  return option + " is given more than once; it takes one value";
}

}  // namespace nimbrel
