#pragma once
// The live road's thread. It opens the "Data In" and "Classification Results" endpoints
// (section `Nimbrel` of the INI layers), cuts the incoming bytes into live frames and
// acts on them, and runs live runs one after the other:
//
//   idle (after a reset)      packets dropped; montage and sample-rate messages recorded
//   data started              packets of the live nodes held (bounded); the first
//                             head-set packet's integer test counts as a start condition
//   started                   a live PreprocessorHandler and a live Classifier run; held
//                             packets are handed over in arrival order, then packets go
//                             straight to the node readers
//   epoch vectors  -> classifier -> results -> averaging -> results frames through the
//   results stream (ResultsStream: the packet numbers, every frame to every client, the
//   frames no client has taken kept, bounded); a new client gets the greeting, then the
//   kept frames, then (with sendModelNames) the names frame, before any new result frame.
//
// A greeting, data stop, record start or record stop message resets the live run. The
// run is finished first: its held packets go to the readers, which are told that no more
// come; preprocessing turns every epoch they complete into a vector, and the classifier
// classifies every vector, writing its row and sending its results frame, before the
// next frame is parsed. Bounded: when nothing moves on for kFinishStallSeconds, the
// epochs still open are named (status line, diagnostic file, owner) and dropped. Then
// its workers get kill signals and are joined by a thread of the handler's own, so
// parsing never waits for their threads to end; what they still report is ignored
// (each run has its own number and its own layout record). A data start after a reset
// opens the next live run. kill() finishes nothing: a run it stops ends at once.
//
// "Data In" takes one source connection at a time. Each connection starts afresh: no
// remnant of the last one's bytes, and the default source kind until its own greeting
// names a KVO source. A source that has sent no complete frame for kIdlePeerLimit gives
// way when another peer connects (a lone idle source stays connected).
//
// Traffic of a data-in connection that is not the protocol is named once per kind on the
// status list (and to the owner's malformedTraffic): bytes that start no frame, a frame
// whose claimed length swallowed the frames behind it, data packets of the wrong size
// for their node's montage, sample times that are not finite or go back, short event
// messages, and a frame the connection ended inside; when the connection ends, what
// came after the first naming is summed up in one line. Status lines that repeat are
// folded (StatusFolder).
//
// Held packets are bounded by bytes; at the start they are handed over as the node
// readers' queues take them (over several passes when many are held), so none is lost
// between holding and reading. Later packets that find a reader's queue full wait in the
// holding buffer the same way, behind those already waiting. While the holding buffer of
// a started run is full, parsing waits, and past kReceiveHoldBytes of unparsed bytes the
// data-in connection is no longer read: TCP holds a source faster than the
// classification back, nothing it sent is dropped, and it counts as active. Only data
// held before a run can start meets the bound. What a bound drops is counted (drops()),
// written to the diagnostic file, and said once per run with the count and the bound
// (status line, owner's dropped()); so is a diagnostic file that cannot be written.
//
// What a source chooses (montage, rate) is checked before a run is built from it; a run
// that cannot be set up from it, or whose workers fail on it, is refused with a status
// line and an error frame to the results clients, and the handler waits for the next run.
//
// Results clients only listen: one that closes its sending side stays served until the
// connection ends (every client is greeted again then, so that one that has really gone
// answers with a reset and frees its slot at once). A client or source that vanishes
// without a word is found within two minutes (PeerLiveness) and its slot freed.
//
// Using it (the desktop real-time page, nimbrel-realtime):
//   RealTimeHandler h(owner, dict);  // opens both endpoints; crashes go to the owner
//   h.start();                       // the handler's thread
//   ...                              // status lines arrive through the owner
//   h.kill();                        // stops everything and joins every thread; also
//                                    // from the destructor. A second call does nothing.
// kill() restores the dictionary's `modelTypes` when a run was ever started. Owner calls
// come from the handler's, the sockets', the preprocessing and the classifier threads;
// an owner must only hand the work to its own thread and return, never wait for it (kill
// joins those threads).
//
// Where each concern lives: RealTimeHandler.cpp the loop, parsing, resets, the endpoints
// and the reports; RealTimeHandlerSetup.cpp setting a run up from what the source sent
// (and refusing it); RealTimeHandlerHolding.cpp the holding buffer and the hand-over;
// RealTimeHandlerResults.cpp the results side; RealTimeHandlerTraffic.cpp malformed
// traffic; liveWorkers.h the run's workers.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/iniParser.h"
#include "config/paramDict.h"
#include "realtime/ResultsStream.h"
#include "realtime/SocketConnection.h"
#include "realtime/liveEvents.h"
#include "realtime/liveFrame.h"
#include "realtime/liveWorkers.h"
#include "realtime/resultAverager.h"
#include "realtime/statusFolder.h"

