// The further operations of the filter helper: carried-state and zero-phase filtering,
// the equiripple FIR design, smoothing and decimation, response files and small array
// helpers. Preprocessing itself uses none of them.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <numbers>

#include "config/failureText.h"
#include "config/fileUtil.h"
#include "config/numtext.h"
#include "config/textUtil.h"
#include "preprocessing/FilterClass.h"

namespace nimbrel {
namespace {

// Transposed direct form II over n samples (spaced `stride`), from and into `z`.
void passWithState(const std::vector<double>& b, const std::vector<double>& a, double* z, const double* in,
                   double* out, Eigen::Index n, Eigen::Index stride) {
  // Both lists must be non-empty and equally long; setupContFilter guarantees this by padding the
  // shorter one. A single coefficient means order 0, and z is then neither read nor written.
  const std::size_t order = b.size() - 1;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double x = in[i * stride];
    // The output needs z[0] as the previous sample left it, so it is computed before any state is
    // updated.
    const double y = b[0] * x + (order > 0 ? z[0] : 0.0);
    // Ascending k matters: z[k + 1] still holds the previous sample's value when z[k] takes it.
    // Running downwards would mix in values already updated for this sample.
    for (std::size_t k = 0; k + 1 < order; ++k) z[k] = b[k + 1] * x + z[k + 1] - a[k + 1] * y;
    if (order > 0) z[order - 1] = b[order] * x - a[order] * y;
    out[i * stride] = y;
  }
}

// Equiripple design after the Remez exchange (even symmetry, equal weights): a dense
// grid on [0, 0.5] cycles per sample, alternation by barycentric Lagrange
// interpolation, and taps by frequency sampling of the final response.
class Remez {
 public:
  Remez(int taps, const std::vector<double>& edges, const std::vector<double>& gains) : n_(taps) {
    // Number of free cosine terms: 5 taps give 3, 4 taps give 2. The exchange works on one
    // extremal more than this.
    r_ = taps / 2 + (taps % 2);
    // Grid step in cycles per sample; 11 taps give r_ = 6 and a step of 0.5 / 96, about 0.0052.
    const double delf = 0.5 / (kGridDensity * r_);
    for (std::size_t band = 0; band < gains.size(); ++band) {
      double f = edges[2 * band];
      const double high = edges[2 * band + 1];
      // Rounds the band width to whole steps. A band 0.1 wide with the step 0.5 / 96 gives 19.2 +
      // 0.5, so 19 points; a band under half a step gives none.
      const long long k = static_cast<long long>((high - f) / delf + 0.5);
      for (long long i = 0; i < k; ++i, f += delf) {
        grid_.push_back(f);
        d_.push_back(gains[band]);
        w_.push_back(1.0);
      }
      // Moves the last point onto the exact upper edge. Without the test for k, an empty band
      // would overwrite the last point of the band before it, or touch an empty grid.
      if (k > 0) grid_.back() = high;
    }
    if (taps % 2 == 0)  // an even length has a zero at 0.5: design A(f) / cos(pi f)
      for (std::size_t i = 0; i < grid_.size(); ++i) {
        // Dividing the target and multiplying the weight by the same c leaves w * (d - A) equal to
        // the error of the true response c * A. design() multiplies the cosine back in.
        const double c = std::cos(std::numbers::pi * grid_[i]);
        d_[i] /= c;
        w_[i] *= c;
      }
    // The exchange needs r_ + 1 distinct grid points, so a grid of only r_ points is already too
    // small.
    if (static_cast<long long>(grid_.size()) <= r_)
      throw std::invalid_argument("designFIR: the bands are too narrow for " + std::to_string(taps) + " taps");
  }

