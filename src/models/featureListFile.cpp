/*
 * Turns a user's choice of channels, band features and frequency range into the epoch-vector
 * columns a model uses, and writes and parses the text form of that choice. Building runs from the
 * name settings and the selection through column offsets inside one channel's block to absolute
 * columns, then to two texts that differ in their first two lines. Those two lines, indices and
 * names, are what the parser takes back apart. The column arithmetic depends on the order in which
 * featureNameList lays out its names, so the two must change together.
 */
#include "models/featureListFile.h"

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <unordered_set>

#include "config/evProps.h"
#include "config/fileUtil.h"
#include "config/getParams.h"
#include "config/numtext.h"
#include "config/textUtil.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

// Yields one piece more than there are commas, so empty pieces are kept: "a,,b" gives three, and
// an empty string gives one empty piece. A caller for whom empty text means no entries has to test
// for that first.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const auto at = s.find(',', start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i];
  return out;
}

std::string bits(const std::vector<bool>& b) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) out += std::string(i ? "," : "") + (b[i] ? "1" : "0");
  return out;
}

// An empty list becomes "[]", which parseFeatureListLines accepts as no columns.
std::string indexLine(const std::vector<long long>& idx) {
  std::string out = "[";
  for (size_t i = 0; i < idx.size(); ++i) out += (i ? "," : "") + formatInt(idx[i]);
  return out + "]";
}

}  // namespace

std::vector<std::string> derivedEEGChannels(const std::vector<std::string>& montage) {
  return makeDiffChNameList(eegChannelNames(montage));
}

std::vector<bool> defaultBandFeatures() {
  std::vector<bool> on(static_cast<size_t>(kNumBandFeatures), true);
  const auto& ratios = bandRatios();
  // Terms 4, 6 and 8 are the differences.
  for (size_t r = 0; r < ratios.size(); ++r) {
    const int d = ratios[r].denominator;
    // The ratio flags start at place 12 of the band features, in bandRatios() order, so 12 plus
    // the number of ratios must not exceed kNumBandFeatures.
    on[12 + r] = !(d == 4 || d == 6 || d == 8);
  }
  return on;
}

// Switches off as many leading derived channels as the montage has EEG channels and leaves the
// rest on: 2 EEG channels and 3 derived ones give 0,0,1. The frequency texts and the blink choice
// keep the defaults of FeatureSelection.
FeatureSelection defaultFeatureSelection(const std::vector<std::string>& montage) {
  FeatureSelection sel;
  const size_t n = eegChannelNames(montage).size();
  const size_t nDerived = derivedEEGChannels(montage).size();
  sel.channels.assign(nDerived, true);
  for (size_t i = 0; i < n && i < nDerived; ++i) sel.channels[i] = false;
  sel.bandFeatures = defaultBandFeatures();
  return sel;
}

FeatureNameSettings featureNameSettingsFor(const ParamDict& dct, const std::vector<std::string>& montage) {
  return featureNameSettings(dct, montage);
}

// Returns the message to show, or an empty string when both entries are usable. Limits are
// inclusive, and equal entries pass.
std::string checkFrequencyEntries(const FeatureSelection& sel, const FeatureNameSettings& s) {
  const auto lo = parseDouble(sel.minFreq), hi = parseDouble(sel.maxFreq);
  const std::string range = formatShortest(s.startFreq) + " to " + formatShortest(s.endFreq);
  if (!lo || !std::isfinite(*lo) || !hi || !std::isfinite(*hi))
    return "Min Freq and Max Freq must be numbers from " + range + ".";
  if (!(s.startFreq <= *lo && *lo <= *hi && *hi <= s.endFreq))
    return "Min Freq and Max Freq must lie from " + range + ", Min Freq not above Max Freq.";
  return {};
}

