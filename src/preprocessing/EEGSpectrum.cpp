/*
 * Turns one cleaned EEG window into the spectral feature block and the variance block of an epoch.
 * The constructor checks the settings and derives the bin range, segment overlap, scale, window
 * and derived channel names that the later steps rely on. Per epoch, spectralFeatures takes the
 * derived channels' power spectra, computes band values from the raw power, writes the band
 * features over the columns from lastBin on, converts the remaining bins and flattens the rows.
 * The FFT object and the transform buffer are shared work space, so one object handles one window
 * at a time. Diagnostic files are optional: openDiagnostics comes before the epochs whose rows
 * they should hold, closeFiles after them.
 */
#include "preprocessing/EEGSpectrum.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "config/getParams.h"
#include "config/iniParser.h"
#include "config/numtext.h"
#include "preprocessing/vectorPath.h"

#ifdef NIMBREL_AVX2_PATH
#include <immintrin.h>
#endif

namespace nimbrel {
namespace {

// calcBandFeatures looks these up with at(), so the constructor refuses settings that lack one of
// them instead of letting an epoch fail later.
const char* const kRequiredBands[] = {"alpha", "alpha1", "alpha2", "beta", "gamma", "theta", "TotalPower"};

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("PreprocessEEG: " + what); }

std::string num(long long v) { return formatInt(v); }

// p[k] for k < width: the sum over the S segments (in order) of |A[k] - B[k]|^2, or of
// |A[k]|^2 without B; segment s of a row starts at s * stride. The first segment's power
// is stored, not added to zero: a squared magnitude is never -0, so 0 + it is the same value.
void segmentPowersPortable(const std::complex<double>* A, const std::complex<double>* B, long long S,
                           long long stride, long long width, double* p) {
  // Segments are the outer loop, so each bin adds its segments in ascending order. The vector
  // version keeps that same order, which is what makes the two agree bit for bit; reordering
  // either one would change the rounding.
  for (long long s = 0; s < S; ++s) {
    const std::complex<double>* a = A + s * stride;
    const std::complex<double>* b = B ? B + s * stride : nullptr;
    for (long long k = 0; k < width; ++k) {
      const double v = std::norm(b ? a[k] - b[k] : a[k]);
      p[k] = s == 0 ? v : p[k] + v;
    }
  }
}

#ifdef NIMBREL_AVX2_PATH
// The same four bins at a time, the segments summed in a register: per bin re * re +
// im * im, then the segments in order, as above.
__attribute__((target("avx2"))) void segmentPowersVector(const std::complex<double>* A, const std::complex<double>* B,
                                                         long long S, long long nb, double* p) {
  // A std::complex<double> array may be read as alternating real and imaginary doubles, so bin k
  // of segment s starts at double 2 * (s * nb + k).
  const auto* a = reinterpret_cast<const double*>(A);
  const auto* b = reinterpret_cast<const double*>(B);
  long long k = 0;
  for (; k + 4 <= nb; k += 4) {
    __m256d acc = _mm256_setzero_pd();
    for (long long s = 0; s < S; ++s) {
      const double* as = a + 2 * (s * nb + k);
      __m256d x = _mm256_loadu_pd(as), y = _mm256_loadu_pd(as + 4);  // bins k, k+1 and k+2, k+3
      if (b) {
        const double* bs = b + 2 * (s * nb + k);
        x = _mm256_sub_pd(x, _mm256_loadu_pd(bs));
        y = _mm256_sub_pd(y, _mm256_loadu_pd(bs + 4));
      }
      // With x holding re0 im0 re1 im1 and y holding re2 im2 re3 im3, the low unpack picks the
      // squared real parts and the high unpack the squared imaginary parts, both in bin order 0,
      // 2, 1, 3. The sums stay in that order until the store.
      const __m256d xx = _mm256_mul_pd(x, x), yy = _mm256_mul_pd(y, y);
      // re^2 of bins k, k+2, k+1, k+3 plus their im^2
      const __m256d power = _mm256_add_pd(_mm256_unpacklo_pd(xx, yy), _mm256_unpackhi_pd(xx, yy));
      acc = s == 0 ? power : _mm256_add_pd(acc, power);
    }
    _mm256_storeu_pd(p + k, _mm256_permute4x64_pd(acc, 0xD8));  // back to bin order
  }
  // The last bins, fewer than four.
  if (k < nb) segmentPowersPortable(A + k, B ? B + k : nullptr, S, nb, nb - k, p + k);
}
#endif

}  // namespace

