#pragma once
// Shared pieces of the trainer, feature reduction and validation tests: a program folder
// with the shipped settings in a temporary folder, small epoch vector files written
// with the epoch vector file writer, and hand-written feature list files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/evProps.h"
#include "config/fileUtil.h"
#include "config/paramDict.h"
#include "models/featureListFile.h"
#include "models/trainer.h"
#include "preprocessing/featureNames.h"
#include "preprocessing/handlerTestSupport.h"
#include "recordings/OpenZEV.h"

// Fixtures name only the fields they change (designated initializers).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace nimbrel::traintest {

using handlertest::ProgramFolder;

// Two EEG channels and an ECG channel: 5 derived channels, every block present.
inline const std::vector<std::string>& smallMontage() {
  static const std::vector<std::string> m = {"EEG_Fz", "EEG_Cz", "ECG_ECG"};
  return m;
}
inline const std::vector<std::string>& headOnlyMontage() {
  static const std::vector<std::string> m = {"EEG_Fz", "EEG_Cz"};
  return m;
}

inline std::string montageText(const std::vector<std::string>& montage) {
  std::string t;
  for (size_t i = 0; i < montage.size(); ++i) t += (i ? "," : "") + montage[i];
  return t;
}

// A dictionary of the program folder's settings, with the layout of `montage`.
inline std::shared_ptr<ParamDict> dictionaryFor(const ProgramFolder& pf,
                                                const std::vector<std::string>& montage = smallMontage()) {
  auto dct = pf.dictionary();
  buildEpochVectorLayout(*dct, montage);
  dct->set("montage", montage);
  return dct;
}

struct ZevSpec {
  std::vector<std::string> montage = smallMontage();
  std::string heog = "None", veog = "None";
  long long rows = 30;
  // The value of column c in row r; default: the low or high pattern of `state`.
  std::function<double(long long r, long long c)> value;
  int state = 0;          // 0 low, 1 high: high rows are shifted up in the used columns
  unsigned seed = 1;
  int extraColumns = 0;  // columns beyond the layout's (a file of another row length)
};

// Feature columns used by the small feature lists below.
inline std::vector<long long> usedHeadColumns() { return {0, 1, 2, 3, 4, 5, 120, 121}; }

// Writes an epoch vector file; flags and variance stay 0 unless `value` says otherwise.
inline std::string writeZev(const std::shared_ptr<ParamDict>& dct, const std::string& path, const ZevSpec& s) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  auto d = std::make_shared<ParamDict>(*dct);
  buildEpochVectorLayout(*d, s.montage);
  std::string names = featureNameHeader(featureNameSettingsFor(*d, s.montage));
  for (int i = 0; i < s.extraColumns; ++i) names += ",extra";
  OpenZEV w(path, d, "w");
  w.writeHeader(s.montage, s.heog, s.veog, names,
                s.extraColumns ? std::optional<long long>(1) : std::nullopt);
  const EvPropsPtr ev = d->evProps();
  const long long C = w.columns();
  std::mt19937 gen(s.seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::vector<double> row(static_cast<size_t>(C));
  const auto used = usedHeadColumns();
  for (long long r = 0; r < s.rows; ++r) {
    for (long long c = 0; c < C; ++c) {
      double v = 0.0;
      const bool inVarOrFlags = (c >= ev->node("HEAD").varstart && c < ev->node("HEAD").flagend) ||
                                (c >= ev->node("CHU").flagstart && c < ev->node("CHU").flagend);
      if (!inVarOrFlags) v = nd(gen) + (s.state == 1 ? 1.5 * static_cast<double>(1 + c % 3) : 0.0);
      if (s.value) v = s.value(r, c);
      row[static_cast<size_t>(c)] = v;
    }
    w.saveData(4.0 * static_cast<double>(r), row);
  }
  w.close();
  return path;
}

// Feature list text: used columns, their names (as line 6 names them; "f" and the
// column beyond its names), then lines 3 to 6.
inline std::string featureListText(const std::vector<long long>& cols, const std::string& line6) {
  std::vector<std::string> all;
  // Without EEG names, line 6 starts with a comma.
  for (size_t at = line6.rfind(',', 0) == 0 ? 1 : 0;;) {
    const size_t comma = line6.find(',', at);
    all.push_back(line6.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  std::string l1 = "[", l2;
  for (size_t i = 0; i < cols.size(); ++i) {
    const auto c = static_cast<size_t>(cols[i]);
    l1 += (i ? "," : "") + std::to_string(cols[i]);
    l2 += (i ? "," : "") + (c < all.size() ? all[c] : std::string("f") + std::to_string(cols[i]));
  }
  return l1 + "]\n" + l2 + "\n0,0,0,0,0\n0\n4,25\n" + line6 + "\n";
}

// HEADonly and HEADCHU feature lists for `model` in the dictionary's models folder: the
// head columns, and for HEADCHU also the first ECG column.
inline void writeSmallFeatureLists(const ParamDict& dct, const std::string& model,
                                   std::vector<long long> head = usedHeadColumns()) {
  const std::string modelDir = dct.getString("modelDir");
  std::filesystem::create_directories(modelDir + model);
  const EvPropsPtr ev = dct.evProps();
  const std::string line6 = featureNameHeader(featureNameSettingsFor(dct, smallMontage()));
  std::vector<long long> chu = head;
  chu.push_back(ev->node("CHU").varstart - ev->node("CHU").lenData);  // first ECG column
  writeFileAtomically(featureListFileName(modelDir, kHeadOnly, model), featureListText(head, line6));
  writeFileAtomically(featureListFileName(modelDir, kHeadChu, model), featureListText(chu, line6));
}

// The dictionary keys of a training run over `files` (paths) for `models`.
inline void setTraining(ParamDict& dct, const std::vector<std::string>& files, const std::vector<std::string>& models,
                        const std::map<std::string, std::string>& sources = {}) {
  dct.set("trainingDataFiles", files);
  dct.set("classificationFiles", files);
  dct.set("modalities", models);
  std::map<std::string, std::string> src = sources;
  if (src.empty())
    for (const auto& f : files) src[std::filesystem::path(f).filename().string()] = "/recordings/" +
                                                                                    std::filesystem::path(f).filename().string();
  dct.set("rawZevTrainingFiles", makeRawZevTrainingFiles(src));
}

}  // namespace nimbrel::traintest
