/*
 * Reduces one epoch to three numbers: the RMS of two derived eye signals and a blink index. The
 * signals are built from the ring by the plus and minus formulas, then the vertical one goes
 * through the blink chain and both go through the RMS chain. The two chains start from the same
 * unfiltered samples and do not feed each other. Methods marked const still write the shared
 * mutable chains and buffers, so one object must not serve two threads at once.
 */
#include "preprocessing/PreprocessEOG.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "config/iniParser.h"
#include "config/numtext.h"
#include "config/paramDict.h"

namespace nimbrel {
namespace {

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("PreprocessEOG: " + what); }

// The mean is not removed first, so an offset left after filtering counts: samples 3 and 4 give
// sqrt(25 / 2), about 3.54. count must be at least 1.
double rms(const Eigen::VectorXd& x, long long first, long long count) {
  return std::sqrt(x.segment(first, count).squaredNorm() / static_cast<double>(count));
}

}  // namespace

PreprocessEOG::PreprocessEOG(const iniParser& ip, std::shared_ptr<ParamDict> spip) : spip_(std::move(spip)) {
  const ParamDict& d = *spip_;
  fs_ = d.getFloat("EEG_SampleFreq");
  if (!(std::isfinite(fs_) && fs_ > 0)) refuse("EEG_SampleFreq must be a positive rate");
  veogPlus_ = eogColumnsFromDict(d, "VEOGpList");
  veogMinus_ = eogColumnsFromDict(d, "VEOGnList");
  heogPlus_ = eogColumnsFromDict(d, "HEOGpList");
  heogMinus_ = eogColumnsFromDict(d, "HEOGnList");
  epochLength_ = ip.getFloat("fft", "epochLength");

  const std::string section = "EOGfilters";
  Filtering filtering(fs_);
  const std::string perRate = perRateSection(section, fs_, d.getString("MainsFreq"));
  const std::pair<const char*, const char*> rms[] = {{"lp", "lowpass"}, {"hp", "highpass"}, {"notch", "bandstop"}};
  const std::pair<const char*, const char*> blink[] = {{"blinkhp", "highpass"}, {"blinklp", "lowpass"}};
  long long rmsLen = 0, rmsWarm = 0, blinkLen = 0, blinkWarm = 0;
  for (const auto& [name, kind] : rms)
    if (auto f = readSwitchedFilter(ip, filtering, section, perRate, name, kind)) {
      rmsLen += f->length();
      rmsWarm += f->warmup(fs_);
      rmsChain_.push_back(std::move(*f));
    }
  for (const auto& [name, kind] : blink) {
    auto f = readSwitchedFilter(ip, filtering, section, perRate, name, kind);
    // The RMS filters above are optional, but a missing blink filter stops construction.
    if (!f) refuse(std::string("the blink index needs both blink filters; [EOGfilters] ") + name + " is 0");
    blinkLen += f->length();
    blinkWarm += f->warmup(fs_);
    blinkChain_.push_back(std::move(*f));
  }
  // Both filter vectors are complete by now, so the addresses collected here are no longer moved
  // by a push_back.
  std::vector<const CoefPair*> pairs;
  for (const auto& f : rmsChain_) pairs.push_back(&f.coefs);
  rmsPass_ = Filtering::Chain(pairs);
  pairs.clear();
  for (const auto& f : blinkChain_) pairs.push_back(&f.coefs);
  blinkPass_ = Filtering::Chain(pairs);
  // Lengths add within a chain but not across the two, which run side by side on one window. The
  // larger one covers both: RMS lengths 30 + 20 + 10 = 60 and blink lengths 40 + 40 = 80 give 80.
  filterLen_ = std::max(rmsLen, blinkLen);
  filterWarmup_ = std::max(rmsWarm, blinkWarm);
  blinkThreshold_ = ip.getFloat(section, "blinkThreshold");

  const double e = std::trunc(epochLength_ * fs_);
  // At least one sample is required because rms divides by the epoch's sample count.
  if (!(e >= 1 && e < 1e12)) refuse("[fft] epochLength gives no usable epoch");
  epochWindowLength_ = static_cast<long long>(e);
  dpsPerEpoch_ = filterWarmup_ + epochWindowLength_ + filterLen_;
}

