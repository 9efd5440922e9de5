#include "realtime/SocketConnection.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <system_error>

#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

#include "config/failureText.h"
#include "config/textUtil.h"

namespace nimbrel {

using asio::ip::tcp;

namespace {
std::string peerText(const tcp::socket* sock) {
  asio::error_code ec;
  if (!sock) return "a peer";
  const auto ep = sock->remote_endpoint(ec);
  return ec ? std::string("a peer") : ep.address().to_string() + ":" + std::to_string(ep.port());
}
}  // namespace

// ---- MakeConnection ------------------------------------------------------------------------

MakeConnection::MakeConnection(SocketConnection& parent, asio::io_context& io, std::string mode, int port,
                               std::string host, int nSlots, bool refuseWhenFull)
    : parent_(parent),
      io_(io),
      mode_(std::move(mode)),
      host_(std::move(host)),
      port_(port),
      refuseWhenFull_(refuseWhenFull),
      nominalSlots_(std::max(1, nSlots)),
      slots_(static_cast<std::size_t>(nominalSlots_)) {
  for (auto& s : slots_) {
    s.writeTimer = std::make_unique<asio::steady_timer>(io_);
    s.ackTimer = std::make_unique<asio::steady_timer>(io_);
  }
  retryTimer_ = std::make_unique<asio::steady_timer>(io_);
  connectTimer_ = std::make_unique<asio::steady_timer>(io_);
}

MakeConnection::~MakeConnection() = default;

int MakeConnection::connected() const {
  std::lock_guard lock(m_);
  return static_cast<int>(
      std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.state == SlotState::Connected; }));
}

int MakeConnection::open() const {
  std::lock_guard lock(m_);
  return static_cast<int>(
      std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.state != SlotState::Free; }));
}

void MakeConnection::admitPending() {
  std::lock_guard lock(m_);
  for (auto& s : slots_)
    if (s.state == SlotState::Pending) s.state = SlotState::Connected;
}

void MakeConnection::setPeerLiveness(const PeerLiveness& l) {
  std::lock_guard lock(m_);
  liveness_ = l;
}

void MakeConnection::watchLiveness(tcp::socket& sock) const {
  PeerLiveness l;
  {
    std::lock_guard lock(m_);
    l = liveness_;
  }
  asio::error_code ignored;
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(__linux__)
  const int fd = sock.native_handle();
  const auto set = [fd](int option, long long value, long long most) {
    const int v = static_cast<int>(std::clamp<long long>(value, 1, most));
    ::setsockopt(fd, IPPROTO_TCP, option, &v, sizeof v);
  };
  // The system's own limits on each.
  set(TCP_KEEPIDLE, l.idle.count(), 32767);
  set(TCP_KEEPINTVL, l.interval.count(), 32767);
  set(TCP_KEEPCNT, l.probes, 127);
  set(TCP_USER_TIMEOUT, l.unacknowledged.count(), std::numeric_limits<int>::max());
#endif
}

void MakeConnection::servePeersThatStopSending() {
  keepHalfClosed_ = true;
  // Room for a newcomer beside each half-closed peer (see freeSlot).
  const std::size_t n = slots_.size();
  slots_.resize(2 * static_cast<std::size_t>(nominalSlots_));
  for (std::size_t i = n; i < slots_.size(); ++i) {
    slots_[i].writeTimer = std::make_unique<asio::steady_timer>(io_);
    slots_[i].ackTimer = std::make_unique<asio::steady_timer>(io_);
  }
}

// A half-closed peer may have gone for good, which only a write to it tells; on an idle
// service none comes, so it lends its place: a newcomer is let in beside it, and the
// newcomer's greeting, which goes to every peer, is met by the reset of one that has gone.
int MakeConnection::freeSlot() const {
  std::lock_guard lock(m_);
  int held = 0, halfClosed = 0, free = -1;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].state == SlotState::Free) {
      if (free < 0) free = static_cast<int>(i);
      continue;
    }
    ++held;
    if (slots_[i].halfClosed) ++halfClosed;
  }
  return held < nominalSlots_ + halfClosed ? free : -1;
}

