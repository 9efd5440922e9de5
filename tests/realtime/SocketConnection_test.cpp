#include "realtime/SocketConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "socketTestSupport.h"

namespace nimbrel {
namespace {

using namespace sockettest;

// Records every callback of an endpoint.
class RecordingOwner : public SocketOwner, public Waiter {
 public:
  void parseSktData(int slot, std::span<const std::uint8_t> bytes, const std::string&) override {
    {
      std::lock_guard lock(m);
      received[slot].append(bytes.begin(), bytes.end());
    }
    notify();
  }
  void sktConnectionStarted(const std::string& dev, PeerId peer) override {
    std::function<void()> then;
    {
      std::lock_guard lock(m);
      ++started;
      devices.push_back(dev);
      peers.push_back(peer);
      then = onStarted;
    }
    if (then) then();
    notify();
  }
  void sktConnectionEnded(const std::string&, PeerId) override {
    {
      std::lock_guard lock(m);
      ++ended;
    }
    notify();
  }
  void sktPeerStoppedSending(PeerId peer, const std::string&) override {
    {
      std::lock_guard lock(m);
      stopped.push_back(peer);
    }
    notify();
  }
  void sktDelivered(PeerId peer, std::uint64_t mark, const std::string&) override {
    {
      std::lock_guard lock(m);
      delivered.emplace_back(peer, mark);
    }
    notify();
  }
  void tprint(const std::string& text) override {
    {
      std::lock_guard lock(m);
      lines.push_back(text);
    }
    notify();
  }
  void crashed(const std::string& label) override {
    {
      std::lock_guard lock(m);
      crashes.push_back(label);
    }
    notify();
  }
  std::vector<std::uint8_t> sktRefusalMessage(const std::string&) override {
    std::lock_guard lock(m);
    return refusal;
  }
  std::string bytesOf(int slot) {
    std::lock_guard lock(m);
    return received[slot];
  }

  // Run on the endpoint's thread after each start. The endpoint may be reading it
  // already, so it is set and read under the lock.
  void whenStarted(std::function<void()> f) {
    std::lock_guard lock(m);
    onStarted = std::move(f);
  }
  std::function<void()> onStarted;
  std::map<int, std::string> received;
  std::vector<std::uint8_t> refusal;  // what a refused peer is told
  std::vector<std::string> devices, lines, crashes;
  std::vector<PeerId> peers, stopped;
  std::vector<std::pair<PeerId, std::uint64_t>> delivered;
  int started = 0, ended = 0;
};

std::unique_ptr<SocketConnection> server(RecordingOwner& o, int slots, int port = 0, bool servesHalfClosed = false) {
  auto s = std::make_unique<SocketConnection>(o, "Classification Results", "server", port, "", "127.0.0.1", 0.02, slots);
  if (servesHalfClosed) s->servePeersThatStopSending();
  s->start();
  return s;
}

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(SocketConnection, ServerTakesFourClientsAndPassesEachSlotsBytes) {
  RecordingOwner o;
  auto s = server(o, 4);
  const int port = s->waitListening(5000ms);
  ASSERT_GT(port, 0);
  Peer c[4];
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(c[i].connectTo(port));
    ASSERT_TRUE(o.waitFor([&] { return o.started == i + 1; }));  // slots fill in order
    ASSERT_TRUE(c[i].send("client " + std::to_string(i)));
  }
  ASSERT_TRUE(o.waitFor([&] {
    for (int i = 0; i < 4; ++i)
      if (o.received[i] != "client " + std::to_string(i)) return false;
    return true;
  }));
  EXPECT_EQ(s->connected(), 4);
  // A message goes to every connected client.
  const std::string msg = "to all";
  s->sendData(std::vector<std::uint8_t>(msg.begin(), msg.end()));
  for (auto& p : c) EXPECT_EQ(text(p.receive(msg.size())), msg);

  // A fifth client waits in the backlog until a slot is freed, then gets it.
  Peer fifth;
  ASSERT_TRUE(fifth.connectTo(port));
  ASSERT_TRUE(fifth.send("fifth"));
  EXPECT_FALSE(o.waitFor([&] { return o.started == 5; }, 200ms));
  c[1].close();
  ASSERT_TRUE(o.waitFor([&] { return o.ended == 1 && o.started == 5; }));
  EXPECT_TRUE(o.waitFor([&] { return o.received[1] == "client 1fifth"; }));