namespace nimbrel {

// Who drives the handler: the main window or the command-line front end. Every call may
// come from any of the live road's threads.
class RealTimeHandlerOwner {
 public:
  virtual ~RealTimeHandlerOwner() = default;
  // The handler's first unexpected failure (later ones are not passed on): the label,
  // and for failures of other threads a line end and the failure's text.
  virtual void crashed(const std::string& label) = 0;
  // The version text of the greeting frame.
  virtual std::string swRev() const = 0;
  // A status line for the top of the real-time page's list.
  virtual void addStatusLine(const std::string& text) { (void)text; }
  // A chosen model lacks a wanted model type while "HEADCHU" is live.
  virtual void modelTypeWarning() {}
  // A live run's classification output file could not be created or written (the text
  // names the file and the system's reason). Also a status line; said once per file.
  // The run goes on, its results still reach the results clients.
  virtual void classificationOutputFailed(const std::string& text) { (void)text; }
  // The data-in source sent traffic that is not the protocol (random bytes, an
  // impossible length, packets of the wrong size, bad sample times): what and how much,
  // once per kind and connection. Also a status line, folded like every other.
  virtual void malformedTraffic(const std::string& text) { (void)text; }
  // An endpoint cannot listen ("Data In: port 5100 is in use by another program"). Also
  // a status line, and one of openProblems(). Returns whether the owner takes it; if not,
  // it is the handler's crash (the live link cannot work).
  virtual bool endpointFailed(const std::string& text) {
    (void)text;
    return false;
  }
  // A started thread of the live road, under a fresh random key, for the thread tables.
  virtual void registerThread(double key, const std::string& label) {
    (void)key;
    (void)label;
  }
  // A message of the live preprocessor for the user: {"error", text}.
  virtual void ExecuteCommand(const std::vector<std::string>& command) { (void)command; }
  // A bound dropped data or results (what, how many, the bound; once per run, when it
  // ends), or the diagnostic file cannot be written (the file and why; the service goes
  // on). Also a status line.
  virtual void dropped(const std::string& text) { (void)text; }
  // A reset could not finish the epochs of its run within the bound: the text names
  // them. Also a status line.
  virtual void epochsDropped(const std::string& text) { (void)text; }
  // Every stream event message, after the handler has acted on it (the command-line
  // front end stops on a data stop).
  virtual void streamEvent(std::uint32_t id, const std::string& text) {
    (void)id;
    (void)text;
  }
};

// What is wrong with the socket settings of section `Nimbrel` (ports from 0 to 65535,
// modes "server" or "client", addresses not empty), one message per setting, naming
// the key; empty when they are usable.
std::vector<std::string> socketSettingsProblems(const iniParser& ip);

class RealTimeHandler {
 public:
  static constexpr const char* kDataIn = "Data In";
  static constexpr const char* kResults = "Classification Results";
  static constexpr double kWaitSeconds = 1.0;
  static constexpr double kSocketLoopSeconds = 0.02;
  // Bounds of what waits: held packets (bytes, each packet counted with a fixed
  // overhead), queued frames, unparsed bytes.
  static constexpr std::size_t kMaxHeldBytes = 64u << 20;
  static constexpr std::size_t kHeldPacketOverhead = 64;
  static constexpr std::size_t kMaxQueuedFrames = ResultsStream::kMaxKept;
  static constexpr std::size_t kMaxUnparsedBytes = 64u << 20;
  // Unread bytes past which the data-in connection is no longer read (TCP then holds the
  // source back), and how much one parse step takes, so a full holding buffer stops the
  // parsing within a step.
  static constexpr std::size_t kReceiveHoldBytes = 1u << 20;
  static constexpr std::size_t kParseStepBytes = 8192;
  // The loop's pause while held packets wait for room in the readers.
  static constexpr double kHandOverSeconds = 0.01;
  // A data-in peer that has sent no complete frame for this long gives way to a new
  // peer (a lone idle peer stays connected).
  static constexpr std::chrono::seconds kIdlePeerLimit{10};
  // A reset gives up finishing its run when no packet, vector or result of it has moved
  // on for this long.
  static constexpr std::chrono::seconds kFinishStallLimit{20};

