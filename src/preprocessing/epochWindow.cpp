/*
 * Maps a window around an epoch onto a ring of sample rows as at most two runs, the second
 * starting at row 0. epochWindowRows checks the report against the ring and computes the runs, and
 * copyEpochWindow joins them in time order into one matrix.
 */
#include "preprocessing/epochWindow.h"

#include <stdexcept>
#include <string>

namespace nimbrel {

EpochWindowRows epochWindowRows(const Eigen::MatrixXd& ring, const PPEpochParams& params, long long warmup,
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
  // With L = 100, first = 10, warmup = 20, epochLength = 50 and tail = 5, begin turns from -10
  // into 90 and end is 65: 10 rows from row 90, then 65 from row 0.
  if (begin < 0) begin += L;
  // An end equal to L stays, so a window ending on the last row needs no second run.
  if (end > L) end -= L;
  // Must come before the comparison below, where equal begin and end stand for a window as long as
  // the whole ring.
  if (total == 0) return {begin, 0, 0};
  if (begin < end) return {begin, end - begin, 0};
  return {begin, L - begin, end};
}

Eigen::MatrixXd copyEpochWindow(const Eigen::MatrixXd& ring, const PPEpochParams& params, long long warmup,
                                long long epochLength, long long tail) {
  const EpochWindowRows r = epochWindowRows(ring, params, warmup, epochLength, tail);
  Eigen::MatrixXd w(r.headCount + r.wrapCount, ring.cols());
  w.topRows(r.headCount) = ring.middleRows(r.begin, r.headCount);
  w.bottomRows(r.wrapCount) = ring.topRows(r.wrapCount);
  return w;
}

}  // namespace nimbrel
