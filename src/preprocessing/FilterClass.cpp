/*
 * Designs digital filters and runs them over sample data. designFilter takes an analogue prototype
 * through a band transform and the bilinear transform to a coefficient pair; designSgolayfilt fits
 * smoothing weights, and readStoredCoefficients loads a pair from the settings. For running,
 * Normalised scales a pair by its first denominator value and picks direct sums or recursion,
 * while Chain applies several pairs to many lanes in packed blocks. Normalised starts a run from
 * zero state, so a signal has to be passed whole, not in pieces. Designs that name a response file
 * also multiply into a response kept in the Filtering object.
 */
#include "preprocessing/FilterClass.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <numbers>

#include "config/fileUtil.h"
#include "config/iniParser.h"
#include "config/numtext.h"
#include "config/textUtil.h"
#include "preprocessing/filterChainLoops.h"
#include "preprocessing/vectorPath.h"

namespace nimbrel {
namespace {

using cplx = std::complex<double>;
using cvec = std::vector<cplx>;

// Zeros, poles and gain of an analogue or digital filter.
struct Zpk {
  // p must hold at least as many entries as z. The transforms below take the difference of the
  // sizes as an unsigned count of zeros to add, which would otherwise wrap to a huge number. Both
  // prototypes start with no zeros at all.
  cvec z, p;
  double k = 1.0;
};

enum class Family { Butterworth, Bessel };
enum class Band { Lowpass, Highpass, Bandpass, Bandstop };

Band parseBand(const std::string& passband) {
  const std::string b = lower(passband);
  if (b == "lowpass") return Band::Lowpass;
  if (b == "highpass") return Band::Highpass;
  if (b == "bandpass") return Band::Bandpass;
  if (b == "bandstop") return Band::Bandstop;
  throw std::invalid_argument("'" + boundedText(passband) + "' is not a band kind (lowpass, highpass, bandpass, bandstop)");
}

Family parseFamily(const std::string& filterType) {
  const std::string f = lower(filterType);
  if (f == "butter" || f == "butterworth") return Family::Butterworth;
  if (f == "bessel") return Family::Bessel;
  if (f == "cheby1" || f == "chebyshev1" || f == "chebyi")
    throw std::invalid_argument("a Chebyshev I filter ('" + boundedText(filterType) +
                                "') needs a pass-band ripple, which this design does not take");
  if (f == "cheby2" || f == "chebyshev2" || f == "chebyii")
    throw std::invalid_argument("a Chebyshev II filter ('" + boundedText(filterType) +
                                "') needs a stop-band attenuation, which this design does not take");
  if (f == "ellip" || f == "elliptic" || f == "cauer")
    throw std::invalid_argument("an elliptic filter ('" + boundedText(filterType) +
                                "') needs a pass-band ripple and a stop-band attenuation, which this design "
                                "does not take");
  throw std::invalid_argument("'" + boundedText(filterType) + "' is not an IIR filter family (butter, bessel)");
}

// Analogue Butterworth prototype: poles on the left half of the unit circle.
Zpk butterworthPrototype(int n) {
  Zpk r;
  // The angles are evenly spaced and symmetric about the real axis. For n = 2, m is -1 and 1,
  // giving poles near -0.707 +/- 0.707i; for odd n, m = 0 adds the real pole -1.
  for (int m = -n + 1; m < n; m += 2) r.p.push_back(-std::exp(cplx(0.0, std::numbers::pi * m / (2.0 * n))));
  return r;
}

// Roots of the ordinary Bessel polynomial y_n, as eigenvalues of the tridiagonal matrix
// of its three-term recurrence x y_k = (y_{k+1} - y_{k-1}) / (2k + 1), x y_0 = y_1 - y_0.
// Scaled to a skew-symmetric off-diagonal, the matrix is close to normal, so its
// eigenvalues are well conditioned (the power series' roots are not, beyond order 12).
std::vector<std::complex<long double>> besselPolynomialZeros(int n, long double& leading) {
  using lc = std::complex<long double>;
  if (n < 1) throw std::invalid_argument("a Bessel filter needs at least one pole");
  leading = 1.0L;  // (2n)! / (n! 2^n), the leading coefficient of y_n
  for (int k = 1; k <= n; ++k) leading *= static_cast<long double>(n + k) / 2.0L;
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n, n);
  a(0, 0) = -1.0;
  for (int k = 0; k + 1 < n; ++k) {
    const double up = k == 0 ? 1.0 : 1.0 / (2.0 * k + 1.0);
    const double down = 1.0 / (2.0 * (k + 1) + 1.0);
    // The product of the two off-diagonal entries stays -up * down, so the eigenvalues are
    // unchanged by the scaling. For n = 2 the matrix has trace -1 and determinant 1/3, so x^2 + x
    // + 1/3 = 0, which has the roots of y_2 = 3x^2 + 3x + 1.
    const double s = std::sqrt(up * down);
    a(k, k + 1) = s;
    a(k + 1, k) = -s;
  }
  Eigen::EigenSolver<Eigen::MatrixXd> es(a, false);
  if (es.info() != Eigen::Success) throw std::runtime_error("Bessel prototype: eigenvalue iteration failed");
  std::vector<lc> x;
  for (Eigen::Index i = 0; i < n; ++i) x.emplace_back(es.eigenvalues()(i).real(), es.eigenvalues()(i).imag());
  // Pair conjugates exactly: sort by imaginary part and average mirrored entries.
  std::sort(x.begin(), x.end(), [](const lc& p, const lc& q) { return p.imag() > q.imag(); });
  // After the sort, entries i and n - 1 - i are conjugates. Making them exact mirror images lets
  // the imaginary parts cancel in expandRoots, which keeps only the real part.
  for (int i = 0; i < n / 2; ++i) {
    const lc m = (x[i] + std::conj(x[n - 1 - i])) / 2.0L;
    x[i] = m;
    x[n - 1 - i] = std::conj(m);
  }
  if (n % 2 == 1) x[n / 2] = lc(x[n / 2].real(), 0.0L);
  return x;
}

// Analogue Bessel prototype with its phase matched to the Butterworth's at high
// frequencies (gain 1, poles scaled so that a0 * an = 1).
Zpk besselPrototype(int n) {
  long double leading = 1;
  auto zeros = besselPolynomialZeros(n, leading);
  const long double scale = std::pow(leading, -1.0L / n);
  Zpk r;
  for (const auto& v : zeros) {
    // The filter's poles are the reciprocals of the roots of y_n. Their product has the magnitude
    // of `leading`, so dividing by its n-th root brings it to 1, and a gain of 1 then gives unity
    // at zero frequency. For n = 2 the product 3 becomes 1 through the factor 3^(-1/2).
    const auto pole = (1.0L / v) * scale;
    r.p.emplace_back(static_cast<double>(pole.real()), static_cast<double>(pole.imag()));
  }
  return r;
}

// Multiplies up (shift + sign * q), which for sign -1 is the value at `shift` of the polynomial
// with these roots. An empty list gives 1, so filters without zeros need no special case.
cplx prodOf(const cvec& v, cplx shift, double sign) {
  cplx s = 1.0;
  for (const auto& q : v) s *= shift + sign * q;
  return s;
}

Zpk lowpassToLowpass(const Zpk& in, double wo) {
  Zpk r;
  const auto degree = static_cast<int>(in.p.size() - in.z.size());
  for (const auto& q : in.z) r.z.push_back(wo * q);
  for (const auto& q : in.p) r.p.push_back(wo * q);
  r.k = in.k * std::pow(wo, degree);
  return r;
}

// Substitutes wo / s for s. Zeros at infinity move to the origin, one for each surplus pole, and
// the gain becomes the prototype's value at s = 0, which now appears at high frequencies.
Zpk lowpassToHighpass(const Zpk& in, double wo) {
  Zpk r;
  const std::size_t degree = in.p.size() - in.z.size();
  for (const auto& q : in.z) r.z.push_back(wo / q);
  for (const auto& q : in.p) r.p.push_back(wo / q);
  r.z.insert(r.z.end(), degree, cplx(0.0));
  r.k = in.k * (prodOf(in.z, 0.0, -1.0) / prodOf(in.p, 0.0, -1.0)).real();
  return r;
}

// A root q splits into the two solutions of s^2 - bw*q*s + wo^2 = 0, so the order doubles: a
// 4-pole prototype gives 8 poles. Only `degree` zeros go to the origin; as many stay at infinity
// until bilinear places them at -1.
Zpk lowpassToBandpass(const Zpk& in, double wo, double bw) {
  Zpk r;
  const std::size_t degree = in.p.size() - in.z.size();
  auto split = [&](const cvec& src, cvec& dst) {
    cvec lp;
    for (const auto& q : src) lp.push_back(q * bw / 2.0);
    for (const auto& q : lp) dst.push_back(q + std::sqrt(q * q - wo * wo));
    for (const auto& q : lp) dst.push_back(q - std::sqrt(q * q - wo * wo));
  };
  split(in.z, r.z);
  split(in.p, r.p);
  r.z.insert(r.z.end(), degree, cplx(0.0));
  r.k = in.k * std::pow(bw, static_cast<int>(degree));
  return r;
}

// Uses the reciprocal of the band-pass substitution, so the prototype's zero-frequency value
// applies far from the notch on both sides. The zeros at infinity become pairs at +i*wo and -i*wo,
// which put the null at the centre frequency.
Zpk lowpassToBandstop(const Zpk& in, double wo, double bw) {
  Zpk r;
  const std::size_t degree = in.p.size() - in.z.size();
  auto split = [&](const cvec& src, cvec& dst) {
    cvec hp;
    for (const auto& q : src) hp.push_back((bw / 2.0) / q);
    for (const auto& q : hp) dst.push_back(q + std::sqrt(q * q - wo * wo));
    for (const auto& q : hp) dst.push_back(q - std::sqrt(q * q - wo * wo));
  };
  split(in.z, r.z);
  split(in.p, r.p);
  r.z.insert(r.z.end(), degree, cplx(0.0, wo));
  r.z.insert(r.z.end(), degree, cplx(0.0, -wo));
  r.k = in.k * (prodOf(in.z, 0.0, -1.0) / prodOf(in.p, 0.0, -1.0)).real();
  return r;
}

// Bilinear transform at the design rate fs (frequencies were pre-warped for it).
Zpk bilinear(const Zpk& in, double fs) {
  const double fs2 = 2.0 * fs;
  Zpk r;
  const std::size_t degree = in.p.size() - in.z.size();
  for (const auto& q : in.z) r.z.push_back((fs2 + q) / (fs2 - q));
  for (const auto& q : in.p) r.p.push_back((fs2 + q) / (fs2 - q));
  // Zeros at infinity land on z = -1, the Nyquist frequency. Adding them makes the zero and pole
  // counts equal, so numerator and denominator get the same length.
  r.z.insert(r.z.end(), degree, cplx(-1.0));
  r.k = in.k * (prodOf(in.z, fs2, -1.0) / prodOf(in.p, fs2, -1.0)).real();
  return r;
}

// Polynomial coefficients (highest power first) of prod (x - root).
std::vector<double> expandRoots(const cvec& roots, double gain) {
  cvec a{cplx(1.0)};
  // Multiplies the polynomial by one (x - r) per pass: roots 1 and 2 take {1} to {1, -1} and then
  // to {1, -3, 2}.
  for (const auto& r : roots) {
    cvec next(a.size() + 1, cplx(0.0));
    for (std::size_t i = 0; i < a.size(); ++i) {
      next[i] += a[i];
      next[i + 1] -= a[i] * r;
    }
    a.swap(next);
  }
  std::vector<double> out;
  out.reserve(a.size());
  for (const auto& q : a) out.push_back(gain * q.real());
  return out;
}

std::string formatG12(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 12);
  return std::string(buf, res.ptr);
}

}  // namespace

