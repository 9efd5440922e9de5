/*
 * Checks the builders of the alternative models by comparing their matrices with numbers worked
 * out separately in numpy, or with identities that must hold for them. The kernel, discriminant
 * and regression tests share one data set of 23 rows and 5 features from the fixture, and keep a
 * copy of it to show that the builder leaves the caller's matrix unchanged. Builders that write
 * files do so in a temporary folder, from which the tests read the text back. Input whose label
 * count or file contents do not fit must end in an exception.
 */
#include "models/altBuilders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "config/fileUtil.h"
#include "config/testFolder.h"
#include "models/modelFixture.h"

using namespace nimbrel;
using nimbrel::testing::expectNear;
using nimbrel::testing::fromRows;
using nimbrel::testing::mixedStates;
using nimbrel::testing::TempFolder;

namespace {

// A newline at the end of the file adds no empty element, so the size of the result can be
// compared directly with the expected number of rows.
std::vector<std::string> lines(const std::string& file) {
  std::istringstream in(readFileText(file));
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST(centralizeGram, centresBothSides) {
  Eigen::MatrixXd K(3, 3);
  K << 4, 1, 2, 1, 5, 0, 2, 0, 6;
  // J takes the mean off whatever it multiplies: on the left the column means of K, on the right
  // the row means. For K(0, 0) that gives 4 - 7/3 - 7/3 + 7/3 = 5/3. As J * J = J, centring a
  // second time changes nothing.
  const Eigen::MatrixXd J = Eigen::MatrixXd::Identity(3, 3) - Eigen::MatrixXd::Constant(3, 3, 1.0 / 3);
  const Eigen::MatrixXd Kc = centralizeGram(K);
  expectNear(Kc, J * K * J, 1e-14, "(I - 1/n) K (I - 1/n)");
  expectNear(Kc.colwise().sum(), Eigen::RowVector3d::Zero(), 1e-14, "column sums");
  expectNear(centralizeGram(Kc), Kc, 1e-14, "idempotent");
}

TEST(generateKPLSVectors, matchesReferenceAndLeavesInputsAlone) {
  const auto t = mixedStates();
  const Eigen::MatrixXd before = t.X;
  TempFolder tmp;
  pls builder(1, {-1.0, 1.0}, 0, 4.0, true);
  const KplsModel k = generateKPLSVectors(builder, t.X, t.Y, tmp.file("diag/k_"), 2, "tobel", 99.0, false, true);
  EXPECT_EQ(t.X, before);
  // numpy reference of the kernel builder with (I - 1/n) centring: "tobel", sigma 5.
  const double means[] = {0.2187189550996897, 0.021687832740944057, -0.1682453500766844, -0.0166829482622645};
  const double lowCov[] = {0.00709845915936645, 0.003727437268697036, 0.003727437268697036, 0.00994756224829935};
  const double highCov[] = {0.007479131889596813, -0.009789258891006791, -0.009789258891006791, 0.07517917907999468};
  const double weightsTop[] = {-0.19611087375579664, 0.14298628491496052, 0.10816356920607337, 0.3537094554807066, -0.18099099038879837, 0.057594450541897116, 0.19782285902309565, -0.1526549813490485};
  // With "tobel" the 99.0 passed above does not become the kernel width.
  EXPECT_DOUBLE_EQ(k.sigma, 5.0);
  EXPECT_NEAR(k.K(0, 1), 0.8225029252932369, 1e-14);
  // Exact equality is possible here because a row's distance to itself is zero and exp(0) is
  // exactly 1.
  EXPECT_EQ(k.K.diagonal(), Eigen::VectorXd::Ones(23));
  expectNear(k.model.means, fromRows(means, 2, 2), 1e-9, "means");
  expectNear(k.model.lowCov, fromRows(lowCov, 2, 2), 1e-9, "lowCov");
  expectNear(k.model.highCov, fromRows(highCov, 2, 2), 1e-9, "highCov");
  expectNear(k.model.weights.topRows(4), fromRows(weightsTop, 4, 2), 1e-9, "weights");
  // Squared distances and the latent values of the kernel rows.
  const auto d = lines(tmp.file("diag/k_ExpKernelDiffs.csv"));
  // Stops the test on a wrong count, since d[0] below must not be read from an empty vector.
  ASSERT_EQ(d.size(), 23u);
  EXPECT_EQ(d[0].substr(0, 9), "0.000000,");
  EXPECT_EQ(lines(tmp.file("diag/k_LatentVectorSpaceData.csv")).size(), 23u);
  EXPECT_TRUE(std::filesystem::exists(tmp.file("diag/k_LowMeans.csv")));
  EXPECT_THROW(generateKPLSVectors(builder, t.X, t.Y.head(3), tmp.file("x"), 2), plsError);
}

TEST(generateLDAVectors, meansAndPooledCovarianceMatchReference) {
  const auto t = mixedStates();
  const Eigen::MatrixXd before = t.X;
  const LdaModel m = generateLDAVectors(t.X, t.Y, {-1.0, 1.0});
  EXPECT_EQ(t.X, before);  // the caller's matrix is not centred
  // numpy: X.mean(0), means of the centred rows per state, sum of 0.5 * np.cov per state.
  const double centre[] = {1.4782608695652173, 3.5434782608695654, 2.2282608695652173, 2.391304347826087, 1.326086956521739};
  // These are relative to the centre, so weighted by rows they cancel: with 10 and 13 rows, 10 *
  // -0.37826 + 13 * 0.29097 = 0 in the first column.
  const double means[] = {-0.3782608695652173, -2.243478260869566, -1.003260869565217, -1.0413043478260868, -3.276086956521739, 0.29096989966555203, 1.7257525083612038, 0.7717391304347827, 0.8010033444816055, 2.5200668896321075};
  // Both states count half although they differ in row count; weighting by rows would give other
  // numbers.
  const double pooled[] = {0.7069177350427349, 1.919764957264957, -0.1913194444444444, -0.06051014957264954, -1.7390224358974355, 1.919764957264957, 55.06698717948718, -0.7458333333333333, 1.5264690170940172, 2.681637286324786, -0.1913194444444444, -0.7458333333333333, 0.565625, -0.07152777777777776, -0.6555555555555557, -0.06051014957264954, 1.5264690170940172, -0.07152777777777776, 0.6896901709401708, 0.3344284188034188, -1.7390224358974355, 2.681637286324786, -0.6555555555555557, 0.3344284188034188, 49.228846153846156};
  expectNear(m.centerVector, fromRows(centre, 1, 5), 1e-14, "centre");
  expectNear(m.means, fromRows(means, 2, 5), 1e-13, "means");
  expectNear(m.pooledCov, fromRows(pooled, 5, 5), 1e-12, "pooled covariance");
  EXPECT_THROW(generateLDAVectors(t.X, t.Y.head(22), {-1.0, 1.0}), plsError);
  EXPECT_THROW(generateLDAVectors(t.X, t.Y, {-1.0, 1.0, 7.0}), plsError);  // a state without rows
}

TEST(generateLatentVector, regressionAndItsModelFile) {
  const auto t = mixedStates();
  TempFolder tmp;
  const Eigen::MatrixXd before = t.X;
  // numpy reference of the two-vector regression of the ground truth on the features.
  const double bpls[] = {0.1378437674421529, -0.03936248386862498, 0.518975156538939, 0.4021684723788391, 0.1967789996775738};
  // The seed must not show in the result. Each pass replaces model.pls, so the text read after the
  // loop comes from seed 99.
  for (std::uint64_t seed : {1u, 99u}) {
    const BplsModel m = generateLatentVector(tmp.dir(), t.X, t.Y, std::nullopt, std::nullopt, seed);
    expectNear(m.Bpls, fromRows(bpls, 5, 1), 1e-10, "Bpls, seed " + std::to_string(seed));
    expectNear(m.avx.transpose(), t.X.colwise().mean(), 1e-14, "avx");
  }
  EXPECT_EQ(t.X, before);

  const auto text = lines(tmp.file("model.pls"));
  ASSERT_EQ(text.size(), 10u);  // counts, 5 rows, 4 vectors
  EXPECT_EQ(text[0], "5 1");
  EXPECT_EQ(text[1].substr(0, 2), "  ");
  // Position 19 is 2 spaces plus 17 characters; it holds because the first coefficient, about
  // 0.138, is positive and has no sign.
  EXPECT_EQ(text[1].find("e"), 19u);  // "  " + "d.ddddddddddddddd" + "e"
  // Must be read before the next call overwrites the file. The comparison then covers both the
  // round trip through 16 digits and a different seed.
  const BplsModel back = readBplsModel(tmp.dir());
  const BplsModel m = generateLatentVector(tmp.dir(), t.X, t.Y, std::nullopt, std::nullopt, 5);
  expectNear(back.Bpls, m.Bpls, 1e-15, "read back");
  expectNear(back.nx, m.nx, 1e-15, "nx");
  EXPECT_EQ(back.avy.size(), 1);
  EXPECT_EQ(back.ny.size(), 1);

  // Given feature means and norms are only stored.
  const Eigen::VectorXd avx = Eigen::VectorXd::Constant(5, 7.0), nx = Eigen::VectorXd::Constant(5, 2.0);
  const BplsModel given = generateLatentVector(tmp.dir(), t.X, t.Y, avx, nx, 1);
  EXPECT_EQ(given.avx, avx);
  EXPECT_EQ(given.nx, nx);
  EXPECT_THROW(generateLatentVector(tmp.dir(), t.X, t.Y.head(4)), plsError);
}

TEST(readBplsModel, refusesFilesThatDoNotHoldTheirCounts) {
  TempFolder tmp;
  // The first line must hold exactly two non-negative counts, and the rows after it must match
  // them. The huge counts have to be refused by a check: a failed allocation would throw
  // std::bad_alloc, which is not a std::runtime_error.
  const char* bad[] = {
      "",
      "2\n",
      "2 1\n  1\n  2\n  1  2\n  3\n  1  2\n",            // one vector line short
      "2 1\n  1\n  2  9\n  1  2\n  3\n  1  2\n  3\n",    // a row too long
      "1 1\n  x\n  1\n  2\n  3\n  4\n",
      "-1 1\n",
      "1000000000 1000000000\n  1\n",
      "1 2 3\n",
  };
  for (const char* text : bad) {
    tmp.write("bad.pls", text);
    EXPECT_THROW(readBplsModel(tmp.dir(), "bad.pls"), std::runtime_error) << text;
  }
  // Windows line ends and a trailing blank line are accepted. Counts "1 2" mean one coefficient
  // row of two values, then four vectors of lengths 1, 2, 1 and 2, the last being ny.
  tmp.write("ok.pls", "1 2\r\n  1.5  -2\r\n  0.25\r\n  1  2\r\n  3\r\n  4  5\r\n\r\n");
  const BplsModel m = readBplsModel(tmp.dir(), "ok.pls");
  EXPECT_EQ(m.Bpls, (Eigen::MatrixXd(1, 2) << 1.5, -2).finished());
  EXPECT_EQ(m.ny, Eigen::RowVector2d(4, 5));
}

TEST(testUTU, isOne) { EXPECT_NEAR(testUTU()(0, 0), 1.0, 1e-15); }
