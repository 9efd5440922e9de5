#pragma once
// Gaussian state densities in the latent space and the search for the boundary along
// which the low-state and high-state densities are equal.
#include <Eigen/Dense>

#include <stdexcept>
#include <string>

namespace nimbrel {

// A density that cannot be evaluated: a covariance without a Cholesky factor (not
// positive definite, or holding a NaN or infinity) or sizes that do not match.
class mvnpdfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One state's precalculated density: L lower triangular with covariance = L L^T, and
// den = prod(diag L) * (2 pi)^(n/2).
struct MvnParams {
  Eigen::MatrixXd L;
  double den = 0.0;
};

MvnParams precalc_mvnpdf_params(const Eigen::MatrixXd& cov);
// The density at x (1 x n) of the normal with mean mu.
double mvnpdf(const Eigen::RowVectorXd& x, const Eigen::RowVectorXd& mu, const Eigen::MatrixXd& L, double den);
inline double mvnpdf(const Eigen::RowVectorXd& x, const Eigen::RowVectorXd& mu, const MvnParams& p) {
  return mvnpdf(x, mu, p.L, p.den);
}
// The natural logarithm of that density.
double altmvnpdf(const Eigen::RowVectorXd& x, const Eigen::RowVectorXd& mu, const Eigen::MatrixXd& L, double den);
inline double altmvnpdf(const Eigen::RowVectorXd& x, const Eigen::RowVectorXd& mu, const MvnParams& p) {
  return altmvnpdf(x, mu, p.L, p.den);
}
// The density with the factor computed on the spot.
double mvnpdf_ML(const Eigen::RowVectorXd& x, const Eigen::RowVectorXd& mu, const Eigen::MatrixXd& cov);

// The outcome of the boundary search in the plane of the first two latent vectors.
struct EqualProbResult {
  double theta = 0.0;     // angle of the boundary's normal (or of the line through the means)
  bool converged = true;  // false: no boundary was found
  int evaluations[2] = {0, 0};  // counted evaluations of each search line (0: not run)
};

// The search itself, without touching any file. covH, covL 2 x 2; means 2 x 2 (low row
// first, at least two columns).
EqualProbResult equalProbSearch(const Eigen::MatrixXd& covH, const Eigen::MatrixXd& covL,
                                const Eigen::MatrixXd& means);

// The search; when no boundary is found, "converged.txt" in modelDir is replaced by
// "False". Returns the angle.
double EqualProbTangent(const Eigen::MatrixXd& covH, const Eigen::MatrixXd& covL, const Eigen::MatrixXd& means,
                        const std::string& modelDir);

// Rows (cos a, -sin a) and (sin a, cos a).
Eigen::Matrix2d makeRotationMatrix(double a);

}  // namespace nimbrel
