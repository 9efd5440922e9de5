#pragma once
// Conditioning and normalization of a training matrix before the PLS: compression of
// outlying values, the state-run smoother, the centre vector and the eight modes.
// Rows are epochs, columns selected features; the ground truth is one value per row.
#include <Eigen/Dense>

#include <string>
#include <vector>

namespace nimbrel {

// The builder settings these helpers read (`pls` holds them and hands a copy down).
struct ConditioningSettings {
  int smoothingLen = 1;     // state-run moving average length, at least 1
  double lowState = -1.0;   // ground-truth value of the low state
  double highState = 1.0;   // ground-truth value of the high state
  int nReplaceAvg = 0;      // 0: clip out-of-limit values; K > 0: replace by a K-row average
  double SDlimit = 4.0;     // standard-deviation factor of the replacement limits
  bool meanOfMeans = false; // centre at the midpoint of the two state means
};

// Every normalising divisor below this becomes this.
inline constexpr double minNorm = 1e-24;
inline double floorNorm(double v) { return v < minNorm ? minNorm : v; }

// Subtracts each column's mean in place; returns the means.
Eigen::RowVectorXd ColumnCenterMatrix(Eigen::MatrixXd& m);
// Subtracts the mean of all elements in place; returns it.
double CenterMatrix(Eigen::MatrixXd& m);
// Divides each column by its Euclidean length (floored); returns the floored lengths.
Eigen::RowVectorXd ColumnNormalizeMatrix(Eigen::MatrixXd& m);
// Divides each column by its population standard deviation (floored); returns them.
Eigen::RowVectorXd stdevNormalizeMatrix(Eigen::MatrixXd& m);
// x times y with every column scaled to unit length (length floored).
Eigen::MatrixXd multNorm(const Eigen::MatrixXd& x, const Eigen::MatrixXd& y);
// m times m-transposed.
Eigen::MatrixXd MMt(const Eigen::MatrixXd& m);

// Column means, medians and population standard deviations (no flooring).
using MatrixRef = Eigen::Ref<const Eigen::MatrixXd>;
Eigen::RowVectorXd columnMeans(const MatrixRef& m);
Eigen::RowVectorXd columnMedians(const MatrixRef& m);
Eigen::RowVectorXd columnStdevs(const MatrixRef& m);

struct StateSplit {
  Eigen::MatrixXd low;   // rows whose ground truth is the low state, in row order
  Eigen::MatrixXd high;  // rows of the high state, in row order
};
// Rows of any other value are dropped. Row counts that differ are reported on standard
// output and only the rows both have are used.
StateSplit splitOnGroundTruth(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y,
                              const ConditioningSettings& s = {});

Eigen::RowVectorXd calcLowStateMeans(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y,
                                     const ConditioningSettings& s = {});
// Column means of all rows, or with meanOfMeans the midpoint of the two state means.
Eigen::RowVectorXd calcCenterVector(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y,
                                    const ConditioningSettings& s = {});

// The K rows whose average replaces the out-of-limit value in row i of a column with
// out-of-limit mask `el`. Never names a row outside the column: when the chosen direction
// runs out of rows the search goes on in the other one, and a column with fewer than K
// usable rows yields all of them.
std::vector<Eigen::Index> replaceFeature(Eigen::Index i, const std::vector<bool>& el, int K);

// Which rows the state-run moving average takes for each row of a column, worked out
// once from the ground truth and applied to every column.
class SmoothingPlan {
 public:
  SmoothingPlan() = default;  // leaves every column as it is
  // Throws std::invalid_argument for smoothingLen < 1.
  SmoothingPlan(const Eigen::VectorXd& Y, const ConditioningSettings& s);
  // Smooths one column of Y.size() values in place; `scratch` holds a copy of it.
  void apply(double* col, std::vector<double>& scratch) const;

