/*
 * Turns training rows into a model: the rows are checked and normalised, nipals extracts scores
 * and loadings, a pseudo-inverse turns these into projection weights, and stateStatistics reduces
 * the scores to means and covariances per state. The overloads taking X by const reference copy it
 * and forward to the rvalue ones, which consume it. generateMVNPDFVectors sets meanOfMeans before
 * normalising because conditioning reads it, so a direct call to normalizeForBuild uses the
 * member's current value.
 */
#include "models/pls.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <vector>

#include "models/modelVectorFiles.h"

namespace nimbrel {
namespace {

using Eigen::Index;

std::string countText(Index v) { return std::to_string(static_cast<long long>(v)); }

}  // namespace

namespace {

// Stricter than ==: 0.0 and -0.0 differ here, so a match means a cached product was computed from
// identical input. Sizes are compared first, so an emptied vector does not match a filled one.
bool sameBits(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  return a.size() == b.size() &&
         (a.size() == 0 || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(double)) == 0);
}

// Column blocks that stay in cache while they are worked on; never one column alone
// unless the matrix has only one, so each block's product takes the same path as the
// whole matrix's.
std::vector<Index> columnBlocks(Index rows, Index cols) {
  // Width is the number of columns that fit in 512 KiB, at least 2: with 1000 rows a column takes
  // 8000 bytes, so 524288 / 8000 gives 65. The inner max avoids dividing by zero when there are no
  // rows.
  const Index width = std::max<Index>(2, (Index{512} << 10) / std::max<Index>(1, rows * Index{sizeof(double)}));
  std::vector<Index> edges{0};
  for (Index j = width; j < cols; j += width) edges.push_back(j);
  // With width 65 and 131 columns the edges are 0, 65, 130; one column would remain, so 130 is
  // dropped and the blocks become 0-65 and 65-131.
  if (cols - edges.back() == 1 && edges.size() > 1) edges.pop_back();  // the last column joins the block before
  edges.push_back(cols);
  return edges;
}

}  // namespace

NipalsResult nipals(Eigen::MatrixXd X, Eigen::MatrixXd Y, int nLVs) {
  if (nLVs < 1) throw plsError("the number of latent vectors must be at least 1");
  if (Y.cols() != 1 || Y.rows() != X.rows()) throw plsError("NIPALS needs one ground-truth value per row");
  const Index n = X.rows(), N = X.cols();
  NipalsResult r;
  r.W.resize(N, nLVs);
  r.T.resize(n, nLVs);
  r.P.resize(N, nLVs);
  r.C.resize(1, nLVs);
  Eigen::VectorXd y = Y.col(0);
  const std::vector<Index> blocks = columnBlocks(n, N);
  // The products of the last iteration, by their exact input: an iteration whose u (or
  // w) has the same bits as before gets the same product without another pass over X.
  // The first u of each latent vector is y, whose product comes from the pass before.
  Eigen::VectorXd lastU = y, lastXtU, lastW, lastXW;
  lastXtU.noalias() = X.transpose() * y;
  for (int k = 0; k < nLVs; ++k) {
    Eigen::VectorXd u = y, w, t;
    double c = 0.0;
    // Unequal starting values force at least one pass, which sets w, t and c.
    double oldb = 0.0, newb = 1.0;
    int iterations = 0;
    while (iterations < plsMaxIterations && std::abs(newb - oldb) > plsTolerance) {
      oldb = newb;
      if (!sameBits(u, lastU)) {
        lastU = u;
        lastXtU.noalias() = X.transpose() * u;
      }
      w = lastXtU;
      w /= floorNorm(w.norm());
      if (!sameBits(w, lastW)) {
        lastW = w;
        lastXW.noalias() = X * w;
      }
      t = lastXW;
      c = y.dot(t);
      // With a single response column this leaves only the sign of c, unless its magnitude is
      // below the floor. When c is 1, u keeps the bits of y, so the second pass reuses both cached
      // products, finds newb unchanged and ends the loop.
      c /= floorNorm(std::abs(c));
      u = y * c;
      newb = t.dot(u);
      ++iterations;
    }
    // Reaching the limit is reported and counted, but the vectors of the last pass are still used.
    if (iterations > plsMaxIterations - 1) {
      std::cout << "did not converge\n";
      ++r.notConverged;
    }
    const double tt = t.squaredNorm();
    // Written as a negation so that NaN is caught too: a NaN newb fails the loop's comparison and
    // ends the iteration instead of running to the limit.
    if (!(tt > 0.0) || !std::isfinite(tt))
      throw plsError("The training data have fewer independent features than latent vectors (" +
                     std::to_string(nLVs) + ").");
    Eigen::VectorXd p(N);
    if (k + 1 == nLVs) {
      p = X.transpose() * t / tt;  // X itself is not needed any more
    } else {
      // Loading, deflation and the next vector's first product in one pass, block by block.
      y -= t * c;
      // The y just deflated is the first u of the next latent vector, so its product, filled in
      // below, is found in the cache. lastW is emptied because X is about to change, and an equal
      // w would otherwise pick up a product of the old X.
      lastU = y;
      lastW.resize(0);
      for (std::size_t b = 0; b + 1 < blocks.size(); ++b) {
        const Index j0 = blocks[b], nb = blocks[b + 1] - j0;
        auto Xb = X.middleCols(j0, nb);
        // The order within a block matters: the loading needs the block before deflation, the
        // deflation needs that loading, and the next product needs the deflated block.
        p.segment(j0, nb) = Xb.transpose() * t / tt;
        Xb.noalias() -= t * p.segment(j0, nb).transpose();
        lastXtU.segment(j0, nb).noalias() = Xb.transpose() * y;
      }
    }
    r.W.col(k) = w;
    r.T.col(k) = t;
    r.P.col(k) = p;
    r.C(0, k) = c;
  }
  return r;
}

