#pragma once
// The derived EOG channels of the head-set ring: the formulas chosen from the montage
// (or taken from the settings), parsed into ring columns, and the composite signal
// computed from them; also the EMG frequency ranges of the settings.
#include <Eigen/Core>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel {

class iniParser;
class ParamDict;

// Ring columns of one formula group; positions in the montage list equal ring columns.
using EOGColumns = std::vector<long long>;

// Formula texts, either of which may be absent.
struct EOGFormulas {
  std::optional<std::string> heog;
  std::optional<std::string> veog;
};

// A parsed formula: plus and minus columns (minus empty without a minus group), or both
// absent when the formula names a channel that the montage lacks.
struct ParsedEOGFormula {
  std::optional<EOGColumns> plus;
  std::optional<EOGColumns> minus;
};

// The (HEOG, VEOG) formulas that the montage's typed channel names allow, by the fixed
// rule table; both absent when no rule matches.
EOGFormulas chooseEOGformula(const std::vector<std::string>& chNames);

// "(a + b) - (c + d)": parentheses and blanks are dropped, the text is cut at "-" (parts
// after the second are ignored) and each group at "+". Names are looked up exactly
// (first occurrence) in the montage list.
ParsedEOGFormula parseEOGformula(const std::optional<std::string>& formula, const std::vector<std::string>& chNames);

// Chooses the formulas from spip[node]'s `sMontage`, falls back to `HEOGformula` and
// `VEOGformula` of section "channels." + `dataSource`, parses them and stores
// `VEOGpList`, `VEOGnList`, `HEOGpList`, `HEOGnList` (a list of columns, or an empty
// value when absent) in spip. `removeEOG` starts from its configured value
// ([channels] removeEOG) and becomes 0 when a list is absent; that formula then becomes
// absent. Returns the formula texts as they now stand.
EOGFormulas setupEOG(const iniParser& ip, ParamDict& spip, const std::string& node);

// A stored `VEOGpList`-style entry: its columns, or absent (an empty value or no key).
std::optional<EOGColumns> eogColumnsFromDict(const ParamDict& spip, const std::string& key);

// The composite signal of a formula, one value per row of `data` (rows are samples,
// columns ring columns, e.g. the rows of one epoch window): mean of the plus columns
// minus the mean of the minus columns (0 when the minus list is empty). Zeros when
// either list is absent. Throws std::out_of_range for a column outside `data`.
template <class Derived>
Eigen::VectorXd generateCompositeEOG(const Eigen::MatrixBase<Derived>& data, const std::optional<EOGColumns>& plus,
                                     const std::optional<EOGColumns>& minus) {
  const Eigen::Index rows = data.rows();
  if (!plus || !minus) return Eigen::VectorXd::Zero(rows);
  auto groupMean = [&](const EOGColumns& cols) {
    Eigen::VectorXd sum = Eigen::VectorXd::Zero(rows);
    if (cols.empty()) return sum;
    for (long long c : cols) {
      if (c < 0 || c >= data.cols())
        throw std::out_of_range("EOG formula column " + std::to_string(c) + " is outside the " +
                                std::to_string(data.cols()) + " ring columns");
      sum += data.col(static_cast<Eigen::Index>(c));
    }
    return Eigen::VectorXd(sum / static_cast<double>(cols.size()));
  };
  return groupMean(*plus) - groupMean(*minus);
}

// "20-40" -> {20, 40}: each text is exactly two decimal integers (blanks allowed)
// joined by "-". Throws std::invalid_argument naming the text otherwise.
std::vector<std::array<long long, 2>> parseEMGfreqs(const std::vector<std::string>& ranges);

}  // namespace nimbrel
