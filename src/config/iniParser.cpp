/*
 * Reads INI settings from a defaults file with an optional user file laid over it.
 * IniFile::parseText stores raw values, and %(name)s references are resolved only when a value is
 * read, by value() and interpolate(), within one file. The iniParser constructor loads the layers;
 * its getters ask them in turn, a user value replacing the default, and turn the text into numbers
 * or lists. The kind of an IniError steers this: a key missing from one layer is passed over,
 * while a failed expansion ends the read.
 */
#include "config/iniParser.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/fileOps.h"
#include "config/folderHold.h"
#include "config/numtext.h"
#include "config/textUtil.h"

namespace nimbrel {
namespace {

// The chain starts with the key being read, so ten values holding a "%" can be open at once, that
// key's included; an eleventh is refused.
constexpr int kMaxInterpolationDepth = 10;
// Nested references can multiply a few hundred bytes into gigabytes; no real setting is
// anywhere near this long.
constexpr size_t kMaxExpandedBytes = 64 * 1024;
// The cast matters: isspace is undefined for a negative char, which a byte above 127 can be.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Lines split at LF, CRLF or a lone CR.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(std::move(cur));
      cur.clear();
      // Takes the LF of a CRLF together with its CR, so the pair ends one line and the line
      // numbers in messages stay right.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur.push_back(c);
    }
  }
  // A last line without a line end still counts, while text that ends in a line end gives no extra
  // empty line.
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

std::string readWholeFile(const std::string& filename) {
  // Without waiting: a pipe at the name is refused, not waited on.
  InputFileStream in(filename);
  if (!in.is_open()) {
    const RuleRefusal& r = in.refusal();
    // The reason is added to the message only for a refusal of standingCategory(); other failures
    // name the file alone.
    const bool planted = r.code.category() == standingCategory();
    throw IniError(IniError::Kind::Open,
                   "cannot open settings file " + inQuotes(filename) + (planted ? ": " + r.textFor(filename) : ""));
  }
  std::ostringstream ss;
  // An empty file inserts nothing, which sets the fail bit of ss and not of the file stream; the
  // text is then empty.
  ss << in.rdbuf();
  if (in.bad()) throw IniError(IniError::Kind::Open, "cannot read settings file " + inQuotes(filename));
  return ss.str();
}

std::string missingKeyText(const std::string& section, const std::string& key) {
  return "no option '" + boundedText(key) + "' in section '" + boundedText(section) + "'";
}

}  // namespace

// Compares keys exactly, so the caller must lower-case first. The pointer leads into items and may
// dangle once set() adds a key.
const std::string* IniFile::Section::find(const std::string& lowerKey) const {
  for (const auto& [k, v] : items)
    if (k == lowerKey) return &v;
  return nullptr;
}

// Replaces the value in place, so a key given twice keeps its first position and its last value,
// and keys stay unique.
void IniFile::Section::set(const std::string& lowerKey, std::string value) {
  for (auto& [k, v] : items)
    if (k == lowerKey) {
      v = std::move(value);
      return;
    }
  items.emplace_back(lowerKey, std::move(value));
}

IniFile IniFile::parseFile(const std::string& filename) { return parseText(readWholeFile(filename), filename); }

