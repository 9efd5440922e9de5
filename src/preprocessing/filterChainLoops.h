#pragma once
// The side-by-side filter chain's inner loops, compiled twice: once for the baseline
// instruction set (FilterClass.cpp) and once for wider registers (filterChainWide.cpp,
// built with its own flags). Each copy lives in its including file's unnamed namespace,
// so the two never meet at link time, and the file includes nothing that could bring
// in shared inline code compiled with the wider flags.
//
// Layout: n samples of `packs` packs of P doubles, sample-major (x[i * W + l] with
// W = packs * P). Every value gets the operations of one transposed direct form II
// pass, in the same order, whatever P is: IEEE sums and products give the same bits in
// any register width, and no fused multiply-add is used.
#include <cstddef>

#include "preprocessing/filterChainKernel.h"

namespace {

using nimbrel::chainkernel::Stage;

// Loads, stores and broadcasts of one pack: a vector type of the including file
// (GCC and Clang vector extensions) or a plain double.
template <class V>
struct PackTraits {
  static constexpr std::size_t P = sizeof(V) / sizeof(double);
  static V splat(double v) {
    V r{};
    for (std::size_t p = 0; p < P; ++p) r[p] = v;
    return r;
  }
  static V load(const double* p) {
    V r;
    __builtin_memcpy(&r, p, sizeof r);
    return r;
  }
  static void store(double* p, V v) { __builtin_memcpy(p, &v, sizeof v); }
};
template <>
struct PackTraits<double> {
  static constexpr std::size_t P = 1;
  static double splat(double v) { return v; }
  static double load(const double* p) { return *p; }
  static void store(double* p, double v) { *p = v; }
};

// One stage of order M (1..6) over `G` packs per sample, the state in registers.
template <class V, std::size_t M, std::size_t G>
void stageFixed(const Stage& f, double* x, std::ptrdiff_t n) {
  using T = PackTraits<V>;
  constexpr std::ptrdiff_t W = static_cast<std::ptrdiff_t>(G * T::P);
  V b[M + 1], a[M + 1], z[M][G];
  for (std::size_t k = 0; k <= M; ++k) {
    b[k] = T::splat(f.b[k]);
    a[k] = T::splat(f.a[k]);
  }
  for (std::size_t k = 0; k < M; ++k)
    for (std::size_t g = 0; g < G; ++g) z[k][g] = T::splat(0.0);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    double* xi = x + i * W;
    V in[G], y[G];
    for (std::size_t g = 0; g < G; ++g) in[g] = T::load(xi + g * T::P);
    for (std::size_t g = 0; g < G; ++g) y[g] = z[0][g] + b[0] * in[g];
    for (std::size_t k = 0; k + 1 < M; ++k)
      for (std::size_t g = 0; g < G; ++g) z[k][g] = z[k + 1][g] + b[k + 1] * in[g] - a[k + 1] * y[g];
    for (std::size_t g = 0; g < G; ++g) z[M - 1][g] = b[M] * in[g] - a[M] * y[g];
    for (std::size_t g = 0; g < G; ++g) T::store(xi + g * T::P, y[g]);
  }
}

// Any order, the state in `state` (order x W doubles).
template <class V, std::size_t G>
void stageAny(const Stage& f, double* x, std::ptrdiff_t n, double* state) {
  using T = PackTraits<V>;
  constexpr std::size_t W = G * T::P;
  const std::size_t M = f.order;
  if (M == 0) {
    const V b0 = T::splat(f.b[0]);
    for (std::ptrdiff_t i = 0; i < n * static_cast<std::ptrdiff_t>(G); ++i)
      T::store(x + i * static_cast<std::ptrdiff_t>(T::P), b0 * T::load(x + i * static_cast<std::ptrdiff_t>(T::P)));
    return;
  }
  for (std::size_t k = 0; k < M * W; ++k) state[k] = 0.0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    double* xi = x + i * static_cast<std::ptrdiff_t>(W);
    for (std::size_t g = 0; g < G; ++g) {
      const V in = T::load(xi + g * T::P);
      double* zg = state + g * T::P;
      const V y = T::load(zg) + T::splat(f.b[0]) * in;
      for (std::size_t k = 0; k + 1 < M; ++k)
        T::store(zg + k * W,
                 T::load(zg + (k + 1) * W) + T::splat(f.b[k + 1]) * in - T::splat(f.a[k + 1]) * y);
      T::store(zg + (M - 1) * W, T::splat(f.b[M]) * in - T::splat(f.a[M]) * y);
      T::store(xi + g * T::P, y);
    }
  }
}

// One stage of order M over G packs in registers, advanced one sample at a time: the
// operations of stageFixed for one sample.
template <class V, std::size_t M, std::size_t G>
struct StageState {
  V b[M + 1], a[M + 1], z[M][G];
  void init(const Stage& f) {
    using T = PackTraits<V>;
    for (std::size_t k = 0; k <= M; ++k) {
      b[k] = T::splat(f.b[k]);
      a[k] = T::splat(f.a[k]);
    }
    for (std::size_t k = 0; k < M; ++k)
      for (std::size_t g = 0; g < G; ++g) z[k][g] = T::splat(0.0);
  }
  void step(V* v) {
    for (std::size_t g = 0; g < G; ++g) {
      const V in = v[g];
      const V y = z[0][g] + b[0] * in;
      for (std::size_t k = 0; k + 1 < M; ++k) z[k][g] = z[k + 1][g] + b[k + 1] * in - a[k + 1] * y;
      z[M - 1][g] = b[M] * in - a[M] * y;
      v[g] = y;
    }
  }
};

