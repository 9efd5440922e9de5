/*
 * Tests the normal density functions, the search for the line where two state densities are equal,
 * and the rotation matrix. Densities are checked against a formula written out here and against
 * scipy numbers, in the form that takes precomputed parameters and the form that takes the
 * covariance itself. The search is then checked by evaluating those densities along the line it
 * reports, and by a table of expected convergence and evaluation counts. EqualProbTangent is also
 * checked through the text file it leaves in a temporary folder.
 */
#include "models/mvnpdf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "config/fileUtil.h"
#include "config/testFolder.h"

using namespace nimbrel;
using nimbrel::testing::TempFolder;

namespace {

constexpr double pi = std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a covariance from two standard deviations and a correlation: cov2(1, 0.4, 0.6) has
// variances 1 and 0.16 and covariance 0.24. A correlation outside -1 to 1 is accepted, which is
// how cov2(1, 1, 1.5) gives a matrix that is not positive definite.
Eigen::Matrix2d cov2(double sx, double sy, double rho) {
  Eigen::Matrix2d c;
  c << sx * sx, rho * sx * sy, rho * sx * sy, sy * sy;
  return c;
}

Eigen::Matrix2d mat2(double a, double b, double c, double d) {
  Eigen::Matrix2d m;
  m << a, b, c, d;
  return m;
}

// Row 0 is the low state's mean and row 1 the high state's; the tests rely on that order when they
// form muH - muL.
Eigen::MatrixXd meansOf(double xl, double yl, double xh, double yh) {
  Eigen::MatrixXd m(2, 2);
  m << xl, yl, xh, yh;
  return m;
}

// The textbook bivariate normal density.
double bivariate(double x, double y, double mx, double my, double sx, double sy, double rho) {
  const double dx = (x - mx) / sx, dy = (y - my) / sy;
  const double z = dx * dx - 2 * rho * dx * dy + dy * dy;
  return std::exp(-z / (2 * (1 - rho * rho))) / (2 * pi * sx * sy * std::sqrt(1 - rho * rho));
}

// Angles of one line agree when they differ by a multiple of pi.
double lineAngleGap(double a, double b) { return std::abs(std::sin(a - b)); }

}  // namespace

TEST(mvnpdf, matchesClosedFormBivariateNormal) {
  struct Case {
    double sx, sy, rho, x, y, mx, my;
  };
  const Case cases[] = {
      {1, 1, 0, 0, 0, 0, 0},          {1, 1, 0, 1.5, -0.5, 0, 0},   {2, 0.5, 0.3, 0.7, 1.2, -0.1, 0.4},
      {0.1, 3, -0.8, 0.05, -2, 0, 1}, {5, 5, 0.95, 10, 9, 1, 0.5},
  };
  for (const Case& c : cases) {
    const Eigen::Matrix2d cov = cov2(c.sx, c.sy, c.rho);
    const Eigen::RowVector2d x(c.x, c.y), mu(c.mx, c.my);
    const MvnParams p = precalc_mvnpdf_params(cov);
    const double want = bivariate(c.x, c.y, c.mx, c.my, c.sx, c.sy, c.rho);
    EXPECT_NEAR(mvnpdf(x, mu, p), want, 1e-13 * want) << c.sx << " " << c.rho;
    EXPECT_NEAR(mvnpdf_ML(x, mu, cov), want, 1e-13 * want);
    EXPECT_NEAR(altmvnpdf(x, mu, p), std::log(want), 1e-12);
    // At the mean: 1/den and -ln(den), with den = 2 pi sqrt(det).
    EXPECT_NEAR(p.den, 2 * pi * std::sqrt(cov.determinant()), 1e-12 * p.den);
    EXPECT_DOUBLE_EQ(mvnpdf(mu, mu, p), 1.0 / p.den);
    EXPECT_DOUBLE_EQ(altmvnpdf(mu, mu, p), -std::log(p.den));
    // Lower factor of the covariance.
    EXPECT_TRUE(p.L.isLowerTriangular());
    EXPECT_TRUE((p.L * p.L.transpose()).isApprox(cov, 1e-14));
  }
}

TEST(mvnpdf, threeDimensionalDensityMatchesReference) {
  // scipy.stats.multivariate_normal(mu, cov).pdf(x) and .logpdf(x), scipy 1.10.
  Eigen::Matrix3d cov;
  cov << 2, 0.3, 0.1, 0.3, 1, -0.2, 0.1, -0.2, 0.5;
  const Eigen::RowVector3d mu(0.1, -0.2, 0.3), x(0.5, 0.1, -0.4);
  const MvnParams p = precalc_mvnpdf_params(cov);
  EXPECT_NEAR(mvnpdf(x, mu, p), 0.03900663659214629, 1e-15);
  EXPECT_NEAR(altmvnpdf(x, mu, p), -3.2440234783002055, 1e-13);
  // The power of 2 pi is half the dimension: 1 for the 2-D cases above, 1.5 here.
  EXPECT_NEAR(p.den, std::sqrt(cov.determinant()) * std::pow(2 * pi, 1.5), 1e-12);
}