EEGSpectrumSettings EEGSpectrumSettings::read(const iniParser& ip, long long nFFT) {
  EEGSpectrumSettings s;
  s.nFFT = nFFT;
  s.FFToverlapPercentage = ip.getFloat("fft", "FFToverlapPercentage");
  s.FFTunits = ip.get("fft", "FFTunits");
  s.startFreq = ip.getFloat("fft", "startFreq");
  s.endFreq = ip.getFloat("fft", "endFreq");
  s.df = ip.getFloat("fft", "df");
  s.bands = ip.getStringList("bands", "bands");
  s.averageBandPower = ip.getInt("bands", "averageBandPower") != 0;
  // The keys are built from the band name: "alpha" reads alphaStart and alphaEnd. Both are
  // spectrum column numbers, and the end column belongs to the band.
  for (const auto& b : s.bands) s.bandBins[b] = {ip.getInt("bands", b + "Start"), ip.getInt("bands", b + "End")};
  if (ip.has("epochVectors", "columnsPerEEGFeature"))
    s.columnsPerEEGFeature = ip.getInt("epochVectors", "columnsPerEEGFeature");
  return s;
}

// The initializers run before the checks in the body, so fft_ gets a length of at least 1 even for
// an nFFT that the first check then refuses.
EEGSpectrum::EEGSpectrum(const EEGSpectrumSettings& settings, long long epochWindowLength,
                         std::vector<std::string> chNames)
    : s_(settings),
      epochWindowLength_(epochWindowLength),
      chNames_(std::move(chNames)),
      fft_(settings.nFFT >= 1 ? settings.nFFT : 1) {
  const long long nFFT = s_.nFFT;
  if (nFFT < 2) refuse("[fft] nFFT must be at least 2, is " + num(nFFT));
  // Written as a negated condition with isfinite so that NaN and infinity are refused along with
  // zero and negative steps.
  if (!(std::isfinite(s_.df) && s_.df > 0)) refuse("[fft] df must be a positive number");
  if (!(std::isfinite(s_.startFreq) && std::isfinite(s_.endFreq) && s_.startFreq >= 0))
    refuse("[fft] startFreq and endFreq must be numbers, startFreq not negative");
  bins_ = frequencyBins(s_.startFreq, s_.endFreq, s_.df);
  if (bins_.lastBin < bins_.firstBin) refuse("[fft] endFreq lies below startFreq");
  const long long nSpec = nSpectrumBins();
  // The band features are stored inside the spectrum matrix at lastBin to lastBin + 71, so those
  // columns must exist. With nFFT 512 there are 257 columns, and lastBin may be at most 185.
  if (bins_.lastBin + nBandFeatures > nSpec)
    refuse("[fft] the bins up to endFreq and the 72 band features need " + num(bins_.lastBin + nBandFeatures) +
           " spectrum columns; nFFT " + num(nFFT) + " gives " + num(nSpec));
  const double ov = std::floor(static_cast<double>(nFFT) * s_.FFToverlapPercentage);
  // An overlap below nFFT keeps the step between segments at one sample or more. A NaN percentage
  // fails the comparison and is refused too.
  if (!(ov >= 0 && ov < static_cast<double>(nFFT)))
    refuse("[fft] FFToverlapPercentage must be a fraction of a segment from 0 up to, not including, 1");
  overlap_ = static_cast<long long>(ov);
  // Five segments share four overlaps. With nFFT 512 and an overlap fraction of 0.5, overlap_ is
  // 256 and the epoch must hold 5 * 512 - 4 * 256 = 1536 samples.
  const long long need = fftSegsPerEpoch * nFFT - (fftSegsPerEpoch - 1) * overlap_;
  if (need > epochWindowLength_)
    refuse("five FFT segments of " + num(nFFT) + " samples overlapping by " + num(overlap_) + " need " + num(need) +
           " samples; the epoch holds " + num(epochWindowLength_));
  for (const char* b : kRequiredBands)
    if (!s_.bandBins.count(b)) refuse(std::string("[bands] the band list must contain ") + b);
  // A start of zero or more keeps column reads in range, and an end not before the start keeps the
  // averaging divisor in calcBands at 1 or more. An end past the spectrum is accepted here and cut
  // off in calcBands.
  for (const auto& [name, range] : s_.bandBins) {
    if (range.first < 0) refuse("[bands] " + name + "Start must not be negative");
    if (range.second < range.first) refuse("[bands] " + name + "End lies before " + name + "Start");
  }
  if (s_.columnsPerEEGFeature && *s_.columnsPerEEGFeature != nBins())
    refuse("[epochVectors] columnsPerEEGFeature is " + num(*s_.columnsPerEEGFeature) +
           " but the spectrum settings give " + num(nBins()) + " values per derived channel");

  // Squared because it scales power, not amplitude. The division by the segment count is folded
  // into the same factor, so multiplying a plain sum over the five segments gives their scaled
  // mean.
  const double scale = 2.0 * std::numbers::pi / (static_cast<double>(nFFT) * windowConstant);
  fftNorm_ = scale * scale / static_cast<double>(fftSegsPerEpoch);
  // The unit text is resolved once here, so that the per-bin conversions compare an enum and not
  // strings.
  unit_ = powerUnit(s_.FFTunits);
  window_ = Filtering::hamming(nFFT);
  diffChannels_ = makeDiffChNameList(chNames_);
}