  // Repeats fit, error and exchange until the extremal errors level out, then turns the fitted
  // response into taps. Reaching the iteration limit is no error: the last set of extremals is
  // used.
  std::vector<double> design() {
    const long long g = static_cast<long long>(grid_.size());
    ext_.resize(static_cast<std::size_t>(r_ + 1));
    // Spreads the first guess evenly from the first to the last grid point. With 20 points and r_
    // = 6 the indices are 0, 3, 6, 9, 12, 15, 19; they are distinct because g - 1 is at least r_.
    for (long long i = 0; i <= r_; ++i) ext_[static_cast<std::size_t>(i)] = i * (g - 1) / r_;
    e_.assign(grid_.size(), 0.0);
    for (int iter = 0; iter < kMaxIterations; ++iter) {
      parameters();
      for (long long i = 0; i < g; ++i) e_[i] = w_[i] * (d_[i] - response(grid_[i]));
      search();
      if (converged()) break;
    }
    // The last search() may have moved the extremals, and response() reads only what parameters()
    // derives from them, so the fit is renewed before sampling.
    parameters();
    std::vector<double> a(static_cast<std::size_t>(n_ / 2 + 1));
    for (std::size_t i = 0; i < a.size(); ++i) {
      // For even lengths this restores the factor cos(pi f) that the constructor divided out of
      // the target.
      const double c = n_ % 2 ? 1.0 : std::cos(std::numbers::pi * static_cast<double>(i) / n_);
      a[i] = response(static_cast<double>(i) / n_) * c;
    }
    std::vector<double> h(static_cast<std::size_t>(n_));
    const double m = (n_ - 1.0) / 2.0;
    // Highest frequency sample in the sum: 2 for 5 taps, 1 for 4 taps. The sample at 0.5 of an
    // even length is left out because the response is zero there.
    const long long top = n_ % 2 ? static_cast<long long>(m) : n_ / 2 - 1;
    for (int k = 0; k < n_; ++k) {
      // Inverse transform of a real, symmetric response, centred on m. For 4 taps m is 1.5, so k =
      // 0 and k = 3 get opposite angles and, cosine being even, equal taps.
      const double x = 2.0 * std::numbers::pi * (k - m) / n_;
      double v = a[0];
      for (long long j = 1; j <= top; ++j) v += 2.0 * a[static_cast<std::size_t>(j)] * std::cos(x * static_cast<double>(j));
      h[static_cast<std::size_t>(k)] = v / n_;
    }
    return h;
  }

 private:
  static constexpr int kGridDensity = 16;
  static constexpr int kMaxIterations = 25;

  // Fits the polynomial in cos(2 pi f) whose weighted error has one size and alternating sign at
  // the current extremals. Must run after each change of ext_ and before response().
  void parameters() {
    const std::size_t r = static_cast<std::size_t>(r_);
    x_.resize(r + 1);
    ad_.resize(r + 1);
    y_.resize(r + 1);
    for (std::size_t i = 0; i <= r; ++i) x_[i] = std::cos(2.0 * std::numbers::pi * grid_[ext_[i]]);
    // Taking the factors with stride ld mixes near and far points, so partial products stay
    // moderate: r = 6 gives stride 1, r = 31 gives stride 3. The constructor's r is at least 2 for
    // the tap counts designFIR admits, so r - 1 cannot wrap.
    const std::size_t ld = (r - 1) / 15 + 1;  // interleaved products keep the range sane
    for (std::size_t i = 0; i <= r; ++i) {
      double denom = 1.0;
      for (std::size_t j = 0; j < ld; ++j)
        for (std::size_t k = j; k <= r; k += ld)
          if (k != i) denom *= 2.0 * (x_[i] - x_[k]);
      if (std::fabs(denom) < 0.00001) denom = 0.00001;
      ad_[i] = 1.0 / denom;
    }
    double numer = 0.0, den = 0.0, sign = 1.0;
    for (std::size_t i = 0; i <= r; ++i) {
      numer += ad_[i] * d_[ext_[i]];
      den += sign * ad_[i] / w_[ext_[i]];
      sign = -sign;
    }
    // The common signed error: the one value for which r + 1 points fit a polynomial with only r
    // coefficients.
    const double delta = numer / den;
    sign = 1.0;
    for (std::size_t i = 0; i <= r; ++i) {
      // The value the fit takes at each extremal: the target less its alternating share of the
      // error, larger where the weight is small.
      y_[i] = d_[ext_[i]] - sign * delta / w_[ext_[i]];
      sign = -sign;
    }
  }

  double response(double freq) const {
    double numer = 0.0, denom = 0.0;
    const double xc = std::cos(2.0 * std::numbers::pi * freq);
    for (std::size_t i = 0; i < x_.size(); ++i) {
      double c = xc - x_[i];
      // At a node the quotient below would divide by zero or nearly so; the fitted value there is
      // already known.
      if (std::fabs(c) < 1.0e-7) return y_[i];
      c = ad_[i] / c;
      denom += c;
      numer += c * y_[i];
    }
    return numer / denom;
  }

