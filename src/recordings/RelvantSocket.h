#pragma once
// The live-stream reader: a worker thread that decodes one node's raw data packets and
// stores them in the node's ring, so gap filling, positioning and epoch reports work as
// for a recording file. Packets are handed over with appendPacket (the real-time
// handler's thread); the thread sleeps on an event between packets.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "recordings/ReadZFile.h"

namespace nimbrel {

class RelvantSocket : public ReadZFile {
 public:
  // Reads from spip: SampleFreq (and the node record's), sktSource ("Relvanter" when
  // absent), floatingData (absent: false), and per node the records
  //   dataFmtStr[nodeType]:     ">" followed by one "f" per sample (">ffff"), or the count;
  //   socketMontages[nodeType]: the socket montage (typed names and "NU_" entries).
  RelvantSocket(ReadZFileOwner& parent, const std::string& nodeType, std::shared_ptr<ParamDict> spip,
                std::shared_ptr<const iniParser> ip = nullptr);
  // Stops and joins the thread.
  ~RelvantSocket() override;

  static constexpr size_t kRelvanterHeader = 8;  // time, counter, 3 status bytes
  static constexpr size_t kKVOHeader = 11;       // time, counter, 6 unused bytes
  static constexpr double kWaitSeconds = 1.0;
  static constexpr double kQueueSeconds = 30.0;  // queue bound, in seconds of packets
  static constexpr const char* kRunLabel = "ReadZFile.RelvantSocket.run";
  static constexpr const char* kParseLabel = "ReadZFile.RelvantSocket.parsePacket";
  static constexpr const char* kAppendLabel = "ReadZFile.RelvantSocket.appendPacket";

  struct DecodedPacket {
    double time = 0.0;
    long long counter = 0;
    std::vector<double> samples;
  };
  // Decodes a big-endian packet body of exactly header + 4 * nSamples bytes (false
  // otherwise), multiplying every sample by `scale`.
  static bool decodePacket(std::span<const std::uint8_t> body, bool kvo, long long nSamples, double scale,
                           DecodedPacket& out);

  struct Drops {
    long long badBody = 0;     // length not that of the node's sample format, or no finite time
    long long queueFull = 0;   // the queue was at its bound
    long long notRunning = 0;  // before start, after a kill signal or a crash
  };

  std::string sktSource;   // "Relvanter" or "KVO"
  std::string dataFmtStr;  // the node's sample format as given
  long long nSamples = 0;  // samples per packet
  size_t maxQueuedPackets = 0;

  // Starts the thread; false for an invalid reader or when already started.
  bool start();
  // Queues one raw packet body and wakes the thread; drops it (counted) when it does
  // not fit the sample format, the queue is full, or the reader is not running.
  void appendPacket(std::vector<std::uint8_t> packet);
  // As appendPacket, except when the queue is full: then false, and the packet is left
  // to the caller to offer again (the hand-over of held packets, which must lose none).
  bool offerPacket(std::vector<std::uint8_t>& packet);
  void sendKillSignal();
  // Stops the loop: running cleared, queue emptied, thread woken.
  void kill();
  // Stops the reader and reports the failure to the owner (once).
  void crashed(const std::string& label);

  Drops droppedPackets() const;
  size_t queuedPackets() const;
  bool isRunning() const { return running_.load(); }

 protected:
  Validity openFile(const std::string& filename) override;
  long long getLines() override { return 1; }
  long long chunkRows() const override { return epochWindowLength(); }
  void onPositioned() override;

 private:
  void run();
  // Decodes and stores the oldest packet; false when the queue is empty or the ring has
  // no room for it yet (it then stays at the head of the queue). A body that does not
  // fit is dropped and counted.
  bool parsePacket();
  // Queues the packet; false (nothing taken) when the queue is full and !dropWhenFull.
  bool queuePacket(std::vector<std::uint8_t>& packet, bool dropWhenFull);
  void setEvent();
  void clearQueue();
  void drop(long long Drops::*counter, const std::string& why);

  std::atomic<bool> killSig_{false};
  std::atomic<bool> running_{true};
  std::atomic<bool> started_{false};
  std::atomic<bool> crashReported_{false};
  size_t packetBytes_ = 0;

  mutable std::mutex qMutex_;  // guards packets_, packetWaiting_, drops_
  std::condition_variable qCv_;
  std::deque<std::vector<std::uint8_t>> packets_;
  bool packetWaiting_ = false;
  Drops drops_;

  std::vector<std::uint8_t> current_;
  DecodedPacket decoded_;
  std::thread thread_;
};

}  // namespace nimbrel
