#pragma once
// The outgoing results stream of the live service. Every frame for the results clients
// passes through here, as an outlet's dispatcher gives every consumer every sample:
//
//   send(type, payload)       numbers the frame (one more per frame built, 0 after
//                             4294967295) and writes it to every client; the frame is
//                             also kept
//   kept frames               oldest first, until a client takes them: a write that
//                             the sink reports done while the client's connection was
//                             open both ways (taken). Bounded; the oldest is dropped
//                             and counted. A kept greeting that has become the oldest
//                             goes: a later client needs no earlier greeting, only
//                             the numbers of those between the frames it gets
//   clientArrived(c)          the greeting goes to every client; then the newcomer
//                             gets every kept frame, in order: numbers below its
//                             greeting's, consecutive, ending right below it
//   clientStoppedSending(c)   a greeting to every client: the client stays served, and
//                             one that has really gone answers those bytes with a reset
//   clientGone(c)             it gets nothing more
//
// So no frame goes to one client alone, every client sees consecutive numbers after its
// greeting and the kept frames that follow it, and a client that has closed (whether it
// closed its sending side only or went away, and whatever the service was doing then)
// takes nothing from the next one: the frames written to it stay kept until a client
// that is there takes them.
//
// Every client holds every kept frame (each one written to it when built, or in its
// arrival's flush), so a client that takes a frame takes every kept frame before it.
// The stream knows no sockets: a ResultsSink writes the frames and reports back. All
// calls are thread-safe; the sink is called under the stream's lock, in the order the
// frames must reach each client.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace nimbrel {

class ResultsSink {
 public:
  virtual ~ResultsSink() = default;
  // Writes the frame to the client after everything written to it before (nothing once
  // the client has gone). With a mark other than 0, once the frame is written while the
  // client's connection is open both ways, the sink calls ResultsStream::taken(client,
  // mark), never from inside this call.
  virtual void write(std::uint64_t client, std::shared_ptr<const std::vector<std::uint8_t>> frame,
                     std::uint64_t mark) = 0;
};

class ResultsStream {
 public:
  using Frame = std::shared_ptr<const std::vector<std::uint8_t>>;
  static constexpr std::size_t kMaxKept = 10000;

  // `dropped` is told of each kept frame the bound pushes out (under the stream's lock).
  explicit ResultsStream(ResultsSink& sink, std::function<void()> dropped = {});

  // Builds a frame with the next number and writes it to every client. Throws
  // std::length_error for a payload that does not fit the frame (no number is used).
  void send(std::uint8_t type, std::span<const std::uint8_t> payload);
  void clientArrived(std::uint64_t client, std::span<const std::uint8_t> greeting);
  void clientStoppedSending(std::uint64_t client, std::span<const std::uint8_t> greeting);
  void clientGone(std::uint64_t client);
  // The client has every frame up to the one written with `mark`.
  void taken(std::uint64_t client, std::uint64_t mark);

  std::uint32_t nextPacketNumber() const;
  void setNextPacketNumber(std::uint32_t n);
  std::size_t keptFrames() const;
  std::size_t clients() const;

 private:
  struct Kept {
    std::uint64_t mark;  // the frame's place in the stream, from 1 on
    std::uint8_t type;
    Frame frame;
  };
  // Under m_: numbers a frame and gives it its mark.
  std::pair<Frame, std::uint64_t> build(std::uint8_t type, std::span<const std::uint8_t> payload);
  void keep(std::uint64_t mark, std::uint8_t type, Frame frame);
  void dropLeadingGreetings();

  ResultsSink& sink_;
  const std::function<void()> dropped_;
  mutable std::mutex m_;
  std::uint32_t next_ = 0;
  std::uint64_t marks_ = 0;
  std::deque<Kept> kept_;
  std::vector<std::uint64_t> clients_;  // in arrival order
};

}  // namespace nimbrel
