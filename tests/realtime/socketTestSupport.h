#pragma once
// Plain loopback peers for the socket and handler tests: a blocking POSIX client and
// server with deadlines on every wait, so a test fails instead of hanging.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel::sockettest {

using namespace std::chrono_literals;

// Waits on a condition with a deadline. The lock is recursive, so a predicate may call
// helpers that take it too.
using Clock = std::chrono::steady_clock;
class Waiter {
 public:
  template <class F>
  bool waitFor(F pred, std::chrono::milliseconds deadline = 5000ms) {
    // Woken by notify(), and every few milliseconds for conditions nobody notifies.
    std::unique_lock lock(m);
    const auto end = Clock::now() + deadline;
    while (!pred()) {
      if (Clock::now() >= end) return false;
      cv.wait_for(lock, 2ms);
    }
    return true;
  }
  void notify() { cv.notify_all(); }
  std::recursive_mutex m;
  std::condition_variable_any cv;
};

class Peer {
 public:
  Peer() = default;
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { close(); }
  Peer(Peer&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Peer& operator=(Peer&& o) noexcept {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
    return *this;
  }

  // Connects to 127.0.0.1:port; false when refused.
  bool connectTo(int port) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close();
      return false;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  bool connectWithin(int port, std::chrono::milliseconds deadline = 5000ms) {
    const auto end = Clock::now() + deadline;
    while (!connectTo(port)) {
      if (Clock::now() > end) return false;
      ::usleep(5000);
    }
    return true;
  }
  bool send(const std::vector<std::uint8_t>& b) {
    size_t at = 0;
    while (at < b.size()) {
      const auto n = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  bool send(const std::string& s) { return send(std::vector<std::uint8_t>(s.begin(), s.end())); }
  // Reads until `n` bytes are there, the peer closes, or the deadline passes. Each wake
  // takes all that has arrived (up to 4 MiB): on a loaded machine a reader gets few turns,
  // and a sender may time out waiting for a slow one.
  std::vector<std::uint8_t> receive(size_t n, std::chrono::milliseconds deadline = 5000ms) {
    std::vector<std::uint8_t> out;
    const auto end = Clock::now() + deadline;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      const size_t at = out.size(), room = std::min<size_t>(n - at, 4u << 20);
      out.resize(at + room);
      const auto got = ::recv(fd_, out.data() + at, room, 0);
      out.resize(at + static_cast<size_t>(std::max<ssize_t>(got, 0)));
      if (got <= 0) {
        closedByPeer_ = true;
        break;
      }
    }
    return out;
  }
  // True when the peer closes within the deadline (any bytes before are dropped).
  bool closesWithin(std::chrono::milliseconds deadline = 5000ms) {
    closedByPeer_ = false;
    receive(SIZE_MAX, deadline);
    return closedByPeer_;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // From now on its system drops every packet that arrives for this connection, so to
  // the other side it has vanished without a word, as behind a pulled cable: nothing is
  // acknowledged or answered, no FIN, no reset.
  bool vanish() {
    sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    const sock_fprog program{1, dropAll};
    return ::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool closedByPeer_ = false;
};

// A listening socket on 127.0.0.1 (port 0 picks one).
class Listener {
 public:
  explicit Listener(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  Peer accept(std::chrono::milliseconds deadline = 5000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return Peer();
    return Peer(::accept(fd_, nullptr, nullptr));
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port that was free a moment ago.
inline int freePort() { return Listener().port(); }

}  // namespace nimbrel::sockettest
