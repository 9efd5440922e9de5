// nimbrel-live-sim: plays an exported CSV recording as a live stream source (developer
// tool). nimbrel-results-client: records the result frames of the results socket.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/failureText.h"
#include "config/numtext.h"
#include "config/programOutput.h"
#include "config/programSignals.h"
#include "config/textUtil.h"
#include "liveSimulator.h"

namespace {
// The stop signals set this flag, and the results client also sets it itself to end its receive
// call when the time is up. It is atomic because several threads use it.
std::atomic<bool> stopRequested{false};
// How long a connected client waits for its greeting before it says that it waits.
constexpr std::chrono::seconds kServeWait{5};

constexpr const char* kSimUsage =
    "usage: nimbrel-live-sim [options] RECORDING.csv\n"
    "  Plays an exported CSV recording to the data-in socket as a live source.\n"
    "  --host ADDR        address of the program (default 127.0.0.1)\n"
    "  --port N           its data-in port (default 51001)\n"
    "  --kvo              speak as a KVO head-set source (default Relvanter)\n"
    "  --ecg-node         send the ECG channels as the second node\n"
    "  --speed X          times real time; 0 as fast as possible (default 1)\n"
    "  --seed N           random seed of the faults (default 1)\n"
    "  --chunks           send in random pieces of 1 to 64 bytes\n"
    "  --garbage          random bytes between frames\n"
    "  --half-frame       half a frame, then a drop and a reconnect\n"
    "  --oversized        one frame whose length field claims 65535 bytes\n"
    "  --reconnect        drop and reconnect half way\n";

constexpr const char* kClientUsage =
    "usage: nimbrel-results-client [--host ADDR] [--port N] [--seconds N]\n"
    "  Prints every frame of the results socket: arrival time (s), type, packet number and\n"
    "  the values (result frames) or the text (other frames), until the program closes the\n"
    "  connection, N seconds pass, or SIGINT, SIGTERM or SIGHUP. The service serves at\n"
    "  most four results clients; a fifth waits, and says so when it has not been served\n"
    "  within 5 s.\n";

// Returns 2 for a wrong command line, 1 when reading or sending fails, and 0 after a full run or
// the help text. Nothing is opened until all arguments have been checked.
int simMain(const std::vector<std::string>& a) {
  nimbrel::SimulatorOptions o;
  bool ecg = false;
  std::string file;
  nimbrel::SingleValueOptions singles;
  for (size_t i = 0; i < a.size(); ++i) {
    // Takes the argument after the current one and moves i onto it, so the loop does not read it
    // again as an option. It gives nothing at the end of the list.
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= a.size()) return std::nullopt;
      if (nimbrel::isOptionLike(a[i + 1])) {
        std::cerr << "nimbrel-live-sim: " << nimbrel::strayArgumentText(a[i + 1]) << "\n" << kSimUsage;
        // A lambda cannot return from simMain, so it ends the process here, passing the status
        // through the same function that main uses.
        std::exit(nimbrel::exitStatusAfterOutput(2, "nimbrel-live-sim"));
      }
      return a[++i];
    };
    if (a[i] == "-h" || a[i] == "--help") {
      std::cout << kSimUsage;
      return 0;
    } else if (a[i] == "--kvo") {
      o.kvo = true;
    } else if (a[i] == "--ecg-node") {
      ecg = true;
    } else if (a[i] == "--chunks") {
      o.randomChunks = true;
    } else if (a[i] == "--garbage") {
      o.garbage = true;
    } else if (a[i] == "--half-frame") {
      o.halfFrameThenDrop = true;
    } else if (a[i] == "--oversized") {
      o.oversizedLength = true;
    } else if (a[i] == "--reconnect") {
      o.reconnect = true;
    } else if (a[i] == "--host" || a[i] == "--port" || a[i] == "--speed" || a[i] == "--seed") {
      // Copied because value() moves i; afterwards a[i] is the value and no longer the option's
      // name.
      const std::string key = a[i];
      if (const auto twice = singles.repeated(key)) {
        std::cerr << "nimbrel-live-sim: " << *twice << "\n" << kSimUsage;
        return 2;
      }
      const auto v = value();
      const auto n = v ? nimbrel::parseDouble(*v) : std::nullopt;
      // Zero must pass, since --speed 0 has a meaning of its own. The host is the only value that
      // need not be a number, and this test is what makes reading *n below valid for the other
      // keys.
      if (!v || (key != "--host" && (!n || *n < 0))) {
        std::cerr << "nimbrel-live-sim: " << key << " needs a value\n" << kSimUsage;
        return 2;
      }
      if (key == "--host") o.host = *v;
      if (key == "--port") o.port = static_cast<int>(*n);
      if (key == "--speed") o.speed = *n;
      if (key == "--seed") o.seed = static_cast<std::uint64_t>(*n);
    } else if (file.empty() && !nimbrel::isOptionLike(a[i])) {
      file = a[i];
    } else {
      // Unknown options end up here, and so does a second file name, because only the first one is
      // taken.
      std::cerr << "nimbrel-live-sim: " << nimbrel::strayArgumentText(a[i]) << "\n" << kSimUsage;
      return 2;
    }
  }
  if (file.empty()) {
    std::cerr << kSimUsage;
    return 2;
  }
  try {
    const auto rec = nimbrel::readExportedCsv(file, ecg);
    std::string error;
    if (!nimbrel::simulateLiveStream(rec, o, nullptr, stopRequested, error)) {
      std::cerr << "nimbrel-live-sim: " << error << "\n";
      return 1;
    }
    std::cout << "sent " << rec.times.size() << " samples of " << nimbrel::inQuotes(file) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "nimbrel-live-sim: " << nimbrel::failureText(e) << "\n";
    return 1;
  }
}

