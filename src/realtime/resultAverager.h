#pragma once
// Post-classification averaging of live results: each value (per model, model type and
// kind, in frame order) keeps a ring of the latest `avgLen` values of epochs that were
// sent; all rings share one write position and full flag. An epoch holding a marker
// (magnitude 8000 or more) sends no frame and leaves the position where it was, so the
// next epoch overwrites what it wrote. With avgLen below 2 values pass unchanged.
#include <optional>
#include <span>
#include <vector>

namespace nimbrel {

class ResultAverager {
 public:
  static constexpr double kMarkerMagnitude = 8000.0;

  // All rings 0, position 0, not full.
  void setup(long long avgLen, std::size_t nValues);
  // Position 0 and not full again (the rings keep their values but are not read again
  // until overwritten).
  void restart() {
    avgPos_ = 0;
    avgFull_ = false;
  }
  // The values to send for one epoch, or none when the epoch holds a marker.
  std::optional<std::vector<double>> apply(std::span<const double> values);

  long long avgLen() const { return avgLen_; }

 private:
  long long avgLen_ = 0;
  std::size_t nValues_ = 0;
  std::vector<double> rings_;  // nValues x avgLen, one ring after the other
  long long avgPos_ = 0;
  bool avgFull_ = false;
};

}  // namespace nimbrel
