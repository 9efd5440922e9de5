#pragma once
// The outgoing results stream of the live service. Every frame for the results clients
// passes through here, as an outlet's dispatcher gives every consumer every sample:
//
//   send(type, payload)   numbers the frame (one more per frame built, 0 after
//                         4294967295), writes it to every client and keeps it
//   kept frames           oldest first, until a client takes them: its side has
//                         acknowledged the frame's bytes with no reset (the sink says
//                         so), whether or not the client still sends. So while a
//                         client reads, only the frames still on their way are kept;
//                         while none does, every frame since the last one taken.
//                         Bounded by the frames a later client needs (results, the
//                         names frames): past the bound a names frame that names no kept
//                         result, or repeats the one before it, goes first, then the
//                         oldest result, counted. Greetings are kept only between such
//                         frames, for their numbers (a later client needs no earlier
//                         greeting), with a bound of their own that drops greetings only
//   clientArrived(c, g, n) a greeting to every client, the only time one goes out; then
//                         the newcomer gets every kept frame, in order, numbered for it
//                         right below its greeting; then the names frame n (if given) to
//                         every client, kept only when the kept run does not hold the
//                         same names already (so a run keeps one names frame, not one per
//                         arrival) and there is room. An arrival never pushes out a
//                         result, nor a frame it was just given
//                         Kept results whose names frame was taken already are preceded,
//                         for the newcomer, by that names frame again: every result a
//                         client gets follows the names frame of its run
//   clientGone(c)         it gets nothing more; what it did not take stays kept
//
// So no frame goes to one client alone, every client sees consecutive numbers after its
// greeting and the kept frames that follow it, and a client that has gone takes nothing
// from the next one: the frames written to it that it never acknowledged stay kept.
// Kept frames carry the numbers they were built with, as long as nothing between them
// was dropped or left unkept; where something was, the frames before the gap are
// numbered anew for the newcomer, so its numbers still run on unbroken.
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace nimbrel {

class ResultsSink {
 public:
  virtual ~ResultsSink() = default;
  // Writes the frame to the client after everything written to it before (nothing once
  // the client has gone). With a mark other than 0, once the client's side has
  // acknowledged the frame with no reset, the sink calls ResultsStream::taken(client,
  // mark), never from inside this call.
  virtual void write(std::uint64_t client, std::shared_ptr<const std::vector<std::uint8_t>> frame,
                     std::uint64_t mark) = 0;
};

class ResultsStream {
 public:
  using Frame = std::shared_ptr<const std::vector<std::uint8_t>>;
  // Kept results and names frames; kept greetings have a bound of their own, as high,
  // reached only by clients that come and go by the thousand while none takes a frame.
  static constexpr std::size_t kMaxKept = 10000;

  // `dropped` is told of each kept result (or error) frame a bound pushes out (under the
  // stream's lock).
  // `maxKept` is the bound on each kind (kMaxKept but in tests).
  explicit ResultsStream(ResultsSink& sink, std::function<void()> dropped = {}, std::size_t maxKept = kMaxKept);

  // Builds a frame with the next number and writes it to every client. Throws
  // std::length_error for a payload that does not fit the frame (no number is used).
  void send(std::uint8_t type, std::span<const std::uint8_t> payload);
  void clientArrived(std::uint64_t client, std::span<const std::uint8_t> greeting,
                     std::optional<std::span<const std::uint8_t>> names = std::nullopt);
  void clientGone(std::uint64_t client);
  // The client's side has acknowledged every frame up to the one written with `mark`.
  void taken(std::uint64_t client, std::uint64_t mark);

  // The bound of kept results and names frames from now on (tests).
  void setMaxKept(std::size_t n);
  std::uint32_t nextPacketNumber() const;
  void setNextPacketNumber(std::uint32_t n);
  std::size_t keptFrames() const;  // greetings among them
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
  // Whether the last kept names frame names the same as these names.
  bool holdsNames(std::span<const std::uint8_t> names) const;
  void dropNeeded();    // one result or names frame, past their bound
  void dropGreeting();  // the oldest greeting, past the bound of greetings
  void dropLeadingGreetings();
  void erase(std::deque<Kept>::iterator at);
  // Forgets the names frames that no kept result follows (the newest before the oldest
  // kept frame stays: the kept results may be its run's).
  void forgetOldNames();

  ResultsSink& sink_;
  const std::function<void()> dropped_;
  std::size_t maxKept_;
  mutable std::mutex m_;
  std::uint32_t next_ = 0;
  std::uint64_t marks_ = 0;
  std::deque<Kept> kept_;
  std::size_t keptGreetings_ = 0, keptNames_ = 0;
  std::vector<std::uint64_t> clients_;  // in arrival order
  std::map<std::uint64_t, Frame> names_;  // the names frames built, by mark
};

}  // namespace nimbrel