PreprocessEOG::Values PreprocessEOG::preprocessEpoch_EOG(const Eigen::MatrixXd& data,
                                                         const PPEpochParams& params) const {
  // The two derived signals straight from the ring's rows of the window: the formula
  // columns are all that is read, so the other columns are not copied.
  const EpochWindowRows r = epochWindowRows(data, params, filterWarmup_, epochWindowLength_, filterLen_);
  const Eigen::Index n = r.headCount + r.wrapCount;
  Eigen::VectorXd V(n), H(n);
  // The head rows are the older samples and the wrapped rows from the ring's top follow them, so
  // each signal is in time order before filtering, which carries state from sample to sample.
  V.head(r.headCount) = generateCompositeEOG(data.middleRows(r.begin, r.headCount), veogPlus_, veogMinus_);
  H.head(r.headCount) = generateCompositeEOG(data.middleRows(r.begin, r.headCount), heogPlus_, heogMinus_);
  V.tail(r.wrapCount) = generateCompositeEOG(data.topRows(r.wrapCount), veogPlus_, veogMinus_);
  H.tail(r.wrapCount) = generateCompositeEOG(data.topRows(r.wrapCount), heogPlus_, heogMinus_);
  return valuesOfWindow(V, H);
}

std::array<Eigen::VectorXd, 2> PreprocessEOG::eogWindow(const Eigen::MatrixXd& window) const {
  return {generateCompositeEOG(window, veogPlus_, veogMinus_), generateCompositeEOG(window, heogPlus_, heogMinus_)};
}

PreprocessEOG::Values PreprocessEOG::valuesOfWindow(const Eigen::VectorXd& V, const Eigen::VectorXd& H) const {
  // The blink index is worked out before the length test, so a window of another length still
  // returns it beside two zeros.
  Values out{0.0, 0.0, calcBlinkIndex(V)};
  if (V.size() != dpsPerEpoch_ || H.size() != dpsPerEpoch_) return out;
  v_.resize(V.size());
  h_.resize(H.size());
  const std::array<const double*, 2> in{V.data(), H.data()};
  const std::array<double*, 2> filtered{v_.data(), h_.data()};
  // The output goes to separate buffers, leaving the caller's V and H unfiltered.
  rmsPass_.run(in, 1, filtered, 1, V.size());
  const Eigen::VectorXd& v = v_;
  const Eigen::VectorXd& h = h_;
  // Exactly the epoch's samples, between the warm-up and the tail.
  out[0] = rms(v, filterWarmup_, epochWindowLength_);
  out[1] = rms(h, filterWarmup_, epochWindowLength_);
  return out;
}

double PreprocessEOG::calcBlinkIndex(const Eigen::VectorXd& veog) const {
  // The blink chain has its own buffer, apart from v_ and h_ of the RMS pass.
  Eigen::VectorXd& v = blink_;
  v.resize(veog.size());
  const std::array<const double*, 1> in{veog.data()};
  const std::array<double*, 1> out{v.data()};
  blinkPass_.run(in, 1, out, 1, veog.size());
  // From filterLen on, which starts before the epoch when the warm-up is longer.
  const long long stop = std::min<long long>(dpsPerEpoch_ - filterLen_, v.size());
  // The stop equals warm-up plus epoch length, the end of the epoch in a full window. A window no
  // longer than filterLen_ never enters the loop and gives 0. Samples equal to the threshold count
  // too.
  long long count = 0;
  for (long long k = filterLen_; k < stop; ++k)
    if (v[k] <= blinkThreshold_) ++count;
  return static_cast<double>(count) * epochLength_ / fs_;
}

}  // namespace nimbrel