  s->kill();
  s->join();
  EXPECT_EQ(o.ended, 5);  // one closure per connected slot
  EXPECT_TRUE(o.crashes.empty());
  for (auto& p : {&c[0], &c[2], &c[3], &fifth}) EXPECT_TRUE(p->closesWithin(2000ms));
}

TEST(SocketConnection, OneSlotServerRefusesFurtherPeersTellingThemWhy) {
  RecordingOwner o;
  const std::string busy = "busy";
  o.refusal.assign(busy.begin(), busy.end());
  auto s = std::make_unique<SocketConnection>(o, "Data In", "server", 0, "", "127.0.0.1", 0.02, 1);
  s->start();
  const int port = s->waitListening(5000ms);
  ASSERT_GT(port, 0);
  Peer first, second;
  ASSERT_TRUE(first.connectTo(port));
  ASSERT_TRUE(o.waitFor([&] { return o.started == 1; }));
  // The refused peer has sent bytes the server never reads: the refusal still reaches it
  // whole, then the connection ends.
  ASSERT_TRUE(second.connectTo(port));
  ASSERT_TRUE(second.send(std::string(100000, 'x')));
  EXPECT_EQ(text(second.receive(busy.size(), 10000ms)), busy);
  EXPECT_TRUE(second.closesWithin(10000ms));
  ASSERT_TRUE(o.waitFor([&] { return !o.lines.empty() && o.lines.back().find("refused") != std::string::npos; }));
  // The first peer is not disturbed; after it leaves, a new one gets in.
  ASSERT_TRUE(first.send("abc"));
  ASSERT_TRUE(o.waitFor([&] { return o.received[0] == "abc"; }));
  first.close();
  ASSERT_TRUE(o.waitFor([&] { return o.ended == 1; }));
  Peer third;
  ASSERT_TRUE(third.connectTo(port));
  ASSERT_TRUE(o.waitFor([&] { return o.started == 2; }));
  EXPECT_EQ(o.started, 2);
}

TEST(SocketConnection, ClientRetriesSilentlyUntilTheServerIsUpAndReconnectsAfterADrop) {
  RecordingOwner o;
  const int port = freePort();
  SocketConnection c(o, "Data In", "client", port, "", "127.0.0.1", 0.02, 0);
  c.start();
  // Nobody listens: refused connects pass without a line.
  std::this_thread::yield();
  EXPECT_FALSE(o.waitFor([&] { return o.started > 0 || !o.lines.empty(); }, 300ms));
  Listener l(port);
  Peer a = l.accept();
  ASSERT_GE(a.fd(), 0);
  ASSERT_TRUE(o.waitFor([&] { return o.started == 1; }));
  EXPECT_EQ(o.lines, std::vector<std::string>{"connectedAsClient"});
  ASSERT_TRUE(a.send("data"));
  ASSERT_TRUE(o.waitFor([&] { return o.received[0] == "data"; }));
  const std::string hello = "hello";
  c.sendData(std::vector<std::uint8_t>(hello.begin(), hello.end()));
  EXPECT_EQ(text(a.receive(hello.size())), hello);
  // The server drops the connection: closed once, then a new connection.
  a.close();
  ASSERT_TRUE(o.waitFor([&] { return o.ended == 1; }));
  Peer b = l.accept();
  ASSERT_GE(b.fd(), 0);
  ASSERT_TRUE(o.waitFor([&] { return o.started == 2; }));
  c.kill();
  c.join();
  EXPECT_EQ(o.ended, 2);
  EXPECT_TRUE(b.closesWithin(2000ms));
}

TEST(SocketConnection, AVanishedClientNeitherRaisesSIGPIPENorDisturbsTheOthers) {
  RecordingOwner o;
  auto s = server(o, 4);
  const int port = s->waitListening(5000ms);
  ASSERT_GT(port, 0);
  Peer gone, stays;
  ASSERT_TRUE(gone.connectTo(port));
  ASSERT_TRUE(o.waitFor([&] { return o.started == 1; }));
  ASSERT_TRUE(stays.connectTo(port));
  ASSERT_TRUE(o.waitFor([&] { return o.started == 2 && s->connected() == 2; }));
  gone.close();
  // Keep sending until the server notices; the default SIGPIPE action would end the
  // test process if a send raised it.
  const std::vector<std::uint8_t> msg(1000, 0x5a);
  size_t sent = 0;
  const auto end = Clock::now() + 5s;
  while (Clock::now() < end) {
    s->sendData(msg);
    ++sent;
    if (o.waitFor([&] { return o.ended == 1; }, 2ms)) break;
  }
  ASSERT_EQ(o.ended, 1) << ::testing::PrintToString(o.lines);
  for (int i = 0; i < 5; ++i, ++sent) s->sendData(msg);
  EXPECT_EQ(stays.receive(sent * msg.size()).size(), sent * msg.size());
  EXPECT_EQ(s->connected(), 1);
  EXPECT_TRUE(o.crashes.empty());
}

// A client that stops reading is closed alone, and the client that reads gets every
// message. Two ways out: a write that stays unfinished for 2 s (one message larger than
// the kernel's buffers, under the 16 MiB bound), or more than 16 MiB waiting unsent
// (many smaller ones).
// What a connection whose peer never reads holds before its sender's writes stop: the
// most a TCP send buffer grows to, and a receive buffer as it starts (it grows only as
// its reader reads).
size_t bytesAStalledPeerHolds() {
  auto field = [](const char* file, int k, size_t fallback) {
    std::ifstream in(file);
    size_t v[3] = {};
    if (in >> v[0] >> v[1] >> v[2] && v[k] > 0) return v[k];
    return fallback;
  };
  return field("/proc/sys/net/ipv4/tcp_wmem", 2, 4u << 20) + field("/proc/sys/net/ipv4/tcp_rmem", 1, 128u << 10);
}

TEST(SocketConnection, AClientThatStopsReadingIsClosedAloneTheOthersGetEveryMessage) {
  const struct {
    const char* name;
    size_t messageBytes;
    int messages;
    const char* line;
  } cases[] = {
      // More than a stalled peer's connection holds, and not much more: on a loaded
      // machine the reader must take it all within the same 2 s.
      {"a write unfinished for 2 s", bytesAStalledPeerHolds() + (2u << 20), 1, "timed out: in SocketConnection.sendData 1"},
      {"over 16 MiB unsent", 1u << 20, 32, "the peer does not take what is sent: in SocketConnection.sendData 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOwner o;
    auto s = server(o, 4);
    const int port = s->waitListening(5000ms);
    ASSERT_GT(port, 0);
    Peer stalled, reader;
    ASSERT_TRUE(stalled.connectTo(port));
    ASSERT_TRUE(o.waitFor([&] { return o.started == 1; }));
    ASSERT_TRUE(reader.connectTo(port));
    ASSERT_TRUE(o.waitFor([&] { return o.started == 2 && s->connected() == 2; }));

    // The reader takes each message before the next is sent; the stalled client never
    // reads.
    const auto began = Clock::now();
    std::vector<std::uint8_t> msg(c.messageBytes);
    for (int k = 0; k < c.messages; ++k) {
      std::fill(msg.begin(), msg.end(), static_cast<std::uint8_t>('a' + k));
      s->sendData(msg);
      const auto got = reader.receive(c.messageBytes, 10000ms);
      ASSERT_EQ(got.size(), c.messageBytes) << "message " << k;
      ASSERT_EQ(got.front(), 'a' + k) << "message " << k;
      ASSERT_EQ(got.back(), 'a' + k) << "message " << k;
    }
    ASSERT_TRUE(o.waitFor([&] { return o.ended == 1; }, 10000ms)) << ::testing::PrintToString(o.lines);
    if (c.messages == 1) {
      EXPECT_GE(Clock::now() - began, 1900ms);
    }
    {
      std::lock_guard lock(o.m);
      const auto said = [&](const std::string& line) {
        return std::find(o.lines.begin(), o.lines.end(), line) != o.lines.end();
      };
      // A machine too slow to pass the reader 16 MiB within 2 s meets the write time-out
      // first; the stalled client is closed alone all the same.
      const bool timedOutFirst = c.messages > 1 && Clock::now() - began >= 1900ms &&
                                 said("timed out: in SocketConnection.sendData 1");
      EXPECT_TRUE(said(c.line) || timedOutFirst) << ::testing::PrintToString(o.lines);
    }
    EXPECT_TRUE(stalled.closesWithin(5000ms));
    // The reader stays a target.
    EXPECT_EQ(s->connected(), 1);
    s->sendData(std::vector<std::uint8_t>{'z'});
    EXPECT_EQ(text(reader.receive(1)), "z");
    EXPECT_TRUE(o.crashes.empty());
  }
}

TEST(SocketConnection, ARestartedServerBindsAtOnceAndATakenPortIsACrash) {
  RecordingOwner o;
  int port = 0;
  {
    auto s = server(o, 4);
    port = s->waitListening(5000ms);
    ASSERT_GT(port, 0);
    Peer p;
    ASSERT_TRUE(p.connectTo(port));
    ASSERT_TRUE(o.waitFor([&] { return o.started == 1; }));
    s->kill();
    s->join();  // the server closed first: its side of the connection lingers in TIME_WAIT
  }
  {
    auto again = server(o, 4, port);
    EXPECT_EQ(again->waitListening(5000ms), port);
    // A second endpoint on the same port while the first listens cannot bind.
    RecordingOwner o2;
    auto clash = server(o2, 4, port);
    EXPECT_EQ(clash->waitListening(5000ms), 0);
    ASSERT_TRUE(o2.waitFor([&] { return !o2.crashes.empty(); }));
    const std::string why = "Classification Results: port " + std::to_string(port) + " is in use by another program";
    EXPECT_EQ(o2.crashes[0], "SocketMakeConnection\n" + why);
    EXPECT_EQ(o2.lines, std::vector<std::string>{why});
    // The reason stays for whoever asks after the fact.
    EXPECT_TRUE(clash->listenSettled());
    EXPECT_EQ(clash->listenFailure(), why);
    EXPECT_EQ(again->listenFailure(), "");
  }
  EXPECT_TRUE(o.crashes.empty());
}

TEST(SocketConnection, AdmittedInTheStartCallbackTheNewClientGetsItsFirstMessageFirst) {
  RecordingOwner o;
  auto s = server(o, 4);
  const int port = s->waitListening(5000ms);
  ASSERT_GT(port, 0);
  Peer old;
  ASSERT_TRUE(old.connectTo(port));
  ASSERT_TRUE(o.waitFor([&] { return o.started == 1; }));
  // Another thread keeps broadcasting while a second client connects; the start
  // callback admits the newcomer and sends it a greeting first, under the lock that the
  // broadcaster also takes (as the real-time handler's send lock does).
  std::atomic<bool> stop{false};
  std::mutex sendLock;
  std::thread spam([&] {
    const std::vector<std::uint8_t> r{'r'};
    while (!stop) {
      std::lock_guard lock(sendLock);
      s->sendData(r);
    }
  });
  o.whenStarted([&] {
    std::lock_guard lock(sendLock);
    s->admitPending();
    const std::vector<std::uint8_t> g{'G'};
    s->sendData(g);
  });
  Peer fresh;
  ASSERT_TRUE(fresh.connectTo(port));
  const auto first = fresh.receive(1);
  stop = true;
  spam.join();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], 'G');
}

