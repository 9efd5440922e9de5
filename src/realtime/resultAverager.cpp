/*
 * Averages each result value over the latest epochs without a marker. setup() fixes the value
 * count that apply() insists on while averaging is on; apply() writes at the shared position and
 * moves it on only after a whole epoch is accepted.
 */
#include "realtime/resultAverager.h"

#include <cmath>
#include <stdexcept>

namespace nimbrel {

void ResultAverager::setup(long long avgLen, std::size_t nValues) {
  avgLen_ = avgLen;
  nValues_ = nValues;
  avgPos_ = 0;
  avgFull_ = false;
  rings_.assign(avgLen >= 2 ? static_cast<std::size_t>(avgLen) * nValues : 0, 0.0);
}

std::optional<std::vector<double>> ResultAverager::apply(std::span<const double> values) {
  std::vector<double> out(values.begin(), values.end());
  if (avgLen_ < 2) return out;
  if (values.size() != nValues_)
    throw std::length_error("the results hold " + std::to_string(values.size()) + " values, the averaging was set up for " +
                            std::to_string(nValues_));
  bool marker = false;
  const auto L = static_cast<std::size_t>(avgLen_);
  // Until the rings are full, only written slots count. With avgLen 3, the values 3, 6, 9, 12 give
  // 3, 4.5, 6, 9: the 12 replaces the 3.
  const std::size_t used = avgFull_ ? L : static_cast<std::size_t>(avgPos_) + 1;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    // A NaN is neither a result nor a usable average: treat it like a marker.
    if (!(std::fabs(v) < kMarkerMagnitude)) {
      marker = true;
      continue;
    }
    double* ring = rings_.data() + i * L;
    ring[avgPos_] = v;
    double sum = 0.0;
    for (std::size_t k = 0; k < used; ++k) sum += ring[k];
    out[i] = sum / static_cast<double>(used);
  }
  if (marker) return std::nullopt;
  if (++avgPos_ >= avgLen_) {
    avgPos_ = 0;
    avgFull_ = true;
  }
  return out;
}

}  // namespace nimbrel