FeatureListTexts buildFeatureListTexts(const FeatureNameSettings& s, const FeatureSelection& sel) {
  const auto derived = derivedEEGChannels(s.montage);
  const auto eeg = eegChannelNames(s.montage);
  const auto emg = emgChannelNames(s.montage);
  if (sel.channels.size() != derived.size())
    throw std::invalid_argument("the selection has " + std::to_string(sel.channels.size()) +
                                " channel boxes for " + std::to_string(derived.size()) + " derived EEG channels");
  if (static_cast<long long>(sel.bandFeatures.size()) != kNumBandFeatures)
    throw std::invalid_argument("the selection has " + std::to_string(sel.bandFeatures.size()) +
                                " band-feature boxes, not 72");
  const auto lo = parseDouble(sel.minFreq), hi = parseDouble(sel.maxFreq);
  if (!lo || !hi || !std::isfinite(*lo) || !std::isfinite(*hi))
    throw std::invalid_argument("Min Freq " + inQuotes(sel.minFreq) + " or Max Freq " + inQuotes(sel.maxFreq) +
                                " is not a number");
  // Written as a negation so that a NaN width is refused too, before it is used as a divisor
  // below.
  if (!(s.df > 0.0)) throw std::invalid_argument("the bin width df must be positive");

  const FrequencyBins bins = frequencyBins(s.startFreq, s.endFreq, s.df);
  const long long nFreqs = std::max(0LL, bins.nFreqs());
  const long long nFeatures = nFreqs + kNumBandFeatures;
  // Rounds each frequency to its nearest bin and clamps to the bins that exist: with startFreq 1
  // and df 0.5, a Min Freq of 3 gives bin 4. When no bin remains, minbin exceeds maxbin and the
  // loop over bins adds nothing.
  const long long minbin = std::max(0LL, static_cast<long long>(std::round((*lo - s.startFreq) / s.df)));
  const long long maxbin = std::min(nFreqs - 1, static_cast<long long>(std::round((*hi - s.startFreq) / s.df)));

  const std::vector<std::string> all = featureNameList(s);
  const long long lenEEG = static_cast<long long>(derived.size()) * nFeatures;
  const long long nEMG =
      static_cast<long long>(s.emgFreqRanges.size()) * ((s.emgUsesEEGchs ? static_cast<long long>(eeg.size()) : 0) +
                                                         static_cast<long long>(emg.size()));
  const long long nEOG = static_cast<long long>(eogFeatures().size());
  const long long nECG = static_cast<long long>(ecgFeatures().size());
  // The sum follows the vector's order: EEG blocks, EMG, EOG, variance, flags, ECG, flags.
  // Checking it against the names guards the unchecked indexing into `all` further down.
  const long long expected = lenEEG + nEMG + nEOG + s.varlength + s.lenFlags + nECG + s.lenFlags;
  if (static_cast<long long>(all.size()) != expected)
    throw std::logic_error("feature names and column rule disagree: " + std::to_string(all.size()) + " names, " +
                           std::to_string(expected) + " columns");

  // Offsets within one channel's block, the same for every chosen channel: frequency bins first,
  // then band features behind all nFreqs bins, including the unselected ones.
  std::vector<long long> offsets;
  for (long long f = minbin; f <= maxbin; ++f) offsets.push_back(f);
  for (long long k = 0; k < kNumBandFeatures; ++k)
    if (sel.bandFeatures[static_cast<size_t>(k)]) offsets.push_back(nFreqs + k);

  std::vector<long long> used;
  for (size_t i = 0; i < derived.size(); ++i) {
    if (!sel.channels[i]) continue;
    // With 40 bins a block is 112 columns wide, so band feature 3 of channel 2 is column 2 * 112 +
    // 43 = 267.
    for (long long f : offsets) used.push_back(static_cast<long long>(i) * nFeatures + f);
  }
  long long j = lenEEG;
  // j advances even for a skipped BlinkIndex, so it ends exactly on the first variance column.
  for (long long k = 0; k < nEMG + nEOG; ++k, ++j) {
    if (!sel.useBlink && all[static_cast<size_t>(j)] == "BlinkIndex") continue;
    used.push_back(j);
  }
  j += s.varlength + s.lenFlags;
  // Copied after the EMG and EOG columns and before the ECG ones, so the two lists differ just by
  // the ECG columns at the end.
  std::vector<long long> usedHeadOnly = used;
  for (long long k = 0; k < nECG; ++k) used.push_back(j + k);

  auto namesOf = [&](const std::vector<long long>& idx) {
    std::vector<std::string> out;
    out.reserve(idx.size());
    for (long long i : idx) out.push_back(all[static_cast<size_t>(i)]);
    return out;
  };
  const std::string tail = bits(sel.channels) + "\n" + bits(sel.bandFeatures) + "\n" + sel.minFreq + "," +
                           sel.maxFreq + "\n" + featureNameHeader(s) + "\n";
  FeatureListTexts t;
  t.headOnly = indexLine(usedHeadOnly) + "\n" + joinNames(namesOf(usedHeadOnly)) + "\n" + tail;
  t.headChu = indexLine(used) + "\n" + joinNames(namesOf(used)) + "\n" + tail;
  // The lists are moved from here on, so both texts must already be built.
  t.headOnlyColumns = std::move(usedHeadOnly);
  t.headChuColumns = std::move(used);
  t.lenVector = static_cast<long long>(all.size());
  return t;
}