Filtering::Filtering(double sampleFreq) : sampleFreq_(sampleFreq) {
  if (!std::isfinite(sampleFreq) || sampleFreq <= 0)
    throw std::invalid_argument("the filter sample rate must be a positive number, was " + formatShortest(sampleFreq));
}

// `poles` is the prototype's order: low-pass and high-pass results have poles + 1 values per list,
// band-pass and band-stop 2 * poles + 1. The arguments are checked before the design starts, and
// the object changes only when a response file is given.
CoefPair Filtering::designFilter(int poles, const std::vector<double>& cutoffFreq, const std::string& passband,
                                 const std::string& filterType, const std::optional<std::string>& responseFile) {
  const Band band = parseBand(passband);
  const Family family = parseFamily(filterType);
  if (poles < 1 || poles > maxPoles)
    throw std::invalid_argument("the filter order must be between 1 and " + std::to_string(maxPoles) + ", was " +
                                std::to_string(poles));
  const bool twoEdges = band == Band::Bandpass || band == Band::Bandstop;
  if (twoEdges && cutoffFreq.size() != 2)
    throw std::invalid_argument("a " + boundedText(passband) + " filter needs two frequencies (lower and upper edge), got " +
                                std::to_string(cutoffFreq.size()));
  if (!twoEdges && cutoffFreq.size() != 1)
    throw std::invalid_argument("a " + boundedText(passband) + " filter needs one cut-off frequency, got " +
                                std::to_string(cutoffFreq.size()));
  std::vector<double> wn;
  for (double f : cutoffFreq) {
    const double w = 2 * f / sampleFreq_;
    // Written as a negated range test so that NaN fails it too. The upper limit also keeps the
    // tangent below finite. At a 1000 Hz rate, 40 Hz gives w = 0.08.
    if (!(w > 0.0 && w < 1.0))
      throw std::invalid_argument("filter frequency " + formatShortest(f) + " Hz is not between 0 and the Nyquist "
                                  "frequency " + formatShortest(sampleFreq_ / 2) + " Hz");
    wn.push_back(w);
  }
  if (twoEdges && (wn.size() != 2 || !(wn[0] < wn[1])))
    throw std::invalid_argument("the lower edge of a " + boundedText(passband) + " filter must lie below its upper edge");

  Zpk proto = family == Family::Butterworth ? butterworthPrototype(poles) : besselPrototype(poles);
  // Pre-warp for the bilinear transform at a rate of 2 (normalised frequencies).
  const double fs = 2.0;
  std::vector<double> warped;
  // Cancels the frequency compression of the bilinear transform. For w = 0.5 this gives 4 * tan(pi
  // / 4) = 4, and bilinear maps 4i to (4 + 4i) / (4 - 4i) = i, a quarter turn, which is half the
  // Nyquist frequency as asked.
  for (double w : wn) warped.push_back(2.0 * fs * std::tan(std::numbers::pi * w / fs));
  Zpk analogue;
  switch (band) {
    case Band::Lowpass: analogue = lowpassToLowpass(proto, warped[0]); break;
    case Band::Highpass: analogue = lowpassToHighpass(proto, warped[0]); break;
    case Band::Bandpass:
      analogue = lowpassToBandpass(proto, std::sqrt(warped[0] * warped[1]), warped[1] - warped[0]);
      break;
    case Band::Bandstop:
      analogue = lowpassToBandstop(proto, std::sqrt(warped[0] * warped[1]), warped[1] - warped[0]);
      break;
  }
  const Zpk digital = bilinear(analogue, fs);
  CoefPair out{expandRoots(digital.z, digital.k), expandRoots(digital.p, 1.0)};
  if (responseFile) foldResponse(out, *responseFile);
  return out;
}