  // Picks the r_ + 1 extremals for the next round from the errors in e_: first all candidates,
  // then the surplus is removed one by one while signs are kept alternating.
  void search() {
    const long long g = static_cast<long long>(e_.size());
    std::vector<long long> found;
    auto E = [&](long long i) { return e_[static_cast<std::size_t>(i)]; };
    if ((E(0) > 0.0 && E(0) > E(1)) || (E(0) < 0.0 && E(0) < E(1))) found.push_back(0);
    // Positive maxima and negative minima only. The test is loose to the left and strict to the
    // right, so a run of equal values counts once, at its last point.
    for (long long i = 1; i < g - 1; ++i)
      if ((E(i) >= E(i - 1) && E(i) > E(i + 1) && E(i) > 0.0) || (E(i) <= E(i - 1) && E(i) < E(i + 1) && E(i) < 0.0))
        found.push_back(i);
    const long long j = g - 1;
    if ((E(j) > 0.0 && E(j) > E(j - 1)) || (E(j) < 0.0 && E(j) < E(j - 1))) found.push_back(j);
    if (static_cast<long long>(found.size()) < r_ + 1) return;  // keep the last set
    long long extra = static_cast<long long>(found.size()) - (r_ + 1);
    // Each pass removes one candidate. Errors +3, +2, -4 stop at the second value, two of one
    // sign, and +2 goes; with +1, -3, +4, +5 the smallest so far is +1, so that goes first.
    while (extra > 0) {
      const long long k = static_cast<long long>(found.size());
      bool up = E(found[0]) > 0.0;
      long long l = 0;
      bool alternating = true;
      for (long long m = 1; m < k; ++m) {
        if (std::fabs(E(found[static_cast<std::size_t>(m)])) < std::fabs(E(found[static_cast<std::size_t>(l)]))) l = m;
        if (up && E(found[static_cast<std::size_t>(m)]) < 0.0) {
          up = false;
        } else if (!up && E(found[static_cast<std::size_t>(m)]) > 0.0) {
          up = true;
        } else {
          alternating = false;  // two of one sign: the smallest so far goes
          break;
        }
      }
      // With one too many and signs already alternating, removing an inner point would leave two
      // neighbours of one sign, so the weaker end goes instead. With more to remove, the smallest
      // may go, as the next pass resolves the pair it leaves.
      if (alternating && extra == 1) l = std::fabs(E(found.back())) < std::fabs(E(found.front())) ? k - 1 : 0;
      found.erase(found.begin() + l);
      --extra;
    }
    for (std::size_t i = 0; i < ext_.size(); ++i) ext_[i] = static_cast<std::size_t>(found[i]);
  }

  bool converged() const {
    double lo = std::fabs(e_[ext_[0]]), hi = lo;
    for (std::size_t i = 1; i < ext_.size(); ++i) {
      const double v = std::fabs(e_[ext_[i]]);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    // Done when the extremal errors differ by less than 0.01 % of the largest. If all are zero the
    // quotient is NaN, the test is false and the loop runs to its limit.
    return (hi - lo) / hi < 0.0001;
  }

  int n_;
  long long r_;
  // grid_, d_, w_ and e_ share the grid index; x_, ad_ and y_ are indexed by extremal number,
  // which ext_ maps to a grid index.
  std::vector<double> grid_, d_, w_, e_, x_, ad_, y_;
  std::vector<std::size_t> ext_;
};

}  // namespace

// Only the shape of `data` is used; no sample is filtered here. Calling it again discards the
// running state.
void Filtering::setupContFilter(const RowMatrix& data, const CoefPair& coeffs, int axis) {
  checkAxis(axis);
  if (coeffs.num.empty() || coeffs.den.empty() || coeffs.den[0] == 0.0 || !std::isfinite(coeffs.den[0]))
    throw std::invalid_argument("a filter needs a numerator and a denominator starting with a non-zero number");
  const std::size_t n = std::max(coeffs.num.size(), coeffs.den.size());
  contB_.assign(n, 0.0);
  contA_.assign(n, 0.0);
  for (std::size_t i = 0; i < coeffs.num.size(); ++i) contB_[i] = coeffs.num[i] / coeffs.den[0];
  for (std::size_t i = 0; i < coeffs.den.size(); ++i) contA_[i] = coeffs.den[i] / coeffs.den[0];
  contAxis_ = axis;
  const Eigen::Index lanes = axis == 1 ? data.rows() : data.cols();
  // One column per lane: the matrix is column-major, so each lane's state is contiguous, as
  // passWithState expects.
  contState_ = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n - 1), lanes);
}

