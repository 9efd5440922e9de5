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

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string lastPathPart(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string strayArgumentText(std::string_view arg) {
  const bool option = !arg.empty() && arg.front() == '-';
  return std::string(option ? "unknown option \"" : "unexpected argument \"") + std::string(arg) + "\"";
}

}  // namespace nimbrel
