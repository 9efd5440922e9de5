#pragma once
// Whether the 256-bit vector versions of the numeric kernels may run on this processor.
// Each such kernel gives the same bits as its portable version (the same operations in
// the same order per value); this only picks the faster one.
#if defined(__GNUC__) && defined(__x86_64__)
#define NIMBREL_AVX2_PATH 1
#endif

namespace nimbrel {

inline bool avx2Available() {
#ifdef NIMBREL_AVX2_PATH
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

}  // namespace nimbrel
