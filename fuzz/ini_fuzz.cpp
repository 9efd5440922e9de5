// Arbitrary settings text in both layers: parsing, every value with its %(key)s
// references resolved, the typed reads of the layered reader, and the in-place rewrite
// of one key. Failures must be settings errors (never crashes, hangs or huge
// allocations), and a rewritten plain key must read back as written.
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <string>

#include "config/iniParser.h"
#include "config/updateIni.h"
#include "fuzzScratch.h"

using namespace nimbrel;

namespace {

std::string g_dir;

bool plainWord(const std::string& s) {
  if (s.empty() || s.size() > 20) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c)) return false;
  return true;
}

template <class F>
void quietly(F&& f) {
  try {
    f();
  } catch (const IniError&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = fuzzing::makeScratchFolder("ini");
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte splits the rest into the defaults layer and the user layer; the
  // last few bytes of the user part also name the key that is rewritten.
  const size_t rest = size - 1;
  const size_t cut = 1 + rest * data[0] / 255;
  const std::string defaults(reinterpret_cast<const char*>(data + 1), cut - 1);
  const std::string user(reinterpret_cast<const char*>(data + cut), size - cut);

  for (const std::string* text : {&defaults, &user}) {
    quietly([&] {
      const IniFile f = IniFile::parseText(*text);
      for (const auto& section : f.sectionNames()) quietly([&] { f.items(section); });
    });
  }

  fuzzing::writeBytes(g_dir + "N_defaults.ini", defaults.data(), defaults.size());
  std::filesystem::create_directories(g_dir + "u");
  fuzzing::writeBytes(g_dir + "u/N.ini", user.data(), user.size());
  quietly([&] {
    iniParser ip(g_dir + "N.ini", g_dir + "u/");
    for (const auto& section : ip.sections()) {
      quietly([&] {
        for (const auto& item : ip.items(section)) {
          const std::string& key = item.first;
          quietly([&] { ip.get(section, key); });
          quietly([&] { ip.getInt(section, key); });
          quietly([&] { ip.getFloat(section, key); });
          quietly([&] { ip.getStringList(section, key); });
          quietly([&] { ip.getFloatList(section, key); });
        }
      });
    }
  });

  // The rewrite: section, key and value from the input's tail.
  const std::string tail = user.size() > 12 ? user.substr(user.size() - 12) : user;
  const std::string section = "s" + tail.substr(0, std::min<size_t>(4, tail.size()));
  const std::string key = "k" + (tail.size() > 4 ? tail.substr(4, 4) : std::string());
  const std::string value = tail.size() > 8 ? tail.substr(8) : std::string("v");
  bool rewritten = false;
  try {
    updateIni(g_dir + "u/N.ini", section, key, value);
    rewritten = true;
  } catch (const std::invalid_argument&) {
  } catch (const std::runtime_error&) {
  }
  std::string lowered = user;
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string lowKey = key;
  for (auto& c : lowKey) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Checked where the key was not there before (a repeated key or section has its own rules).
  if (rewritten && plainWord(section.substr(1)) && plainWord(key.substr(1)) && plainWord(value) &&
      lowered.find(lowKey) == std::string::npos) {
    try {
      const IniFile f = IniFile::parseFile(g_dir + "u/N.ini");
      const std::string* got = f.raw(section, key);
      if (!got || *got != value) std::abort();  // the rewrite did not take
    } catch (const IniError&) {
      // The rest of the file was not a settings file to begin with.
    }
  }
  return 0;
}
