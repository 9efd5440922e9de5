/*
 * Turns a CSV recording into a live stream sent over TCP and, on the other side, collects the
 * frames a service sends to its clients. readExportedCsv fills a LiveRecording whose times and
 * sample rows share one index; simulateLiveStream walks that index and has a Source build and
 * write a frame for each row. Source holds the socket, the packet number and the random generator,
 * and must connect and then announce before data frames go out. receiveResults works apart from
 * these: it runs asio in short slices so that a stop flag is noticed soon.
 */
#include "liveSimulator.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "config/numtext.h"
#include "realtime/liveEvents.h"
#include "realtime/liveFrame.h"
#include "config/bytes.h"
#include "config/textUtil.h"

namespace nimbrel {
namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// Trims both ends but keeps inner blanks, so " a b\r" gives "a b". The '\r' matters for files with
// CRLF line ends, since getline leaves it on the line. Text of blanks alone gives an empty string.
std::string stripped(std::string s) {
  const auto a = s.find_first_not_of(" \t\r\n");
  const auto b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Splits at each comma and keeps empty fields: "a, b,," gives "a", "b", "" and "". The result has
// at least one element, even for an empty line, so f[0] can be read without a check.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const auto c = line.find(',', at);
    out.push_back(stripped(line.substr(at, c == std::string::npos ? std::string::npos : c - at)));
    if (c == std::string::npos) return out;
    at = c + 1;
  }
}

// Three big-endian 32-bit words (id, node, text length) and then the text without a terminator:
// "abc" makes 15 bytes.
Bytes eventPayload(std::uint32_t id, std::uint32_t node, const std::string& text) {
  Bytes p(12 + text.size());
  storeBE<std::uint32_t>(p.data(), id);
  storeBE<std::uint32_t>(p.data() + 4, node);
  storeBE<std::uint32_t>(p.data() + 8, static_cast<std::uint32_t>(text.size()));
  std::copy(text.begin(), text.end(), p.begin() + 12);
  return p;
}

// A frame with a stated length field (event messages do not count 4 or 8 of their bytes).
Bytes frame(std::uint8_t type, std::size_t lengthField, const Bytes& payload, std::uint32_t pn) {
  Bytes f(kFrameHeadBytes + payload.size());
  std::copy(std::begin(kSyncBytes), std::end(kSyncBytes), f.begin());
  f[5] = type;
  // The field has 16 bits, so 65535 is the largest length that can be stated; it is taken from the
  // caller and may differ from the payload that follows.
  storeBE<std::uint16_t>(f.data() + 6, static_cast<std::uint16_t>(lengthField));
  storeBE<std::uint32_t>(f.data() + 8, pn);
  std::copy(payload.begin(), payload.end(), f.begin() + kFrameHeadBytes);
  return f;
}

class Source {
 public:
  // Keeps a reference to the options, which must outlive the Source. The seed is used once here,
  // so chunk sizes and junk follow from it and from the order of the sends.
  Source(const SimulatorOptions& o) : o_(o), gen_(o.seed), sock_(io_) {}

