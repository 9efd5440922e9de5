#pragma once
// The trainer: labelled epoch vector files in, model folders out.
//
// For every model of `modalities` and every model type it drops the unusable epochs of
// the training files, takes the columns of the type's feature list file, builds the
// model (pls) and writes into modelDir + model + "/":
//   <type>_<model>_{CenterVector,NormVector,Means,Cov,highCov,lowCov,Weights}.bin,
//   "converged.txt" (True/False of the last type's boundary search),
//   "model files.txt" (the training files and the conditions of training),
//   copies of "Nimbrel.ini" and "Nimbrel_defaults.ini".
// The ground truth of a training file is the last "_" part of its base name, one
// character per model: "0" low (-1), "1" high (+1), "x" not given.
//
// Dictionary keys: trainingDataFiles, rawZevTrainingFiles (a record mapping a training
// file's name without folder to the epoch vector file it was copied from), modelDir,
// modalities, modelTypes, montage, dataSource, diagDir, userDir, homeDir, rootDir,
// saveTextModels, the builder settings, maxTotalDroppedPackets_ms, and the feature
// reduction settings. Node types come from the settings (the data source's section),
// never from what an earlier preprocessing run left in the dictionary.
//
// Expected failures are returned as texts (empty on success); faults of the caller's
// set-up (a missing feature list file, a bad ground-truth part, a training file without
// its source entry, a failing copy of the defaults file) throw.
#include <Eigen/Dense>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/iniParser.h"
#include "config/paramDict.h"
#include "models/featureListFile.h"

namespace nimbrel {

// Ground-truth marks: kLow and kHigh are the states, kNoState the "x".
inline constexpr signed char kLow = -1;
inline constexpr signed char kHigh = 1;
inline constexpr signed char kNoState = 0;

// Per row, per model type, per model: kLow, kHigh or kNoState.
struct GroundTruth {
  long long rows = 0;
  long long nTypes = 0;
  long long nModels = 0;
  std::vector<signed char> marks;  // row-major: row, then type, then model

  signed char at(long long row, long long type, long long model) const {
    return marks[static_cast<size_t>((row * nTypes + type) * nModels + model)];
  }
  signed char& at(long long row, long long type, long long model) {
    return marks[static_cast<size_t>((row * nTypes + type) * nModels + model)];
  }
};

// A record of texts: a training file's name (without folder) to the file it was copied from.
RecordPtr makeRawZevTrainingFiles(const std::map<std::string, std::string>& sources);

// The node types of the configured data source (the INI layers), for training and classification.
std::vector<std::string> configuredNodeTypes(const ParamDict& dct, const iniParser& ini);

// The threshold of feature reduction from the magnitudes sorted largest first; an error
// text instead for an argument the method cannot take. A threshold of 0 removes nothing.
struct DeflateThreshold {
  double threshold = 0.0;
  std::string error;
};
DeflateThreshold deflateThreshold(const std::vector<double>& sortedMagnitudes, const std::string& method,
                                  double arg);
// Positions (in list order) of the features kept: those not below the threshold; when
// fewer than minNumFeatures remain, those not below the magnitude at position
// minNumFeatures + 1 (all of them when there is no such position).
std::vector<size_t> deflateKeep(const std::vector<double>& magnitudes, double threshold, long long minNumFeatures);

class TrainClassifier {
 public:
  inline static constexpr double kValueLimit = 5e50;

  // Reads the keys, creates the models folder (one level) when missing and reads the
  // feature list files. `ini` gives the settings the dictionary lacks (opened anew from the
  // program folder when null). Throws for a missing or malformed feature list file.
  explicit TrainClassifier(std::shared_ptr<ParamDict> dct, std::shared_ptr<const iniParser> ini = nullptr);

  // Trains every model and model type; "" on success or the error text. writeMdltxt false
  // leaves "model files.txt" and the INI copies alone.
  std::string train(bool writeMdltxt = true, const std::string& crossValidationScore = "");

