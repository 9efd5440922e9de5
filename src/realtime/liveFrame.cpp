/*
 * Cuts a byte stream that arrives in pieces of any size into live frames, and builds outgoing
 * frames and payloads. feed joins new bytes to what the last call left over; scan then hunts for
 * sync bytes, hands each whole frame to the dispatcher and returns how many bytes are used up. The
 * rest waits in remnant_, and pending_ holds the size it must reach before another scan could
 * yield a frame. buildFrame puts a head before a payload such as the other builders return.
 */
#include "realtime/liveFrame.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "config/bytes.h"

namespace nimbrel {
namespace {

// The caller makes sure that all the sync bytes can be read at p.
bool syncAt(const std::uint8_t* p) { return std::memcmp(p, kSyncBytes, sizeof kSyncBytes) == 0; }

// A plain append: the generic range insert costs more than the copy for tiny pieces.
void append(std::vector<std::uint8_t>& v, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) {
    for (auto b : bytes) v.push_back(b);
    return;
  }
  // The bytes must not lie inside v, since resize may move its storage before the copy.
  const std::size_t old = v.size();
  v.resize(old + bytes.size());
  std::memcpy(v.data() + old, bytes.data(), bytes.size());
}

void appendText(std::vector<std::uint8_t>& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

}  // namespace

std::size_t FrameParser::scan(std::span<const std::uint8_t> buf, const Dispatch& dispatch, Counts& counts) {
  const std::size_t n = buf.size();
  const std::uint8_t* b = buf.data();
  std::size_t pos = 0;
  // Six bytes reach up to the type byte, enough to test the sync bytes. Each pass either skips at
  // least one byte, consumes at least a head, or breaks off to wait for more.
  while (n - pos >= 6) {
    if (!syncAt(b + pos)) {
      // Only a 0x40 can start the sync bytes: jump to the next one.
      const void* next = std::memchr(b + pos + 1, kSyncBytes[0], n - pos - 1);
      const std::size_t to = next ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(next) - b) : n;
      counts.skippedBytes += static_cast<long long>(to - pos);
      // One stretch of junk can be reported in several calls, because each stray 0x40 ends a jump.
      if (onSkip) onSkip(to - pos);
      pos = to;
      continue;
    }
    if (n - pos < kFrameHeadBytes) break;
    LiveFrame f;
    f.type = b[pos + 5];
    f.length = loadBE<std::uint16_t>(b + pos + 6);
    f.packetNumber = loadBE<std::uint32_t>(b + pos + 8);
    std::size_t extent = f.length;
    // The length field of an event frame leaves out 8 bytes (KVO) or 4 (otherwise) that follow the
    // head: a length of 20 means 28 or 24 bytes. They are handed on as part of the payload.
    if (f.type == kEventFrame) extent += kvo ? 8 : 4;
    if (n - pos - kFrameHeadBytes < extent) break;
    const std::size_t payloadBytes = f.type == kEventFrame ? extent : f.length;
    f.payload = buf.subspan(pos + kFrameHeadBytes, payloadBytes);
    ++counts.frames;
    if (f.type == kHeadsetDataFrame || f.type == kCHUDataFrame) ++counts.dataPackets;
    long long consumed = static_cast<long long>(extent);
    if (dispatch) consumed += dispatch(f);
    // The dispatcher's result corrects the bytes consumed. With an extent of 100, -30 resumes the
    // hunt 70 bytes into the payload, while +5 is held to 100 so that pos cannot pass the bytes
    // checked above.
    consumed = std::clamp<long long>(consumed, 0, static_cast<long long>(extent));
    pos += kFrameHeadBytes + static_cast<std::size_t>(consumed);
  }
  // A tail too short to hunt in: what comes before its first 0x40 starts no frame.
  if (n - pos < 6 && pos < n) {
    const void* next = std::memchr(b + pos, kSyncBytes[0], n - pos);
    const std::size_t to = next ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(next) - b) : n;
    if (to > pos) {
      counts.skippedBytes += static_cast<long long>(to - pos);
      if (onSkip) onSkip(to - pos);
      pos = to;
    }
  }
  return pos;
}

// The dispatcher must not call feed or clear on the same parser, because scan may be walking
// remnant_ at that moment. The returned counts cover this call only; totals_ adds them up.
FrameParser::Counts FrameParser::feed(std::span<const std::uint8_t> bytes, const Dispatch& dispatch) {
  Counts counts;
  // An incomplete frame whose size is known: bytes that cannot complete it are kept
  // without scanning again.
  if (pending_ > 0 && remnant_.size() + bytes.size() < pending_) {
    append(remnant_, bytes);
    return counts;
  }
  pending_ = 0;
  if (remnant_.empty()) {
    // Frames are cut straight from the new bytes; only the tail is copied.
    const std::size_t keep = scan(bytes, dispatch, counts);
    remnant_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(keep), bytes.end());
  } else {
    append(remnant_, bytes);
    // The dispatcher sees spans into remnant_, which is not touched until scan returns.
    const std::size_t keep = scan(remnant_, dispatch, counts);
    // Moves the unused tail to the front, so remnant_ starts at the possible frame start that the
    // size estimate below reads.
    remnant_.erase(remnant_.begin(), remnant_.begin() + static_cast<std::ptrdiff_t>(keep));
  }
  if (remnant_.size() >= kFrameHeadBytes && syncAt(remnant_.data())) {
    // Must agree with the extent in scan: a larger value here would hold back a frame that is
    // already whole.
    std::size_t extent = loadBE<std::uint16_t>(remnant_.data() + 6);
    if (remnant_[5] == kEventFrame) extent += kvo ? 8 : 4;
    pending_ = kFrameHeadBytes + extent;
  } else if (!remnant_.empty()) {
    // No frame fits into fewer bytes than a head, wherever it starts.
    pending_ = kFrameHeadBytes;
  }
  totals_.frames += counts.frames;
  totals_.dataPackets += counts.dataPackets;
  totals_.skippedBytes += counts.skippedBytes;
  return counts;
}