IniFile IniFile::parseText(const std::string& text, const std::string& name) {
  IniFile f;
  f.filename_ = name;
  Section* cur = nullptr;
  // Each value is gathered as its lines; blank lines are kept only when a continuation follows.
  struct Pending {
    // Null while no key is open, as at the start and just after a section header.
    Section* sect = nullptr;
    std::string key;
    std::vector<std::string> lines;
  } pending;
  // Stores the gathered key in its section and closes it. It must run before another key or header
  // takes over, or the open value would be lost.
  auto flush = [&] {
    if (!pending.sect) return;
    std::string joined;
    for (size_t i = 0; i < pending.lines.size(); ++i) {
      if (i) joined += '\n';
      joined += pending.lines[i];
    }
    pending.sect->set(pending.key, std::string(trimRight(joined)));
    pending = Pending{};
  };
  // Indent of the last line that was not a continuation. Continuations leave it alone, so each is
  // measured against the line of its key.
  size_t indentLevel = 0;
  std::vector<std::string> errors;
  auto lines = splitLines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    // A NUL would cut the value short wherever it is handed on as a C string.
    if (line.find('\0') != std::string::npos) {
      // Bad lines are gathered rather than thrown at once, so that one message can list several;
      // parsing still fails at the end.
      errors.push_back("line " + std::to_string(n + 1) + " holds a NUL byte: " + inQuotes(line));
      continue;
    }
    // An inline ";" counts only at the start of the line or after a blank.
    size_t commentStart = std::string::npos;
    // Looks past a ";" that stands inside a word: "a = x;y ; note" is cut at the second one and
    // leaves "a = x;y".
    for (size_t p = line.find(';'); p != std::string::npos; p = line.find(';', p + 1))
      if (p == 0 || isBlank(line[p - 1])) {
        commentStart = p;
        break;
      }
    std::string stripped(trim(line));
    // A "#" makes a comment only as the first character that is not blank, so "a = 1 # x" keeps "1
    // # x" as its value.
    if (!stripped.empty() && (stripped[0] == '#' || stripped[0] == ';')) commentStart = 0;
    std::string value(trim(commentStart == std::string::npos ? line : line.substr(0, commentStart)));
    if (value.empty()) {
      // Only a truly blank line is noted as a possible gap in the value; a comment line between
      // two continuations leaves none.
      if (commentStart == std::string::npos && pending.sect) pending.lines.emplace_back();
      continue;
    }
    size_t indent = line.find_first_not_of(kBlanks);
    // Indent decides before content does: under "a = 1", the deeper line "  b = 2" is no new key
    // but makes the value of a "1\nb = 2". After a header no key is open, so an indented line
    // there starts a key.
    if (pending.sect && indent > indentLevel) {
      pending.lines.push_back(value);
      continue;
    }
    flush();
    indentLevel = indent;
    if (value[0] == '[') {
      // The last "]" closes the name, so "[a]b]" names the section "a]b" and text after it is
      // ignored. "[]" and a "[" without a "]" fall through and are read as a key line.
      auto close = value.rfind(']');
      if (close != std::string::npos && close > 1) {
        std::string sect = value.substr(1, close - 1);
        // Section names are matched with their case, unlike keys, so "[default]" is an ordinary
        // section.
        if (sect == "DEFAULT") {
          cur = &f.defaults_;
        } else {
          auto it = std::find_if(f.sections_.begin(), f.sections_.end(),
                                 [&](const auto& s) { return s.first == sect; });
          // A header that comes again reopens the earlier section, and its keys are merged into
          // that one.
          if (it == f.sections_.end()) {
            f.sections_.emplace_back(sect, Section{});
            it = std::prev(f.sections_.end());
          }
          cur = &it->second;
        }
        continue;
      }
    }
    // Thrown at once, unlike the gathered errors, since there is no section to put the key in.
    if (!cur)
      throw IniError(IniError::Kind::Parse, "settings file " + inQuotes(name) + " has no section header before line " +
                                                std::to_string(n + 1) + ": " + inQuotes(line));
    // The first "=" or ":" separates, and later ones belong to the value: "url: a=b" gives the key
    // "url" and the value "a=b".
    auto sep = value.find_first_of("=:");
    std::string key = sep == std::string::npos ? std::string() : std::string(trimRight(value.substr(0, sep)));
    if (key.empty()) {
      errors.push_back("line " + std::to_string(n + 1) + ": " + inQuotes(line));
      continue;
    }
    pending.sect = cur;
    pending.key = lower(key);
    // The first line may be empty: "a =" followed by an indented "x" gives "\nx".
    pending.lines = {std::string(trim(value.substr(sep + 1)))};
  }
  // The last key has no later line to close it.
  flush();
  if (!errors.empty()) {
    std::string msg = "settings file " + inQuotes(name) + " cannot be read:";
    // A binary file has a bad line everywhere: the first few tell enough.
    constexpr size_t kListed = 10, kListedBytes = 1000;
    size_t listed = 0;
    // The first bad line is always shown, however long; more follow up to ten, or until the
    // message reaches 1000 bytes. With 25 short ones, ten are listed and the rest given as 15
    // more.
    for (; listed < errors.size() && listed < kListed && (listed == 0 || msg.size() < kListedBytes); ++listed)
      msg += "\n  " + errors[listed];
    if (errors.size() > listed) msg += "\n  (and " + std::to_string(errors.size() - listed) + " more lines)";
    throw IniError(IniError::Kind::Parse, msg);
  }
  return f;
}

