// Frame cutting speed of the live stream parser: a stream of head-set data packets
// (16 channels, 256 Hz worth) with an event message now and then, fed in 1-byte pieces
// and in the pieces a socket gives, 1 KB and 10 KB. Reported as bytes per second of stream.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "benchSmoke.h"
#include "realtime/liveFrame.h"

namespace nimbrel {
namespace {

std::vector<std::uint8_t> stream() {
  std::vector<std::uint8_t> s;
  std::vector<std::uint8_t> packet(8 + 4 * 16, 0x3f);
  std::vector<std::uint8_t> event(16, 0);
  event[3] = 8;  // an alarm
  for (std::uint32_t k = 0; k < 20000; ++k) {
    const auto f = buildFrame(kHeadsetDataFrame, packet, k);
    s.insert(s.end(), f.begin(), f.end());
    if (k % 256 == 0) {
      auto e = buildFrame(kEventFrame, std::span(event).first(12), k);  // length field 12: 16 bytes on the wire
      e.insert(e.end(), event.begin() + 12, event.end());
      s.insert(s.end(), e.begin(), e.end());
    }
  }
  return s;
}

void BM_FrameParser(benchmark::State& state) {
  const auto bytes = stream();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  long long frames = 0;
  const FrameParser::Dispatch count = [&](const LiveFrame& f) -> long long {
    frames += f.payload.size() > 0;
    return 0;
  };
  for (auto _ : state) {
    FrameParser p;
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
      p.feed(std::span(bytes).subspan(at, std::min(chunk, bytes.size() - at)), count);
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_FrameParser)->Arg(1)->Arg(1024)->Arg(10240)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbrel

NIMBREL_BENCH_MAIN()