// Samples the response at 1000 points from 0 to just below Nyquist and multiplies it into resp_,
// so the object holds the product of the filters folded in so far, as if they ran one after
// another. At a 1000 Hz rate the points lie 0.5 Hz apart.
void Filtering::accumulateResponse(const CoefPair& coefs) {
  constexpr int points = 1000;
  std::vector<cplx> h(points);
  std::vector<double> freqs(points);
  for (int k = 0; k < points; ++k) {
    const double w = k * std::numbers::pi / points;
    const cplx e = std::exp(cplx(0.0, -w));
    auto evalPoly = [&](const std::vector<double>& c) {
      cplx s = 0.0;
      for (auto it = c.rbegin(); it != c.rend(); ++it) s = s * e + *it;
      return s;
    };
    h[k] = evalPoly(coefs.num) / evalPoly(coefs.den);
    freqs[k] = w * sampleFreq_ / (2 * 3.14159265358979);
  }
  if (resp_.empty()) {
    resp_ = h;
  } else {
    for (int k = 0; k < points; ++k) resp_[k] *= h[k];
  }
  respFreqs_ = freqs;
}

std::string Filtering::responseText() const {
  std::string text = "freq,mag,phase\n";
  for (std::size_t k = 1; k < resp_.size(); ++k) {
    const cplx v = resp_[k];
    text += formatG12(respFreqs_[k]) + "," + formatG12(std::abs(v)) + "," + formatG12(std::atan(v.imag() / v.real())) +
            "\n";
  }
  return text;
}

