#include "models/normalizations.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "models/modelVectorFiles.h"

namespace nimbrel {
namespace {

using Eigen::Index;

Eigen::RowVectorXd floored(Eigen::RowVectorXd v) {
  for (Index j = 0; j < v.size(); ++j) v(j) = floorNorm(v(j));
  return v;
}

// Ascending with not-a-number values last: a strict weak ordering even for NaN.
bool lessNanLast(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

double sequentialMean(const double* v, Index n) {
  double sum = 0.0;
  for (Index k = 0; k < n; ++k) sum += v[k];
  return sum / static_cast<double>(n);
}

double populationStdev(const double* v, Index n) {
  const double mean = sequentialMean(v, n);
  double ss = 0.0;
  for (Index k = 0; k < n; ++k) ss += (v[k] - mean) * (v[k] - mean);
  return std::sqrt(ss / static_cast<double>(n));
}

// replaceFeature with the count of out-of-limit rows above row i already known.
std::vector<Index> replacementRows(Index i, Index b, const std::vector<bool>& el, int K) {
  const Index n = static_cast<Index>(el.size());
  const auto out = [&](Index r) { return static_cast<bool>(el[static_cast<std::size_t>(r)]); };
  std::vector<Index> rows;
  rows.reserve(static_cast<std::size_t>(std::max(K, 0)));
  const auto full = [&] { return static_cast<Index>(rows.size()) >= K; };
  if (i + b < K) {
    // Forward: rows 0..K without row i, then the next rows down the column.
    for (Index r = 0; r <= K && r < n; ++r)
      if (r != i && !out(r)) rows.push_back(r);
    for (Index r = K + 1; !full() && r < n; ++r)
      if (!out(r)) rows.push_back(r);
  } else {
    // Backward: rows i-K..i-1, then further up; rows above the first one do not exist,
    // so a short list continues below row i.
    for (Index r = i - K; r < i; ++r)
      if (r >= 0 && !out(r)) rows.push_back(r);
    for (Index r = i - K - 1; !full() && r >= 0; --r)
      if (!out(r)) rows.push_back(r);
    for (Index r = i + 1; !full() && r < n; ++r)
      if (!out(r)) rows.push_back(r);
  }
  return rows;
}

// Gathers rows column by column: copying whole rows of a column-major matrix would
// stride through memory once per element.
// Column means of the rows whose ground truth is `state`, without copying them out.
Eigen::RowVectorXd stateColumnMeans(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, double state) {
  const Index n = std::min<Index>(X.rows(), Y.size());
  Index count = 0;
  for (Index i = 0; i < n; ++i) count += Y(i) == state;
  Eigen::RowVectorXd r(X.cols());
  for (Index j = 0; j < X.cols(); ++j) {
    const double* col = X.col(j).data();
    double sum = 0.0;
    for (Index i = 0; i < n; ++i)
      if (Y(i) == state) sum += col[i];
    r(j) = sum / static_cast<double>(count);
  }
  return r;
}

Eigen::MatrixXd rowsOf(const Eigen::MatrixXd& X, const std::vector<Index>& idx) {
  Eigen::MatrixXd out(static_cast<Index>(idx.size()), X.cols());
  for (Index j = 0; j < X.cols(); ++j) {
    const double* src = X.col(j).data();
    double* dst = out.col(j).data();
    for (std::size_t k = 0; k < idx.size(); ++k) dst[k] = src[idx[k]];
  }
  return out;
}

// Row numbers of each state in row order; rows of any other value are dropped. Row
// counts that differ are reported and only the rows both have are used.
struct StateRows {
  std::vector<Index> low, high;
};
StateRows stateRows(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, const ConditioningSettings& s) {
  if (X.rows() != Y.size()) std::cout << "different number of columns in splitOnGroundTruth\n";
  const Index n = std::min<Index>(X.rows(), Y.size());
  StateRows r;
  for (Index i = 0; i < n; ++i) {
    if (Y(i) == s.lowState)
      r.low.push_back(i);
    else if (Y(i) == s.highState)
      r.high.push_back(i);
  }
  return r;
}

void centre(Eigen::MatrixXd& X, const Eigen::RowVectorXd& cv) { X.rowwise() -= cv; }

void divideColumns(Eigen::MatrixXd& X, const Eigen::RowVectorXd& nv) {
  for (Index j = 0; j < X.cols(); ++j) X.col(j) /= nv(j);
}

Eigen::RowVectorXd columnLengths(const Eigen::MatrixXd& X) {
  Eigen::RowVectorXd len(X.cols());
  for (Index j = 0; j < X.cols(); ++j) len(j) = std::sqrt(X.col(j).squaredNorm());
  return len;
}

enum class NormKind { length, stdev };

// Centre the conditioned rows at their centre vector and scale by length or stdev.
Normalized centreAndScale(Eigen::MatrixXd Xs, Eigen::VectorXd Y, NormKind kind, const ConditioningSettings& s) {
  Normalized r;
  r.centerVector = calcCenterVector(Xs, Y, s);
  centre(Xs, r.centerVector);
  r.normVector = floored(kind == NormKind::length ? columnLengths(Xs) : columnStdevs(Xs));
  divideColumns(Xs, r.normVector);
  r.X = std::move(Xs);
  r.Y = std::move(Y);
  return r;
}

Normalized withVectors(Eigen::MatrixXd Xs, Eigen::VectorXd Y, Eigen::RowVectorXd cv, Eigen::RowVectorXd nv) {
  Normalized r;
  r.centerVector = std::move(cv);
  r.normVector = floored(std::move(nv));
  centre(Xs, r.centerVector);
  divideColumns(Xs, r.normVector);
  r.X = std::move(Xs);
  r.Y = std::move(Y);
  return r;
}

}  // namespace

Eigen::RowVectorXd ColumnCenterMatrix(Eigen::MatrixXd& m) {
  Eigen::RowVectorXd means = columnMeans(m);
  centre(m, means);
  return means;
}

double CenterMatrix(Eigen::MatrixXd& m) {
  const double mean = m.size() ? m.mean() : std::numeric_limits<double>::quiet_NaN();
  m.array() -= mean;
  return mean;
}

Eigen::RowVectorXd ColumnNormalizeMatrix(Eigen::MatrixXd& m) {
  Eigen::RowVectorXd len = floored(columnLengths(m));
  divideColumns(m, len);
  return len;
}

Eigen::RowVectorXd stdevNormalizeMatrix(Eigen::MatrixXd& m) {
  Eigen::RowVectorXd sd = floored(columnStdevs(m));
  divideColumns(m, sd);
  return sd;
}

Eigen::MatrixXd multNorm(const Eigen::MatrixXd& x, const Eigen::MatrixXd& y) {
  if (x.cols() != y.rows()) throw std::invalid_argument("multNorm: sizes do not match");
  Eigen::MatrixXd p = x * y;
  ColumnNormalizeMatrix(p);
  return p;
}

Eigen::MatrixXd MMt(const Eigen::MatrixXd& m) { return m * m.transpose(); }

Eigen::RowVectorXd columnMeans(const MatrixRef& m) {
  Eigen::RowVectorXd r(m.cols());
  for (Index j = 0; j < m.cols(); ++j) r(j) = sequentialMean(m.col(j).data(), m.rows());
  return r;
}

Eigen::RowVectorXd columnMedians(const MatrixRef& m) {
  Eigen::RowVectorXd r(m.cols());
  const Index n = m.rows();
  for (Index j = 0; j < m.cols(); ++j) {
    if (n == 0) {
      r(j) = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    Eigen::VectorXd c = m.col(j);
    double* b = c.data();
    std::nth_element(b, b + n / 2, b + n, lessNanLast);
    const double upper = c(n / 2);
    r(j) = n % 2 ? upper : (*std::max_element(b, b + n / 2, lessNanLast) + upper) / 2.0;
  }
  return r;
}

Eigen::RowVectorXd columnStdevs(const MatrixRef& m) {
  Eigen::RowVectorXd r(m.cols());
  for (Index j = 0; j < m.cols(); ++j) r(j) = populationStdev(m.col(j).data(), m.rows());
  return r;
}

StateSplit splitOnGroundTruth(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, const ConditioningSettings& s) {
  const StateRows r = stateRows(X, Y, s);
  return {rowsOf(X, r.low), rowsOf(X, r.high)};
}

Eigen::RowVectorXd calcLowStateMeans(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y,
                                     const ConditioningSettings& s) {
  return stateColumnMeans(X, Y, s.lowState);
}

Eigen::RowVectorXd calcCenterVector(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y,
                                    const ConditioningSettings& s) {
  if (!s.meanOfMeans) return columnMeans(X);
  return (stateColumnMeans(X, Y, s.lowState) + stateColumnMeans(X, Y, s.highState)) / 2.0;
}

std::vector<Eigen::Index> replaceFeature(Eigen::Index i, const std::vector<bool>& el, int K) {
  if (i < 0 || i >= static_cast<Index>(el.size())) throw std::out_of_range("replaceFeature: row outside the column");
  if (K < 0) throw std::invalid_argument("replaceFeature: negative replacement count");
  const Index b = std::count(el.begin(), el.begin() + i, true);
  return replacementRows(i, b, el, K);
}

void smoothInPlace(Eigen::MatrixXd& X, const Eigen::VectorXd& Y, const ConditioningSettings& s) {
  if (s.smoothingLen < 1) throw std::invalid_argument("the pre-training smoothing length must be at least 1");
  if (X.rows() != Y.size()) throw std::invalid_argument("smoother: data and ground truth differ in row count");
  const Index n = X.rows();
  if (n == 0 || s.smoothingLen == 1) return;

  // Which source rows (in ring-slot order) each output row averages; an empty list copies.
  const Index len = s.smoothingLen;
  std::vector<Index> ring(static_cast<std::size_t>(len), 0);
  std::vector<Index> start(static_cast<std::size_t>(n) + 1, 0);
  std::vector<Index> sources;
  double cur = Y(0);
  double other = cur == s.lowState ? s.highState : s.lowState;
  Index pos = 0;
  bool full = false;
  for (Index i = 0; i < n; ++i) {
    start[static_cast<std::size_t>(i)] = static_cast<Index>(sources.size());
    if (Y(i) == cur) {
      ring[static_cast<std::size_t>(pos)] = i;
      if (++pos == len) {
        pos = 0;
        full = true;
      }
      const Index count = full ? len : pos;
      for (Index k = 0; k < count; ++k) sources.push_back(ring[static_cast<std::size_t>(k)]);
    } else if (Y(i) == other) {
      std::swap(cur, other);
      ring[0] = i;
      pos = 1;
      full = false;
    }
  }
  start[static_cast<std::size_t>(n)] = static_cast<Index>(sources.size());

  // Sources never lie below their output row, so one column copy keeps the inputs.
  std::vector<double> original(static_cast<std::size_t>(n));
  for (Index j = 0; j < X.cols(); ++j) {
    double* col = X.col(j).data();
    std::copy(col, col + n, original.begin());
    for (Index i = 0; i < n; ++i) {
      const Index b = start[static_cast<std::size_t>(i)], e = start[static_cast<std::size_t>(i) + 1];
      if (b == e) continue;
      double sum = 0.0;
      for (Index k = b; k < e; ++k) sum += original[static_cast<std::size_t>(sources[static_cast<std::size_t>(k)])];
      col[i] = sum / static_cast<double>(e - b);
    }
  }
}

Eigen::MatrixXd smoother(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, const ConditioningSettings& s) {
  Eigen::MatrixXd out = X;
  smoothInPlace(out, Y, s);
  return out;
}

CompressionLimits compressionLimits(Eigen::Index rows, double lf) {
  CompressionLimits c;
  if (rows <= 0) return c;
  const double raw = std::round(static_cast<double>(rows) * (1.0 - lf / 100.0) / 2.0);
  // A limit factor far below 0 would put the ranks outside the column.
  c.low = std::isfinite(raw) ? static_cast<Index>(std::clamp(raw, 0.0, static_cast<double>(rows - 1))) : 0;
  c.high = std::clamp<Index>(rows - c.low - 1, 0, rows - 1);
  return c;
}

void compressInPlace(Eigen::Ref<Eigen::MatrixXd> m, double lf, const ConditioningSettings& s) {
  if (!(lf <= 100.0) || m.rows() == 0) return;
  const Index n = m.rows();
  const CompressionLimits lim = compressionLimits(n, lf);
  const int K = std::max(s.nReplaceAvg, 0);
  std::vector<bool> mask(static_cast<std::size_t>(n));
  for (Index j = 0; j < m.cols(); ++j) {
    if (K == 0) {
      // Clipping needs only two order statistics.
      Eigen::VectorXd S = m.col(j);
      double* b = S.data();
      std::nth_element(b, b + lim.high, b + n, lessNanLast);
      const double hi = S(lim.high);
      // The values up to rank high now come first (all of them when low lies beyond high).
      std::nth_element(b, b + lim.low, b + (lim.low <= lim.high ? lim.high + 1 : n), lessNanLast);
      const double lo = S(lim.low);
      for (Index i = 0; i < n; ++i) {
        if (m(i, j) > hi) m(i, j) = hi;
        if (m(i, j) < lo) m(i, j) = lo;
      }
      continue;
    }
    const Index cnt = lim.high - lim.low;
    if (cnt <= 0) continue;  // no values between the ranks: no limits to test
    // The sorted values from rank low to rank high - 1, as a set: two selections.
    Eigen::VectorXd S = m.col(j);
    double* b = S.data();
    std::nth_element(b, b + lim.high, b + n, lessNanLast);
    std::nth_element(b, b + lim.low, b + lim.high, lessNanLast);
    const double mean = sequentialMean(b + lim.low, cnt);
    const double sd = populationStdev(b + lim.low, cnt);
    const double upper = mean + s.SDlimit * sd, lower = mean - s.SDlimit * sd;
    for (Index i = 0; i < n; ++i) mask[static_cast<std::size_t>(i)] = m(i, j) > upper || m(i, j) < lower;
    Index above = 0;
    for (Index i = 0; i < n; ++i) {
      if (!mask[static_cast<std::size_t>(i)]) continue;
      const std::vector<Index> rows = replacementRows(i, above, mask, K);
      ++above;
      if (rows.empty()) continue;  // nothing within limits in this column
      double sum = 0.0;
      for (Index r : rows) sum += m(r, j);
      m(i, j) = sum / static_cast<double>(rows.size());
    }
  }
}

Eigen::MatrixXd compression(Eigen::MatrixXd m, double lf, const ConditioningSettings& s) {
  compressInPlace(m, lf, s);
  return m;
}

StateDepCompressed stateDepCompression(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, double lf,
                                       const std::string& filename, const ConditioningSettings& s) {
  const StateRows rows = stateRows(X, Y, s);
  std::vector<Index> order = rows.low;
  order.insert(order.end(), rows.high.begin(), rows.high.end());
  const Index nl = static_cast<Index>(rows.low.size());
  StateDepCompressed r;
  r.X = rowsOf(X, order);
  r.nLow = nl;
  compressInPlace(r.X.topRows(nl), lf, s);
  compressInPlace(r.X.bottomRows(r.X.rows() - nl), lf, s);
  r.Y.resize(r.X.rows());
  r.Y.head(nl).setConstant(s.lowState);
  r.Y.tail(r.X.rows() - nl).setConstant(s.highState);
  if (!filename.empty()) writeNormalizedData2CSVFile(filename, r.X, r.Y);
  return r;
}

Normalized stateDependantVarnNormalization(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y,
                                           double limitFactor, const std::string& cfn,
                                           const ConditioningSettings& s) {
  StateDepCompressed c = stateDepCompression(X, Y, limitFactor, cfn, s);
  smoothInPlace(c.X, c.Y, s);
  return centreAndScale(std::move(c.X), std::move(c.Y), NormKind::length, s);
}

Normalized stateDependantTobelNormalization(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y,
                                            double limitFactor, const std::string& cfn,
                                            const ConditioningSettings& s) {
  StateDepCompressed c = stateDepCompression(X, Y, limitFactor, cfn, s);
  smoothInPlace(c.X, c.Y, s);
  return centreAndScale(std::move(c.X), std::move(c.Y), NormKind::stdev, s);
}

// The state statistics come from the compressed parts before the smoother runs.
Normalized meansNormalization(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, double limitFactor,
                              const std::string& cfn, const ConditioningSettings& s) {
  StateDepCompressed c = stateDepCompression(X, Y, limitFactor, cfn, s);
  const Eigen::RowVectorXd ml = columnMeans(c.low()), mh = columnMeans(c.high());
  smoothInPlace(c.X, c.Y, s);
  return withVectors(std::move(c.X), std::move(c.Y), (ml + mh) / 2.0, (ml - mh).cwiseAbs());
}

Normalized medianNormalization(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, double limitFactor,
                               const std::string& cfn, const ConditioningSettings& s) {
  StateDepCompressed c = stateDepCompression(X, Y, limitFactor, cfn, s);
  const Eigen::RowVectorXd ml = columnMedians(c.low()), mh = columnMedians(c.high());
  smoothInPlace(c.X, c.Y, s);
  return withVectors(std::move(c.X), std::move(c.Y), (ml + mh) / 2.0, (ml - mh).cwiseAbs());
}

Normalized stateDepStDevNormalization(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y,
                                      double limitFactor, const std::string& cfn,
                                      const ConditioningSettings& s) {
  StateDepCompressed c = stateDepCompression(X, Y, limitFactor, cfn, s);
  const Eigen::RowVectorXd nv = (columnStdevs(c.low()) + columnStdevs(c.high())) / 2.0;
  smoothInPlace(c.X, c.Y, s);
  Eigen::RowVectorXd cv = calcCenterVector(c.X, c.Y, s);
  return withVectors(std::move(c.X), std::move(c.Y), std::move(cv), nv);
}

bool isStateDependentMode(const std::string& mode) {
  return mode == "stateDependantVarn" || mode == "stateDependantTobel" || mode == "means" || mode == "median" ||
         mode == "stateStDev";
}

Normalized normalizeByMode(const std::string& mode, const Eigen::MatrixXd& X, const Eigen::VectorXd& Y,
                           double limitFactor, const std::string& cfn, const ConditioningSettings& s) {
  if (X.rows() != Y.size()) throw std::invalid_argument("normalization: data and ground truth differ in row count");
  if (mode == "varn") {
    Eigen::MatrixXd Xs = compression(X, limitFactor, s);
    smoothInPlace(Xs, Y, s);
    return centreAndScale(std::move(Xs), Y, NormKind::length, s);
  }
  if (mode == "tobel") return centreAndScale(compression(X, limitFactor, s), Y, NormKind::stdev, s);
  if (mode == "stateDependantVarn") return stateDependantVarnNormalization(X, Y, limitFactor, cfn, s);
  if (mode == "stateDependantTobel") return stateDependantTobelNormalization(X, Y, limitFactor, cfn, s);
  if (mode == "means") return meansNormalization(X, Y, limitFactor, cfn, s);
  if (mode == "median") return medianNormalization(X, Y, limitFactor, cfn, s);
  if (mode == "stateStDev") return stateDepStDevNormalization(X, Y, limitFactor, cfn, s);
  Eigen::MatrixXd Xs = smoother(X, Y, s);
  Eigen::RowVectorXd cv = calcCenterVector(Xs, Y, s);
  return withVectors(std::move(Xs), Y, std::move(cv), Eigen::RowVectorXd::Ones(X.cols()));
}

}  // namespace nimbrel