// Rows may be longer than needed, since the segments then just leave the tail unread;
// spectralFeatures adds its own check for the exact epoch length.
void EEGSpectrum::checkWindow(const Eigen::Ref<const RowMatrix>& data, long long rows, const char* what) const {
  const long long need = fftSegsPerEpoch * s_.nFFT - (fftSegsPerEpoch - 1) * overlap_;
  if (data.rows() != rows || data.cols() < need)
    throw std::invalid_argument(std::string("PreprocessEEG.") + what + ": got " + num(data.rows()) + " x " +
                                num(data.cols()) + " samples, need " + num(rows) + " rows of at least " + num(need));
}

// Row order for three channels: 0 to 2 the channels, 3 to 5 each minus the mean over channels,
// then 0-1, 0-2 and 1-2 in rows 6 to 8. calcDerivedPSD fills its rows in the same order, and the
// two must be changed together. Without channels the result has no rows, and the guard avoids
// dividing by zero.
RowMatrix EEGSpectrum::calcDifferences(const Eigen::Ref<const RowMatrix>& data) const {
  const Eigen::Index n = data.rows(), N = data.cols();
  RowMatrix out(2 * n + n * (n - 1) / 2, N);
  out.topRows(n) = data;
  if (n > 0) {
    const Eigen::RowVectorXd mean = data.colwise().sum() / static_cast<double>(n);
    for (Eigen::Index c = 0; c < n; ++c) out.row(n + c) = data.row(c) - mean;
  }
  Eigen::Index r = 2 * n;
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = i + 1; j < n; ++j) out.row(r++) = data.row(i) - data.row(j);
  return out;
}

RowMatrix EEGSpectrum::calcPSD(const Eigen::Ref<const RowMatrix>& data) {
  // Passing the data's own row count means that just the sample count is tested; any number of
  // rows is accepted.
  checkWindow(data, data.rows(), "calcPSD");
  RowMatrix P = RowMatrix::Zero(data.rows(), nSpectrumBins());
  for (Eigen::Index r = 0; r < data.rows(); ++r)
    fft_.addSegmentPower(data.row(r).data(), window_.data(), segmentStep(), fftSegsPerEpoch, P.row(r).data());
  P *= fftNorm_;
  return P;
}