// A marked message sent to each of three peers (one open both ways, one half-closed, one
// that has closed since it half-closed, which the endpoint cannot know before it
// writes) is reported once the peer's side has acknowledged it: for the open and the
// half-closed peer alike. The one that has gone answers with a reset, which closes it
// unreported, and its slot goes to the next peer, whom nothing meant for the last one
// reaches.
TEST(SocketConnection, AMarkedMessageIsReportedOnceAcknowledgedAndAGonePeerIsClosedByIt) {
  RecordingOwner o;
  auto s = server(o, 4, 0, true);
  const int port = s->waitListening(5000ms);
  ASSERT_GT(port, 0);
  Peer open, half, gone;
  int connected = 0;
  for (Peer* p : {&open, &half, &gone}) {
    ASSERT_TRUE(p->connectTo(port));
    ++connected;
    ASSERT_TRUE(o.waitFor([&] { return o.started == connected; }));
  }
  const auto peer = [&](size_t i) {
    std::lock_guard lock(o.m);
    return o.peers.at(i);
  };
  ASSERT_EQ(::shutdown(half.fd(), SHUT_WR), 0);
  ASSERT_EQ(::shutdown(gone.fd(), SHUT_WR), 0);
  ASSERT_TRUE(o.waitFor([&] { return o.stopped.size() == 2; }));
  gone.close();
  const auto msg = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'m'});
  for (size_t i = 0; i < 3; ++i) s->sendTo(peer(i), msg, 10 + i);
  EXPECT_EQ(text(open.receive(1)), "m");
  EXPECT_EQ(text(half.receive(1)), "m");
  ASSERT_TRUE(o.waitFor([&] { return o.ended == 1 && o.delivered.size() == 2; }));
  {
    std::lock_guard lock(o.m);
    auto d = o.delivered;
    std::sort(d.begin(), d.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_EQ(d[0].first, o.peers.at(0));
    EXPECT_EQ(d[0].second, 10u);
    EXPECT_EQ(d[1].first, o.peers.at(1));
    EXPECT_EQ(d[1].second, 11u);
  }
  // The freed slot's next peer: a message for the one before reaches nobody.
  Peer next;
  ASSERT_TRUE(next.connectTo(port));
  ASSERT_TRUE(o.waitFor([&] { return o.started == 4; }));
  EXPECT_EQ(peer(3).slot, peer(2).slot);
  s->sendTo(peer(2), msg, 0);
  s->sendTo(peer(3), std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'n'}), 0);
  EXPECT_EQ(text(next.receive(1)), "n");
  std::lock_guard lock(o.m);
  EXPECT_TRUE(o.crashes.empty());
}

