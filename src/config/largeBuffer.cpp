#include "config/largeBuffer.h"

#include <cstdlib>
#include <limits>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace nimbrel {

void LargeBufferFree::operator()(char* p) const noexcept { std::free(p); }

LargeBuffer allocateLargeBuffer(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* p = nullptr;
#ifdef __linux__
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (bytes >= kHugePage && bytes <= std::numeric_limits<std::size_t>::max() - kHugePage) {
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

}  // namespace nimbrel