Eigen::MatrixXd pseudoInverse(const Eigen::MatrixXd& a) {
  // An empty matrix has no largest singular value to take, so it returns early with the transposed
  // shape.
  if (a.size() == 0) return Eigen::MatrixXd::Zero(a.cols(), a.rows());
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd& s = svd.singularValues();
  // The cutoff is relative: a largest value of 2 drops those up to 2e-15. For an all-zero matrix
  // it is 0, and the strict comparison below still yields 0 rather than dividing by zero.
  const double cutoff = 1e-15 * s.maxCoeff();
  Eigen::VectorXd inv(s.size());
  for (Index k = 0; k < s.size(); ++k) inv(k) = s(k) > cutoff ? 1.0 / s(k) : 0.0;
  return svd.matrixV() * inv.asDiagonal() * svd.matrixU().transpose();
}

// Works on a centred copy. Values 1 and 3 become -1 and 1, giving 2 / (2 - 1) = 2. A single row
// would divide by zero, so callers must supply at least two.
Eigen::MatrixXd sampleCovariance(const Eigen::MatrixXd& m) {
  Eigen::MatrixXd c = m;
  ColumnCenterMatrix(c);
  return (c.transpose() * c) / static_cast<double>(m.rows() - 1);
}

pls::pls(int smoothingLen_, std::pair<double, double> states_, int replaceNoisyTrainingData, double sd,
         bool KernelDiffsOut_)
    : smoothingLen(smoothingLen_),
      states(states_),
      lowState(states_.first),
      highState(states_.second),
      nReplaceAvg(replaceNoisyTrainingData),
      SDlimit(sd),
      KernelDiffsOut(KernelDiffsOut_) {
  if (smoothingLen < 1) throw std::invalid_argument("the pre-training smoothing length must be at least 1");
}

ConditioningSettings pls::conditioning() const {
  ConditioningSettings s;
  s.smoothingLen = smoothingLen;
  s.lowState = lowState;
  s.highState = highState;
  s.nReplaceAvg = nReplaceAvg;
  s.SDlimit = SDlimit;
  s.meanOfMeans = meanOfMeans;
  return s;
}

// Only the row counts are compared; yCols serves the message alone.
void pls::checkSizes(const Eigen::MatrixXd& X, Eigen::Index yRows, Eigen::Index yCols, const std::string& what) {
  if (X.rows() == yRows) return;
  throw plsError(what + "\nX is " + countText(X.rows()) + " by " + countText(X.cols()) + "\nY is " +
                 countText(yRows) + " by " + countText(yCols) + "\n" + countText(X.rows()) + " does not equal " +
                 countText(yRows));
}

