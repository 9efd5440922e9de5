#include "realtime/ResultsStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "config/bytes.h"
#include "realtime/liveFrame.h"
#include "resultsNumbering.h"

namespace nimbrel {
namespace {

using namespace resultstest;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Clients behind a stand-in endpoint. What the stream writes waits until the test lets
// the endpoint write it (deliver): a client that is there, whether it still sends or
// has closed its sending side, then has it and acknowledges the marks; one that has
// closed (its closure not yet known to the service) loses it.
class Clients : public ResultsSink {
 public:
  enum State { Open, HalfClosed, Closed };
  struct Client {
    State state = Open;
    std::vector<ReceivedFrame> got;
    std::vector<std::pair<ResultsStream::Frame, std::uint64_t>> waiting;
  };

  void write(std::uint64_t client, ResultsStream::Frame frame, std::uint64_t mark) override {
    clients[client].waiting.emplace_back(std::move(frame), mark);
  }
  void deliver(ResultsStream& stream) {
    for (auto& [id, c] : clients) {
      auto waiting = std::move(c.waiting);
      c.waiting.clear();
      for (const auto& [frame, mark] : waiting) {
        if (c.state == Closed) continue;
        const Bytes& f = *frame;
        ReceivedFrame r;
        r.type = f[5];
        r.packetNumber = loadBE<std::uint32_t>(f.data() + 8);
        r.payload.assign(f.begin() + 12, f.end());
        c.got.push_back(std::move(r));
        if (mark != 0) stream.taken(id, mark);
      }
    }
  }
  std::map<std::uint64_t, Client> clients;
};

// The payloads of a client's kept block.
std::vector<std::string> keptBlock(const std::vector<ReceivedFrame>& got) {
  std::vector<std::string> out;
  for (size_t i = 1; i <= keptBlockSize(got); ++i)
    out.push_back(got[i].type == kGreetingFrame ? "greeting" : textOf(got[i].payload));
  return out;
}

enum Op { Arrive, Names, Result, StopSending, Close, Gone, Deliver };
struct Step {
  Op op;
  std::uint64_t client = 0;
};

TEST(ResultsStream, EveryClientCountsOnFromItsGreetingAndGetsWhatNoClientThatIsThereTook) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    // What the last client to arrive (9) gets between its greeting and the next frame.
    std::vector<std::string> kept;
  } cases[] = {
      {"a run begun with no client", {{Names}, {Result}, {Result}, {Result}, {Arrive, 9}}, {"names", "r1", "r2", "r3"}},
      {"a client there takes every frame", {{Arrive, 1}, {Deliver}, {Names}, {Result}, {Deliver}, {Arrive, 9}}, {}},
      // Frames still on their way to a client that is there are kept until it has them;
      // their run's names frame, taken already, goes before them again.
      {"frames on their way", {{Arrive, 1}, {Deliver}, {Names}, {Deliver}, {Result}, {Result}, {Arrive, 9}},
       {"names", "r1", "r2"}},
      {"a half-closed client is served and takes every frame",
       {{Arrive, 1}, {Deliver}, {StopSending, 1}, {Names}, {Result}, {Result}, {Deliver}, {Arrive, 9}}, {}},
      {"a half-closed client that then goes leaves what it never took",
       {{Arrive, 1}, {Deliver}, {StopSending, 1}, {Names}, {Deliver}, {Close, 1}, {Result}, {Result}, {Deliver},
        {Gone, 1}, {Arrive, 9}},
       {"names", "r1", "r2"}},
      {"a half-closed client beside one that is there",
       {{Arrive, 1}, {Arrive, 2}, {Deliver}, {StopSending, 2}, {Names}, {Result}, {Deliver}, {Arrive, 9}},
       {}},
      {"a closed client not yet known as closed",
       {{Arrive, 1}, {Deliver}, {Close, 1}, {Names}, {Result}, {Result}, {Deliver}, {Gone, 1}, {Arrive, 9}},
       {"names", "r1", "r2"}},
      {"a newcomer closed before its greeting was written",
       {{Names}, {Result}, {Arrive, 2}, {Close, 2}, {Deliver}, {Result}, {Deliver}, {Gone, 2}, {Arrive, 9}},
       {"names", "r1", "greeting", "r2"}},
      {"a client that leaves during a run",
       {{Arrive, 1}, {Names}, {Result}, {Deliver}, {Gone, 1}, {Result}, {Result}, {Arrive, 9}},
       {"names", "r2", "r3"}},
      // Two runs: the kept results of the second follow its own names frame.
      {"a second run's results on their way",
       {{Arrive, 1}, {Names}, {Result}, {Deliver}, {Names}, {Deliver}, {Result}, {Arrive, 9}}, {"names", "r2"}},
      {"clients that come and go between runs leave no greeting kept",
       {{Arrive, 1}, {Deliver}, {StopSending, 1}, {Close, 1}, {Deliver}, {Gone, 1}, {Arrive, 2}, {Close, 2},
        {Deliver}, {Gone, 2}, {Names}, {Result}, {Arrive, 9}},
       {"names", "r1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clients clients;
    ResultsStream stream(clients);
    int results = 0;
    // Each client is greeted once per arrival from its own on, and at no other time.
    std::map<std::uint64_t, int> greetingsDue;
    for (const Step& s : c.steps) {
      switch (s.op) {
        case Arrive:
          for (auto& [id, n] : greetingsDue) ++n;
          greetingsDue[s.client] = 1;
          stream.clientArrived(s.client, bytesOf("hello"));
          break;
        case Names: stream.send(kModelNamesFrame, bytesOf("names")); break;
        case Result: stream.send(kResultsFrame, bytesOf("r" + std::to_string(++results))); break;
        case StopSending: clients.clients[s.client].state = Clients::HalfClosed; break;
        case Close: clients.clients[s.client].state = Clients::Closed; break;
        case Gone:
          greetingsDue.erase(s.client);
          stream.clientGone(s.client);
          break;
        case Deliver: clients.deliver(stream); break;
      }
    }
    clients.deliver(stream);
    stream.send(kResultsFrame, bytesOf("after"));
    clients.deliver(stream);
    for (const auto& [id, cl] : clients.clients) {
      if (cl.state == Clients::Closed) continue;
      SCOPED_TRACE("client " + std::to_string(id));
      EXPECT_EQ(numberingFault(cl.got), "");
      const auto greetings = std::count_if(cl.got.begin() + 1 + static_cast<long>(keptBlockSize(cl.got)),
                                           cl.got.end(), [](const auto& f) { return f.type == kGreetingFrame; });
      if (greetingsDue.count(id)) {
        EXPECT_EQ(1 + greetings, greetingsDue[id]);
      }
    }
    const auto& last = clients.clients.at(9).got;
    EXPECT_EQ(keptBlock(last), c.kept);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(textOf(last.back().payload), "after");
    // The newcomer, there, has taken everything.
    EXPECT_EQ(stream.keptFrames(), 0u);
  }
}

TEST(ResultsStream, FramesCarryTheirTypeLengthAndNumberAndTheNumberWraps) {
  Clients clients;
  ResultsStream stream(clients);
  stream.setNextPacketNumber(0xFFFFFFFEu);
  stream.clientArrived(1, bytesOf("hello"));
  stream.send(kResultsFrame, bytesOf("abc"));
  stream.send(kResultsFrame, bytesOf(""));
  EXPECT_EQ(stream.nextPacketNumber(), 1u);
  // Too long for the length field: refused, and no number is used.
  EXPECT_THROW(stream.send(kResultsFrame, Bytes(65536, 0)), std::length_error);
  EXPECT_EQ(stream.nextPacketNumber(), 1u);
  ASSERT_EQ(clients.clients[1].waiting.size(), 3u);
  const Bytes want = {0x40, 0x41, 0x42, 0x43, 0x44, 1, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'};
  EXPECT_EQ(*clients.clients[1].waiting[1].first, want);
  clients.deliver(stream);
  EXPECT_EQ(numberingFault(clients.clients[1].got), "");
  EXPECT_EQ(clients.clients[1].got[2].packetNumber, 0u);
}

// With nobody taking them, 10000 result frames are kept, and the greetings of clients
// that came and went between them beside them; each further result pushes out the
// oldest and is counted. A newcomer then gets every kept frame, oldest first, and its
// own greeting pushes out none of them.
TEST(ResultsStream, KeptFramesAreBoundedAndEveryDropCounted) {
  Clients clients;
  int dropped = 0;
  ResultsStream stream(clients, [&] { ++dropped; });
  std::uint64_t passer = 100;
  for (int k = 0; k < 10005; ++k) {
    stream.send(kResultsFrame, bytesOf(std::to_string(k)));
    if (k % 2500 == 1000) {
      clients.clients[passer].state = Clients::Closed;
      stream.clientArrived(passer, bytesOf("hello"));
      clients.deliver(stream);
      stream.clientGone(passer++);
    }
  }
  EXPECT_EQ(dropped, 5);
  EXPECT_EQ(stream.keptFrames(), 10004u);  // with the greetings of four clients
  stream.clientArrived(1, bytesOf("hello"));
  EXPECT_EQ(dropped, 5);
  clients.deliver(stream);
  const auto& got = clients.clients[1].got;
  ASSERT_EQ(got.size(), 10005u);
  EXPECT_EQ(textOf(got[1].payload), "5");
  EXPECT_EQ(textOf(got.back().payload), "10004");
  EXPECT_EQ(numberingFault(got), "");
  EXPECT_EQ(stream.keptFrames(), 0u);
}

// Clients that come and go while no one takes a frame (port checks, a client in a
// reconnect loop), more of them than the bound of kept greetings, never cost a later
// client a result, with or without a names frame on each arrival (a running service
// sends one to every newcomer): past their bound the oldest kept greetings go, uncounted,
// and a run keeps one names frame, not one per arrival. Results go only past their own
// bound, oldest first, counted, and a names frame that repeats the one before it goes
// before any of them. Whatever went, the next client gets every kept result in order,
// and its numbers run on unbroken.
TEST(ResultsStream, ArrivalsThatTakeNothingPushOutNoResult) {
  constexpr int bound = 50;
  enum What { Names, Results, Passers, PassersWithNames, ResultThenPasser };
  struct Part {
    What what;
    int times;
  };
  const auto results = [](int from, int to) {
    std::vector<std::string> r;
    for (int k = from; k <= to; ++k) r.push_back("r" + std::to_string(k));
    return r;
  };
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* name;
    std::vector<Part> parts;
    // The frames other than greetings that the next client gets before its own, and the
    // results the bound pushed out (54 frames to keep, 50 kept: 4 go, the names frame
    // that repeats first).
    std::vector<std::string> kept;
    int dropped;
  } cases[] = {
      {"a run begun with no client, then arrivals each with its names frame",
       {{Names, 1}, {Results, 3}, {PassersWithNames, bound + 10}}, {"names", "r1", "r2", "r3"}, 0},
      {"kept results whose names frame was taken, then arrivals each with its names frame",
       {{Results, 3}, {PassersWithNames, bound + 10}}, {"r1", "r2", "r3", "names"}, 0},
      {"a result before each arrival", {{ResultThenPasser, bound + 2}}, results(3, bound + 2), 2},
      {"a second run with the same names past the bound",
       {{Names, 1}, {Results, 30}, {Names, 1}, {Results, 22}}, with({"names"}, results(4, 52)), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clients clients;
    int dropped = 0;
    ResultsStream stream(clients, [&] { ++dropped; }, bound);
    const Bytes names = bytesOf("names");
    std::uint64_t passer = 100;
    int built = 0;
    const auto pass = [&](bool withNames) {
      clients.clients[passer].state = Clients::Closed;
      stream.clientArrived(passer, bytesOf("hello"), withNames ? std::optional(std::span(names)) : std::nullopt);
      clients.deliver(stream);
      stream.clientGone(passer++);
    };
    const auto result = [&] { stream.send(kResultsFrame, bytesOf("r" + std::to_string(++built))); };
    for (const Part& p : c.parts)
      for (int k = 0; k < p.times; ++k) {
        switch (p.what) {
          case Names: stream.send(kModelNamesFrame, names); break;
          case Results: result(); break;
          case Passers: pass(false); break;
          case PassersWithNames: pass(true); break;
          case ResultThenPasser:
            result();
            pass(false);
            break;
        }
        ASSERT_LE(stream.keptFrames(), 2u * bound);
      }
    EXPECT_EQ(dropped, c.dropped);
    stream.clientArrived(1, bytesOf("hello"), std::span(names));
    clients.deliver(stream);
    EXPECT_EQ(dropped, c.dropped);
    const auto& got = clients.clients[1].got;
    EXPECT_EQ(numberingFault(got), "");
    std::vector<std::string> kept = keptBlock(got);
    std::erase(kept, "greeting");
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(stream.keptFrames(), 0u);
  }
}

}  // namespace
}  // namespace nimbrel
