#pragma once
// The four per-modality preprocessors as the preprocessing handler sees them: what each
// one returns for an epoch and the margins it needs in its reader's ring. The handler
// builds them through a factory, so that the real preprocessors can be swapped for
// others (tests use stand-ins that return known blocks).
#include <Eigen/Core>
#include <memory>

#include "preprocessing/EEGSpectrum.h"
#include "preprocessing/PreprocessECG.h"
#include "preprocessing/PreprocessEOG.h"
#include "preprocessing/epochWindow.h"

namespace nimbrel {

class iniParser;
class ParamDict;

// Every stage reads the ring of its node (rows are samples) and the epoch report; it
// never writes the ring.
class EEGStage {
 public:
  virtual ~EEGStage() = default;
  virtual EEGEpochFeatures preprocessEpoch_EEG(const Eigen::MatrixXd& data, const PPEpochParams& params) = 0;
  virtual long long filterWarmup() const = 0;
  virtual long long filterLen() const = 0;
  virtual long long nBins() const = 0;  // values per derived EEG channel
  virtual void closeFiles() {}
};

class EMGStage {
 public:
  virtual ~EMGStage() = default;
  virtual const Eigen::VectorXd& preprocessEpoch_EMG(const Eigen::MatrixXd& data, const PPEpochParams& params) = 0;
  virtual long long filterWarmup() const = 0;
  virtual long long filterLen() const = 0;
};

class EOGStage {
 public:
  virtual ~EOGStage() = default;
  virtual PreprocessEOG::Values preprocessEpoch_EOG(const Eigen::MatrixXd& data, const PPEpochParams& params) = 0;
  virtual long long filterWarmup() const = 0;
  virtual long long filterLen() const = 0;
};

class ECGStage {
 public:
  virtual ~ECGStage() = default;
  virtual ECGEpochResult preprocessEpoch_ECG(const Eigen::MatrixXd& data, const PPEpochParams& params,
                                             Eigen::Index ECGchan) = 0;
  virtual long long filterWarmup() const = 0;
  virtual long long filterLen() const = 0;
};

// Builds the stages from the settings and the dictionary, at the moment the handler's
// set-up has stored what each one reads.
class PreprocessorFactory {
 public:
  virtual ~PreprocessorFactory() = default;
  virtual std::unique_ptr<EEGStage> makeEEG(const iniParser& ip, std::shared_ptr<ParamDict> spip) = 0;
  virtual std::unique_ptr<EOGStage> makeEOG(const iniParser& ip, std::shared_ptr<ParamDict> spip) = 0;
  virtual std::unique_ptr<EMGStage> makeEMG(const iniParser& ip, std::shared_ptr<ParamDict> spip) = 0;
  virtual std::unique_ptr<ECGStage> makeECG(const iniParser& ip, std::shared_ptr<ParamDict> spip) = 0;
};

// PreprocessEEG, PreprocessEOG, PreprocessEMG and PreprocessECG.
std::unique_ptr<PreprocessorFactory> makeStandardPreprocessors();

}  // namespace nimbrel
