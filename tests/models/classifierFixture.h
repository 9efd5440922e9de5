#pragma once
// Small model folders written directly (model vector files, feature list files, "model
// files.txt"), and a program folder whose dictionary carries a tiny epoch-vector layout,
// for the classifier tests.
#include <Eigen/Dense>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "config/evProps.h"
#include "config/fileUtil.h"
#include "config/paramDict.h"
#include "config/getParams.h"
#include "models/modelVectorFiles.h"
#include "preprocessing/featureNames.h"
#include "preprocessing/handlerTestSupport.h"
#include "recordings/OpenZEV.h"

namespace nimbrel::classifiertest {

// One model type of a model: k features, two latent vectors.
struct ModelSpec {
  std::vector<long long> features;
  std::vector<std::string> names;  // of the features; empty: "c" and the column
  Eigen::RowVectorXd centre, norm;
  Eigen::MatrixXd means, lowCov, highCov, weights;
};

// Features (c0, c1) map straight onto the latent plane; states at low and high means
// with identity covariances.
inline ModelSpec identityModel(std::vector<long long> features = {0, 1}, Eigen::RowVector2d low = {0.0, 0.0},
                               Eigen::RowVector2d high = {2.0, 0.0}) {
  ModelSpec s;
  const auto k = static_cast<Eigen::Index>(features.size());
  s.features = std::move(features);
  s.centre = Eigen::RowVectorXd::Zero(k);
  s.norm = Eigen::RowVectorXd::Ones(k);
  s.means = Eigen::MatrixXd(2, 2);
  s.means.row(0) = low;
  s.means.row(1) = high;
  s.lowCov = Eigen::MatrixXd::Identity(2, 2);
  s.highCov = Eigen::MatrixXd::Identity(2, 2);
  s.weights = Eigen::MatrixXd::Zero(k, 2);
  s.weights(0, 0) = 1.0;
  if (k > 1) s.weights(1, 1) = 1.0;
  return s;
}

// The column names of the fixture's epoch vector files ("c0", "c1", ...), which are the
// names its feature lists give the used columns.
inline std::string fixtureColumnNames(long long columns) {
  std::string names;
  for (long long c = 0; c < columns; ++c) names += (c ? "," : "") + std::string("c") + std::to_string(c);
  return names;
}

inline std::string featureListText(const std::vector<long long>& features, const std::vector<std::string>& given = {}) {
  std::string idx = "[", names;
  for (size_t i = 0; i < features.size(); ++i) {
    idx += (i ? "," : "") + std::to_string(features[i]);
    names += (i ? "," : "") + (i < given.size() ? given[i] : std::string("c") + std::to_string(features[i]));
  }
  return idx + "]\n" + names + "\n0\n0\n4,25\nall\n";
}

// The names preprocessing gives the columns of a montage's epoch vectors, with the
// settings of `dct`.
inline std::vector<std::string> montageColumnNames(const ParamDict& dct, const std::string& montage) {
  auto d = std::make_shared<ParamDict>(dct);
  const std::vector<std::string> typed = splitMontage(montage);
  buildEpochVectorLayout(*d, typed);
  return featureNameList(featureNameSettings(*d, typed));
}

// How an epoch vector file's header names its columns: as preprocessing does, or as the
// fixture's feature lists name them ("c0", "c1", ...).
enum class ColumnNames { preprocessing, fixture };

// An epoch vector file of `nRows` epochs of `montage`, the first column rising by 0.2.
inline void writeNamedZev(const std::shared_ptr<ParamDict>& dct, const std::string& path, const std::string& montage,
                          long long nRows, ColumnNames named = ColumnNames::preprocessing) {
  namespace fs = std::filesystem;
  fs::create_directories(fs::path(path).parent_path());
  OpenZEV w(fs::path(path).parent_path().string() + "/temp.zev", dct, "w");
  std::string names;
  if (named == ColumnNames::fixture) {
    names = fixtureColumnNames(w.calcEV_Props(montage)->lenVector);
  } else {
    for (const auto& n : montageColumnNames(*dct, montage)) names += (names.empty() ? "" : ",") + n;
  }
  w.writeHeader(montage, std::nullopt, std::nullopt, names);
  std::vector<double> row(static_cast<size_t>(w.columns()), 0.0);
  for (long long i = 0; i < nRows; ++i) {
    row.at(0) = 0.2 * static_cast<double>(i);
    w.saveData(4.0 * static_cast<double>(i), row);
  }
  w.close();
  w.moveTo(path);
}

// The spec with its features named as among `columnNames`, as a model trained on such
// epoch vectors names them.
inline ModelSpec namedAfter(ModelSpec s, const std::vector<std::string>& columnNames) {
  s.names.clear();
  for (long long f : s.features) s.names.push_back(columnNames.at(static_cast<size_t>(f)));
  return s;
}

// Writes one model type into folder (which ends in "/"), creating it.
inline void writeModelType(const std::string& folder, const std::string& name, const std::string& type,
                           const ModelSpec& s) {
  std::filesystem::create_directories(folder);
  const std::string prefix = folder + type + "_" + name + "_";
  saveVectors(prefix, s.centre, s.norm, s.means, (s.lowCov + s.highCov) / 2.0, s.highCov, s.lowCov, s.weights);
  writeFileAtomically(prefix + "featureList.txt", featureListText(s.features, s.names));
  writeFileAtomically(folder + "converged.txt", "True\n");
  writeFileAtomically(folder + "model files.txt",
                      "Low Files\nlow.bin\nHigh Files\nhigh.bin\nMontage\nEEG_Fz\nHEOG removal formula\nNone\n"
                      "VEOG removal formula\nNone\nCross Validation Score = \n");
}

// Ways a model folder of one "HEADonly" type (named "m", trained on `montage`) can be
// damaged, each with the file its refusal must name and a word of the reason. A model
// that is intact but for its "model files.txt" is damaged only towards epoch vectors of
// another montage: `otherMontage` is set then, and the data must come from it.
struct ModelDamage {
  const char* what;
  std::function<void(const std::string& folder, ModelSpec& spec)> spoil;  // before / after writing
  bool afterWriting;
  std::string namedFile;  // the file named, relative to the model folder
  std::string reason;
  bool otherMontage = false;
};

inline std::vector<ModelDamage> modelDamages() {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  auto spec = [](auto change) { return [change](const std::string&, ModelSpec& s) { change(s); }; };
  auto file = [](const char* name, std::string text) {
    return [name, text](const std::string& folder, ModelSpec&) { writeFileAtomically(folder + name, text); };
  };
  return {
      {"garbage model files.txt", file("model files.txt", "\x01\x02 garbage\nno montage here\n"), true,
       "HEADonly_m_featureList.txt", "does not hold the features", true},
      {"empty model files.txt", file("model files.txt", ""), true, "HEADonly_m_featureList.txt",
       "does not hold the features", true},
      {"NaN centre vector", spec([=](ModelSpec& s) { s.centre(1) = nan; }), false, "HEADonly_m_CenterVector.bin",
       "not a finite number"},
      {"NaN norm vector", spec([=](ModelSpec& s) { s.norm(0) = nan; }), false, "HEADonly_m_NormVector.bin",
       "not a finite number"},
      {"NaN means", spec([=](ModelSpec& s) { s.means(1, 0) = nan; }), false, "HEADonly_m_Means.bin",
       "not a finite number"},
      {"NaN low covariance", spec([=](ModelSpec& s) { s.lowCov(0, 1) = s.lowCov(1, 0) = nan; }), false,
       "HEADonly_m_lowCov.bin", "not a finite number"},
      {"NaN high covariance", spec([=](ModelSpec& s) { s.highCov(1, 1) = nan; }), false, "HEADonly_m_highCov.bin",
       "not a finite number"},
      {"NaN weights everywhere", spec([=](ModelSpec& s) { s.weights.setConstant(nan); }), false,
       "HEADonly_m_Weights.bin", "not a finite number"},
      {"infinite weight", spec([=](ModelSpec& s) { s.weights(1, 1) = inf; }), false, "HEADonly_m_Weights.bin",
       "not a finite number"},
      {"minus infinite norm", spec([=](ModelSpec& s) { s.norm(1) = -inf; }), false, "HEADonly_m_NormVector.bin",
       "not a finite number"},
      {"repeated feature index", spec([](ModelSpec& s) { s.features = {1, 1}; if (s.names.size() == 2) s.names[0] = s.names[1]; }),
       false, "HEADonly_m_featureList.txt", "more than once"},
  };
}

// Writes model "m" of `spec` into folder with one damage.
inline void writeDamagedModel(const std::string& folder, ModelSpec spec, const ModelDamage& d) {
  std::filesystem::remove_all(folder);
  if (!d.afterWriting) d.spoil(folder, spec);
  writeModelType(folder, "m", "HEADonly", spec);
  if (d.afterWriting) d.spoil(folder, spec);
}

// The tiny layout: HEAD data 0..3, variance 4..5, flags 6..7; CHU data 8..9, flags
// 10..11.
inline EvProps tinyLayout() {
  EvProps p;
  NodeLayout h;
  h.lenData = 4;
  h.varstart = 4;
  h.varlength = 2;
  h.varend = 6;
  h.flagstart = 6;
  h.flagend = 8;
  h.lenFlags = 2;
  NodeLayout c;
  c.lenData = 2;
  c.varstart = 10;
  c.varlength = 0;
  c.varend = 10;
  c.flagstart = 10;
  c.flagend = 12;
  c.lenFlags = 2;
  c.lenVector = 12;
  p.nodes["HEAD"] = h;
  p.nodes["CHU"] = c;
  p.lenFlags = 2;
  p.lenVector = 12;
  return p;
}
inline constexpr long long kTinyLen = 12;

// A program folder (shipped settings: data source with nodes HEAD and CHU, head-set
// noise limit 400, dropped-sample limit 250 ms) whose dictionary holds the tiny layout.
struct ClassifierSetup {
  handlertest::ProgramFolder program;
  std::shared_ptr<ParamDict> dct;
  std::string models;  // the models folder

  explicit ClassifierSetup(long long smoothing = 1, handlertest::ProgramFolder::Overrides o = {})
      : program(std::move(o)) {
    dct = program.dictionary();
    models = dct->getString("modelDir");
    dct->setEvProps(tinyLayout());
    dct->set("preClassificationSmoothing", smoothing);
    dct->set("modelTypes", std::vector<std::string>{"HEADonly", "HEADCHU"});
  }
  void choose(std::vector<std::string> entries) { dct->set("modalities", std::move(entries)); }
  std::string classificationDir() const { return dct->getString("classificationDir"); }
};

// An epoch vector of the tiny layout: features c0, c1, head variance block, flags.
inline std::vector<double> epoch(double c0, double c1 = 0.0, double headFlag1 = 0.0, double headFlag2 = 0.0,
                                 double chuFlag2 = 0.0, double noise = 0.0) {
  std::vector<double> v(kTinyLen, 0.0);
  v[0] = c0;
  v[1] = c1;
  v[4] = noise;
  v[5] = noise / 2.0;
  v[6] = headFlag1;
  v[7] = headFlag2;
  v[11] = chuFlag2;
  return v;
}

}  // namespace nimbrel::classifiertest
