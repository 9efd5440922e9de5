// The holding buffer and the hand-over: data packets held from a data start until the
// run is up, handed over to the node readers in arrival order as their queues take
// them; and a reset's finishing of its run.
#include <algorithm>
#include <chrono>

#include "config/numtext.h"
#include "realtime/RealTimeHandler.h"
#include "realtime/liveRun.h"

namespace nimbrel {

// Finishes the current run before a reset ends it: the held packets go to the readers,
// the preprocessing is told that no more come and turns what it has into vectors, then
// the classifier classifies what is queued; every result is sent as usual, for the run
// keeps its number meanwhile. It gives up when nothing moves on for the stall limit (or
// kill() stops everything), naming what is dropped.
void RealTimeHandler::finishRun(const std::string& cause) {
  std::shared_ptr<LiveRun> run;
  {
    std::lock_guard lock(runMutex_);
    run = run_;
  }
  if (!run) return;
  const auto [pph, cl] = run->workers();
  if (!pph || !cl) return;  // a start that failed part way: nothing to finish
  using Clock = std::chrono::steady_clock;
  const Clock::duration limit(finishStallLimit_.load());
  enum class Stage { handingOver, preprocessing, classifying } stage = Stage::handingOver;
  long long seen = -1;
  auto since = Clock::now();
  const auto stopping = [this] { return done_ || killSig_; };
  while (!stopping()) {
    if (stage == Stage::handingOver) {
      handOver();
      bool pending = false;
      {
        std::lock_guard lock(tLock_);
        pending = handingOver_;
      }
      if (!pending) {
        pph->endOfInput();
        stage = Stage::preprocessing;
      }
    }
    if (stage == Stage::preprocessing && pph->ended()) {
      cl->endOfInput();
      stage = Stage::classifying;
    }
    if (stage == Stage::classifying && cl->ended()) return;
    const long long progress = runHandedOver_ + runVectors_ + runResults_;
    if (progress != seen) {
      seen = progress;
      since = Clock::now();
    } else if (Clock::now() - since >= limit) {
      break;
    }
    std::unique_lock lock(rxMutex_);
    rxCv_.wait_for(lock, std::chrono::duration<double>(kHandOverSeconds), stopping);
  }
  if (stopping()) return;  // stopped: the run ends at once
  const std::string waited =
      " (nothing moved on for " + formatShortest(std::chrono::duration<double>(limit).count()) + " s)";
  const auto after = [](long long count, double time) {
    return count > 0 ? " after " + formatShortest(time) + " s" : std::string();
  };
  std::string text;
  if (stage == Stage::handingOver) {
    std::size_t held = 0;
    {
      std::lock_guard lock(tLock_);
      held = holdingBuff_.size();
    }
    text = cause + ": " + formatInt(static_cast<long long>(held)) +
           " data packets of the live run were never taken by its readers" + waited +
           "; the epochs they complete are dropped";
  } else if (stage == Stage::preprocessing) {
    text = cause + ": the live run's preprocessing did not finish" + waited + "; its epochs" +
           after(runVectors_, lastVectorTime_) + " are dropped";
  } else {
    const long long open = std::max(0LL, runVectors_ - runResults_);
    text = cause + ": " + formatInt(open) + " epochs of the live run" + after(runResults_, lastResultTime_) +
           " were not classified" + waited + "; they are dropped";
  }
  tprint(text);
  if (diagOn()) diag(text);
  try {
    parent_.epochsDropped(text);
  } catch (...) {
  }
}

void RealTimeHandler::handleDataPacket(std::uint8_t type, std::span<const std::uint8_t> payload) {
  const std::string node = type == kHeadsetDataFrame ? "HEAD" : "CHU";
  if (std::find(nodeTypes_.begin(), nodeTypes_.end(), node) == nodeTypes_.end()) return;
  checkDataPacket(node, payload);
  std::unique_lock lock(tLock_);
  const auto hold = [&](std::vector<std::uint8_t> packet) {
    const std::size_t cost = packet.size() + kHeldPacketOverhead;
    // A started run's readers make room again (as will those of a run that starts at the
    // end of this pass): the parsing waits for it (heldBack), so nothing of such a run is
    // dropped. Before the start conditions are met (or after a montage message cut a run
    // off its data) nothing makes room, and the bound drops.
    const bool taken = handingOver_ || initComplete_ || startDue();
    if (!taken && heldBytes_ + cost > maxHeldBytes_.load()) {
      lock.unlock();
      countDrop(&Drops::heldPackets, "the holding buffer is full; a data packet was dropped");
      lock.lock();
      return;
    }
    heldBytes_ += cost;
    peakHeld_ = std::max(peakHeld_, heldBytes_);
    holdingBuff_.emplace_back(node, std::move(packet));
  };
  if (initComplete_) {
    // A packet that finds its reader's queue full, or packets already waiting, waits in
    // the holding buffer and is handed over in order: a burst loses nothing.
    std::vector<std::uint8_t> packet(payload.begin(), payload.end());
    if (!handingOver_) {
      std::lock_guard runLock(runMutex_);
      if (!run_ || !run_->pph || run_->pph->offerPacket(node, packet)) return;
    }
    hold(std::move(packet));
    handingOver_ = true;
    return;
  }
  if (!startPressed_) return;  // no data start yet
  hold(std::vector<std::uint8_t>(payload.begin(), payload.end()));
  const auto head = montages_.find("HEAD");
  if (!floatingChecked_ && node == "HEAD" && head != montages_.end()) {
    // The integer test (checkInts) on the first held head-set packet.
    floatingData_ = hasFractionalSamples(payload, source() == "KVO", head->second.nSamples);
    floatingChecked_ = true;
    ++okToStartItUp_;
  }
}

void RealTimeHandler::handOver() {
  std::lock_guard lock(tLock_);
  if (!handingOver_) return;
  std::lock_guard runLock(runMutex_);
  if (!run_ || !run_->pph) {
    handingOver_ = false;
    return;
  }
  while (!holdingBuff_.empty()) {
    auto& [node, packet] = holdingBuff_.front();
    const std::size_t cost = packet.size() + kHeldPacketOverhead;
    if (!run_->pph->offerPacket(node, packet)) return;  // no room yet: offered again next pass
    heldBytes_ -= std::min(heldBytes_, cost);
    holdingBuff_.pop_front();
    ++runHandedOver_;
  }
  handingOver_ = false;
  initComplete_ = true;
}

}  // namespace nimbrel
