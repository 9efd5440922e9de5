// Cuts arbitrary bytes into live data packets for a live reader (both sources) and
// stores what decodes, positioning after every report as preprocessing does. A packet
// of the wrong length must be refused; any time or counter must be stored safely.
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "readerFuzzSupport.h"
#include "recordings/RelvantSocket.h"

using namespace nimbrel;

namespace {

// Reports from the reader's own thread.
class ThreadOwner : public ReadZFileOwner {
 public:
  void nodeEpochIsReady(const std::string&, double t, const EpochRecord&) override {
    std::lock_guard lock(m);
    ++reports;
    time = t;
  }
  void crashed(const std::string&) override { std::abort(); }
  std::mutex m;
  long long reports = 0;
  double time = 0.0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::Scratch scratch;
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const bool kvo = (data[1] & 1) != 0;
  const long long n = 1 + (data[1] >> 1) % 4;  // samples per packet
  auto dict = fuzzing::makeDict(*scratch.ini, flags);
  dict->set("lenArray", 1200LL);
  dict->set("sktSource", std::string(kvo ? "KVO" : "Relvanter"));
  auto fmt = std::make_shared<Record>();
  fmt->fields["HEAD"] = n;
  dict->set("dataFmtStr", RecordPtr(fmt));
  static const char* names[] = {"EEG_Fz", "NU_x", "EEG_Cz", "EMG_Chin"};
  auto mont = std::make_shared<Record>();
  mont->fields["HEAD"] = std::vector<std::string>(names, names + n);
  dict->set("socketMontages", RecordPtr(mont));
  dict->set("floatingData", (flags & 8) != 0);

  fuzzing::Owner owner;
  RelvantSocket reader(owner, "HEAD", dict, scratch.ini);
  if (!reader.isValid()) std::abort();
  reader.updateOffsets(flags & 64 ? 40 : 3, flags & 128 ? 20 : 0);
  const double epoch = (flags & 2) ? 0.25 : 1.0;
  const size_t bodySize = (kvo ? RelvantSocket::kKVOHeader : RelvantSocket::kRelvanterHeader) + 4 * static_cast<size_t>(n);
  RelvantSocket::DecodedPacket d;
  size_t pos = 2;
  bool first = true;
  while (pos < size) {
    // Each piece is one packet; its first byte says how long it is (often the right size).
    const size_t want = data[pos] % 4 == 0 ? data[pos] % 40 : bodySize;
    ++pos;
    const size_t len = std::min(want, size - pos);
    const bool ok = RelvantSocket::decodePacket({data + pos, len}, kvo, n, reader.scale, d);
    if (ok != (len == bodySize)) std::abort();
    pos += len;
    if (!ok || !std::isfinite(d.time)) continue;
    if (first) reader.setTimestamp(d.time + static_cast<double>(reader.beginOffset) / reader.sampleFreq);
    first = false;
    const long long before = owner.reports;
    while (!reader.handlePacket({d.time, d.counter, d.samples})) {
      if (!reader.epochReadySent()) std::abort();  // the ring is full only while a reported epoch waits
      reader.setTimestamp(owner.time + epoch);
    }
    if (owner.reports > before) reader.setTimestamp(owner.time + epoch);
  }

  // The same packets through the queue and the reader's own thread, positioned from
  // here as preprocessing does; the queue must drain.
  ThreadOwner threadOwner;
  RelvantSocket live(threadOwner, "HEAD", dict, scratch.ini);
  live.updateOffsets(flags & 64 ? 40 : 3, flags & 128 ? 20 : 0);
  if (!live.start()) std::abort();
  long long seen = 0;
  pos = 2;
  while (pos < size) {
    const size_t want = data[pos] % 4 == 0 ? data[pos] % 40 : bodySize;
    ++pos;
    const size_t len = std::min(want, size - pos);
    live.appendPacket(std::vector<std::uint8_t>(data + pos, data + pos + len));
    pos += len;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (live.queuedPackets() > 0) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();  // the worker is stuck
    double t = 0.0;
    long long now = 0;
    {
      std::lock_guard lock(threadOwner.m);
      now = threadOwner.reports;
      t = threadOwner.time;
    }
    if (now > seen) {
      seen = now;
      live.setTimestamp(t + epoch);
    }
    std::this_thread::yield();
  }
  live.sendKillSignal();
  return 0;
}
