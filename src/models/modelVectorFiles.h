#pragma once
// Writers of the model vector files (binary arrays), their text twins and the model
// builder's diagnostic CSV files. Every file is written under a temporary name and
// renamed into place; a failure throws std::runtime_error naming the file.
#include <Eigen/Dense>

#include <optional>
#include <string>
#include <vector>

namespace nimbrel {

// One binary array file: int32 rows, int32 columns, then the values row by row, all
// little-endian. A vector goes in as one row. The folder must exist.
void writeArray2BinFile(const std::string& filename, const Eigen::MatrixXd& a);

// prefix + "CenterVector.bin", "NormVector.bin", "Means.bin", "Cov.bin", "highCov.bin",
// "lowCov.bin", then "Weights.bin", "sigma.bin" (a bare double), "trainingData.bin" and
// "K.bin" for those given.
void saveVectors(const std::string& prefix, const Eigen::RowVectorXd& cv, const Eigen::RowVectorXd& nv,
                 const Eigen::MatrixXd& means, const Eigen::MatrixXd& Cov, const Eigen::MatrixXd& highCov,
                 const Eigen::MatrixXd& lowCov, const std::optional<Eigen::MatrixXd>& tW = std::nullopt,
                 std::optional<double> sigma = std::nullopt,
                 const std::optional<Eigen::MatrixXd>& trainingData = std::nullopt,
                 const std::optional<Eigen::MatrixXd>& K = std::nullopt);

// The text twins ("%1.15e", comma-separated): prefix + "CenterVector.csv" ... "lowCov.csv",
// and "Weights.csv" when weights are given, one line per weight row starting with its
// name from `rownames` (a blank when the row has none).
void saveVectors_text(const std::string& prefix, const Eigen::RowVectorXd& cv, const Eigen::RowVectorXd& nv,
                      const Eigen::MatrixXd& means, const Eigen::MatrixXd& Cov, const Eigen::MatrixXd& highCov,
                      const Eigen::MatrixXd& lowCov, const std::optional<Eigen::MatrixXd>& tW = std::nullopt,
                      const std::vector<std::string>& rownames = {});

// A diagnostic CSV file ("%f"): one line per row, led by the row's ground truth when Y is
// given. Creates the file's folder (one level) when missing.
void writeNormalizedData2CSVFile(const std::string& filename, const Eigen::MatrixXd& X,
                                 const std::optional<Eigen::VectorXd>& Y = std::nullopt);

// Ground truth, then the row's latent values (row of X times the weights), "%f".
// Creates the file's folder (one level) when missing.
void generateLatentVectorSpaceOutput(const std::string& filename, const Eigen::MatrixXd& X,
                                     const Eigen::VectorXd& Y, const Eigen::MatrixXd& weights);

// Creates the folder part of a file name (one level) when it does not exist.
void mkdir(const std::string& filename);

}  // namespace nimbrel
