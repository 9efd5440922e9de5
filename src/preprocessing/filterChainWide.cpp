// The side-by-side filter chain and the direct FIR sums in 256-bit registers. This file alone is built with
// -mavx2 -mno-fma (no fused multiply-add, so every sum keeps its bits) and is called
// only when the processor has those registers; other builds leave it empty.
#if defined(NIMBREL_WIDE_CHAIN)
#include "preprocessing/filterChainLoops.h"

namespace {
typedef double Wide __attribute__((vector_size(nimbrel::chainkernel::kWidePack * sizeof(double))));
}  // namespace

namespace nimbrel::chainkernel {

void runWide(const Stage* stages, std::size_t nStages, const BlockLanes& lanes, std::ptrdiff_t n, std::size_t packs,
             double* x, double* state) {
  runBlock<Wide>(stages, nStages, lanes, n, packs, x, state);
}

std::ptrdiff_t firWide(const double* b, std::ptrdiff_t M, const double* x, double* out, std::ptrdiff_t outStride,
                       std::ptrdiff_t from, std::ptrdiff_t to) {
  return firBlocks<Wide>(b, M, x, out, outStride, from, to);
}

}  // namespace nimbrel::chainkernel
#endif