bool IniFile::hasSection(const std::string& section) const {
  // DEFAULT exists even when the file has no such header, though sectionNames() leaves it out.
  if (section == "DEFAULT") return true;
  return std::any_of(sections_.begin(), sections_.end(), [&](const auto& s) { return s.first == section; });
}

std::vector<std::string> IniFile::sectionNames() const {
  std::vector<std::string> out;
  for (const auto& s : sections_) out.push_back(s.first);
  return out;
}

// Looks in the section first, then in DEFAULT. Null when neither has the key, and also for an
// unknown section, even if DEFAULT has the key. The pointer leads into this object and may dangle
// after set().
const std::string* IniFile::raw(const std::string& section, const std::string& key) const {
  std::string k = lower(key);
  if (section != "DEFAULT") {
    auto it = std::find_if(sections_.begin(), sections_.end(), [&](const auto& s) { return s.first == section; });
    if (it == sections_.end()) return nullptr;
    if (const auto* v = it->second.find(k)) return v;
  }
  return defaults_.find(k);
}

std::string IniFile::referenceError(const std::string& section, const std::string& key,
                                   const std::string& why) const {
  return "settings file " + inQuotes(filename_) + ": key '" + boundedText(key) + "' of section '" +
         boundedText(section) + "' cannot be expanded: " + why;
}

// Copies text up to each "%" and puts the referenced value in its place, recursing when that value
// holds a "%" itself. References are looked up from the section being read, even in a value that
// came from DEFAULT: with dir = %(root)s/d and root = /a in DEFAULT, a section with root = /b
// reads dir as "/b/d". `key` is handed down unchanged, so an error names the key that was asked
// for.
std::string IniFile::interpolate(const std::string& section, const std::string& key, const std::string& value,
                                 std::vector<std::string>& chain) const {
  auto fail = [&](const std::string& why) {
    throw IniError(IniError::Kind::Interpolation, referenceError(section, key, why));
  };
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    auto p = value.find('%', i);
    if (p == std::string::npos) {
      out.append(value, i, std::string::npos);
      break;
    }
    out.append(value, i, p - i);
    if (p + 1 < value.size() && value[p + 1] == '%') {
      out.push_back('%');
      i = p + 2;
      continue;
    }
    auto close = value.find(')', p);
    // The bounds are tested before the characters they guard. An empty name "%()s" is refused, as
    // is a lone "%" at the end.
    if (p + 1 >= value.size() || value[p + 1] != '(' || close == std::string::npos || close == p + 2 ||
        close + 1 >= value.size() || value[close + 1] != 's')
      fail("a \"%\" that starts no reference \"%(name)s\" (a percent sign itself is written \"%%\")");
    const std::string ref = lower(value.substr(p + 2, close - p - 2));
    // With a referring to b and b back to a, the chain is {a, b} when a is met again, and the
    // message shows "a -> b -> a".
    if (std::find(chain.begin(), chain.end(), ref) != chain.end()) {
      if (chain.size() == 1) fail("it refers to itself");
      std::string circle;
      for (const auto& k : chain) circle += k + " -> ";
      fail("its references go round in a circle: " + boundedText(circle + ref));
    }
    const std::string* target = raw(section, ref);
    if (!target) fail("it refers to the missing key '" + boundedText(ref) + "'");
    // A plain value needs no expansion, so it never enters the chain or counts towards the depth.
    if (target->find('%') == std::string::npos) {
      out += *target;
    } else {
      if (chain.size() >= static_cast<size_t>(kMaxInterpolationDepth))
        fail("its references are nested more than " + std::to_string(kMaxInterpolationDepth) + " deep");
      chain.push_back(ref);
      out += interpolate(section, key, *target, chain);
      // Taken off again so that a key may be used twice side by side; only a key met inside its
      // own expansion is a circle.
      chain.pop_back();
    }
    // Checked after each reference on every level, so values that multiply are stopped on the way
    // and not once the whole result is built.
    if (out.size() > kMaxExpandedBytes)
      fail("it expands to more than " + std::to_string(kMaxExpandedBytes) + " bytes");
    i = close + 2;
  }
  return out;
}

