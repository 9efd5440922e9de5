#pragma once
// The spectral part of EEG preprocessing: derived channels, five-segment Hamming
// spectra, band values, the 72 band features, the variance block and the differences
// and spectrum diagnostic files. PreprocessEEG hands it the kept EEG window of each
// epoch (n channels x epochWindowLength samples, filtered and cleaned).
#include <Eigen/Core>
#include <complex>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "preprocessing/FilterClass.h"
#include "preprocessing/diagnosticFile.h"
#include "preprocessing/featureNames.h"
#include "preprocessing/realFFT.h"

namespace nimbrel {

class iniParser;

// Settings of sections fft and bands (nFFT comes from the caller's rate rule).
struct EEGSpectrumSettings {
  long long nFFT = 0;
  double FFToverlapPercentage = 0.0;  // a fraction of one segment
  std::string FFTunits;               // "dB", "linear", "square"; anything else: no conversion
  double startFreq = 0.0, endFreq = 0.0, df = 1.0;
  std::vector<std::string> bands;
  bool averageBandPower = false;
  std::map<std::string, std::pair<long long, long long>> bandBins;  // <band>Start, <band>End
  // epochVectors/columnsPerEEGFeature when the settings hold it; must equal nBins.
  std::optional<long long> columnsPerEEGFeature;

  static EEGSpectrumSettings read(const iniParser& ip, long long nFFT);
};

// Band name -> one converted value per derived channel.
using BandValues = std::map<std::string, Eigen::VectorXd>;

struct EEGEpochFeatures {
  Eigen::VectorXd features;  // m x nBins: per derived channel its bins, then its 72 band features
  Eigen::VectorXd variance;  // n standard deviations, then one amplitude per channel pair
};

class EEGSpectrum {
 public:
  static constexpr long long fftSegsPerEpoch = 5;
  static constexpr long long nBandFeatures = kNumBandFeatures;
  static constexpr double windowConstant = 0.542;

  // Checks the limits the settings must keep (segments within the window, bins within
  // the spectrum, band ends, required bands, columnsPerEEGFeature) and throws
  // std::invalid_argument with a message naming the setting.
  EEGSpectrum(const EEGSpectrumSettings& settings, long long epochWindowLength, std::vector<std::string> chNames);

  // ---- fixed facts -----------------------------------------------------------------
  const EEGSpectrumSettings& settings() const { return s_; }
  long long nFFT() const { return s_.nFFT; }
  long long FFToverlap() const { return overlap_; }
  long long nSpectrumBins() const { return s_.nFFT / 2 + 1; }
  long long firstBin() const { return bins_.firstBin; }
  long long lastBin() const { return bins_.lastBin; }
  long long nBins() const { return bins_.nBins(); }  // values per derived channel
  long long totalPowerBin() const { return bins_.lastBin + 6; }
  double fftNorm() const { return fftNorm_; }
  long long epochWindowLength() const { return epochWindowLength_; }
  long long nEEGch() const { return static_cast<long long>(chNames_.size()); }
  long long nEEGChanWDiff() const { return static_cast<long long>(diffChannels_.size()); }
  const std::vector<std::string>& diffChannels() const { return diffChannels_; }
  const Eigen::VectorXd& windowFunc() const { return window_; }

  // ---- per-epoch steps -----------------------------------------------------------------
  // n rows in, the 2n + n(n-1)/2 derived rows out (channels, channel - mean, pairs i<j).
  RowMatrix calcDifferences(const Eigen::Ref<const RowMatrix>& data) const;
  // One spectrum row per given row: the summed squared magnitudes of the five
  // windowed segments times fftNorm, bins 0 .. nFFT/2.
  RowMatrix calcPSD(const Eigen::Ref<const RowMatrix>& data);
  // The spectra of all derived channels of n plain channels, from the transforms of the
  // plain channels (the transform is linear, so a difference's transform is the
  // difference of transforms): the same as calcPSD(calcDifferences(data)).
  RowMatrix calcDerivedPSD(const Eigen::Ref<const RowMatrix>& data);
  // p[k] = the sum over S segments of |A[k] - B[k]|^2 (|A[k]|^2 when B is null), k < nb,
  // segment s at A + s * nb. allowVector false keeps to the portable loop; both give the
  // same bits.
  static void segmentPowers(const std::complex<double>* A, const std::complex<double>* B, long long S, long long nb,
                            double* p, bool allowVector = true);
  // Every listed band, per spectrum row, summed (averaged when averageBandPower),
  // converted to FFTunits.
  BandValues calcBands(const RowMatrix& spectrum) const;
  // Writes each row's 72 band features into its columns lastBin .. lastBin + 71.
  RowMatrix& calcBandFeatures(RowMatrix& spectrum) const;
  RowMatrix& calcBandFeatures(RowMatrix& spectrum, const BandValues& bands) const;
  static long long calcBandFeatures() { return nBandFeatures; }
  // The 72 features of band values a, a1, a2, b, g, t, T (already converted).
  static void bandFeatureRow(double a, double a1, double a2, double b, double g, double t, double T, double* out);

  // The EEG feature block and the variance block of one kept window (n x
  // epochWindowLength); writes the diagnostic rows of the open files.
  EEGEpochFeatures spectralFeatures(const Eigen::Ref<const RowMatrix>& keptEEG);

  // Unit conversion of spectral power and band values, and the pair amplitude of the
  // variance block from a TotalPower feature.
  enum class PowerUnit { dB, linear, square, other };
  static PowerUnit powerUnit(const std::string& units);
  static double convertPower(double v, PowerUnit unit);
  static double convertPower(double v, const std::string& units) { return convertPower(v, powerUnit(units)); }
  static double pairAmplitude(double totalPowerFeature, const std::string& units);

  // ---- diagnostic files (offline runs) -----------------------------------------------
  // "EEGDifferences_" + base with writingDifferences; "EEGSpectrum_" + channel + "_" +
  // base with writingSpectrum when `spectrumChannel` names a derived channel.
  void openDiagnostics(const std::string& diagDir, const std::string& base, bool writingDifferences,
                       bool writingSpectrum, const std::string& spectrumChannel);
  void closeFiles();
  bool writingDifferences() const { return differencesFile_.isOpen(); }
  bool writingSpectrum() const { return spectrumFile_.isOpen(); }

 private:
  long long segmentStep() const { return s_.nFFT - overlap_; }
  void checkWindow(const Eigen::Ref<const RowMatrix>& data, long long rows, const char* what) const;

  EEGSpectrumSettings s_;
  FrequencyBins bins_;
  long long overlap_ = 0;
  PowerUnit unit_ = PowerUnit::other;  // of s_.FFTunits
  double fftNorm_ = 0.0;
  long long epochWindowLength_ = 0;
  std::vector<std::string> chNames_;
  std::vector<std::string> diffChannels_;
  Eigen::VectorXd window_;
  RealFFT fft_;
  std::vector<std::complex<double>> transforms_;  // work space of calcDerivedPSD

  DiagnosticFile differencesFile_;
  DiagnosticFile spectrumFile_;
  long long spectrumRow_ = -1;
};

}  // namespace nimbrel