void MakeConnection::begin() {
  if (mode_ == "server") {
    try {
      tcp::resolver resolver(io_);
      const auto found = resolver.resolve(host_, std::to_string(port_), tcp::resolver::passive);
      if (found.empty()) throw std::runtime_error("the address " + inQuotes(host_) + " cannot be resolved");
      const tcp::endpoint at = *found.begin();
      acceptor_ = std::make_unique<tcp::acceptor>(io_);
      acceptor_->open(at.protocol());
      acceptor_->set_option(asio::socket_base::reuse_address(true));
      acceptor_->bind(at);
      // The system's largest backlog: peers that connect in a rush wait there, none is
      // turned away (a full backlog drops connects, which then wait a second to retry).
      acceptor_->listen(asio::socket_base::max_listen_connections);
      parent_.setBound(acceptor_->local_endpoint().port());
    } catch (const std::exception& e) {
      const auto* se = dynamic_cast<const std::system_error*>(&e);
      const std::string why =
          se && se->code() == asio::error::address_in_use
              ? parent_.dev + ": port " + std::to_string(port_) + " is in use by another program"
              : parent_.dev + ": cannot listen on " + boundedText(host_) + ":" + std::to_string(port_) + ": " +
                    (se ? se->code().message() : std::string(e.what()));
      acceptor_.reset();
      // Said before the port is settled, so whoever waits for it knows why there is none.
      parent_.listenFailed(why);
      parent_.setBound(0);
      return;
    }
    doAccept();
  } else if (mode_ == "client") {
    doConnect();
  }
  // Any other mode keeps no connection.
}

void MakeConnection::retryLater(void (MakeConnection::*what)()) {
  retryTimer_->expires_after(kRetryPause);
  retryTimer_->async_wait([this, what](const asio::error_code& ec) {
    if (!ec && !done_) (this->*what)();
  });
}

void MakeConnection::doAccept() {
  if (done_ || !acceptor_ || accepting_) return;
  // With every slot taken, further peers wait in the backlog, unless this endpoint
  // refuses them.
  if (!refuseWhenFull_ && freeSlot() < 0) return;
  accepting_ = true;
  auto sock = std::make_shared<tcp::socket>(io_);
  acceptor_->async_accept(*sock, [this, sock](const asio::error_code& ec) {
    accepting_ = false;
    if (done_) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      parent_.tprint(ec.message());
      retryLater(&MakeConnection::doAccept);
      return;
    }
    const int slot = freeSlot();
    if (slot < 0 && parent_.givesWay(0)) {
      // The one slot's peer has given way: the newcomer takes its place.
      std::string held;
      {
        std::lock_guard lock(m_);
        held = peerText(slots_[0].sock.get());
      }
      parent_.tprint(parent_.dev + " closed the idle peer " + held + " to admit " + peerText(sock.get()));
      closeConnection(0);
      opened(0, std::make_unique<tcp::socket>(std::move(*sock)), "0 connected as server");
    } else if (slot < 0) {
      const std::string peer = peerText(sock.get());
      refuse(sock);
      parent_.tprint(parent_.dev + " refused " + peer + ": it takes one connection at a time");
    } else {
      auto owned = std::make_unique<tcp::socket>(std::move(*sock));
      opened(slot, std::move(owned), std::to_string(slot) + " connected as server");
    }
    doAccept();
  });
}

struct MakeConnection::Refused {
  std::shared_ptr<tcp::socket> sock;
  asio::steady_timer timer;
  std::vector<std::uint8_t> message;
  std::array<std::uint8_t, 4096> rx{};
  bool closed = false;
};