// The table shows the accumulated response, while the coefficient lines hold only the newest pair.
// The pair must be folded in first, because responseText reads resp_.
void Filtering::foldResponse(const CoefPair& coefs, const std::string& responseFile) {
  accumulateResponse(coefs);
  std::string text = responseText();
  text += "\n\nnum = ";
  for (double b : coefs.num) {
    text += ',';
    text += formatF(b, 17);
  }
  text += "\nden = ";
  for (std::size_t i = 0; i < coefs.num.size(); ++i) {
    text += ',';
    text += formatF(i < coefs.den.size() ? coefs.den[i] : 0.0, 17);
  }
  text += "\n";
  writeFileAtomically(responseFile, text);
}

// Builds FIR weights that replace a window's centre by the value there of a least-squares
// polynomial. Order 2 with kernel 5 gives (-3, 12, 17, 12, -3) / 35. Run causally, the output lags
// the input by (kernel - 1) / 2 samples.
CoefPair Filtering::designSgolayfilt(double order, double kernel) const {
  auto toInt = [](double v) -> std::optional<long long> {
    // The bound keeps the cast within long long, as converting an out-of-range value is undefined.
    // The fraction is dropped and the sign ignored: -5.7 becomes 5.
    if (!std::isfinite(v) || std::fabs(v) >= 9.0e15) return std::nullopt;
    return std::llabs(static_cast<long long>(v));
  };
  const auto o = toInt(order), k = toInt(kernel);
  if (!o || !k)
    throw SgolayError(SgolayError::Kind::Value, "kernel and order have to be of type int (floats will be converted).");
  if (*k % 2 == 0 || *k < 1)
    throw SgolayError(SgolayError::Kind::Type, "kernel size must be a positive odd number, was: " + std::to_string(*k));
  if (*k < *o + 2)
    throw SgolayError(SgolayError::Kind::Type, "kernel is to small for the polynomals\nshould be > order + 2");
  // Bounds that keep the design matrix allocatable and the fit meaningful.
  constexpr long long maxKernel = 100001, maxOrder = 50;
  if (*k > maxKernel || *o > maxOrder)
    throw SgolayError(SgolayError::Kind::Value, "kernel and order are too large (kernel at most " +
                                                    std::to_string(maxKernel) + ", order at most " +
                                                    std::to_string(maxOrder) + ")");
  const Eigen::Index kern = *k, m = *o + 1, h = (kern - 1) / 2;
  // Columns are scaled by h^-j; the first row of the pseudo-inverse is unchanged by
  // that (column 0 keeps scale 1) and the matrix is far better conditioned.
  Eigen::MatrixXd v(kern, m);
  for (Eigen::Index r = 0; r < kern; ++r) {
    const double u = h == 0 ? 0.0 : static_cast<double>(r - h) / static_cast<double>(h);
    double pw = 1.0;
    for (Eigen::Index j = 0; j < m; ++j) {
      v(r, j) = pw;
      pw *= u;
    }
  }
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(v, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd& s = svd.singularValues();
  // Directions with a negligible singular value are dropped, since dividing by it would blow
  // rounding noise up into the weights.
  const double cutoff = 1e-15 * s(0);
  Eigen::RowVectorXd row = Eigen::RowVectorXd::Zero(s.size());
  for (Eigen::Index i = 0; i < s.size(); ++i)
    if (s(i) > cutoff) row(i) = svd.matrixV()(0, i) / s(i);
  // Only the first row of the pseudo-inverse V * S^-1 * U^T is formed: it yields the constant
  // term, which is the polynomial's value at the centre.
  const Eigen::RowVectorXd w = row * svd.matrixU().transpose();
  CoefPair out;
  out.num.assign(w.data(), w.data() + w.size());
  out.den.assign(static_cast<std::size_t>(kern), 0.0);
  out.den[0] = 1.0;
  return out;
}

// Symmetric window with both ends included: M = 3 gives 0.08, 1, 0.08. Length 1 is handled apart
// because M - 1 would be a zero divisor, and lengths below 1 give an empty vector.
Eigen::VectorXd Filtering::hamming(long long M) {
  if (M < 1) return Eigen::VectorXd();
  Eigen::VectorXd w(M);
  if (M == 1) {
    w(0) = 1.0;
    return w;
  }
  for (long long n = 0; n < M; ++n)
    w(n) = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(M - 1));
  return w;
}

