#include "realtime/liveFrame.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "realtime/liveEvents.h"
#include "realtime/resultAverager.h"

namespace nimbrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}
Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A frame head written out by hand: sync, type, 16-bit length, 32-bit packet number.
Bytes head(std::uint8_t type, std::uint16_t length, std::uint32_t pn) {
  return {0x40, 0x41, 0x42, 0x43, 0x44, type, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(pn >> 24), static_cast<std::uint8_t>(pn >> 16), static_cast<std::uint8_t>(pn >> 8),
          static_cast<std::uint8_t>(pn)};
}
Bytes u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}
// An event payload: id, node, text length, text.
Bytes event(std::uint32_t id, std::uint32_t node, const std::string& text) {
  return cat({u32(id), u32(node), u32(static_cast<std::uint32_t>(text.size())), ascii(text)});
}

struct Seen {
  int type;
  int length;
  std::uint32_t pn;
  Bytes payload;
  bool operator==(const Seen&) const = default;
};

// Feeds the stream in the given pieces, applying the KVO greeting rule as the handler
// does, and returns the frames seen.
std::vector<Seen> cut(const Bytes& stream, const std::vector<size_t>& pieces, FrameParser* keep = nullptr) {
  FrameParser local;
  FrameParser& p = keep ? *keep : local;
  std::vector<Seen> seen;
  const FrameParser::Dispatch d = [&](const LiveFrame& f) -> long long {
    seen.push_back({f.type, f.length, f.packetNumber, Bytes(f.payload.begin(), f.payload.end())});
    if (f.type == kEventFrame) {
      auto m = parseEventMessage(f.payload);
      if (m && m->id == kGreetingEvent && m->text.rfind("KVO", 0) == 0 && !p.kvo) {
        p.kvo = true;
        return -4;
      }
    }
    return 0;
  };
  size_t at = 0;
  for (size_t n : pieces) {
    p.feed(std::span(stream).subspan(at, n), d);
    at += n;
  }
  if (at < stream.size()) p.feed(std::span(stream).subspan(at), d);
  return seen;
}

// Several frames of every incoming kind with garbage before, between and after them.
struct Stream {
  Bytes bytes;
  std::vector<Seen> frames;
};
Stream mixedStream() {
  Stream s;
  const Bytes data1 = hex("41480000 07 000000 3f800000 40000000");  // time 12.5, counter 7, two samples
  const Bytes data2 = hex("41480000 08 000000 3e800000");
  const Bytes ev = event(kDataStartEvent, 1, "");                  // 12 bytes, length field 8
  const Bytes mont = event(kMontageEvent, 1, "Fz,Cz");            // 17 bytes, length field 13
  const Bytes other = hex("01 02 03");
  s.bytes = cat({hex("00 40 41 42 43 ff 40"),  // garbage holding a broken sync start
                 head(1, 16, 1), data1, hex("40 41 42"), head(5, 8, 2), ev, head(2, 12, 3), data2,
                 head(7, 3, 4), other, hex("44 44"), head(5, 13, 5), mont, hex("40 41 42 43")});
  s.frames = {{1, 16, 1, data1}, {5, 8, 2, ev}, {2, 12, 3, data2}, {7, 3, 4, other}, {5, 13, 5, mont}};
  return s;
}

TEST(FrameParser, SameFramesHoweverTheStreamIsCut) {
  const Stream s = mixedStream();
  EXPECT_EQ(cut(s.bytes, {}), s.frames);
  // Two pieces, split at every byte offset.
  for (size_t k = 0; k <= s.bytes.size(); ++k) EXPECT_EQ(cut(s.bytes, {k}), s.frames) << "split at " << k;
  // One byte at a time.
  EXPECT_EQ(cut(s.bytes, std::vector<size_t>(s.bytes.size(), 1)), s.frames);
  // Random pieces.
  std::mt19937 gen(1234);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<size_t> pieces;
    size_t total = 0;
    while (total < s.bytes.size()) {
      pieces.push_back(std::uniform_int_distribution<size_t>(0, 9)(gen));
      total += pieces.back();
    }
    EXPECT_EQ(cut(s.bytes, pieces), s.frames) << "trial " << trial;
  }
}

