#pragma once
// Feature list files: which epoch-vector columns a model uses. One file per model type
// ("HEADonly_<model>_featureList.txt", "HEADCHU_<model>_featureList.txt") in the model
// folder, six lines each:
//   1 "[i,j,...]"  used column indices      2 their names
//   3 channel boxes as 0/1                   4 the 72 band-feature boxes as 0/1
//   5 "<Min Freq>,<Max Freq>" as typed       6 the names of all columns
// Line 6 is built with the preprocessing's name builder, so it matches the header of
// epoch vector files preprocessed with the same settings column for column.
//
// The selection (what the feature-selection window shows) is plain data here, so the
// desktop window and the command-line trainer share one writer:
//   FeatureSelection sel = defaultFeatureSelection(montage);
//   if (auto problem = checkFrequencyEntries(sel, settings); !problem.empty()) ...
//   FeatureListTexts t = buildFeatureListTexts(settings, sel);
//   writeFeatureListFiles(modelDir, {"model"}, t);
#include <optional>
#include <string>
#include <vector>

#include "config/paramDict.h"
#include "preprocessing/featureNames.h"

namespace nimbrel {

inline constexpr const char* kHeadOnly = "HEADonly";
inline constexpr const char* kHeadChu = "HEADCHU";
// The scratch model of k-fold validation.
inline constexpr const char* kKFoldModel = "kFoldTemp";

struct FeatureSelection {
  std::vector<bool> channels;      // one box per derived EEG channel, derived-channel order
  std::vector<bool> bandFeatures;  // kNumBandFeatures boxes, band-feature order
  bool useBlink = true;            // "Use Blink Metrics"
  std::string minFreq = "4";       // the "Min Freq" entry as typed
  std::string maxFreq = "25";      // the "Max Freq" entry as typed
};

// The derived EEG channels of a typed montage: each channel, each with "-avg", each pair.
std::vector<std::string> derivedEEGChannels(const std::vector<std::string>& montage);
// The 72 default band boxes: the first 12 on; a ratio on unless its denominator holds "-".
std::vector<bool> defaultBandFeatures();
// Plain channels off, "-avg" channels and pairs on, default bands, blink on, 4 to 25 Hz.
FeatureSelection defaultFeatureSelection(const std::vector<std::string>& montage);

// The settings the names depend on, for a montage (the epoch-vector layout's HEAD
// `varlength` and top-level `lenFlags`, `df`, `startFreq`, `endFreq`, `EMG_FreqRanges`,
// `EMG_usesEEGchs` from the dictionary).
FeatureNameSettings featureNameSettingsFor(const ParamDict& dct, const std::vector<std::string>& montage);

// Empty when Min and Max Freq are numbers with startFreq <= Min <= Max <= endFreq;
// otherwise the text for the user.
std::string checkFrequencyEntries(const FeatureSelection& sel, const FeatureNameSettings& s);

struct FeatureListTexts {
  std::string headOnly;  // the six lines of the HEADonly file
  std::string headChu;   // the six lines of the HEADCHU file
  std::vector<long long> headOnlyColumns, headChuColumns;
  long long lenVector = 0;  // names on line 6
};

// Both files' text. Chosen bins run from round((Min - startFreq)/df) to
// round((Max - startFreq)/df), halves away from zero, kept inside the spectrum so that
// no index leaves its channel's block. Throws std::invalid_argument when the box counts do
// not fit the montage or an entry is not a number.
FeatureListTexts buildFeatureListTexts(const FeatureNameSettings& s, const FeatureSelection& sel);

// modelDir + model + "/" + type + "_" + model + "_featureList.txt" (modelDir ends in "/").
std::string featureListFileName(const std::string& modelDir, const std::string& modelType, const std::string& model);

// For each model: creates modelDir + model + "/" and modelDir + "kFoldTemp/" when missing,
// writes the HEADonly then the HEADCHU file (each replacing its namesake), and copies each to
// its "kFoldTemp" name. Throws std::runtime_error naming the file that could not be written.
void writeFeatureListFiles(const std::string& modelDir, const std::vector<std::string>& modalities,
                           const FeatureListTexts& texts);

// Lines 1 and 2 of a feature list file, read back.
struct FeatureListColumns {
  std::vector<std::string> indexTexts;  // line 1 trimmed, without its brackets, split at ","
  std::vector<std::string> names;       // line 2 trimmed, split at ","
  std::vector<long long> indices;
};
// None when line 1 is not "[" decimal integers joined by "," "]" (an empty list allowed),
// or an index is negative.
std::optional<FeatureListColumns> parseFeatureListLines(const std::string& line1, const std::string& line2);

// The first index that appears twice in `indices` (a column counted twice gives a model
// with a singular covariance), if any.
std::optional<long long> firstRepeatedIndex(const std::vector<long long>& indices);

// The file's lines without their line ends (a CR before the LF is dropped too).
// Throws std::runtime_error naming the file when it cannot be read.
std::vector<std::string> readTextLines(const std::string& path);
// Lines joined, each ended by a line feed.
std::string joinLines(const std::vector<std::string>& lines);

}  // namespace nimbrel