void MakeConnection::refuse(std::shared_ptr<tcp::socket> sock) {
  auto r = std::make_shared<Refused>(Refused{std::move(sock), asio::steady_timer(io_), parent_.refusalMessage(), {}, false});
  if (r->message.empty() || lingering_ >= kMaxLingering) {
    asio::error_code ignored;
    r->sock->shutdown(tcp::socket::shutdown_both, ignored);
    r->sock->close(ignored);
    return;
  }
  ++lingering_;
  r->timer.expires_after(kTimeout);
  r->timer.async_wait([this, r](const asio::error_code& ec) {
    if (!ec) endRefused(*r);
  });
  asio::async_write(*r->sock, asio::buffer(r->message), [this, r](const asio::error_code& ec, std::size_t) {
    if (ec || r->closed) {
      endRefused(*r);
      return;
    }
    asio::error_code ignored;
    r->sock->shutdown(tcp::socket::shutdown_send, ignored);
    drainRefused(r);
  });
}

void MakeConnection::drainRefused(std::shared_ptr<Refused> r) {
  // Reading what the peer sent meanwhile keeps the close from resetting the connection
  // before the refusal has been read.
  r->sock->async_read_some(asio::buffer(r->rx), [this, r](const asio::error_code& ec, std::size_t) {
    if (ec || r->closed)
      endRefused(*r);
    else
      drainRefused(r);
  });
}

void MakeConnection::endRefused(Refused& r) {
  if (r.closed) return;
  r.closed = true;
  --lingering_;
  asio::error_code ignored;
  r.timer.cancel();
  r.sock->close(ignored);
}

void MakeConnection::doConnect() {
  if (done_ || open() > 0) return;
  tcp::endpoint at;
  try {
    tcp::resolver resolver(io_);
    const auto found = resolver.resolve(host_, std::to_string(port_));
    if (found.empty()) throw std::runtime_error("the address " + inQuotes(host_) + " cannot be resolved");
    at = *found.begin();
  } catch (const std::exception& e) {
    parent_.tprint(std::string("socket.error in MakeConnection.connectAsClient: ") + e.what());
    retryLater(&MakeConnection::doConnect);
    return;
  }
  connecting_ = std::make_unique<tcp::socket>(io_);
  connectTimer_->expires_after(kTimeout);
  connectTimer_->async_wait([this](const asio::error_code& ec) {
    if (!ec && connecting_) {
      asio::error_code ignored;
      connecting_->close(ignored);  // completes the connect with operation_aborted
    }
  });
  connecting_->async_connect(at, [this](const asio::error_code& ec) {
    connectTimer_->cancel();
    if (done_) return;
    if (ec) {
      if (ec == asio::error::operation_aborted)
        parent_.tprint("socket.error in MakeConnection.connectAsClient: timed out");
      else if (ec != asio::error::connection_refused)
        parent_.tprint("socket.error in MakeConnection.connectAsClient: " + ec.message());
      asio::error_code ignored;
      if (connecting_) connecting_->close(ignored);
      connecting_.reset();
      retryLater(&MakeConnection::doConnect);
      return;
    }
    opened(0, std::move(connecting_), "connectedAsClient");
  });
}

void MakeConnection::opened(int slot, std::unique_ptr<tcp::socket> sock, const std::string& line) {
  asio::error_code ignored;
  sock->set_option(tcp::no_delay(true), ignored);  // result frames are small and wanted at once
  sock->non_blocking(true, ignored);                // connectionEnded looks without waiting
  watchLiveness(*sock);
  unsigned gen = 0;
  {
    std::lock_guard lock(m_);
    Slot& s = slots_[static_cast<std::size_t>(slot)];
    s.sock = std::move(sock);
    s.state = SlotState::Pending;
    s.out.clear();
    s.unsent = 0;
    s.writing = false;
    s.written = 0;
    s.unacked.clear();
    s.ackPause = kFirstAckLook;
    s.ackLooking = false;
    s.openedAt = std::chrono::steady_clock::now();
    s.halfClosed = false;
    s.parked = false;
    gen = ++s.generation;
  }
  parent_.tprint(line);
  startReceive(slot, gen);
  parent_.connectionStarted(PeerId{slot, gen});
  std::lock_guard lock(m_);
  Slot& s = slots_[static_cast<std::size_t>(slot)];
  if (s.generation == gen && s.state == SlotState::Pending) s.state = SlotState::Connected;
}

