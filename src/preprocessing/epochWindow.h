#pragma once
// Cutting a preprocessor's epoch window (filter warm-up, epoch, filter tail) out of a
// node's sample ring, wrapping past the ring's end.
#include <Eigen/Core>

namespace nimbrel {

// What a preprocessor needs of an epoch report: the ring row of the epoch's first
// sample and the ring length (the handler's `lenArray`).
struct PPEpochParams {
  long long firstDPofEpoch = 0;
  long long sizeOfPPArray = 0;
};

// Rows firstDPofEpoch - warmup up to firstDPofEpoch + epochLength + tail (exclusive) of
// every ring column, as warmup + epochLength + tail rows: a begin before row 0 takes
// the ring length added, an end past the ring's end has it subtracted, and a begin not
// before the end joins the rows up to the ring's end with those from row 0. Throws
// std::invalid_argument when the report does not fit the ring (a length other than
// the ring's, a first row outside it, or a window longer than the ring).
Eigen::MatrixXd copyEpochWindow(const Eigen::MatrixXd& ring, const PPEpochParams& params, long long warmup,
                                long long epochLength, long long tail);

// The same window as ring rows, for readers of a few columns: `headCount` rows from
// `begin`, then `wrapCount` rows from row 0. Checks and throws as copyEpochWindow.
struct EpochWindowRows {
  long long begin = 0, headCount = 0, wrapCount = 0;
};
EpochWindowRows epochWindowRows(const Eigen::MatrixXd& ring, const PPEpochParams& params, long long warmup,
                                long long epochLength, long long tail);

}  // namespace nimbrel