TEST(FrameParser, AFrameIsDispatchedOnceWhenItsLastByteArrives) {
  const Bytes frame = cat({head(1, 4, 9), hex("01020304")});
  FrameParser p;
  int calls = 0;
  const FrameParser::Dispatch d = [&](const LiveFrame&) -> long long {
    ++calls;
    return 0;
  };
  for (size_t i = 0; i < frame.size(); ++i) {
    p.feed(std::span(frame).subspan(i, 1), d);
    EXPECT_EQ(calls, i + 1 == frame.size() ? 1 : 0) << "after byte " << i;
    // The remnant holds the frame so far, never more.
    EXPECT_EQ(p.remnantSize(), i + 1 == frame.size() ? 0u : i + 1);
  }
}

TEST(FrameParser, EventExtentsOfBothSources) {
  // A length field of 20: 12 + 24 bytes from Relvanter, 12 + 28 from a KVO source.
  const Bytes body(28, 0xAA);
  for (const bool kvo : {false, true}) {
    SCOPED_TRACE(kvo ? "KVO" : "Relvanter");
    const size_t extent = kvo ? 28 : 24;
    const Bytes stream = cat({head(5, 20, 1), Bytes(body.begin(), body.begin() + static_cast<long>(extent)),
                              head(1, 2, 2), hex("0102")});
    FrameParser p;
    p.kvo = kvo;
    std::vector<Seen> seen;
    const FrameParser::Dispatch d = [&](const LiveFrame& f) -> long long {
      seen.push_back({f.type, f.length, f.packetNumber, Bytes(f.payload.begin(), f.payload.end())});
      return 0;
    };
    // One byte short of the extent: nothing yet.
    p.feed(std::span(stream).first(12 + extent - 1), d);
    EXPECT_TRUE(seen.empty());
    p.feed(std::span(stream).subspan(12 + extent - 1), d);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].payload.size(), extent);
    EXPECT_EQ(seen[1], (Seen{1, 2, 2, hex("0102")}));
  }
}

TEST(FrameParser, KVOGreetingWaitsForTheRelvanterExtentThenOccupiesItsLengthField) {
  const Bytes greet = event(kGreetingEvent, 1, "KVO headset");  // 23 bytes, counted exactly
  const Bytes next = cat({u32(kDataStartEvent), u32(1)});        // 8-byte payload, length field 0 from KVO
  const Bytes stream = cat({head(5, 23, 1), greet, head(5, 0, 2), next, head(1, 2, 3), hex("0a0b")});
  // The greeting is dispatched only once 23 + 4 bytes of payload are there.
  for (size_t k = 0; k <= stream.size(); ++k) {
    FrameParser q;
    const auto got = cut(stream, {k}, &q);
    EXPECT_EQ(got.size(), 3u) << "split at " << k;
    if (got.size() == 3) {
      EXPECT_EQ(got[0].payload.size(), 27u);  // the extent by the Relvanter rule
      EXPECT_EQ(got[1], (Seen{5, 0, 2, next}));
      EXPECT_EQ(got[2], (Seen{1, 2, 3, hex("0a0b")}));
    }
    EXPECT_TRUE(q.kvo);
  }
  const size_t greetingEnd = 12 + 23;
  FrameParser r;
  EXPECT_TRUE(cut(Bytes(stream.begin(), stream.begin() + static_cast<long>(greetingEnd + 3)), {}, &r).empty());
}

TEST(FrameParser, RemnantStaysBoundedOnGarbageAndOversizedLengths) {
  FrameParser p;
  const FrameParser::Dispatch none;
  Bytes garbage(1 << 20);
  std::mt19937 gen(7);
  for (auto& b : garbage) b = static_cast<std::uint8_t>(gen() % 0x40);  // never a sync start
  garbage.back() = 0x40;
  p.feed(garbage, none);
  EXPECT_LE(p.remnantSize(), 5u);
  EXPECT_EQ(p.totals().skippedBytes, static_cast<long long>(garbage.size()) - 1);
  p.clear();
  // A length field that overstates the payload keeps one frame's worth and no more.
  p.feed(head(1, 65535, 1), none);
  for (int i = 0; i < 10; ++i) p.feed(Bytes(10000, 0x11), none);
  EXPECT_EQ(p.remnantSize(), 0u);
  EXPECT_EQ(p.totals().frames, 1);
  EXPECT_LE(p.remnantSize(), FrameParser::kMaxRemnant);
}

