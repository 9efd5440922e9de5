#pragma once
// Model builders besides the PLS one: a Gaussian-kernel PLS, a two-latent-vector PLS
// regression with its text model file, and a linear discriminant. Training does not use
// them. None changes its caller's matrices.
#include <Eigen/Dense>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "models/pls.h"

namespace nimbrel {

// (I - 1/n) K (I - 1/n), 1/n standing for the all-ones matrix divided by n.
Eigen::MatrixXd centralizeGram(const Eigen::MatrixXd& K);

struct KplsModel {
  PlsModel model;     // weights are n x L and map kernel rows to latent values
  double sigma = 0;   // N times sigmaMult
  Eigen::MatrixXd K;  // the uncentred kernel of the normalised training rows
};

// Kernel PLS on the rows normalised as `generateMVNPDFVectors` does (same checks,
// "LowMeans.csv", "NormedTrainingData.csv"); with the builder's KernelDiffsOut the squared
// distances go to filename + "ExpKernelDiffs.csv". Sets the builder's meanOfMeans.
KplsModel generateKPLSVectors(pls& builder, const Eigen::MatrixXd& X, const Eigen::VectorXd& Y,
                              const std::string& filename, int nLVs = 2, const std::string& norm = "none",
                              double lf = 99.0, bool normOut = false, bool LVSout = false, bool compressedOut = false,
                              long long meanOfMeans = 0, double sigmaMult = 1.0);

// The regression model and its normalization: avx and nx N x 1, avy and ny 1 x M.
struct BplsModel {
  Eigen::MatrixXd Bpls;  // N x M
  Eigen::VectorXd avx;
  Eigen::RowVectorXd avy;
  Eigen::VectorXd nx;
  Eigen::RowVectorXd ny;
};

// Two-latent-vector PLS regression of Y (n x M) on X (n x N), written to dir + "model.pls".
// A given avx or nx is only stored and X is left uncentred or unscaled. The start vectors
// are uniform random numbers drawn with `seed`.
BplsModel generateLatentVector(const std::string& dir, const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y,
                               const std::optional<Eigen::VectorXd>& avx = std::nullopt,
                               const std::optional<Eigen::VectorXd>& nx = std::nullopt,
                               std::uint64_t seed = std::random_device{}());

// Writes dir + "model.pls": "N M", the N rows of Bpls, then avx, avy, nx and ny, every
// value as two blanks and "%1.15e".
void saveBplsModel(const std::string& dir, const Eigen::MatrixXd& Bpls, const Eigen::VectorXd& avx,
                   const Eigen::RowVectorXd& avy, const Eigen::VectorXd& nx, const Eigen::RowVectorXd& ny);
// Reads dir + filename back; throws std::runtime_error naming the file when it does not
// hold the counts it announces.
BplsModel readBplsModel(const std::string& dir, const std::string& filename = "model.pls");

struct LdaModel {
  Eigen::RowVectorXd centerVector;  // N column means of X
  Eigen::MatrixXd means;            // one row per state (centred), in the order of `states`
  Eigen::MatrixXd pooledCov;        // N x N: half the sample covariance of each state, summed
};
// Throws plsError when the row counts differ or a state has fewer than two rows.
LdaModel generateLDAVectors(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, const std::vector<double>& states);

// multNorm of a random 1000-value column: its transpose times itself at unit length.
Eigen::MatrixXd testUTU();

}  // namespace nimbrel
