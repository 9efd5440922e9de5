#pragma once
// EEG preprocessing of one epoch window of the head-set ring: the filter chain (mains
// and impedance notches, band-pass, low-pass, high-pass), the least-squares removal of
// eye-movement artefacts, and the spectral features of the kept window.
#include <Eigen/Core>
#include <Eigen/QR>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "preprocessing/EEGSpectrum.h"
#include "preprocessing/EOGderivation.h"
#include "preprocessing/FilterClass.h"
#include "preprocessing/diagnosticFile.h"
#include "preprocessing/epochWindow.h"

namespace nimbrel {

class iniParser;
class ParamDict;

class PreprocessEEG {
 public:
  // One switched-on filter: its name ("lp", "notch", ...), its pair and whether it was
  // designed (otherwise read from the per-rate settings section).
  struct Filter {
    std::string name;
    CoefPair coefs;
    bool designed = false;
  };

  // Reads the settings (a missing key throws IniError) and checks the limits they must
  // keep (std::invalid_argument with a message saying which). The dictionary must hold
  // the head-set ring positions, EEG_SampleFreq, MainsFreq, the HEAD record with
  // sMontage, diagDir, removeEOG and the parsed EOG lists of setupEOG; `newFilename`
  // (added empty when missing) selects an offline run with diagnostic files.
  PreprocessEEG(const iniParser& ip, std::shared_ptr<ParamDict> spip);
  ~PreprocessEEG();
  PreprocessEEG(const PreprocessEEG&) = delete;
  PreprocessEEG& operator=(const PreprocessEEG&) = delete;

  // The EEG feature block and the variance block of one epoch. `data` is the head-set
  // ring (rows are samples); it is only read.
  EEGEpochFeatures preprocessEpoch_EEG(const Eigen::MatrixXd& data, const PPEpochParams& params);

  // The steps before the spectra, each usable on its own:
  // the epoch window (dpsPerEpoch rows x the ring's columns) with the columns the EEG
  // stage reads: time, EEG, those the EOG formulas name, and the VEOG and HEOG columns
  // computed from the formulas over the window's rows (every other column is 0);
  Eigen::MatrixXd epochWindow(const Eigen::MatrixXd& data, const PPEpochParams& params) const;
  // the filter chain, in place, over the EEG, VEOG and HEOG columns of a window;
  void filterChain(Eigen::MatrixXd& window) const;
  // the EOG regression on a filtered window: the cleaned EEG, (dpsPerEpoch - d) samples
  // x nEEGch, d being half the HEOG smoother's length. Advances the coefficient ring.
  Eigen::MatrixXd removeEOG(const Eigen::MatrixXd& filteredWindow);
  // window, chain, regression (when on) and diagnostic rows: the kept EEG window,
  // nEEGch x epochWindowLength, that the spectra start from.
  RowMatrix keptEEGWindow(const Eigen::MatrixXd& data, const PPEpochParams& params);

  // Closes the open diagnostic files, ignoring failures.
  void closeFiles();

  // ---- fixed facts ------------------------------------------------------------------
  long long filterWarmup() const { return filterWarmup_; }
  long long filterLen() const { return filterLen_; }
  long long dpsPerEpoch() const { return dpsPerEpoch_; }
  long long epochWindowLength() const { return epochWindowLength_; }
  long long nFFT() const { return nFFT_; }
  long long nBins() const { return spectrum_->nBins(); }
  double sampleFreq() const { return fs_; }
  double designRate() const { return designRate_; }
  long long firstEEGch() const { return firstEEGch_; }
  long long lastEEGch() const { return lastEEGch_; }
  long long nEEGch() const { return lastEEGch_ - firstEEGch_; }
  long long VEOGchan() const { return VEOGchan_; }
  long long HEOGchan() const { return HEOGchan_; }
  const std::vector<std::string>& chNames() const { return chNames_; }
  const std::vector<std::string>& chNamesW_EOG() const { return chNamesW_EOG_; }
  // Switched-on filters in set-up order (lp, hp, bp, notch, notch100, impedance1notch,
  // impedance2notch).
  const std::vector<Filter>& filters() const { return filters_; }
  const CoefPair& HeogSgolayCoeffs() const { return heogSmoother_; }
  const CoefPair& VeogSgolayCoeffs() const { return veogSmoother_; }
  const CoefPair& ecgSgolayCoeffs() const { return ecgSmoother_; }
  bool removeEOGon() const { return removeEOGon_; }
  long long EOGremoval_window() const { return eogWindow_; }
  long long nRemoveEOGSegs() const { return nRemoveEOGSegs_; }
  long long maxBetaHatAverages() const { return static_cast<long long>(betaHatAverager_.size()); }
  EEGSpectrum& spectrum() { return *spectrum_; }
  const EEGSpectrum& spectrum() const { return *spectrum_; }