  // Retries for about ten seconds, so the service may be started after the simulator. The time is
  // checked after a failed try, hence there is at least one, and `error` holds the reason of the
  // last.
  bool connect(std::string& error) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      asio::error_code ec;
      // A fresh socket for each try: one whose connect failed, or that drop() closed, is not used
      // again.
      sock_ = tcp::socket(io_);
      tcp::resolver r(io_);
      const auto found = r.resolve(o_.host, std::to_string(o_.port), ec);
      if (!ec) asio::connect(sock_, found, ec);
      if (!ec) {
        sock_.set_option(tcp::no_delay(true), ec);
        return true;
      }
      if (std::chrono::steady_clock::now() > end) {
        error = "cannot connect to " + boundedText(o_.host) + ":" + std::to_string(o_.port) + ": " + ec.message();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void drop() {
    asio::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    // The program takes one source at a time: give it a moment to see this one go.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The length rule belongs to the connection: after a reconnect the KVO greeting has to come
    // first again. The packet number is not reset and runs on across connections.
    kvoKnown_ = false;
  }
  bool send(const Bytes& b) {
    asio::error_code ec;
    // About one frame in four gets 1 to 20 junk bytes in front of it. Their values stay within 0
    // to 0x3f, and they are written whole even when randomChunks is set.
    if (o_.garbage && std::uniform_int_distribution<int>(0, 3)(gen_) == 0) {
      Bytes junk(static_cast<std::size_t>(std::uniform_int_distribution<int>(1, 20)(gen_)));
      for (auto& c : junk) c = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 0x3f)(gen_));
      asio::write(sock_, asio::buffer(junk), ec);
      if (ec) return false;
    }
    if (!o_.randomChunks) {
      asio::write(sock_, asio::buffer(b), ec);
      return !ec;
    }
    std::size_t at = 0;
    while (at < b.size()) {
      // The last piece is cut to what is left: with 70 bytes and a draw of 64, the next piece has
      // at most 6.
      const std::size_t n = std::min<std::size_t>(b.size() - at, std::uniform_int_distribution<std::size_t>(1, 64)(gen_));
      asio::write(sock_, asio::buffer(b.data() + at, n), ec);
      if (ec) return false;
      at += n;
    }
    return true;
  }
  // Chooses the stated length by the state of the connection. The KVO greeting counts its whole
  // payload: 12 bytes of head and 15 of text state 27. Events after it leave out 8 bytes, so one
  // with empty text states 4; without a KVO greeting 4 bytes are left out and the same event
  // states 8.
  bool event(std::uint32_t id, std::uint32_t node, const std::string& text, bool greetingOfKVO = false) {
    const Bytes p = eventPayload(id, node, text);
    const std::size_t notCounted = greetingOfKVO ? 0 : (kvoKnown_ ? 8 : 4);
    const std::size_t len = p.size() >= notCounted ? p.size() - notCounted : 0;
    if (greetingOfKVO) kvoKnown_ = true;
    return send(frame(kEventFrame, len, p, pn_++));
  }
  Bytes dataFrame(std::uint8_t type, double time, std::uint8_t counter, const std::vector<float>& samples) {
    // The payload head is a 4-byte time, the counter byte and zeros up to 8 bytes, or 11 for KVO.
    // Nine channels thus make 8 + 36 = 44 bytes, or 47 for KVO. Unlike an event, a data frame
    // states its full payload length.
    const std::size_t head = o_.kvo ? 11 : 8;
    Bytes p;
    p.reserve(head + 4 * samples.size());
    const auto put = [&](float v) {
      std::uint8_t b[4];
      storeBE<float>(b, v);
      p.insert(p.end(), b, b + 4);
    };
    put(static_cast<float>(time));
    p.push_back(counter);
    p.insert(p.end(), head - 5, 0);
    for (float v : samples) put(v);
    return frame(type, p.size(), p, pn_++);
  }
  // Sends everything that must come before data, with the greeting first and the data start last.
  // Each step runs only if the ones before it were sent, so a false result means that the write
  // failed at some step and nothing followed it. Node 1 is the head set and node 2 the ECG node,
  // which is announced only when the recording has one.
  bool announce(const LiveRecording& rec) {
    bool ok = o_.kvo ? event(kGreetingEvent, 1, "KVO live source", true) : event(kGreetingEvent, 1, "Relvanter");
    ok = ok && event(kMontageEvent, 1, rec.head.montageText);
    if (rec.chu) ok = ok && event(kMontageEvent, 2, rec.chu->montageText);
    ok = ok && event(kSampleFreqEvent, 1, formatShortest(rec.mainsFreq) + "," + formatShortest(rec.sampleFreq));
    if (o_.recordEvents) ok = ok && event(kRecordStartEvent, 1, "");
    // A record start resets the live run: announce again behind it.
    if (o_.recordEvents) {
      ok = ok && event(kMontageEvent, 1, rec.head.montageText);
      if (rec.chu) ok = ok && event(kMontageEvent, 2, rec.chu->montageText);
      ok = ok && event(kSampleFreqEvent, 1, formatShortest(rec.mainsFreq) + "," + formatShortest(rec.sampleFreq));
    }
    return ok && event(kDataStartEvent, 1, "");
  }
  bool kvoKnown_ = false;

  // The service sends a source nothing but the error frame of a refusal (another source
  // holds its data-in port). Reads what has come, waiting up to `wait` for it; true once
  // a refusal came. A connection the service closed without one is no refusal.
  bool refusedByService(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    asio::error_code ec;
    // Lets read_some return at once when nothing has come, so the loop can keep to `wait`. With a
    // wait of 0 it takes what is already there and returns.
    sock_.non_blocking(true, ec);
    while (refusal_.empty()) {
      std::array<std::uint8_t, 4096> buf{};
      const std::size_t n = sock_.read_some(asio::buffer(buf), ec);
      if (n > 0)
        incoming_.feed(std::span<const std::uint8_t>(buf.data(), n), [&](const LiveFrame& f) -> long long {
          // The first refusal text is kept. Later calls find it set, skip the loop and return true
          // at once.
          if (f.type == kErrorFrame && refusal_.empty()) refusal_.assign(f.payload.begin(), f.payload.end());
          return 0;
        });
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) break;  // closed
      if (n == 0) {
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // Back to blocking mode: otherwise the writes in send() would fail with would_block as soon as
    // the send buffer is full.
    sock_.non_blocking(false, ec);
    return !refusal_.empty();
  }
  std::string refusalText() const {
    return "the service at " + boundedText(o_.host) + ":" + std::to_string(o_.port) +
           " is busy with another source and refused this one (" + inQuotes(refusal_) +
           "); try again once that source has ended";
  }
  // The end of the stream: the sending side closed, then the service's answer awaited
  // (it closes in turn, or it had refused the connection).
  bool endedServed() {
    // Only the sending side is closed, so an error frame can still be read. Silence for two
    // seconds counts as served, just as a close by the service does.
    asio::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    return !refusedByService(std::chrono::milliseconds(2000));
  }

 private:
  FrameParser incoming_;
  std::string refusal_;
  const SimulatorOptions& o_;
  std::mt19937_64 gen_;
  asio::io_context io_;
  tcp::socket sock_;
  std::uint32_t pn_ = 0;
};

}  // namespace