// Builds its own Normalised, so one call leaves no filter state for the next. Empty data returns
// before the coefficients are checked.
Eigen::VectorXd Filtering::filt(const Eigen::Ref<const Eigen::VectorXd>& data, const CoefPair& coefs) {
  Eigen::VectorXd out(data.size());
  if (data.size() == 0) return out;
  Normalised c(coefs);
  c.run(data.data(), data.innerStride(), out.data(), 1, data.size());
  return out;
}

void Filtering::checkAxis(int axis) {
  if (axis != 0 && axis != 1) throw std::invalid_argument("filt: axis must be 0 or 1, was " + std::to_string(axis));
}

namespace {

#if defined(__GNUC__) || defined(__clang__)
typedef double Portable __attribute__((vector_size(2 * sizeof(double))));
#else
using Portable = double;
#endif
constexpr std::size_t kPortablePack = sizeof(Portable) / sizeof(double);

bool wideSupported() {
#if defined(NIMBREL_WIDE_CHAIN)
  return avx2Available();
#else
  return false;
#endif
}

// One switch for the whole process, set at first use to what the build and the machine support.
// Being atomic, it can be read by running filters while another thread sets it.
std::atomic<bool>& wideChosen() {
  static std::atomic<bool> on{wideSupported()};
  return on;
}

}  // namespace

