/*
 * Buffers of at least 2 MB come from aligned_alloc, smaller ones and failed attempts from malloc;
 * std::free takes back either kind, so one deleter serves both.
 */
#include "config/largeBuffer.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace nimbrel {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}

void LargeBufferFree::operator()(char* p) const noexcept { std::free(p); }

LargeBuffer allocateLargeBuffer(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* p = nullptr;
#ifdef __linux__
  // The upper bound keeps the rounding below from wrapping around.
  if (bytes >= kHugePage && bytes <= std::numeric_limits<std::size_t>::max() - kHugePage) {
    // aligned_alloc is given a multiple of its alignment: 3 MB becomes 4 MB.
    const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    p = std::aligned_alloc(kHugePage, size);
    // Only advice: where huge pages are off or short, the buffer gets ordinary pages.
    if (p) (void)madvise(p, size, MADV_HUGEPAGE);
  }
#endif
  if (!p) p = std::malloc(bytes);
  if (!p) throw std::bad_alloc();
  return LargeBuffer(static_cast<char*>(p));
}

void adviseHugePages(void* p, std::size_t bytes) noexcept {
#ifdef __linux__
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  if (!p || bytes < kHugePage || begin > std::numeric_limits<std::uintptr_t>::max() - bytes) return;
  // Rounds inwards so that memory outside the buffer is not advised: 1 MB to 5 MB gives 2 MB to 4
  // MB.
  const std::uintptr_t first = (begin + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t last = (begin + bytes) / kHugePage * kHugePage;
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace nimbrel
