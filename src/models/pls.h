#pragma once
// The PLS model builder: normalises the training epochs of one model and model type,
// extracts latent vectors by NIPALS and describes each state by a Gaussian in the
// latent space.
#include <Eigen/Dense>

#include <stdexcept>
#include <string>
#include <utility>

#include "models/normalizations.h"

namespace nimbrel {

// A build that cannot give a model: sizes that do not match, a state with fewer than two
// epochs, or fewer independent features than latent vectors. The text suits the user.
class plsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The latent-vector inner loops (here and in the kernel builds) stop after this many
// passes or once the score moves by no more than the tolerance.
inline constexpr int plsMaxIterations = 50;
inline constexpr double plsTolerance = 1e-10;

// The seven results of a build.
struct PlsModel {
  Eigen::RowVectorXd centerVector;  // N, subtracted from an epoch's selected features
  Eigen::RowVectorXd normVector;    // N, divides the centred features
  Eigen::MatrixXd means;            // 2 x L, low state in row 0
  Eigen::MatrixXd Cov;              // L x L, half the low plus half the high covariance
  Eigen::MatrixXd highCov;          // L x L (1 x 1 when L is 1)
  Eigen::MatrixXd lowCov;           // L x L (1 x 1 when L is 1)
  Eigen::MatrixXd weights;          // N x L: normalised row times weights = latent values
};

// Column k of each matrix belongs to latent vector k.
struct NipalsResult {
  Eigen::MatrixXd W;  // N x L unit weight vectors
  Eigen::MatrixXd T;  // n x L scores
  Eigen::MatrixXd P;  // N x L X loadings
  Eigen::MatrixXd C;  // 1 x L unit Y loadings (one response column)
  int notConverged = 0;  // latent vectors whose iteration hit the limit
};

// NIPALS on normalised X (n x N) and Y (n x 1); throws plsError when a score vector is 0.
NipalsResult nipals(Eigen::MatrixXd X, Eigen::MatrixXd Y, int nLVs);

// Moore-Penrose pseudo-inverse; singular values up to 1e-15 times the largest count as 0.
Eigen::MatrixXd pseudoInverse(const Eigen::MatrixXd& a);

// Sample covariance of the columns (rows are observations), divided by rows - 1.
Eigen::MatrixXd sampleCovariance(const Eigen::MatrixXd& m);

class pls {
 public:
  // replaceNoisyTrainingData 0 clips out-of-limit values, K > 0 replaces them by a K-row
  // average with limits of `sd` standard deviations. Throws std::invalid_argument for a
  // smoothing length below 1.
  pls(int smoothingLen, std::pair<double, double> states, int replaceNoisyTrainingData = 0, double sd = 4.0,
      bool KernelDiffsOut = false);

  // Builds one model from X (n x N, epochs in training order) and Y (n ground-truth
  // values). `filename` is the prefix of the diagnostic files; "LowMeans.csv" is always
  // written. `meanOfMeans` is an integer switch: non-zero centres at the midpoint of the
  // two state means. The caller's matrices are not changed. Throws plsError.
  PlsModel generateMVNPDFVectors(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, const std::string& filename,
                                 int nLVs = 2, const std::string& norm = "none", double lf = 99.0,
                                 bool normOut = false, bool LVSout = false, bool compressedOut = false,
                                 long long meanOfMeans = 0);
  // The same on rows the caller hands over: the build normalises them where they lie,
  // without a copy.
  PlsModel generateMVNPDFVectors(Eigen::MatrixXd&& X, const Eigen::VectorXd& Y, const std::string& filename,
                                 int nLVs = 2, const std::string& norm = "none", double lf = 99.0,
                                 bool normOut = false, bool LVSout = false, bool compressedOut = false,
                                 long long meanOfMeans = 0);

  // The first steps of a build, shared with the kernel builder: size and state-count
  // checks, "LowMeans.csv", normalization by mode (with "CompressedData.csv" when asked)
  // and "NormedTrainingData.csv" when asked. Uses the current meanOfMeans.
  Normalized normalizeForBuild(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, const std::string& filename,
                               const std::string& norm, double lf, bool normOut, bool compressedOut) const;
  Normalized normalizeForBuild(Eigen::MatrixXd&& X, const Eigen::VectorXd& Y, const std::string& filename,
                               const std::string& norm, double lf, bool normOut, bool compressedOut) const;

  // The settings handed to the conditioning helpers.
  ConditioningSettings conditioning() const;

  // Throws plsError unless X and Y have the same row count (the builder's size check).
  static void checkSizes(const Eigen::MatrixXd& X, Eigen::Index yRows, Eigen::Index yCols,
                         const std::string& what = "In class pls array sizes not compatable");

  // State means and covariances from latent values T (n x L) in the row order of the
  // ground truth Y; shared with the kernel builder. Throws plsError when a state has
  // fewer than two rows.
  void stateStatistics(const Eigen::MatrixXd& T, const Eigen::VectorXd& Y, PlsModel& model) const;

  int smoothingLen;
  std::pair<double, double> states;
  double lowState;
  double highState;
  int nReplaceAvg;
  double SDlimit;
  bool KernelDiffsOut;
  bool meanOfMeans = false;
};

}  // namespace nimbrel