// Transforms the n plain channels alone and forms the other rows by subtracting transforms: three
// channels need 3 sets of segment transforms instead of 9. Results equal the direct route
// mathematically, though rounding may differ in the last digits.
RowMatrix EEGSpectrum::calcDerivedPSD(const Eigen::Ref<const RowMatrix>& data) {
  checkWindow(data, data.rows(), "calcDerivedPSD");
  const Eigen::Index n = data.rows();
  const long long S = fftSegsPerEpoch, nb = nSpectrumBins();
  const long long per = S * nb;  // values of one channel's segment transforms
  // Channel c's transforms at [c * per, (c + 1) * per); the channel mean's after them.
  // The channels' are written whole below, so only the mean's sums start from zero.
  transforms_.resize(static_cast<size_t>((n + 1) * per));
  // These pointers are taken after the resize, which may move the buffer. Its contents are
  // overwritten by the next call.
  std::complex<double>* X = transforms_.data();
  std::complex<double>* M = X + n * per;
  std::fill(M, M + per, std::complex<double>{});
  for (Eigen::Index c = 0; c < n; ++c)
    for (long long s = 0; s < S; ++s)
      fft_.windowedTransform(data.row(c).data() + s * segmentStep(), window_.data(), X + c * per + s * nb);
  if (n > 0) {
    for (Eigen::Index c = 0; c < n; ++c)
      for (long long k = 0; k < per; ++k) M[k] += X[c * per + k];
    const double inv = 1.0 / static_cast<double>(n);
    for (long long k = 0; k < per; ++k) M[k] *= inv;
  }

  RowMatrix P(2 * n + n * (n - 1) / 2, nb);
  // A null B gives the power of A itself, which is how the plain channels share this path with the
  // differences.
  auto accumulate = [&](Eigen::Index row, const std::complex<double>* A, const std::complex<double>* B) {
    segmentPowers(A, B, S, nb, P.row(row).data());
  };
  for (Eigen::Index c = 0; c < n; ++c) accumulate(c, X + c * per, nullptr);
  for (Eigen::Index c = 0; c < n; ++c) accumulate(n + c, X + c * per, M);
  Eigen::Index r = 2 * n;
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = i + 1; j < n; ++j) accumulate(r++, X + i * per, X + j * per);
  P *= fftNorm_;
  return P;
}

// The match is exact, including case: "db" falls to other, which leaves power unconverted.
EEGSpectrum::PowerUnit EEGSpectrum::powerUnit(const std::string& units) {
  if (units == "dB") return PowerUnit::dB;
  if (units == "linear") return PowerUnit::linear;
  if (units == "square") return PowerUnit::square;
  return PowerUnit::other;
}

void EEGSpectrum::segmentPowers(const std::complex<double>* A, const std::complex<double>* B, long long S,
                                long long nb, double* p, bool allowVector) {
#ifdef NIMBREL_AVX2_PATH
  // The build flag says that the vector code exists, the run-time test that this processor can
  // execute it; both are needed.
  if (allowVector && avx2Available()) {
    segmentPowersVector(A, B, S, nb, p);
    return;
  }
#else
  (void)allowVector;
#endif
  // Stride and width are equal for whole rows. They differ in the vector version's tail, where a
  // few bins are summed but segments still lie nb apart.
  segmentPowersPortable(A, B, S, nb, nb, p);
}

// "linear" means amplitude, the root of power. A power of 100 becomes 20 in dB, 10 in linear, and
// stays 100 in square or an unknown unit. Zero power in dB gives minus infinity.
double EEGSpectrum::convertPower(double v, PowerUnit unit) {
  if (unit == PowerUnit::dB) return 10.0 * std::log10(v);
  if (unit == PowerUnit::linear) return std::sqrt(v);
  return v;
}

