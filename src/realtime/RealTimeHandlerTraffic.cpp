// Malformed traffic of a data-in connection: named once per kind, summed up when the
// connection ends.
#include <cmath>

#include "config/bytes.h"
#include "config/numtext.h"
#include "realtime/RealTimeHandler.h"
#include "recordings/RelvantSocket.h"

namespace nimbrel {

// ---- malformed traffic of a data-in connection ---------------------------------------------------

void RealTimeHandler::fault(Fault kind, long long bytes, const std::function<std::string()>& line) {
  FaultCount& f = faults_[kind];
  ++f.count;
  f.bytes += bytes;
  // Later faults of a kind only add to its totals; sourceEnded compares these with the named ones
  // to see whether a summary is due. The line is built by the callback, so a repeated fault costs
  // no text.
  if (f.count > 1) return;
  f.first = line();
  f.namedCount = f.count;
  f.namedBytes = f.bytes;
  say(f.first, true);
  if (diagOn()) diag(f.first);
}

namespace {
std::string eventName(std::uint32_t id) {
  switch (id) {
    case kGreetingEvent: return "a greeting";
    case kDataStartEvent: return "a data start";
    case kDataStopEvent: return "a data stop";
    case kRecordStartEvent: return "a record start";
    case kRecordStopEvent: return "a record stop";
    case kMontageEvent: return "a montage message";
    case kSampleFreqEvent: return "a sample-rate message";
    default: return "an event message";
  }
}
}  // namespace

// The size a data packet of `node` must have, once its montage is known.
std::optional<std::size_t> RealTimeHandler::packetBytes(const std::string& node) const {
  const auto m = montages_.find(node);
  if (m == montages_.end()) return std::nullopt;
  // Each sample takes 4 bytes behind the header, so 10 samples make header + 40; the header's size
  // depends on the parser's kvo setting.
  const std::size_t header = parser_.kvo ? RelvantSocket::kKVOHeader : RelvantSocket::kRelvanterHeader;
  return header + 4 * static_cast<std::size_t>(m->second.nSamples);
}

void RealTimeHandler::noteFrame(const LiveFrame& f) {
  // While the node's montage is unknown, packetBytes gives nullopt, which is unequal to any size,
  // so its data packets are searched for frame starts too.
  const bool data = f.type == kHeadsetDataFrame || f.type == kCHUDataFrame;
  const std::string node = f.type == kHeadsetDataFrame ? "HEAD" : "CHU";
  // A length that covers other frames' starts swallowed them (a data packet of its
  // node's size cannot).
  if (!data || packetBytes(node) != f.payload.size())
    if (const std::size_t starts = frameStartsIn(f.payload)) {
      const long long bytes = static_cast<long long>(kFrameHeadBytes + f.payload.size());
      fault(kSwallowing, bytes, [&] {
        return "Data In: the source sent a frame of type " + formatInt(f.type) + " claiming " + formatInt(f.length) +
               " bytes, which swallowed the " + formatInt(static_cast<long long>(starts)) +
               " frame starts behind it; " + formatInt(bytes) + " bytes lost with it";
      });
    }
  // An event's id is the first 4 payload bytes, big-endian; a shorter event payload is named by
  // its frame type, for there is no id to read.
  if (data)
    lastFrame_ = "a " + node + " data packet";
  else if (f.type == kEventFrame && f.payload.size() >= 4)
    lastFrame_ = eventName(loadBE<std::uint32_t>(f.payload.data()));
  else
    lastFrame_ = "a frame of type " + formatInt(f.type);
}

// Counts and names faults but returns no verdict: handleDataPacket goes on with the packet either
// way.
void RealTimeHandler::checkDataPacket(const std::string& node, std::span<const std::uint8_t> payload) {
  const auto want = packetBytes(node);
  if (!want) return;  // its format is not known yet
  const long long bytes = static_cast<long long>(kFrameHeadBytes + payload.size());
  if (payload.size() != *want) {
    fault(kWrongSize, bytes, [&] {
      return "Data In: the source sent " + node + " data packets of the wrong size (" +
             formatInt(static_cast<long long>(payload.size())) + " bytes where its montage needs " +
             formatInt(static_cast<long long>(*want)) + "); they were dropped";
    });
    return;
  }
  const double t = loadBE<float>(payload.data());
  // A NaN kept as the node's last time would make each later comparison false, and a positive
  // infinity would put every finite time behind it, so neither may reach lastPacketTime_.
  if (!std::isfinite(t)) {
    fault(kBadTime, bytes, [&] {
      return "Data In: the source sent " + node + " data packets without a finite sample time; they were dropped";
    });
    return;
  }
  // try_emplace stores the time only when the node has none yet; that first packet has nothing to
  // be compared with.
  const auto [last, first] = lastPacketTime_.try_emplace(node, t);
  if (first) return;
  // Equal times pass. The stored time never falls: after 5 s, packets at 3 s and then 4 s both
  // count as going back, measured against 5.
  if (t >= last->second) {
    last->second = t;
    return;
  }
  fault(kBackTime, 0, [&, &last = last] {
    return "Data In: the source sent " + node + " data packets whose sample time goes back (" + formatShortest(t) +
           " s after " + formatShortest(last->second) + " s); their times were moved forward";
  });
}

// The next packet of each node then sets a new starting time, so a source whose clock begins lower
// is not counted as going back.
void RealTimeHandler::forgetPacketTimes() { lastPacketTime_.clear(); }

void RealTimeHandler::sourceEnded() {
  const auto cut = parser_.incomplete();
  // A frame cut off part way is told at once and stays out of the fault counts, hence out of the
  // summary below.
  if (cut.frameStart) {
    const std::string what = cut.headKnown ? "a frame of type " + formatInt(cut.type) + " claiming " +
                                                 formatInt(static_cast<long long>(cut.claimed)) + " bytes"
                                           : std::string("a frame head");
    const std::string line = "Data In: the connection ended inside " + what + "; the " +
                             formatInt(static_cast<long long>(cut.bytes)) + " bytes of it that had arrived were dropped";
    say(line, true);
    if (diagOn()) diag(line);
  } else if (cut.bytes > 0) {
    // Counted before the totals are read, so these bytes are in the summary when this kind was
    // already named.
    fault(kUnframed, static_cast<long long>(cut.bytes), [&] {
      return "Data In: the source sent bytes that start no valid frame, the last " +
             formatInt(static_cast<long long>(cut.bytes)) + " before it ended; they were dropped";
    });
  }
  // What came after a kind was named, summed up once.
  static constexpr const char* kWhat[kFaultKinds] = {
      " bytes that start no valid frame", " frames whose length swallowed the frames behind them",
      " data packets of the wrong size", " data packets without a finite sample time",
      " data packets whose sample time goes back", " event messages shorter than 8 bytes"};
  std::string parts;
  bool more = false;
  // The index is the Fault value for both faults_ and kWhat, so a new kind needs its text at the
  // same position.
  for (int k = 0; k < kFaultKinds; ++k) {
    const FaultCount& f = faults_[static_cast<std::size_t>(k)];
    if (f.count == 0) continue;
    // One wrong-size packet was fully told when it was named and asks for no summary; a second
    // makes count 2 against 1 named. The summary then lists each kind that occurred, also those
    // seen once.
    more = more || f.count > f.namedCount || f.bytes > f.namedBytes;
    if (!parts.empty()) parts += ", ";
    // Unframed data is given in bytes, the others in occurrences: two wrong-size packets of 100
    // bytes each, frame head included, read "2 data packets of the wrong size (200 bytes)".
    parts += formatInt(k == kUnframed ? f.bytes : f.count) + kWhat[k];
    if (k != kUnframed && k != kBackTime) parts += " (" + formatInt(f.bytes) + " bytes)";
  }
  if (more) {
    const std::string line = "Data In: in all, the source that ended sent " + parts;
    say(line, true);
    if (diagOn()) diag(line);
  }
  // Cleared only after the summary has read them; the next connection then names each kind afresh.
  faults_ = {};
  lastFrame_.clear();
  forgetPacketTimes();
}

}  // namespace nimbrel
