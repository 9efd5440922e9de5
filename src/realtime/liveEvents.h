#pragma once
// The contents of incoming live frames apart from the data packet body: the stream
// event message (type 5) with its montage and sample-rate texts, the integer test of the
// first head-set packet, and the live model types. Pure functions: the real-time handler
// applies their results to its state and the parameter dictionary.
//
// Event message payload, big-endian: event id (u32), node id (u32: 1 head set, 2 CHU),
// then, when the payload is longer than 12 bytes, a text length (u32) and the text, cut
// at the end of the payload.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace nimbrel {

enum LiveEvent : std::uint32_t {
  kGreetingEvent = 1,
  kDataStartEvent = 2,
  kDataStopEvent = 3,
  kImpedanceOnEvent = 4,
  kImpedanceOffEvent = 5,
  kRecordStartEvent = 6,
  kRecordStopEvent = 7,
  kAlarmEvent = 8,
  kMontageEvent = 9,
  kSampleFreqEvent = 10,
  kQuietEvent = 11,
};

struct EventMessage {
  std::uint32_t id = 0;
  std::uint32_t node = 0;
  std::string text;
};
// None for a payload under 8 bytes (too short to name an event).
std::optional<EventMessage> parseEventMessage(std::span<const std::uint8_t> payload);

// Node type of a live node id ("HEAD" for 1, "CHU" for 2), empty for any other.
std::string liveNodeType(std::uint32_t nodeId);

// True when some sample of the head-set packet differs from its integer part (toward
// zero) by more than 0.001: the source sends physical units, not converter counts.
// Samples start at byte 8 (byte 11 from a KVO source); only whole samples are read.
bool hasFractionalSamples(std::span<const std::uint8_t> payload, bool kvo, long long nSamples);

// A node's montage as the live readers need it.
struct SocketMontage {
  // Per name, in order, one typed name per data type whose default order holds it
  // ("EEG_Fz"); "NU_" + name when none does.
  std::vector<std::string> typed;
  long long nSamples = 0;  // one big-endian float per name
  std::string dataFmtStr;  // ">" followed by one "f" per sample
};
// The default channel orders by data type, in the order of `possibleDataTypes`.
using DefaultOrders = std::vector<std::pair<std::string, std::vector<std::string>>>;
// Cuts the montage text at every "," (names not trimmed). A text with more names than
// all default orders hold together, or naming one channel twice, is refused with the
// reason.
std::variant<SocketMontage, std::string> parseMontageText(const std::string& text, const DefaultOrders& orders);

struct SampleRateText {
  double mains = 0.0, rate = 0.0;
  std::string mainsText, rateText;  // the two pieces as sent
  std::string mainsFreq;            // the integer part of the mains number, as text
};
// "<mains>,<rate>": taken only with two finite numbers and a positive rate.
std::optional<SampleRateText> parseSampleFreqText(const std::string& text);

// "HEADCHU", "HEADonly" with both montages when the source's types hold "HEADCHU";
// "HEADonly" with a head-set montage otherwise; "invalid" without one.
std::vector<std::string> liveModelTypes(bool headMontage, bool chuMontage, const std::vector<std::string>& sourceTypes);

}  // namespace nimbrel