// Runs two activities side by side: receiveResults prints frames as they arrive, while a watcher
// thread keeps the time limit and reports a long wait for service. Returns 0 if at least one frame
// came, 1 if none did, and 2 for a wrong command line.
int clientMain(const std::vector<std::string>& a) {
  std::string host = "127.0.0.1";
  int port = 51002;
  // Zero means no time limit; the option itself accepts only positive numbers, so it cannot be
  // given as 0.
  double seconds = 0;
  nimbrel::SingleValueOptions singles;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "-h" || a[i] == "--help") {
      std::cout << kClientUsage;
      return 0;
    }
    const bool valued = a[i] == "--host" || a[i] == "--port" || a[i] == "--seconds";
    if (valued)
      if (const auto twice = singles.repeated(a[i])) {
        std::cerr << "nimbrel-results-client: " << *twice << "\n" << kClientUsage;
        return 2;
      }
    if (valued && i + 1 < a.size() && !nimbrel::isOptionLike(a[i + 1])) {
      // The key is initialised before v, so it still reads the option's name; v then moves i onto
      // the value.
      const std::string key = a[i], v = a[++i];
      const auto n = nimbrel::parseDouble(v);
      if (key == "--host") {
        host = v;
      } else if (n && *n > 0) {
        if (key == "--port") port = static_cast<int>(*n);
        if (key == "--seconds") seconds = *n;
      } else {
        std::cerr << "nimbrel-results-client: " << key << " needs a positive number\n" << kClientUsage;
        return 2;
      }
      continue;
    }
    // A valued option gets here in two ways: as the last argument, or followed by something that
    // looks like an option. In the second case the message names that following argument.
    if (valued && i + 1 >= a.size())
      std::cerr << "nimbrel-results-client: " << a[i] << " needs a value\n" << kClientUsage;
    else
      std::cerr << "nimbrel-results-client: " << nimbrel::strayArgumentText(valued ? a[i + 1] : a[i]) << "\n"
                << kClientUsage;
    return 2;
  }
  // The service greets a client as soon as it serves it; one that serves four already
  // leaves a fifth in its listen queue, connected but silent.
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::chrono::steady_clock::time_point> connectedAt;  // guarded by m
  bool served = false, told = false, timeUp = false;                  // guarded by m
  const std::string where = nimbrel::boundedText(host) + ":" + std::to_string(port);
  // Speaks once at most. The flag it sets also keeps the closing message from reporting the same
  // wait again.
  const auto tellWaiting = [&] {  // under m
    if (told) return;
    told = true;
    std::cerr << "nimbrel-results-client: connected to " << where
              << ", but not served: the service serves at most four results clients; this one waits\n";
  };
  // Without a limit the deadline is the latest time the clock can express, so the comparisons in
  // the watcher need no special case.
  const auto deadline = seconds > 0 ? std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                            std::chrono::duration<double>(seconds))
                                    : std::chrono::steady_clock::time_point::max();
  // Example: connected at 0.5 s with --seconds 5, the wait is capped at 4.5 s and no notice
  // appears, however late the thread wakes. With --seconds 6 it can reach 5.5 s, and the notice is
  // printed.
  std::thread watcher([&] {
    std::unique_lock lock(m);
    while (!stopRequested) {
      const auto now = std::chrono::steady_clock::now();
      // Judged by the time --seconds allowed, not by when this thread got to run: one
      // that wakes late, past the end, still tells a wait that ran out before it.
      if (connectedAt && !served && std::min(now, deadline) - *connectedAt >= kServeWait) tellWaiting();
      if (now >= deadline) {
        timeUp = true;
        break;
      }
      // Releases m while it sleeps, so the callbacks can record their progress. The short timeout
      // is needed because a stop signal only sets the flag and does not notify cv.
      cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    // When the deadline ended the loop, this is what tells receiveResults to stop; after a signal
    // the flag is already set.
    stopRequested = true;
  });
  nimbrel::ReceiveStatus status;
  const auto frames = nimbrel::receiveResults(
      host, port, stopRequested, std::chrono::seconds(10),
      [&](const nimbrel::ReceivedFrame& f) {
        {
          // The lock covers only the flag, not the printing, so slow output does not hold up the
          // watcher.
          std::lock_guard lock(m);
          served = true;
        }
        std::cout << nimbrel::formatF(f.arrival, 6) << "," << f.type << "," << f.packetNumber;
        if (f.type == 1) {
          for (float v : f.values()) std::cout << "," << nimbrel::formatShortest(v);
        } else {
          std::string t(f.payload.begin(), f.payload.end());
          // A line break inside the text would split the frame over two output lines, so each one
          // becomes a space.
          for (auto& c : t)
            if (c == '\r' || c == '\n') c = ' ';
          std::cout << "," << t;
        }
        // Flushed per frame so that a program reading from a pipe sees each one at once.
        std::cout << "\n" << std::flush;
      },
      status,
      [&] {
        std::lock_guard lock(m);
        // Starts the wait that the watcher measures; until this is set, no waiting notice can
        // appear.
        connectedAt = std::chrono::steady_clock::now();
      });
  {
    std::lock_guard lock(m);
    // The receive call can end by itself, for example when the peer closes, so the watcher has to
    // be told. It must be joined before this function returns: it uses local variables, and
    // destroying a joinable std::thread ends the program.
    stopRequested = true;
  }
  cv.notify_all();
  watcher.join();
  if (!status.connected) {
    if (status.unanswered)
      std::cerr << "nimbrel-results-client: " << where << " gave no answer\n";
    else
      std::cerr << "nimbrel-results-client: nothing listens on " << where << "\n";
    return 1;
  }
  if (frames.empty()) {
    std::lock_guard lock(m);
    if (status.peerClosed) {
      std::cerr << "nimbrel-results-client: the connection ended before any frame arrived\n";
    } else if (!told) {
      // Stopped within the wait a served client never needs: nothing says the service was full.
      const int sig = nimbrel::flaggedStopSignal();
      std::cerr << "nimbrel-results-client: connected to " << where << "; "
                << (timeUp || sig == 0 ? std::string("its --seconds ran out") : "stopped by " + nimbrel::signalName(sig))
                << " before the service served it\n";
    }
  }
  return frames.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  nimbrel::ignoreClosedPipes();
  nimbrel::setFlagOnStopSignals(stopRequested);
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string self = argc > 0 ? argv[0] : "";
  // One program plays both roles, chosen by the path it was started with. If that contains
  // "results-client" it records results, otherwise it simulates a source.
  if (self.find("results-client") != std::string::npos)
    return nimbrel::exitStatusAfterOutput(clientMain(args), "nimbrel-results-client");
  return nimbrel::exitStatusAfterOutput(simMain(args), "nimbrel-live-sim");
}