// Undoes convertPower as far as the amplitude: the features 20 in dB, 100 in square and 10 in
// linear all return 10. Any other unit text gives 0.
double EEGSpectrum::pairAmplitude(double T, const std::string& units) {
  if (units == "square") return std::sqrt(T);
  if (units == "dB") return std::pow(10.0, T / 20.0);
  if (units == "linear") return T;
  return 0.0;
}

// Needs the raw power spectrum, so it must run before band features overwrite columns and before
// the bins are converted. The sum is converted after adding, because a sum of dB values would not
// be the dB value of the sum.
BandValues EEGSpectrum::calcBands(const RowMatrix& spectrum) const {
  BandValues out;
  const long long lastCol = spectrum.cols() - 1;
  for (const auto& name : s_.bands) {
    const auto [start, end] = s_.bandBins.at(name);
    const long long stop = std::min(end, lastCol);  // bins past the spectrum are left out
    Eigen::VectorXd v(spectrum.rows());
    for (Eigen::Index r = 0; r < spectrum.rows(); ++r) {
      double sum = 0.0;
      for (long long k = start; k <= stop; ++k) sum += spectrum(r, k);
      // The divisor is the configured width with both ends counted: a band from 8 to 12 divides by
      // 5.
      if (s_.averageBandPower) sum /= static_cast<double>(end - start + 1);
      v[r] = convertPower(sum, unit_);
    }
    out[name] = std::move(v);
  }
  return out;
}

// The ratios are taken between values already in the chosen unit, so in dB they are ratios of dB
// numbers. A zero denominator follows floating-point rules and yields an infinity or NaN instead
// of an error.
void EEGSpectrum::bandFeatureRow(double a, double a1, double a2, double b, double g, double t, double T,
                                 double* out) {
  out[0] = a;
  out[1] = a1;
  out[2] = a2;
  out[3] = b;
  out[4] = g;
  out[5] = t;
  out[6] = T;
  out[7] = a1 / a2;
  out[8] = a / T;
  out[9] = b / T;
  out[10] = g / T;
  out[11] = t / T;
  // The same term order as the band-feature names.
  const double terms[9] = {a, b, t, a + b, a - b, a + t, a - t, b + t, b - t};
  // Slots 0 to 11 are set above; the ratios fill the remaining 60 in the order of bandRatios().
  int i = 12;
  for (const auto& r : bandRatios()) out[i++] = terms[r.numerator] / terms[r.denominator];
}

RowMatrix& EEGSpectrum::calcBandFeatures(RowMatrix& spectrum, const BandValues& bands) const {
  const Eigen::VectorXd &a = bands.at("alpha"), &a1 = bands.at("alpha1"), &a2 = bands.at("alpha2"),
                        &b = bands.at("beta"), &g = bands.at("gamma"), &t = bands.at("theta"),
                        &T = bands.at("TotalPower");
  for (Eigen::Index r = 0; r < spectrum.rows(); ++r)
    bandFeatureRow(a[r], a1[r], a2[r], b[r], g[r], t[r], T[r], spectrum.row(r).data() + bins_.lastBin);
  return spectrum;
}

// calcBands returns its own copy of the band values before any column is overwritten, so bands
// reaching past lastBin still sum real power.
RowMatrix& EEGSpectrum::calcBandFeatures(RowMatrix& spectrum) const {
  return calcBandFeatures(spectrum, calcBands(spectrum));
}