TEST(mvnpdf, covarianceWithoutCholeskyFactorIsRefused) {
  // Each matrix fails for its own reason: notPD has determinant 1 - 4 = -3, singular has
  // determinant 0, nonSquare cannot be a covariance, and empty has no dimension. The NaN and
  // infinite ones must be refused too, rather than passed on into the densities.
  Eigen::MatrixXd notPD(2, 2), withNan(2, 2), withInf(2, 2), singular(2, 2), nonSquare(2, 3), empty(0, 0);
  notPD << 1, 2, 2, 1;
  withNan << 1, kNaN, kNaN, 1;
  withInf << std::numeric_limits<double>::infinity(), 0, 0, 1;
  singular << 1, 1, 1, 1;
  nonSquare.setIdentity();
  const Eigen::MatrixXd* bad[] = {&notPD, &withNan, &withInf, &singular, &nonSquare, &empty};
  for (const Eigen::MatrixXd* c : bad) {
    EXPECT_THROW(precalc_mvnpdf_params(*c), mvnpdfError) << *c;
    EXPECT_THROW(mvnpdf_ML(Eigen::RowVector2d(0, 0), Eigen::RowVector2d(0, 0), *c), mvnpdfError);
  }
  const MvnParams p = precalc_mvnpdf_params(Eigen::Matrix2d::Identity());
  // With valid parameters of dimension 2, a point or a mean of three entries must still be
  // refused.
  EXPECT_THROW(mvnpdf(Eigen::RowVector3d(0, 0, 0), Eigen::RowVector2d(0, 0), p), mvnpdfError);
  EXPECT_THROW(altmvnpdf(Eigen::RowVector2d(0, 0), Eigen::RowVector3d(0, 0, 0), p), mvnpdfError);
}

TEST(EqualProbTangent, equalCovariancesGiveTheBoundaryThroughTheMidpoint) {
  struct Case {
    Eigen::Matrix2d cov;
    Eigen::MatrixXd means;
  };
  const Case cases[] = {
      {cov2(1, 1, 0), meansOf(0, 0, 2, 1)},
      {cov2(0.5, 0.5, 0), meansOf(1, 3, -0.5, 2.2)},
      {cov2(1, 0.4, 0.6), meansOf(0.2, -0.1, -1.1, 0.4)},
  };
  for (const Case& c : cases) {
    const EqualProbResult r = equalProbSearch(c.cov, c.cov, c.means);
    ASSERT_TRUE(r.converged);
    // The boundary's normal is cov^-1 (muH - muL); for an isotropic covariance that is
    // the line through the means.
    const Eigen::Vector2d dmu = (c.means.row(1) - c.means.row(0)).transpose();
    const Eigen::Vector2d normal = c.cov.inverse() * dmu;
    EXPECT_LT(lineAngleGap(r.theta, std::atan2(normal.y(), normal.x())), 1e-4);
    // Only the first two cases qualify; the third has covariance 0.24. atan and atan2 can differ
    // by pi here, as for dmu = (-1.5, -0.8), which lineAngleGap ignores.
    if (c.cov(0, 1) == 0 && c.cov(0, 0) == c.cov(1, 1)) {
      EXPECT_LT(lineAngleGap(r.theta, std::atan(dmu.y() / dmu.x())), 1e-4);
    }
    // Densities agree along the boundary through the midpoint, in the direction theta says.
    const Eigen::RowVector2d mid = (c.means.row(0) + c.means.row(1)) / 2;
    // theta is the angle of the normal (cos, sin), so turning it by a quarter gives the direction
    // along the boundary.
    const Eigen::RowVector2d tangent(-std::sin(r.theta), std::cos(r.theta));
    for (double s : {-1.0, 0.5, 2.0}) {
      const Eigen::RowVector2d p = mid + s * tangent;
      const double ph = mvnpdf_ML(p, c.means.row(1), c.cov), pl = mvnpdf_ML(p, c.means.row(0), c.cov);
      EXPECT_NEAR(ph / pl, 1.0, 1e-3);
    }
  }
}

