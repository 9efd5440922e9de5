#pragma once
// A small training set shared by the model tests: 23 epochs x 5 features, 10 low and 13
// high epochs interleaved, two outliers; every value is exact in binary so that the
// stored reference numbers do not depend on how the fixture is computed.
#include <Eigen/Dense>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace nimbrel::testing {

struct TrainingSet {
  Eigen::MatrixXd X;
  Eigen::VectorXd Y;
};

inline TrainingSet mixedStates() {
  TrainingSet t{Eigen::MatrixXd(23, 5), Eigen::VectorXd(23)};
  for (int i = 0; i < 23; ++i) {
    t.Y(i) = (i % 5 == 0 || i % 5 == 2) ? -1.0 : 1.0;
    for (int j = 0; j < 5; ++j)
      t.X(i, j) = ((i * 7 + j * 13 + (i * j) % 5) % 11) / 4.0 + (t.Y(i) > 0 ? 0.5 * (j + 1) : 0.0);
  }
  t.X(3, 1) = 40.0;
  t.X(17, 4) = -30.0;
  return t;
}

// A row-major list of reference values as a matrix.
inline Eigen::MatrixXd fromRows(const double* v, Eigen::Index rows, Eigen::Index cols) {
  Eigen::MatrixXd m(rows, cols);
  for (Eigen::Index i = 0; i < rows; ++i)
    for (Eigen::Index j = 0; j < cols; ++j) m(i, j) = v[i * cols + j];
  return m;
}

inline void expectNear(const Eigen::MatrixXd& got, const Eigen::MatrixXd& want, double tol,
                       const std::string& what = "") {
  ASSERT_EQ(got.rows(), want.rows()) << what;
  ASSERT_EQ(got.cols(), want.cols()) << what;
  for (Eigen::Index i = 0; i < got.rows(); ++i)
    for (Eigen::Index j = 0; j < got.cols(); ++j)
      EXPECT_NEAR(got(i, j), want(i, j), tol * std::max(1.0, std::abs(want(i, j))))
          << what << " at (" << i << ", " << j << ")";
}

}  // namespace nimbrel::testing
