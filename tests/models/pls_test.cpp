/*
 * Tests the model builder from raw rows to weights, state means and covariances. The builder
 * normalises the rows, runs NIPALS on them, and describes each state by the mean and covariance of
 * its latent values; the tests repeat the normalisation with normalizeByMode and work out the rest
 * again to compare. Fixed numpy and sklearn numbers give an outside check. Further tests cover row
 * order, a single latent vector, the diagnostic files, refused input and the pseudo-inverse.
 */
#include "models/pls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>

#include "config/fileUtil.h"
#include "config/numtext.h"
#include "config/testFolder.h"
#include "models/modelFixture.h"

using namespace nimbrel;
using nimbrel::testing::expectNear;
using nimbrel::testing::fromRows;
using nimbrel::testing::mixedStates;
using nimbrel::testing::TempFolder;

namespace {

const char* const kModes[] = {"varn", "tobel", "stateDependantVarn", "stateDependantTobel",
                              "means", "median", "stateStDev", "none"};

std::vector<std::string> lines(const std::string& file) {
  std::istringstream in(readFileText(file));
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Two-pass sample covariance of the rows of `T` whose ground truth is `state`.
Eigen::MatrixXd stateCovariance(const Eigen::MatrixXd& T, const Eigen::VectorXd& Y, double state) {
  // Divides by n - 1, so the state needs at least two rows; rows with any other truth value are
  // left out of both the mean and the sum.
  const Eigen::Index L = T.cols();
  Eigen::RowVectorXd mean = Eigen::RowVectorXd::Zero(L);
  int n = 0;
  for (Eigen::Index i = 0; i < T.rows(); ++i)
    if (Y(i) == state) mean += T.row(i), ++n;
  mean /= n;
  Eigen::MatrixXd c = Eigen::MatrixXd::Zero(L, L);
  for (Eigen::Index i = 0; i < T.rows(); ++i)
    if (Y(i) == state) c += (T.row(i) - mean).transpose() * (T.row(i) - mean);
  return c / (n - 1);
}

}  // namespace

TEST(pls, buildMatchesReferenceImplementation) {
  // Matrices are stored row by row: weights is 5 features by 2 latent vectors, and means has the
  // low state in row 0 and the high state in row 1. The numbers belong to one smoothing length and
  // limit factor, so changing either in the test makes them wrong.
  struct Golden {
    const char* mode;
    double weights[10], means[4], lowCov[4], highCov[4], Cov[4], sklearn[10];
  };
  // numpy reference of the builder (NIPALS, pinv, state statistics) on the fixture with
  // smoothing 2, lf 80, clipping; `sklearn` is x_rotations_ of sklearn 1.2
  // PLSRegression(n_components=2, scale=False) fitted to the same normalised rows.
  const Golden golden[] = {
      {"tobel",
       {-0.21800449685901202, 0.4631676026894817, -0.37984007090578015, 0.5211467434666812, -0.5108827393484333, -0.6304372065307515, -0.48628870016182996, 0.219728359602111, -0.5574205652954508, -0.2693836547436292},
       {1.7797883988633818, 0.11829011481868439, -1.369067999125678, -0.0909923960143725},
       {0.14403021099240826, 0.041568727136869085, 0.041568727136869085, 0.6439089617778763},
       {0.6022417468963062, -0.34157536607404754, -0.34157536607404754, 0.6208490232604195},
       {0.37313597894435724, -0.15000331946858922, -0.15000331946858922, 0.6323789925191479},
       {0.2180044968590117, -0.4631676026894808, 0.3798400709057797, -0.5211467434666801, 0.5108827393484331, 0.6304372065307514, 0.4862887001618297, -0.2197283596021123, 0.5574205652954506, 0.2693836547436296}},
      {"stateDependantVarn",
       {-0.30385693807378567, 0.2594308067592234, -0.4061353529774016, 0.7930616648362341, -0.47791972800077964, -0.42653440810702925, -0.4963205984514204, -0.24692319055828058, -0.5176713565446999, -0.25305388524142125},
       {0.432292972081845, 0.02441624956966467, -0.33253305544757306, -0.018781730438203657},
       {0.0028575875697619702, -0.00422658387153715, -0.00422658387153715, 0.016364168704262532},
       {0.015249287048730183, -0.012391881400958394, -0.012391881400958394, 0.02182613085516985},
       {0.009053437309246078, -0.008309232636247771, -0.008309232636247771, 0.019095149779716193},
       {0.30385693807378555, 0.2594308067592224, 0.4061353529774015, 0.7930616648362344, 0.4779197280007794, -0.42653440810702953, 0.4963205984514202, -0.2469231905582798, 0.5176713565446996, -0.253053885241421}},
  };
  const auto t = mixedStates();
  TempFolder tmp;
  for (const Golden& g : golden) {
    pls builder(2, {-1.0, 1.0});
    const PlsModel m = builder.generateMVNPDFVectors(t.X, t.Y, tmp.file(g.mode), 2, g.mode, 80.0);
    expectNear(m.weights, fromRows(g.weights, 5, 2), 1e-10, std::string(g.mode) + " weights");
    expectNear(m.means, fromRows(g.means, 2, 2), 1e-10, std::string(g.mode) + " means");
    expectNear(m.lowCov, fromRows(g.lowCov, 2, 2), 1e-10, std::string(g.mode) + " lowCov");
    expectNear(m.highCov, fromRows(g.highCov, 2, 2), 1e-10, std::string(g.mode) + " highCov");
    expectNear(m.Cov, fromRows(g.Cov, 2, 2), 1e-10, std::string(g.mode) + " Cov");
    // An independent implementation agrees up to one sign per latent vector.
    const Eigen::MatrixXd sk = fromRows(g.sklearn, 5, 2);
    for (int k = 0; k < 2; ++k) {
      // A latent vector and its negative describe the same axis. The builder's first tobel column
      // starts at -0.218 and sklearn's at 0.218, so the dot product is negative and sign becomes
      // -1.
      const double sign = m.weights.col(k).dot(sk.col(k)) < 0 ? -1.0 : 1.0;
      expectNear(sign * m.weights.col(k), sk.col(k), 1e-10, std::string(g.mode) + " against sklearn");
    }
  }
}

TEST(pls, latentVectorsOfEveryMode) {
  const auto t = mixedStates();
  TempFolder tmp;
  for (const char* mode : kModes) {
    for (long long mom : {0LL, 1LL}) {
      const std::string what = std::string(mode) + " meanOfMeans " + std::to_string(mom);
      pls builder(3, {-1.0, 1.0}, 0, 4.0);
      const PlsModel m = builder.generateMVNPDFVectors(t.X, t.Y, tmp.file("p_"), 2, mode, 90.0, false, false,
                                                       false, mom);
      // Read after the build, because the meanOfMeans value passed to that call is stored in the
      // builder's settings.
      ConditioningSettings s = builder.conditioning();
      ASSERT_EQ(s.meanOfMeans, mom != 0);
      const Normalized n = normalizeByMode(mode, t.X, t.Y, 90.0, "", s);
      // The same normalisation with the same settings must give identical numbers, hence the
      // tolerance of 0.
      expectNear(m.centerVector, n.centerVector, 0, what + " centre");
      expectNear(m.normVector, n.normVector, 0, what + " norm");
      const NipalsResult r = nipals(n.X, n.Y, 2);
      // Unit, orthogonal weight vectors and orthogonal scores.
      expectNear(r.W.transpose() * r.W, Eigen::Matrix2d::Identity(), 1e-12, what + " W'W");
      // The bound grows with the size of the scores, since the divisors of the modes differ a lot
      // and the scores scale with them.
      EXPECT_NEAR((r.T.col(0).dot(r.T.col(1))), 0.0, 1e-10 * r.T.squaredNorm()) << what;
      // Each response product is positive before the negation.
      Eigen::VectorXd y = n.Y;
      for (int k = 0; k < 2; ++k) {
        EXPECT_GT(r.T.col(k).dot(y), 0.0) << what << " latent vector " << k;
        // Takes away the part of the response that this latent vector explains, so the next
        // product is measured against what remains.
        y -= r.T.col(k) * r.C(0, k);
      }
      // Latent values of the normalised rows are the negated scores.
      const Eigen::MatrixXd latent = n.X * m.weights;
      expectNear(latent, -r.T, 1e-10, what + " latent values");
      // State means and covariances of those latent values.
      for (int state = 0; state < 2; ++state) {
        const double v = state ? 1.0 : -1.0;
        Eigen::RowVectorXd mean = Eigen::RowVectorXd::Zero(2);
        int cnt = 0;
        for (Eigen::Index i = 0; i < latent.rows(); ++i)
          if (n.Y(i) == v) mean += latent.row(i), ++cnt;
        expectNear(m.means.row(state), mean / cnt, 1e-10, what + " means");
      }
      expectNear(m.lowCov, stateCovariance(latent, n.Y, -1.0), 1e-10, what + " lowCov");
      expectNear(m.highCov, stateCovariance(latent, n.Y, 1.0), 1e-10, what + " highCov");
      // Both states count half, even though they have 10 and 13 rows.
      expectNear(m.Cov, 0.5 * m.lowCov + 0.5 * m.highCov, 0, what + " Cov");
    }
  }
}

TEST(pls, meansKeepTheLowStateFirstWhateverTheRowOrder) {
  const auto t = mixedStates();
  // All high rows first, each group reversed.
  std::vector<int> order;
  for (int i = 22; i >= 0; --i)
    if (t.Y(i) > 0) order.push_back(i);
  for (int i = 22; i >= 0; --i)
    if (t.Y(i) < 0) order.push_back(i);
  Eigen::MatrixXd Xs(23, 5);
  Eigen::VectorXd Ys(23);
  // Rows and truth values move together, so both builders see the same pairs in a different order.
  for (int k = 0; k < 23; ++k) Xs.row(k) = t.X.row(order[static_cast<std::size_t>(k)]), Ys(k) = t.Y(order[static_cast<std::size_t>(k)]);
  TempFolder tmp;
  for (const char* mode : {"none", "tobel", "means"}) {
    // The smoothing length must be 1 here: longer smoothing averages neighbouring rows of a run,
    // so a new row order would change the data itself.
    pls a(1, {-1.0, 1.0}), b(1, {-1.0, 1.0});
    const PlsModel ma = a.generateMVNPDFVectors(t.X, t.Y, tmp.file("a"), 2, mode);
    const PlsModel mb = b.generateMVNPDFVectors(Xs, Ys, tmp.file("b"), 2, mode);
    expectNear(mb.means, ma.means, 1e-10, mode);
    expectNear(mb.lowCov, ma.lowCov, 1e-10, mode);
    // Compared without a sign correction: the sign is fixed by the data, not by the order of the
    // rows.
    expectNear(mb.weights, ma.weights, 1e-10, mode);
    // The low state lies on the positive side of the first latent vector.
    EXPECT_GT(ma.means(0, 0), ma.means(1, 0)) << mode;
  }
}

TEST(pls, oneLatentVectorGivesSingleNumberCovariances) {
  const auto t = mixedStates();
  TempFolder tmp;
  pls builder(1, {-1.0, 1.0});
  const PlsModel m = builder.generateMVNPDFVectors(t.X, t.Y, tmp.file("one_"), 1, "tobel");
  EXPECT_EQ(m.weights.rows(), 5);
  EXPECT_EQ(m.weights.cols(), 1);
  EXPECT_EQ(m.means.rows(), 2);
  EXPECT_EQ(m.means.cols(), 1);
  // One latent vector must still give 1 by 1 matrices, so code that reads (0, 0) works as it does
  // for more vectors.
  for (const Eigen::MatrixXd* c : {&m.lowCov, &m.highCov, &m.Cov}) {
    EXPECT_EQ(c->rows(), 1);
    EXPECT_EQ(c->cols(), 1);
    EXPECT_GT((*c)(0, 0), 0.0);
  }
}

TEST(pls, diagnosticFiles) {
  const auto t = mixedStates();
  const Eigen::MatrixXd before = t.X;
  TempFolder tmp;
  const std::string prefix = tmp.file("model/HEADonly_model_");  // the folder does not exist yet
  {
    pls builder(1, {-1.0, 1.0});
    builder.generateMVNPDFVectors(t.X, t.Y, prefix, 2, "tobel");
    EXPECT_EQ(t.X, before);  // the caller's matrix is untouched
    // Low-state means before any normalization, "%f".
    const auto low = lines(prefix + "LowMeans.csv");
    ASSERT_EQ(low.size(), 1u);
    // The indices are the fixture's ten low rows, written out so that the check does not depend on
    // the library's own split.
    const Eigen::RowVectorXd want = t.X(std::vector<int>{0, 2, 5, 7, 10, 12, 15, 17, 20, 22}, Eigen::all).colwise().mean();
    std::string text;
    for (int j = 0; j < 5; ++j) text += (j ? "," : "") + formatF(want(j));
    EXPECT_EQ(low[0], text);
    for (const char* f : {"NormedTrainingData.csv", "LatentVectorSpaceData.csv", "CompressedData.csv"})
      EXPECT_FALSE(std::filesystem::exists(prefix + f)) << f;
  }
  for (const char* mode : {"tobel", "stateDependantTobel"}) {
    const std::string p = tmp.file(std::string("flags/") + mode + "_");
    pls builder(1, {-1.0, 1.0});
    const PlsModel m = builder.generateMVNPDFVectors(t.X, t.Y, p, 2, mode, 80.0, true, true, true);
    const Normalized n = normalizeByMode(mode, t.X, t.Y, 80.0, "", builder.conditioning());
    const auto normed = lines(p + "NormedTrainingData.csv");
    const auto lvs = lines(p + "LatentVectorSpaceData.csv");
    ASSERT_EQ(normed.size(), 23u);
    ASSERT_EQ(lvs.size(), 23u);
    const Eigen::MatrixXd latent = n.X * m.weights;
    for (Eigen::Index i = 0; i < 23; ++i) {
      EXPECT_EQ(normed[static_cast<std::size_t>(i)].substr(0, normed[static_cast<std::size_t>(i)].find(',')), formatF(n.Y(i)));
      EXPECT_EQ(lvs[static_cast<std::size_t>(i)],
                formatF(n.Y(i)) + "," + formatF(latent(i, 0)) + "," + formatF(latent(i, 1)));
    }
    // Only the state-dependent modes write the compressed rows.
    EXPECT_EQ(std::filesystem::exists(p + "CompressedData.csv"), isStateDependentMode(mode)) << mode;
  }
}

TEST(pls, groundTruthOfNeitherState) {
  auto t = mixedStates();
  // Row 4 was a high row, so the high state goes from 13 rows to 12.
  t.Y(4) = 0.0;
  TempFolder tmp;
  pls keep(1, {-1.0, 1.0}), drop(1, {-1.0, 1.0});
  // Training order: the row takes part in NIPALS but in neither state's statistics.
  const PlsModel m = keep.generateMVNPDFVectors(t.X, t.Y, tmp.file("k"), 2, "tobel");
  // No limit factor is passed to the builder above, and 99.0 stands for its default here; the two
  // must agree for the comparison to hold.
  const Normalized n = normalizeByMode("tobel", t.X, t.Y, 99.0, "", keep.conditioning());
  EXPECT_EQ(n.X.rows(), 23);
  const Eigen::MatrixXd latent = n.X * m.weights;
  expectNear(m.highCov, stateCovariance(latent, n.Y, 1.0), 1e-10, "high state without row 4");
  // State-dependent: the row is dropped.
  const Normalized nd = normalizeByMode("stateDependantTobel", t.X, t.Y, 99.0, "", drop.conditioning());
  // State-dependent stacking has a place only for low and high rows, so 23 rows become 22, against
  // the 23 kept above.
  EXPECT_EQ(nd.X.rows(), 22);
  EXPECT_NO_THROW(drop.generateMVNPDFVectors(t.X, t.Y, tmp.file("d"), 2, "stateDependantTobel"));
}

TEST(pls, buildsThatCannotGiveAModelThrow) {
  const auto t = mixedStates();
  TempFolder tmp;
  pls builder(1, {-1.0, 1.0});
  // EXPECT_THROW checks only the type, so try and catch are used to compare the message too; FAIL
  // reports the case where nothing is thrown.
  try {
    builder.generateMVNPDFVectors(t.X, t.Y.head(20), tmp.file("x"), 2);
    FAIL() << "size mismatch accepted";
  } catch (const plsError& e) {
    EXPECT_STREQ(e.what(), "In class pls array sizes not compatable\nX is 23 by 5\nY is 20 by 1\n23 does not equal 20");
  }
  // A single low row has no sample covariance: the divisor n - 1 would be 0.
  Eigen::VectorXd oneLow = Eigen::VectorXd::Ones(23);
  oneLow(3) = -1;
  EXPECT_THROW(builder.generateMVNPDFVectors(t.X, oneLow, tmp.file("x"), 2), plsError);
  // A single feature cannot carry two latent vectors.
  EXPECT_THROW(builder.generateMVNPDFVectors(t.X.leftCols(1), t.Y, tmp.file("x"), 2, "tobel"), plsError);
  EXPECT_THROW(builder.generateMVNPDFVectors(t.X, t.Y, tmp.file("x"), 0), plsError);
  // The first argument is the smoothing length, which must be at least 1, as for smoother; 0 is
  // refused when the builder is made, before any build.
  EXPECT_THROW(pls(0, {-1.0, 1.0}), std::invalid_argument);
}

TEST(pls, meanOfMeansIsAnIntegerSwitch) {
  const auto t = mixedStates();
  TempFolder tmp;
  pls a(2, {-1.0, 1.0}), b(2, {-1.0, 1.0}), c(2, {-1.0, 1.0});
  const PlsModel on = a.generateMVNPDFVectors(t.X, t.Y, tmp.file("a"), 2, "varn", 99.0, false, false, false, 1);
  // 2 must act exactly like 1, and the comparison with 0 shows that the switch has an effect at
  // all.
  const PlsModel two = b.generateMVNPDFVectors(t.X, t.Y, tmp.file("b"), 2, "varn", 99.0, false, false, false, 2);
  const PlsModel off = c.generateMVNPDFVectors(t.X, t.Y, tmp.file("c"), 2, "varn", 99.0, false, false, false, 0);
  EXPECT_EQ(on.centerVector, two.centerVector);
  EXPECT_NE(on.centerVector, off.centerVector);
}

TEST(pseudoInverse, followsTheSingularValueCutoff) {
  Eigen::MatrixXd a(2, 2);
  // The determinant is 1 and both singular values are well above the cutoff, so the result must be
  // the ordinary inverse, 1, -2, 0, 1.
  a << 1, 2, 0, 1;
  expectNear(pseudoInverse(a), a.inverse(), 1e-15, "invertible");
  Eigen::MatrixXd r(3, 2);
  // Each row is a multiple of (1, 2), so one singular value is zero apart from rounding. It must
  // be dropped; its reciprocal would otherwise swamp the result.
  r << 1, 2, 2, 4, 3, 6;  // rank 1
  const Eigen::MatrixXd p = pseudoInverse(r);
  expectNear(r * p * r, r, 1e-12, "Penrose condition");
  expectNear(p * r * p, p, 1e-12, "Penrose condition");
  // For rank one the pseudo-inverse is the transpose divided by the sum of squares: 1 + 4 + 4 + 16
  // + 9 + 36 = 70.
  expectNear(p, r.transpose() / 70.0, 1e-14, "rank-one pseudo-inverse");
}
