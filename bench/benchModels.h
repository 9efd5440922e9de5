#pragma once
// Shared by the classification benchmarks: a program folder with the shipped settings
// moved into a temporary folder, and model folders of realistic size written directly.
#include <Eigen/Dense>

#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/evProps.h"
#include "config/fileUtil.h"
#include "config/getParams.h"
#include "models/modelVectorFiles.h"

namespace nimbrel::bench {

// The shipped defaults with their settings folder and data root inside `folder`; the
// program folder is set to it. Returns the dictionary.
inline std::shared_ptr<ParamDict> benchProgramFolder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder / "program");
  fs::create_directories(folder / "conf");
  std::string defaults = readFileText(std::string(NIMBREL_SOURCE_DIR) + "/resources/Nimbrel_defaults.ini");
  const std::string confLine = "conf = My Documents/Zorvat/Nimbrel/settings";
  const auto at = defaults.find(confLine);
  if (at == std::string::npos) throw std::runtime_error("the shipped defaults no longer name their settings folder");
  defaults.replace(at, confLine.size(), "conf = " + (folder / "conf").string());
  writeFileAtomically((folder / "program/Nimbrel_defaults.ini").string(), defaults);
  writeFileAtomically((folder / "conf/Nimbrel.ini").string(), "[dirs]\nrootDir = " + (folder / "root").string() + "\n");
  setHomeDir((folder / "program").string() + "/");
  return initDCTParams();
}

// The feature names of an epoch vector of `columns` values as the bench models name
// them ("c<column>"), for the header of an epoch vector file they classify.
inline std::string benchColumnNames(long long columns) {
  std::string names;
  for (long long c = 0; c < columns; ++c) names += (c ? ",c" : "c") + std::to_string(c);
  return names;
}

// One model type with k distinct random features of a vector of lenVector values, two
// latent vectors, states that separate.
inline void writeBenchModel(const std::string& modelsDir, const std::string& name, const std::string& type,
                            long long lenVector, long long k, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<long long> col(0, lenVector - 1);
  std::normal_distribution<double> g(0.0, 1.0);
  if (k > lenVector) throw std::invalid_argument("a bench model cannot use more features than its vector holds");
  // A model's feature list names each column once: repeats are drawn again.
  std::vector<long long> features;
  std::set<long long> taken;
  while (static_cast<long long>(features.size()) < k) {
    const long long c = col(rng);
    if (taken.insert(c).second) features.push_back(c);
  }
  const std::string folder = modelsDir + name + "/";
  std::filesystem::create_directories(folder);
  Eigen::RowVectorXd cv(k), nv(k);
  Eigen::MatrixXd w(k, 2);
  for (long long i = 0; i < k; ++i) {
    cv(i) = g(rng);
    nv(i) = 1.0 + std::abs(g(rng));
    w(i, 0) = g(rng) / static_cast<double>(k);
    w(i, 1) = g(rng) / static_cast<double>(k);
  }
  Eigen::MatrixXd means(2, 2), cov(2, 2);
  means << -0.5, -0.2, 0.5, 0.3;
  cov << 0.04, 0.01, 0.01, 0.05;
  const std::string prefix = folder + type + "_" + name + "_";
  saveVectors(prefix, cv, nv, means, cov, cov * 1.2, cov, w);
  std::string idx = "[", names;
  for (long long i = 0; i < k; ++i) {
    idx += (i ? "," : "") + std::to_string(features[static_cast<size_t>(i)]);
    names += (i ? ",c" : "c") + std::to_string(features[static_cast<size_t>(i)]);
  }
  writeFileAtomically(prefix + "featureList.txt", idx + "]\n" + names + "\n\n\n4,25\n\n");
  writeFileAtomically(folder + "converged.txt", "True\n");
  writeFileAtomically(folder + "model files.txt", "Low Files\nl.bin\nHigh Files\nh.bin\nMontage\nEEG_Fz\n");
}

}  // namespace nimbrel::bench
