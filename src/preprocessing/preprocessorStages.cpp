/*
 * Adapts the four concrete preprocessors to the abstract stage interfaces by composition: each
 * adapter owns one preprocessor and forwards calls to it unchanged, keeping no other state. The
 * adapters and their factory sit in an unnamed namespace, so other code reaches them through
 * makeStandardPreprocessors and the base-class pointers. Settings and dictionary pass from the
 * factory through an adapter's constructor into the preprocessor, which is therefore built during
 * the make call.
 */
#include "preprocessing/preprocessorStages.h"

#include "preprocessing/PreprocessECG.h"
#include "preprocessing/PreprocessEEG.h"
#include "preprocessing/PreprocessEMG.h"
#include "preprocessing/PreprocessEOG.h"

namespace nimbrel {
namespace {

class StandardEEG final : public EEGStage {
 public:
  // The pointer is taken by value and moved on, so the handover adds no further reference count
  // change.
  StandardEEG(const iniParser& ip, std::shared_ptr<ParamDict> spip) : p_(ip, std::move(spip)) {}
  EEGEpochFeatures preprocessEpoch_EEG(const Eigen::MatrixXd& data, const PPEpochParams& params) override {
    return p_.preprocessEpoch_EEG(data, params);
  }
  long long filterWarmup() const override { return p_.filterWarmup(); }
  long long filterLen() const override { return p_.filterLen(); }
  long long nBins() const override { return p_.nBins(); }
  // Overrides a base version that does nothing; without this forward, a call through EEGStage
  // would silently never reach p_.
  void closeFiles() override { p_.closeFiles(); }

 private:
  PreprocessEEG p_;
};

class StandardEMG final : public EMGStage {
 public:
  StandardEMG(const iniParser& ip, std::shared_ptr<ParamDict> spip) : p_(ip, std::move(spip)) {}
  // The result is handed on by reference without a copy, so what p_ returns has to outlive this
  // call.
  const Eigen::VectorXd& preprocessEpoch_EMG(const Eigen::MatrixXd& data, const PPEpochParams& params) override {
    return p_.preprocessEpoch_EMG(data, params);
  }
  long long filterWarmup() const override { return p_.filterWarmup(); }
  long long filterLen() const override { return p_.filterLen(); }

 private:
  PreprocessEMG p_;
};

class StandardEOG final : public EOGStage {
 public:
  StandardEOG(const iniParser& ip, std::shared_ptr<ParamDict> spip) : p_(ip, std::move(spip)) {}
  PreprocessEOG::Values preprocessEpoch_EOG(const Eigen::MatrixXd& data, const PPEpochParams& params) override {
    return p_.preprocessEpoch_EOG(data, params);
  }
  long long filterWarmup() const override { return p_.filterWarmup(); }
  long long filterLen() const override { return p_.filterLen(); }

 private:
  PreprocessEOG p_;
};

class StandardECG final : public ECGStage {
 public:
  StandardECG(const iniParser& ip, std::shared_ptr<ParamDict> spip) : p_(ip, std::move(spip)) {}
  ECGEpochResult preprocessEpoch_ECG(const Eigen::MatrixXd& data, const PPEpochParams& params,
                                     Eigen::Index ECGchan) override {
    // The channel index goes through as given; no range check happens at this level.
    return p_.preprocessEpoch_ECG(data, params, ECGchan);
  }
  long long filterWarmup() const override { return p_.filterWarmup(); }
  long long filterLen() const override { return p_.filterLen(); }

 private:
  PreprocessECG p_;
};

class StandardFactory final : public PreprocessorFactory {
 public:
  // Each call builds a new, independent stage owned by the caller; deleting it through the base
  // pointer works because the base destructor is virtual.
  std::unique_ptr<EEGStage> makeEEG(const iniParser& ip, std::shared_ptr<ParamDict> spip) override {
    return std::make_unique<StandardEEG>(ip, std::move(spip));
  }
  std::unique_ptr<EOGStage> makeEOG(const iniParser& ip, std::shared_ptr<ParamDict> spip) override {
    return std::make_unique<StandardEOG>(ip, std::move(spip));
  }
  std::unique_ptr<EMGStage> makeEMG(const iniParser& ip, std::shared_ptr<ParamDict> spip) override {
    return std::make_unique<StandardEMG>(ip, std::move(spip));
  }
  std::unique_ptr<ECGStage> makeECG(const iniParser& ip, std::shared_ptr<ParamDict> spip) override {
    return std::make_unique<StandardECG>(ip, std::move(spip));
  }
};

}  // namespace

std::unique_ptr<PreprocessorFactory> makeStandardPreprocessors() { return std::make_unique<StandardFactory>(); }

}  // namespace nimbrel