void MakeConnection::holdReceiving(bool hold) {
  if (holdReceive_.exchange(hold) == hold || hold) return;
  asio::post(io_, [this] {
    if (done_ || holdReceive_) return;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (!s.parked) continue;
      s.parked = false;
      bool open = false;
      {
        std::lock_guard lock(m_);
        open = s.state != SlotState::Free;
      }
      if (open) startReceive(static_cast<int>(i), s.generation);
    }
  });
}

void MakeConnection::startReceive(int slot, unsigned gen) {
  Slot& s = slots_[static_cast<std::size_t>(slot)];
  if (!s.sock || s.generation != gen) return;
  if (holdReceive_) {
    s.parked = true;  // read again once released
    return;
  }
  s.sock->async_read_some(asio::buffer(s.rx), [this, slot, gen](const asio::error_code& ec, std::size_t n) {
    Slot& sl = slots_[static_cast<std::size_t>(slot)];
    if (done_ || sl.generation != gen || sl.state == SlotState::Free) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      if (ec == asio::error::eof && keepHalfClosed_) {
        // Only the peer's sending side has closed: it is still served.
        {
          std::lock_guard lock(m_);
          sl.halfClosed = true;
        }
        watchHalfClosed(slot, gen);
        if (sl.generation == gen && sl.state != SlotState::Free) parent_.peerStoppedSending(PeerId{slot, gen});
        doAccept();
        return;
      }
      if (ec != asio::error::eof) parent_.tprint(ec.message() + ": in SocketConnection.getData");
      closeConnection(slot);
      return;
    }
    parent_.parseData(slot, std::span<const std::uint8_t>(sl.rx.data(), n));
    startReceive(slot, gen);
  });
}

void MakeConnection::watchHalfClosed(int slot, unsigned gen) {
  Slot& s = slots_[static_cast<std::size_t>(slot)];
  if (!s.sock || s.generation != gen) return;
  // Completes on a reset or a hang-up (the peer has gone), never on the end of file
  // already read. A failed send closes the slot too.
  s.sock->async_wait(tcp::socket::wait_error, [this, slot, gen](const asio::error_code& ec) {
    Slot& sl = slots_[static_cast<std::size_t>(slot)];
    if (ec == asio::error::operation_aborted || done_ || sl.generation != gen || sl.state == SlotState::Free) return;
    closeConnection(slot);
  });
  // The wait sees only what happens from now on: a reset that came before it is seen here.
  if (connectionEnded(*s.sock)) closeConnection(slot);
}

bool MakeConnection::connectionEnded(tcp::socket& sock) {
  std::array<std::uint8_t, 1> b{};
  asio::error_code ec;
  sock.receive(asio::buffer(b), tcp::socket::message_peek, ec);
  return ec && ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::eof;
}

void MakeConnection::queueToConnected(std::shared_ptr<const std::vector<std::uint8_t>> message) {
  // The targets are those connected now, on the caller's thread; the sends follow on the
  // endpoint's thread in the order they were asked for.
  std::vector<std::pair<int, unsigned>> targets;
  {
    std::lock_guard lock(m_);
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].state == SlotState::Connected) targets.emplace_back(static_cast<int>(i), slots_[i].generation);
  }
  if (targets.empty()) return;
  asio::post(io_, [this, targets = std::move(targets), message = std::move(message)] {
    for (const auto& [slot, gen] : targets) enqueue(slot, gen, Outgoing{message, 0});
  });
}

void MakeConnection::queueToPeer(PeerId peer, std::shared_ptr<const std::vector<std::uint8_t>> message,
                                 std::uint64_t mark) {
  if (peer.slot < 0 || static_cast<std::size_t>(peer.slot) >= slots_.size()) return;
  // The generation is checked on the endpoint's thread: a peer that has gone by then
  // gets nothing, and neither does the next peer of its slot.
  asio::post(io_, [this, peer, item = Outgoing{std::move(message), mark}]() mutable {
    enqueue(peer.slot, peer.generation, std::move(item));
  });
}

