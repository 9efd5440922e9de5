#include "realtime/RealTimeHandler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <random>

#include "config/bytes.h"
#include "config/failureText.h"
#include "config/getParams.h"
#include "config/numtext.h"
#include "config/runLogText.h"
#include "config/sharedFiles.h"
#include "config/textUtil.h"
#include "preprocessing/featureNames.h"
#include "recordings/RelvantSocket.h"

namespace nimbrel {
namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + items[i];
  return s;
}

bool holds(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A results client as the stream names it: its slot and the slot's generation.
std::uint64_t clientOf(PeerId p) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.slot)) << 32) | p.generation;
}
PeerId peerOf(std::uint64_t client) {
  return PeerId{static_cast<int>(client >> 32), static_cast<unsigned>(client & 0xFFFFFFFFu)};
}

double freshKey() {
  static std::mutex m;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(m);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// ---- the standard workers --------------------------------------------------------------------

class StandardPreprocessing : public LivePreprocessing {
 public:
  StandardPreprocessing(PreprocessorHandlerOwner& owner, std::shared_ptr<ParamDict> copy)
      : h_(owner, std::move(copy)) {}
  void start() override { h_.start(); }
  void sendKillSignal() override { h_.sendKillSignal(); }
  void join() override { h_.join(); }
  bool appendPacket(const std::string& node, std::vector<std::uint8_t> packet) override {
    auto it = h_.qf.find(node);
    if (it == h_.qf.end()) return false;
    auto* reader = dynamic_cast<RelvantSocket*>(it->second.get());
    if (!reader) return false;
    reader->appendPacket(std::move(packet));
    return true;
  }
  bool offerPacket(const std::string& node, std::vector<std::uint8_t>& packet) override {
    auto it = h_.qf.find(node);
    auto* reader = it == h_.qf.end() ? nullptr : dynamic_cast<RelvantSocket*>(it->second.get());
    return reader ? reader->offerPacket(packet) : true;
  }
  void endOfInput() override { h_.endOfInput(); }
  bool ended() const override { return h_.hasEnded(); }

 private:
  PreprocessorHandler h_;
};

class StandardClassification : public LiveClassification {
 public:
  // The output file is made only once the models are known to fit the stream's columns
  // (`columnNames`), so a refused start writes nothing.
  // A file that cannot be created is said once; the run classifies without it.
  StandardClassification(ClassifierOwner& owner, std::shared_ptr<ParamDict> spip, const std::optional<std::string>& stem,
                         const std::vector<std::string>& columnNames, const OutputSinkOpener& opener)
      : c_(std::move(spip)) {
    if (const auto wrong = c_.featureNamesProblem(columnNames, "The stream"))
      throw LiveStartRefused("Live start refused: " + *wrong);
    if (opener) c_.setOutputOpener(opener);
    try {
      c_.openLogfile(stem, OutputWriting::rowByRow);
    } catch (const OutputFileError& e) {
      owner.outputFailed(e.what());
    }
    c_.setupRealTime(owner);
  }
  void start() override { c_.start(); }
  void appendEV(std::span<const double> ev, double timestamp) override { c_.appendEV(ev, timestamp); }
  void sendKillSignal() override { c_.sendKillSignal(); }
  void join() override { c_.join(); }
  bool issueWarning() const override { return c_.issueWarning; }
  std::map<std::string, std::vector<std::string>> modelTypes() const override { return c_.modelTypes; }
  void endOfInput() override { c_.endOfInput(); }
  bool ended() const override { return c_.hasEnded(); }

 private:
  Classifier c_;
};

// The channels that decide a layout's columns: every typed channel but the ECG ones (the
// second node's block has the same columns whatever its montage), without "Time (s)"
// and "NU_" entries, sorted.
std::vector<std::string> columnChannels(const std::vector<std::string>& typed) {
  std::vector<std::string> out;
  for (const auto& t : typed) {
    const std::string n(trim(t));
    if (n.empty() || n == "Time (s)" || n.rfind("NU_", 0) == 0 || n.rfind("ECG_", 0) == 0) continue;
    out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

class StandardWorkers : public LiveWorkers {
 public:
  explicit StandardWorkers(OutputSinkOpener opener) : opener_(std::move(opener)) {}
  std::unique_ptr<LivePreprocessing> preprocessor(PreprocessorHandlerOwner& owner,
                                                  std::shared_ptr<ParamDict> copy) override {
    return std::make_unique<StandardPreprocessing>(owner, std::move(copy));
  }
  std::unique_ptr<LiveClassification> classifier(ClassifierOwner& owner, std::shared_ptr<ParamDict> spip,
                                                 const std::optional<std::string>& stem) override {
    // A model classifies only epoch vectors of the channels it was trained on.
    std::vector<std::string> live;
    if (const auto mont = spip->find("socketMontages"))
      if (const auto* rec = std::get_if<RecordPtr>(&*mont); rec && *rec)
        for (const auto& [node, names] : (*rec)->fields)
          if (const auto* list = std::get_if<std::vector<std::string>>(&names))
            live.insert(live.end(), list->begin(), list->end());
    const auto given = columnChannels(live);
    const std::string modelDir = spip->getString("modelDir");
    for (const auto& entry : spip->getStringList("modalities")) {
      std::optional<std::string> montage;
      try {
        montage = getModelMontage(Classifier::modelFolder(entry, modelDir));
      } catch (const std::exception&) {
        // an unreadable "model files.txt" is the loader's to report
      }
      if (!montage) continue;
      const auto needed = columnChannels(splitMontage(std::string(trim(*montage))));
      if (!needed.empty() && needed != given)
        throw LiveStartRefused("Live start refused: the stream's montage does not fit model " + inQuotes(entry) +
                               ": the model needs the columns " + joined(needed) + ", the stream gives " +
                               (given.empty() ? std::string("none") : joined(given)));
    }
    // The names of the live layout's columns, as preprocessing writes them.
    std::vector<std::string> headMontage;
    if (const auto mont = spip->find("socketMontages"))
      if (const auto* rec = std::get_if<RecordPtr>(&*mont); rec && *rec)
        if (const auto head = (*rec)->fields.find("HEAD"); head != (*rec)->fields.end())
          if (const auto* list = std::get_if<std::vector<std::string>>(&head->second)) headMontage = *list;
    const std::vector<std::string> columnNames = featureNameList(featureNameSettings(*spip, headMontage));
    try {
      return std::make_unique<StandardClassification>(owner, std::move(spip), stem, columnNames, opener_);
    } catch (const ModelLoadError& e) {
      throw LiveStartRefused(std::string("Live start refused: ") + e.what());
    }
  }

 private:
  OutputSinkOpener opener_;
};

}  // namespace

std::unique_ptr<LiveWorkers> makeStandardLiveWorkers(OutputSinkOpener opener) {
  return std::make_unique<StandardWorkers>(std::move(opener));
}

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
    if (!n || *n < 0 || *n > 65535)
      problems.push_back(setting(endpoint + "Port") + " is " + inQuotes(port) + "; give a port from 0 to 65535");
    if (trim(ip.get(s, endpoint + "Addr")).empty())
      problems.push_back(setting(endpoint + "Addr") +
                         " is empty; give the address to listen on or to connect to, such as 127.0.0.1");
  }
  return problems;
}