// Reads in two passes over one stream: the '#' lines up to the column header, then the data rows.
// Column 0 is the time; the other columns are sorted into nodes by the type in front of their
// name.
LiveRecording readExportedCsv(const std::string& path, bool ecgNode) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(inQuotes(path) + " cannot be opened");
  LiveRecording rec;
  std::string line;
  long long lineNo = 0;
  std::vector<std::string> header;
  while (std::getline(in, line)) {
    ++lineNo;
    if (line.rfind("#", 0) == 0) {
      const auto f = fields(line.substr(1));
      // A line such as "#sample_frequency=,256" splits into the key, with its '=', and the value.
      // A rate that cannot be parsed becomes 0 and is rejected after the loop, while a bad mains
      // value falls back to 50.
      if (f.size() >= 2 && f[0] == "sample_frequency=") rec.sampleFreq = parseDouble(f[1]).value_or(0.0);
      if (f.size() >= 2 && f[0] == "mains_frequency=") rec.mainsFreq = parseDouble(f[1]).value_or(50.0);
      continue;
    }
    header = fields(line);
    break;
  }
  if (header.empty() || rec.sampleFreq <= 0.0)
    throw std::runtime_error(inQuotes(path) + " has no sample rate or no column header");
  std::vector<std::size_t> headCols, chuCols;
  std::vector<std::string> headNames, chuNames;
  for (std::size_t i = 1; i < header.size(); ++i) {
    const auto& h = header[i];
    const auto u = h.find('_');
    // Signal columns are named type, underscore, channel: "EEG_Fz" is announced as "Fz". Columns
    // without an underscore and those starting with "adc_" are not streamed.
    if (u == std::string::npos || h.rfind("adc_", 0) == 0) continue;
    const bool ecg = h.rfind("ECG_", 0) == 0;
    (ecg && ecgNode ? chuCols : headCols).push_back(i);
    (ecg && ecgNode ? chuNames : headNames).push_back(h.substr(u + 1));
  }
  const auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
    return s;
  };
  rec.head.montageText = join(headNames);
  // The second node exists only if ECG columns were found, so asking for it on a recording without
  // them still gives a stream of one node.
  if (!chuCols.empty()) rec.chu = LiveNode{join(chuNames), {}};
  while (std::getline(in, line)) {
    ++lineNo;
    if (stripped(line).empty()) continue;
    const auto f = fields(line);
    // Every column index is below header.size(), so this check is what makes the f[c] reads below
    // valid. Longer rows pass and their extra fields are ignored.
    if (f.size() < header.size()) throw std::runtime_error(inQuotes(path) + " line " + std::to_string(lineNo) + " is short");
    const auto t = parseDouble(f[0]);
    if (!t) throw std::runtime_error(inQuotes(path) + " line " + std::to_string(lineNo) + " has no time");
    rec.times.push_back(*t);
    const auto take = [&](const std::vector<std::size_t>& cols) {
      std::vector<float> v;
      // A channel value that cannot be parsed is sent as 0, whereas a bad time ends the reading,
      // since the row would have no place in the stream.
      for (auto c : cols) v.push_back(static_cast<float>(parseDouble(f[c]).value_or(0.0)));
      return v;
    };
    // Each row adds one entry to the times and to each node present. simulateLiveStream relies on
    // this when it uses one index for all of them.
    rec.head.samples.push_back(take(headCols));
    if (rec.chu) rec.chu->samples.push_back(take(chuCols));
  }
  return rec;
}