void MakeConnection::enqueue(int slot, unsigned gen, Outgoing item) {
  Slot& s = slots_[static_cast<std::size_t>(slot)];
  if (done_ || s.generation != gen || s.state == SlotState::Free || !s.sock) return;
  if (s.unsent + item.message->size() > kMaxUnsentBytes) {
    parent_.tprint("the peer does not take what is sent: in SocketConnection.sendData 1");
    closeConnection(slot);
    return;
  }
  s.unsent += item.message->size();
  s.out.push_back(std::move(item));
  startWrite(slot);
}

void MakeConnection::startWrite(int slot) {
  Slot& s = slots_[static_cast<std::size_t>(slot)];
  if (s.writing || s.out.empty() || !s.sock) return;
  s.writing = true;
  const unsigned gen = s.generation;
  s.writeTimer->expires_after(kTimeout);
  s.writeTimer->async_wait([this, slot, gen](const asio::error_code& ec) {
    Slot& sl = slots_[static_cast<std::size_t>(slot)];
    if (ec || done_ || sl.generation != gen || !sl.writing) return;
    parent_.tprint("timed out: in SocketConnection.sendData 1");
    closeConnection(slot);
  });
  // The handler holds the message and the socket, so both outlive the write even when the
  // slot is closed meanwhile (the write then ends with an error on the closed socket).
  auto message = s.out.front().message;
  auto sock = s.sock;
  asio::async_write(*sock, asio::buffer(*message), [this, slot, gen, message, sock](const asio::error_code& ec, std::size_t) {
    Slot& sl = slots_[static_cast<std::size_t>(slot)];
    if (done_ || sl.generation != gen || sl.state == SlotState::Free) return;
    sl.writeTimer->cancel();
    sl.writing = false;
    if (ec) {
      if (ec != asio::error::operation_aborted) parent_.tprint(ec.message() + ": in SocketConnection.sendData 1");
      closeConnection(slot);
      return;
    }
    const std::uint64_t mark = sl.out.front().mark;
    sl.written += sl.out.front().message->size();
    sl.unsent -= sl.out.front().message->size();
    sl.out.pop_front();
    if (mark != 0) {
      sl.unacked.push_back(Unacked{sl.written, mark});
      lookForAcknowledgement(slot);
      if (sl.generation != gen) return;
    }
    startWrite(slot);
  });
}

