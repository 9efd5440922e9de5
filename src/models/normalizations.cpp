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

// Ascending with not-a-number values last: a strict weak ordering even for NaN. A type of
// its own, so that the selections inline it.
struct LessNanLast {
  bool operator()(double a, double b) const { return a < b || (!std::isnan(a) && std::isnan(b)); }
};
constexpr LessNanLast lessNanLast;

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

// The median of n > 0 values (the mean of the two middle ones for an even count).
double medianOf(const double* v, Index n, std::vector<double>& scratch) {
  scratch.assign(v, v + n);
  double* b = scratch.data();
  std::nth_element(b, b + n / 2, b + n, lessNanLast);
  const double upper = b[n / 2];
  return n % 2 ? upper : (*std::max_element(b, b + n / 2, lessNanLast) + upper) / 2.0;
}

// The mean of the values whose ground truth is `state`.
double stateMean(const double* col, const Eigen::VectorXd& Y, Index n, double state) {
  Index count = 0;
  for (Index i = 0; i < n; ++i) count += Y(i) == state;
  double sum = 0.0;
  for (Index i = 0; i < n; ++i)
    if (Y(i) == state) sum += col[i];
  return sum / static_cast<double>(count);
}

// The values of rank low and rank high of a column (ascending, not-a-number last).
// Near the ends, as compression mostly asks, one pass keeps the few smallest and largest
// values in two heaps; elsewhere two selections. Only the values matter, and equal
// values are the same number, except 0 and -0: a zero limit is taken by selection as
// ever, so that its sign stays the one the selections give.
std::pair<double, double> clipLimits(const double* col, Index n, const CompressionLimits& lim,
                                     CompressionScratch& w) {
  const Index kLow = lim.low + 1, kHigh = n - lim.high;
  if (kLow <= n / 8 && kHigh <= n / 8 && kLow > 0 && kHigh > 0) {
    std::vector<double>& small = w.sorted;  // max-heap of the kLow smallest
    std::vector<double>& large = w.large;   // min-heap of the kHigh largest
    small.assign(col, col + kLow);
    large.assign(col, col + kHigh);
    const auto greater = [](double a, double b) { return lessNanLast(b, a); };
    std::make_heap(small.begin(), small.end(), lessNanLast);
    std::make_heap(large.begin(), large.end(), greater);
    for (Index i = kLow; i < n; ++i)
      if (lessNanLast(col[i], small.front())) {
        std::pop_heap(small.begin(), small.end(), lessNanLast);
        small.back() = col[i];
        std::push_heap(small.begin(), small.end(), lessNanLast);
      }
    for (Index i = kHigh; i < n; ++i)
      if (lessNanLast(large.front(), col[i])) {
        std::pop_heap(large.begin(), large.end(), greater);
        large.back() = col[i];
        std::push_heap(large.begin(), large.end(), greater);
      }
    const double lo = small.front(), hi = large.front();
    if (lo != 0.0 && hi != 0.0) return {lo, hi};
  }
  w.sorted.assign(col, col + n);
  double* b = w.sorted.data();
  std::nth_element(b, b + lim.high, b + n, lessNanLast);
  const double hi = b[lim.high];
  // The values up to rank high now come first (all of them when low lies beyond high).
  std::nth_element(b, b + lim.low, b + (lim.low <= lim.high ? lim.high + 1 : n), lessNanLast);
  return {b[lim.low], hi};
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

// Column means of the rows whose ground truth is `state`, without copying them out.
Eigen::RowVectorXd stateColumnMeans(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, double state) {
  const Index n = std::min<Index>(X.rows(), Y.size());
  Eigen::RowVectorXd r(X.cols());
  for (Index j = 0; j < X.cols(); ++j) r(j) = stateMean(X.col(j).data(), Y, n, state);
  return r;
}

// Gathers rows column by column: copying whole rows of a column-major matrix would
// stride through memory once per element.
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

// What a mode does to each column, in this order: re-stack the rows low state first,
// compress (all rows, or each state's part), smooth, centre, scale.
enum class Centre { columnMean, midpointOfMeans, midpointOfMedians };
enum class Scale { none, length, stdev, meanDifference, medianDifference, meanOfStdevs };
struct ModePlan {
  bool stateDependent = false;
  bool compress = true;
  bool smooth = true;
  Centre centre = Centre::columnMean;
  Scale scale = Scale::none;
};

ModePlan planOf(const std::string& mode) {
  if (mode == "varn") return {false, true, true, Centre::columnMean, Scale::length};
  if (mode == "tobel") return {false, true, false, Centre::columnMean, Scale::stdev};
  if (mode == "stateDependantVarn") return {true, true, true, Centre::columnMean, Scale::length};
  if (mode == "stateDependantTobel") return {true, true, true, Centre::columnMean, Scale::stdev};
  if (mode == "means") return {true, true, true, Centre::midpointOfMeans, Scale::meanDifference};
  if (mode == "median") return {true, true, true, Centre::midpointOfMedians, Scale::medianDifference};
  if (mode == "stateStDev") return {true, true, true, Centre::columnMean, Scale::meanOfStdevs};
  return {false, false, true, Centre::columnMean, Scale::none};
}

// Every step of a mode works on one column at a time, so the whole normalization is one
// pass over the matrix with each column in cache: the rows the caller hands over are
// conditioned, centred and scaled where they lie.
Normalized normalizeColumns(const ModePlan& plan, Eigen::MatrixXd X, Eigen::VectorXd Y, double lf,
                            const std::string& cfn, const ConditioningSettings& s, Eigen::RowVectorXd* lowMeans) {
  const Index n = X.rows(), N = X.cols();
  if (lowMeans) lowMeans->resize(N);

  // The state-dependent modes stack the low rows above the high rows and drop the rest;
  // with nothing dropped the new order takes the place of the old.
  std::vector<Index> order;
  Index nLow = 0;
  Eigen::MatrixXd restacked;
  if (plan.stateDependent) {
    const StateRows rows = stateRows(X, Y, s);
    order = rows.low;
    order.insert(order.end(), rows.high.begin(), rows.high.end());
    nLow = static_cast<Index>(rows.low.size());
  }
  const Index m = plan.stateDependent ? static_cast<Index>(order.size()) : n;
  const bool separate = m != n;
  if (separate) restacked.resize(m, N);
  Eigen::MatrixXd& out = separate ? restacked : X;
  Eigen::VectorXd Yout;
  if (plan.stateDependent) {
    Yout.resize(m);
    Yout.head(nLow).setConstant(s.lowState);
    Yout.tail(m - nLow).setConstant(s.highState);
  }
  const Eigen::VectorXd& Ynow = plan.stateDependent ? Yout : Y;
  Eigen::MatrixXd compressed;  // kept for the compressed-data file only
  if (!cfn.empty() && plan.stateDependent) compressed.resize(m, N);

  const SmoothingPlan smoothing = plan.smooth ? SmoothingPlan(Ynow, s) : SmoothingPlan();
  Normalized r;
  r.centerVector.resize(N);
  r.normVector.resize(N);
  CompressionScratch cs;
  std::vector<double> scratch;
  for (Index j = 0; j < N; ++j) {
    double* src = X.col(j).data();
    if (lowMeans) (*lowMeans)(j) = stateMean(src, Y, n, s.lowState);
    double* col = out.col(j).data();
    if (plan.stateDependent) {
      scratch.resize(static_cast<std::size_t>(m));
      for (Index k = 0; k < m; ++k) scratch[static_cast<std::size_t>(k)] = src[order[static_cast<std::size_t>(k)]];
      std::copy(scratch.begin(), scratch.end(), col);
    }
    if (plan.compress) {
      if (plan.stateDependent) {
        compressColumn(col, nLow, lf, s, cs);
        compressColumn(col + nLow, m - nLow, lf, s, cs);
      } else {
        compressColumn(col, m, lf, s, cs);
      }
    }
    if (compressed.size()) std::copy(col, col + m, compressed.col(j).data());

    // State statistics of the compressed parts, before smoothing.
    double low = 0.0, high = 0.0;
    if (plan.centre == Centre::midpointOfMeans) {
      low = sequentialMean(col, nLow);
      high = sequentialMean(col + nLow, m - nLow);
    } else if (plan.centre == Centre::midpointOfMedians) {
      low = nLow ? medianOf(col, nLow, scratch) : std::numeric_limits<double>::quiet_NaN();
      high = m - nLow ? medianOf(col + nLow, m - nLow, scratch) : std::numeric_limits<double>::quiet_NaN();
    } else if (plan.scale == Scale::meanOfStdevs) {
      low = populationStdev(col, nLow);
      high = populationStdev(col + nLow, m - nLow);
    }
    smoothing.apply(col, scratch);

    double cv;
    if (plan.centre != Centre::columnMean)
      cv = (low + high) / 2.0;
    else if (!s.meanOfMeans)
      cv = sequentialMean(col, m);
    else
      cv = (stateMean(col, Ynow, m, s.lowState) + stateMean(col, Ynow, m, s.highState)) / 2.0;
    for (Index i = 0; i < m; ++i) col[i] -= cv;

    double nv = 1.0;
    switch (plan.scale) {
      case Scale::none: break;
      case Scale::length: nv = std::sqrt(out.col(j).squaredNorm()); break;
      case Scale::stdev: nv = populationStdev(col, m); break;
      case Scale::meanDifference:
      case Scale::medianDifference: nv = std::abs(low - high); break;
      case Scale::meanOfStdevs: nv = (low + high) / 2.0; break;
    }
    nv = floorNorm(nv);
    for (Index i = 0; i < m; ++i) col[i] /= nv;
    r.centerVector(j) = cv;
    r.normVector(j) = nv;
  }
  if (compressed.size()) writeNormalizedData2CSVFile(cfn, compressed, Yout);
  r.X = std::move(out);
  r.Y = plan.stateDependent ? std::move(Yout) : std::move(Y);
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
  std::vector<double> scratch;
  for (Index j = 0; j < m.cols(); ++j) {
    if (n == 0) {
      r(j) = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    r(j) = medianOf(m.col(j).data(), n, scratch);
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
  if (X.rows() != Y.size()) throw std::invalid_argument("smoother: data and ground truth differ in row count");
  const SmoothingPlan plan(Y, s);
  std::vector<double> scratch;
  for (Index j = 0; j < X.cols(); ++j) plan.apply(X.col(j).data(), scratch);
}

SmoothingPlan::SmoothingPlan(const Eigen::VectorXd& Y, const ConditioningSettings& s) {
  if (s.smoothingLen < 1) throw std::invalid_argument("the pre-training smoothing length must be at least 1");
  const Index n = Y.size();
  rows_ = n;
  if (n == 0 || s.smoothingLen == 1) return;

  // Which source rows (in ring-slot order) each output row averages; an empty list copies.
  const Index len = s.smoothingLen;
  std::vector<Index> ring(static_cast<std::size_t>(len), 0);
  start_.assign(static_cast<std::size_t>(n) + 1, 0);
  double cur = Y(0);
  double other = cur == s.lowState ? s.highState : s.lowState;
  Index pos = 0;
  bool full = false;
  for (Index i = 0; i < n; ++i) {
    start_[static_cast<std::size_t>(i)] = static_cast<Index>(sources_.size());
    if (Y(i) == cur) {
      ring[static_cast<std::size_t>(pos)] = i;
      if (++pos == len) {
        pos = 0;
        full = true;
      }
      const Index count = full ? len : pos;
      for (Index k = 0; k < count; ++k) sources_.push_back(ring[static_cast<std::size_t>(k)]);
    } else if (Y(i) == other) {
      std::swap(cur, other);
      ring[0] = i;
      pos = 1;
      full = false;
    }
  }
  start_[static_cast<std::size_t>(n)] = static_cast<Index>(sources_.size());
}

void SmoothingPlan::apply(double* col, std::vector<double>& scratch) const {
  if (start_.empty()) return;
  // Sources never lie below their output row, so one column copy keeps the inputs.
  const Index n = rows_;
  scratch.assign(col, col + n);
  for (Index i = 0; i < n; ++i) {
    const Index b = start_[static_cast<std::size_t>(i)], e = start_[static_cast<std::size_t>(i) + 1];
    if (b == e) continue;
    double sum = 0.0;
    for (Index k = b; k < e; ++k) sum += scratch[static_cast<std::size_t>(sources_[static_cast<std::size_t>(k)])];
    col[i] = sum / static_cast<double>(e - b);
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

void compressColumn(double* col, Eigen::Index n, double lf, const ConditioningSettings& s, CompressionScratch& w) {
  if (!(lf <= 100.0) || n == 0) return;
  const CompressionLimits lim = compressionLimits(n, lf);
  const int K = std::max(s.nReplaceAvg, 0);
  if (K == 0) {
    // Clipping needs only two order statistics.
    auto [lo, hi] = clipLimits(col, n, lim, w);
    for (Index i = 0; i < n; ++i) {
      if (col[i] > hi) col[i] = hi;
      if (col[i] < lo) col[i] = lo;
    }
    return;
  }
  const Index cnt = lim.high - lim.low;
  if (cnt <= 0) return;  // no values between the ranks: no limits to test
  // The sorted values from rank low to rank high - 1, as a set: two selections.
  w.sorted.assign(col, col + n);
  double* b = w.sorted.data();
  std::nth_element(b, b + lim.high, b + n, lessNanLast);
  std::nth_element(b, b + lim.low, b + lim.high, lessNanLast);
  const double mean = sequentialMean(b + lim.low, cnt);
  const double sd = populationStdev(b + lim.low, cnt);
  const double upper = mean + s.SDlimit * sd, lower = mean - s.SDlimit * sd;
  w.mask.resize(static_cast<std::size_t>(n));
  for (Index i = 0; i < n; ++i) w.mask[static_cast<std::size_t>(i)] = col[i] > upper || col[i] < lower;
  Index above = 0;
  for (Index i = 0; i < n; ++i) {
    if (!w.mask[static_cast<std::size_t>(i)]) continue;
    const std::vector<Index> rows = replacementRows(i, above, w.mask, K);
    ++above;
    if (rows.empty()) continue;  // nothing within limits in this column
    double sum = 0.0;
    for (Index r : rows) sum += col[r];
    col[i] = sum / static_cast<double>(rows.size());
  }
}

void compressInPlace(Eigen::Ref<Eigen::MatrixXd> m, double lf, const ConditioningSettings& s) {
  CompressionScratch w;
  for (Index j = 0; j < m.cols(); ++j) compressColumn(m.col(j).data(), m.rows(), lf, s, w);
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
  return normalizeByMode("stateDependantVarn", Eigen::MatrixXd(X), Y, limitFactor, cfn, s);
}

Normalized stateDependantTobelNormalization(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y,
                                            double limitFactor, const std::string& cfn,
                                            const ConditioningSettings& s) {
  return normalizeByMode("stateDependantTobel", Eigen::MatrixXd(X), Y, limitFactor, cfn, s);
}

Normalized meansNormalization(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, double limitFactor,
                              const std::string& cfn, const ConditioningSettings& s) {
  return normalizeByMode("means", Eigen::MatrixXd(X), Y, limitFactor, cfn, s);
}

Normalized medianNormalization(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, double limitFactor,
                               const std::string& cfn, const ConditioningSettings& s) {
  return normalizeByMode("median", Eigen::MatrixXd(X), Y, limitFactor, cfn, s);
}

Normalized stateDepStDevNormalization(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y,
                                      double limitFactor, const std::string& cfn,
                                      const ConditioningSettings& s) {
  return normalizeByMode("stateStDev", Eigen::MatrixXd(X), Y, limitFactor, cfn, s);
}

bool isStateDependentMode(const std::string& mode) { return planOf(mode).stateDependent; }

Normalized normalizeByMode(const std::string& mode, const Eigen::MatrixXd& X, const Eigen::VectorXd& Y,
                           double limitFactor, const std::string& cfn, const ConditioningSettings& s) {
  return normalizeByMode(mode, Eigen::MatrixXd(X), Y, limitFactor, cfn, s);
}

Normalized normalizeByMode(const std::string& mode, Eigen::MatrixXd&& X, const Eigen::VectorXd& Y,
                           double limitFactor, const std::string& cfn, const ConditioningSettings& s,
                           Eigen::RowVectorXd* lowMeans) {
  if (X.rows() != Y.size()) throw std::invalid_argument("normalization: data and ground truth differ in row count");
  return normalizeColumns(planOf(mode), std::move(X), Y, limitFactor, cfn, s, lowMeans);
}

}  // namespace nimbrel