// Plays each run as announce, data, stops, all through one Source. When a send fails, the reason
// is looked for in what the service sent back, so that a refusal is told apart from a plain loss
// of the connection.
bool simulateLiveStream(const LiveRecording& rec, const SimulatorOptions& o,
                        const std::function<void(long long, std::chrono::steady_clock::time_point)>& onPacket,
                        const std::atomic<bool>& stop, std::string& error) {
  Source src(o);
  if (!src.connect(error)) return false;
  const long long n = static_cast<long long>(rec.times.size());
  const int runs = std::max(1, o.runs);
  for (int run = 0; run < runs && !stop; ++run) {
    if (!src.announce(rec)) {
      error = src.refusedByService(std::chrono::milliseconds(1000)) ? src.refusalText()
                                                                     : "the connection ended while announcing the stream";
      return false;
    }
    bool halfDone = false, reconnected = false, oversized = false;
    auto t0 = std::chrono::steady_clock::now();
    for (long long k = 0; k < n && !stop; ++k) {
      if (o.speed > 0.0) {
        // The due time is counted from t0 and not from the previous packet, so delays do not add
        // up. Sample 512 at 256 Hz and speed 2 is due 1 s after t0. After a delay, overdue packets
        // go out without a pause until the schedule is met.
        const auto due = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(static_cast<double>(k) / rec.sampleFreq / o.speed));
        std::this_thread::sleep_until(due);
      }
      const auto counter = static_cast<std::uint8_t>(k % 256);
      Bytes packet = src.dataFrame(kHeadsetDataFrame, rec.times[static_cast<std::size_t>(k)], counter,
                                   rec.head.samples[static_cast<std::size_t>(k)]);
      // With 1000 samples the half frame comes at sample 100 and the reconnect at 500. Each
      // happens once per run, because its flag stays set while the run is replayed; without the
      // flags the replay would drop at the same sample again and never end.
      const bool halfNow = o.halfFrameThenDrop && !halfDone && k == n / 10;
      const bool dropNow = o.reconnect && !reconnected && k == n / 2;
      if (halfNow || dropNow) {
        // The source goes away and comes back; its new connection plays the run again.
        halfDone = halfDone || halfNow;
        reconnected = reconnected || dropNow;
        if (halfNow) {
          packet.resize(packet.size() / 2);
          src.send(packet);
        }
        src.drop();
        if (!src.connect(error) || !src.announce(rec)) {
          if (error.empty()) error = "the connection ended while announcing the stream";
          return false;
        }
        // The loop's ++k turns this into 0. The clock starts anew as well, otherwise the replayed
        // samples would all be overdue and sent in a burst.
        k = -1;
        t0 = std::chrono::steady_clock::now();
        continue;
      }
      // Goes out ahead of the normal packet of the same sample, which still follows.
      if (o.oversizedLength && !oversized && k == n / 5) {
        oversized = true;
        if (!src.send(frame(7, 65535, Bytes(65535, 0x11), 0))) return false;
      }
      // A refusal is looked for now and then, and whenever a send fails.
      const auto ended = [&] {
        error = src.refusedByService(std::chrono::milliseconds(1000)) ? src.refusalText()
                                                                       : "the connection ended at sample " + std::to_string(k);
        return false;
      };
      if (k % 256 == 0 && src.refusedByService(std::chrono::milliseconds(0))) return ended();
      // Called once per sample, before the packets of both nodes, and again for samples replayed
      // after a drop.
      if (onPacket) onPacket(k, std::chrono::steady_clock::now());
      if (!src.send(packet)) return ended();
      // The ECG packet carries the same time and counter as the head packet but takes the next
      // packet number.
      if (rec.chu &&
          !src.send(src.dataFrame(kCHUDataFrame, rec.times[static_cast<std::size_t>(k)], counter,
                                  rec.chu->samples[static_cast<std::size_t>(k)])))
        return ended();
    }
    if (o.afterRunData) o.afterRunData(run);
    // With three runs, the first two send their data stop whatever the options say, and only the
    // third obeys them. The record stop goes before the data stop, the reverse of the
    // announcement.
    const bool last = run + 1 == runs;
    if (o.recordEvents && (o.recordStop || !last)) src.event(kRecordStopEvent, 1, "");
    if (o.dataStop || !last) src.event(kDataStopEvent, 1, "");
  }
  if (!src.endedServed()) {
    error = src.refusalText();
    src.drop();
    return false;
  }
  src.drop();
  return true;
}