// Several stages sample by sample in one loop: each stage's recursion only waits for
// its own last sample, so the stages overlap in the processor instead of running one
// after another, and the samples stay in registers between the stages.
template <class V, std::size_t G, std::size_t... Ms>
struct Fused;
template <class V, std::size_t G>
struct Fused<V, G> {
  void init(const Stage*) {}
  void step(V*) {}
};
template <class V, std::size_t G, std::size_t M, std::size_t... Rest>
struct Fused<V, G, M, Rest...> {
  StageState<V, M, G> head;
  Fused<V, G, Rest...> tail;
  void init(const Stage* s) {
    head.init(s[0]);
    tail.init(s + 1);
  }
  void step(V* v) {
    head.step(v);
    tail.step(v);
  }
};

template <class V, std::size_t G, std::size_t... Ms>
void runFused(const Stage* stages, double* x, std::ptrdiff_t n) {
  using T = PackTraits<V>;
  constexpr auto W = static_cast<std::ptrdiff_t>(G * T::P);
  Fused<V, G, Ms...> f;
  f.init(stages);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    double* xi = x + i * W;
    V v[G];
    for (std::size_t g = 0; g < G; ++g) v[g] = T::load(xi + g * T::P);
    f.step(v);
    for (std::size_t g = 0; g < G; ++g) T::store(xi + g * T::P, v[g]);
  }
}

// Chains that run fused: two or three stages of orders 2 and 4 (the common filters).
inline bool fusable(const Stage* s, std::size_t nStages) {
  if (nStages < 2 || nStages > 3) return false;
  for (std::size_t k = 0; k < nStages; ++k)
    if (s[k].order != 2 && s[k].order != 4) return false;
  return true;
}

// A fusable chain fused; false for any other chain.
template <class V, std::size_t G>
bool fusedChain(const Stage* s, std::size_t nStages, double* x, std::ptrdiff_t n) {
  if (!fusable(s, nStages)) return false;
  auto is = [](const Stage& f, std::size_t m) { return f.order == m; };
  if (nStages == 2) {
    const int code = (is(s[0], 4) ? 2 : 0) + (is(s[1], 4) ? 1 : 0);
    switch (code) {
      case 0: runFused<V, G, 2, 2>(s, x, n); break;
      case 1: runFused<V, G, 2, 4>(s, x, n); break;
      case 2: runFused<V, G, 4, 2>(s, x, n); break;
      default: runFused<V, G, 4, 4>(s, x, n); break;
    }
    return true;
  }
  {
    const int code = (is(s[0], 4) ? 4 : 0) + (is(s[1], 4) ? 2 : 0) + (is(s[2], 4) ? 1 : 0);
    switch (code) {
      case 0: runFused<V, G, 2, 2, 2>(s, x, n); break;
      case 1: runFused<V, G, 2, 2, 4>(s, x, n); break;
      case 2: runFused<V, G, 2, 4, 2>(s, x, n); break;
      case 3: runFused<V, G, 2, 4, 4>(s, x, n); break;
      case 4: runFused<V, G, 4, 2, 2>(s, x, n); break;
      case 5: runFused<V, G, 4, 2, 4>(s, x, n); break;
      case 6: runFused<V, G, 4, 4, 2>(s, x, n); break;
      default: runFused<V, G, 4, 4, 4>(s, x, n); break;
    }
    return true;
  }
}

