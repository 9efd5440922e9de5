#pragma once
// The live stream frame, used in both directions of a live run:
//
//   offset  size  field
//   0       5     sync bytes 0x40 0x41 0x42 0x43 0x44
//   5       1     frame type
//   6       2     payload length, big-endian
//   8       4     packet number, big-endian
//   12      ...   payload
//
// Incoming frames are cut by FrameParser from bytes that arrive in pieces of any size;
// the same stream gives the same frames however it is split. An event message (type 5)
// occupies 4 bytes more than its length field says (8 from a KVO source), except the
// greeting that first names a KVO source, which the dispatcher shortens again.
// Outgoing frames (results, model names, greeting, error) are built by buildFrame.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel {

inline constexpr std::uint8_t kSyncBytes[5] = {0x40, 0x41, 0x42, 0x43, 0x44};
inline constexpr std::size_t kFrameHeadBytes = 12;
inline constexpr std::size_t kPacketNumberAt = 8;
inline constexpr std::size_t kMaxPayloadBytes = 65535;

// Incoming frame types.
inline constexpr std::uint8_t kHeadsetDataFrame = 1;
inline constexpr std::uint8_t kCHUDataFrame = 2;
inline constexpr std::uint8_t kEventFrame = 5;
// Outgoing frame types.
inline constexpr std::uint8_t kResultsFrame = 1;
inline constexpr std::uint8_t kModelNamesFrame = 2;
inline constexpr std::uint8_t kGreetingFrame = 3;
inline constexpr std::uint8_t kErrorFrame = 4;

struct LiveFrame {
  std::uint8_t type = 0;
  std::uint16_t length = 0;        // the length field
  std::uint32_t packetNumber = 0;  // read and otherwise ignored
  // Data packets: exactly the length field's bytes. Event messages: the whole extent
  // (length + 4, or + 8 from a KVO source). Valid only during the dispatch call.
  std::span<const std::uint8_t> payload;
};

// Cuts frames out of a byte stream. Only the bytes not yet known to hold no sync start,
// or one incomplete frame, are kept between calls, so the remnant never exceeds one
// frame and every byte is scanned a bounded number of times.
class FrameParser {
 public:
  // Returns the correction of the consumed extent (0, or -4 for a KVO greeting).
  using Dispatch = std::function<long long(const LiveFrame&)>;

  struct Counts {
    long long frames = 0;
    long long dataPackets = 0;
    long long skippedBytes = 0;  // bytes that were not part of any frame
  };

  // Told of every run of skipped bytes as it is found, in stream order between the
  // dispatches (may be empty).
  std::function<void(std::size_t bytes)> onSkip;

  // Event extents follow the KVO rule once set; the dispatcher may switch it while a
  // call runs, and the change holds from the next frame head on.
  bool kvo = false;

  // Cuts everything behind the remnant; dispatches each complete frame in order.
  // Returns what this call counted.
  Counts feed(std::span<const std::uint8_t> bytes, const Dispatch& dispatch);
  // Forgets the remnant (the connection that sent it has ended).
  void clear();
  std::size_t remnantSize() const { return remnant_.size(); }
  // What the remnant holds: the beginning of a frame (its type and claimed length once
  // its first 8 bytes are there), or only bytes that may still start one.
  struct Incomplete {
    std::size_t bytes = 0;
    bool frameStart = false;  // begins with the sync bytes
    bool headKnown = false;   // type and length read
    std::uint8_t type = 0;
    std::size_t claimed = 0;  // the length field
  };
  Incomplete incomplete() const;
  const Counts& totals() const { return totals_; }

  // Largest remnant ever kept: a frame head plus the longest event extent.
  static constexpr std::size_t kMaxRemnant = kFrameHeadBytes + kMaxPayloadBytes + 8;

 private:
  // Scans buf; returns the position from which bytes must be kept.
  std::size_t scan(std::span<const std::uint8_t> buf, const Dispatch& dispatch, Counts& counts);

  std::vector<std::uint8_t> remnant_;
  std::size_t pending_ = 0;  // size of the incomplete frame the remnant starts with, or 0
  Counts totals_;
};

// How many frame starts (the sync bytes and a known incoming type: data or event) lie in
// `bytes`: inside a payload, the sign of a length that swallowed the frames behind it.
std::size_t frameStartsIn(std::span<const std::uint8_t> bytes);

// A whole outgoing frame with the given packet number. Throws std::length_error for a
// payload longer than the 16-bit length field can state.
std::vector<std::uint8_t> buildFrame(std::uint8_t type, std::span<const std::uint8_t> payload,
                                     std::uint32_t packetNumber);

// Payload of a classification results frame: the time, the values, the quality of data,
// each a big-endian 32-bit float.
std::vector<std::uint8_t> resultsPayload(double timestamp, std::span<const double> values, double qod);

// One chosen model and the model types loaded for it, in order.
using ModelTypesOfModel = std::pair<std::string, std::vector<std::string>>;
// Payload of the model names frame: "<type> <model> MVNPDF\r\n", "<type> <model>
// Linearized\r\n" per model and type, then "QOD\r\n". Line i names value i + 1 of a
// results frame.
std::vector<std::uint8_t> modelNamesPayload(const std::vector<ModelTypesOfModel>& models);
// "Nimbrel Version: <version> \r\n".
std::vector<std::uint8_t> greetingPayload(const std::string& version);
// "Error", or "Error: " and why (cut to fit a frame).
std::vector<std::uint8_t> errorPayload();
std::vector<std::uint8_t> errorPayload(const std::string& why);

}  // namespace nimbrel
