/*
 * Turns a montage's channel names into formulas for a horizontal and a vertical eye channel, and
 * those formulas into column numbers. Control starts in setupEOG: it asks the rule table for
 * formulas, fills a gap from the settings, parses both texts against the same montage and writes
 * the column lists and the removal switch into the dictionary. eogColumnsFromDict reads such a
 * list back. The EMG range parser stands apart and shares only the text splitter.
 */
#include "preprocessing/EOGderivation.h"

#include <algorithm>
#include <set>

#include "config/iniParser.h"
#include "config/numtext.h"
#include "config/paramDict.h"
#include "config/textUtil.h"

namespace nimbrel {
namespace {

// Returns at least one part, since an empty text gives one empty string; parseEOGformula relies on
// this when it reads the first part unchecked. Empty pieces are kept, so "a-" gives "a" and "".
std::vector<std::string> splitAt(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto p = text.find(sep, start);
    parts.push_back(text.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return parts;
    start = p + 1;
  }
}

}  // namespace

EOGFormulas chooseEOGformula(const std::vector<std::string>& chNames) {
  const std::set<std::string> names(chNames.begin(), chNames.end());
  auto has = [&](std::initializer_list<const char*> list) {
    return std::all_of(list.begin(), list.end(), [&](const char* n) { return names.count(n) != 0; });
  };
  EOGFormulas f;
  // The first matching rule wins, so ready-made EOG channels take precedence over combinations
  // with EEG channels.
  if (has({"EOG_HEOG", "EOG_VEOG"})) {
    f = {"EOG_HEOG", "EOG_VEOG"};
  } else if (has({"EOG_VUpper", "EOG_VLower", "EOG_HLeft", "EOG_HRight"})) {
    f = {"EOG_HLeft - EOG_HRight", "EOG_VUpper - EOG_VLower"};
  } else if (has({"EEG_F3", "EEG_F4", "EOG_Left", "EOG_Right"})) {
    f.heog = "EOG_Right - EOG_Left";
    // Fz may join the frontal group freely because generateCompositeEOG averages a group over its
    // own size, so three names weigh the same as two.
    f.veog = has({"EEG_Fz"}) ? "(EEG_F3 + EEG_Fz + EEG_F4) - (EOG_Left + EOG_Right)"
                             : "(EEG_F3 + EEG_F4) - (EOG_Left + EOG_Right)";
  } else if (has({"EEG_Fp1", "EEG_Fp2"})) {
    if (has({"EEG_F3", "EEG_F4"})) {
      f.heog = "EEG_Fp1 - EEG_Fp2";
      f.veog = has({"EEG_Fz"}) ? "(EEG_Fp1 + EEG_Fp2) - (EEG_F3 + EEG_Fz + EEG_F4)"
                               : "(EEG_Fp1 + EEG_Fp2) - (EEG_F3 + EEG_F4)";
    } else if (has({"EEG_F7", "EEG_F8"})) {
      f.heog = "EEG_Fp1 - EEG_Fp2";
      f.veog = "(EEG_Fp1 + EEG_Fp2) - (EEG_F7 + EEG_F8)";
    }
    // otherwise both stay absent and the central rule below is tried
  }
  // Can match only when Fp1 or Fp2 is missing: a montage with both of those and F3 and F4 already
  // has its formulas.
  if (!f.heog && has({"EEG_F3", "EEG_F4", "EEG_C3", "EEG_C4"})) {
    f.heog = "EEG_F3 - EEG_F4";
    const bool fz = has({"EEG_Fz"}), cz = has({"EEG_Cz"});
    if (fz && cz)
      f.veog = "(EEG_F3 + EEG_Fz + EEG_F4) - (EEG_C3 + EEG_Cz + EEG_C4)";
    else if (fz)
      f.veog = "(EEG_F3 + EEG_Fz + EEG_F4) - (EEG_C3 + EEG_C4)";
    else if (cz)
      f.veog = "(EEG_F3 + EEG_F4) - (EEG_C3 + EEG_Cz + EEG_C4)";
    else
      f.veog = "(EEG_F3 + EEG_F4) - (EEG_C3 + EEG_C4)";
  }
  return f;
}

// With montage A, B, C, the text "(A + C) - B" becomes "A+C-B" and yields plus {0, 2} and minus
// {1}.
ParsedEOGFormula parseEOGformula(const std::optional<std::string>& formula, const std::vector<std::string>& chNames) {
  if (!formula) return {};
  std::string text;
  for (char c : *formula)
    if (c != '(' && c != ')' && c != ' ') text += c;
  const auto parts = splitAt(text, '-');
  auto lookUp = [&](const std::string& group) -> std::optional<EOGColumns> {
    EOGColumns cols;
    for (const auto& name : splitAt(group, '+')) {
      const auto it = std::find(chNames.begin(), chNames.end(), name);
      if (it == chNames.end()) return std::nullopt;
      cols.push_back(static_cast<long long>(it - chNames.begin()));
    }
    return cols;
  };
  auto plus = lookUp(parts[0]);
  // Starts as a present but empty list, so a formula without "-" stays valid; only a failed lookup
  // makes it absent.
  std::optional<EOGColumns> minus = EOGColumns{};
  if (parts.size() >= 2) minus = lookUp(parts[1]);
  if (!plus || !minus) return {};
  return {std::move(plus), std::move(minus)};
}

std::optional<EOGColumns> eogColumnsFromDict(const ParamDict& spip, const std::string& key) {
  const auto v = spip.find(key);
  if (!v || std::holds_alternative<std::monostate>(*v)) return std::nullopt;
  return value::asIntList(*v, key);
}

EOGFormulas setupEOG(const iniParser& ip, ParamDict& spip, const std::string& node) {
  const auto record = spip.getRecord(node);
  if (!record) throw std::invalid_argument("setupEOG: node '" + boundedText(node) + "' has no record in the dictionary");
  const auto montage = record->getStringList("sMontage");
  EOGFormulas f = chooseEOGformula(montage);
  const std::string section = "channels." + spip.getString("dataSource");
  if (!f.veog) f.veog = ip.get(section, "VEOGformula");
  if (!f.heog) f.heog = ip.get(section, "HEOGformula");
  const ParsedEOGFormula v = parseEOGformula(f.veog, montage);
  const ParsedEOGFormula h = parseEOGformula(f.heog, montage);
  auto store = [&](const char* key, const std::optional<EOGColumns>& cols) {
    // Written even when absent, so lists from an earlier run can't linger.
    spip.set(key, cols ? Value(*cols) : Value(std::monostate{}));
  };
  store("VEOGpList", v.plus);
  store("VEOGnList", v.minus);
  store("HEOGpList", h.plus);
  store("HEOGnList", h.minus);
  // Each run starts from the configured switch, not from what an earlier run left.
  long long removeEOG = ip.getInt("channels", "removeEOG");
  // One unusable formula switches removal off for both, though the lists of the other stay stored.
  if (!v.plus || !v.minus) {
    removeEOG = 0;
    f.veog.reset();
  }
  if (!h.plus || !h.minus) {
    removeEOG = 0;
    f.heog.reset();
  }
  spip.set("removeEOG", removeEOG);
  return f;
}

std::vector<std::array<long long, 2>> parseEMGfreqs(const std::vector<std::string>& ranges) {
  std::vector<std::array<long long, 2>> out;
  for (const auto& r : ranges) {
    // A leading minus sign adds a third part, so "-5-10" is refused.
    const auto parts = splitAt(r, '-');
    std::optional<long long> lo, hi;
    if (parts.size() == 2) {
      lo = parseInt(parts[0]);
      hi = parseInt(parts[1]);
    }
    if (!lo || !hi)
      throw std::invalid_argument("EMG frequency range '" + boundedText(r) + "' is not two whole numbers of hertz joined by '-'");
    out.push_back({*lo, *hi});
  }
  return out;
}

}  // namespace nimbrel