// Divides both lists by a0 and pads the shorter with zeros, so the loops can index them together.
// For num {2, 4} and den {2} this gives b {1, 2}, a {1, 0}, order 1 and the FIR flag. A single
// coefficient is a plain gain and does not count as FIR.
Filtering::Normalised::Normalised(const CoefPair& coefs) {
  if (coefs.num.empty() || coefs.den.empty())
    throw std::invalid_argument("a filter needs a numerator and a denominator with at least one value each");
  const double a0 = coefs.den[0];
  if (a0 == 0.0 || !std::isfinite(a0))
    throw std::invalid_argument("the first denominator value of a filter must be a non-zero number");
  const std::size_t n = std::max(coefs.num.size(), coefs.den.size());
  b_.assign(n, 0.0);
  a_.assign(n, 0.0);
  for (std::size_t i = 0; i < coefs.num.size(); ++i) b_[i] = coefs.num[i] / a0;
  for (std::size_t i = 0; i < coefs.den.size(); ++i) a_[i] = coefs.den[i] / a0;
  z_.assign(n - 1, 0.0);
  fir_ = n > 1 && std::all_of(a_.begin() + 1, a_.end(), [](double v) { return v == 0.0; });
}

namespace {

// Transposed direct form II with the state in registers for the common small orders.
template <std::size_t M>
void runFixed(const double* bc, const double* ac, const double* in, std::ptrdiff_t inStride, double* out,
              std::ptrdiff_t outStride, std::ptrdiff_t n) {
  double b[M + 1], a[M + 1], z[M] = {};
  for (std::size_t k = 0; k <= M; ++k) {
    b[k] = bc[k];
    a[k] = ac[k];
  }
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double x = in[i * inStride];
    const double y = z[0] + b[0] * x;
    // Ascending k matters: z[k + 1] must still hold the value from the previous sample. The input
    // is read before the output is written, so both may be the same array.
    for (std::size_t k = 0; k + 1 < M; ++k) z[k] = z[k + 1] + b[k + 1] * x - a[k + 1] * y;
    z[M - 1] = b[M] * x - a[M] * y;
    out[i * outStride] = y;
  }
}

}  // namespace

void Filtering::Normalised::run(const double* in, std::ptrdiff_t inStride, double* out, std::ptrdiff_t outStride,
                                std::ptrdiff_t n) {
  if (fir_ && runFIR(in, inStride, out, outStride, n)) return;
  runRecursive(in, inStride, out, outStride, n);
}

void Filtering::Normalised::runRecursive(const double* in, std::ptrdiff_t inStride, double* out,
                                         std::ptrdiff_t outStride, std::ptrdiff_t n) {
  const std::size_t order = z_.size();
  const double* b = b_.data();
  const double* a = a_.data();
  switch (order) {
    case 0:
      for (std::ptrdiff_t i = 0; i < n; ++i) out[i * outStride] = b[0] * in[i * inStride];
      return;
    case 1: return runFixed<1>(b, a, in, inStride, out, outStride, n);
    case 2: return runFixed<2>(b, a, in, inStride, out, outStride, n);
    case 3: return runFixed<3>(b, a, in, inStride, out, outStride, n);
    case 4: return runFixed<4>(b, a, in, inStride, out, outStride, n);
    case 5: return runFixed<5>(b, a, in, inStride, out, outStride, n);
    case 6: return runFixed<6>(b, a, in, inStride, out, outStride, n);
    case 7: return runFixed<7>(b, a, in, inStride, out, outStride, n);
    case 8: return runFixed<8>(b, a, in, inStride, out, outStride, n);
    default: break;
  }
  // Transposed direct form II, any order.
  std::fill(z_.begin(), z_.end(), 0.0);
  double* z = z_.data();
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double x = in[i * inStride];
    const double y = z[0] + b[0] * x;
    for (std::size_t k = 0; k + 1 < order; ++k) z[k] = z[k + 1] + b[k + 1] * x - a[k + 1] * y;
    z[order - 1] = b[order] * x - a[order] * y;
    out[i * outStride] = y;
  }
}

