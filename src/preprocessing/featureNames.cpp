/*
 * Builds the column names of an epoch vector from a montage, a frequency range and a few counts.
 * featureNameSettings collects these inputs, featureNameList lays the names out in column order,
 * and featureNameHeader joins them into one line of text. The fixed name lists and the ratio table
 * are built on first use and shared from then on. Some names repeat, so a column is identified by
 * its position, and a change of order in one list moves the columns that depend on it.
 */
#include "preprocessing/featureNames.h"

#include <charconv>
#include <cmath>

#include "config/evProps.h"
#include "config/getParams.h"

namespace nimbrel {
namespace {

// single1 and single2 are indices into kTerms. The single terms keep -1, which equals no index, so
// only the term itself is left out for them.
struct Term {
  const char* name;
  int single1 = -1, single2 = -1;  // the two single terms of a sum or difference
};

// The order is part of the column layout: BandRatio stores indices into this table, and the sums
// and differences refer to entries 0 to 2 by position.
const Term kTerms[9] = {
    {"alpha"},           {"beta"},           {"theta"},
    {"(alpha+beta)", 0, 1}, {"(alpha-beta)", 0, 1}, {"(alpha+theta)", 0, 2},
    {"(alpha-theta)", 0, 2}, {"(beta+theta)", 1, 2}, {"(beta-theta)", 1, 2},
};

// The three single terms each take 8 denominators and the six sums and differences each take 6, so
// 24 + 36 = 60 ratios result.
std::vector<BandRatio> makeRatios() {
  std::vector<BandRatio> out;
  for (int p = 0; p < 9; ++p)
    for (int q = 0; q < 9; ++q) {
      if (q == p || q == kTerms[p].single1 || q == kTerms[p].single2) continue;
      out.push_back({p, q});
    }
  return out;
}

// Twelve fixed names come before the 60 ratios, from "alpha/beta" to "(beta-theta)/(beta+theta)".
// The total must stay equal to kNumBandFeatures, which FrequencyBins::nBins() adds for each
// channel.
std::vector<std::string> makeBandNames() {
  std::vector<std::string> names = {"alpha",           "alpha1",           "alpha2",
                                    "beta",            "gamma",            "theta",
                                    "TotalPower",      "alpha1/alpha2",    "alpha/TotalPower",
                                    "beta/TotalPower", "gamma/TotalPower", "theta/TotalPower"};
  for (const auto& r : bandRatios())
    names.push_back(std::string(kTerms[r.numerator].name) + "/" + kTerms[r.denominator].name);
  return names;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

const std::vector<BandRatio>& bandRatios() {
  static const std::vector<BandRatio> ratios = makeRatios();
  return ratios;
}

const std::vector<std::string>& bandNames() {
  static const std::vector<std::string> names = makeBandNames();
  return names;
}

const std::vector<std::string>& eogFeatures() {
  static const std::vector<std::string> names = {"VEOGrms", "HEOGrms", "BlinkIndex"};
  return names;
}

const std::vector<std::string>& ecgFeatures() {
  static const std::vector<std::string> names = {"meanRRI", "meanHR",     "stdevRRI", "rmsSD",
                                                 "pRR50",   "VLF",        "LF",       "HF",
                                                 "totalPower", "LFHFratio", "LFnu",   "HFnu"};
  return names;
}

// The added 1 makes the bin of endFreq count: 1.0 to 30.0 with df 0.5 gives firstBin 2 and lastBin
// 61, which is 59 bins. df must not be zero, as the quotient is cast to an integer.
FrequencyBins frequencyBins(double startFreq, double endFreq, double df) {
  FrequencyBins b;
  b.firstBin = static_cast<long long>(startFreq / df);
  b.lastBin = static_cast<long long>(endFreq / df) + 1;
  return b;
}

std::string frequencyLabel(double hz) {
  char buf[64];
  // Twelve digits hide the rounding error of a bin index multiplied by df, and the longest such
  // text fits easily into the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, hz, std::chars_format::general, 12);
  std::string text(buf, res.ptr);
  // Text with an exponent, such as "1e+20", is left alone, and the finite test keeps ".0" off
  // "inf" and "nan".
  if (std::isfinite(hz) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::vector<std::string> eegChannelNames(const std::vector<std::string>& montage) {
  std::vector<std::string> out;
  for (const auto& name : montage)
    if (startsWith(name, "EEG_")) out.push_back(name.substr(4));
  return out;
}

std::vector<std::string> emgChannelNames(const std::vector<std::string>& montage) {
  std::vector<std::string> out;
  for (const auto& name : montage) {
    if (startsWith(name, "EMG_"))
      out.push_back(name.substr(4));
    else if (name == "EMG")
      out.push_back(name);
  }
  return out;
}

// Labels come from the bin index, not from startFreq itself: 1.3 with df 0.5 starts at bin 2 and
// is labelled "1.0Hz".
std::vector<std::string> channelFeatureSuffixes(double startFreq, double endFreq, double df) {
  const FrequencyBins bins = frequencyBins(startFreq, endFreq, df);
  std::vector<std::string> out;
  for (long long f = 0; f < bins.nFreqs(); ++f)
    out.push_back(frequencyLabel(static_cast<double>(f + bins.firstBin) * df) + "Hz");
  for (const auto& b : bandNames()) out.push_back(b);
  return out;
}

std::vector<std::string> featureNameList(const FeatureNameSettings& s) {
  const auto eeg = eegChannelNames(s.montage);
  const auto emg = emgChannelNames(s.montage);
  const auto suffixes = channelFeatureSuffixes(s.startFreq, s.endFreq, s.df);
  std::vector<std::string> names;
  // Channel-major: one derived channel's bins and band features all come before the next
  // channel's.
  for (const auto& d : makeDiffChNameList(eeg))
    for (const auto& suffix : suffixes) names.push_back(d + "_" + suffix);
  // Here the range is the outer loop. For one range the plain EEG channels, not the derived ones,
  // come first if enabled, then the EMG channels; a channel named just "EMG" gives "EMG_EMG_" and
  // the range.
  for (const auto& r : s.emgFreqRanges) {
    if (s.emgUsesEEGchs)
      for (const auto& ch : eeg) names.push_back("EMG_" + ch + "_" + r);
    for (const auto& ch : emg) names.push_back("EMG_" + ch + "_" + r);
  }
  for (const auto& n : eogFeatures()) names.push_back(n);
  // These columns share one name, repeated to keep the header as long as the vector.
  for (long long i = 0; i < s.varlength; ++i) names.push_back("EEGvar");
  for (long long i = 0; i < s.lenFlags; ++i) names.push_back("EEGflag");
  for (const auto& n : ecgFeatures()) names.push_back(n);
  // The same count as for "EEGflag" is used again, so both flag blocks have equal length.
  for (long long i = 0; i < s.lenFlags; ++i) names.push_back("CHUflag");
  return names;
}

// Only the first name can go without a comma: "a" and "b" give "a,b" when nEEGNames is 1 and
// ",a,b" when it is 0.
std::string joinFeatureNames(const std::vector<std::string>& names, long long nEEGNames) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    // EEG names are joined among themselves; every later name follows a comma.
    if (i > 0 || static_cast<long long>(i) >= nEEGNames) text += ',';
    text += names[i];
  }
  return text;
}

// nEEGNames is the size of the leading block in featureNameList, derived channels times suffixes,
// so both must be built from the same calls.
std::string featureNameHeader(const FeatureNameSettings& s) {
  const size_t nDerived = makeDiffChNameList(eegChannelNames(s.montage)).size();
  const size_t nEEGNames = nDerived * channelFeatureSuffixes(s.startFreq, s.endFreq, s.df).size();
  return joinFeatureNames(featureNameList(s), static_cast<long long>(nEEGNames));
}

FeatureNameSettings featureNameSettings(const ParamDict& spip) {
  return featureNameSettings(spip, spip.getRecord("HEAD")->getStringList("sMontage"));
}

// Only the channel names follow the given montage; the counts still come from the HEAD node and
// top level of evProps.
FeatureNameSettings featureNameSettings(const ParamDict& spip, const std::vector<std::string>& montage) {
  FeatureNameSettings s;
  s.montage = montage;
  const EvPropsPtr ev = spip.evProps();
  s.varlength = ev->node("HEAD").varlength;
  s.lenFlags = ev->lenFlags;
  s.df = spip.getFloat("df");
  s.startFreq = spip.getFloat("startFreq");
  s.endFreq = spip.getFloat("endFreq");
  s.emgFreqRanges = spip.getStringList("EMG_FreqRanges");
  s.emgUsesEEGchs = spip.getBool("EMG_usesEEGchs");
  return s;
}

std::string generateListOfFeatureNames(const ParamDict& spip) { return featureNameHeader(featureNameSettings(spip)); }

}  // namespace nimbrel