std::string IniFile::value(const std::string& section, const std::string& key) const {
  if (!hasSection(section))
    throw IniError(IniError::Kind::MissingSection, "no section '" + boundedText(section) + "' in " + inQuotes(filename_));
  const std::string* v = raw(section, key);
  if (!v) throw IniError(IniError::Kind::MissingKey, missingKeyText(section, key) + " of " + inQuotes(filename_));
  if (v->find('%') == std::string::npos) return *v;
  // Lower-cased because references are too; otherwise a key that refers to itself would not be
  // recognised at once.
  std::vector<std::string> chain{lower(key)};
  return interpolate(section, key, *v, chain);
}

// A DEFAULT key that the section overrides keeps its DEFAULT position but shows the section's
// value, as value() looks there first. One key that cannot be expanded makes the whole call throw.
std::vector<std::pair<std::string, std::string>> IniFile::items(const std::string& section) const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!hasSection(section))
    throw IniError(IniError::Kind::MissingSection, "no section '" + boundedText(section) + "' in " + inQuotes(filename_));
  std::vector<std::string> keys;
  for (const auto& kv : defaults_.items) keys.push_back(kv.first);
  if (section != "DEFAULT")
    for (const auto& s : sections_)
      if (s.first == section)
        for (const auto& kv : s.second.items)
          if (std::find(keys.begin(), keys.end(), kv.first) == keys.end()) keys.push_back(kv.first);
  for (const auto& k : keys) out.emplace_back(k, value(section, k));
  return out;
}

// Stores the value raw, so a "%" in it is interpreted when it is read. A section must already
// exist; none is created here.
void IniFile::set(const std::string& section, const std::string& key, const std::string& value) {
  if (section == "DEFAULT") {
    defaults_.set(lower(key), value);
    return;
  }
  auto it = std::find_if(sections_.begin(), sections_.end(), [&](const auto& s) { return s.first == section; });
  if (it == sections_.end())
    throw IniError(IniError::Kind::MissingSection, "no section '" + boundedText(section) + "' in " + inQuotes(filename_));
  it->second.set(lower(key), value);
}

void IniFile::write(std::ostream& out) const {
  auto writeSection = [&](const std::string& name, const Section& s) {
    out << '[' << name << "]\n";
    for (const auto& [k, v] : s.items) {
      std::string text = v;
      // The tab puts each further line deeper than its key, which parseText needs to take it as a
      // continuation. The search resumes after the inserted tab, at p + 2, so an empty line within
      // the value gets its tab too.
      for (size_t p = text.find('\n'); p != std::string::npos; p = text.find('\n', p + 2)) text.insert(p + 1, 1, '\t');
      out << k << " = " << text << '\n';
    }
    out << '\n';
  };
  if (!defaults_.items.empty()) writeSection("DEFAULT", defaults_);
  for (const auto& [name, s] : sections_) writeSection(name, s);
}