  struct EpochVectors {
    Eigen::MatrixXd rows;  // all rows of all files, file order
    GroundTruth truth;     // unusable rows hold kNoState for every model under `modelType` only
    std::string error;     // empty when the files were read and agree
    std::optional<std::string> montage, heog, veog;  // as the files store them
  };
  EpochVectors readEpochVectors(const std::string& modelType);

  // One mark per model: the file's ground-truth part read character by character. Throws
  // std::invalid_argument when its length is not the number of models or a character is
  // neither "0", "1" nor "x".
  std::vector<signed char> getGroundTruth(const std::string& filename) const;

  // Reads every model type's feature list file of every model in `modelDir`.
  void readFeatureLists(const std::string& modelDir);

  struct ExpandedWeights {
    std::vector<std::string> names;  // line 6 of the feature list file
    Eigen::MatrixXd weights;         // a row per name, zero where the column is not used
  };
  // Throws std::runtime_error when a used index lies beyond line 6 or the weights do not
  // have one row per used column.
  ExpandedWeights getAllRowNames(const Eigen::MatrixXd& weights, const std::string& model,
                                 const std::string& modelType) const;

  // Copies the ".bin" files into rootDir + "temp/" as <base>_0.bin (low) and <base>_1.bin
  // (high); returns the copies' names, low files first.
  std::vector<std::string> copyTrainingFilesToTempDir(const std::vector<std::string>& lowFiles,
                                                      const std::vector<std::string>& highFiles);
  // Reads the two file lists of modelDir + "model files.txt" and makes copies of the
  // listed files the training files. "" or the error text.
  std::string readModelFilesTxt(const std::string& modelDir);
  // Lines 1 and 2 of a feature list file as texts, names and indices. Throws
  // std::runtime_error when line 1 is not a bracketed list of indices.
  static FeatureListColumns resetFeatureList(const std::vector<std::string>& lines);

  // Feature reduction of the model in `modelDir` (a model folder ending in "/"): shrinks each
  // type's feature list to its heaviest first-latent-vector weights and retrains.
  // "" on success or the error text.
  std::string deflate(const std::string& modelDir);

  const std::vector<std::string>& modelTypes() const { return modelTypes_; }
  const std::vector<std::string>& modalities() const { return modalities_; }
  const std::vector<std::string>& trainingDataFiles() const { return trainingDataFiles_; }
  const std::vector<std::string>& nodeTypes() const { return nodeTypes_; }
  // Used column indices per model type and model, as read from the feature list files.
  const std::vector<long long>& featureColumns(const std::string& modelType, const std::string& model) const;

 private:
  struct FeatureList {
    std::vector<std::string> lines;
    std::vector<long long> columns;
  };
  struct TrainingRows;

  std::string modelFolder(const std::string& model) const { return modelDir_ + model + "/"; }
  // The nodes whose quality decides whether a row is usable for a model type.
  std::vector<std::string> nodesFor(const std::string& modelType) const;
  // Reads every training file once: the rows (only `columns` kept when given), ground
  // truth for every type, the agreement checks.
  TrainingRows readTrainingFiles(const std::vector<long long>* columns);
  std::string checkColumnsFit(long long lenVector) const;
  std::string writeModelFilesTxt(const TrainingRows& data, const std::string& model,
                                 const std::string& crossValidationScore);
  const FeatureList& featureList(const std::string& modelType, const std::string& model) const;

  std::shared_ptr<ParamDict> dct_;
  std::shared_ptr<const iniParser> ini_;
  std::vector<std::string> trainingDataFiles_;
  std::map<std::string, std::string> sources_;  // training file name -> the file it was copied from
  std::string modelDir_;
  std::vector<std::string> modalities_;
  std::vector<std::string> modelTypes_;
  std::vector<std::string> nodeTypes_;
  double flagLimit_ = 0.0;
  std::map<std::pair<std::string, std::string>, FeatureList> featureLists_;  // (type, model)
};

}  // namespace nimbrel
