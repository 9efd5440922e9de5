/*
 * Decodes and checks what live messages carry: an event payload becomes an id, a node and a text,
 * which the montage or the sample-rate parser can then take apart. The montage parser also needs
 * the default channel orders, which give each name its data types. No function keeps state between
 * calls, and input that cannot be used comes back as an empty optional or as a reason text.
 */
#include "realtime/liveEvents.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "config/getParams.h"
#include "config/numtext.h"
#include "config/bytes.h"
#include "config/textUtil.h"

namespace nimbrel {

std::optional<EventMessage> parseEventMessage(std::span<const std::uint8_t> payload) {
  if (payload.size() < 8) return std::nullopt;
  EventMessage m;
  m.id = loadBE<std::uint32_t>(payload.data());
  m.node = loadBE<std::uint32_t>(payload.data() + 4);
  if (payload.size() > 12) {
    const std::uint64_t stated = loadBE<std::uint32_t>(payload.data() + 8);
    const std::uint64_t there = payload.size() - 12;
    // The stated length is only an upper limit: 500 stated in a 20-byte payload takes the 8 bytes
    // that are there.
    const auto take = static_cast<std::size_t>(std::min(stated, there));
    m.text.assign(reinterpret_cast<const char*>(payload.data() + 12), take);
  }
  return m;
}

std::string liveNodeType(std::uint32_t nodeId) {
  if (nodeId == 1) return "HEAD";
  if (nodeId == 2) return "CHU";
  return {};
}

bool hasFractionalSamples(std::span<const std::uint8_t> payload, bool kvo, long long nSamples) {
  const std::size_t first = kvo ? 11 : 8;
  // Must come before the subtraction below, which is unsigned and would wrap for a payload shorter
  // than its offset.
  if (payload.size() < first || nSamples <= 0) return false;
  const std::size_t whole = std::min<std::size_t>(static_cast<std::size_t>(nSamples), (payload.size() - first) / 4);
  for (std::size_t k = 0; k < whole; ++k) {
    const double v = loadBE<float>(payload.data() + first + 4 * k);
    // A NaN or infinite sample makes this difference NaN, which compares false, so it does not
    // count as fractional.
    if (std::fabs(v - std::trunc(v)) > 0.001) return true;
  }
  return false;
}

std::variant<SocketMontage, std::string> parseMontageText(const std::string& text, const DefaultOrders& orders) {
  const std::vector<std::string> names = splitMontage(text);
  std::size_t known = 0;
  for (const auto& [type, order] : orders) known += order.size();
  // known counts a channel once for each type that lists it. An overlong text is refused before
  // the set and the typed names are built.
  if (names.size() > known)
    return "the montage names " + formatInt(static_cast<long long>(names.size())) +
           " channels, more than the default channel orders hold (" + formatInt(static_cast<long long>(known)) + ")";
  std::set<std::string> seen;
  for (const auto& n : names)
    if (!seen.insert(n).second) return "the montage names the channel " + inQuotes(n) + " twice";
  SocketMontage m;
  for (const auto& name : names) {
    bool typed = false;
    // The search goes on after a match: a name listed under two types gets two typed entries, so
    // typed can be longer than nSamples, which counts names.
    for (const auto& [type, order] : orders)
      if (std::find(order.begin(), order.end(), name) != order.end()) {
        m.typed.push_back(type + "_" + name);
        typed = true;
      }
    if (!typed) m.typed.push_back("NU_" + name);
  }
  m.nSamples = static_cast<long long>(names.size());
  m.dataFmtStr = ">" + std::string(names.size(), 'f');
  return m;
}

std::optional<SampleRateText> parseSampleFreqText(const std::string& text) {
  const auto comma = text.find(',');
  if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos) return std::nullopt;
  SampleRateText s;
  s.mainsText = text.substr(0, comma);
  s.rateText = text.substr(comma + 1);
  const auto mains = parseDouble(s.mainsText);
  const auto rate = parseDouble(s.rateText);
  // The mains number becomes an integer text: keep it within a range that converts.
  if (!mains || !rate || !std::isfinite(*mains) || !std::isfinite(*rate) || *rate <= 0.0 ||
      std::fabs(*mains) >= 1e15)
    return std::nullopt;
  s.mains = *mains;
  s.rate = *rate;
  // Cuts toward zero, so "59.94" gives "59", while mains keeps the fraction.
  s.mainsFreq = formatInt(static_cast<long long>(std::trunc(*mains)));
  return s;
}

std::vector<std::string> liveModelTypes(bool headMontage, bool chuMontage, const std::vector<std::string>& sourceTypes) {
  if (!headMontage) return {"invalid"};
  if (chuMontage && std::find(sourceTypes.begin(), sourceTypes.end(), "HEADCHU") != sourceTypes.end())
    return {"HEADCHU", "HEADonly"};
  return {"HEADonly"};
}

}  // namespace nimbrel
