/*
 * Fits three models from a feature matrix and its labels: kernel PLS with a Gaussian kernel, a
 * two-component PLS regression that takes several output columns, and the state means and pooled
 * covariance for LDA. Both PLS fits follow one scheme: refine the scores t and u in turn until
 * their dot product settles, then take t's share out of the data before the next component. The
 * regression model is also saved as text, and its reader checks the line layout against the header
 * counts before it fills any matrix.
 */
#include "models/altBuilders.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "config/fileUtil.h"
#include "config/numtext.h"
#include "models/modelVectorFiles.h"
#include "config/textUtil.h"

namespace nimbrel {
namespace {

using Eigen::Index;

void unitLength(Eigen::VectorXd& v) { v /= floorNorm(v.norm()); }

// Squared distances between all pairs of rows.
Eigen::MatrixXd squaredDistances(const Eigen::MatrixXd& X) {
  const Index n = X.rows();
  const Eigen::VectorXd sq = X.rowwise().squaredNorm();
  // Uses |a|² + |b|² - 2ab: rows (1,2) and (4,6) give 5 + 52 - 2·16 = 25.
  Eigen::MatrixXd D = -2.0 * (X * X.transpose());
  D.colwise() += sq;
  D.rowwise() += sq.transpose();
  for (Index j = 0; j < n; ++j) {
    for (Index i = 0; i < n; ++i)
      if (D(i, j) < 0.0) D(i, j) = 0.0;  // rounding of the expanded square
    // An exact zero here makes the kernel's diagonal exactly exp(0) = 1.
    D(j, j) = 0.0;
  }
  return D;
}

// The leading spaces are what separates the values; readBplsModel splits on whitespace.
std::string bplsValue(double v) { return "  " + formatE(v, 15); }

template <class V>
std::string bplsLine(const V& v) {
  std::string line;
  for (Index k = 0; k < v.size(); ++k) line += bplsValue(v(k));
  return line + "\n";
}

std::vector<std::string> splitWhite(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string tok;
  while (in >> tok) out.push_back(tok);
  return out;
}

}  // namespace

// Centres the kernel in feature space: each entry loses its column and row mean and regains the
// grand mean, so rows and columns sum to zero. The 2x2 identity has all means 0.5, so 1 becomes
// 0.5 and 0 becomes -0.5. All means are taken from the untouched K; an empty kernel returns before
// the division by n.
Eigen::MatrixXd centralizeGram(const Eigen::MatrixXd& K) {
  if (K.rows() != K.cols()) throw std::invalid_argument("centralizeGram: the kernel must be square");
  const Index n = K.rows();
  if (n == 0) return K;
  const double inv = 1.0 / static_cast<double>(n);
  const Eigen::RowVectorXd colMean = K.colwise().sum() * inv;
  const Eigen::VectorXd rowMean = K.rowwise().sum() * inv;
  const double grand = K.sum() * inv * inv;
  Eigen::MatrixXd Kc = K;
  Kc.rowwise() -= colMean;
  Kc.colwise() -= rowMean;
  Kc.array() += grand;
  return Kc;
}

KplsModel generateKPLSVectors(pls& builder, const Eigen::MatrixXd& X, const Eigen::VectorXd& Y,
                              const std::string& filename, int nLVs, const std::string& norm, double lf, bool normOut,
                              bool LVSout, bool compressedOut, long long meanOfMeans, double sigmaMult) {
  // Set before normalizeForBuild runs, and left set on the caller's builder afterwards.
  builder.meanOfMeans = meanOfMeans != 0;
  if (nLVs < 1) throw plsError("the number of latent vectors must be at least 1");
  Normalized nz = builder.normalizeForBuild(X, Y, filename, norm, lf, normOut, compressedOut);
  const Index n = nz.X.rows();

  KplsModel r;
  // The kernel width grows with the feature count: 10 features and a sigmaMult of 0.5 give 5, so
  // distances are divided by 2·5² = 50.
  r.sigma = static_cast<double>(nz.X.cols()) * sigmaMult;
  const Eigen::MatrixXd D = squaredDistances(nz.X);
  if (builder.KernelDiffsOut) writeNormalizedData2CSVFile(filename + "ExpKernelDiffs.csv", D);
  r.K = (-D / (2.0 * r.sigma * r.sigma)).array().exp().matrix();
  // Only this centred copy is deflated below; the weights and the latent vector output need r.K as
  // it was.
  Eigen::MatrixXd Kc = centralizeGram(r.K);

  Eigen::VectorXd y = nz.Y;
  Eigen::MatrixXd U(n, nLVs), T(n, nLVs);
  for (int k = 0; k < nLVs; ++k) {
    // With a single label column, u is y scaled to unit length, up to sign, after each pass, so
    // newb normally repeats on the second pass and the loop ends.
    Eigen::VectorXd u = y, t;
    double oldb = 0.0, newb = 1.0;
    int iterations = 0;
    while (iterations < plsMaxIterations && std::abs(newb - oldb) > plsTolerance) {
      oldb = newb;
      t.noalias() = Kc * u;
      unitLength(t);
      const double c = y.dot(t);
      u = y * c;
      unitLength(u);
      newb = t.dot(u);
      ++iterations;
    }
    // Reaching the limit is only reported; the last t and u are still used.
    if (iterations > plsMaxIterations - 1) std::cout << "did not converge\n";
    // Kc - M Kc - Kc M + M Kc M with M = t t^T, without forming M.
    const Eigen::VectorXd a = Kc * t, b = Kc.transpose() * t;
    // a, b and tKt must all come from Kc before the first subtraction, since the three updates
    // change it in place. M Kc is t bᵀ, Kc M is a tᵀ and M Kc M is tKt·t tᵀ.
    const double tKt = t.dot(a);
    Kc.noalias() -= t * b.transpose();
    Kc.noalias() -= a * t.transpose();
    Kc.noalias() += (tKt * t) * t.transpose();
    y -= t * t.dot(y);
    U.col(k) = u;
    T.col(k) = t;
  }
  T = -T;
  r.model.centerVector = std::move(nz.centerVector);
  r.model.normVector = std::move(nz.normVector);
  // T was negated just above, so the minus here cancels it: the weights come out as for the
  // original T, and only the statistics see the flipped scores.
  r.model.weights = -(U * pseudoInverse(T.transpose() * r.K * U));
  builder.stateStatistics(T, nz.Y, r.model);
  if (LVSout) generateLatentVectorSpaceOutput(filename + "LatentVectorSpaceData.csv", r.K, nz.Y, r.model.weights);
  return r;
}

BplsModel generateLatentVector(const std::string& dir, const Eigen::MatrixXd& Xin, const Eigen::MatrixXd& Yin,
                               const std::optional<Eigen::VectorXd>& avx, const std::optional<Eigen::VectorXd>& nx,
                               std::uint64_t seed) {
  pls::checkSizes(Xin, Yin.rows(), Yin.cols(), "array sizes not compatable");
  const Index n = Xin.rows(), N = Xin.cols();
  if ((avx && avx->size() != N) || (nx && nx->size() != N))
    throw plsError("the given feature means or norms do not match the " + std::to_string(N) + " features");
  Eigen::MatrixXd X = Xin, Y = Yin;
  BplsModel m;
  // Given means or norms are stored as they are, and X is then not centred or scaled here, so the
  // caller must pass it already prepared. Y is always centred and scaled.
  m.avx = avx ? *avx : Eigen::VectorXd(ColumnCenterMatrix(X).transpose());
  m.avy = ColumnCenterMatrix(Y);
  m.nx = nx ? *nx : Eigen::VectorXd(ColumnNormalizeMatrix(X).transpose());
  m.ny = ColumnNormalizeMatrix(Y);

  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  constexpr int nLVs = 2;
  Eigen::MatrixXd P(N, nLVs), T(n, nLVs), C(Y.cols(), nLVs);
  Eigen::MatrixXd B = Eigen::MatrixXd::Zero(nLVs, nLVs);
  for (int k = 0; k < nLVs; ++k) {
    Eigen::VectorXd u(n);
    for (Index i = 0; i < n; ++i) u(i) = uniform(rng);
    // Rebuilt for each component because X is deflated at the end of the loop.
    const Eigen::MatrixXd G = MMt(X);
    Eigen::VectorXd t = G * u;
    unitLength(t);
    Eigen::VectorXd c;
    double oldb = 0.0, newb = 1.0;
    int iterations = 0;
    while (iterations < plsMaxIterations && std::abs(newb - oldb) > plsTolerance) {
      oldb = newb;
      c = Y.transpose() * t;
      unitLength(c);
      u = Y * c;
      t = G * u;
      unitLength(t);
      newb = t.dot(u);
      if (++iterations == plsMaxIterations) std::cout << "did not converge\n";
    }
    B(k, k) = t.dot(u);
    // The loadings need X as it was when t was found, so this comes before the deflation.
    P.col(k) = X.transpose() * t;
    T.col(k) = t;
    C.col(k) = c;
    Y -= t * (t.transpose() * Y);
    X -= t * (t.transpose() * X);
  }
  // Maps centred, scaled features to centred, scaled outputs, one row per feature and one column
  // per output.
  m.Bpls = pseudoInverse(P.transpose()) * B * C.transpose();
  saveBplsModel(dir, m.Bpls, m.avx, m.avy, m.nx, m.ny);
  return m;
}

// Layout: the counts N and M, N rows of M coefficients, then feature means, output means, feature
// norms and output norms. Three features and one output give "3 1" and seven more lines.
// readBplsModel relies on this order; dir must end in a separator.
void saveBplsModel(const std::string& dir, const Eigen::MatrixXd& Bpls, const Eigen::VectorXd& avx,
                   const Eigen::RowVectorXd& avy, const Eigen::VectorXd& nx, const Eigen::RowVectorXd& ny) {
  std::string text = formatInt(Bpls.rows()) + " " + formatInt(Bpls.cols()) + "\n";
  for (Index i = 0; i < Bpls.rows(); ++i) text += bplsLine(Bpls.row(i));
  text += bplsLine(avx);
  text += bplsLine(avy);
  text += bplsLine(nx);
  text += bplsLine(ny);
  writeFileAtomically(dir + "model.pls", text);
}

BplsModel readBplsModel(const std::string& dir, const std::string& filename) {
  const std::string path = dir + filename;
  const std::string text = readFileText(path);
  const auto bad = [&](const std::string& why) { return std::runtime_error("invalid model file " + inQuotes(path) + ": " + why); };
  std::vector<std::vector<double>> lines;
  std::vector<std::string> head;
  std::istringstream in(text);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    const std::vector<std::string> toks = splitWhite(line);
    if (first) {
      head = toks;
      first = false;
      continue;
    }
    std::vector<double> vals;
    vals.reserve(toks.size());
    for (const std::string& t : toks) {
      const auto v = parseDouble(t);
      if (!v) throw bad(inQuotes(t) + " is not a number");
      vals.push_back(*v);
    }
    lines.push_back(std::move(vals));
  }
  if (head.size() != 2) throw bad("the first line must hold the row and column counts");
  const auto rows = parseInt(head[0]), cols = parseInt(head[1]);
  if (!rows || !cols || *rows < 0 || *cols < 0) throw bad("bad row or column count");
  // The counts must match the lines really there before anything is sized by them.
  if (static_cast<unsigned long long>(*rows) > lines.size()) throw bad("fewer lines than the row count");
  // Trailing blank lines are dropped only beyond N + 4, because a blank line is a valid row or
  // vector when M or N is 0.
  const auto N = static_cast<std::size_t>(*rows), M = static_cast<std::size_t>(*cols);
  while (lines.size() > N + 4 && lines.back().empty()) lines.pop_back();
  if (lines.size() != N + 4) throw bad("wrong number of lines");
  for (std::size_t i = 0; i < N; ++i)
    if (lines[i].size() != M) throw bad("row " + std::to_string(i + 1) + " does not hold " + std::to_string(M) + " values");
  // With N = 0 the row check above tests nothing, so this is what ties M to real data before the
  // resize.
  if (lines[N].size() != N || lines[N + 1].size() != M || lines[N + 2].size() != N || lines[N + 3].size() != M)
    throw bad("a mean or norm line has the wrong length");
  BplsModel m;
  m.Bpls.resize(static_cast<Index>(N), static_cast<Index>(M));
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = 0; j < M; ++j) m.Bpls(static_cast<Index>(i), static_cast<Index>(j)) = lines[i][j];
  m.avx = Eigen::Map<const Eigen::VectorXd>(lines[N].data(), static_cast<Index>(N));
  m.avy = Eigen::Map<const Eigen::RowVectorXd>(lines[N + 1].data(), static_cast<Index>(M));
  m.nx = Eigen::Map<const Eigen::VectorXd>(lines[N + 2].data(), static_cast<Index>(N));
  m.ny = Eigen::Map<const Eigen::RowVectorXd>(lines[N + 3].data(), static_cast<Index>(M));
  return m;
}