 private:
  Eigen::Index rows_ = 0;
  std::vector<Eigen::Index> start_;    // per row, its first entry in sources_; empty: no smoothing
  std::vector<Eigen::Index> sources_;  // the rows averaged, in ring-slot order
};

// The state-run moving average; throws std::invalid_argument for smoothingLen < 1.
Eigen::MatrixXd smoother(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y,
                         const ConditioningSettings& s);
// The same, replacing X's rows.
void smoothInPlace(Eigen::MatrixXd& X, const Eigen::VectorXd& Y, const ConditioningSettings& s);

// The rank positions of compression for a column of `rows` values kept at `lf` percent.
struct CompressionLimits {
  Eigen::Index low = 0;
  Eigen::Index high = 0;
};
CompressionLimits compressionLimits(Eigen::Index rows, double lf);

// Working space of compressColumn, kept from column to column.
struct CompressionScratch {
  std::vector<double> sorted;
  std::vector<double> large;
  std::vector<bool> mask;
};
// Compression of one column of n values, in place.
void compressColumn(double* col, Eigen::Index n, double lf, const ConditioningSettings& s, CompressionScratch& w);

// Percentile clipping (nReplaceAvg 0) or replacement of out-of-limit values. A limit
// factor above 100 (or not a number) returns the matrix unchanged.
Eigen::MatrixXd compression(Eigen::MatrixXd m, double lf, const ConditioningSettings& s);
// The same on the caller's rows, in place.
void compressInPlace(Eigen::Ref<Eigen::MatrixXd> m, double lf, const ConditioningSettings& s);

struct StateDepCompressed {
  Eigen::MatrixXd X;     // compressed low rows above compressed high rows
  Eigen::VectorXd Y;     // lowState per low row, then highState per high row
  Eigen::Index nLow = 0;
  // The compressed parts, as views of X.
  auto low() const { return X.topRows(nLow); }
  auto high() const { return X.bottomRows(X.rows() - nLow); }
};
// Compression per state; with a file name the re-stacked rows go to that CSV file.
StateDepCompressed stateDepCompression(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, double lf,
                                       const std::string& filename, const ConditioningSettings& s);

struct Normalized {
  Eigen::RowVectorXd centerVector;
  Eigen::RowVectorXd normVector;
  Eigen::MatrixXd X;  // conditioned, centred and scaled
  Eigen::VectorXd Y;  // re-stacked low first in the state-dependent modes
};

// The five state-dependent modes; `cfn` is the compressed-data file name or empty.
Normalized stateDependantVarnNormalization(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y,
                                           double limitFactor, const std::string& cfn,
                                           const ConditioningSettings& s);
Normalized stateDependantTobelNormalization(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y,
                                            double limitFactor, const std::string& cfn,
                                            const ConditioningSettings& s);
Normalized meansNormalization(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, double limitFactor,
                              const std::string& cfn, const ConditioningSettings& s);
Normalized medianNormalization(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, double limitFactor,
                               const std::string& cfn, const ConditioningSettings& s);
Normalized stateDepStDevNormalization(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y,
                                      double limitFactor, const std::string& cfn,
                                      const ConditioningSettings& s);

// Normalization by the text of `mvnpdfNormalize`: "varn", "tobel", "stateDependantVarn",
// "stateDependantTobel", "means", "median", "stateStDev"; any other text is the plain
// mode (smoother only, norm vector of ones).
Normalized normalizeByMode(const std::string& mode, const Eigen::MatrixXd& X, const Eigen::VectorXd& Y,
                           double limitFactor, const std::string& cfn, const ConditioningSettings& s);
// The same on rows the caller hands over: they are conditioned, centred and scaled where
// they lie, column by column in one pass. With `lowMeans`, it also receives the column
// means of the low-state rows as handed over.
Normalized normalizeByMode(const std::string& mode, Eigen::MatrixXd&& X, const Eigen::VectorXd& Y,
                           double limitFactor, const std::string& cfn, const ConditioningSettings& s,
                           Eigen::RowVectorXd* lowMeans = nullptr);
// True for the modes that re-stack the rows low state first.
bool isStateDependentMode(const std::string& mode);

}  // namespace nimbrel