RowMatrix Filtering::contFilter(const RowMatrix& data) {
  // A set-up leaves at least one coefficient, so an empty list marks a helper not yet set up.
  if (contB_.empty()) throw std::logic_error("contFilter before setupContFilter");
  const Eigen::Index lanes = contAxis_ == 1 ? data.rows() : data.cols();
  if (lanes != contState_.cols())
    throw std::invalid_argument("contFilter: a block of " + std::to_string(lanes) + " signals after a set-up for " +
                                std::to_string(contState_.cols()));
  RowMatrix out(data.rows(), data.cols());
  const Eigen::Index n = contAxis_ == 1 ? data.cols() : data.rows();
  // Rows are contiguous in a RowMatrix. For a 2 x 5 block on axis 0 there are 5 lanes, samples 5
  // apart and lanes 1 apart.
  const Eigen::Index step = contAxis_ == 1 ? 1 : data.cols();
  const Eigen::Index laneStep = contAxis_ == 1 ? data.cols() : 1;
  for (Eigen::Index l = 0; l < lanes; ++l)
    passWithState(contB_, contA_, contState_.col(l).data(), data.data() + l * laneStep, out.data() + l * laneStep, n,
                  step);
  return out;
}

Eigen::VectorXd Filtering::filter(const Eigen::VectorXd& data, const CoefPair& coefs) {
  Eigen::VectorXd once = filt(data, coefs);
  // The second pass runs backwards in time, so its phase shift cancels that of the first while the
  // magnitude response applies twice.
  once.reverseInPlace();
  Eigen::VectorXd twice = filt(once, coefs);
  twice.reverseInPlace();
  accumulateResponse(coefs);
  return twice;
}

CoefPair Filtering::justDesignFilter(double sampleFreq, int poles, const std::vector<double>& cutoffFreq,
                                     const std::string& passband, const std::string& filterType) {
  return Filtering(sampleFreq).designFilter(poles, cutoffFreq, passband, filterType);
}

std::vector<double> Filtering::designFIR(int taps, const std::vector<double>& freqs,
                                         const std::vector<double>& gains) const {
  if (taps < 3 || taps > 4096) throw std::invalid_argument("designFIR: the tap count must lie in 3 .. 4096");
  if (freqs.size() < 2 || freqs.size() % 2 != 0)
    throw std::invalid_argument("designFIR: band edges come in pairs (low, high) per band");
  if (gains.size() != freqs.size() / 2) throw std::invalid_argument("designFIR: one gain per band is needed");
  std::vector<double> edges;
  for (double f : freqs) edges.push_back(f / sampleFreq_);  // cycles per sample
  // An upper edge must exceed its lower edge, but a band may start where the last one ended: 0,
  // 10, 10, 50 is accepted. The finite test is needed because NaN passes every comparison.
  for (std::size_t i = 0; i < edges.size(); ++i)
    if (!std::isfinite(edges[i]) || edges[i] < 0.0 || edges[i] > 0.5 || (i > 0 && edges[i] < edges[i - 1]) ||
        (i % 2 == 1 && edges[i] <= edges[i - 1]))
      throw std::invalid_argument("designFIR: band edges must increase within 0 .. " + formatShortest(sampleFreq_ / 2) +
                                  " Hz");
  for (double g : gains)
    if (!std::isfinite(g)) throw std::invalid_argument("designFIR: a gain is not a number");
  return Remez(taps, edges, gains).design();
}

