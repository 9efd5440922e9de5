/*
 * Runs the live link: bytes from one source arrive on the Data In endpoint, and results leave
 * through a second endpoint. A socket thread appends received bytes to sktData_ under rxMutex_ and
 * wakes the loop in run(), which parses them into frames, acts on event messages, starts a run and
 * hands held packets over to it. A reset goes through deInit(), which raises runId_ so that late
 * reports are ignored and passes the old run to a reaper thread for joining. Shutdown has two
 * parts: kill() signals everything, and teardown() joins it once, endpoints first, then the run,
 * then the reaper. Status lines pass through one folder under statusMutex_, and only the first
 * crash reaches the owner.
 */
#include "realtime/RealTimeHandler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "config/failureText.h"
#include "config/getParams.h"
#include "config/numtext.h"
#include "config/runLogText.h"
#include "config/sharedFiles.h"
#include "config/textUtil.h"
#include "realtime/liveRun.h"

namespace nimbrel {

// A results client as the stream names it: its slot and the slot's generation.
std::uint64_t RealTimeHandler::clientOf(PeerId p) {
  // The slot fills the upper 32 bits and the generation the lower 32: slot 2 with generation 5
  // gives 2 * 2^32 + 5 = 8589934597. Going through uint32 first keeps a negative slot from
  // spreading its sign.
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.slot)) << 32) | p.generation;
}
// Exact inverse of clientOf: 8589934597 gives slot 2 and generation 5 again. The two must change
// together, since the stream hands back the numbers clientOf made.
PeerId RealTimeHandler::peerOf(std::uint64_t client) {
  return PeerId{static_cast<int>(client >> 32), static_cast<unsigned>(client & 0xFFFFFFFFu)};
}