// The recursive form builds output i as ((b[M] x[i-M] - 0 y) + b[M-1] x[i-M+1] - 0 y)
// ... + b[0] x[i]: the products summed from the oldest sample on, each partial sum
// followed by subtracting 0 times an earlier output. Summing the products in that order
// gives the same bits, except that subtracting a signed zero can change the sign of a
// partial sum that is exactly 0, and that 0 times a non-finite output is NaN. Neither
// can matter when every output is finite and not 0; otherwise the recursive form runs.
bool Filtering::Normalised::runFIR(const double* in, std::ptrdiff_t inStride, double* out, std::ptrdiff_t outStride,
                                   std::ptrdiff_t n) {
  const auto M = static_cast<std::ptrdiff_t>(z_.size());
  const double* b = b_.data();
  // The input may be the output: read from a copy, with M zeros in front standing in
  // for the zero state of the first outputs.
  x_.assign(static_cast<std::size_t>(M + n), 0.0);
  double* x = x_.data() + M;
  for (std::ptrdiff_t i = 0; i < n; ++i) x[i] = in[i * inStride];
  auto outputAt = [&](std::ptrdiff_t i) {
    // The first outputs start from the zero state: +0 plus the oldest product.
    const std::ptrdiff_t oldest = std::min(i, M);
    // For M = 2 and i = 1 this sums b[1] x[0], then b[0] x[1]. The added 0.0 turns a product of -0
    // into +0, as the recursion's zero state does.
    double s = i < M ? 0.0 + b[oldest] * x[i - oldest] : b[M] * x[i - M];
    for (std::ptrdiff_t k = oldest - 1; k >= 0; --k) s = s + b[k] * x[i - k];
    return s;
  };
  std::ptrdiff_t i = 0;
  for (; i < std::min(n, M); ++i) out[i * outStride] = outputAt(i);
  // Blocks of outputs side by side in registers, each summed in the order above.
#if defined(NIMBREL_WIDE_CHAIN)
  if (wideChosen().load(std::memory_order_relaxed))
    i = chainkernel::firWide(b, M, x, out, outStride, i, n);
  else
#endif
    i = firBlocks<Portable>(b, M, x, out, outStride, i, n);
  for (; i < n; ++i) out[i * outStride] = outputAt(i);
  for (std::ptrdiff_t j = 0; j < n; ++j) {
    const double y = out[j * outStride];
    // One such output is enough to redo the whole run, so silent input ends up in the recursive
    // form.
    if (y == 0.0 || !std::isfinite(y)) {
      // Undo: the input may have been overwritten, so filter the copy.
      runRecursive(x, 1, out, outStride, n);
      return true;
    }
  }
  return true;
}

// Returns the setting that took effect, so asking for the wide kernel where it is not supported
// gives false. It governs both the FIR blocks and the chains that start afterwards.
bool Filtering::useWideChainKernel(bool wide) {
  const bool on = wide && wideSupported();
  wideChosen().store(on);
  return on;
}

bool Filtering::wideChainKernel() { return wideChosen().load(); }

// Normalises the pairs once and copies their values, so the pointers must be non-null but are
// needed only during construction.
Filtering::Chain::Chain(std::span<const CoefPair* const> chain) {
  pairs_.reserve(chain.size());
  for (const CoefPair* c : chain) pairs_.emplace_back(*c);
  anyFIR_ = std::any_of(pairs_.begin(), pairs_.end(), [](const Normalised& p) { return p.isFIR(); });
}

void Filtering::Chain::run(std::span<double* const> lanes, std::ptrdiff_t stride, std::ptrdiff_t n) {
  run(std::span<const double* const>(lanes.data(), lanes.size()), stride, lanes, stride, n);
}