// P x P transpose of the packs r[0..P): pack j then holds element j of every input.
template <class V>
void transpose(V* r) {
  constexpr std::size_t P = PackTraits<V>::P;
  if constexpr (P == 2) {
    const V t0 = __builtin_shufflevector(r[0], r[1], 0, 2);
    const V t1 = __builtin_shufflevector(r[0], r[1], 1, 3);
    r[0] = t0;
    r[1] = t1;
  } else if constexpr (P == 4) {
    const V t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
    const V t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
    const V t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
    const V t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
    r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    r[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    r[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
  } else {
    static_assert(P == 1, "packs of 1, 2 or 4 doubles");
  }
}

// Lanes [0, count) of the block, read from in[l][i * inStride], filtered into
// out[l][i * outStride] (in and out may be the same lanes); lanes from count up to W
// run on zeros. x holds n x W doubles.
template <class V, std::size_t G>
void blockOf(const Stage* stages, std::size_t nStages, const nimbrel::chainkernel::BlockLanes& lanes, std::ptrdiff_t n,
             double* x, double* state) {
  using T = PackTraits<V>;
  constexpr std::size_t P = T::P;
  constexpr std::size_t W = G * P;
  const std::size_t count = lanes.count;
  const double* in[W];
  double* out[W];
  for (std::size_t l = 0; l < W; ++l) {
    in[l] = l < count ? lanes.in[l] : nullptr;
    out[l] = l < count ? lanes.out[l] : nullptr;
  }
  const std::ptrdiff_t is = lanes.inStride, os = lanes.outStride;
  constexpr auto step = static_cast<std::ptrdiff_t>(P);
  // Tiles of P samples x P lanes, transposed in registers where the lanes are contiguous.
  for (std::size_t g = 0; g < G; ++g) {
    const std::size_t l0 = g * P;
    std::ptrdiff_t i = 0;
    if (P > 1 && is == 1)
      for (; i + step <= n; i += step) {
        V r[P];
        for (std::size_t p = 0; p < P; ++p) r[p] = in[l0 + p] ? T::load(in[l0 + p] + i) : T::splat(0.0);
        transpose(r);
        for (std::size_t p = 0; p < P; ++p) T::store(x + (i + static_cast<std::ptrdiff_t>(p)) * W + l0, r[p]);
      }
    for (; i < n; ++i)
      for (std::size_t p = 0; p < P; ++p) x[i * W + l0 + p] = in[l0 + p] ? in[l0 + p][i * is] : 0.0;
  }

  bool fused = false;
  if constexpr (G <= nimbrel::chainkernel::kFusedPacks) fused = fusedChain<V, G>(stages, nStages, x, n);
  for (std::size_t s = 0; s < nStages && !fused; ++s) {
    const Stage& f = stages[s];
    switch (f.order) {
      case 1: stageFixed<V, 1, G>(f, x, n); break;
      case 2: stageFixed<V, 2, G>(f, x, n); break;
      case 3: stageFixed<V, 3, G>(f, x, n); break;
      case 4: stageFixed<V, 4, G>(f, x, n); break;
      case 5: stageFixed<V, 5, G>(f, x, n); break;
      case 6: stageFixed<V, 6, G>(f, x, n); break;
      default: stageAny<V, G>(f, x, n, state); break;
    }
  }

  for (std::size_t g = 0; g < G; ++g) {
    const std::size_t l0 = g * P;
    std::ptrdiff_t i = 0;
    if (P > 1 && os == 1 && l0 + P <= count)
      for (; i + step <= n; i += step) {
        V r[P];
        for (std::size_t p = 0; p < P; ++p) r[p] = T::load(x + (i + static_cast<std::ptrdiff_t>(p)) * W + l0);
        transpose(r);
        for (std::size_t p = 0; p < P; ++p) T::store(out[l0 + p] + i, r[p]);
      }
    for (; i < n; ++i)
      for (std::size_t p = 0; p < P && l0 + p < count; ++p) out[l0 + p][i * os] = x[i * W + l0 + p];
  }
}

// FIR outputs from `from` (at least M) up to `to`, as many as whole blocks of four packs
// cover: output i is b[M] x[i - M], plus b[k] x[i - k] for k = M - 1 down to 0. Returns
// the first output not computed.
template <class V>
std::ptrdiff_t firBlocks(const double* b, std::ptrdiff_t M, const double* x, double* out, std::ptrdiff_t outStride,
                         std::ptrdiff_t from, std::ptrdiff_t to) {
  using T = PackTraits<V>;
  constexpr auto P = static_cast<std::ptrdiff_t>(T::P);
  constexpr std::ptrdiff_t Q = 4, B = Q * P;
  std::ptrdiff_t i = from;
  for (; i + B <= to; i += B) {
    V s[Q];
    const V bm = T::splat(b[M]);
    for (std::ptrdiff_t q = 0; q < Q; ++q) s[q] = bm * T::load(x + i + q * P - M);
    for (std::ptrdiff_t k = M - 1; k >= 0; --k) {
      const V bk = T::splat(b[k]);
      for (std::ptrdiff_t q = 0; q < Q; ++q) s[q] = s[q] + bk * T::load(x + i + q * P - k);
    }
    if (outStride == 1) {
      for (std::ptrdiff_t q = 0; q < Q; ++q) T::store(out + i + q * P, s[q]);
    } else {
      double tmp[B];
      for (std::ptrdiff_t q = 0; q < Q; ++q) T::store(tmp + q * P, s[q]);
      for (std::ptrdiff_t j = 0; j < B; ++j) out[(i + j) * outStride] = tmp[j];
    }
  }
  return i;
}

// One block of lanes through the whole chain: `packs` (1 .. kMaxPacks) packs per
// sample; x holds n x packs x P doubles, `state` at least (largest order) x as many.
template <class V>
void runBlock(const Stage* stages, std::size_t nStages, const nimbrel::chainkernel::BlockLanes& lanes, std::ptrdiff_t n,
              std::size_t packs, double* x, double* state) {
  static_assert(nimbrel::chainkernel::kMaxPacks == 3, "one case per pack count");
  switch (packs) {
    case 1: return blockOf<V, 1>(stages, nStages, lanes, n, x, state);
    case 2: return blockOf<V, 2>(stages, nStages, lanes, n, x, state);
    default: return blockOf<V, 3>(stages, nStages, lanes, n, x, state);
  }
}

}  // namespace