double RealTimeHandler::freshKey() {
  // One generator serves every handler in the process, so its state needs a lock of its own; the
  // engine is not safe for concurrent use.
  static std::mutex m;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(m);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// Collects the problems of both endpoints instead of stopping at the first, so a user can correct
// them in one go. An empty result is what lets openSockets dereference the parsed port without a
// further test.
std::vector<std::string> socketSettingsProblems(const iniParser& ip) {
  const std::string s = "Nimbrel";
  std::vector<std::string> problems;
  const auto setting = [&](const std::string& key) { return "the setting " + key + " of section [" + s + "]"; };
  for (const std::string endpoint : {"dataInSocket", "classificationResultsSocket"}) {
    const std::string mode = ip.get(s, endpoint + "Mode");
    if (mode != "server" && mode != "client")
      problems.push_back(setting(endpoint + "Mode") + " is " + inQuotes(mode) + "; give server or client");
    const std::string port = ip.get(s, endpoint + "Port");
    const auto n = parseInt(port);
    // Text that is no integer and numbers outside the range are refused alike: "65536" and "-1"
    // fail, "0" and "65535" pass.
    if (!n || *n < 0 || *n > 65535)
      problems.push_back(setting(endpoint + "Port") + " is " + inQuotes(port) + "; give a port from 0 to 65535");
    // Trimmed first, so an address of blanks alone counts as empty.
    if (trim(ip.get(s, endpoint + "Addr")).empty())
      problems.push_back(setting(endpoint + "Addr") +
                         " is empty; give the address to listen on or to connect to, such as 127.0.0.1");
  }
  return problems;
}

// The endpoints' callbacks, and the results stream's way out through the results endpoint.
class RealTimeHandler::SocketLink : public SocketOwner, public ResultsSink {
 public:
  explicit SocketLink(RealTimeHandler& h) : h_(h) {}
  void parseSktData(int, std::span<const std::uint8_t> bytes, const std::string& dev) override {
    h_.parseSktData(bytes, dev);
  }
  void sktConnectionStarted(const std::string& dev, PeerId peer) override { h_.sktConnectionStarted(dev, peer); }
  void sktConnectionEnded(const std::string& dev, PeerId peer) override { h_.sktConnectionEnded(dev, peer); }
  // Only the source's endpoint can replace a connected peer; a results client is never displaced
  // by a newcomer through this answer.
  bool sktPeerGivesWay(int, const std::string& dev) override { return dev == kDataIn && h_.dataInGivesWay(); }
  void sktDelivered(PeerId peer, std::uint64_t mark, const std::string& dev) override {
    // The mark is the one given to write() with the frame; it goes back to the stream under the
    // same client number, so the stream knows which client took what.
    if (dev == kResults) h_.stream_->taken(clientOf(peer), mark);
  }
  void write(std::uint64_t client, std::shared_ptr<const std::vector<std::uint8_t>> frame,
             std::uint64_t mark) override {
    // The stream exists before the endpoints do, and they stay absent when the settings were
    // refused, hence the test.
    if (h_.sktClassOut_) h_.sktClassOut_->sendTo(peerOf(client), std::move(frame), mark);
  }
  // A second source is told why it is refused, in an error frame.
  std::vector<std::uint8_t> sktRefusalMessage(const std::string& dev) override {
    // An empty message for the results endpoint: only a refused source gets an explanation.
    if (dev != kDataIn) return {};
    const std::string why = "Error: the service takes one source at a time, and another source is connected";
    return buildFrame(kErrorFrame, std::span(reinterpret_cast<const std::uint8_t*>(why.data()), why.size()), 0);
  }
  void sktListenFailed(const std::string&, const std::string& text) override { h_.endpointFailed(text); }
  void tprint(const std::string& text) override { h_.tprint(text); }
  void crashed(const std::string& label) override { h_.crashed(label); }

 private:
  RealTimeHandler& h_;
};

// ---- construction and the loop -------------------------------------------------------------------

RealTimeHandler::RealTimeHandler(RealTimeHandlerOwner& parent, std::shared_ptr<ParamDict> spip,
                                 std::unique_ptr<LiveWorkers> workers, std::shared_ptr<const iniParser> ini)
    : parent_(parent),
      spip_(std::move(spip)),
      ip_(ini ? std::move(ini) : openINI()),
      workers_(workers ? std::move(workers) : makeStandardLiveWorkers()) {
  // Must come before deInit(), which already reads the node types from spip_.
  if (!spip_) throw std::invalid_argument("the real-time handler needs the parameter dictionary");
  // Called without a cause, so no run is finished; it only brings the per-run fields to their
  // starting values before any other thread exists.
  deInit();
  // Bytes the parser skipped are reported as a fault together with the last good frame, which
  // tells where in the stream the trouble began. Before the first frame lastFrame_ is empty and
  // the text says so.
  parser_.onSkip = [this](std::size_t n) {
    fault(kUnframed, static_cast<long long>(n), [&] {
      return std::string("Data In: the source sent bytes that start no valid frame, the first of them ") +
             (lastFrame_.empty() ? std::string("before any frame") : "after " + lastFrame_) + "; " +
             formatInt(static_cast<long long>(n)) + " bytes dropped";
    });
  };
  // The order matters: the stream keeps a reference to the link, and both must exist before
  // openSockets(), because an endpoint may call back as soon as it starts.
  socketLink_ = std::make_unique<SocketLink>(*this);
  stream_ = std::make_unique<ResultsStream>(*socketLink_, [this] {
    countDrop(&Drops::queuedFrames, "the frames kept for the next results client reached their bound of " +
                                        formatInt(static_cast<long long>(resultsBound_.load())) +
                                        "; the oldest kept result was dropped");
  });
  // Started before the sockets and independent of start(), so teardown() has to stop it even for a
  // handler whose loop never ran.
  reaper_ = std::thread([this] { reaper(); });
  openSockets();
}

RealTimeHandler::~RealTimeHandler() { kill(); }

void RealTimeHandler::openSockets() {
  try {
    const std::string s = "Nimbrel";
    // Settings that cannot work are refused before anything listens: an empty address
    // would listen on every interface, a port out of range would wrap to another one.
    settingsProblems_ = socketSettingsProblems(*ip_);
    // Nothing is opened when either endpoint has a problem. The texts stay in settingsProblems_,
    // where openProblems() finds them, and the handler remains usable without sockets.
    if (!settingsProblems_.empty()) {
      for (const auto& p : settingsProblems_) {
        tprint("Real-time link not started: " + p);
        if (diagOn()) diag("Real-time link not started: " + p);
      }
      return;
    }
    const auto make = [&](const char* dev, const std::string& key, int slots) {
      return std::make_unique<SocketConnection>(*socketLink_, dev, ip_->get(s, key + "Mode"),
                                                static_cast<int>(*parseInt(ip_->get(s, key + "Port"))), "",
                                                ip_->get(s, key + "Addr"), kSocketLoopSeconds, slots);
    };
    // Both stored before either starts: a client that connects at once is greeted
    // through sktClassOut_.
    sktClassOut_ = make(kResults, "classificationResultsSocket", 4);
    // Results clients only listen: one that closes its sending side is still served.
    sktClassOut_->servePeersThatStopSending();
    // The last argument is the number of peer slots: one for the source, four for results clients.
    // A single slot is what makes a second source either refused or a replacement.
    sktDataIn_ = make(kDataIn, "dataInSocket", 1);
    sktClassOut_->start();
    parent_.registerThread(freshKey(), "output socket thread");
    sktDataIn_->start();
    parent_.registerThread(freshKey(), "input socket thread");
  } catch (...) {
    tprint(describeCurrentFailure());
    failed("NimbrelRealTime.openSockets");
  }
}

void RealTimeHandler::start() {
  // The exchange makes a second call do nothing; assigning over a running std::thread would end
  // the program.
  if (started_.exchange(true)) return;
  thread_ = std::thread([this] { run(); });
}

// Asks the loop to shut down without waiting for it. The loop sees killSig_ at the top of a pass
// and calls kill() on its own thread, so the caller never blocks on a join.
void RealTimeHandler::sendKillSignal() {
  killSig_ = true;
  {
    std::lock_guard lock(rxMutex_);
    sktDataRdy_ = true;
  }
  rxCv_.notify_all();
}

void RealTimeHandler::run() {
  try {
    while (!done_) {
      if (killSig_) {
        kill();
        break;
      }
      {
        std::lock_guard lock(rxMutex_);
        // Cleared before the bytes are read, not after: data arriving during the pass sets it
        // again, and the wait at the end then returns at once instead of sleeping on unread bytes.
        sktDataRdy_ = false;
      }
      checkDataReady();
      endFailedRun();
      // A start is made only when the count is exactly 2, and the count is cleared afterwards so
      // the next pass does not start the same run again.
      if (okToStartItUp_ == 2) {
        startItUp();
        okToStartItUp_ = 0;
      }
      bool pending = false;
      {
        // Only the flag is read under tLock_; handOver() runs after the lock is released.
        std::lock_guard lock(tLock_);
        pending = handingOver_;
      }
      if (pending) handOver();
      foldDue();
      // Copied after the parsing, start and hand-over of this pass, so settled_ equal to frames_
      // means that the frames counted so far have been through a whole pass.
      settled_ = frames_.load();
      ++passes_;
      // The wait is bounded even when nothing arrives, so due status lines, failed runs and a kill
      // signal are still looked at regularly.
      std::unique_lock lock(rxMutex_);
      // Held packets waiting for room in the readers are offered again soon.
      rxCv_.wait_for(lock, std::chrono::duration<double>(pending ? kHandOverSeconds : kWaitSeconds),
                     [this] { return sktDataRdy_ || done_; });
    }
  } catch (...) {
    failed("NimbrelRealTime.run");
  }
  // Runs even when the loop ended by an exception, so sockets and worker threads are joined either
  // way. Its own failure is caught here because an exception leaving a thread function would
  // terminate the process.
  try {
    teardown();
  } catch (...) {
    failed("NimbrelRealTime.run");
  }
  ended_ = true;
}

// May be called more than once and from the loop itself. The first call sets the flags and signals
// sockets and run; every call then goes on to the join or teardown below.
void RealTimeHandler::kill() {
  if (!killed_.exchange(true)) {
    done_ = true;
    // Puts back the model types of the settings in the shared dictionary, but only if a run was
    // ever started.
    if (everStarted_) spip_->set("modelTypes", iniModelTypes_);
    {
      std::lock_guard lock(rxMutex_);
      sktDataRdy_ = true;
    }
    rxCv_.notify_all();
    if (sktClassOut_) sktClassOut_->kill();
    if (sktDataIn_) sktDataIn_->kill();
    std::shared_ptr<LiveRun> current;
    {
      // The pointer is copied under the lock and used outside it, so the run stays alive while it
      // is signalled and its reports can still take runMutex_.
      std::lock_guard lock(runMutex_);
      current = run_;
    }
    if (current) current->sendKillSignals();
    classifierStarted_ = false;
  }
  if (thread_.joinable()) {
    // When kill() runs on the loop's own thread it must not join itself; run() then leaves its
    // loop and does the teardown.
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
  } else {
    try {
      teardown();  // never started: nothing else joins
    } catch (...) {
      failed("NimbrelRealTime.kill");
    }
  }
}

void RealTimeHandler::teardown() {
  // Both run() and kill() can arrive here; the first does the work and a later call returns at
  // once.
  if (tornDown_.exchange(true)) return;
  if (sktClassOut_) {
    // Endpoints are joined before the run is taken away, so no socket callback is still active
    // while the rest is dismantled. Signal comes before join, else the join could wait forever.
    sktClassOut_->kill();
    sktClassOut_->join();
  }
  if (sktDataIn_) {
    sktDataIn_->kill();
    sktDataIn_->join();
  }
  std::shared_ptr<LiveRun> last;
  {
    std::lock_guard lock(runMutex_);
    // A new number makes reports still coming from the old run count as stale, as in deInit().
    runId_++;
    last = std::move(run_);
  }
  retire(std::move(last));
  {
    std::lock_guard lock(runMutex_);
    // Set only after the last run was queued. The reaper leaves only when its list is empty, so
    // this run is still joined before the thread ends.
    reaperStop_ = true;
  }
  reapCv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  // Again here: a start may have raced with kill().
  if (everStarted_) spip_->set("modelTypes", iniModelTypes_);
  // Before foldFlush(), because the drop lines go through the same folder and would otherwise stay
  // held back in it.
  sayDrops();
  foldFlush();
  // These are the totals over the handler's life; sayDrops() above told only of the last run.
  const Drops d = drops();
  if (diagOn() && (d.heldPackets || d.queuedFrames || d.unparsedBytes || d.badEvents))
    diag("Dropped by the bounds: " + formatInt(d.heldPackets) + " held packets, " + formatInt(d.queuedFrames) +
         " queued frames, " + formatInt(d.unparsedBytes) + " received chunks, " + formatInt(d.badEvents) +
         " short event messages");
}

// Hands a run over for joining. Signals first, so the workers are already ending when the reaper
// reaches the join. It takes runMutex_ itself and must therefore be called without it.
void RealTimeHandler::retire(std::shared_ptr<LiveRun> run) {
  if (!run) return;
  run->sendKillSignals();
  {
    std::lock_guard lock(runMutex_);
    retired_.push_back(std::move(run));
  }
  reapCv_.notify_all();
}

void RealTimeHandler::reaper() {
  // Runs that were reset are joined here, off the handler's loop, without any lock held,
  // so their last reports can still come in (and be ignored) while parsing goes on.
  std::unique_lock lock(runMutex_);
  for (;;) {
    // The predicate covers a notification sent before the wait began: a run already queued or a
    // stop already set is seen without another wake-up.
    reapCv_.wait(lock, [this] { return reaperStop_ || !retired_.empty(); });
    std::vector<std::shared_ptr<LiveRun>> runs;
    // The whole list is taken in one swap, so retire() can queue further runs while these are
    // being joined.
    runs.swap(retired_);
    if (runs.empty() && reaperStop_) return;
    lock.unlock();
    for (auto& r : runs) {
      // One failing join is reported and the others still follow.
      try {
        r->join();
      } catch (...) {
        failed("NimbrelRealTime.deInit");
      }
    }
    runs.clear();  // the workers are gone before their links
    lock.lock();
  }
}

// ---- reset ------------------------------------------------------------------------------------

void RealTimeHandler::deInit(const char* cause) {
  // A null cause means plain initialisation. With a cause, a run may be in progress and is
  // finished before its fields are cleared.
  if (cause) {
    // A start that this pass allowed goes ahead first: a burst that brings the data
    // start, its data and the stop in one read still has its epochs classified.
    if (okToStartItUp_ == 2) startItUp();
    finishRun(cause);
  }
  sayDrops();
  std::shared_ptr<LiveRun> ended;
  {
    // The number first: whatever the run still reports from here on is ignored.
    std::lock_guard lock(runMutex_);
    runId_++;
    ended = std::move(run_);
  }
  // Outside the block above, since retire() locks runMutex_ again and a std::mutex cannot be
  // locked twice by one thread.
  retire(std::move(ended));
  forgetPacketTimes();
  nodeTypes_ = spip_->getStringList("nodeTypes");
  montages_.clear();
  // A reset forgets montage and sampling rate too, so the source has to send both again before
  // startDue() can hold.
  montageReceived_ = sampFreqReceived_ = false;
  montageTexts_.clear();
  sampleRate_ = 0.0;
  rateText_.clear();
  refusedMontage_.reset();
  refusedRate_.reset();
  startPressed_ = 0;
  okToStartItUp_ = 0;
  floatingChecked_ = floatingData_ = false;
  totalDataPackets_ = 0;
  classifierStarted_ = false;
  {
    std::lock_guard lock(tLock_);
    holdingBuff_.clear();
    heldBytes_ = 0;
    handingOver_ = false;
    initComplete_ = false;
  }
  // The averager and the names flag belong to the sending side, which has its own lock; clearing
  // namesSent_ lets the names go out afresh for the next run.
  std::lock_guard lock(sendMutex_);
  averager_.restart();
  namesSent_ = false;
}

// ---- receiving and parsing ------------------------------------------------------------------------

void RealTimeHandler::parseSktData(std::span<const std::uint8_t> bytes, const std::string& dev) {
  try {
    if (dev != kDataIn) return;  // bytes from result clients are ignored
    bool dropped = false;
    {
      std::lock_guard lock(rxMutex_);
      // Bytes before rxRead_ are already parsed and do not count: 1000 stored with rxRead_ at 700
      // leaves 300 unread.
      const std::size_t unread = sktData_.size() - rxRead_;
      // A chunk that does not fit is dropped whole, never cut. Two bounds apply: above
      // kReceiveHoldBytes reading is paused, and kMaxUnparsedBytes is the hard limit for what
      // still arrives.
      if (unread + bytes.size() > kMaxUnparsedBytes) {
        dropped = true;
      } else {
        sktData_.insert(sktData_.end(), bytes.begin(), bytes.end());
        peakUnparsed_ = std::max(peakUnparsed_.load(), unread + bytes.size());
        // The loop does not keep up (the holding buffer is full): no more is read until
        // it does, so TCP holds the source back.
        if (unread + bytes.size() > kReceiveHoldBytes && sktDataIn_) sktDataIn_->holdReceiving(true);
      }
      sktDataRdy_ = true;
    }
    rxCv_.notify_all();
    // Counted after rxMutex_ is released, because the count takes another lock and may write to
    // the diagnostic file.
    if (dropped) countDrop(&Drops::unparsedBytes, "the receive buffer is full; bytes dropped");
  } catch (...) {
    failed("NimbrelRealTime.parseSktData");
  }
}

// Parses what has arrived, a step at a time, for as long as the holding buffer has room:
// while it is full, the bytes wait here (and, past kReceiveHoldBytes, in the source's
// connection), so a source faster than the classification is held back, never cut.
void RealTimeHandler::checkDataReady() {
  try {
    std::vector<std::uint8_t> bytes;
    for (;;) {
      // Asked again before every step, since the step before may have filled the holding buffer.
      // parseWaits_ also tells dataInGivesWay() that the delay is on this side.
      parseWaits_ = heldBack();
      if (parseWaits_) return;
      bool connectionEnds = false, present = false;
      unsigned connection = 0;
      bytes.clear();
      {
        std::lock_guard lock(rxMutex_);
        // A step never crosses the end of a connection. With 100 bytes stored, rxRead_ at 0 and an
        // end at 60, the first 60 are parsed, the parser is cleared, and the other 40 count as the
        // next connection's. The max keeps the unsigned subtraction below from wrapping.
        const std::size_t end = rxEnds_.empty() ? sktData_.size() : std::max(rxRead_, rxEnds_.front());
        const std::size_t n = std::min(end - rxRead_, kParseStepBytes);
        bytes.assign(sktData_.begin() + static_cast<std::ptrdiff_t>(rxRead_),
                     sktData_.begin() + static_cast<std::ptrdiff_t>(rxRead_ + n));
        rxRead_ += n;
        if (!rxEnds_.empty() && rxRead_ >= rxEnds_.front()) {
          connectionEnds = true;
          rxEnds_.erase(rxEnds_.begin());
        }
        // True only if no end is pending or just reached, so the bytes belong to the connection
        // that is open now.
        present = rxEnds_.empty() && !connectionEnds;
        connection = dataInConnection_;
        if (rxRead_ == sktData_.size()) {
          // The ends are positions in sktData_ and must shrink with it. For a connection that
          // closed without sending, an end at 100 becomes 0 when 100 bytes are cleared, and the
          // next step still handles it.
          for (auto& e : rxEnds_) e -= std::min(e, rxRead_);
          sktData_.clear();
          rxRead_ = 0;
        } else if (rxRead_ >= kReceiveHoldBytes) {
          sktData_.erase(sktData_.begin(), sktData_.begin() + static_cast<std::ptrdiff_t>(rxRead_));
          for (auto& e : rxEnds_) e -= std::min(e, rxRead_);
          rxRead_ = 0;
        }
        // Reading resumes at half the bound that paused it, so the source is not stopped and
        // released on every small change.
        if (sktDataIn_ && sktDataIn_->mc().receivingHeld() && sktData_.size() - rxRead_ <= kReceiveHoldBytes / 2)
          sktDataIn_->holdReceiving(false);
      }
      // An end without bytes goes on, because the source's departure still has to be handled.
      if (bytes.empty() && !connectionEnds) return;
      const long long before = frames_.load();
      if (!bytes.empty()) parseData(bytes);
      // Frames of the connection present when they were taken keep it from giving way.
      if (present && frames_.load() > before) {
        std::lock_guard lock(rxMutex_);
        // Another peer may have connected while the bytes were parsed; the number check keeps old
        // frames from refreshing its idle time.
        if (dataInConnection_ == connection) lastFrameAt_ = std::chrono::steady_clock::now();
      }
      if (connectionEnds) {
        sourceEnded();
        // The next connection starts afresh: no remnant, and no source kind until its
        // greeting names one.
        parser_.clear();
        resetSourceKind();
      }
    }
  } catch (...) {
    failed("NimbrelRealTime.checkDataReady");
  }
}

void RealTimeHandler::parseData(std::span<const std::uint8_t> bytes) {
  try {
    const bool diagnostics = diagOn();
    if (diagnostics) diag(formatInt(static_cast<long long>(bytes.size())) + " bytes received");
    // Frames are handled inside feed(), in order of arrival. The value the handler returns goes
    // back to the parser as a length correction; only an event message can give one other than 0.
    const auto counts = parser_.feed(bytes, [this](const LiveFrame& f) -> long long {
      noteFrame(f);
      if (f.type == kHeadsetDataFrame || f.type == kCHUDataFrame) {
        // Packets before the data start are passed on but not counted.
        if (startPressed_) ++totalDataPackets_;
        handleDataPacket(f.type, f.payload);
        return 0;
      }
      if (f.type == kEventFrame) return handleMessage(f.payload);
      return 0;
    });
    frames_ += counts.frames;
    if (diagnostics) diag(formatInt(counts.dataPackets) + "," + formatInt(totalDataPackets_) + "  data packets\n");
  } catch (...) {
    failed("NimbrelRealTime.parseData");
  }
}

// Acts on one event message and returns the correction for the parser: 0 except for the greeting
// that switches the source kind to KVO. A failure is reported and also gives 0, so parsing goes
// on.
long long RealTimeHandler::handleMessage(std::span<const std::uint8_t> payload) {
  try {
    const auto m = parseEventMessage(payload);
    if (!m) {
      countDrop(&Drops::badEvents, "an event message under 8 bytes was ignored");
      fault(kShortEvent, static_cast<long long>(kFrameHeadBytes + payload.size()), [] {
        return std::string("Data In: the source sent event messages shorter than 8 bytes; they were dropped");
      });
      return 0;
    }
    long long correction = 0;
    const auto label = [&](const char* text) {
      if (diagOn()) diag(text);
    };
    switch (m->id) {
      case kGreetingEvent: {
        tprint("Greeting " + boundedText(m->text));
        label("Greeting ");
        {
          std::lock_guard lock(sourceMutex_);
          // Only the change to KVO gives -4. A repeated KVO greeting finds source_ already set and
          // returns 0, because the parser is in that mode by then.
          if (m->text.rfind("KVO", 0) == 0 && source_ != "KVO") {
            source_ = "KVO";
            parser_.kvo = true;
            correction = -4;
          }
          spip_->set("sktSource", source_);
        }
        // After the source block, so sourceMutex_ is not held during the reset. A greeting ends a
        // run in progress just as a stop does.
        deInit("Greeting");
        break;
      }
      case kDataStartEvent:
        tprint("Data Start");
        label("Data start ");
        startPressed_ = 1;
        // Adds one step towards the 2 that run() waits for; a data start alone does not reach it
        // from 0.
        ++okToStartItUp_;
        break;
      case kDataStopEvent:
        tprint("Data Stop");
        label("Data stop ");
        deInit("Data Stop");
        break;
      case kImpedanceOnEvent:
        label("Impedance ON ");
        break;
      case kImpedanceOffEvent:
        label("Impedance OFF ");
        break;
      case kRecordStartEvent:
        tprint("Record Start");
        label("Record start ");
        deInit("Record Start");
        break;
      case kRecordStopEvent:
        tprint("Record Stop");
        label("Record stop ");
        deInit("Record Stop");
        break;
      case kAlarmEvent:
        label("Alarm ");
        break;
      case kMontageEvent:
        tprint("Montage message");
        parseMontageMessage(m->text, m->node);
        break;
      case kSampleFreqEvent:
        tprint("sample frequency message");
        parseSampleFreqMessage(m->text, m->node);
        break;
      case kQuietEvent:
        break;
      default:
        label("Unknown message type ");
        break;
    }
    // The owner hears of the event after it has taken effect here. Its exceptions are swallowed so
    // that the correction still reaches the parser.
    try {
      parent_.streamEvent(m->id, m->text);
    } catch (...) {
    }
    return correction;
  } catch (...) {
    failed("NimbrelRealTime.handleMessage");
    return 0;
  }
}

void RealTimeHandler::sktConnectionStarted(const std::string& dev, PeerId peer) {
  try {
    if (dev == kDataIn) {
      std::lock_guard lock(rxMutex_);
      // The new number tells frames of this connection from those of an earlier one. The time is
      // set as well, so a newcomer has the full idle limit before its first frame.
      ++dataInConnection_;
      lastFrameAt_ = std::chrono::steady_clock::now();
    }
    tprint(dev + " socket opened");
    if (dev != kResults || !sktClassOut_) return;
    // In one piece under the send lock, so the greeting, the kept frames and the names
    // frame reach the newcomer before any new result frame.
    std::lock_guard lock(sendMutex_);
    sendGreeting(peer);
  } catch (...) {
    failed("NimbrelRealTime.sktConnectionStarted");
  }
}

void RealTimeHandler::sktConnectionEnded(const std::string& dev, PeerId peer) {
  if (dev == kResults) stream_->clientGone(clientOf(peer));
  tprint(dev + " socket closed");
  if (dev != kDataIn) return;
  // Its whole frames are still parsed; what it left incomplete belongs to no later one.
  {
    std::lock_guard lock(rxMutex_);
    // Marks the end as a position in the buffer instead of clearing it; checkDataReady() parses up
    // to there and only then resets the parser. Several ends can wait, oldest first.
    rxEnds_.push_back(sktData_.size());
    sktDataRdy_ = true;
  }
  rxCv_.notify_all();
}

// Decides whether a waiting peer may replace the current source: yes once no complete frame has
// come for idlePeerLimit_, unless the silence is due to this service.
bool RealTimeHandler::dataInGivesWay() {
  const bool full = parseWaits_.load();
  {
    std::lock_guard lock(rxMutex_);
    if (std::chrono::steady_clock::now() - lastFrameAt_ < idlePeerLimit_) return false;
    // A source held back because the service does not keep up is not idle: its bytes
    // wait for room in the holding buffer, or are not read at all.
    if ((full && sktData_.size() > rxRead_) || (sktDataIn_ && sktDataIn_->mc().receivingHeld())) return false;
  }
  if (diagOn()) diag("Data In: the source sent no complete frame for too long; a new peer takes its place");
  return true;
}

// Goes back to the default kind in all three places that hold it: source_, the parser's mode and
// the dictionary. Changing one alone would make the next greeting's correction wrong.
void RealTimeHandler::resetSourceKind() {
  std::lock_guard lock(sourceMutex_);
  source_ = "Relvanter";
  parser_.kvo = false;
  spip_->set("sktSource", source_);
}

void RealTimeHandler::setFinishStallLimit(std::chrono::steady_clock::duration limit) {
  finishStallLimit_ = limit.count();
}

void RealTimeHandler::setIdlePeerLimit(std::chrono::steady_clock::duration limit) {
  std::lock_guard lock(rxMutex_);
  idlePeerLimit_ = limit;
}

void RealTimeHandler::setPeerLiveness(const PeerLiveness& l) {
  // Endpoints are absent when the settings were refused, so each pointer is tested.
  for (SocketConnection* s : {sktDataIn_.get(), sktClassOut_.get()})
    if (s) s->setPeerLiveness(l);
}

// ---- reports ----------------------------------------------------------------------------------------

void RealTimeHandler::tprint(const std::string& text) noexcept { say(text, false); }

void RealTimeHandler::say(const std::string& text, bool alert) noexcept {
  try {
    // Held until show() has returned, so two threads cannot swap the order of their lines. The
    // folder may give back no line, or several, for one text.
    std::lock_guard lock(statusMutex_);
    show(folder_.add(text, StatusFolder::Clock::now(), alert));
  } catch (...) {
  }
}

void RealTimeHandler::foldDue() noexcept {
  try {
    std::lock_guard lock(statusMutex_);
    show(folder_.due(StatusFolder::Clock::now()));
  } catch (...) {
  }
}

// Gives out what the folder still holds without waiting for its time; teardown() needs it because
// foldDue() is no longer called by then.
void RealTimeHandler::foldFlush() noexcept {
  try {
    std::lock_guard lock(statusMutex_);
    show(folder_.flush());
  } catch (...) {
  }
}

// Under statusMutex_, so lines reach the owner in the folder's order.
void RealTimeHandler::show(const std::vector<StatusFolder::Line>& lines) noexcept {
  for (const auto& l : lines) {
    try {
      parent_.addStatusLine(l.text);
    } catch (...) {
      // a failed list insertion is ignored
    }
    if (!l.alert) continue;
    try {
      parent_.malformedTraffic(l.text);
    } catch (...) {
    }
  }
}

void RealTimeHandler::endpointFailed(const std::string& text) noexcept {
  tprint(text);
  bool taken = false;
  try {
    taken = parent_.endpointFailed(text);
  } catch (...) {
  }
  // An owner that does not take the failure, or throws while being told, makes it a crash.
  if (!taken) crashed("SocketMakeConnection\n" + text);
}

void RealTimeHandler::crashed(const std::string& label) noexcept {
  // Only the first crash is passed on; later ones, often consequences of the first, end here.
  if (!hasntCrashed_.exchange(false)) return;
  try {
    parent_.crashed(label);
  } catch (...) {
  }
}

// To be called from inside a catch block, since the text comes from the exception being handled.
// If building that text fails, the label alone is reported.
void RealTimeHandler::failed(const std::string& label) noexcept {
  try {
    crashed(label + "\n" + describeCurrentFailure());
  } catch (...) {
    crashed(label);
  }
}

bool RealTimeHandler::diagOn() const {
  const auto v = spip_->find("writeRealtimeDiagnostic");
  // A missing entry counts as off.
  return v && value::asBool(*v, "writeRealtimeDiagnostic");
}

// A diagnostic file that cannot be written costs its lines, never the service: the
// failure is said with the file and the reason (again only after the file has worked
// since), the lines lost are counted.
void RealTimeHandler::diag(const std::string& text) {
  try {
    appendRealtimeDiagnosticFile(*spip_, text);
    // One line written ends the failing state, so a later failure is announced again.
    diagFailing_ = false;
  } catch (const std::exception& e) {
    {
      // The counts are raised in a block of their own: sayDrop() calls out to the owner and must
      // not do so with dropMutex_ held.
      std::lock_guard lock(dropMutex_);
      ++runDrops_.diagLines;
      ++drops_.diagLines;
    }
    if (!diagFailing_.exchange(true))
      sayDrop(std::string("Real-time diagnostics: ") + e.what() +
              "; the service goes on without its diagnostic lines");
  }
}

void RealTimeHandler::sayDrop(const std::string& text) noexcept {
  tprint(text);
  try {
    parent_.dropped(text);
  } catch (...) {
  }
}

// What the bounds dropped during the run that ends, with the counts and the bounds; once
// per run, and only when something was dropped.
void RealTimeHandler::sayDrops() noexcept {
  Drops d;
  {
    std::lock_guard lock(dropMutex_);
    // Copied and cleared under one lock, so a drop counted meanwhile falls to the next run and is
    // neither lost nor told twice.
    d = runDrops_;
    runDrops_ = {};
  }
  const auto n = [](long long v) { return formatInt(v); };
  if (d.heldPackets)
    sayDrop("Live run: " + n(d.heldPackets) + " data packets held before the run could start were dropped at the "
            "holding buffer's bound of " + n(static_cast<long long>(maxHeldBytes_.load())) + " bytes");
  if (d.queuedFrames)
    sayDrop("Live run: " + n(d.queuedFrames) + " results no client took were dropped at the bound of " +
            n(static_cast<long long>(resultsBound_.load())) + " frames kept for the next results client");
  if (d.unparsedBytes)
    sayDrop("Live run: " + n(d.unparsedBytes) + " received chunks were dropped at the receive buffer's bound of " +
            n(static_cast<long long>(kMaxUnparsedBytes)) + " bytes");
  if (d.diagLines)
    sayDrop("Live run: " + n(d.diagLines) + " diagnostic lines could not be written to " +
            inQuotes(spip_->getString("rtDiagFilename")));
}

void RealTimeHandler::setResultsBound(std::size_t frames) {
  // The bound is kept twice: the stream enforces its own copy, and this one supplies the number
  // for the messages.
  resultsBound_ = frames;
  stream_->setMaxKept(frames);
}

// The member pointer picks the counter, which is raised both in the lifetime totals and in those
// of the current run.
void RealTimeHandler::countDrop(long long Drops::*what, const std::string& why) {
  long long n = 0;
  {
    std::lock_guard lock(dropMutex_);
    // The new total is read under the lock, so two threads cannot get the same number. Lines then
    // appear at 1, 256, 512 and so on.
    n = ++(drops_.*what);
    ++(runDrops_.*what);
  }
  // The first drop of a kind and then one line per 256.
  if ((n == 1 || n % 256 == 0) && diagOn()) diag(why + " (" + formatInt(n) + " so far)");
}

// ---- facts ------------------------------------------------------------------------------------------

int RealTimeHandler::dataInPort(std::chrono::milliseconds deadline) {
  // Gives 0 for an endpoint that is absent or connects as a client, as neither listens on a port.
  return sktDataIn_ && sktDataIn_->mode == "server" ? sktDataIn_->waitListening(deadline) : 0;
}

int RealTimeHandler::resultsPort(std::chrono::milliseconds deadline) {
  return sktClassOut_ && sktClassOut_->mode == "server" ? sktClassOut_->waitListening(deadline) : 0;
}

// No value means that a listening endpoint has not settled yet and the caller should ask again; an
// empty list means no problem was found. Refused settings are answered at once, as nothing was
// opened.
std::optional<std::vector<std::string>> RealTimeHandler::openProblems() const {
  if (!settingsProblems_.empty()) return settingsProblems_;
  std::vector<std::string> out;
  for (const SocketConnection* s : {sktDataIn_.get(), sktClassOut_.get()}) {
    if (!s || s->mode != "server") continue;
    if (!s->listenSettled()) return std::nullopt;
    if (std::string why = s->listenFailure(); !why.empty()) out.push_back(std::move(why));
  }
  return out;
}

std::string RealTimeHandler::source() const {
  std::lock_guard lock(sourceMutex_);
  return source_;
}

std::uint32_t RealTimeHandler::nextPacketNumber() const { return stream_->nextPacketNumber(); }

void RealTimeHandler::setNextPacketNumber(std::uint32_t n) { stream_->setNextPacketNumber(n); }

std::size_t RealTimeHandler::keptFrames() const { return stream_->keptFrames(); }

void RealTimeHandler::setHoldingBound(std::size_t bytes) { maxHeldBytes_ = bytes; }

std::size_t RealTimeHandler::peakHeldBytes() const {
  std::lock_guard lock(tLock_);
  return peakHeld_;
}

bool RealTimeHandler::holdingData() const {
  std::lock_guard lock(tLock_);
  // Both conditions count: packets held while no hand-over is going on do not make this true.
  return handingOver_ && !holdingBuff_.empty();
}

bool RealTimeHandler::startDue() const {
  // The full condition for a start: count, montage and sampling rate, with no classifier started
  // yet. heldBack() uses it to recognise a start that is about to happen.
  return okToStartItUp_ == 2 && montageReceived_ && sampFreqReceived_ && !classifierStarted_;
}

bool RealTimeHandler::heldBack() const {
  const bool due = startDue();
  std::lock_guard lock(tLock_);
  // A full buffer stops the parsing only if a hand-over is running or due and will empty it.
  // Stopping in other cases could block for good, because the messages that allow the start would
  // stay unread behind the data.
  return (handingOver_ || due) && heldBytes_ >= maxHeldBytes_.load();
}

RealTimeHandler::Drops RealTimeHandler::drops() const {
  std::lock_guard lock(dropMutex_);
  return drops_;
}

}  // namespace nimbrel