// What the workers of one run report, tagged with the run's number.
class RealTimeHandler::RunLink : public PreprocessorHandlerOwner, public ClassifierOwner {
 public:
  RunLink(RealTimeHandler& h, unsigned id) : h_(h), id_(id) {}
  void ppdEpochVector(double timestamp, std::span<const double> vector) override {
    h_.ppdEpochVector(id_, timestamp, vector);
  }
  void newClassificationResults(const ClassificationResults& results) override {
    h_.newClassificationResults(id_, results);
  }
  void crashed(const std::string& label) override { h_.crashed(label + "\n" + describeCurrentFailure()); }
  void tprint(const std::string& text) override { h_.tprint(text); }
  void outputFailed(const std::string& text) override { h_.classificationOutputFailed(text); }
  void ExecuteCommand(const std::vector<std::string>& command) override {
    try {
      h_.parent_.ExecuteCommand(command);
    } catch (...) {
    }
  }
  void registerThread(double key, ReadZFile&, const std::string& label) override {
    try {
      h_.parent_.registerThread(key, label);
    } catch (...) {
    }
  }

 private:
  RealTimeHandler& h_;
  const unsigned id_;
};

struct RealTimeHandler::LiveRun {
  unsigned id = 0;
  std::unique_ptr<RunLink> link;
  std::unique_ptr<LivePreprocessing> pph;
  std::unique_ptr<LiveClassification> cl;

  // startItUp sets pph and cl under both this lock and the handler's runMutex_, so
  // either lock makes reading them safe. The signals go out with no lock held: a worker
  // may still report from inside them.
  std::mutex m;
  void setWorkers(std::mutex& runMutex, std::unique_ptr<LivePreprocessing> p, std::unique_ptr<LiveClassification> c) {
    std::scoped_lock lock(runMutex, m);
    if (p) pph = std::move(p);
    if (c) cl = std::move(c);
  }
  std::pair<LivePreprocessing*, LiveClassification*> workers() {
    std::lock_guard lock(m);
    return {pph.get(), cl.get()};
  }
  void sendKillSignals() {
    const auto [p, c] = workers();
    if (p) p->sendKillSignal();
    if (c) c->sendKillSignal();
  }
  void join() {
    if (pph) pph->join();
    if (cl) cl->join();
  }
};

