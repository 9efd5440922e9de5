#include "realtime/ResultsStream.h"

#include <algorithm>

#include "config/bytes.h"
#include "realtime/liveFrame.h"

namespace nimbrel {

namespace {
std::span<const std::uint8_t> payloadOf(const std::vector<std::uint8_t>& frame) {
  return std::span(frame).subspan(kFrameHeadBytes);
}

bool samePayload(const std::vector<std::uint8_t>& frame, std::span<const std::uint8_t> payload) {
  const auto p = payloadOf(frame);
  return std::equal(p.begin(), p.end(), payload.begin(), payload.end());
}

ResultsStream::Frame withNumber(const ResultsStream::Frame& frame, std::uint32_t n) {
  if (loadBE<std::uint32_t>(frame->data() + kPacketNumberAt) == n) return frame;
  auto copy = std::make_shared<std::vector<std::uint8_t>>(*frame);
  storeBE<std::uint32_t>(copy->data() + kPacketNumberAt, n);
  return copy;
}
}  // namespace

ResultsStream::ResultsStream(ResultsSink& sink, std::function<void()> dropped, std::size_t maxKept)
    : sink_(sink), dropped_(std::move(dropped)), maxKept_(std::max<std::size_t>(1, maxKept)) {}

std::pair<ResultsStream::Frame, std::uint64_t> ResultsStream::build(std::uint8_t type,
                                                                    std::span<const std::uint8_t> payload) {
  auto frame = std::make_shared<const std::vector<std::uint8_t>>(buildFrame(type, payload, next_));
  ++next_;  // wraps after 4294967295
  return {std::move(frame), ++marks_};
}

void ResultsStream::forgetOldNames() {
  const std::uint64_t oldest = kept_.empty() ? marks_ + 1 : kept_.front().mark;
  auto it = names_.lower_bound(oldest);
  if (it == names_.begin()) return;
  names_.erase(names_.begin(), std::prev(it));
}

void ResultsStream::keep(std::uint64_t mark, std::uint8_t type, Frame frame) {
  if (type == kModelNamesFrame) names_.emplace(mark, frame);
  forgetOldNames();
  kept_.push_back(Kept{mark, type, std::move(frame)});
  if (type == kGreetingFrame) {
    if (++keptGreetings_ > maxKept_) dropGreeting();
  } else {
    if (type == kModelNamesFrame) ++keptNames_;
    if (kept_.size() - keptGreetings_ > maxKept_) dropNeeded();
  }
  dropLeadingGreetings();
}

bool ResultsStream::holdsNames(std::span<const std::uint8_t> names) const {
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it)
    if (it->type == kModelNamesFrame) return samePayload(*it->frame, names);
  return false;
}

void ResultsStream::erase(std::deque<Kept>::iterator at) {
  if (at->type == kGreetingFrame) --keptGreetings_;
  if (at->type == kModelNamesFrame) --keptNames_;
  kept_.erase(at);
}

// What no later client misses goes first: a names frame with no result after it before
// the next one, or one that repeats the names frame before it. Then the oldest result;
// the oldest names frame only when no result is kept.
void ResultsStream::dropNeeded() {
  if (keptNames_ > 1) {
    auto names = kept_.end();
    bool named = false;  // a result follows `names`
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->type == kGreetingFrame) continue;
      if (it->type != kModelNamesFrame) {
        named = true;
        continue;
      }
      if (names != kept_.end() && !named) {
        erase(names);
        dropLeadingGreetings();
        return;
      }
      if (names != kept_.end() && samePayload(*it->frame, payloadOf(*names->frame))) {
        erase(it);
        return;
      }
      names = it;
      named = false;
    }
  }
  auto oldest = std::find_if(kept_.begin(), kept_.end(), [](const Kept& k) {
    return k.type != kGreetingFrame && k.type != kModelNamesFrame;
  });
  const bool result = oldest != kept_.end();
  if (!result)
    oldest = std::find_if(kept_.begin(), kept_.end(), [](const Kept& k) { return k.type != kGreetingFrame; });
  if (oldest == kept_.end()) return;
  erase(oldest);
  if (result && dropped_) dropped_();
  dropLeadingGreetings();
}

void ResultsStream::dropGreeting() {
  const auto g = std::find_if(kept_.begin(), kept_.end(), [](const Kept& k) { return k.type == kGreetingFrame; });
  if (g != kept_.end()) erase(g);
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

void ResultsStream::clientArrived(std::uint64_t client, std::span<const std::uint8_t> greeting,
                                  std::optional<std::span<const std::uint8_t>> names) {
  std::lock_guard lock(m_);
  // A names frame that cannot be built stops the arrival before anything goes out.
  if (names) (void)buildFrame(kModelNamesFrame, *names, 0);
  // Its names frame is kept when the kept run lacks it and there is room: an arrival
  // pushes out no result.
  const bool keepNames = names && !holdsNames(*names) && kept_.size() - keptGreetings_ < maxKept_;
  // Room for its greeting is made before the flush, so the newcomer is never given a
  // frame that its arrival then pushes out.
  while (keptGreetings_ >= maxKept_) dropGreeting();
  auto [frame, mark] = build(kGreetingFrame, greeting);
  for (const auto c : clients_) sink_.write(c, frame, mark);
  // The newcomer has everything up to its greeting only once the kept frames behind the
  // greeting are written too: the last of them carries the greeting's mark. They are
  // numbered to end right below the greeting, which they do already unless something
  // between them went.
  sink_.write(client, frame, kept_.empty() ? mark : 0);
  // The kept results' names frame, when it was taken already, goes first again.
  std::vector<Kept> flush(kept_.begin(), kept_.end());
  const auto firstResult = std::find_if(flush.begin(), flush.end(), [](const Kept& k) {
    return k.type != kGreetingFrame && k.type != kModelNamesFrame && k.type != kErrorFrame;
  });
  const bool named = std::any_of(flush.begin(), firstResult, [](const Kept& k) { return k.type == kModelNamesFrame; });
  if (firstResult != flush.end() && !named)
    if (auto n = names_.lower_bound(firstResult->mark); n != names_.begin()) {
      --n;
      flush.insert(flush.begin(), Kept{0, kModelNamesFrame, n->second});
    }
  const std::uint32_t greetingNumber = next_ - 1;
  for (std::size_t i = 0; i < flush.size(); ++i) {
    const auto number = static_cast<std::uint32_t>(greetingNumber - (flush.size() - i));
    sink_.write(client, withNumber(flush[i].frame, number), i + 1 == flush.size() ? mark : flush[i].mark);
  }
  if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) clients_.push_back(client);
  keep(mark, kGreetingFrame, std::move(frame));
  if (!names) return;
  auto [namesFrame, namesMark] = build(kModelNamesFrame, *names);
  for (const auto c : clients_) sink_.write(c, namesFrame, namesMark);
  names_.emplace(namesMark, namesFrame);
  if (keepNames) keep(namesMark, kModelNamesFrame, std::move(namesFrame));
}

void ResultsStream::clientGone(std::uint64_t client) {
  std::lock_guard lock(m_);
  std::erase(clients_, client);
}

void ResultsStream::taken(std::uint64_t client, std::uint64_t mark) {
  (void)client;  // any client that is there holds every kept frame
  std::lock_guard lock(m_);
  while (!kept_.empty() && kept_.front().mark <= mark) erase(kept_.begin());
  dropLeadingGreetings();
  forgetOldNames();
}

void ResultsStream::setMaxKept(std::size_t n) {
  std::lock_guard lock(m_);
  maxKept_ = std::max<std::size_t>(1, n);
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