// Rows are assigned by exact equality with the state values, and a row matching neither is left
// out of both the means and the covariances.
void pls::stateStatistics(const Eigen::MatrixXd& T, const Eigen::VectorXd& Y, PlsModel& model) const {
  const Index L = T.cols();
  std::vector<Index> lowRows, highRows;
  for (Index i = 0; i < T.rows(); ++i) {
    if (Y(i) == lowState)
      lowRows.push_back(i);
    else if (Y(i) == highState)
      highRows.push_back(i);
  }
  if (lowRows.size() < 2 || highRows.size() < 2)
    throw plsError("Each state needs at least two training epochs (low: " + std::to_string(lowRows.size()) +
                   ", high: " + std::to_string(highRows.size()) + ").");
  Eigen::MatrixXd Tlow(static_cast<Index>(lowRows.size()), L), Thigh(static_cast<Index>(highRows.size()), L);
  model.means = Eigen::MatrixXd::Zero(2, L);
  for (std::size_t k = 0; k < lowRows.size(); ++k) {
    Tlow.row(static_cast<Index>(k)) = T.row(lowRows[k]);
    model.means.row(0) += T.row(lowRows[k]);
  }
  for (std::size_t k = 0; k < highRows.size(); ++k) {
    Thigh.row(static_cast<Index>(k)) = T.row(highRows[k]);
    model.means.row(1) += T.row(highRows[k]);
  }
  model.means.row(0) /= static_cast<double>(lowRows.size());
  model.means.row(1) /= static_cast<double>(highRows.size());
  model.lowCov = sampleCovariance(Tlow);
  model.highCov = sampleCovariance(Thigh);
  // Both states weigh the same whatever their row counts: 10 low and 1000 high rows still
  // contribute half each.
  model.Cov = 0.5 * model.lowCov + 0.5 * model.highCov;
}

Normalized pls::normalizeForBuild(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, const std::string& filename,
                                  const std::string& norm, double lf, bool normOut, bool compressedOut) const {
  // Checked here as well so that a mismatch throws before X is copied.
  checkSizes(X, Y.size(), 1);
  return normalizeForBuild(Eigen::MatrixXd(X), Y, filename, norm, lf, normOut, compressedOut);
}

Normalized pls::normalizeForBuild(Eigen::MatrixXd&& X, const Eigen::VectorXd& Y, const std::string& filename,
                                  const std::string& norm, double lf, bool normOut, bool compressedOut) const {
  checkSizes(X, Y.size(), 1);
  Index nl = 0, nh = 0;
  for (Index i = 0; i < Y.size(); ++i) {
    nl += Y(i) == lowState;
    nh += Y(i) == highState;
  }
  // Counted before normalising, so a build with too few epochs throws before it consumes X or
  // writes a file.
  if (nl < 2 || nh < 2)
    throw plsError("Each state needs at least two training epochs (low: " + countText(nl) + ", high: " +
                   countText(nh) + ").");
  const ConditioningSettings s = conditioning();
  const std::string cfn = compressedOut ? filename + "CompressedData.csv" : std::string();
  Eigen::RowVectorXd lowMeans;
  Normalized nz = normalizeByMode(norm, std::move(X), Y, lf, cfn, s, &lowMeans);
  writeNormalizedData2CSVFile(filename + "LowMeans.csv", lowMeans);
  // Takes nz.Y rather than Y, because the state-dependent modes reorder the rows.
  if (normOut) writeNormalizedData2CSVFile(filename + "NormedTrainingData.csv", nz.X, nz.Y);
  return nz;
}

PlsModel pls::generateMVNPDFVectors(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, const std::string& filename,
                                    int nLVs, const std::string& norm, double lf, bool normOut, bool LVSout,
                                    bool compressedOut, long long meanOfMeans_) {
  return generateMVNPDFVectors(Eigen::MatrixXd(X), Y, filename, nLVs, norm, lf, normOut, LVSout, compressedOut,
                               meanOfMeans_);
}

PlsModel pls::generateMVNPDFVectors(Eigen::MatrixXd&& X, const Eigen::VectorXd& Y, const std::string& filename,
                                    int nLVs, const std::string& norm, double lf, bool normOut, bool LVSout,
                                    bool compressedOut, long long meanOfMeans_) {
  meanOfMeans = meanOfMeans_ != 0;
  if (nLVs < 1) throw plsError("the number of latent vectors must be at least 1");
  Normalized nz = normalizeForBuild(std::move(X), Y, filename, norm, lf, normOut, compressedOut);
  // nipals takes nz.X over by move, so the normalised rows are copied first, and only when the
  // latent-space file needs them.
  const Eigen::MatrixXd kept = LVSout ? nz.X : Eigen::MatrixXd();

  NipalsResult nr = nipals(std::move(nz.X), nz.Y, nLVs);
  // The scores and the weights below are both negated, so normalised rows times weights keep the
  // same sign as the scores that the state statistics describe.
  nr.T = -nr.T;

  PlsModel model;
  model.centerVector = std::move(nz.centerVector);
  model.normVector = std::move(nz.normVector);
  // Later columns of W apply to a deflated X; multiplying by the pseudo-inverse of P-transposed
  // times W makes the weights apply directly to the undeflated normalised rows.
  model.weights = -(nr.W * pseudoInverse(nr.P.transpose() * nr.W));
  stateStatistics(nr.T, nz.Y, model);
  if (LVSout) generateLatentVectorSpaceOutput(filename + "LatentVectorSpaceData.csv", kept, nz.Y, model.weights);
  return model;
}

}  // namespace nimbrel