// The endpoints' callbacks, and the results stream's way out through the results endpoint.
class RealTimeHandler::SocketLink : public SocketOwner, public ResultsSink {
 public:
  explicit SocketLink(RealTimeHandler& h) : h_(h) {}
  void parseSktData(int, std::span<const std::uint8_t> bytes, const std::string& dev) override {
    h_.parseSktData(bytes, dev);
  }
  void sktConnectionStarted(const std::string& dev, PeerId peer) override { h_.sktConnectionStarted(dev, peer); }
  void sktConnectionEnded(const std::string& dev, PeerId peer) override { h_.sktConnectionEnded(dev, peer); }
  bool sktPeerGivesWay(int, const std::string& dev) override { return dev == kDataIn && h_.dataInGivesWay(); }
  void sktDelivered(PeerId peer, std::uint64_t mark, const std::string& dev) override {
    if (dev == kResults) h_.stream_->taken(clientOf(peer), mark);
  }
  void write(std::uint64_t client, std::shared_ptr<const std::vector<std::uint8_t>> frame,
             std::uint64_t mark) override {
    if (h_.sktClassOut_) h_.sktClassOut_->sendTo(peerOf(client), std::move(frame), mark);
  }
  // A second source is told why it is refused, in an error frame.
  std::vector<std::uint8_t> sktRefusalMessage(const std::string& dev) override {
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
  if (!spip_) throw std::invalid_argument("the real-time handler needs the parameter dictionary");
  deInit();
  parser_.onSkip = [this](std::size_t n) {
    fault(kUnframed, static_cast<long long>(n), [&] {
      return std::string("Data In: the source sent bytes that start no valid frame, the first of them ") +
             (lastFrame_.empty() ? std::string("before any frame") : "after " + lastFrame_) + "; " +
             formatInt(static_cast<long long>(n)) + " bytes dropped";
    });
  };
  socketLink_ = std::make_unique<SocketLink>(*this);
  stream_ = std::make_unique<ResultsStream>(*socketLink_, [this] {
    countDrop(&Drops::queuedFrames, "the frames kept for the next results client reached their bound of " +
                                        formatInt(static_cast<long long>(kMaxQueuedFrames)) +
                                        "; the oldest kept result was dropped");
  });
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
  if (started_.exchange(true)) return;
  thread_ = std::thread([this] { run(); });
}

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
        sktDataRdy_ = false;
      }
      checkDataReady();
      if (okToStartItUp_ == 2) {
        startItUp();
        okToStartItUp_ = 0;
      }
      bool pending = false;
      {
        std::lock_guard lock(tLock_);
        pending = handingOver_;
      }
      if (pending) handOver();
      foldDue();
      settled_ = frames_.load();
      ++passes_;
      std::unique_lock lock(rxMutex_);
      // Held packets waiting for room in the readers are offered again soon.
      rxCv_.wait_for(lock, std::chrono::duration<double>(pending ? kHandOverSeconds : kWaitSeconds),
                     [this] { return sktDataRdy_ || done_; });
    }
  } catch (...) {
    failed("NimbrelRealTime.run");
  }
  try {
    teardown();
  } catch (...) {
    failed("NimbrelRealTime.run");
  }
  ended_ = true;
}

void RealTimeHandler::kill() {
  if (!killed_.exchange(true)) {
    done_ = true;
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
      std::lock_guard lock(runMutex_);
      current = run_;
    }
    if (current) current->sendKillSignals();
    classifierStarted_ = false;
  }
  if (thread_.joinable()) {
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
  if (tornDown_.exchange(true)) return;
  if (sktClassOut_) {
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
    runId_++;
    last = std::move(run_);
  }
  retire(std::move(last));
  {
    std::lock_guard lock(runMutex_);
    reaperStop_ = true;
  }
  reapCv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  // Again here: a start may have raced with kill().
  if (everStarted_) spip_->set("modelTypes", iniModelTypes_);
  foldFlush();
  const Drops d = drops();
  if (diagOn() && (d.heldPackets || d.queuedFrames || d.unparsedBytes || d.badEvents))
    diag("Dropped by the bounds: " + formatInt(d.heldPackets) + " held packets, " + formatInt(d.queuedFrames) +
         " queued frames, " + formatInt(d.unparsedBytes) + " received chunks, " + formatInt(d.badEvents) +
         " short event messages");
}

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
    reapCv_.wait(lock, [this] { return reaperStop_ || !retired_.empty(); });
    std::vector<std::shared_ptr<LiveRun>> runs;
    runs.swap(retired_);
    if (runs.empty() && reaperStop_) return;
    lock.unlock();
    for (auto& r : runs) {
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
  if (cause) {
    // A start that this pass allowed goes ahead first: a burst that brings the data
    // start, its data and the stop in one read still has its epochs classified.
    if (okToStartItUp_ == 2) startItUp();
    finishRun(cause);
  }
  std::shared_ptr<LiveRun> ended;
  {
    // The number first: whatever the run still reports from here on is ignored.
    std::lock_guard lock(runMutex_);
    runId_++;
    ended = std::move(run_);
  }
  retire(std::move(ended));
  forgetPacketTimes();
  nodeTypes_ = spip_->getStringList("nodeTypes");
  montages_.clear();
  montageReceived_ = sampFreqReceived_ = false;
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
  std::lock_guard lock(sendMutex_);
  averager_.restart();
}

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