// modelDir must end in a separator, since nothing is inserted after it: "models/", type "T" and
// model "M" give "models/M/T_M_featureList.txt".
std::string featureListFileName(const std::string& modelDir, const std::string& modelType, const std::string& model) {
  return modelDir + model + "/" + modelType + "_" + model + "_featureList.txt";
}

// The kKFoldModel files are rewritten with the same text for each model, and an empty `modalities`
// writes nothing at all.
void writeFeatureListFiles(const std::string& modelDir, const std::vector<std::string>& modalities,
                           const FeatureListTexts& texts) {
  for (const auto& model : modalities) {
    makeDir(modelDir + model + "/");
    makeDir(modelDir + kKFoldModel + "/");
    for (const char* type : {kHeadOnly, kHeadChu}) {
      const std::string& text = std::string(type) == kHeadOnly ? texts.headOnly : texts.headChu;
      writeFileAtomically(featureListFileName(modelDir, type, model), text);
      writeFileAtomically(featureListFileName(modelDir, type, kKFoldModel), text);
    }
  }
}

std::optional<FeatureListColumns> parseFeatureListLines(const std::string& line1, const std::string& line2) {
  const std::string l1 = std::string(trim(line1));
  // The length test keeps a lone "[" or "]" from reaching the substr below, where size - 2 would
  // wrap around.
  if (l1.size() < 2 || l1.front() != '[' || l1.back() != ']') return std::nullopt;
  FeatureListColumns c;
  const std::string inner = l1.substr(1, l1.size() - 2);
  if (!trim(inner).empty()) {
    c.indexTexts = splitComma(inner);
    for (const auto& t : c.indexTexts) {
      const auto v = parseInt(t);
      if (!v || *v < 0) return std::nullopt;
      c.indices.push_back(*v);
    }
  }
  const std::string l2 = std::string(trim(line2));
  if (!l2.empty()) c.names = splitComma(l2);
  return c;
}

// Returns the value whose second occurrence comes earliest: 3,5,5,3 gives 5.
std::optional<long long> firstRepeatedIndex(const std::vector<long long>& indices) {
  std::unordered_set<long long> seen;
  for (long long i : indices)
    if (!seen.insert(i).second) return i;
  return std::nullopt;
}

// A final line end adds no empty line, while blank lines inside the text are kept: "a\n\nb\n"
// gives "a", "" and "b". One trailing carriage return is dropped per line.
std::vector<std::string> readTextLines(const std::string& path) {
  const std::string text = readFileText(path);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    auto at = text.find('\n', start);
    std::string line = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return lines;
}

// Ends every line with "\n", the last included, so text passed through readTextLines and back
// loses its CRLF endings and may gain a final line end.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace nimbrel