// What a peer acknowledges counts once it has stayed a second, and only while it is
// there. Four peers are each sent a marked message, which all of them acknowledge at
// once: one stays; one resets within its first second (a port check); one reads and
// closes within that second; one closes its sending side within that second and stays
// (a listen-only client). None is reported before its second is over; the one that
// stays and the listen-only one are reported then, whenever it closed its sending side.
// One that closed altogether looks the same from here until a later write meets its
// reset, so it counts as a listen-only client until then.
TEST(SocketConnection, WhatAPeerAcknowledgesCountsOnceItHasStayedASecond) {
  RecordingOwner o;
  auto s = server(o, 4, 0, true);
  const int port = s->waitListening(5000ms);
  ASSERT_GT(port, 0);
  enum { Stays, Resets, Closes, StopsSending };
  Peer p[4];
  Clock::time_point connectedAt[4];
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(p[i].connectTo(port));
    connectedAt[i] = Clock::now();
    ASSERT_TRUE(o.waitFor([&] { return o.started == i + 1; }));
  }
  const auto peer = [&](int i) {
    std::lock_guard lock(o.m);
    return o.peers.at(static_cast<size_t>(i));
  };
  const auto marked = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'m'});
  for (int i = 0; i < 4; ++i) s->sendTo(peer(i), marked, 10 + static_cast<std::uint64_t>(i));
  for (auto& q : p) ASSERT_EQ(text(q.receive(1)), "m");
  const linger now{1, 0};
  ::setsockopt(p[Resets].fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  p[Resets].close();
  p[Closes].close();
  ASSERT_EQ(::shutdown(p[StopsSending].fd(), SHUT_WR), 0);
  const auto reported = [&](int i) {
    std::lock_guard lock(o.m);
    std::vector<std::uint64_t> marks;
    for (const auto& [who, mark] : o.delivered)
      if (who == o.peers.at(static_cast<size_t>(i))) marks.push_back(mark);
    return marks;
  };
  ASSERT_TRUE(o.waitFor([&] { return !reported(Stays).empty(); }));
  EXPECT_GE(Clock::now() - connectedAt[Stays], MakeConnection::kSettle);
  ASSERT_TRUE(o.waitFor([&] { return !reported(StopsSending).empty(); }));
  EXPECT_GE(Clock::now() - connectedAt[StopsSending], MakeConnection::kSettle);
  // The service knows of the reset, and of the other two ends of file.
  ASSERT_TRUE(o.waitFor([&] { return o.ended == 1 && o.stopped.size() == 2; }));

  for (int i = 0; i < 4; ++i) s->sendTo(peer(i), marked, 20 + static_cast<std::uint64_t>(i));
  EXPECT_EQ(text(p[Stays].receive(1)), "m");
  EXPECT_EQ(text(p[StopsSending].receive(1)), "m");
  // The one that closed altogether meets the write with a reset.
  ASSERT_TRUE(o.waitFor([&] { return o.ended == 2 && reported(StopsSending).size() == 2; }));
  EXPECT_EQ(reported(Stays), (std::vector<std::uint64_t>{10, 20}));
  EXPECT_EQ(reported(StopsSending), (std::vector<std::uint64_t>{13, 23}));
  EXPECT_EQ(reported(Resets), std::vector<std::uint64_t>{});
  EXPECT_EQ(reported(Closes), std::vector<std::uint64_t>{12});
  std::lock_guard lock(o.m);
  EXPECT_TRUE(o.crashes.empty());
}

}  // namespace
}  // namespace nimbrel
