#include "realtime/ResultsStream.h"

#include <algorithm>

#include "realtime/liveFrame.h"

namespace nimbrel {

ResultsStream::ResultsStream(ResultsSink& sink, std::function<void()> dropped, std::size_t maxKept)
    : sink_(sink), dropped_(std::move(dropped)), maxKept_(std::max<std::size_t>(1, maxKept)) {}

std::pair<ResultsStream::Frame, std::uint64_t> ResultsStream::build(std::uint8_t type,
                                                                    std::span<const std::uint8_t> payload) {
  auto frame = std::make_shared<const std::vector<std::uint8_t>>(buildFrame(type, payload, next_));
  ++next_;  // wraps after 4294967295
  return {std::move(frame), ++marks_};
}

void ResultsStream::keep(std::uint64_t mark, std::uint8_t type, Frame frame) {
  kept_.push_back(Kept{mark, type, std::move(frame)});
  if (type == kGreetingFrame) ++keptGreetings_;
  if (kept_.size() - keptGreetings_ > maxKept_) dropOldest();
  dropLeadingGreetings();
}

void ResultsStream::dropOldest() {
  dropLeadingGreetings();
  if (kept_.empty()) return;
  kept_.pop_front();
  if (dropped_) dropped_();
  dropLeadingGreetings();
}

// A greeting greets the clients there when it is built; to a later client the kept
// frames owe only their numbers, and the oldest need none.
void ResultsStream::dropLeadingGreetings() {
  while (!kept_.empty() && kept_.front().type == kGreetingFrame) {
    kept_.pop_front();
    --keptGreetings_;
  }
}

void ResultsStream::send(std::uint8_t type, std::span<const std::uint8_t> payload) {
  std::lock_guard lock(m_);
  auto [frame, mark] = build(type, payload);
  for (const auto c : clients_) sink_.write(c, frame, mark);
  keep(mark, type, std::move(frame));
}

void ResultsStream::clientArrived(std::uint64_t client, std::span<const std::uint8_t> greeting) {
  std::lock_guard lock(m_);
  // Room for this greeting is made before the flush, so the newcomer is never given a
  // frame that its own greeting then pushes out.
  while (keptGreetings_ >= maxKept_) dropOldest();
  auto [frame, mark] = build(kGreetingFrame, greeting);
  for (const auto c : clients_) sink_.write(c, frame, mark);
  // The newcomer has everything up to its greeting only once the kept frames behind the
  // greeting are written too: the last of them carries the greeting's mark.
  sink_.write(client, frame, kept_.empty() ? mark : 0);
  for (std::size_t i = 0; i < kept_.size(); ++i)
    sink_.write(client, kept_[i].frame, i + 1 == kept_.size() ? mark : kept_[i].mark);
  if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) clients_.push_back(client);
  keep(mark, kGreetingFrame, std::move(frame));
}

void ResultsStream::clientGone(std::uint64_t client) {
  std::lock_guard lock(m_);
  std::erase(clients_, client);
}

void ResultsStream::taken(std::uint64_t client, std::uint64_t mark) {
  (void)client;  // any client that is there holds every kept frame
  std::lock_guard lock(m_);
  while (!kept_.empty() && kept_.front().mark <= mark) {
    if (kept_.front().type == kGreetingFrame) --keptGreetings_;
    kept_.pop_front();
  }
  dropLeadingGreetings();
}

std::uint32_t ResultsStream::nextPacketNumber() const {
  std::lock_guard lock(m_);
  return next_;
}

void ResultsStream::setNextPacketNumber(std::uint32_t n) {
  std::lock_guard lock(m_);
  next_ = n;
}

std::size_t ResultsStream::keptFrames() const {
  std::lock_guard lock(m_);
  return kept_.size();
}

std::size_t ResultsStream::clients() const {
  std::lock_guard lock(m_);
  return clients_.size();
}

}  // namespace nimbrel
