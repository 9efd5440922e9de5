// Cuts arbitrary bytes into live stream frames, once whole and once in pieces whose
// sizes come from the input, applying the KVO greeting rule as the real-time handler
// does, and reads every event message, montage and sample-rate text and integer test.
// Both cuts must give the same frames, and the remnant must stay within one frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "realtime/liveEvents.h"
#include "realtime/liveFrame.h"

using namespace nimbrel;

namespace {

struct Seen {
  std::uint8_t type;
  std::uint16_t length;
  std::uint32_t pn;
  std::vector<std::uint8_t> payload;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> cut(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> sizes) {
  static const DefaultOrders orders{{"EEG", {"Fz", "Cz", "Pz"}}, {"EMG", {"EMG"}}, {"EOG", {"VEOG", "HEOG"}}};
  FrameParser p;
  std::vector<Seen> seen;
  const FrameParser::Dispatch d = [&](const LiveFrame& f) -> long long {
    seen.push_back({f.type, f.length, f.packetNumber, {f.payload.begin(), f.payload.end()}});
    if (f.type == kHeadsetDataFrame) (void)hasFractionalSamples(f.payload, p.kvo, 3);
    if (f.type != kEventFrame) return 0;
    const auto m = parseEventMessage(f.payload);
    if (!m) return 0;
    if (m->id == kMontageEvent) (void)parseMontageText(m->text, orders);
    if (m->id == kSampleFreqEvent) (void)parseSampleFreqText(m->text);
    if (m->id == kGreetingEvent && m->text.rfind("KVO", 0) == 0 && !p.kvo) {
      p.kvo = true;
      return -4;
    }
    return 0;
  };
  std::size_t at = 0, k = 0;
  while (at < stream.size()) {
    const std::size_t n = sizes.empty() ? stream.size() : 1 + sizes[k++ % sizes.size()] % 64;
    const std::size_t take = std::min(n, stream.size() - at);
    p.feed(stream.subspan(at, take), d);
    at += take;
    if (p.remnantSize() > FrameParser::kMaxRemnant) std::abort();
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::size_t nSizes = data[0] % 16;
  if (size < 1 + nSizes) return 0;
  const std::span<const std::uint8_t> sizes(data + 1, nSizes);
  const std::span<const std::uint8_t> stream(data + 1 + nSizes, size - 1 - nSizes);
  if (cut(stream, {}) != cut(stream, sizes)) std::abort();
  return 0;
}
