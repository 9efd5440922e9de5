#pragma once
// The side-by-side filter chain's kernel interface: one normalised pair per stage, and
// the wide copies of the loops (filterChainLoops.h) built in filterChainWide.cpp.
#include <cstddef>

namespace nimbrel::chainkernel {

// One normalised pair of a chain.
struct Stage {
  const double* b;
  const double* a;
  std::size_t order;
};

// The lanes of one block: lane l is read from in[l][i * inStride] and written to
// out[l][i * outStride], i < n.
struct BlockLanes {
  const double* const* in;
  std::ptrdiff_t inStride;
  double* const* out;
  std::ptrdiff_t outStride;
  std::size_t count;
};

// Packs per sample a kernel call takes at most (its lanes: packs x doubles per pack),
// and at most for chains that run fused (see filterChainLoops.h): more would not fit
// the registers.
constexpr std::size_t kMaxPacks = 3;
constexpr std::size_t kFusedPacks = 1;
// Doubles per pack of the wide copy.
constexpr std::size_t kWidePack = 4;
// The wide copy (filterChainWide.cpp); only built where the compiler can target it, and
// only called after the processor has been checked.
void runWide(const Stage* stages, std::size_t nStages, const BlockLanes& lanes, std::ptrdiff_t n, std::size_t packs,
             double* x, double* state);
// The wide copy of the direct FIR sums (firBlocks); returns the first output not computed.
std::ptrdiff_t firWide(const double* b, std::ptrdiff_t M, const double* x, double* out, std::ptrdiff_t outStride,
                       std::ptrdiff_t from, std::ptrdiff_t to);

}  // namespace nimbrel::chainkernel