EEGEpochFeatures EEGSpectrum::spectralFeatures(const Eigen::Ref<const RowMatrix>& keptEEG) {
  const Eigen::Index n = nEEGch();
  checkWindow(keptEEG, n, "preprocessEpoch_EEG");
  if (keptEEG.cols() != epochWindowLength_)
    throw std::invalid_argument("PreprocessEEG.preprocessEpoch_EEG: the kept window holds " + num(keptEEG.cols()) +
                                " samples, the epoch " + num(epochWindowLength_));
  const Eigen::Index N = keptEEG.cols();
  const Eigen::Index m = nEEGChanWDiff();
  EEGEpochFeatures out;
  out.variance.resize(n + n * (n - 1) / 2);

  // Population standard deviations of the plain channels.
  for (Eigen::Index c = 0; c < n; ++c) {
    const double mean = keptEEG.row(c).sum() / static_cast<double>(N);
    out.variance[c] = std::sqrt((keptEEG.row(c).array() - mean).square().sum() / static_cast<double>(N));
  }

  // The differences in the time domain serve the diagnostic file alone; the spectra below do not
  // use them, so the work is skipped when it is closed.
  if (differencesFile_.isOpen()) {
    const RowMatrix diffs = calcDifferences(keptEEG);
    const Eigen::MatrixXd bySample = diffs;  // column-major: one sample's values contiguous
    for (Eigen::Index k = 0; k < N; ++k) differencesFile_.writeRow(bySample.col(k).data(), m);
  }

  RowMatrix spectrum = calcDerivedPSD(keptEEG);
  calcBandFeatures(spectrum);
  // Placed between the band features and the conversion: the file's frequency columns hold
  // unconverted power, while its band columns are already in the chosen unit.
  if (spectrumRow_ >= 0)
    spectrumFile_.writeRow(spectrum.row(spectrumRow_).data() + bins_.firstBin, nBins());

  // Stops before lastBin because the columns from there on hold finished band features, which a
  // second conversion would spoil.
  const long long first = bins_.firstBin, last = bins_.lastBin;
  for (Eigen::Index r = 0; r < m; ++r)
    for (long long k = first; k < last; ++k) spectrum(r, k) = convertPower(spectrum(r, k), unit_);

  const long long nb = nBins();
  out.features.resize(m * nb);
  for (Eigen::Index r = 0; r < m; ++r) out.features.segment(r * nb, nb) = spectrum.row(r).segment(first, nb).transpose();

  // Pair rows start at 2n in the spectrum and at n in the variance block. For three channels, pair
  // 0-1 reads row 6 and lands in entry 3. The TotalPower column is already converted, which is
  // what pairAmplitude expects.
  for (Eigen::Index p = 0; p < n * (n - 1) / 2; ++p)
    out.variance[n + p] = pairAmplitude(spectrum(2 * n + p, totalPowerBin()), s_.FFTunits);
  return out;
}

void EEGSpectrum::openDiagnostics(const std::string& diagDir, const std::string& base, bool writingDifferences,
                                  bool writingSpectrum, const std::string& spectrumChannel) {
  // Ends the files of a previous recording and forgets its spectrum row before new ones are
  // opened.
  closeFiles();
  if (writingDifferences) {
    differencesFile_ = DiagnosticFile(diagDir, "EEGDifferences_" + base);
    std::string header;
    for (size_t i = 0; i < diffChannels_.size(); ++i) header += (i ? "," : "") + diffChannels_[i];
    differencesFile_.writeLine(header);
  }
  spectrumRow_ = -1;
  if (!writingSpectrum) return;
  for (size_t i = 0; i < diffChannels_.size() && spectrumRow_ < 0; ++i)
    if (diffChannels_[i] == spectrumChannel) spectrumRow_ = static_cast<long long>(i);
  if (spectrumRow_ < 0) return;  // not a derived channel: no spectrum file
  spectrumFile_ = DiagnosticFile(diagDir, "EEGSpectrum_" + spectrumChannel + "_" + base);
  std::string header;
  // One label per frequency bin, then the band names, matching the column order of the rows that
  // spectralFeatures writes.
  double f = s_.startFreq;
  for (long long k = 0; k < bins_.nFreqs(); ++k, f += s_.df) {
    if (k) header += ',';
    header += frequencyLabel(f);
  }
  for (const auto& b : bandNames()) {
    if (!header.empty()) header += ',';
    header += b;
  }
  spectrumFile_.writeLine(header);
}

void EEGSpectrum::closeFiles() {
  // Reset first, since spectralFeatures decides by this index whether to write a spectrum row;
  // even if a close throws, no later epoch writes to that file.
  spectrumRow_ = -1;
  closeEach({[this] { differencesFile_.close(); }, [this] { spectrumFile_.close(); }});
}

}  // namespace nimbrel
