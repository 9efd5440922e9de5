#pragma once
// EMG preprocessing of one epoch window: re-referencing, the EMG filter chain, a
// five-segment Hamming-windowed spectrum and its sums over the EMG frequency ranges,
// one value per channel and range.
#include <Eigen/Core>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "preprocessing/FilterClass.h"
#include "preprocessing/epochWindow.h"
#include "preprocessing/realFFT.h"
#include "preprocessing/switchedFilter.h"

namespace nimbrel {

class iniParser;
class ParamDict;

class PreprocessEMG {
 public:
  static constexpr long long fftSegsPerEpoch = 5;
  static constexpr double windowConstant = 0.542;

  enum class Reference { None, Average, Channel };

  // Reads EMG_SampleFreq, firstppdEEGCh/lastppdEEGCh (when EMG_usesEEGchs),
  // firstppdEMGCh/lastppdEMGCh (empty without EMG channels), EMGfreqs (flat
  // [low, high, ...] in Hz; parsed from EMG_FreqRanges when absent), EMG_usesEEGchs,
  // nEMGch, lenEMG, EMGref and MainsFreq from the dictionary and sections fft and
  // EMGfilters. Settings that break the limits (five segments within the kept part,
  // ranges, lenEMG = nEMGch x ranges) throw std::invalid_argument saying which.
  PreprocessEMG(const iniParser& ip, std::shared_ptr<ParamDict> spip);

  // The EMG features of one epoch: `data` is the node's ring (rows are samples). Returns
  // the same array every time; it keeps the last full window's values. A report that
  // does not fit the ring throws std::invalid_argument (epochWindowRows).
  const Eigen::VectorXd& preprocessEpoch_EMG(const Eigen::MatrixXd& data, const PPEpochParams& params);

  // The steps, each usable on its own:
  // the EMG rows of an epoch window (samples x ring columns), referenced, nEMGch x samples;
  RowMatrix referencedRows(const Eigen::MatrixXd& window) const;
  // the same from the window's rows `r` of the ring, into `rows` (resized);
  void referencedRowsOf(const Eigen::MatrixXd& ring, const EpochWindowRows& r, RowMatrix& rows) const;
  // the filter chain, in place, one causal pass per filter along time;
  void filterChain(RowMatrix& rows) const;
  // the band sums of filtered rows when they hold exactly dpsPerEpoch samples;
  // otherwise the features stay as they were.
  const Eigen::VectorXd& featuresOfWindow(const RowMatrix& filtered);
  // nEMGch rows in, nEMGch x (nFFT/2 + 1) power out: five windowed segments summed,
  // scaled, first and last column halved.
  RowMatrix calcPSD(const Eigen::Ref<const RowMatrix>& data);

  // ---- fixed facts ------------------------------------------------------------------
  long long filterWarmup() const { return filterWarmup_; }
  long long filterLen() const { return filterLen_; }
  long long dpsPerEpoch() const { return dpsPerEpoch_; }
  long long epochWindowLength() const { return epochWindowLength_; }
  long long nFFT() const { return nFFT_; }
  long long FFToverlap() const { return overlap_; }
  double spectrumScale() const { return scale_; }
  double df() const { return df_; }
  double sampleFreq() const { return fs_; }
  long long nEMGch() const { return nCh_; }
  const std::vector<std::array<long long, 2>>& EMGfreqs() const { return ranges_; }
  // Spectrum bins [lowBin, highBin) of each range: int(low / df), int(high / df) + 1.
  const std::vector<std::array<long long, 2>>& rangeBins() const { return rangeBins_; }
  Reference reference() const { return ref_; }
  long long referenceChannel() const { return refChannel_; }
  const std::vector<SwitchedFilter>& filters() const { return filters_; }  // in order of application
  const Eigen::VectorXd& features() const { return features_; }

 private:
  std::shared_ptr<ParamDict> spip_;
  double fs_ = 0.0, df_ = 1.0, epochLength_ = 0.0;
  bool usesEEGchs_ = false;
  long long firstRow_ = 0;
  std::optional<long long> endRow_;  // absent: to the last ring column
  long long nEEG_ = 0;               // rows re-referenced (EMG_usesEEGchs only)
  long long nCh_ = 0;
  Reference ref_ = Reference::None;
  long long refChannel_ = -1;
  std::vector<std::array<long long, 2>> ranges_, rangeBins_;
  long long nFFT_ = 0, overlap_ = 0;
  double scale_ = 0.0;
  Eigen::VectorXd window_;
  std::vector<SwitchedFilter> filters_;
  long long filterLen_ = 0, filterWarmup_ = 0;
  long long epochWindowLength_ = 0, dpsPerEpoch_ = 0;
  Eigen::VectorXd features_;
  RealFFT fft_{1};
  // The chain made ready once and the last window's rows, both reused epoch by epoch.
  mutable Filtering::Chain chainPass_;
  RowMatrix rows_;
};

}  // namespace nimbrel