// ---------------------------------------------------------------------------

std::string iniParser::defaultsNameFor(const std::string& filename) {
  // "run/main.ini" becomes "run/main_defaults.ini".
  auto dot = filename.rfind('.');
  if (dot == std::string::npos) return filename + "_defaults";
  return filename.substr(0, dot) + "_defaults" + filename.substr(dot);
}

// Items are not trimmed: "a, b" gives "a" and " b". The word "None" alone gives an empty list,
// while an empty value gives one empty item.
std::vector<std::string> iniParser::splitList(const std::string& value) {
  if (value == "None") return {};
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    auto p = value.find(',', start);
    items.push_back(value.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return items;
}

iniParser::iniParser(const std::string& filename, const std::string& userDir) {
  // Joined as it is, so userDir must bring its own trailing separator.
  std::string userName = userDir + lastPathPart(filename);
  std::string defaultsName = defaultsNameFor(filename);
  namespace fs = std::filesystem;
  std::error_code ec;
  // With an error code passed, a failed check answers false instead of throwing, so the name then
  // counts as missing.
  if (fs::exists(defaultsName, ec)) {
    defaultFile = IniFile::parseFile(defaultsName);
    defaultFilename = defaultsName;
    if (fs::exists(userName, ec)) {
      configFile = IniFile::parseFile(userName);
      configFilename = userName;
      config = true;
    }
  } else if (fs::exists(userName, ec)) {
    // With no defaults file, the user file becomes the only layer and `config` stays false, so the
    // getters need no special case.
    defaultFile = IniFile::parseFile(userName);
    defaultFilename = userName;
  } else {
    throw IniError(IniError::Kind::Open,
                   "no settings file: neither " + inQuotes(defaultsName) + " nor " + inQuotes(userName) + " exists");
  }
}

// The pointers lead into this object. The defaults come first because callers let a later layer
// overwrite an earlier one.
std::vector<const IniFile*> iniParser::layers() const {
  std::vector<const IniFile*> out{&defaultFile};
  if (config && configFile) out.push_back(&*configFile);
  return out;
}

// A value that cannot be expanded is an error in whichever layer it is, even when the
// other layer has the key: the settings never fall back to another value silently.
bool iniParser::has(const std::string& section, const std::string& key) const {
  bool found = false;
  for (const auto* layer : layers()) {
    try {
      layer->value(section, key);
      found = true;
    } catch (const IniError& e) {
      // A missing section or key in one layer is normal, as the other may have it.
      if (e.kind() == IniError::Kind::Interpolation) throw;
    }
  }
  return found;
}

// Each layer expands its references by itself. If the defaults have root = /a and dir =
// %(root)s/d, and the user file sets only root = /b, then dir still reads "/a/d".
std::string iniParser::get(const std::string& section, const std::string& key) const {
  std::optional<std::string> found;
  for (const auto* layer : layers()) {
    try {
      found = layer->value(section, key);
    } catch (const IniError& e) {
      if (e.kind() == IniError::Kind::Interpolation) throw;
    }
  }
  if (!found) throw IniError(IniError::Kind::MissingKey, missingKeyText(section, key));
  return *found;
}

namespace {

// The value of `key` in the last layer that holds it, read by parse(text, layer,
// lastError): a value, or none after noting why in lastError (or a throw).
template <class T, class Parse>
T lastLayerValue(const std::vector<const IniFile*>& layers, const std::string& section, const std::string& key,
                 Parse parse) {
  std::optional<T> found;
  std::optional<IniError> lastError;
  for (const auto* layer : layers) {
    std::string text;
    try {
      text = layer->value(section, key);
    } catch (const IniError& e) {
      if (e.kind() == IniError::Kind::Interpolation) throw;
      lastError = e;
      continue;
    }
    // Tests whether there is a value, not what it is, so a 0 counts as found.
    if (auto v = parse(text, *layer, lastError)) found = v;
  }
  if (found) return *found;
  // Set whenever nothing was found, provided there is a layer at all: each round either finds a
  // value, notes an error or throws. What is thrown is the last error noted.
  throw *lastError;
}

}  // namespace

// Throws on the first layer whose text is not an integer, even when the other layer holds a good
// one.
long long iniParser::getInt(const std::string& section, const std::string& key) const {
  auto parse = [&](const std::string& text, const IniFile& layer, std::optional<IniError>&) {
    auto v = parseInt(text);
    if (!v)
      throw IniError(IniError::Kind::BadValue, "'" + boundedText(key) + "' in section '" + boundedText(section) + "' of " +
                                                   inQuotes(layer.filename()) + " is not an integer: " + inQuotes(text));
    return v;
  };
  return lastLayerValue<long long>(layers(), section, key, parse);
}

// Unlike getInt, only notes a bad text and goes on: with "2.5" in the defaults and "abc" in the
// user file the result is 2.5.
double iniParser::getFloat(const std::string& section, const std::string& key) const {
  auto parse = [&](const std::string& text, const IniFile& layer, std::optional<IniError>& lastError) {
    auto v = parseDouble(text);
    if (!v)
      lastError = IniError(IniError::Kind::BadValue, "'" + boundedText(key) + "' in section '" + boundedText(section) + "' of " +
                                                         inQuotes(layer.filename()) + " is not a number: " + inQuotes(text));
    return v;
  };
  return lastLayerValue<double>(layers(), section, key, parse);
}

std::vector<std::string> iniParser::getStringList(const std::string& section, const std::string& key) const {
  // The user's list replaces the default list whole; getConfigStringList is the one that merges
  // them.
  return splitList(get(section, key));
}

std::vector<long long> iniParser::getIntList(const std::string& section, const std::string& key) const {
  std::vector<long long> out;
  for (const auto& item : getStringList(section, key)) {
    auto v = parseInt(item);
    if (!v)
      throw IniError(IniError::Kind::BadValue,
                     "'" + boundedText(key) + "' in section '" + boundedText(section) + "' holds a non-integer item: " + inQuotes(item));
    out.push_back(*v);
  }
  return out;
}

std::vector<double> iniParser::getFloatList(const std::string& section, const std::string& key) const {
  std::vector<double> out;
  for (const auto& item : getStringList(section, key)) {
    auto v = parseDouble(item);
    if (!v)
      throw IniError(IniError::Kind::BadValue,
                     "'" + boundedText(key) + "' in section '" + boundedText(section) + "' holds a non-numeric item: " + inQuotes(item));
    out.push_back(*v);
  }
  return out;
}

void iniParser::set(const std::string& section, const std::string& key, const std::string& value) {
  // Changes the defaults layer only, so a user value for the same key still wins in get().
  defaultFile.set(section, key, value);
}

void iniParser::write(std::ostream& out) const { defaultFile.write(out); }

std::vector<std::string> iniParser::sections() const { return defaultFile.sectionNames(); }

std::string iniParser::getDir(const std::string& section, const std::string& key) const {
  std::string v = get(section, key);
  // An empty value becomes "/"; one that already ends in either kind of slash is left as it is.
  if (v.empty() || (v.back() != '/' && v.back() != '\\')) v += '/';
  return v;
}

double iniParser::getNumber(const std::string& section, const std::string& key) const {
  try {
    return static_cast<double>(getInt(section, key));
  } catch (const IniError& e) {
    if (e.kind() != IniError::Kind::BadValue) throw;
    // Reached when some layer is not an integer. With "2.5" in the defaults and "3" in the user
    // file, getInt stops at the first and getFloat then returns 3.
    return getFloat(section, key);
  }
}

std::vector<std::pair<std::string, std::string>> iniParser::items(const std::string& section) const {
  // The layers are not merged here: a section in the user file hides the defaults' section
  // entirely, including keys that get() would still find. DEFAULT is always read from the defaults
  // layer.
  if (config && configFile && configFile->hasSection(section) && section != "DEFAULT") return configFile->items(section);
  return defaultFile.items(section);
}

std::vector<long long> iniParser::getBBox(const std::string& section, const std::string& centreKey,
                                          const std::string& sizeKey) const {
  auto xy = getIntList(section, centreKey);
  if (xy.size() < 2)
    throw IniError(IniError::Kind::BadValue, "'" + boundedText(centreKey) + "' in section '" + boundedText(section) + "' needs two integers");
  long long s = getInt(section, sizeKey);
  // Integer division cuts towards zero, so negative sizes need their own form: 5 gives 2, and -5
  // gives -(6 / 2) = -3.
  long long h = s >= 0 ? s / 2 : -((-s + 1) / 2);  // halved, rounded down
  // Centre 10,20 and size 5 give 8, 18, 12, 22: an odd size spans one less than asked.
  return {xy[0] - h, xy[1] - h, xy[0] + h, xy[1] + h};
}

// Scans the raw text instead of a parsed IniFile, so the words keep their case. It takes the first
// word of each unindented line from the header up to the next line that starts with "[".
std::vector<std::string> iniParser::findSection(const std::string& filename, const std::string& section) {
  std::string text = readWholeFile(filename);
  std::vector<std::string> words;
  bool inside = false;
  std::istringstream in(text);
  std::string line;
  const std::string header = "[" + section + "]";
  while (std::getline(in, line)) {
    bool hadEnd = !in.eof();
    if (inside) {
      if (!line.empty() && line[0] == '[') break;
      // The length counts the line end: "a" with its newline makes 2 and is skipped, "ab" with one
      // makes 3 and is taken. Indented lines are passed over as continuations.
      if (line.size() + (hadEnd ? 1 : 0) > 2 && !line.empty() && !isBlank(line[0]) && line[0] != '#') {
        std::istringstream ws(line);
        std::string w;
        if (ws >> w) words.push_back(w);
      }
    } else if (line.rfind(header, 0) == 0) {
      inside = true;
    }
  }
  return words;
}

std::vector<std::string> iniParser::getConfigStringList(const std::string& section, const std::string& key) const {
  std::optional<std::vector<std::string>> base, user;
  auto listOf = [&](const IniFile& layer, std::optional<std::vector<std::string>>& out) {
    try {
      out = splitList(layer.value(section, key));
    } catch (const IniError& e) {
      if (e.kind() == IniError::Kind::Interpolation) throw;
    }
  };
  listOf(defaultFile, base);
  if (config && configFile) listOf(*configFile, user);
  if (!base && !user) throw IniError(IniError::Kind::MissingKey, missingKeyText(section, key));
  if (!user) return *base;
  if (!base) return *user;
  // A shorter user list replaces only the front of the default list: {a, b, c} with {x} gives {x,
  // b, c}. The size check also keeps the copy within bounds. A user list of equal or greater
  // length is taken whole.
  if (base->size() > user->size()) {
    std::copy(user->begin(), user->end(), base->begin());
    return *base;
  }
  return *user;
}

std::vector<std::vector<std::string>> iniParser::getOrderedList(const std::string& section) const {
  std::vector<std::vector<std::string>> out;
  // The rows and their order come from the defaults file, read again from disk, so keys found only
  // in the user file give no row, while the items of each row merge both layers. A word that is no
  // key in either layer makes the call throw.
  for (const auto& key : findSection(defaultFilename, section)) {
    std::vector<std::string> row{key};
    auto items = getConfigStringList(section, key);
    row.insert(row.end(), items.begin(), items.end());
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace nimbrel