Eigen::VectorXd Filtering::sgolayfilt(const Eigen::VectorXd& data, double order, double kernel) const {
  const CoefPair taps = designSgolayfilt(order, kernel);
  // The causal pass delays the smoothed signal by h samples, 5 for a kernel of 11. The h appended
  // zeros let the last samples emerge, and they also enter the last h results.
  const Eigen::Index h = static_cast<Eigen::Index>((taps.num.size() - 1) / 2);
  Eigen::VectorXd padded = Eigen::VectorXd::Zero(data.size() + h);
  padded.head(data.size()) = data;
  const Eigen::VectorXd out = filt(padded, taps);
  return out.tail(data.size());
}

Eigen::VectorXd Filtering::decimate(const Eigen::VectorXd& vec, long long fac) {
  if (fac < 1) throw std::invalid_argument("decimate: the factor must be at least 1");
  const Eigen::Index n = vec.size();
  // Rounds up: 10 samples by 4 give 3 blocks of 4, 4 and 2 samples, the last averaged over 2.
  const Eigen::Index blocks = (n + fac - 1) / fac;
  Eigen::VectorXd out(blocks);
  for (Eigen::Index b = 0; b < blocks; ++b) {
    const Eigen::Index from = b * fac, count = std::min<Eigen::Index>(fac, n - from);
    out[b] = vec.segment(from, count).mean();
  }
  // Changes the helper itself, so later designs use the lower rate and a second call divides it
  // again.
  sampleFreq_ /= static_cast<double>(fac);
  return out;
}

void Filtering::calcFilterResponse(const CoefPair& coeffs, const std::string& responseFile,
                                   const std::optional<std::string>& coeffsFN) {
  foldResponse(coeffs, responseFile);
  if (!coeffsFN) return;
  std::string text;
  for (std::size_t i = 0; i < coeffs.num.size(); ++i) {
    text += i ? ", " : "Num = ";
    text += formatF(coeffs.num[i], 17);
  }
  text += "\n";
  for (std::size_t i = 0; i < coeffs.num.size(); ++i) {
    text += i ? ", " : "Den = ";
    // A short denominator is filled with zeros to the numerator's length: three taps over {1} are
    // written as 1, 0, 0.
    text += formatF(i < coeffs.den.size() ? coeffs.den[i] : 0.0, 17);
  }
  text += "\n\n";
  std::ofstream out(*coeffsFN, std::ios::binary | std::ios::app);
  out << text;
  // Pushes buffered text out before the check, so a failed write is reported here and not lost in
  // the destructor.
  out.flush();
  if (!out) throw std::runtime_error("cannot append to " + inQuotes(*coeffsFN) + ": " + errnoReason(errno));
}

void Filtering::saveFilterResponse(const std::string& filename) const { writeFileAtomically(filename, responseText()); }

void Filtering::restartFilterResponse() {
  // Both lists are cleared together, since they are parallel and empty means no response so far.
  resp_.clear();
  respFreqs_.clear();
}

void Filtering::flipVector(Eigen::Ref<Eigen::VectorXd> data) { data.reverseInPlace(); }

Eigen::VectorXd Filtering::rectify(const Eigen::VectorXd& data) { return data.cwiseAbs(); }

Eigen::Index Filtering::findPosMax(const Eigen::VectorXd& y) {
  if (y.size() == 0) return -1;
  Eigen::Index at = 0;
  for (Eigen::Index i = 1; i < y.size(); ++i)
    if (y[i] > y[at]) at = i;
  return at;
}

std::pair<double, double> Filtering::findMinMax(const Eigen::VectorXd& y) {
  if (y.size() == 0) throw std::invalid_argument("findMinMax of an empty array");
  return {y.minCoeff(), y.maxCoeff()};
}

void Filtering::saveYs(const Eigen::VectorXd& data, const std::string& filename) {
  std::string text;
  for (Eigen::Index i = 0; i < data.size(); ++i) {
    text += formatF(data[i], 6);
    text += '\n';
  }
  writeFileAtomically(filename, text);
}

void Filtering::saveData(const Eigen::VectorXd& data, const std::string& filename, const Eigen::VectorXd& t) {
  if (t.size() != data.size()) throw std::invalid_argument("saveData: one time per value is needed");
  std::string text;
  for (Eigen::Index i = 0; i < data.size(); ++i)
    if (t[i] >= 2.0) {
      text += formatF(t[i], 6);
      text += ',';
      text += formatF(std::fabs(data[i]), 6);
      text += '\n';
    }
  writeFileAtomically(filename, text);
}

}  // namespace nimbrel