// ---- outgoing frames: bytes written out by hand from the frame layout --------------------

TEST(OutgoingFrames, GoldenBytes) {
  // Greeting, version "1.2.3", packet number 7: 25 payload bytes.
  EXPECT_EQ(buildFrame(kGreetingFrame, greetingPayload("1.2.3"), 7),
            cat({hex("4041424344 03 0019 00000007"), ascii("Nimbrel Version: 1.2.3 \r\n")}));
  // Error, packet number 0x01020304.
  EXPECT_EQ(buildFrame(kErrorFrame, errorPayload(), 0x01020304u), hex("4041424344 04 0005 01020304 4572726f72"));
  // Results: time 12.5, MVNPDF 0.5, Linearized 0.25, a marker, 2.0, QOD 1.0; packet
  // number 0xFFFFFFFF. 4 + 8 x 2 + 4 = 24 bytes.
  const std::vector<double> values{0.5, 0.25, -999999.0, 2.0};
  EXPECT_EQ(buildFrame(kResultsFrame, resultsPayload(12.5, values, 1.0), 0xFFFFFFFFu),
            hex("4041424344 01 0018 ffffffff 41480000 3f000000 3e800000 c97423f0 40000000 3f800000"));
  // Model names: two models, the first with two loaded types.
  const std::vector<ModelTypesOfModel> models{{"/m/alpha", {"HEADCHU", "HEADonly"}}, {"beta", {"HEADonly"}}};
  const std::string names =
      "HEADCHU /m/alpha MVNPDF\r\nHEADCHU /m/alpha Linearized\r\nHEADonly /m/alpha MVNPDF\r\n"
      "HEADonly /m/alpha Linearized\r\nHEADonly beta MVNPDF\r\nHEADonly beta Linearized\r\nQOD\r\n";
  ASSERT_EQ(names.size(), 163u);
  EXPECT_EQ(buildFrame(kModelNamesFrame, modelNamesPayload(models), 0),
            cat({hex("4041424344 02 00a3 00000000"), ascii(names)}));
  EXPECT_EQ(modelNamesPayload({}), ascii("QOD\r\n"));
  // A payload beyond the 16-bit length field is refused.
  EXPECT_NO_THROW(buildFrame(kErrorFrame, Bytes(65535), 0));
  EXPECT_THROW(buildFrame(kErrorFrame, Bytes(65536), 0), std::length_error);
}

// ---- event messages, montage and sample-rate texts ------------------------------------------

