#pragma once
// EOG features of one epoch window of the head-set ring: the RMS of the filtered
// vertical and horizontal EOG over the epoch, and a blink index (the time the
// separately filtered vertical EOG spends at or below a threshold).
#include <Eigen/Core>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "preprocessing/EOGderivation.h"
#include "preprocessing/epochWindow.h"
#include "preprocessing/switchedFilter.h"

namespace nimbrel {

class iniParser;
class ParamDict;

class PreprocessEOG {
 public:
  // VEOG RMS, HEOG RMS, blink index.
  using Values = std::array<double, 3>;

  // Reads EEG_SampleFreq, the parsed EOG formula lists of setupEOG (VEOGpList,
  // VEOGnList, HEOGpList, HEOGnList) and MainsFreq from the dictionary, epochLength of section fft and the
  // filters and blinkThreshold of section EOGfilters. Both blink filters are required;
  // a blink switch of 0 throws std::invalid_argument, as do unusable lengths.
  PreprocessEOG(const iniParser& ip, std::shared_ptr<ParamDict> spip);

  // The three values of one epoch; `data` is the head-set ring (rows are samples).
  Values preprocessEpoch_EOG(const Eigen::MatrixXd& data, const PPEpochParams& params) const;

  // The steps, each usable on its own:
  // the VEOG and HEOG samples of an epoch window (samples x ring columns), made from
  // the window's rows by the EOG formulas (zeros for a formula that cannot be used);
  std::array<Eigen::VectorXd, 2> eogWindow(const Eigen::MatrixXd& window) const;
  // the values of unfiltered V and H: RMS over the epoch samples when the window holds
  // exactly dpsPerEpoch samples (otherwise 0), blink index in any case;
  Values valuesOfWindow(const Eigen::VectorXd& V, const Eigen::VectorXd& H) const;
  // the blink index of one unfiltered VEOG window: samples filterLen up to
  // dpsPerEpoch - filterLen (cut short for a shorter window) of V filtered by the blink
  // high-pass and low-pass that are at or below blinkThreshold, times epochLength / fs.
  double calcBlinkIndex(const Eigen::VectorXd& veog) const;

  // ---- fixed facts ------------------------------------------------------------------
  long long filterWarmup() const { return filterWarmup_; }
  long long filterLen() const { return filterLen_; }
  long long dpsPerEpoch() const { return dpsPerEpoch_; }
  long long epochWindowLength() const { return epochWindowLength_; }
  double sampleFreq() const { return fs_; }
  double blinkThreshold() const { return blinkThreshold_; }
  // Switched-on filters of each chain, in order of application.
  const std::vector<SwitchedFilter>& rmsFilters() const { return rmsChain_; }
  const std::vector<SwitchedFilter>& blinkFilters() const { return blinkChain_; }

 private:
  std::shared_ptr<ParamDict> spip_;
  double fs_ = 0.0, epochLength_ = 0.0, blinkThreshold_ = 0.0;
  std::optional<EOGColumns> veogPlus_, veogMinus_, heogPlus_, heogMinus_;
  std::vector<SwitchedFilter> rmsChain_, blinkChain_;
  // Both chains made ready once, and their outputs, reused epoch by epoch (one at a time).
  mutable Filtering::Chain rmsPass_, blinkPass_;
  mutable Eigen::VectorXd v_, h_, blink_;
  long long filterLen_ = 0, filterWarmup_ = 0;
  long long epochWindowLength_ = 0, dpsPerEpoch_ = 0;
};

}  // namespace nimbrel
