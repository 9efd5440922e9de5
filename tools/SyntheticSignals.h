#pragma once
// Synthetic physiological signals for developer tools and benchmarks: EEG whose alpha
// and theta power follow a low or high workload state over 1/f background noise, EOG
// blinks and saccades that leak into the EEG with known coefficients, EMG bursts, ECG
// with heart-rate variability, and mains hum.
//
// Everything is drawn from std::mt19937_64 with our own Box-Muller normals, so a seed
// gives the same samples with every standard library. Each source and each channel has
// its own generator derived from the seed and its name: a channel's signal does not
// change when other channels are added or removed.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace nimbrel {

enum class WorkloadState { Low, High };

// How one channel is built from the shared sources. Values are in microvolts.
struct SyntheticChannel {
  enum class Kind { EEG, EOG, EMG, ECG, Zero };
  std::string name;  // typed name, e.g. "EEG_Fz", "EOG_VEOG", "ECG_ECG"
  Kind kind = Kind::Zero;
  // EEG: electrode position (x: left -1 .. right +1, y: occipital -1 .. frontopolar +1).
  double x = 0.0, y = 0.0;
  double alphaWeight = 0.0, thetaWeight = 0.0;
  // EEG += veogLeak * vertical eye signal + heogLeak * horizontal eye signal. EOG
  // channels use the same two numbers as their gains on the eye signals.
  double veogLeak = 0.0, heogLeak = 0.0;
  double emgLeak = 0.0;  // EEG: share of the muscle burst noise; EMG: burst gain
  double mainsAmplitude = 0.0;
};

// Recording-wide parameters drawn from the seed and the state.
struct SyntheticTruth {
  WorkloadState state = WorkloadState::Low;
  double alphaFreq = 10.0, thetaFreq = 6.0;  // Hz
  double alphaRms = 0.0, thetaRms = 0.0;     // uV RMS at the strongest site
  double backgroundRms = 0.0;                // uV RMS of the 1/f background
  double meanBlinkInterval = 0.0;            // s
  double meanBurstInterval = 0.0;            // s, EMG bursts
  double heartRate = 0.0;                    // beats per minute
  double lfModulation = 0.0, hfModulation = 0.0;  // relative RR modulation at 0.1 / 0.25 Hz
  double mainsFreq = 50.0;
};

class SyntheticSignals {
 public:
  // `typedNames` are the channels in output order; names that are not EEG_, EOG_, EMG_
  // or ECG_ give zeros. Throws std::invalid_argument for a rate that is not positive.
  SyntheticSignals(const std::vector<std::string>& typedNames, WorkloadState state, double sampleFreq,
                   double mainsFreq, std::uint64_t seed);
  ~SyntheticSignals();
  SyntheticSignals(const SyntheticSignals&) = delete;
  SyntheticSignals& operator=(const SyntheticSignals&) = delete;

  // The next sample of every channel, in microvolts; out.size() must equal channels().size().
  void nextSample(std::span<double> out);

  const std::vector<SyntheticChannel>& channels() const { return channels_; }
  const SyntheticTruth& truth() const { return truth_; }
  double sampleFreq() const { return fs_; }
  long long samplesMade() const { return n_; }

 private:
  struct Impl;
  std::vector<SyntheticChannel> channels_;
  SyntheticTruth truth_;
  double fs_;
  long long n_ = 0;
  std::unique_ptr<Impl> impl_;
};

// A seed for a named part of a generator (splitmix64 of the seed and the name's hash).
std::uint64_t deriveSeed(std::uint64_t seed, const std::string& name);

}  // namespace nimbrel