FrameParser::Incomplete FrameParser::incomplete() const {
  Incomplete in;
  in.bytes = remnant_.size();
  const std::size_t n = std::min(remnant_.size(), sizeof kSyncBytes);
  // A remnant shorter than the sync bytes counts as a frame start when it matches as far as it
  // goes.
  in.frameStart = n > 0 && std::memcmp(remnant_.data(), kSyncBytes, n) == 0;
  // Eight bytes cover the type and the length field. claimed is that field as sent, without the
  // extra bytes of an event frame.
  if (in.frameStart && remnant_.size() >= 8) {
    in.headKnown = true;
    in.type = remnant_[5];
    in.claimed = loadBE<std::uint16_t>(remnant_.data() + 6);
  }
  return in;
}

std::size_t frameStartsIn(std::span<const std::uint8_t> bytes) {
  std::size_t found = 0;
  const std::uint8_t* b = bytes.data();
  const std::size_t n = bytes.size();
  for (std::size_t pos = 0; n >= 6 && pos + 6 <= n;) {
    // The search stops where a type byte would no longer fit: with 10 bytes it looks at offsets 0
    // to 4, and a hit at 4 has its type at 9.
    const void* at = std::memchr(b + pos, kSyncBytes[0], n - 5 - pos);
    if (!at) break;
    pos = static_cast<std::size_t>(static_cast<const std::uint8_t*>(at) - b);
    const std::uint8_t type = b[pos + 5];
    if (syncAt(b + pos) && (type == kHeadsetDataFrame || type == kCHUDataFrame || type == kEventFrame)) ++found;
    // Moves on by one byte, not by a frame, so a start inside another frame's payload is counted
    // too.
    ++pos;
  }
  return found;
}

// Forgets the unfinished frame but leaves totals_ as they are.
void FrameParser::clear() {
  pending_ = 0;
  remnant_.clear();
  remnant_.shrink_to_fit();
}

std::vector<std::uint8_t> buildFrame(std::uint8_t type, std::span<const std::uint8_t> payload,
                                     std::uint32_t packetNumber) {
  // Without this check the cast below would cut the size to 16 bits, and 65536 bytes would be
  // announced as 0.
  if (payload.size() > kMaxPayloadBytes)
    throw std::length_error("a live frame payload of " + std::to_string(payload.size()) +
                            " bytes does not fit its 16-bit length field");
  std::vector<std::uint8_t> out(kFrameHeadBytes + payload.size());
  std::memcpy(out.data(), kSyncBytes, sizeof kSyncBytes);
  out[5] = type;
  storeBE<std::uint16_t>(out.data() + 6, static_cast<std::uint16_t>(payload.size()));
  storeBE<std::uint32_t>(out.data() + kPacketNumberAt, packetNumber);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + kFrameHeadBytes, payload.data(), payload.size());
  return out;
}

// Two values give 16 bytes: the timestamp at 0, the values at 4 and 8, qod at 12. Everything is
// narrowed to float, so a timestamp above 16777216 no longer keeps every whole number.
std::vector<std::uint8_t> resultsPayload(double timestamp, std::span<const double> values, double qod) {
  std::vector<std::uint8_t> out(4 * (values.size() + 2));
  std::uint8_t* p = out.data();
  storeBE<float>(p, static_cast<float>(timestamp));
  for (double v : values) storeBE<float>(p += 4, static_cast<float>(v));
  storeBE<float>(p + 4, static_cast<float>(qod));
  return out;
}

std::vector<std::uint8_t> modelNamesPayload(const std::vector<ModelTypesOfModel>& models) {
  std::vector<std::uint8_t> out;
  // Two models with three types each give 2 x 3 x 2 = 12 lines, grouped by model, then the QOD
  // line.
  for (const auto& [model, types] : models)
    for (const auto& type : types)
      for (const char* kind : {"MVNPDF", "Linearized"}) appendText(out, type + " " + model + " " + kind + "\r\n");
  appendText(out, "QOD\r\n");
  return out;
}

std::vector<std::uint8_t> greetingPayload(const std::string& version) {
  std::vector<std::uint8_t> out;
  appendText(out, "Nimbrel Version: " + version + " \r\n");
  return out;
}

std::vector<std::uint8_t> errorPayload() {
  std::vector<std::uint8_t> out;
  appendText(out, "Error");
  return out;
}

std::vector<std::uint8_t> errorPayload(const std::string& why) {
  std::vector<std::uint8_t> out;
  // Cut to what a 16-bit length can state, so a long reason is shortened: its first 65528 bytes
  // fit after the 7 of the prefix.
  appendText(out, ("Error: " + why).substr(0, 65535));
  return out;
}

}  // namespace nimbrel
