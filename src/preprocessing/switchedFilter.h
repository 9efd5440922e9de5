#pragma once
// One filter of the EMG or EOG chain as the settings give it: switched on by key F of
// its section, designed when FCalcCoeffs is non-zero (FPoles, FFreq, FType, and FSpan
// for a band-stop), otherwise the stored pair FCoeffsNum / FCoeffsDen of the per-rate
// section.
#include <optional>
#include <string>

#include "preprocessing/FilterClass.h"

namespace nimbrel {

class iniParser;

struct SwitchedFilter {
  std::string name;
  std::string kind;  // "lowpass", "highpass", "bandstop"
  CoefPair coefs;
  bool designed = false;
  double freq = 0.0;  // FFreq of a designed filter
  long long length() const { return static_cast<long long>(coefs.length()); }
  // Samples of lead a filter needs: its length; a designed high-pass at least one
  // second plus one period of its cut-off, int((1 + 1/FFreq) x fs).
  long long warmup(double fs) const;
};

// `kind` is "lowpass", "highpass" or "bandstop" (edges FFreq - FSpan and FFreq + FSpan).
// Absent when the switch is 0. Throws IniError for missing keys and
// std::invalid_argument for a design or a stored pair that cannot be used.
std::optional<SwitchedFilter> readSwitchedFilter(const iniParser& ip, Filtering& filtering, const std::string& section,
                                                 const std::string& perRateSection, const std::string& name,
                                                 const std::string& kind);

}  // namespace nimbrel