TEST(EqualProbTangent, searchOutcomes) {
  const Eigen::Matrix2d I = Eigen::Matrix2d::Identity();
  const auto narrowLow = [](double s) {
    Eigen::Matrix2d c;
    c << s, 0, 0, 1;
    return c;
  };
  // eval0 and eval1 are the evaluation counts of the two searches. When the first fails, the
  // second count stays 0. A search may converge with 40 evaluations, while a 41st means failure.
  struct Case {
    const char* what;
    Eigen::Matrix2d covH, covL;
    Eigen::MatrixXd means;
    bool converged;
    int eval0, eval1;
    double theta;  // NaN: not checked here
  };
  const double meansAngle = std::atan(0.5);
  // In the second case the low density wins everywhere between the means: at the high mean it is
  // exp(-1) / (2 pi 0.01), about 5.9, against 1 / (2 pi 100), about 0.0016, so there is no
  // crossing to find. Failed rows expect the angle of the line through the means as theta.
  const Case cases[] = {
      // Reference search written separately in numpy/scipy 1.10 from the same rules.
      {"unequal covariances", mat2(1, 0.3, 0.3, 0.5), mat2(0.6, -0.2, -0.2, 0.8),
       meansOf(0, 0, 1.5, 0.7), true, 17, 17, 0.4690699091153745},
      {"low state dominates at both means", 100 * I, 0.01 * I, meansOf(0, 0, 0.1, 0.1), false, 0, 0, std::atan(1.0)},
      {"40 evaluations still converge", I, narrowLow(1e-14), meansOf(0, 0, 1, 0.5), true, 40, 39, kNaN},
      {"stop test first passes in the 41st evaluation", I, narrowLow(3.1622776601683796e-14), meansOf(0, 0, 1, 0.5),
       false, 41, 0, meansAngle},
      {"second search fails in its 41st", I, narrowLow(5.6234132519034906e-14), meansOf(0, 0, 1, 0.5), false, 40, 41,
       meansAngle},
      {"both densities 0 at the start", 0.01 * I, 0.01 * I, meansOf(0, 0, 100, 50), true, 1, 1, 0.0},
      {"equal densities stop without counting", I, I, meansOf(0, 1, 2, 1), true, 1, 1, 0.0},
      {"high covariance holds a NaN", Eigen::Matrix2d::Constant(kNaN), I, meansOf(0, 0, 2, 1), false, 0, 0, meansAngle},
      {"low covariance not positive definite", I, cov2(1, 1, 1.5), meansOf(0, 0, 2, 1), false, 0, 0, meansAngle},
      {"means on one vertical line", I, I, meansOf(1, 0, 1, 2), false, 0, 0, pi / 2},
  };
  for (const Case& c : cases) {
    const EqualProbResult r = equalProbSearch(c.covH, c.covL, c.means);
    EXPECT_EQ(r.converged, c.converged) << c.what;
    EXPECT_EQ(r.evaluations[0], c.eval0) << c.what;
    EXPECT_EQ(r.evaluations[1], c.eval1) << c.what;
    if (!std::isnan(c.theta)) {
      EXPECT_NEAR(r.theta, c.theta, 1e-9) << c.what;
    }
  }
}

TEST(EqualProbTangent, writesFalseOnlyWhenNoBoundaryIsFound) {
  TempFolder tmp;
  const std::string dir = tmp.dir().substr(0, tmp.dir().size() - 1);  // without the "/"
  const Eigen::Matrix2d I = Eigen::Matrix2d::Identity();

  // The file starts as True so that a search that succeeds can be seen to leave that text, and one
  // that fails to replace it.
  tmp.write("converged.txt", "True\n");
  const double good = EqualProbTangent(I, I, meansOf(0, 0, 2, 1), dir);
  EXPECT_LT(lineAngleGap(good, std::atan(0.5)), 1e-4);
  EXPECT_EQ(readFileText(tmp.file("converged.txt")), "True\n");

  const double bad = EqualProbTangent(100 * I, 0.01 * I, meansOf(0, 0, 0.1, 0.1), dir);
  EXPECT_DOUBLE_EQ(bad, std::atan(1.0));
  EXPECT_EQ(readFileText(tmp.file("converged.txt")), "False\n");

  // One latent vector leaves no plane to search: no boundary, no crash.
  tmp.write("converged.txt", "True\n");
  Eigen::MatrixXd oneLV(2, 1);
  oneLV << -1, 1;
  // The folder is passed with its trailing slash here and without it above; both forms must reach
  // the same converged.txt.
  EXPECT_NO_THROW(EqualProbTangent(Eigen::MatrixXd::Identity(1, 1), Eigen::MatrixXd::Identity(1, 1), oneLV, tmp.dir()));
  EXPECT_EQ(readFileText(tmp.file("converged.txt")), "False\n");
}

TEST(makeRotationMatrix, projectsOntoTheDirection) {
  for (double a : {0.0, 0.3, -1.2, 2.5}) {
    const Eigen::Matrix2d R = makeRotationMatrix(a);
    EXPECT_DOUBLE_EQ(R(0, 0), std::cos(a));
    EXPECT_DOUBLE_EQ(R(0, 1), -std::sin(a));
    EXPECT_DOUBLE_EQ(R(1, 0), std::sin(a));
    EXPECT_DOUBLE_EQ(R(1, 1), std::cos(a));
    const Eigen::RowVector2d x(1.5, -0.7);
    // A row vector times R has its projection on the direction (cos a, sin a) as first entry,
    // which is why the point stands on the left.
    EXPECT_NEAR((x * R)(0), 1.5 * std::cos(a) - 0.7 * std::sin(a), 1e-15);
  }
}