MakeConnection::Acknowledged MakeConnection::acknowledged(tcp::socket& sock) {
#if defined(__linux__)
  // The peer's side has acknowledged every byte written but those still in the socket's
  // send queue (sent or not). A reset empties that queue, so the connection's state is
  // looked at after the queue: only a connection still open from the peer's side
  // (established, or closed for sending by the peer) counts.
  int queued = 0;
  if (::ioctl(sock.native_handle(), TIOCOUTQ, &queued) != 0 || queued < 0) return {true, 0};
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(sock.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return {true, 0};
  if (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT) return {true, 0};
  return {false, static_cast<std::uint64_t>(queued)};
#else
  // Where the send queue cannot be read, what was written counts once the peer has not
  // reset the connection.
  return {connectionEnded(sock), 0};
#endif
}

void MakeConnection::lookForAcknowledgement(int slot) {
  Slot& s = slots_[static_cast<std::size_t>(slot)];
  if (s.unacked.empty() || !s.sock) return;
  const Acknowledged a = acknowledged(*s.sock);
  if (a.ended) {
    closeConnection(slot);
    return;
  }
  const std::uint64_t through = s.written - std::min(a.queued, s.written);
  const auto stayed = std::chrono::steady_clock::now() - s.openedAt;
  // Whenever it closed its sending side: a listen-only client is one client.
  const bool counts = stayed >= kSettle;
  std::uint64_t mark = 0;
  while (counts && !s.unacked.empty() && s.unacked.front().end <= through) {
    mark = s.unacked.front().mark;
    s.unacked.pop_front();
  }
  const unsigned gen = s.generation;
  if (mark != 0) {
    s.ackPause = kFirstAckLook;
    parent_.delivered(PeerId{slot, gen}, mark);
    if (s.generation != gen || s.unacked.empty()) return;
  }
  if (s.ackLooking) return;
  std::chrono::steady_clock::duration pause = s.ackPause;
  if (stayed < kSettle) {
    // Looked at again once the peer has stayed, whatever it acknowledges meanwhile.
    pause = kSettle - stayed;
  } else {
    // Acknowledgements raise no event: look again soon, then less often while the peer
    // is slow to acknowledge.
    s.ackPause = std::min(s.ackPause * 2, kLastAckLook);
  }
  s.ackLooking = true;
  s.ackTimer->expires_after(pause);
  s.ackTimer->async_wait([this, slot, gen](const asio::error_code& ec) {
    Slot& sl = slots_[static_cast<std::size_t>(slot)];
    if (ec || done_ || sl.generation != gen || sl.state == SlotState::Free) return;
    sl.ackLooking = false;
    lookForAcknowledgement(slot);
  });
}

void MakeConnection::closeConnection(int conn) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (conn >= 0 && static_cast<std::size_t>(conn) != i) continue;
    std::shared_ptr<tcp::socket> sock;
    unsigned gen = 0;
    {
      std::lock_guard lock(m_);
      Slot& s = slots_[i];
      if (s.state == SlotState::Free) continue;
      s.state = SlotState::Free;
      gen = s.generation++;
      sock = std::move(s.sock);
      s.out.clear();
      s.unsent = 0;
      s.writing = false;
    }
    slots_[i].writeTimer->cancel();
    slots_[i].ackTimer->cancel();
    slots_[i].ackLooking = false;
    slots_[i].unacked.clear();
    slots_[i].parked = false;
    if (sock) {
      asio::error_code ec;
      sock->shutdown(tcp::socket::shutdown_both, ec);
      sock->close(ec);
      if (ec) parent_.tprint(ec.message());
    }
    parent_.connectionEnded(PeerId{static_cast<int>(i), gen});
  }
  if (done_) return;
  if (mode_ == "server")
    doAccept();
  else if (mode_ == "client")
    retryLater(&MakeConnection::doConnect);
}

void MakeConnection::kill() {
  done_ = true;
  retryTimer_->cancel();
  connectTimer_->cancel();
  asio::error_code ignored;
  if (acceptor_) acceptor_->close(ignored);
  if (connecting_) connecting_->close(ignored);
  closeConnection(-1);
}

// ---- SocketConnection ----------------------------------------------------------------------

SocketConnection::SocketConnection(SocketOwner& parent, std::string device, std::string m, int p, std::string d,
                                   std::string h, double loop, int n)
    : dev(std::move(device)),
      mode(std::move(m)),
      host(std::move(h)),
      delm(std::move(d)),
      port(p),
      loopTime(loop),
      nConns(n),
      parent_(parent),
      work_(asio::make_work_guard(io_)),
      mc_(*this, io_, mode, port, host, std::max(1, nConns), mode == "server" && std::max(1, nConns) == 1) {}

SocketConnection::~SocketConnection() {
  kill();
  if (started_) {
    join();
  }
}

void SocketConnection::start() {
  if (started_.exchange(true)) return;
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void SocketConnection::sendKillSignal() { killSig_ = true; }

void SocketConnection::kill() {
  if (done_.exchange(true)) return;
  asio::post(io_, [this] { stopAll(); });
}

void SocketConnection::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SocketConnection::stopAll() {
  mc_.kill();
  work_.reset();
  io_.stop();
}

void SocketConnection::run() {
  try {
    asio::post(io_, [this] { mc_.begin(); });
    const auto pass = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::clamp(loopTime, 0.001, 1.0)));
    while (!io_.stopped()) {
      if (killSig_) kill();
      io_.run_for(pass);
    }
  } catch (...) {
    tprint(describeCurrentFailure());
    crashed("SocketConnectionClass.run");
    // Close what is left on this thread before it ends.
    try {
      io_.restart();
      mc_.kill();
    } catch (...) {
    }
  }
  done_ = true;
  setBound(boundPort_.load());
  running_ = false;
}

