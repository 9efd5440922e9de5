#include "config/largeBuffer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbrel {
namespace {

TEST(LargeBuffer, EveryByteAskedForIsUsableOnSmallAndHugePageSizes) {
  // Below, at and past the 2 MB page, and not a multiple of it.
  for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{2} << 20,
                            (std::size_t{5} << 20) + 3}) {
    LargeBuffer b = allocateLargeBuffer(bytes);
    ASSERT_NE(b.get(), nullptr) << bytes;
    const std::size_t n = bytes == 0 ? 1 : bytes;
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 7);
    std::uint64_t sum = 0, want = 0;
    for (std::size_t i = 0; i < n; ++i) {
      sum += static_cast<unsigned char>(b[i]);
      want += static_cast<unsigned char>(static_cast<char>(i * 7));
    }
    EXPECT_EQ(sum, want) << bytes;
  }
}

TEST(LargeBuffer, AdviceOnOtherMemoryChangesNoByte) {
  // Unaligned, spanning whole 2 MB pages, and too short or null for any.
  std::vector<double> v((std::size_t{5} << 20) / sizeof(double) + 3);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i) * 0.5;
  adviseHugePages(v.data() + 1, (v.size() - 1) * sizeof(double));
  adviseHugePages(v.data(), 100);
  adviseHugePages(nullptr, std::size_t{4} << 20);
  for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], static_cast<double>(i) * 0.5) << i;
}

}  // namespace
}  // namespace nimbrel
