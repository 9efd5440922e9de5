#pragma once
// What every results client must see, whatever the other clients do: its greeting,
// then the frames kept for it (numbers below the greeting's, consecutive, ending right
// below it), then every later frame, numbers consecutive (counting on from 4294967295
// to 0).
#include <cstdint>
#include <string>
#include <vector>

#include "liveSimulator.h"
#include "realtime/liveFrame.h"

namespace nimbrel::resultstest {

// The frames after the greeting that come before the first one numbered after it.
inline std::size_t keptBlockSize(const std::vector<ReceivedFrame>& got) {
  std::size_t n = 0;
  if (got.empty()) return 0;
  while (1 + n < got.size() && got[1 + n].packetNumber != static_cast<std::uint32_t>(got[0].packetNumber + 1)) ++n;
  return n;
}

// Empty when the frames follow the rule; else what is wrong.
inline std::string numberingFault(const std::vector<ReceivedFrame>& got) {
  if (got.empty()) return "";
  if (got[0].type != kGreetingFrame) return "the first frame is not a greeting";
  const std::uint32_t g = got[0].packetNumber;
  const std::size_t block = keptBlockSize(got);
  for (std::size_t k = 0; k < block; ++k)
    if (got[1 + k].packetNumber != static_cast<std::uint32_t>(g - block + k))
      return "kept frame " + std::to_string(k) + " is #" + std::to_string(got[1 + k].packetNumber) +
             " after the greeting #" + std::to_string(g) + " and before " + std::to_string(block - k - 1) + " more";
  std::uint32_t want = g + 1;
  for (std::size_t i = 1 + block; i < got.size(); ++i, ++want)
    if (got[i].packetNumber != want)
      return "#" + std::to_string(got[i].packetNumber) + " where #" + std::to_string(want) + " was due";
  return "";
}

}  // namespace nimbrel::resultstest
