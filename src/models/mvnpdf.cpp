/*
 * Evaluates multivariate normal densities through a Cholesky factor and searches the plane of the
 * first two latent vectors for the line where two states' densities are equal. A covariance is
 * factored into L and a scale den, which the density and log-density functions can reuse for many
 * points; bad covariances or sizes throw mvnpdfError. The boundary search refactors both
 * covariances at each point, turns those errors into converged = false, and leaves the file
 * writing to its wrapper.
 */
#include "models/mvnpdf.h"

#include <cmath>
#include <numbers>
#include <string>

#include "config/fileUtil.h"

namespace nimbrel {
namespace {

using Eigen::Index;

// q = (x - mu)^T Sigma^-1 (x - mu) through the triangular factor.
double mahalanobis2(const Eigen::RowVectorXd& x, const Eigen::RowVectorXd& mu, const Eigen::MatrixXd& L) {
  const Index n = L.rows();
  if (L.cols() != n || x.size() != n || mu.size() != n)
    throw mvnpdfError("density sizes do not match: point " + std::to_string(x.size()) + ", mean " +
                      std::to_string(mu.size()) + ", factor " + std::to_string(L.rows()) + " x " +
                      std::to_string(L.cols()));
  const Eigen::VectorXd d = (x - mu).transpose();
  // Solving L z = d avoids forming the inverse, since z^T z = d^T Sigma^-1 d. With L = diag(2, 1)
  // and d = (2, 1), z = (1, 1) and q = 2.
  const Eigen::VectorXd z = L.triangularView<Eigen::Lower>().solve(d);
  return z.squaredNorm();
}

// The high and low densities at one point; false when either cannot be evaluated.
bool densityPair(double x, double y, const Eigen::MatrixXd& covH, const Eigen::MatrixXd& covL,
                 const Eigen::RowVectorXd& muH, const Eigen::RowVectorXd& muL, double& pH, double& pL) {
  try {
    const Eigen::RowVector2d p(x, y);
    pH = mvnpdf_ML(p, muH, covH);
    pL = mvnpdf_ML(p, muL, covL);
  } catch (const mvnpdfError&) {
    return false;
  }
  return std::isfinite(pH) && std::isfinite(pL);
}

}  // namespace

MvnParams precalc_mvnpdf_params(const Eigen::MatrixXd& cov) {
  const Index n = cov.rows();
  if (n == 0 || cov.cols() != n)
    throw mvnpdfError("a covariance must be a non-empty square matrix, not " + std::to_string(cov.rows()) + " x " +
                      std::to_string(cov.cols()));
  // The factorization reads the upper triangle alone, so this catches a NaN in the lower one; a
  // finite asymmetry goes undetected.
  if (!cov.allFinite()) throw mvnpdfError("the covariance holds a value that is not a finite number");
  // Upper factor R with cov = R^T R, read from the upper triangle.
  const Eigen::LLT<Eigen::MatrixXd, Eigen::Upper> llt(cov);
  if (llt.info() != Eigen::Success) throw mvnpdfError("the covariance is not positive definite");
  MvnParams p;
  p.L = llt.matrixU().transpose();
  // A NaN compares false with <= 0, hence the separate finiteness test.
  if (!p.L.allFinite() || (p.L.diagonal().array() <= 0.0).any())
    throw mvnpdfError("the covariance is not positive definite");
  // The product of L's diagonal is the square root of the determinant: diag(4, 1) gives 2 * 2 pi,
  // about 12.57.
  p.den = p.L.diagonal().prod() * std::pow(2.0 * std::numbers::pi, static_cast<double>(n) / 2.0);
  if (!std::isfinite(p.den) || !(p.den > 0.0)) throw mvnpdfError("the covariance's determinant is out of range");
  return p;
}

double mvnpdf(const Eigen::RowVectorXd& x, const Eigen::RowVectorXd& mu, const Eigen::MatrixXd& L, double den) {
  return std::exp(-mahalanobis2(x, mu, L) / 2.0) / den;
}

// Stays finite where mvnpdf underflows: for q = 2000, exp(-1000) is 0, but here the result is
// -1000 - log(den).
double altmvnpdf(const Eigen::RowVectorXd& x, const Eigen::RowVectorXd& mu, const Eigen::MatrixXd& L, double den) {
  return -mahalanobis2(x, mu, L) / 2.0 - std::log(den);
}

double mvnpdf_ML(const Eigen::RowVectorXd& x, const Eigen::RowVectorXd& mu, const Eigen::MatrixXd& cov) {
  return mvnpdf(x, mu, precalc_mvnpdf_params(cov));
}

EqualProbResult equalProbSearch(const Eigen::MatrixXd& covH, const Eigen::MatrixXd& covL,
                                const Eigen::MatrixXd& means) {
  EqualProbResult r;
  if (means.rows() < 2 || means.cols() < 2) {
    // One latent vector gives no plane to search in.
    r.converged = false;
    r.theta = 0.0;
    return r;
  }
  constexpr double accuracy = 1e-5;
  constexpr int maxEvaluations = 40;
  const double XmuL = means(0, 0), YmuL = means(0, 1), XmuH = means(1, 0), YmuH = means(1, 1);
  const Eigen::RowVectorXd muL = means.row(0).head(2), muH = means.row(1).head(2);
  const double m = (YmuH - YmuL) / (XmuH - XmuL);
  const double b = -(XmuL * YmuH - XmuH * YmuL) / (XmuH - XmuL);

  double phh = 0, plh = 0, phl = 0, pll = 0;
  if (!densityPair(XmuH, YmuH, covH, covL, muH, muL, phh, plh) ||
      !densityPair(XmuL, YmuL, covH, covL, muH, muL, phl, pll))
    r.converged = false;
  else if ((phh > plh && phl > pll) || (phh < plh && phl < pll))
    r.converged = false;  // one state dominates at both means: no boundary between them
  // Means on one vertical line (or equal) leave the search lines undefined.
  if (!std::isfinite(m) || !std::isfinite(b)) r.converged = false;

  const double offset = (YmuH - YmuL) / 10.0;
  double px[2] = {0, 0}, py[2] = {0, 0};
  const double sides[2] = {-1.0, 1.0};
  // Each line runs parallel to the one through the means, shifted vertically by a tenth of their
  // second-coordinate difference, and yields one boundary point. A failure on the first skips the
  // second.
  for (int line = 0; line < 2 && r.converged; ++line) {
    const double n = sides[line];
    double x = XmuH;
    double y = m * x + b - n * offset;
    // Signed step towards the low mean, halved each round: from XmuH = 4 to XmuL = 0, x goes to 2,
    // then to 1 or 3.
    double step = (XmuL - XmuH) / 2.0;
    int count = 0;
    for (;;) {
      double PH = 0, PL = 0;
      if (!densityPair(x, y, covH, covL, muH, muL, PH, PL)) {
        PH = PL = 0.0;
        r.converged = false;
      }
      if (PH == 0.0 && PL == 0.0) {
        // Equal placeholders make the ratio below 0 instead of 0 / 0, so the line ends here
        // without moving x.
        PH = PL = accuracy / 10.0;
      } else if (PH == PL) {
        break;  // equal at this point: done without moving or counting
      } else if (PH > PL) {
        x += step;
      } else {
        x -= step;
      }
      step /= 2.0;
      y = m * x + b - n * offset;
      bool done = std::abs((PH - PL) / (PH + PL)) < accuracy;
      // The 41st counted evaluation ends the line as not converged, even if it meets the
      // tolerance.
      if (++count > maxEvaluations) {
        done = true;
        r.converged = false;
      }
      if (done) break;
    }
    r.evaluations[line] = count;
    px[line] = x;
    py[line] = y;
  }

  r.theta = std::atan(m);
  if (r.converged) {
    // Slope of the boundary; the quarter turn gives its normal. Points (1, 2) and (1, 1) give
    // minus infinity, so theta is 0.
    const double s = (py[1] - py[0]) / (px[1] - px[0]);
    // Both lines coincide when the means share their second coordinate; the two points
    // are then one and give no slope, so the direction of the means stands.
    if (!std::isnan(s)) r.theta = std::atan(s) + std::numbers::pi / 2.0;
  }
  return r;
}

double EqualProbTangent(const Eigen::MatrixXd& covH, const Eigen::MatrixXd& covL, const Eigen::MatrixXd& means,
                        const std::string& modelDir) {
  const EqualProbResult r = equalProbSearch(covH, covL, means);
  if (!r.converged) {
    // The angle is returned either way, so this file is the caller's only sign of failure; a
    // converged search leaves an existing one untouched.
    std::string dir = modelDir.empty() ? std::string("./") : modelDir;
    if (dir.back() != '/') dir += '/';
    writeFileAtomically(dir + "converged.txt", "False\n");
  }
  return r.theta;
}

// Turns column vectors counterclockwise by a; a row vector multiplied from the left turns the
// other way. For a = pi/2, column (1, 0) becomes (0, 1), row (1, 0) becomes (0, -1).
Eigen::Matrix2d makeRotationMatrix(double a) {
  Eigen::Matrix2d R;
  R << std::cos(a), -std::sin(a), std::sin(a), std::cos(a);
  return R;
}

}  // namespace nimbrel