// ---- receiving and parsing ------------------------------------------------------------------------

void RealTimeHandler::parseSktData(std::span<const std::uint8_t> bytes, const std::string& dev) {
  try {
    if (dev != kDataIn) return;  // bytes from result clients are ignored
    bool dropped = false;
    {
      std::lock_guard lock(rxMutex_);
      if (sktData_.size() + bytes.size() > kMaxUnparsedBytes)
        dropped = true;
      else
        sktData_.insert(sktData_.end(), bytes.begin(), bytes.end());
      sktDataRdy_ = true;
    }
    rxCv_.notify_all();
    if (dropped) countDrop(&Drops::unparsedBytes, "the receive buffer is full; bytes dropped");
  } catch (...) {
    failed("NimbrelRealTime.parseSktData");
  }
}

void RealTimeHandler::checkDataReady() {
  try {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> ends;
    for (;;) {
      unsigned connection = 0;
      {
        std::lock_guard lock(rxMutex_);
        bytes.swap(sktData_);
        sktData_.clear();
        ends.swap(rxEnds_);
        rxEnds_.clear();
        connection = dataInConnection_;
      }
      if (bytes.empty() && ends.empty()) return;
      const std::span<const std::uint8_t> all(bytes);
      std::size_t from = 0;
      for (const std::size_t end : ends) {
        if (end > from) parseData(all.subspan(from, end - from));
        sourceEnded();
        // The next connection starts afresh: no remnant, and no source kind until its
        // greeting names one.
        parser_.clear();
        resetSourceKind();
        from = end;
      }
      // The bytes after the last end belong to the connection present when they were taken.
      const long long before = frames_.load();
      if (from < all.size()) parseData(all.subspan(from));
      if (frames_.load() > before) {
        std::lock_guard lock(rxMutex_);
        if (dataInConnection_ == connection) lastFrameAt_ = std::chrono::steady_clock::now();
      }
      bytes.clear();
      ends.clear();
    }
  } catch (...) {
    failed("NimbrelRealTime.checkDataReady");
  }
}

