#pragma once
// The normalised Lomb-Scargle periodogram of unevenly spaced samples (beat times and
// their RR intervals): the mean is removed, each frequency gets its own time offset tau,
// and the power is divided by twice the variance of the values (population form).
//
// Grid: oversampling 4 over the time span T, so frequencies k / (4 T), k = 1, 2, ...,
// up to at least 0.5 Hz and at least the mean Nyquist frequency n / (2 T), but never more
// outputs than the two output arrays hold.
#include <limits>
#include <span>

namespace nimbrel {

inline constexpr int lombOversampling = 4;
inline constexpr double lombMinHighestFreq = 0.5;

// Fills freqs[0..m-1] (ascending, in hertz) and powers[0..m-1] from the first n entries of
// x (times in seconds) and y, and returns m. Returns 0, filling nothing, for fewer than
// 2 points, a zero or non-finite time span, or a zero or non-finite variance. Throws
// std::invalid_argument when n is negative or exceeds x or y. The grid ends early, after
// its first frequency above `stopAbove`, for callers that read nothing beyond it; the
// values it does fill are the same.
long long lomb(std::span<const double> x, std::span<const double> y, std::span<double> freqs, std::span<double> powers,
               long long n, double stopAbove = std::numeric_limits<double>::infinity());
// The same without the vector path that lomb takes on processors that have it; both give
// the same bits (tests compare them).
long long lombPortable(std::span<const double> x, std::span<const double> y, std::span<double> freqs,
                       std::span<double> powers, long long n,
                       double stopAbove = std::numeric_limits<double>::infinity());

}  // namespace nimbrel
