#include "preprocessing/lombPeriodogram.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "preprocessing/vectorPath.h"

#ifdef NIMBREL_AVX2_PATH
#include <immintrin.h>
#endif

namespace nimbrel {

namespace {

// What both ways of computing the powers start from: per point its phase (cosine and
// sine) at the first frequency, the fixed rotation to the next frequency, and its value
// less the mean.
struct Points {
  size_t n = 0;
  long long count = 0;  // frequencies to fill
  double df = 0.0, var = 0.0;
  std::vector<double> c, s, stepC, stepS, dy;
};

// A term whose denominator vanishes (all points at its zero crossings) adds nothing.
inline double normalisedPower(double yc, double ys, double cc, double ss, double var) {
  const double p = (cc > 0.0 ? yc * yc / cc : 0.0) + (ss > 0.0 ? ys * ys / ss : 0.0);
  return 0.5 * p / var;
}

// One frequency after the other, each point's phase advanced by its rotation.
void powersPortable(Points& pt, std::span<double> freqs, std::span<double> powers) {
  const size_t un = pt.n;
  auto &c = pt.c, &s = pt.s;
  for (long long i = 0; i < pt.count; ++i) {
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
      yc += pt.dy[j] * cj;
      ys += pt.dy[j] * sj;
      cc += cj * cj;
      ss += sj * sj;
      const double nc = c[j] * pt.stepC[j] - s[j] * pt.stepS[j];
      s[j] = s[j] * pt.stepC[j] + c[j] * pt.stepS[j];
      c[j] = nc;
    }
    freqs[static_cast<size_t>(i)] = static_cast<double>(i + 1) * pt.df;
    powers[static_cast<size_t>(i)] = normalisedPower(yc, ys, cc, ss, pt.var);
  }
}

#ifdef NIMBREL_AVX2_PATH

constexpr size_t kLanes = 4, kBlock = 8;  // frequencies per vector, per pass

// o[q] = (a[q], b[q], c[q], d[q]) for the four rows a, b, c, d.
__attribute__((target("avx2"))) inline void transpose4(__m256d a, __m256d b, __m256d c, __m256d d, __m256d* o) {
  const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
  const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
  o[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  o[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  o[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  o[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// The terms of tau for four frequencies: 2 s c and (c - s)(c + s).
__attribute__((target("avx2"))) inline void addTauTerms(__m256d two, __m256d C, __m256d S, __m256d& sin2,
                                                        __m256d& cos2) {
  sin2 = _mm256_add_pd(sin2, _mm256_mul_pd(_mm256_mul_pd(two, S), C));
  cos2 = _mm256_add_pd(cos2, _mm256_mul_pd(_mm256_sub_pd(C, S), _mm256_add_pd(C, S)));
}

// The same sums, eight frequencies at a time with one frequency per vector lane: every
// lane adds its terms in point order with the operations of powersPortable, so the
// results are the same to the bit. Four points at a time, the phases of the block's
// frequencies are made one frequency from the one before (points side by side) and
// turned frequency-major for the sums; the state after the block starts the next one.
__attribute__((target("avx2"))) void powersVector(Points& pt, std::span<double> freqs, std::span<double> powers) {
  const size_t n = pt.n;
  std::vector<double> tc(n * kBlock), ts(n * kBlock);  // [point][frequency]
  double* c = pt.c.data();
  double* s = pt.s.data();
  const double* stepC = pt.stepC.data();
  const double* stepS = pt.stepS.data();
  const double* dy = pt.dy.data();
  const __m256d two = _mm256_set1_pd(2.0);

  for (long long i0 = 0; i0 < pt.count; i0 += static_cast<long long>(kBlock)) {
    __m256d sin2[2], cos2[2];
    for (int g = 0; g < 2; ++g) sin2[g] = cos2[g] = _mm256_setzero_pd();
    size_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
      const __m256d SC = _mm256_loadu_pd(stepC + j), SS = _mm256_loadu_pd(stepS + j);
      __m256d C[kBlock], S[kBlock];
      C[0] = _mm256_loadu_pd(c + j);
      S[0] = _mm256_loadu_pd(s + j);
      for (size_t r = 1; r < kBlock; ++r) {
        C[r] = _mm256_sub_pd(_mm256_mul_pd(C[r - 1], SC), _mm256_mul_pd(S[r - 1], SS));
        S[r] = _mm256_add_pd(_mm256_mul_pd(S[r - 1], SC), _mm256_mul_pd(C[r - 1], SS));
      }
      _mm256_storeu_pd(c + j, _mm256_sub_pd(_mm256_mul_pd(C[kBlock - 1], SC), _mm256_mul_pd(S[kBlock - 1], SS)));
      _mm256_storeu_pd(s + j, _mm256_add_pd(_mm256_mul_pd(S[kBlock - 1], SC), _mm256_mul_pd(C[kBlock - 1], SS)));
      __m256d oc[2][kLanes], os[2][kLanes];
      for (int g = 0; g < 2; ++g) {
        transpose4(C[4 * g], C[4 * g + 1], C[4 * g + 2], C[4 * g + 3], oc[g]);
        transpose4(S[4 * g], S[4 * g + 1], S[4 * g + 2], S[4 * g + 3], os[g]);
      }
      for (size_t q = 0; q < kLanes; ++q)
        for (int g = 0; g < 2; ++g) {
          _mm256_storeu_pd(tc.data() + (j + q) * kBlock + static_cast<size_t>(g) * kLanes, oc[g][q]);
          _mm256_storeu_pd(ts.data() + (j + q) * kBlock + static_cast<size_t>(g) * kLanes, os[g][q]);
          addTauTerms(two, oc[g][q], os[g][q], sin2[g], cos2[g]);
        }
    }
    for (; j < n; ++j) {
      double cr = c[j], sr = s[j];
      for (size_t r = 0; r < kBlock; ++r) {
        tc[j * kBlock + r] = cr;
        ts[j * kBlock + r] = sr;
        const double nc = cr * stepC[j] - sr * stepS[j];
        sr = sr * stepC[j] + cr * stepS[j];
        cr = nc;
      }
      c[j] = cr;
      s[j] = sr;
      for (int g = 0; g < 2; ++g)
        addTauTerms(two, _mm256_loadu_pd(tc.data() + j * kBlock + static_cast<size_t>(g) * kLanes),
                    _mm256_loadu_pd(ts.data() + j * kBlock + static_cast<size_t>(g) * kLanes), sin2[g], cos2[g]);
    }
    alignas(32) double sn[kBlock], cs[kBlock], ctv[kBlock], stv[kBlock];
    for (int g = 0; g < 2; ++g) {
      _mm256_store_pd(sn + g * kLanes, sin2[g]);
      _mm256_store_pd(cs + g * kLanes, cos2[g]);
    }
    for (size_t l = 0; l < kBlock; ++l) {
      const double wTau = 0.5 * std::atan2(sn[l], cs[l]);
      ctv[l] = std::cos(wTau);
      stv[l] = std::sin(wTau);
    }

    __m256d yc[2], ys[2], cc[2], ss[2], ct[2], st[2];
    for (int g = 0; g < 2; ++g) {
      yc[g] = ys[g] = cc[g] = ss[g] = _mm256_setzero_pd();
      ct[g] = _mm256_load_pd(ctv + g * kLanes);
      st[g] = _mm256_load_pd(stv + g * kLanes);
    }
    for (j = 0; j < n; ++j) {
      const __m256d D = _mm256_set1_pd(dy[j]);
      for (int g = 0; g < 2; ++g) {
        const __m256d C = _mm256_loadu_pd(tc.data() + j * kBlock + static_cast<size_t>(g) * kLanes);
        const __m256d S = _mm256_loadu_pd(ts.data() + j * kBlock + static_cast<size_t>(g) * kLanes);
        const __m256d cj = _mm256_add_pd(_mm256_mul_pd(C, ct[g]), _mm256_mul_pd(S, st[g]));
        const __m256d sj = _mm256_sub_pd(_mm256_mul_pd(S, ct[g]), _mm256_mul_pd(C, st[g]));
        yc[g] = _mm256_add_pd(yc[g], _mm256_mul_pd(D, cj));
        ys[g] = _mm256_add_pd(ys[g], _mm256_mul_pd(D, sj));
        cc[g] = _mm256_add_pd(cc[g], _mm256_mul_pd(cj, cj));
        ss[g] = _mm256_add_pd(ss[g], _mm256_mul_pd(sj, sj));
      }
    }
    alignas(32) double vyc[kBlock], vys[kBlock], vcc[kBlock], vss[kBlock];
    for (int g = 0; g < 2; ++g) {
      _mm256_store_pd(vyc + g * kLanes, yc[g]);
      _mm256_store_pd(vys + g * kLanes, ys[g]);
      _mm256_store_pd(vcc + g * kLanes, cc[g]);
      _mm256_store_pd(vss + g * kLanes, ss[g]);
    }
    for (size_t l = 0; l < kBlock && i0 + static_cast<long long>(l) < pt.count; ++l) {
      const long long i = i0 + static_cast<long long>(l);
      freqs[static_cast<size_t>(i)] = static_cast<double>(i + 1) * pt.df;
      powers[static_cast<size_t>(i)] = normalisedPower(vyc[l], vys[l], vcc[l], vss[l], pt.var);
    }
  }
}

#endif

long long lombWith(bool allowVector, std::span<const double> x, std::span<const double> y, std::span<double> freqs,
                   std::span<double> powers, long long n, double stopAbove) {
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

  Points pt;
  pt.n = un;
  pt.df = df;
  pt.var = var;
  pt.count = m;
  for (long long i = 0; i < m; ++i)
    if (static_cast<double>(i + 1) * df > stopAbove) {
      pt.count = i + 1;
      break;
    }

  // Phases measured from the middle of the span, advanced from one frequency to the next
  // by a fixed rotation per point.
  const double mid = 0.5 * (tMin + tMax);
  pt.c.resize(un);
  pt.s.resize(un);
  pt.stepC.resize(un);
  pt.stepS.resize(un);
  pt.dy.resize(un);
  for (size_t j = 0; j < un; ++j) {
    const double a = 2.0 * std::numbers::pi * df * (x[j] - mid);
    pt.stepC[j] = pt.c[j] = std::cos(a);
    pt.stepS[j] = pt.s[j] = std::sin(a);
    pt.dy[j] = y[j] - mean;
  }
#ifdef NIMBREL_AVX2_PATH
  if (allowVector && avx2Available()) {
    powersVector(pt, freqs, powers);
    return pt.count;
  }
#else
  (void)allowVector;
#endif
  powersPortable(pt, freqs, powers);
  return pt.count;
}

}  // namespace

long long lomb(std::span<const double> x, std::span<const double> y, std::span<double> freqs, std::span<double> powers,
               long long n, double stopAbove) {
  return lombWith(true, x, y, freqs, powers, n, stopAbove);
}

long long lombPortable(std::span<const double> x, std::span<const double> y, std::span<double> freqs,
                       std::span<double> powers, long long n, double stopAbove) {
  return lombWith(false, x, y, freqs, powers, n, stopAbove);
}

}  // namespace nimbrel