  // ---- regression state -------------------------------------------------------------
  // Slot i: 3 x nEEGch (intercepts, HEOG weights, VEOG weights; a column per channel).
  const std::vector<Eigen::MatrixXd>& betaHatAverager() const { return betaHatAverager_; }
  long long ibetaHat() const { return ibetaHat_; }
  bool betaHatAvgWrapped() const { return betaHatAvgWrapped_; }
  // The mean over the filled slots (all of them once the ring has wrapped).
  Eigen::MatrixXd betaHatMean() const;
  // The time column of the last window.
  const Eigen::VectorXd& timecolumn() const { return timecolumn_; }

 private:
  void setupFilters(const iniParser& ip, const std::string& mainsFreq);
  void writeWindowRows(DiagnosticFile& file, const Eigen::MatrixXd& window) const;
  // The report's ring rows, after checking the ring's width.
  EpochWindowRows windowRows(const Eigen::MatrixXd& data, const PPEpochParams& params) const;
  // The time and formula columns (and the EEG ones with `withEEG`) of the window, then
  // its VEOG and HEOG columns; w is rows x ring columns.
  void fillWindow(const Eigen::MatrixXd& data, const EpochWindowRows& r, bool withEEG, Eigen::MatrixXd& w) const;
  // The chain's lanes in a window: the EEG columns, VEOG, HEOG.
  std::vector<double*> chainLanes(Eigen::MatrixXd& window) const;
  // removeEOG's fits, then only `count` cleaned rows from row `from` on.
  Eigen::MatrixXd removeEOGRows(const Eigen::MatrixXd& filteredWindow, long long from, long long count);

  std::shared_ptr<ParamDict> spip_;
  long long firstEEGch_ = 0, lastEEGch_ = 0, HEOGchan_ = 0, VEOGchan_ = 0;
  std::vector<std::string> chNames_, chNamesW_EOG_;
  std::optional<EOGColumns> veogPlus_, veogMinus_, heogPlus_, heogMinus_;
  double fs_ = 0.0, designRate_ = 0.0;
  long long nFFT_ = 0;
  std::unique_ptr<Filtering> filtering_;
  std::vector<Filter> filters_;
  std::vector<const Filter*> chain_;  // in the order of application
  // The chain made ready once; its buffers are reused by every epoch (one at a time).
  mutable Filtering::Chain chainPass_;
  std::vector<long long> readColumns_;
  Eigen::MatrixXd window_;  // the last epoch's window, reused
  CoefPair heogSmoother_, veogSmoother_, ecgSmoother_;
  long long filterWarmup_ = 0, filterLen_ = 0;
  bool removeEOGon_ = false;
  long long eogWindow_ = 0, nRemoveEOGSegs_ = 0;
  long long epochWindowLength_ = 0, dpsPerEpoch_ = 0;
  std::vector<Eigen::MatrixXd> betaHatAverager_;
  long long ibetaHat_ = 0;
  bool betaHatAvgWrapped_ = false;
  // Work space of the regression, sized once and reused every epoch.
  Eigen::MatrixXd regressors_, segmentY_;
  Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> segmentFit_;
  std::unique_ptr<EEGSpectrum> spectrum_;
  Eigen::VectorXd timecolumn_;

  DiagnosticFile rawFile_, filteredFile_, eogRemovedFile_;
};

}  // namespace nimbrel