void RealTimeHandler::parseData(std::span<const std::uint8_t> bytes) {
  try {
    const bool diagnostics = diagOn();
    if (diagnostics) diag(formatInt(static_cast<long long>(bytes.size())) + " bytes received");
    const auto counts = parser_.feed(bytes, [this](const LiveFrame& f) -> long long {
      noteFrame(f);
      if (f.type == kHeadsetDataFrame || f.type == kCHUDataFrame) {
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

void RealTimeHandler::handleDataPacket(std::uint8_t type, std::span<const std::uint8_t> payload) {
  const std::string node = type == kHeadsetDataFrame ? "HEAD" : "CHU";
  if (!holds(nodeTypes_, node)) return;
  checkDataPacket(node, payload);
  std::unique_lock lock(tLock_);
  const auto hold = [&](std::vector<std::uint8_t> packet) {
    const std::size_t cost = packet.size() + kHeldPacketOverhead;
    if (heldBytes_ + cost > kMaxHeldBytes) {
      lock.unlock();
      countDrop(&Drops::heldPackets, "the holding buffer is full; a data packet was dropped");
      lock.lock();
      return;
    }
    heldBytes_ += cost;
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
          if (m->text.rfind("KVO", 0) == 0 && source_ != "KVO") {
            source_ = "KVO";
            parser_.kvo = true;
            correction = -4;
          }
          spip_->set("sktSource", source_);
        }
        deInit("Greeting");
        break;
      }
      case kDataStartEvent:
        tprint("Data Start");
        label("Data start ");
        startPressed_ = 1;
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

void RealTimeHandler::parseMontageMessage(const std::string& text, std::uint32_t nodeId) {
  const std::string node = liveNodeType(nodeId);
  if (node.empty()) return;
  DefaultOrders orders;
  for (const auto& type : spip_->getStringList("possibleDataTypes"))
    orders.emplace_back(type, spip_->getStringList("default" + type + "ChOrder"));
  auto parsed = parseMontageText(text, orders);
  if (const auto* why = std::get_if<std::string>(&parsed)) {
    const std::string line = "Montage Message " + node + " refused: " + *why;
    tprint(line);
    if (diagOn()) diag(line);
    return;
  }
  montageReceived_ = true;
  {
    // A running live run gets no more data until a reset.
    std::lock_guard lock(tLock_);
    initComplete_ = false;
    handingOver_ = false;
  }
  montages_[node] = std::get<SocketMontage>(std::move(parsed));
  nodeTypes_.clear();
  for (const char* n : {"HEAD", "CHU"})
    if (montages_.count(n)) nodeTypes_.push_back(n);
  modelTypes_ = liveModelTypes(montages_.count("HEAD") != 0, montages_.count("CHU") != 0, sourceModelTypes());
  // A layout record of its own: workers of an earlier run keep theirs.
  const auto head = montages_.find("HEAD");
  buildEpochVectorLayout(*spip_, head == montages_.end() ? std::vector<std::string>{} : head->second.typed, ip_);
  if (diagOn())
    diag("Montage Message " + node + ": " + text + "\n  " + joined(montages_[node].typed) + "\n  " +
         "Model Types: " + joined(modelTypes_));
}

void RealTimeHandler::parseSampleFreqMessage(const std::string& text, std::uint32_t) {
  const auto s = parseSampleFreqText(text);
  if (!s) {
    const std::string line = "Sample frequency message refused: " + inQuotes(text);
    tprint(line);
    if (diagOn()) diag(line);
    return;
  }
  sampFreqReceived_ = true;
  for (const char* node : {"HEAD", "CHU"}) {
    spip_->updateRecord(node, [&](RecordPtr rec) { return rec->with("SampleFreq", s->rate); });
    spip_->set("SampleFreq", s->rate);
    if (diagOn()) diag(std::string("Sample Frequency ") + node + ": " + s->rateText + ", " + s->mainsText);
    spip_->set("MainsFreq", s->mainsFreq);
  }
}

std::vector<std::string> RealTimeHandler::sourceModelTypes() const {
  return everStarted_ ? iniModelTypes_ : spip_->getStringList("modelTypes");
}

// ---- starting a live run -------------------------------------------------------------------------

void RealTimeHandler::startItUp() {
  std::shared_ptr<LiveRun> liveRun;
  try {
    if (classifierStarted_ || !montageReceived_ || !sampFreqReceived_) return;
    if (modelTypes_ == std::vector<std::string>{"invalid"}) {
      tprint("Live start refused: no head-set montage message has arrived");
      return;
    }
    classifierStarted_ = true;
    if (!everStarted_) {
      iniModelTypes_ = spip_->getStringList("modelTypes");
      everStarted_ = true;
    }
    spip_->set("modelTypes", modelTypes_);
    spip_->set("newFilename", Value{});
    auto fmt = std::make_shared<Record>();
    auto mont = std::make_shared<Record>();
    for (const auto& [node, m] : montages_) {
      fmt->fields[node] = m.dataFmtStr;
      mont->fields[node] = m.typed;
    }
    spip_->set("dataFmtStr", RecordPtr(fmt));
    spip_->set("socketMontages", RecordPtr(mont));

    runHandedOver_ = 0;
    runVectors_ = 0;
    runResults_ = 0;
    liveRun = std::make_shared<LiveRun>();
    liveRun->id = runId_.load();
    liveRun->link = std::make_unique<RunLink>(*this, liveRun->id);
    {
      std::lock_guard lock(runMutex_);
      run_ = liveRun;
    }

    // Preprocessing, on a shallow copy with the live node list.
    if (diagOn()) diag("Initializing Preprocessor");
    auto copy = std::make_shared<ParamDict>(*spip_);
    copy->set("nodeTypes", nodeTypes_);
    copy->set("floatingData", floatingData_);
    liveRun->setWorkers(runMutex_, workers_->preprocessor(*liveRun->link, copy), nullptr);
    liveRun->pph->start();
    parent_.registerThread(freshKey(), "socket preprocessor");

    // Classifier.
    if (diagOn()) diag("Initializing Classifier");
    spip_->set("modelTypes", modelTypes_);
    std::optional<std::string> stem;
    if (spip_->getBool("writeRealtimeClassificationOutput"))
      stem = localTimeText(std::time(nullptr), "%Y%m%d_%H%M%S") + ".csv";
    {
      auto cl = workers_->classifier(*liveRun->link, spip_, stem);
      cl->start();
      liveRun->setWorkers(runMutex_, nullptr, std::move(cl));  // the preprocessing thread looks for it
    }
    if (liveRun->cl->issueWarning() && holds(modelTypes_, "HEADCHU")) parent_.modelTypeWarning();
    parent_.registerThread(freshKey(), "socket classifier");

    // The names of the values, in frame order.
    const auto loaded = liveRun->cl->modelTypes();
    std::vector<ModelTypesOfModel> names;
    std::size_t nValues = 0;
    for (const auto& entry : spip_->getStringList("modalities")) {
      auto it = loaded.find(entry);
      if (it == loaded.end()) continue;
      names.emplace_back(entry, it->second);
      nValues += 2 * it->second.size();
    }
    {
      std::lock_guard lock(sendMutex_);
      modelNames_ = std::move(names);
      sendModelNames();
      averager_.setup(spip_->getInt("postClassificationAveraging"), nValues);
    }
    ++runsStarted_;

    // Hand over the held packets, in arrival order, as the readers take them.
    {
      std::lock_guard lock(tLock_);
      handingOver_ = true;
    }
    handOver();
  } catch (const LiveStartRefused& e) {
    // The models cannot classify this stream: say why and wait for the next run.
    tprint(e.what());
    if (diagOn()) diag(e.what());
    std::shared_ptr<LiveRun> ended;
    {
      std::lock_guard lock(runMutex_);
      runId_++;
      if (run_ == liveRun) ended = std::move(run_);
    }
    retire(std::move(ended));
    classifierStarted_ = false;
  } catch (...) {
    failed("NimbrelRealTime.startItUp");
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

// ---- epoch vectors and results ------------------------------------------------------------------

void RealTimeHandler::ppdEpochVector(unsigned runId, double timestamp, std::span<const double> vector) {
  std::lock_guard lock(runMutex_);
  if (runId != runId_.load() || !run_ || !run_->cl) return;  // a run that was reset
  run_->cl->appendEV(vector, timestamp);
  lastVectorTime_ = timestamp;
  ++runVectors_;
}

void RealTimeHandler::newClassificationResults(unsigned runId, const ClassificationResults& results) {
  try {
    std::lock_guard lock(sendMutex_);
    // Under the send lock: a reset advances the number before it restarts the averaging
    // under this lock, so a late result never enters the next run.
    if (runId != runId_.load()) return;
    lastResultTime_ = results.timestamp;
    ++runResults_;
    std::vector<double> values;
    for (const auto& [entry, types] : modelNames_) {
      const auto m = results.scores.find(entry);
      for (const auto& type : types) {
        TypeScores s;
        if (m != results.scores.end())
          if (auto t = m->second.find(type); t != m->second.end()) s = t->second;
        values.push_back(s.MVNPDF);
        values.push_back(s.Linearized);
      }
    }
    const auto out = averager_.apply(values);
    // Without a head-set variance block there is no quality of data: send 0 (unusable).
    if (out) sendPacket(kResultsFrame, resultsPayload(results.timestamp, *out, results.QOD.value_or(0.0)));
    if (diagOn()) diag("Sending Classification Results");
  } catch (...) {
    failed("NimbrelRealTime.newClassificationResults");
  }
}

// A run's output file failed: the run and the service go on. Also reported for a run
// that was reset since, for its file is as incomplete.
void RealTimeHandler::classificationOutputFailed(const std::string& text) noexcept {
  const std::string line = text + "; the live run goes on without it";
  tprint(line);
  try {
    if (diagOn()) diag(line);
  } catch (...) {
  }
  try {
    parent_.classificationOutputFailed(text);
  } catch (...) {
  }
}

// ---- sending --------------------------------------------------------------------------------------

void RealTimeHandler::sendPacket(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
  stream_->send(type, payload);
}

void RealTimeHandler::sendModelNames() {
  try {
    sendPacket(kModelNamesFrame, modelNamesPayload(modelNames_));
  } catch (...) {
    failed("NimbrelRealTime.sendModelNames");
  }
}

// The greeting to every client, then the kept frames to the newcomer, then (with
// sendModelNames, once a run is under way) the names frame to every client.
void RealTimeHandler::sendGreeting(PeerId newcomer) {
  try {
    const bool withNames = initComplete_ && spip_->getBool("sendingModelNames");
    const auto names = withNames ? modelNamesPayload(modelNames_) : std::vector<std::uint8_t>{};
    stream_->clientArrived(clientOf(newcomer), greetingPayload(parent_.swRev()),
                           withNames ? std::optional(std::span<const std::uint8_t>(names)) : std::nullopt);
  } catch (...) {
    failed("NimbrelRealTime.sendGreeting");
  }
}

void RealTimeHandler::sendErrorMessage() {
  try {
    {
      std::lock_guard lock(sendMutex_);
      sendPacket(kErrorFrame, errorPayload());
    }
    tprint("Montages are incompatible");
  } catch (...) {
    failed("NimbrelRealTime.sendErrorMessage");
  }
}

void RealTimeHandler::sktConnectionStarted(const std::string& dev, PeerId peer) {
  try {
    if (dev == kDataIn) {
      std::lock_guard lock(rxMutex_);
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
    rxEnds_.push_back(sktData_.size());
    sktDataRdy_ = true;
  }
  rxCv_.notify_all();
}

bool RealTimeHandler::dataInGivesWay() {
  {
    std::lock_guard lock(rxMutex_);
    if (std::chrono::steady_clock::now() - lastFrameAt_ < idlePeerLimit_) return false;
  }
  if (diagOn()) diag("Data In: the source sent no complete frame for too long; a new peer takes its place");
  return true;
}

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
  for (SocketConnection* s : {sktDataIn_.get(), sktClassOut_.get()})
    if (s) s->setPeerLiveness(l);
}

// ---- reports ----------------------------------------------------------------------------------------

void RealTimeHandler::tprint(const std::string& text) noexcept { say(text, false); }

void RealTimeHandler::say(const std::string& text, bool alert) noexcept {
  try {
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
  if (!taken) crashed("SocketMakeConnection\n" + text);
}

// ---- malformed traffic of a data-in connection ---------------------------------------------------

void RealTimeHandler::fault(Fault kind, long long bytes, const std::function<std::string()>& line) {
  FaultCount& f = faults_[kind];
  ++f.count;
  f.bytes += bytes;
  if (f.count > 1) return;
  f.first = line();
  f.namedCount = f.count;
  f.namedBytes = f.bytes;
  say(f.first, true);
  if (diagOn()) diag(f.first);
}

namespace {
std::string eventName(std::uint32_t id) {
  switch (id) {
    case kGreetingEvent: return "a greeting";
    case kDataStartEvent: return "a data start";
    case kDataStopEvent: return "a data stop";
    case kRecordStartEvent: return "a record start";
    case kRecordStopEvent: return "a record stop";
    case kMontageEvent: return "a montage message";
    case kSampleFreqEvent: return "a sample-rate message";
    default: return "an event message";
  }
}
}  // namespace

// The size a data packet of `node` must have, once its montage is known.
std::optional<std::size_t> RealTimeHandler::packetBytes(const std::string& node) const {
  const auto m = montages_.find(node);
  if (m == montages_.end()) return std::nullopt;
  const std::size_t header = parser_.kvo ? RelvantSocket::kKVOHeader : RelvantSocket::kRelvanterHeader;
  return header + 4 * static_cast<std::size_t>(m->second.nSamples);
}

void RealTimeHandler::noteFrame(const LiveFrame& f) {
  const bool data = f.type == kHeadsetDataFrame || f.type == kCHUDataFrame;
  const std::string node = f.type == kHeadsetDataFrame ? "HEAD" : "CHU";
  // A length that covers other frames' starts swallowed them (a data packet of its
  // node's size cannot).
  if (!data || packetBytes(node) != f.payload.size())
    if (const std::size_t starts = frameStartsIn(f.payload)) {
      const long long bytes = static_cast<long long>(kFrameHeadBytes + f.payload.size());
      fault(kSwallowing, bytes, [&] {
        return "Data In: the source sent a frame of type " + formatInt(f.type) + " claiming " + formatInt(f.length) +
               " bytes, which swallowed the " + formatInt(static_cast<long long>(starts)) +
               " frame starts behind it; " + formatInt(bytes) + " bytes lost with it";
      });
    }
  if (data)
    lastFrame_ = "a " + node + " data packet";
  else if (f.type == kEventFrame && f.payload.size() >= 4)
    lastFrame_ = eventName(loadBE<std::uint32_t>(f.payload.data()));
  else
    lastFrame_ = "a frame of type " + formatInt(f.type);
}

void RealTimeHandler::checkDataPacket(const std::string& node, std::span<const std::uint8_t> payload) {
  const auto want = packetBytes(node);
  if (!want) return;  // its format is not known yet
  const long long bytes = static_cast<long long>(kFrameHeadBytes + payload.size());
  if (payload.size() != *want) {
    fault(kWrongSize, bytes, [&] {
      return "Data In: the source sent " + node + " data packets of the wrong size (" +
             formatInt(static_cast<long long>(payload.size())) + " bytes where its montage needs " +
             formatInt(static_cast<long long>(*want)) + "); they were dropped";
    });
    return;
  }
  const double t = loadBE<float>(payload.data());
  if (!std::isfinite(t)) {
    fault(kBadTime, bytes, [&] {
      return "Data In: the source sent " + node + " data packets without a finite sample time; they were dropped";
    });
    return;
  }
  const auto [last, first] = lastPacketTime_.try_emplace(node, t);
  if (first) return;
  if (t >= last->second) {
    last->second = t;
    return;
  }
  fault(kBackTime, 0, [&, &last = last] {
    return "Data In: the source sent " + node + " data packets whose sample time goes back (" + formatShortest(t) +
           " s after " + formatShortest(last->second) + " s); their times were moved forward";
  });
}

void RealTimeHandler::forgetPacketTimes() { lastPacketTime_.clear(); }

void RealTimeHandler::sourceEnded() {
  const auto cut = parser_.incomplete();
  if (cut.frameStart) {
    const std::string what = cut.headKnown ? "a frame of type " + formatInt(cut.type) + " claiming " +
                                                 formatInt(static_cast<long long>(cut.claimed)) + " bytes"
                                           : std::string("a frame head");
    const std::string line = "Data In: the connection ended inside " + what + "; the " +
                             formatInt(static_cast<long long>(cut.bytes)) + " bytes of it that had arrived were dropped";
    say(line, true);
    if (diagOn()) diag(line);
  } else if (cut.bytes > 0) {
    fault(kUnframed, static_cast<long long>(cut.bytes), [&] {
      return "Data In: the source sent bytes that start no valid frame, the last " +
             formatInt(static_cast<long long>(cut.bytes)) + " before it ended; they were dropped";
    });
  }
  // What came after a kind was named, summed up once.
  static constexpr const char* kWhat[kFaultKinds] = {
      " bytes that start no valid frame", " frames whose length swallowed the frames behind them",
      " data packets of the wrong size", " data packets without a finite sample time",
      " data packets whose sample time goes back", " event messages shorter than 8 bytes"};
  std::string parts;
  bool more = false;
  for (int k = 0; k < kFaultKinds; ++k) {
    const FaultCount& f = faults_[static_cast<std::size_t>(k)];
    if (f.count == 0) continue;
    more = more || f.count > f.namedCount || f.bytes > f.namedBytes;
    if (!parts.empty()) parts += ", ";
    parts += formatInt(k == kUnframed ? f.bytes : f.count) + kWhat[k];
    if (k != kUnframed && k != kBackTime) parts += " (" + formatInt(f.bytes) + " bytes)";
  }
  if (more) {
    const std::string line = "Data In: in all, the source that ended sent " + parts;
    say(line, true);
    if (diagOn()) diag(line);
  }
  faults_ = {};
  lastFrame_.clear();
  forgetPacketTimes();
}

void RealTimeHandler::crashed(const std::string& label) noexcept {
  if (!hasntCrashed_.exchange(false)) return;
  try {
    parent_.crashed(label);
  } catch (...) {
  }
}

void RealTimeHandler::failed(const std::string& label) noexcept {
  try {
    crashed(label + "\n" + describeCurrentFailure());
  } catch (...) {
    crashed(label);
  }
}

bool RealTimeHandler::diagOn() const {
  const auto v = spip_->find("writeRealtimeDiagnostic");
  return v && value::asBool(*v, "writeRealtimeDiagnostic");
}

void RealTimeHandler::diag(const std::string& text) { appendRealtimeDiagnosticFile(*spip_, text); }

void RealTimeHandler::countDrop(long long Drops::*what, const std::string& why) {
  long long n = 0;
  {
    std::lock_guard lock(dropMutex_);
    n = ++(drops_.*what);
  }
  // The first drop of a kind and then one line per 256.
  if ((n == 1 || n % 256 == 0) && diagOn()) diag(why + " (" + formatInt(n) + " so far)");
}

// ---- facts ------------------------------------------------------------------------------------------

int RealTimeHandler::dataInPort(std::chrono::milliseconds deadline) {
  return sktDataIn_ && sktDataIn_->mode == "server" ? sktDataIn_->waitListening(deadline) : 0;
}

int RealTimeHandler::resultsPort(std::chrono::milliseconds deadline) {
  return sktClassOut_ && sktClassOut_->mode == "server" ? sktClassOut_->waitListening(deadline) : 0;
}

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

RealTimeHandler::Drops RealTimeHandler::drops() const {
  std::lock_guard lock(dropMutex_);
  return drops_;
}

}  // namespace nimbrel
