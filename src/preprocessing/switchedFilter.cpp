/*
 * Turns the settings of one filter into coefficients, designed or stored, and derives from the
 * recorded kind and cut-off how many samples of lead the filter needs.
 */
#include "preprocessing/switchedFilter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "config/iniParser.h"
#include "config/textUtil.h"

namespace nimbrel {

long long SwitchedFilter::warmup(double fs) const {
  if (designed && kind == "highpass") {
    // A 0.5 Hz cut-off at 256 Hz gives floor((1 + 2) x 256) = 768 samples, which count only if the
    // filter itself is not longer.
    const double lead = std::floor((1.0 + 1.0 / freq) * fs);
    // The negated test also refuses NaN, and a cut-off of 0 fails it through the infinite
    // quotient; casting either to long long would be undefined.
    if (!(lead >= 0 && lead < 1e15)) throw std::invalid_argument("high-pass '" + boundedText(name) + "': no warm-up for its cut-off");
    return std::max(length(), static_cast<long long>(lead));
  }
  return length();
}

std::optional<SwitchedFilter> readSwitchedFilter(const iniParser& ip, Filtering& filtering, const std::string& section,
                                                 const std::string& perRateSection, const std::string& name,
                                                 const std::string& kind) {
  // The switch is read first, so a filter that is off needs none of its other keys.
  if (ip.getInt(section, name) == 0) return std::nullopt;
  SwitchedFilter f;
  f.name = name;
  f.kind = kind;
  f.designed = ip.getInt(section, name + "CalcCoeffs") != 0;
  if (f.designed) {
    const long long poles = ip.getInt(section, name + "Poles");
    f.freq = ip.getFloat(section, name + "Freq");
    const std::string type = ip.get(section, name + "Type");
    if (poles < 1 || poles > Filtering::maxPoles)
      throw std::invalid_argument("filter '" + boundedText(name) + "' of section '" + boundedText(section) + "': " + std::to_string(poles) +
                                  " poles cannot be designed");
    if (kind == "bandstop") {
      const double span = ip.getFloat(section, name + "Span");
      f.coefs = filtering.designFilter(static_cast<int>(poles), {f.freq - span, f.freq + span}, kind, type);
    } else {
      f.coefs = filtering.designFilter(static_cast<int>(poles), f.freq, kind, type);
    }
  } else {
    f.coefs = readStoredCoefficients(ip, perRateSection, name);
  }
  return f;
}

}  // namespace nimbrel