void Filtering::Chain::run(std::span<const double* const> in, std::ptrdiff_t inStride, std::span<double* const> out,
                           std::ptrdiff_t outStride, std::ptrdiff_t n) {
  if (in.size() != out.size()) throw std::invalid_argument("filter chain: as many output lanes as input lanes are needed");
  if (n <= 0 || in.empty()) return;
  if (pairs_.empty()) {
    for (std::size_t l = 0; l < in.size(); ++l)
      for (std::ptrdiff_t i = 0; i < n; ++i) out[l][i * outStride] = in[l][i * inStride];
    return;
  }
  // FIR pairs keep their direct sums (see runFIR): they run one by one, in chain order.
  if (anyFIR_) {
    // The first pair reads the input and the rest work in place on the output. One FIR pair
    // anywhere sends the whole chain this way, recursive pairs included.
    for (std::size_t l = 0; l < in.size(); ++l) {
      pairs_[0].run(in[l], inStride, out[l], outStride, n);
      for (std::size_t k = 1; k < pairs_.size(); ++k) pairs_[k].run(out[l], outStride, out[l], outStride, n);
    }
    return;
  }
  stages_.clear();
  std::size_t maxOrder = 0;
  for (const Normalised& p : pairs_) {
    stages_.push_back({p.b(), p.a(), p.order()});
    maxOrder = std::max(maxOrder, p.order());
  }
  // Read once, so that the pack width and the kernel chosen below agree even if the switch changes
  // during the run.
  const bool wide = wideChosen().load(std::memory_order_relaxed);
  const std::size_t P = wide ? chainkernel::kWidePack : kPortablePack;
  // The lanes in as few blocks as the kernel's pack count allows, the packs shared out
  // evenly; a block's last pack may hold unused lanes, which run on zeros.
  const std::size_t total = in.size();
  // With P = 2, 7 lanes need 4 packs. If a block could hold 3, that makes 2 blocks, and the
  // rounded-up division in the loop gives 2 packs to each rather than 3 and 1. The second block
  // then has 3 lanes for 4 places.
  std::size_t packsLeft = (total + P - 1) / P;
  const std::size_t maxPacks =
      fusable(stages_.data(), stages_.size()) ? chainkernel::kFusedPacks : chainkernel::kMaxPacks;
  std::size_t blocksLeft = (packsLeft + maxPacks - 1) / maxPacks;
  for (std::size_t at = 0; at < total; --blocksLeft) {
    const std::size_t packs = (packsLeft + blocksLeft - 1) / blocksLeft;
    packsLeft -= packs;
    const std::size_t W = packs * P;
    const chainkernel::BlockLanes block{in.data() + at, inStride, out.data() + at, outStride, std::min(W, total - at)};
    buffer_.resize(static_cast<std::size_t>(n) * W);
    state_.resize(std::max<std::size_t>(maxOrder, 1) * W);
#if defined(NIMBREL_WIDE_CHAIN)
    if (wide)
      chainkernel::runWide(stages_.data(), stages_.size(), block, n, packs, buffer_.data(), state_.data());
    else
#endif
      runBlock<Portable>(stages_.data(), stages_.size(), block, n, packs, buffer_.data(), state_.data());
    at += block.count;
  }
}

// Sets up a Chain for this one call, while a Chain that is kept can reuse its coefficients and
// buffers. An empty chain leaves the lanes as they are.
void Filtering::filtChainInPlace(std::span<double* const> lanes, std::ptrdiff_t stride, std::ptrdiff_t n,
                                 std::span<const CoefPair* const> chain) {
  if (n <= 0 || lanes.empty() || chain.empty()) return;
  Chain(chain).run(lanes, stride, n);
}

// The rate is cut to a whole number, so 250.7 and 250 name the same section. The bound keeps the
// cast within long long.
std::string perRateSection(const std::string& section, double sampleFreq, const std::string& mainsFreq) {
  if (!std::isfinite(sampleFreq) || std::fabs(sampleFreq) >= 9.0e15)
    throw std::invalid_argument("sample rate " + formatShortest(sampleFreq) + " names no settings section");
  return section + "." + formatInt(static_cast<long long>(sampleFreq)) + "/" + mainsFreq;
}

CoefPair readStoredCoefficients(const iniParser& ip, const std::string& section, const std::string& name) {
  CoefPair c;
  c.num = ip.getFloatList(section, name + "CoeffsNum");
  c.den = ip.getFloatList(section, name + "CoeffsDen");
  const std::string where = "'" + boundedText(name) + "CoeffsNum'/'" + boundedText(name) + "CoeffsDen' in section '" + boundedText(section) + "'";
  if (c.num.empty() || c.den.empty()) throw std::invalid_argument(where + ": a coefficient list is empty");
  for (double v : c.num)
    if (!std::isfinite(v)) throw std::invalid_argument(where + ": the numerator holds a value that is not a number");
  if (c.den.size() == 1) {
    // One stored value marks an FIR filter, whatever the value.
    c.den.assign(c.num.size(), 0.0);
    c.den[0] = 1.0;
    return c;
  }
  for (double v : c.den)
    if (!std::isfinite(v)) throw std::invalid_argument(where + ": the denominator holds a value that is not a number");
  if (c.den[0] == 0.0) throw std::invalid_argument(where + ": the first denominator value is 0");
  return c;
}

}  // namespace nimbrel
