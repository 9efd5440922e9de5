#pragma once
// One TCP endpoint of the live link ("Data In" or "Classification Results"): a server
// that keeps up to n client slots, or a client that connects to one server and
// reconnects after every drop. Received bytes go to the owner as they arrive; sendData
// sends a whole message to every connected slot. The endpoint knows nothing of frames.
//
// Threads: each endpoint runs one thread of its own that owns every socket operation
// (accept, connect, receive, send, close) as an asynchronous operation on the endpoint's
// io_context, driven with run_for. Other threads only post work to it, so a socket is
// never closed while another thread is inside a call on it. MakeConnection is the part
// that keeps the connections (accepting into slots, or connecting and reconnecting); it
// runs on the same thread, so stopping needs no loopback waker: the listening socket is
// simply closed.
//
// Owner callbacks, all on the endpoint's thread. A peer is named by its slot and the
// slot's generation (PeerId), so what is meant for a peer that has gone never reaches
// the next peer of its slot.
//   parseSktData(slot, bytes, dev)  received bytes (up to 10024 per call), valid during the call
//   sktConnectionStarted(dev, peer) a peer is connected. Its slot becomes a target of
//                                   sendData when the owner calls admitPending() (so the
//                                   owner can send a greeting before anything else reaches
//                                   it) or else when the callback returns; sendTo reaches
//                                   it at once
//   sktConnectionEnded(dev, peer)   a connected slot was closed (peer closed, receive or
//                                   send failed, or the endpoint stopped)
//   sktPeerGivesWay(slot, dev)      a one-slot server's slot is taken and another peer
//                                   connects: true closes the slot's peer and admits the
//                                   newcomer in its place (a status line names both);
//                                   false (the default) refuses the newcomer: it is
//                                   sent sktRefusalMessage, then closed once it closes
//                                   too or after 2.0 s
//   sktRefusalMessage(dev)          what a refused peer is sent before it is closed
//   sktListenFailed(dev, text)      the server cannot listen (a port in use, an address
//                                   that is not this machine's); by default a crash
//   sktPeerStoppedSending(peer, dev) on an endpoint that serves half-closed peers, a
//                                   peer has closed its sending side; it stays a send
//                                   target. Whether it has really gone is known only
//                                   once something is sent to it: a peer that has gone
//                                   answers with a reset, which frees its slot at once
//   sktDelivered(peer, mark, dev)   the peer's side has acknowledged every byte up to the
//                                   end of the message sent with sendTo and that mark,
//                                   and has not reset the connection (whether it still
//                                   sends does not matter). Acknowledged means its
//                                   system has the bytes, not that the peer has read
//                                   them; the marks are reported in order, the last of
//                                   several acknowledged together only. Nothing is
//                                   reported before the peer has stayed kSettle: a port
//                                   check that connects and goes at once takes nothing,
//                                   though its system acknowledged what reached it. A
//                                   peer that closed its sending side is reported like
//                                   any other, whenever it closed it (a listen-only
//                                   client); one that went altogether within its first
//                                   second is told apart only by the reset a later
//                                   write meets
//   tprint(text)                    status and socket error lines
//   crashed(label)                  an unexpected failure: the label, a line end and the
//                                   failure's text. Labels: "SocketMakeConnection" (the
//                                   default of sktListenFailed),
//                                   "SocketConnectionClass.run", "SocketConnection.getData",
//                                   "SocketConnection.sendData"
//
// Sends never raise SIGPIPE; a send that cannot complete within 2.0 s, or a slot whose
// unsent bytes pile up, closes that slot only. A peer that vanishes without a word (a
// sleeping laptop, a pulled cable: no FIN, no reset) is found within two minutes, idle or
// not: every connection has TCP keepalive, and a user timeout ends one whose bytes stay
// unacknowledged (PeerLiveness); its slot is then closed like any other. A peer that is
// there answers the probes, whether or not it reads. Servers set address reuse, so a
// restarted program binds at once, and listen with the system's largest backlog, so
// peers that come in a rush are not turned away while closed ones are cleared.
//
// A peer's end of file closes its slot, unless the endpoint serves half-closed peers
// (servePeersThatStopSending, for an endpoint that only sends): then the peer stays
// served, and a further peer may take a place beside it (up to twice the slots), until
// the connection really ends, which a read error, a reset or hang-up on the
// socket, or a failed send tells (or, while a write that carries a mark waits for its
// acknowledgement, a look at the connection that finds it ended).
// Asio's scheduler trips GCC's flow-based null-dereference check once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio.hpp>
#pragma GCC diagnostic pop

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel {

// How soon a peer that has vanished is found: keepalive probes an idle connection after
// `idle`, then every `interval`, and gives up after `probes` unanswered ones; bytes sent
// that stay unacknowledged for `unacknowledged` end the connection too. The defaults find
// it within two minutes (60 + 6 x 10 s); tests shorten them.
struct PeerLiveness {
  std::chrono::seconds idle{60};
  std::chrono::seconds interval{10};
  int probes = 6;
  std::chrono::milliseconds unacknowledged{120000};
};

struct PeerId {
  int slot = -1;
  unsigned generation = 0;
  friend bool operator==(const PeerId&, const PeerId&) = default;
};

class SocketOwner {
 public:
  virtual ~SocketOwner() = default;
  virtual void parseSktData(int slot, std::span<const std::uint8_t> bytes, const std::string& dev) = 0;
  virtual void sktConnectionStarted(const std::string& dev, PeerId peer) = 0;
  virtual void sktConnectionEnded(const std::string& dev, PeerId peer) = 0;
  virtual bool sktPeerGivesWay(int slot, const std::string& dev) {
    (void)slot;
    (void)dev;
    return false;
  }
  virtual void sktPeerStoppedSending(PeerId peer, const std::string& dev) {
    (void)peer;
    (void)dev;
  }
  virtual void sktDelivered(PeerId peer, std::uint64_t mark, const std::string& dev) {
    (void)peer;
    (void)mark;
    (void)dev;
  }
  // What a one-slot server sends a peer it refuses before closing it (empty: nothing).
  virtual std::vector<std::uint8_t> sktRefusalMessage(const std::string& dev) {
    (void)dev;
    return {};
  }
  // A server endpoint cannot listen; `text` names the endpoint, the port and why ("Data
  // In: port 5100 is in use by another program"). By default a status line and a crash.
  virtual void sktListenFailed(const std::string& dev, const std::string& text) {
    (void)dev;
    tprint(text);
    crashed("SocketMakeConnection\n" + text);
  }
  virtual void tprint(const std::string& text) = 0;
  virtual void crashed(const std::string& label) = 0;
};

class SocketConnection;

// Keeps the connections of one endpoint: the slot table and the count of connected
// peers. Runs on its endpoint's thread.
class MakeConnection {
 public:
  static constexpr auto kRetryPause = std::chrono::milliseconds(200);
  static constexpr auto kTimeout = std::chrono::milliseconds(2000);
  static constexpr std::size_t kReceiveBytes = 10024;
  static constexpr std::size_t kMaxUnsentBytes = 16u << 20;
  // Refused peers kept open at once while their refusal reaches them; more are closed
  // at once, so a flood of connections cannot use up the descriptors.
  static constexpr int kMaxLingering = 8;
  // What a peer acknowledges counts once it has stayed this long (see sktDelivered).
  static constexpr auto kSettle = std::chrono::seconds(1);

  MakeConnection(SocketConnection& parent, asio::io_context& io, std::string mode, int port, std::string host,
                 int nSlots, bool refuseWhenFull);
  ~MakeConnection();

  // Before begin(): a peer's end of file leaves its slot connected (see the top).
  void servePeersThatStopSending();
  // For the connections opened from now on; any thread.
  void setPeerLiveness(const PeerLiveness& l);
  void begin();                   // opens the listening socket or starts connecting
  void kill();                    // done; closes the listening socket and every slot
  void closeConnection(int conn);  // a slot number, or -1 for every slot

  // Thread-safe facts.
  int connected() const;  // slots that are send targets
  int open() const;       // slots holding a connection (admitted or not)
  int slotCount() const { return static_cast<int>(slots_.size()); }
  void admitPending();
  // While held, no slot is read (TCP's flow control then holds the peers back); any thread.
  void holdReceiving(bool hold);
  bool receivingHeld() const { return holdReceive_.load(); }
  // The message goes, in order, to every slot connected now.
  void queueToConnected(std::shared_ptr<const std::vector<std::uint8_t>> message);
  // The message goes to the peer while it holds its slot, after everything queued for it
  // before; a mark other than 0 is reported back once the peer's side has acknowledged
  // it (sktDelivered).
  void queueToPeer(PeerId peer, std::shared_ptr<const std::vector<std::uint8_t>> message, std::uint64_t mark);

 private:
  enum class SlotState { Free, Pending, Connected };
  struct Outgoing {
    std::shared_ptr<const std::vector<std::uint8_t>> message;
    std::uint64_t mark = 0;
  };
  // A marked message written whole, waiting for the peer to acknowledge its last byte.
  struct Unacked {
    std::uint64_t end = 0;  // bytes written to the connection up to its end
    std::uint64_t mark = 0;
  };
  static constexpr auto kFirstAckLook = std::chrono::milliseconds(1);
  static constexpr auto kLastAckLook = std::chrono::milliseconds(50);
  struct Slot {
    SlotState state = SlotState::Free;
    // Shared with the write in progress: a composed write touches its socket again after
    // each piece, so a slot closed meanwhile (a timed-out write) keeps the closed socket
    // alive until that write has ended.
    std::shared_ptr<asio::ip::tcp::socket> sock;
    std::array<std::uint8_t, kReceiveBytes> rx{};
    std::deque<Outgoing> out;
    std::size_t unsent = 0;
    bool writing = false;
    std::unique_ptr<asio::steady_timer> writeTimer;
    std::uint64_t written = 0;  // bytes written whole to this connection
    std::deque<Unacked> unacked;
    std::unique_ptr<asio::steady_timer> ackTimer;
    std::chrono::milliseconds ackPause = kFirstAckLook;
    bool ackLooking = false;
    std::chrono::steady_clock::time_point openedAt;
    bool halfClosed = false;  // guarded by m_
    bool parked = false;      // not read while receiving is held
    unsigned generation = 0;
  };

  void doAccept();
  // Sends the refusal, closes the sending side and reads what the peer still sends,
  // for at most kTimeout, so the refusal is not lost to a reset; then closes.
  struct Refused;
  void refuse(std::shared_ptr<asio::ip::tcp::socket> sock);
  void drainRefused(std::shared_ptr<Refused> r);
  void endRefused(Refused& r);
  void doConnect();
  void retryLater(void (MakeConnection::*what)());
  void opened(int slot, std::unique_ptr<asio::ip::tcp::socket> sock, const std::string& line);
  void watchLiveness(asio::ip::tcp::socket& sock) const;
  void startReceive(int slot, unsigned gen);
  // The peer sends no more: wait for the connection to fail or hang up.
  void watchHalfClosed(int slot, unsigned gen);
  void enqueue(int slot, unsigned gen, Outgoing item);
  // Whether a look at a socket, without reading, finds the connection ended (a reset, a
  // hang-up); an end of file or bytes waiting to be read do not end it.
  static bool connectionEnded(asio::ip::tcp::socket& sock);
  // How much of what was written the peer's side has not acknowledged yet, or that the
  // connection has ended (a reset, a hang-up).
  struct Acknowledged {
    bool ended = false;
    std::uint64_t queued = 0;
  };
  static Acknowledged acknowledged(asio::ip::tcp::socket& sock);
  // Reports the marks the peer has acknowledged; looks again later while some wait.
  void lookForAcknowledgement(int slot);
  void startWrite(int slot);
  int freeSlot() const;  // -1 when none

  SocketConnection& parent_;
  asio::io_context& io_;
  const std::string mode_, host_;
  const int port_;
  const bool refuseWhenFull_;
  const int nominalSlots_;
  bool keepHalfClosed_ = false;
  std::atomic<bool> holdReceive_{false};
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<asio::ip::tcp::socket> connecting_;
  std::unique_ptr<asio::steady_timer> retryTimer_, connectTimer_;
  bool accepting_ = false;
  bool done_ = false;
  int lingering_ = 0;

  mutable std::mutex m_;  // guards the states and generations of slots_, and liveness_
  PeerLiveness liveness_;
  std::vector<Slot> slots_;
};

class SocketConnection {
 public:
  // mode "server" or "client"; nConns 0 means 1 slot. A server endpoint with one slot
  // takes one connection at a time and refuses further peers (unless the owner lets the
  // present one give way); one with more slots lets
  // further peers wait in the listen backlog until a slot is free. delm is kept for the
  // callers' sake; nothing uses it.
  SocketConnection(SocketOwner& parent, std::string dev, std::string mode = "client", int port = 51001,
                   std::string delm = "><", std::string host = "127.0.0.1", double loopTime = 0.3, int nConns = 0);
  // Stops and joins the thread.
  ~SocketConnection();
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  void start();
  // Sets the kill flag; the thread calls kill() within its loop time.
  void sendKillSignal();
  // Closes every connection and the listening socket, then ends the thread. Does not
  // wait; any thread.
  void kill();
  // Waits for the thread to end (returns at once when it was never started). Never call
  // it from inside an owner callback.
  void join();

  // Sends the whole message to every connected slot, in slot order; any thread. The
  // message is copied; the sends themselves run on the endpoint's thread.
  void sendData(std::span<const std::uint8_t> message);
  // Sends the whole message to one peer, after everything sent to it before, while it
  // holds its slot; any thread. With a mark other than 0 the owner is told once the peer
  // has acknowledged it (sktDelivered).
  void sendTo(PeerId peer, std::shared_ptr<const std::vector<std::uint8_t>> message, std::uint64_t mark = 0);
  // Before start(): a peer that closes its sending side stays served (see the top).
  void servePeersThatStopSending() { mc_.servePeersThatStopSending(); }
  // How soon a vanished peer is found, for the connections opened from now on; any thread.
  void setPeerLiveness(const PeerLiveness& l) { mc_.setPeerLiveness(l); }
  MakeConnection& mc() { return mc_; }
  const MakeConnection& mc() const { return mc_; }
  int connected() const { return mc_.connected(); }
  void admitPending() { mc_.admitPending(); }
  // Stops reading every connection until released (the peers are held back by TCP's flow
  // control, nothing they send is lost); any thread, owner callbacks included.
  void holdReceiving(bool hold) { mc_.holdReceiving(hold); }

  // Server: the port really bound (a port of 0 picks a free one), once listening; 0
  // before that or after a failed bind.
  int boundPort() const { return boundPort_.load(); }
  // Waits until the server listens or the bind failed; the bound port, or 0.
  int waitListening(std::chrono::milliseconds deadline);
  // Server: whether it listens or has failed to, without waiting.
  bool listenSettled() const;
  // Server: why it cannot listen (the text given to sktListenFailed); empty while it
  // listens or has not tried yet.
  std::string listenFailure() const;
  bool isRunning() const { return running_.load(); }

  const std::string dev, mode, host, delm;
  const int port;
  const double loopTime;
  const int nConns;

 private:
  friend class MakeConnection;
  void run();
  void stopAll();
  void setBound(int p);
  // Owner callbacks; an escaping failure becomes a crash with the label.
  void parseData(int slot, std::span<const std::uint8_t> bytes);
  void connectionStarted(PeerId peer);
  void connectionEnded(PeerId peer);
  bool givesWay(int slot);
  void peerStoppedSending(PeerId peer);
  void delivered(PeerId peer, std::uint64_t mark);
  std::vector<std::uint8_t> refusalMessage() noexcept;
  void listenFailed(const std::string& text) noexcept;
  void tprint(const std::string& text) noexcept;
  void crashed(const std::string& label) noexcept;

  SocketOwner& parent_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  MakeConnection mc_;
  std::atomic<bool> killSig_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> running_{false};
  std::atomic<int> boundPort_{0};
  mutable std::mutex listenM_;
  std::condition_variable listenCv_;
  bool listenSettled_ = false;
  std::string listenFailure_;
  std::thread thread_;
};

}  // namespace nimbrel