LdaModel generateLDAVectors(const Eigen::MatrixXd& Xin, const Eigen::VectorXd& Y, const std::vector<double>& states) {
  pls::checkSizes(Xin, Y.size(), 1, "array sizes not compatable");
  Eigen::MatrixXd X = Xin;
  LdaModel m;
  // Centred over all rows, including those whose label matches no state and which are left out
  // below. The state means are therefore relative to this centre.
  m.centerVector = ColumnCenterMatrix(X);
  const Index N = X.cols();
  std::vector<std::vector<Index>> members(states.size());
  for (Index i = 0; i < Y.size(); ++i)
    for (std::size_t s = 0; s < states.size(); ++s)
      if (Y(i) == states[s]) {
        // Labels must equal a state exactly, and the first match wins, so a state listed twice
        // gets no rows the second time and is refused below.
        members[s].push_back(i);
        break;
      }
  m.means.resize(static_cast<Index>(states.size()), N);
  m.pooledCov = Eigen::MatrixXd::Zero(N, N);
  for (std::size_t s = 0; s < states.size(); ++s) {
    // A sample covariance divides by the row count less one, which would be zero for a single row.
    if (members[s].size() < 2)
      throw plsError("Each state needs at least two training epochs (state " + formatShortest(states[s]) + ": " +
                     std::to_string(members[s].size()) + ").");
    Eigen::MatrixXd rows(static_cast<Index>(members[s].size()), N);
    for (std::size_t k = 0; k < members[s].size(); ++k) rows.row(static_cast<Index>(k)) = X.row(members[s][k]);
    m.means.row(static_cast<Index>(s)) = columnMeans(rows);
    // Each state weighs 0.5 however many rows it has; for two states the sum is their plain
    // average.
    m.pooledCov += 0.5 * sampleCovariance(rows);
  }
  return m;
}

Eigen::MatrixXd testUTU() {
  // Seeded from the system, so the result differs from call to call.
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  Eigen::VectorXd x(1000);
  for (Index i = 0; i < x.size(); ++i) x(i) = uniform(rng);
  return multNorm(x.transpose(), x);
}

}  // namespace nimbrel
