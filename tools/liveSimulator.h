#pragma once
// A live-stream source for development and tests: it reads an exported CSV recording
// and plays it as a Relvanter or KVO source would (greeting, montage and sample-rate
// messages, data start, one data packet per sample and node at the real rate or faster,
// record and data stop), with optional faults: random chunking, garbage between frames,
// a half frame then a drop, an oversized length field, and a reconnect part way.
// Also a results client that records every frame it receives with its arrival time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel {

struct LiveNode {
  std::string montageText;           // channel names without type, joined by ","
  std::vector<std::vector<float>> samples;  // per sample, one value per channel
};

struct LiveRecording {
  double sampleFreq = 0.0, mainsFreq = 50.0;
  std::vector<double> times;  // per sample, seconds
  LiveNode head;
  std::optional<LiveNode> chu;  // the ECG channels, when asked for
};
// Reads an exported CSV recording; with `ecgNode` its ECG channels form the second node,
// otherwise every channel belongs to the head set (as the file reader sees a single
// exported file). Throws std::runtime_error naming the file and line.
LiveRecording readExportedCsv(const std::string& path, bool ecgNode = false);

struct SimulatorOptions {
  std::string host = "127.0.0.1";
  int port = 51001;
  bool kvo = false;
  double speed = 1.0;  // times real time; 0 sends as fast as the socket takes it
  // Faults.
  std::uint64_t seed = 1;
  bool randomChunks = false;  // send in pieces of 1 to 64 bytes
  bool garbage = false;       // random non-sync bytes between frames
  bool halfFrameThenDrop = false;  // after a tenth of the packets: half a frame, drop, reconnect
  bool oversizedLength = false;    // one frame of type 7 of the largest length, 65535 bytes
  bool reconnect = false;          // drop and reconnect at the middle (the run restarts)
  bool recordEvents = true;        // record start and record stop around the data
  bool recordStop = true;          // with recordEvents: the record stop after the last sample
  bool dataStop = true;            // a data stop after the last sample
  // Live runs played one after the other on one connection, each announced anew and
  // ended by the record and data stops (the stops are sent between runs whatever
  // recordStop and dataStop say). A drop (halfFrameThenDrop, reconnect) restarts the
  // run's recording from its first sample on the new connection. The faults happen in
  // every run.
  int runs = 1;
  // Called after a run's last data packet, before its stops (a test waits there for the
  // run's last results).
  std::function<void(int run)> afterRunData;
};

// Plays the recording to a server at host:port; true when everything was sent and the
// service did not refuse the source (a service busy with another source says so in an
// error frame, and `error` then tells it). Called
// with each data packet's sample index just before it is sent (for latency figures).
// Stops early when `stop` is set.
bool simulateLiveStream(const LiveRecording& rec, const SimulatorOptions& opts,
                        const std::function<void(long long sample, std::chrono::steady_clock::time_point)>& onPacket,
                        const std::atomic<bool>& stop, std::string& error);

// One frame as the results client received it.
struct ReceivedFrame {
  double arrival = 0.0;  // seconds since the client connected
  std::chrono::steady_clock::time_point at;
  int type = 0;
  std::uint32_t packetNumber = 0;
  std::vector<std::uint8_t> payload;
  std::vector<float> values() const;  // the payload as big-endian floats
};
// How a results client's connection went.
struct ReceiveStatus {
  bool connected = false;   // the connection was made (the service, or its listen queue, took it)
  bool peerClosed = false;  // it ended from the service's side (not by `stop`)
  bool unanswered = false;  // no connection was made and no try was answered (not even refused)
  std::string connectError; // why the last connect failed, when none was made
};
// Connects to host:port (retrying until `stop` or `deadline`; a connect that gets no
// answer is given up at the deadline too), then records frames until `stop` or the peer
// closes. `onFrame` sees each as it arrives; `connected`, when given, tells whether a
// connection was made at all.
std::vector<ReceivedFrame> receiveResults(const std::string& host, int port, const std::atomic<bool>& stop,
                                          std::chrono::milliseconds deadline,
                                          const std::function<void(const ReceivedFrame&)>& onFrame = {},
                                          bool* connected = nullptr);
std::vector<ReceivedFrame> receiveResults(const std::string& host, int port, const std::atomic<bool>& stop,
                                          std::chrono::milliseconds deadline,
                                          const std::function<void(const ReceivedFrame&)>& onFrame,
                                          ReceiveStatus& status, const std::function<void()>& onConnected = {});

}  // namespace nimbrel