void SocketConnection::setBound(int p) {
  boundPort_ = p;
  {
    std::lock_guard lock(listenM_);
    listenSettled_ = true;
  }
  listenCv_.notify_all();
}

int SocketConnection::waitListening(std::chrono::milliseconds deadline) {
  std::unique_lock lock(listenM_);
  listenCv_.wait_for(lock, deadline, [this] { return listenSettled_; });
  return boundPort_.load();
}

bool SocketConnection::listenSettled() const {
  std::lock_guard lock(listenM_);
  return listenSettled_;
}

std::string SocketConnection::listenFailure() const {
  std::lock_guard lock(listenM_);
  return listenFailure_;
}

void SocketConnection::sendData(std::span<const std::uint8_t> message) {
  try {
    if (done_) return;
    mc_.queueToConnected(std::make_shared<const std::vector<std::uint8_t>>(message.begin(), message.end()));
  } catch (...) {
    crashed("SocketConnection.sendData");
  }
}

void SocketConnection::sendTo(PeerId peer, std::shared_ptr<const std::vector<std::uint8_t>> message,
                              std::uint64_t mark) {
  try {
    if (done_ || !message) return;
    mc_.queueToPeer(peer, std::move(message), mark);
  } catch (...) {
    crashed("SocketConnection.sendData");
  }
}

void SocketConnection::parseData(int slot, std::span<const std::uint8_t> bytes) {
  try {
    parent_.parseSktData(slot, bytes, dev);
  } catch (...) {
    crashed("SocketConnection.getData");
  }
}

void SocketConnection::connectionStarted(PeerId peer) {
  try {
    parent_.sktConnectionStarted(dev, peer);
  } catch (...) {
    crashed("SocketConnectionClass.run");
  }
}

void SocketConnection::connectionEnded(PeerId peer) {
  try {
    parent_.sktConnectionEnded(dev, peer);
  } catch (...) {
    crashed("SocketConnectionClass.run");
  }
}

bool SocketConnection::givesWay(int slot) {
  // Only a one-slot server lets its peer give way; more slots let newcomers wait.
  if (mode != "server" || std::max(1, nConns) != 1) return false;
  try {
    return parent_.sktPeerGivesWay(slot, dev);
  } catch (...) {
    crashed("SocketConnectionClass.run");
    return false;
  }
}

void SocketConnection::peerStoppedSending(PeerId peer) {
  try {
    parent_.sktPeerStoppedSending(peer, dev);
  } catch (...) {
    crashed("SocketConnection.getData");
  }
}

void SocketConnection::delivered(PeerId peer, std::uint64_t mark) {
  try {
    parent_.sktDelivered(peer, mark, dev);
  } catch (...) {
    crashed("SocketConnection.sendData");
  }
}

std::vector<std::uint8_t> SocketConnection::refusalMessage() noexcept {
  try {
    return parent_.sktRefusalMessage(dev);
  } catch (...) {
    return {};
  }
}

void SocketConnection::listenFailed(const std::string& text) noexcept {
  try {
    {
      std::lock_guard lock(listenM_);
      listenFailure_ = text;
    }
    parent_.sktListenFailed(dev, text);
  } catch (...) {
    crashed("SocketMakeConnection");
  }
}

void SocketConnection::tprint(const std::string& text) noexcept {
  try {
    parent_.tprint(text);
  } catch (...) {
    // a status line that cannot be shown is dropped
  }
}

void SocketConnection::crashed(const std::string& label) noexcept {
  try {
    parent_.crashed(label + "\n" + describeCurrentFailure());
  } catch (...) {
  }
}

}  // namespace nimbrel
