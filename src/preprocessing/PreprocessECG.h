#pragma once
// ECG and heart-rate-variability features of one epoch. The ECG channel is fed to a
// beat detector sample by sample, each sample once; the beat times, RR intervals and RR
// differences found go into a history trimmed after every epoch, and each epoch takes
// statistics of that history over trailing windows, including the band powers of a Lomb
// periodogram of the RR intervals.
#include <Eigen/Core>
#include <array>
#include <memory>
#include <span>
#include <vector>

#include "preprocessing/epochWindow.h"
#include "preprocessing/qrsDetector.h"

namespace nimbrel {

class iniParser;
class ParamDict;

// Beat history rows.
inline constexpr int beatTimeRow = 0, rrIntervalRow = 1, rrDifferenceRow = 2;

// The twelve values in epoch-vector order: meanRRI, meanHR, stdevRRI, rmsSD, pRR50, VLF,
// LF, HF, totalPower, LFHFratio, LFnu, HFnu; and the node's two flags (always 0, 0).
struct ECGEpochResult {
  std::array<double, 12> values{};
  std::array<double, 2> flags{};
};

class PreprocessECG {
 public:
  // Samples the detector sees past an epoch's end, so that the beats near the end are
  // found before the epoch is scored.
  static constexpr long long tailLength = 92;

  // One history buffer: three rows (beat time s, RR interval s, RR difference s) over
  // the beats held, oldest first.
  struct BeatBuffer {
    std::array<std::vector<double>, 3> rows;
    long long count() const { return static_cast<long long>(rows[0].size()); }
  };

  // Reads ECG_SampleFreq and avgHRCorrection from the dictionary, epochLength of section
  // fft and rriWindow, sdrrWindow, rmssdWindow, pnn50Window, spectWindow of section
  // ECGparams; sets the detector to the rate and resets it. Throws std::invalid_argument
  // for a rate or window the features cannot use.
  PreprocessECG(const iniParser& ip, std::shared_ptr<ParamDict> spip);
  // The same with another detector (tests script one).
  PreprocessECG(const iniParser& ip, std::shared_ptr<ParamDict> spip, std::unique_ptr<BeatDetector> detector);

  // One epoch: `data` is the ECG node's ring (rows are samples), `params` the epoch's
  // first ring row and the ring length, ECGchan the ring column of the ECG channel.
  // Feeds every ring row not yet seen up to the epoch's end plus the tail. Throws
  // std::invalid_argument when the report does not fit the ring.
  ECGEpochResult preprocessEpoch_ECG(const Eigen::MatrixXd& data, const PPEpochParams& params, Eigen::Index ECGchan);

  // The first history index to use for a trailing window of W samples ending at sample
  // counter s: one beat before the first one later than (s - W) / fs, or 0 (the whole
  // history) when no beat is that late.
  long long findStart(long long s, long long W, long long count, const BeatBuffer& buffer, int row) const;
  // The last periodogram index whose frequency is at or below f among the first m:
  // m - 1 when f is at or above freqs[m - 1]; 0 when m is 0.
  static constexpr double kHighestBandFreq = 0.4;  // Hz, the top of the HF band
  static long long findFreq(std::span<const double> freqs, double f, long long m);
  // VLF, LF, HF, totalPower, LFHFratio, LFnu, HFnu of the first m periodogram outputs
  // (band edges 0.04, 0.15 and kHighestBandFreq by findFreq; the ratios are 0 when HF
  // is 0). Frequencies after the first one above kHighestBandFreq are never read.
  static std::array<double, 7> spectralValues(std::span<const double> freqs, std::span<const double> powers,
                                              long long m);

  // ---- fixed facts ------------------------------------------------------------------
  long long filterWarmup() const { return 0; }
  long long filterLen() const { return tailLength; }
  double sampleFreq() const { return fs_; }
  long long epochWindowLength() const { return epochWindowLength_; }
  long long rriWindow() const { return wRri_; }  // windows in samples
  long long sdrrWindow() const { return wSdrr_; }
  long long rmssdWindow() const { return wRmssd_; }
  long long pnn50Window() const { return wPnn50_; }
  long long spectWindow() const { return wSpect_; }
  long long historyWindow() const { return wHist_; }
  // Beats each buffer holds before it has to grow (250 beats per minute over the
  // history window, at least 20).
  long long historyCapacity() const { return capacity_; }

  // ---- state ----------------------------------------------------------------------------
  long long sampleCounter() const { return s_; }
  long long detectorPosition() const { return detPos_; }
  const BeatBuffer& activeBuffer() const { return buffers_[active_]; }

 private:
  void feed(const Eigen::MatrixXd& data, Eigen::Index col, long long from, long long to);
  void appendBeat(double t);
  std::array<double, 12> computeValues();
  void trim();

  std::unique_ptr<BeatDetector> detector_;
  double fs_ = 0.0, avgHRCorrection_ = 0.0;
  long long epochWindowLength_ = 0;
  long long wRri_ = 0, wSdrr_ = 0, wRmssd_ = 0, wPnn50_ = 0, wSpect_ = 0, wHist_ = 0;
  long long capacity_ = 20;
  std::array<BeatBuffer, 2> buffers_;
  int active_ = 0;
  long long s_ = 1;
  long long detPos_ = 0;
  // Periodogram work arrays, kept between epochs.
  std::vector<double> x_, y_, freqs_, powers_;
};

}  // namespace nimbrel
