#include "preprocessing/lombPeriodogram.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace nimbrel {

long long lomb(std::span<const double> x, std::span<const double> y, std::span<double> freqs, std::span<double> powers,
               long long n, double stopAbove) {
  if (n < 0 || static_cast<unsigned long long>(n) > x.size() || static_cast<unsigned long long>(n) > y.size())
    throw std::invalid_argument("lomb: point count outside the input arrays");
  if (n < 2) return 0;
  const auto un = static_cast<size_t>(n);

  double mean = 0.0, tMin = x[0], tMax = x[0];
  for (size_t j = 0; j < un; ++j) {
    mean += y[j];
    tMin = std::min(tMin, x[j]);
    tMax = std::max(tMax, x[j]);
  }
  mean /= static_cast<double>(n);
  double var = 0.0;
  for (size_t j = 0; j < un; ++j) var += (y[j] - mean) * (y[j] - mean);
  var /= static_cast<double>(n);
  const double span = tMax - tMin;
  if (!(span > 0.0) || !std::isfinite(span) || !(var > 0.0) || !std::isfinite(var)) return 0;

  const double df = 1.0 / (lombOversampling * span);
  const double highest = std::max(lombMinHighestFreq, static_cast<double>(n) / (2.0 * span));
  const double wanted = std::ceil(highest / df - 1e-9);
  const auto room = static_cast<long long>(std::min(freqs.size(), powers.size()));
  const long long m = std::min(room, static_cast<long long>(wanted));
  if (m <= 0) return 0;

  // Phases measured from the middle of the span, advanced from one frequency to the next
  // by a fixed rotation per point.
  const double mid = 0.5 * (tMin + tMax);
  std::vector<double> c(un), s(un), stepC(un), stepS(un), dy(un);
  for (size_t j = 0; j < un; ++j) {
    const double a = 2.0 * std::numbers::pi * df * (x[j] - mid);
    stepC[j] = c[j] = std::cos(a);
    stepS[j] = s[j] = std::sin(a);
    dy[j] = y[j] - mean;
  }
  for (long long i = 0; i < m; ++i) {
    double sin2 = 0.0, cos2 = 0.0;
    for (size_t j = 0; j < un; ++j) {
      sin2 += 2.0 * s[j] * c[j];
      cos2 += (c[j] - s[j]) * (c[j] + s[j]);
    }
    const double wTau = 0.5 * std::atan2(sin2, cos2);
    const double ct = std::cos(wTau), st = std::sin(wTau);
    double yc = 0.0, ys = 0.0, cc = 0.0, ss = 0.0;
    for (size_t j = 0; j < un; ++j) {
      const double cj = c[j] * ct + s[j] * st;  // cos(w (t - tau))
      const double sj = s[j] * ct - c[j] * st;  // sin(w (t - tau))
      yc += dy[j] * cj;
      ys += dy[j] * sj;
      cc += cj * cj;
      ss += sj * sj;
      const double nc = c[j] * stepC[j] - s[j] * stepS[j];
      s[j] = s[j] * stepC[j] + c[j] * stepS[j];
      c[j] = nc;
    }
    // A term whose denominator vanishes (all points at its zero crossings) adds nothing.
    const double p = (cc > 0.0 ? yc * yc / cc : 0.0) + (ss > 0.0 ? ys * ys / ss : 0.0);
    const double f = static_cast<double>(i + 1) * df;
    freqs[static_cast<size_t>(i)] = f;
    powers[static_cast<size_t>(i)] = 0.5 * p / var;
    if (f > stopAbove) return i + 1;
  }
  return m;
}

}  // namespace nimbrel