  // Reads the six socket keys of section `Nimbrel` with a fresh INI reader (`ini`, or the
  // layers opened anew), resets, and opens both endpoints. Settings that
  // socketSettingsProblems refuses get one status line each, and no endpoint is opened.
  RealTimeHandler(RealTimeHandlerOwner& parent, std::shared_ptr<ParamDict> spip,
                  std::unique_ptr<LiveWorkers> workers = nullptr, std::shared_ptr<const iniParser> ini = nullptr);
  ~RealTimeHandler();
  RealTimeHandler(const RealTimeHandler&) = delete;
  RealTimeHandler& operator=(const RealTimeHandler&) = delete;

  void start();
  // Sets the kill flag; the loop calls kill() within kWaitSeconds.
  void sendKillSignal();
  // Stops the sockets and the live run's workers and joins every thread (when called
  // from another thread than the handler's own; from there the loop ends and joins).
  void kill();

  // ---- facts for the owner and tests ---------------------------------------------------
  // The ports the endpoints listen on (a configured port of 0 picks one); 0 for a client
  // endpoint or when the bind failed. Waits up to `deadline` for the listening socket.
  int dataInPort(std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));
  int resultsPort(std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));
  // Why the link cannot work, once that is known, without waiting: the socket settings
  // it refused (as socketSettingsProblems names them), or the reasons of the server
  // endpoints that cannot listen, data in first ("Data In: port 5100 is in use by
  // another program"). Empty once every server endpoint listens (a client endpoint
  // connects on its own); nothing while one is still opening.
  std::optional<std::vector<std::string>> openProblems() const;
  // The kind of the present data-in connection: "Relvanter" (the default) or "KVO" after
  // its greeting named one. Every new connection starts as the default.
  std::string source() const;
  // Tests shorten the idle limit and the finishing bound, and how soon a peer that has
  // vanished is found (for the connections opened from then on).
  void setIdlePeerLimit(std::chrono::steady_clock::duration limit);
  void setPeerLiveness(const PeerLiveness& l);
  void setFinishStallLimit(std::chrono::steady_clock::duration limit);
  bool running() const { return started_ && !ended_; }
  // Whether a data-in source is connected now.
  bool sourceConnected() const { return sktDataIn_ && sktDataIn_->mc().open() > 0; }
  // Whether the data-in connection is no longer read, so TCP holds the source back.
  bool sourceHeldBack() const { return sktDataIn_ && sktDataIn_->mc().receivingHeld(); }
  bool liveRunStarted() const { return classifierStarted_.load(); }
  bool handedOver() const { return initComplete_.load(); }
  // Whether held packets of a started run wait for its readers (a hand-over under way).
  bool holdingData() const;
  // Live runs started since construction (refused starts not counted).
  long long runsStarted() const { return runsStarted_.load(); }
  // Loop passes completed (each parses what has arrived, then tries a start).
  long long passCount() const { return passes_.load(); }
  long long framesParsed() const { return frames_.load(); }
  // Frames parsed by the passes that have ended (a start they allowed has been tried).
  long long framesSettled() const { return settled_.load(); }
  // The packet number of the next frame built.
  std::uint32_t nextPacketNumber() const;
  // Frames kept for the next results client, greetings among them.
  std::size_t keptFrames() const;
  void setNextPacketNumber(std::uint32_t n);
  // Counts of what the bounds dropped.
  struct Drops {
    long long heldPackets = 0, queuedFrames = 0, unparsedBytes = 0, badEvents = 0;
    long long diagLines = 0;  // lines the diagnostic file could not take
  };
  Drops drops() const;
  // The bound of the holding buffer in bytes (kMaxHeldBytes but in tests), and the most it
  // and the receive buffer have held.
  void setHoldingBound(std::size_t bytes);
  // The bound of the frames kept for the next results client (kMaxQueuedFrames but in tests).
  void setResultsBound(std::size_t frames);
  std::size_t peakHeldBytes() const;
  std::size_t peakUnparsedBytes() const { return peakUnparsed_.load(); }

 private:
  struct LiveRun;
  class RunLink;
  friend class RunLink;
  class SocketLink;

  // A results client as the stream names it, and back.
  static std::uint64_t clientOf(PeerId p);
  static PeerId peerOf(std::uint64_t client);
  // A fresh random key for the owner's thread tables.
  static double freshKey();

  // Resets the live run; with a cause (the resetting message's status line) the run's
  // epochs are finished first.
  void deInit(const char* cause = nullptr);
  void finishRun(const std::string& cause);
  void openSockets();
  void run();
  void checkDataReady();
  void parseData(std::span<const std::uint8_t> bytes);
  long long handleMessage(std::span<const std::uint8_t> payload);
  void handleDataPacket(std::uint8_t type, std::span<const std::uint8_t> payload);
  void parseMontageMessage(const std::string& text, std::uint32_t nodeId);
  void parseSampleFreqMessage(const std::string& text, std::uint32_t nodeId);
  void startItUp();
  // Why a run cannot be set up from what the source sent (checked before anything is
  // built from it), and the refusal: a status line and an error frame, and the run's
  // data dropped until the next data start.
  std::optional<std::string> setupProblem() const;
  std::string sentText() const;
  void refuseRun(const std::string& why);
  // A worker of the run failed (any thread): the run ends as refused at the next pass.
  void runFailed(unsigned runId, const std::string& what) noexcept;
  void endFailedRun();
  void handOver();
  // Whether the holding buffer of a started run (or one that starts at the end of this
  // pass) is full: parsing waits for room. The handler's thread.
  bool heldBack() const;
  bool startDue() const;
  void retire(std::shared_ptr<LiveRun> run);
  void reaper();
  void teardown();

  // Socket callbacks.
  void parseSktData(std::span<const std::uint8_t> bytes, const std::string& dev);
  void sktConnectionStarted(const std::string& dev, PeerId peer);
  void sktConnectionEnded(const std::string& dev, PeerId peer);
  bool dataInGivesWay();
  void resetSourceKind();
  void endpointFailed(const std::string& text) noexcept;

  // Malformed traffic of the present data-in connection (the handler's thread).
  enum Fault { kUnframed, kSwallowing, kWrongSize, kBadTime, kBackTime, kShortEvent, kFaultKinds };
  struct FaultCount {
    long long count = 0, bytes = 0;
    long long namedCount = 0, namedBytes = 0;  // as they stood when the kind was named
    std::string first;                       // the line that named it
  };
  void fault(Fault kind, long long bytes, const std::function<std::string()>& line);
  std::optional<std::size_t> packetBytes(const std::string& node) const;
  void checkDataPacket(const std::string& node, std::span<const std::uint8_t> payload);
  void noteFrame(const LiveFrame& f);
  void sourceEnded();
  void forgetPacketTimes();
  // Run callbacks (checked against the current run).
  void ppdEpochVector(unsigned runId, double timestamp, std::span<const double> vector);
  void newClassificationResults(unsigned runId, const ClassificationResults& results);
  void classificationOutputFailed(const std::string& text) noexcept;

  // Under sendMutex_.
  void sendPacket(std::uint8_t type, const std::vector<std::uint8_t>& payload);
  void sendModelNames();
  void sendGreeting(PeerId newcomer);
  void sendErrorMessage(const std::string& why);

  void tprint(const std::string& text) noexcept;
  // A status line through the folder; `alert` lines also go to malformedTraffic.
  void say(const std::string& text, bool alert) noexcept;
  void show(const std::vector<StatusFolder::Line>& lines) noexcept;
  void foldDue() noexcept;
  void foldFlush() noexcept;
  void crashed(const std::string& label) noexcept;
  // From a catch block: the label with the failure's text behind a line end.
  void failed(const std::string& label) noexcept;
  void diag(const std::string& text);
  bool diagOn() const;
  void countDrop(long long Drops::*what, const std::string& why);
  // A drop or a diagnostic file that fails: a status line and the owner's dropped().
  void sayDrop(const std::string& text) noexcept;
  void sayDrops() noexcept;
  std::vector<std::string> sourceModelTypes() const;

  RealTimeHandlerOwner& parent_;
  std::shared_ptr<ParamDict> spip_;
  std::shared_ptr<const iniParser> ip_;
  std::unique_ptr<LiveWorkers> workers_;

  std::atomic<bool> killSig_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> killed_{false};
  std::atomic<bool> hasntCrashed_{true};
  std::atomic<bool> started_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> tornDown_{false};
  std::atomic<long long> passes_{0};
  std::atomic<long long> frames_{0};
  std::atomic<long long> settled_{0};
  std::atomic<long long> runsStarted_{0};
  std::thread thread_;

  // The receive buffer and its wake-up event. A data-in connection that ends marks where
  // its bytes stop: the whole frames before the mark are still parsed, and the parser
  // drops its remnant there, so an incomplete frame never joins the next connection's bytes.
  std::mutex rxMutex_;
  std::condition_variable rxCv_;
  std::vector<std::uint8_t> sktData_;
  std::vector<std::size_t> rxEnds_;  // offsets into sktData_, ascending
  std::size_t rxRead_ = 0;           // sktData_ before it has been parsed
  std::atomic<bool> parseWaits_{false};  // for room in the holding buffer
  std::atomic<std::size_t> peakUnparsed_{0};
  bool sktDataRdy_ = false;
  // When the present data-in connection last brought a complete frame (or opened), and
  // its number, so frames of an ended connection do not count for the next.
  std::chrono::steady_clock::time_point lastFrameAt_{};
  unsigned dataInConnection_ = 0;
  std::chrono::steady_clock::duration idlePeerLimit_ = kIdlePeerLimit;
  FrameParser parser_;
  std::array<FaultCount, kFaultKinds> faults_{};
  std::string lastFrame_;  // what the connection's last whole frame was, "" before any
  std::map<std::string, double> lastPacketTime_;  // per node, since the connection or reset

  // The status folder; lines are handed to the owner under its lock, in order.
  std::mutex statusMutex_;
  StatusFolder folder_;

  // Fields of the handler's thread (reset by deInit).
  mutable std::mutex sourceMutex_;
  std::string source_ = "Relvanter";
  std::vector<std::string> nodeTypes_;
  std::vector<std::string> modelTypes_;
  std::map<std::string, SocketMontage> montages_;
  bool montageReceived_ = false, sampFreqReceived_ = false;
  std::map<std::string, std::string> montageTexts_;  // per node, as the source sent it
  double sampleRate_ = 0.0;
  std::string rateText_;
  // Why the source's last montage or sample-rate message was refused, for the start's refusal.
  std::optional<std::string> refusedMontage_, refusedRate_;
  int startPressed_ = 0;
  int okToStartItUp_ = 0;
  bool floatingChecked_ = false, floatingData_ = false;
  long long totalDataPackets_ = 0;
  std::atomic<bool> classifierStarted_{false};
  std::atomic<bool> everStarted_{false};
  std::vector<std::string> iniModelTypes_;

  // tLock: the holding buffer and the hand-over.
  mutable std::mutex tLock_;
  std::deque<std::pair<std::string, std::vector<std::uint8_t>>> holdingBuff_;
  std::size_t heldBytes_ = 0, peakHeld_ = 0;
  std::atomic<std::size_t> maxHeldBytes_{kMaxHeldBytes};
  bool handingOver_ = false;  // a started run still takes held packets
  std::atomic<bool> initComplete_{false};

  // The current run (its worker pointers are written and read under runMutex_), and the
  // runs that were reset, waiting for the reaper thread to join them.
  std::mutex runMutex_;
  std::condition_variable reapCv_;
  std::shared_ptr<LiveRun> run_;
  std::atomic<unsigned> runId_{0};
  // What the current run has done: packets handed over, vectors and results, and the
  // times of the last vector and result (a reset's finishing watches them).
  std::atomic<long long> runHandedOver_{0}, runVectors_{0}, runResults_{0};
  std::atomic<double> lastVectorTime_{0.0}, lastResultTime_{0.0};
  std::atomic<std::chrono::steady_clock::rep> finishStallLimit_{
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFinishStallLimit).count()};
  std::vector<std::shared_ptr<LiveRun>> retired_;
  // The first failure a worker of a run reported: the run's number and what failed.
  std::mutex runFailureMutex_;
  std::optional<std::pair<unsigned, std::string>> runFailure_;
  bool reaperStop_ = false;
  std::thread reaper_;

  // The send lock: averaging and the names of the current run, and a new client's
  // greeting, kept frames and names frame in one piece. The stream has its own lock.
  mutable std::mutex sendMutex_;
  std::unique_ptr<ResultsStream> stream_;
  ResultAverager averager_;
  std::vector<ModelTypesOfModel> modelNames_;
  bool namesSent_ = false;  // the current run has sent its names frame

  mutable std::mutex dropMutex_;
  Drops drops_;
  Drops runDrops_;  // since the last run ended
  std::atomic<bool> diagFailing_{false};
  std::atomic<std::size_t> resultsBound_{kMaxQueuedFrames};

  std::unique_ptr<SocketLink> socketLink_;
  std::unique_ptr<SocketConnection> sktClassOut_, sktDataIn_;
  std::vector<std::string> settingsProblems_;  // set at construction only
};

}  // namespace nimbrel
