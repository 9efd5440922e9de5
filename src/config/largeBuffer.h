#pragma once
// Buffers of megabytes that a run fills once and then reuses. On Linux they are placed
// on whole 2 MB pages and offered to the kernel for huge pages, so that touching them
// the first time costs a handful of page faults instead of one per 4 kB. Contents start
// undefined, as with new char[].
#include <cstddef>
#include <memory>

namespace nimbrel {

struct LargeBufferFree {
  void operator()(char* p) const noexcept;
};
using LargeBuffer = std::unique_ptr<char[], LargeBufferFree>;

// At least `bytes` bytes (one when bytes is 0); throws std::bad_alloc when there is no
// memory for them.
LargeBuffer allocateLargeBuffer(std::size_t bytes);

// The same advice for memory allocated elsewhere (say an Eigen matrix), given before it
// is first written: the whole 2 MB pages inside [p, p + bytes) may become huge pages.
// Changes no byte; does nothing off Linux or for less than a page.
void adviseHugePages(void* p, std::size_t bytes) noexcept;

}  // namespace nimbrel
