#pragma once
// Names of the epoch-vector columns. Preprocessing stores them as the header of every
// epoch vector file and the feature-selection window writes them as line 6 of a
// feature list file; both build them here so they agree column for column.
#include <string>
#include <vector>

#include "config/paramDict.h"

namespace nimbrel {

// The 72 band-feature names, in the order the EEG features are written per derived channel.
const std::vector<std::string>& bandNames();
// "VEOGrms", "HEOGrms", "BlinkIndex".
const std::vector<std::string>& eogFeatures();
// The twelve ECG and heart-rate-variability names.
const std::vector<std::string>& ecgFeatures();

inline constexpr long long kNumBandFeatures = 72;

// Band features 12 to 71 are ratios over nine terms, numerator-major:
// 0 alpha, 1 beta, 2 theta, 3 (alpha+beta), 4 (alpha-beta), 5 (alpha+theta),
// 6 (alpha-theta), 7 (beta+theta), 8 (beta-theta). A term is not divided by itself,
// nor a sum or difference by one of its own two single terms.
struct BandRatio {
  int numerator;
  int denominator;
};
const std::vector<BandRatio>& bandRatios();  // the 60 ratios in feature order

// Spectrum bins that enter the epoch vector: firstBin up to lastBin - 1, with
// firstBin = int(startFreq / df) and lastBin = int(endFreq / df) + 1 (truncated).
struct FrequencyBins {
  long long firstBin = 0;
  long long lastBin = 0;
  long long nFreqs() const { return lastBin - firstBin; }
  // Values per derived EEG channel: the bins, then the band features.
  long long nBins() const { return nFreqs() + kNumBandFeatures; }
};
FrequencyBins frequencyBins(double startFreq, double endFreq, double df);

// A frequency as it appears in names: 12 significant digits, shortest form, a whole
// value with ".0" (4 -> "4.0", 3 * 0.1 -> "0.3", 12.5 -> "12.5").
std::string frequencyLabel(double hz);

// EEG_ and EMG_ channel names of a typed montage, prefix removed; a channel named
// exactly "EMG" is an EMG channel and keeps its name.
std::vector<std::string> eegChannelNames(const std::vector<std::string>& montage);
std::vector<std::string> emgChannelNames(const std::vector<std::string>& montage);

// Everything the names depend on.
struct FeatureNameSettings {
  std::vector<std::string> montage;  // typed head-set names ("EEG_Fz", ...); others ignored
  double df = 1.0, startFreq = 0.0, endFreq = 0.0;
  std::vector<std::string> emgFreqRanges;  // range texts as in the INI list
  bool emgUsesEEGchs = false;
  long long varlength = 0;
  long long lenFlags = 0;
};

// The part of a name after "<derived channel>_": frequency labels with "Hz", then bandNames.
std::vector<std::string> channelFeatureSuffixes(double startFreq, double endFreq, double df);

// Every column name in column order.
std::vector<std::string> featureNameList(const FeatureNameSettings& s);
// Joined by ","; a montage without EEG gives a text that begins with ",".
std::string joinFeatureNames(const std::vector<std::string>& names, long long nEEGNames);
std::string featureNameHeader(const FeatureNameSettings& s);

// Reads HEAD.sMontage, evProps (HEAD varlength, top-level lenFlags), df, startFreq,
// endFreq, EMG_FreqRanges and EMG_usesEEGchs.
FeatureNameSettings featureNameSettings(const ParamDict& spip);
// The same settings for another typed montage (HEAD.sMontage is not read).
FeatureNameSettings featureNameSettings(const ParamDict& spip, const std::vector<std::string>& montage);
std::string generateListOfFeatureNames(const ParamDict& spip);

}  // namespace nimbrel
