/*
 * Feeds one node's ring from a live packet stream. Callers hand raw packets to appendPacket or
 * offerPacket, which check the length and put them in a bounded queue; the thread launched by
 * start() decodes the oldest packet and passes it to handlePacket. When the ring has no room, the
 * packet stays queued until the next positioning wakes the thread through onPositioned. The queue,
 * its wake-up flag and the drop counts are shared under qMutex_, while killSig_ and running_ end
 * the work. Packets that arrive before start() are counted as dropped.
 */
#include "recordings/RelvantSocket.h"

#include <chrono>
#include <cmath>
#include <set>

#include "config/bytes.h"
#include "config/numtext.h"
#include "config/sharedFiles.h"
#include "config/textUtil.h"

namespace nimbrel {
namespace {

// Samples per packet from a sample format: ">" (or "!") followed by one "f" per sample,
// or a count followed by "f" (">4f"); none for anything else.
std::optional<long long> samplesInFormat(const std::string& fmt) {
  // An empty text or a bare ">" gives 0 samples, ">fff" gives 3 and ">4f" gives 4.
  std::string_view s(fmt);
  if (!s.empty() && (s.front() == '>' || s.front() == '!')) s.remove_prefix(1);
  if (s.empty()) return 0;
  if (s.find_first_not_of('f') == std::string_view::npos) return static_cast<long long>(s.size());
  if (s.back() == 'f') {
    const auto n = parseInt(s.substr(0, s.size() - 1));
    if (n && *n >= 0 && *n <= 65535) return *n;
  }
  return std::nullopt;
}

// The sample position of every socket-montage entry: a name that two data types hold
// gives two consecutive typed entries that read the same sample.
std::vector<long long> samplePositions(const std::vector<std::string>& montage) {
  // EEG_Fz, EMG_Fz, EEG_Cz gives 0, 0, 1: the second entry shares the sample of the first, and the
  // new bare name moves on to the next one.
  std::vector<long long> pos;
  long long p = -1;
  std::string prevBare;
  std::set<std::string> typesOfSample;
  for (const auto& entry : montage) {
    const auto u = entry.find('_');
    const std::string type = u == std::string::npos ? std::string() : entry.substr(0, u);
    const std::string bare = u == std::string::npos ? entry : entry.substr(u + 1);
    // A type repeated under the same name starts a new sample, so EEG_Fz, EEG_Fz gives 0, 1. An NU
    // entry shares its position with no other entry.
    const bool sameSample = p >= 0 && bare == prevBare && type != "NU" && !typesOfSample.count("NU") &&
                            !typesOfSample.count(type);
    if (!sameSample) {
      ++p;
      typesOfSample.clear();
    }
    typesOfSample.insert(type);
    prevBare = bare;
    pos.push_back(p);
  }
  return pos;
}

}  // namespace

RelvantSocket::RelvantSocket(ReadZFileOwner& owner, const std::string& node, std::shared_ptr<ParamDict> dict,
                             std::shared_ptr<const iniParser> reader)
    : ReadZFile(owner, node, std::move(dict), std::move(reader), true) {
  construct("");
}

RelvantSocket::~RelvantSocket() {
  // The thread uses this object's members, so it must have ended before they are destroyed. The
  // join also means the reader must not be destroyed from a callback running on its own thread.
  sendKillSignal();
  kill();
  if (thread_.joinable()) thread_.join();
}

bool RelvantSocket::decodePacket(std::span<const std::uint8_t> body, bool kvo, long long n, double factor,
                                 DecodedPacket& out) {
  const size_t head = kvo ? kKVOHeader : kRelvanterHeader;
  // The negative test comes first because the cast would turn -1 into a huge size. The exact
  // length match keeps the sample loop inside the body: 4 samples need the header plus 16 bytes.
  if (n < 0 || body.size() != head + 4 * static_cast<size_t>(n)) return false;
  out.time = static_cast<double>(loadBE<float>(body.data()));
  out.counter = body[4];
  out.samples.resize(static_cast<size_t>(n));
  for (size_t k = 0; k < out.samples.size(); ++k)
    out.samples[k] = static_cast<double>(loadBE<float>(body.data() + head + 4 * k)) * factor;
  return true;
}

Validity RelvantSocket::openFile(const std::string&) {
  const std::string who = "Live stream, node " + nodeType + ": ";
  sktSource = "Relvanter";
  if (auto src = spip->find("sktSource")) sktSource = value::asString(*src, "sktSource");
  if (sktSource != "Relvanter" && sktSource != "KVO") return who + "unknown source " + inQuotes(sktSource);

  setSampleFreq(spip->getRecord(nodeType)->getFloat("SampleFreq"));

  // Gives this node's entry of a per-node record, or none when the key is missing, holds something
  // other than a record, or lacks the node.
  auto nodeField = [&](const char* key) -> std::optional<Value> {
    const auto v = spip->find(key);
    if (!v) return std::nullopt;
    const auto* rec = std::get_if<RecordPtr>(&*v);
    if (!rec || !*rec || !(*rec)->contains(nodeType)) return std::nullopt;
    return (*rec)->at(nodeType);
  };
  const auto fmt = nodeField("dataFmtStr");
  if (!fmt) return who + "no sample format";
  std::optional<long long> n;
  if (const auto* s = std::get_if<std::string>(&*fmt)) {
    dataFmtStr = *s;
    n = samplesInFormat(*s);
  } else if (const auto* i = std::get_if<long long>(&*fmt); i && *i >= 0 && *i <= 65535) {
    dataFmtStr = ">" + std::string(static_cast<size_t>(*i), 'f');
    n = *i;
  }
  if (!n) return who + "the sample format " + inQuotes(dataFmtStr) + " is not a list of floats";
  nSamples = *n;

  const auto mont = nodeField("socketMontages");
  const auto* names = mont ? std::get_if<std::vector<std::string>>(&*mont) : nullptr;
  if (!names) return who + "no socket montage";
  const auto positions = samplePositions(*names);
  const long long fromMontage = positions.empty() ? 0 : positions.back() + 1;
  // Entries that share a sample count once here, so a montage may have more entries than the
  // format has samples.
  if (fromMontage != nSamples)
    return who + "the montage names " + formatInt(fromMontage) + " samples, the sample format " +
           formatInt(nSamples);

  makeChannelMap(*names, positions);
  setupArrays();
  std::optional<bool> floating;
  if (auto f = spip->find("floatingData")) floating = value::asBool(*f, "floatingData");
  initRelvantScale(floating.value_or(false));

  // queuePacket compares each packet with this size, so it has to be set before the thread can be
  // started.
  packetBytes_ = (sktSource == "KVO" ? kKVOHeader : kRelvanterHeader) + 4 * static_cast<size_t>(nSamples);
  maxQueuedPackets = static_cast<size_t>(std::max(1024.0, std::ceil(kQueueSeconds * sampleFreq)));
  return true;
}

bool RelvantSocket::start() {
  // The validity test comes first, so an invalid reader is not marked as started. The exchange
  // lets one call through, and a stopped reader cannot be started again.
  if (!isValid() || started_.exchange(true)) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void RelvantSocket::setEvent() {
  {
    // Setting the flag under the mutex keeps a wake-up from being lost between the thread's test
    // of the flag and its wait.
    std::lock_guard lock(qMutex_);
    packetWaiting_ = true;
  }
  qCv_.notify_all();
}

void RelvantSocket::clearQueue() {
  std::lock_guard lock(qMutex_);
  packets_.clear();
}

// A packet refused for lack of room is still at the head of the queue, and waking the thread makes
// it try that packet again.
void RelvantSocket::onPositioned() { setEvent(); }

void RelvantSocket::sendKillSignal() {
  killSig_ = true;
  setEvent();
}

void RelvantSocket::kill() {
  // Cleared before the queue is emptied: a packet that gets the lock after the clearing then sees
  // the stop and is dropped.
  running_ = false;
  clearQueue();
  setEvent();
}

void RelvantSocket::crashed(const std::string& label) {
  killSig_ = true;
  clearQueue();
  setEvent();
  // Can be reached from the reader's thread and from a thread that queues packets; the exchange
  // lets the owner hear of the first failure alone.
  if (!crashReported_.exchange(true)) parent.crashed(label);
}

RelvantSocket::Drops RelvantSocket::droppedPackets() const {
  std::lock_guard lock(qMutex_);
  return drops_;
}

size_t RelvantSocket::queuedPackets() const {
  std::lock_guard lock(qMutex_);
  return packets_.size();
}

void RelvantSocket::drop(long long Drops::*counter, const std::string& why) {
  long long count = 0;
  {
    // Takes qMutex_ itself, so callers must have released it. The diagnostic text is written after
    // the lock is gone, which keeps file work from holding up the queue.
    std::lock_guard lock(qMutex_);
    count = ++(drops_.*counter);
  }
  // One line for the first drop of a kind and then one per 256, so a stream of bad
  // packets cannot flood the file.
  if (count != 1 && count % 256 != 0) return;
  const auto diag = spip->find("writeRealtimeDiagnostic");
  if (!diag || !value::asBool(*diag, "writeRealtimeDiagnostic")) return;
  appendRealtimeDiagnosticFile(*spip, nodeType + " reader dropped a data packet: " + why + " (" + formatInt(count) +
                                          " so far)");
}

void RelvantSocket::appendPacket(std::vector<std::uint8_t> packet) { queuePacket(packet, true); }

bool RelvantSocket::offerPacket(std::vector<std::uint8_t>& packet) { return queuePacket(packet, false); }

// True means the packet was dealt with, whether queued or dropped. False means the queue is full
// and dropWhenFull is off; the packet is then left unmoved, so the caller can offer it again.
bool RelvantSocket::queuePacket(std::vector<std::uint8_t>& packet, bool dropWhenFull) {
  try {
    if (!started_ || !running_ || killSig_) {
      drop(&Drops::notRunning, "the reader is not running");
      return true;
    }
    if (packet.size() != packetBytes_) {
      drop(&Drops::badBody, formatInt(static_cast<long long>(packet.size())) + " bytes, the sample format needs " +
                                formatInt(static_cast<long long>(packetBytes_)));
      return true;
    }
    {
      std::unique_lock lock(qMutex_);
      // Checked again under the lock: a stop clears the queue under it, so a packet that
      // raced the stop is dropped here instead of staying queued for nobody.
      if (!running_ || killSig_) {
        lock.unlock();
        drop(&Drops::notRunning, "the reader is not running");
        return true;
      }
      if (packets_.size() >= maxQueuedPackets) {
        lock.unlock();
        if (!dropWhenFull) return false;
        drop(&Drops::queueFull, "the queue holds " + formatInt(static_cast<long long>(maxQueuedPackets)) +
                                    " packets");
        return true;
      }
      packets_.push_back(std::move(packet));
      packetWaiting_ = true;
    }
    qCv_.notify_all();
  } catch (...) {
    crashed(kAppendLabel);
  }
  return true;
}

// True asks run() to go on with the next packet; false means the queue is empty or the ring has no
// room, so the thread should wait. The lock is released after the copy because setTimestamp leads
// to onPositioned, which takes qMutex_ on this same thread.
bool RelvantSocket::parsePacket() {
  {
    // Copied, not taken: a packet that finds no room stays at the head of the queue.
    std::lock_guard lock(qMutex_);
    if (packets_.empty()) return false;
    current_.assign(packets_.front().begin(), packets_.front().end());
  }
  auto pop = [&] {
    std::lock_guard lock(qMutex_);
    if (!packets_.empty()) packets_.pop_front();  // kill() may have emptied it
  };
  if (!decodePacket(current_, sktSource == "KVO", nSamples, scale, decoded_) || !std::isfinite(decoded_.time)) {
    pop();
    drop(&Drops::badBody, "the packet has no finite sample time or the wrong length");
    return true;
  }
  // Until a record is stored, the epoch start is placed beginOffset rows after this packet, which
  // leaves room for the filter warm-up. With a time of 10 s, 512 warm-up rows and 256 Hz, the
  // epoch starts at 12 s.
  if (lineNumber == 0) setTimestamp(decoded_.time + static_cast<double>(beginOffset) / sampleFreq);
  const SampleRecord rec{decoded_.time, decoded_.counter, decoded_.samples};
  if (!handlePacket(rec)) return false;  // no room until preprocessing moves on to the next epoch
  pop();
  return true;
}

void RelvantSocket::run() {
  // Tracks the current phase, so that the catch block can tell the owner where the failure
  // happened.
  const char* label = kRunLabel;
  try {
    while (running_) {
      if (killSig_) {
        kill();
        continue;
      }
      {
        std::lock_guard lock(qMutex_);
        // Reset before the queue is drained, not after: a packet or positioning that comes in
        // meanwhile sets it again, and the wait below returns at once.
        packetWaiting_ = false;
      }
      label = kParseLabel;
      while (running_ && !killSig_ && parsePacket()) {
      }
      label = kRunLabel;
      std::unique_lock lock(qMutex_);
      // The time limit makes the loop look at the stop flags and the queue again even without a
      // wake-up.
      qCv_.wait_for(lock, std::chrono::duration<double>(kWaitSeconds), [this] { return packetWaiting_; });
    }
  } catch (...) {
    crashed(label);
  }
  // Also reached after a failure, so that later packets are dropped instead of queued for a thread
  // that has ended.
  running_ = false;
}

}  // namespace nimbrel