TEST(EventMessages, FieldsAndShortPayloads) {
  auto m = parseEventMessage(event(kMontageEvent, 2, "ECG"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, kMontageEvent);
  EXPECT_EQ(m->node, 2u);
  EXPECT_EQ(m->text, "ECG");
  // Under 8 bytes: ignored. 8 to 12 bytes: no text.
  EXPECT_FALSE(parseEventMessage(hex("00000002 000001")));
  m = parseEventMessage(hex("00000002 00000001 0000"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "");
  // A text length beyond the payload is cut at its end; the extra 4 bytes of a
  // Relvanter extent are read as text too.
  m = parseEventMessage(cat({u32(1), u32(1), u32(0xFFFFFFFFu), ascii("abc")}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "abc");
  EXPECT_EQ(liveNodeType(1), "HEAD");
  EXPECT_EQ(liveNodeType(2), "CHU");
  EXPECT_EQ(liveNodeType(3), "");
}

TEST(EventMessages, MontageText) {
  const DefaultOrders orders{{"EEG", {"Fz", "Cz", "Pz"}}, {"EMG", {"EMG", "Cz"}}, {"EOG", {"VEOG"}}, {"ECG", {"ECG"}}};
  auto r = parseMontageText("Fz,X 1,Cz,VEOG", orders);
  ASSERT_TRUE(std::holds_alternative<SocketMontage>(r));
  const auto& m = std::get<SocketMontage>(r);
  // Not trimmed; an unknown name takes a sample position as "NU_"; a name two orders
  // hold gives two typed entries.
  EXPECT_EQ(m.typed, (std::vector<std::string>{"EEG_Fz", "NU_X 1", "EEG_Cz", "EMG_Cz", "EOG_VEOG"}));
  EXPECT_EQ(m.nSamples, 4);
  EXPECT_EQ(m.dataFmtStr, ">ffff");
  // A repeated name, or more names than the orders hold, is refused.
  EXPECT_TRUE(std::holds_alternative<std::string>(parseMontageText("Fz,Cz,Fz", orders)));
  EXPECT_TRUE(std::holds_alternative<std::string>(parseMontageText("a,b,c,d,e,f,g,h,i", orders)));
}

TEST(EventMessages, SampleRateText) {
  auto s = parseSampleFreqText("60,256");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rate, 256.0);
  EXPECT_EQ(s->mains, 60.0);
  EXPECT_EQ(s->mainsFreq, "60");
  EXPECT_EQ(s->rateText, "256");
  s = parseSampleFreqText("50.7, 512.0");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mainsFreq, "50");
  EXPECT_EQ(s->rate, 512.0);
  for (const char* bad : {"256", "60,256,1", "60,0", "60,-256", "x,256", "60,nan", "inf,256", "60,", ""})
    EXPECT_FALSE(parseSampleFreqText(bad)) << bad;
}

TEST(EventMessages, IntegerTestOfTheFirstHeadsetPacket) {
  // Relvanter: samples from byte 8; KVO: from byte 11.
  const Bytes counts = hex("41480000 07 000000 40000000 c97423f0");  // 2.0, -999999
  const Bytes volts = hex("41480000 07 000000 40000000 3e99999a");   // 2.0, 0.3
  EXPECT_FALSE(hasFractionalSamples(counts, false, 2));
  EXPECT_TRUE(hasFractionalSamples(volts, false, 2));
  const Bytes kvo = hex("41480000 07 000000000000 3e99999a");
  EXPECT_TRUE(hasFractionalSamples(kvo, true, 1));
  EXPECT_FALSE(hasFractionalSamples(kvo, false, 1));  // byte 8 starts inside the padding
  // Only whole samples are read.
  EXPECT_FALSE(hasFractionalSamples(Bytes(volts.begin(), volts.end() - 1), false, 2));
}

TEST(EventMessages, LiveModelTypes) {
  const std::vector<std::string> both{"HEADonly", "HEADCHU"}, headOnly{"HEADonly"};
  EXPECT_EQ(liveModelTypes(true, true, both), (std::vector<std::string>{"HEADCHU", "HEADonly"}));
  EXPECT_EQ(liveModelTypes(true, true, headOnly), std::vector<std::string>{"HEADonly"});
  EXPECT_EQ(liveModelTypes(true, false, both), std::vector<std::string>{"HEADonly"});
  EXPECT_EQ(liveModelTypes(false, true, both), std::vector<std::string>{"invalid"});
}

// ---- averaging --------------------------------------------------------------------------------

TEST(ResultAveraging, MarkersSendNoFrameAndLeaveThePosition) {
  // Length 3, one value per epoch: 0.2, 0.4, a marker, 0.6, 0.8 give 0.2, 0.3, no frame,
  // 0.4 (mean of 0.2, 0.4, 0.6), then 0.6 (the ring holds 0.8, 0.4, 0.6).
  ResultAverager a;
  a.setup(3, 1);
  const double in[] = {0.2, 0.4, -999999.0, 0.6, 0.8};
  const std::optional<double> want[] = {0.2, 0.3, std::nullopt, 0.4, 0.6};
  for (int i = 0; i < 5; ++i) {
    const auto got = a.apply(std::span(in + i, 1));
    ASSERT_EQ(got.has_value(), want[i].has_value()) << i;
    if (got) {
      EXPECT_NEAR((*got)[0], *want[i], 1e-12) << i;
    }
  }
  // A marker in any value withholds the whole epoch.
  a.setup(2, 2);
  EXPECT_FALSE(a.apply(std::vector<double>{0.5, 8000.0}));
  const auto got = a.apply(std::vector<double>{0.5, 0.7});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<double>{0.5, 0.7}));
}

TEST(ResultAveraging, LengthBelowTwoPassesMarkersUnchanged) {
  ResultAverager a;
  a.setup(1, 2);
  const auto got = a.apply(std::vector<double>{-999999.0, 0.3});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<double>{-999999.0, 0.3}));
}

}  // namespace
}  // namespace nimbrel
