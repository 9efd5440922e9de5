#include "preprocessing/epochWindow.h"

#include <stdexcept>
#include <string>

namespace nimbrel {

Eigen::MatrixXd copyEpochWindow(const Eigen::MatrixXd& ring, const PPEpochParams& params, long long warmup,
                                long long epochLength, long long tail) {
  const long long L = params.sizeOfPPArray;
  const long long first = params.firstDPofEpoch;
  if (L != ring.rows())
    throw std::invalid_argument("epoch window: the report gives a ring of " + std::to_string(L) + " rows, the ring has " +
                                std::to_string(ring.rows()));
  if (first < 0 || first >= L)
    throw std::invalid_argument("epoch window: first row " + std::to_string(first) + " lies outside the ring of " +
                                std::to_string(L) + " rows");
  if (warmup < 0 || epochLength < 0 || tail < 0 || warmup + epochLength + tail > L)
    throw std::invalid_argument("epoch window: " + std::to_string(warmup) + " + " + std::to_string(epochLength) + " + " +
                                std::to_string(tail) + " rows do not fit the ring of " + std::to_string(L) + " rows");
  const long long total = warmup + epochLength + tail;
  long long begin = first - warmup;
  long long end = first + epochLength + tail;
  if (begin < 0) begin += L;
  if (end > L) end -= L;
  Eigen::MatrixXd w(total, ring.cols());
  if (total == 0) return w;
  if (begin < end) {
    w = ring.middleRows(begin, end - begin);
  } else {
    const long long head = L - begin;
    w.topRows(head) = ring.middleRows(begin, head);
    w.bottomRows(end) = ring.topRows(end);
  }
  return w;
}

}  // namespace nimbrel