// Takes whole groups of four bytes and ignores a remainder, so 10 bytes give two values. An empty
// payload gives none.
std::vector<float> ReceivedFrame::values() const {
  std::vector<float> v;
  for (std::size_t i = 0; i + 4 <= payload.size(); i += 4) v.push_back(loadBE<float>(payload.data() + i));
  return v;
}

// Wraps the overload below for callers that need only a yes or no; `connected` may be null.
std::vector<ReceivedFrame> receiveResults(const std::string& host, int port, const std::atomic<bool>& stop,
                                          std::chrono::milliseconds deadline,
                                          const std::function<void(const ReceivedFrame&)>& onFrame, bool* connected) {
  ReceiveStatus status;
  auto frames = receiveResults(host, port, stop, deadline, onFrame, status);
  if (connected) *connected = status.connected;
  return frames;
}

std::vector<ReceivedFrame> receiveResults(const std::string& host, int port, const std::atomic<bool>& stop,
                                          std::chrono::milliseconds deadline,
                                          const std::function<void(const ReceivedFrame&)>& onFrame,
                                          ReceiveStatus& status, const std::function<void()>& onConnected) {
  std::vector<ReceivedFrame> frames;
  status = ReceiveStatus{};
  asio::io_context io;
  tcp::socket sock(io);
  const auto end = std::chrono::steady_clock::now() + deadline;
  // Connects without blocking, so that neither `stop` nor the deadline waits for the
  // system's own connect time-out (a listen queue that is full answers nothing).
  for (;;) {
    asio::error_code ec;
    tcp::resolver r(io);
    const auto found = r.resolve(host, std::to_string(port), ec);
    if (!ec) {
      bool done = false;
      asio::async_connect(sock, found, [&](const asio::error_code& e, const tcp::endpoint&) {
        ec = e;
        done = true;
      });
      // An io_context that has run out of work stays stopped, and run_for would then return at
      // once. Hence a restart before the context is run again.
      io.restart();
      while (!done && !stop && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(50));
      if (!done) {
        asio::error_code ignored;
        // Closing the socket cancels the connect, and the run below lets its handler finish. The
        // handler writes to `ec` and `done`, locals of this loop, so it must not be left pending
        // when they go away.
        sock.close(ignored);
        io.restart();
        io.run();
        // A refusal before a try that was cut short still says why none was made.
        status.unanswered = status.connectError.empty();
        if (status.unanswered) status.connectError = "no answer";
        return frames;
      }
    }
    if (!ec) break;
    status.connectError = ec.message();
    if (stop || std::chrono::steady_clock::now() > end) return frames;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  status.connected = true;
  if (onConnected) onConnected();
  // Arrival times count from here, after onConnected has returned.
  const auto t0 = std::chrono::steady_clock::now();
  Bytes buf;
  std::array<std::uint8_t, 65536> chunk{};
  bool open = true;
  FrameParser parser;
  while (open && !stop) {
    bool got = false;
    sock.async_read_some(asio::buffer(chunk), [&](const asio::error_code& ec, std::size_t n) {
      got = true;
      if (ec) {
        open = false;
        // An aborted read comes from the close below after a stop; every other error, end of
        // stream included, counts as the service ending the connection.
        status.peerClosed = ec != asio::error::operation_aborted;
        return;
      }
      // One time per read: frames completed by the same chunk share it.
      const auto now = std::chrono::steady_clock::now();
      parser.feed(std::span<const std::uint8_t>(chunk.data(), n), [&](const LiveFrame& f) -> long long {
        ReceivedFrame r;
        r.at = now;
        r.arrival = std::chrono::duration<double>(now - t0).count();
        r.type = f.type;
        r.packetNumber = f.packetNumber;
        r.payload.assign(f.payload.begin(), f.payload.end());
        // The callback sees the frame before it is moved into the list, which would empty its
        // payload.
        if (onFrame) onFrame(r);
        frames.push_back(std::move(r));
        return 0;
      });
    });
    while (!got && !stop) {
      io.restart();
      io.run_for(std::chrono::milliseconds(50));
    }
    // Reached when a stop came while a read was pending. As with the connect, the read is
    // cancelled and its handler run to the end, because it refers to `got`, `chunk` and `parser`.
    if (!got) {
      asio::error_code ignored;
      sock.close(ignored);
      io.restart();
      io.run();
    }
  }
  return frames;
}

}  // namespace nimbrel
