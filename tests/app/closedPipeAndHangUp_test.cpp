// Every program as its users start it, as real processes: output into a pipe whose reader
// has gone, and a hang-up (the terminal closed) at several moments of the work.
#include <gtest/gtest.h>

#if defined(NIMBREL_PREPROCESS_EXE) && defined(NIMBREL_TRAIN_EXE) && defined(NIMBREL_CLASSIFY_EXE) && \
    defined(NIMBREL_REALTIME_EXE) && defined(NIMBREL_SETTINGS_EXE) && defined(NIMBREL_LIVE_SIM_EXE) &&  \
    defined(NIMBREL_MAKE_RECORDINGS_EXE) && defined(NIMBREL_RESULTS_CLIENT_EXE) && !defined(_WIN32)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "RecordingWriter.h"
#include "liveSimulator.h"
#include "models/classifierFixture.h"
#include "models/trainerTestSupport.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using handlertest::ProgramFolder;
using handlertest::temporaryFilesIn;

// Deadlines are generous: a loaded two-core machine is slow, never wrong.
constexpr auto kDeadline = 180s;

enum class Output {
  Kept,        // standard output and error into files
  ClosedPipe,  // both into a pipe whose reader closed before the program started
  FullDevice,  // standard output on a full device, standard error into a file
};

struct Child {
  pid_t pid = -1;
  std::string out, err;  // the files of Output::Kept
  mutable std::optional<int> status;  // once it has ended
};

Child start(const std::string& exe, const std::vector<std::string>& args, Output mode, const std::string& logs,
            const std::string& workDir) {
  Child c;
  c.out = logs + ".out";
  c.err = logs + ".err";
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  // Everything the child needs is made before fork (other threads may hold locks).
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  c.pid = ::fork();
  if (c.pid == 0) {
    // The dispositions a shell gives, whatever this test was started with: a program
    // that does not ignore SIGPIPE itself dies by it here.
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (mode == Output::ClosedPipe) {
      int p[2];
      if (::pipe(p) != 0) ::_exit(126);
      ::close(p[0]);
      ::dup2(p[1], 1);
      ::dup2(p[1], 2);
    } else if (mode == Output::FullDevice) {
      ::dup2(::open("/dev/full", O_WRONLY), 1);
      ::dup2(::open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    } else {
      ::dup2(::open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      ::dup2(::open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    }
    if (::chdir(workDir.c_str()) != 0) ::_exit(126);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  return c;
}

bool ended(const Child& c, int& status) {
  int st = 0;
  if (!c.status && ::waitpid(c.pid, &st, WNOHANG) == c.pid)
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (c.status) status = *c.status;
  return c.status.has_value();
}

// The exit status (128 + n after signal n), or -1 when it did not end within the deadline.
int waitFor(const Child& c, std::chrono::seconds deadline = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  int status = -1;
  while (!ended(c, status)) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(2ms);
  }
  return status;
}

std::string text(const std::string& file) {
  std::error_code ec;
  return fs::exists(file, ec) ? readFileText(file) : std::string();
}

// Waits until `condition` holds or the deadline passes.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds deadline = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Every file and folder under `root` (relative paths) with the bytes of each file.
std::map<std::string, std::string> contents(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    out[rel] = it->is_regular_file() ? readFileText(it->path().string()) : std::string("(folder)");
  }
  return out;
}

std::string names(const std::map<std::string, std::string>& m) {
  std::string s;
  for (const auto& [k, v] : m) s += k + "\n";
  return s;
}

// Removes what was added under `root` since `before`.
void restore(const std::string& root, const std::map<std::string, std::string>& before) {
  std::vector<fs::path> added;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (!before.count(fs::relative(it->path(), root).string())) added.push_back(it->path());
  for (auto p = added.rbegin(); p != added.rend(); ++p) fs::remove_all(*p, ec);
}

// Temporary files and private folders of runs anywhere under `root`.
std::vector<std::string> leftovers(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "trainingTemp" && !fs::is_empty(it->path())) out.push_back(it->path().string());
    if (it->is_directory()) {
      for (const auto& t : temporaryFilesIn(it->path().string())) out.push_back(it->path().string() + "/" + t);
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

// A port nothing listens on just now.
int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

bool listening(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

bool alive(const Child& c) {
  int status = 0;
  return !ended(c, status);
}

// The programs copied into a program folder of their own, whose settings they read.
class Programs : public ::testing::Test {
 protected:
  Programs()
      : pf({{"runtimeOptions",
             {{"nEpochsToSkipHEAD", "0"}, {"nEpochsToSkipCHU", "0"}, {"run_CV", "0"}, {"run_kFold", "0"},
              {"nLoops", "1"}, {"trainingFraction", "70.0"}, {"postClassificationAveraging", "1"},
              {"writeRealtimeClassificationOutput", "1"}}},
            {"Nimbrel", {{"autoDeflateType", "None"}, {"dataInSocketPort", "0"}, {"classificationResultsSocketPort", "0"}}}}),
        dct(traintest::dictionaryFor(pf)) {
    for (const char* exe : {NIMBREL_PREPROCESS_EXE, NIMBREL_TRAIN_EXE, NIMBREL_CLASSIFY_EXE, NIMBREL_REALTIME_EXE,
                            NIMBREL_SETTINGS_EXE}) {
      const std::string to = pf.dir() + "program/" + fs::path(exe).filename().string();
      fs::copy_file(exe, to);
      exes[fs::path(exe).filename().string()] = to;
    }
    root = dct->getString("rootDir");
    models = dct->getString("modelDir");
    fs::create_directories(models);
    fs::create_directories(pf.dir() + "work");
  }

  Child run(const std::string& program, const std::vector<std::string>& args, Output mode = Output::Kept) {
    static int n = 0;
    const auto it = exes.find(program);
    return start(it != exes.end() ? it->second : program, args, mode, logs.dir() + std::to_string(++n),
                 pf.dir() + "work");
  }

  std::string recording(const std::string& folder, const std::string& base, double seconds, std::uint64_t seed,
                        int nEEG = 9) {
    RecordingOptions o;
    o.durationSec = seconds;
    o.seed = seed;
    o.nEEG = nEEG;
    if (nEEG < 9) {
      o.nEOG = 0;
      o.nEMG = 0;
      o.withECG = false;
    }
    writeRecording(o, loadRecordingSettings(), pf.dir() + folder, base);
    return pf.dir() + folder + "/" + base + ".csv";
  }

  // A live model of one EEG channel, F3.
  void liveModel(const std::string& name) {
    classifiertest::writeModelType(
        models + name + "/", name, "HEADonly",
        classifiertest::namedAfter(classifiertest::identityModel(),
                                   classifiertest::montageColumnNames(*pf.dictionary(), "EEG_F3")));
    writeFileAtomically(models + name + "/model files.txt",
                        "Low Files\nlow.bin\nHigh Files\nhigh.bin\nMontage\nTime (s),EEG_F3\n"
                        "HEOG removal formula\nNone\nVEOG removal formula\nNone\nCross Validation Score = \n");
  }

  // Fixed ports for a service whose standard output nobody reads.
  void fixedPorts(int dataIn, int results) {
    std::string user = readFileText(pf.dir() + "conf/Nimbrel.ini");
    user = std::regex_replace(user, std::regex("dataInSocketPort = 0"), "dataInSocketPort = " + std::to_string(dataIn));
    user = std::regex_replace(user, std::regex("classificationResultsSocketPort = 0"),
                              "classificationResultsSocketPort = " + std::to_string(results));
    writeFileAtomically(pf.dir() + "conf/Nimbrel.ini", user);
  }

  ProgramFolder pf;
  testing::TempFolder logs;  // apart from the folders whose files are compared
  std::shared_ptr<ParamDict> dct;
  std::map<std::string, std::string> exes;
  std::string root, models;
};

// Each program once with its output kept and once into a pipe closed at once: the same
// files, the same exit status, and no temporary file or private folder left.
TEST_F(Programs, AClosedPipeChangesNeitherTheFilesNorTheExitStatus) {
  // Recordings created out of name order; one ends in a cut-off line (a warning).
  for (const char* base : {"b_rec", "a_rec", "A_rec"}) recording("pp", base, 40.0, 3);
  {
    std::ofstream cut(pf.dir() + "pp/a_rec.csv", std::ios::app);
    cut << "39.99";
  }
  const auto zev = [&](const std::string& path, int state, unsigned seed) {
    return traintest::writeZev(dct, pf.dir() + path, {.rows = 24, .state = state, .seed = seed});
  };
  const std::string low = zev("z/zev_s_low.bin", 0, 1), high = zev("z/zev_s_high.bin", 1, 2);
  const std::string other = zev("z/zev_other.bin", 0, 3);

  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string watched;  // the folder whose files are compared (the data root: nothing written)
    std::function<void(const Child& kept)> checkKept = {};
  };
  const std::vector<Case> cases = {
      {"nimbrel-preprocess", {pf.dir() + "pp"}, 0, pf.dir() + "pp",
       [&](const Child& kept) {
         // Name order, plain bytes: upper case first.
         const std::string log = text(kept.out);
         const auto A = log.find("Preprocessing " + pf.dir() + "pp/A_rec.csv");
         const auto a = log.find("Preprocessing " + pf.dir() + "pp/a_rec.csv");
         const auto b = log.find("Preprocessing " + pf.dir() + "pp/b_rec.csv");
         EXPECT_TRUE(A < a && a < b && b != std::string::npos) << log;
         EXPECT_NE(log.find("it was skipped"), std::string::npos) << "no warning came:\n" << log;
       }},
      {"nimbrel-train", {"--name", "m", "--low", low, "--high", high}, 0, root},
      {"nimbrel-settings", {}, 0, root},
      {NIMBREL_MAKE_RECORDINGS_EXE, {"--out", pf.dir() + "made", "--duration", "20", "--seed", "4"}, 0,
       pf.dir() + "made"},
      {NIMBREL_LIVE_SIM_EXE, {"--help"}, 0, root},
      {NIMBREL_RESULTS_CLIENT_EXE, {"--help"}, 0, root},
      // The desktop programs: tests/gui/startUp_test.cpp.
      // After the training case: its model stays for this one.
      {"nimbrel-classify", {"--model", "m", other}, 0, root},
      {"nimbrel-realtime", {"--model", "live", "--seconds", "0.5"}, 0, root},
  };
  liveModel("live");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + (c.args.empty() ? std::string() : c.args.front()));
    fs::create_directories(c.watched);
    const auto before = contents(c.watched);
    const Child kept = run(c.program, c.args, Output::Kept);
    ASSERT_EQ(waitFor(kept), c.status) << text(kept.out) << text(kept.err);
    if (c.checkKept) c.checkKept(kept);
    const auto keptFiles = contents(c.watched);
    restore(c.watched, before);
    const Child closed = run(c.program, c.args, Output::ClosedPipe);
    EXPECT_EQ(waitFor(closed), c.status);
    const auto closedFiles = contents(c.watched);
    EXPECT_EQ(names(closedFiles), names(keptFiles));
    for (const auto& [name, bytes] : keptFiles) {
      const auto it = closedFiles.find(name);
      // The live service's files are named by their time; their rows are its own.
      if (it != closedFiles.end() && name.find("classifications_2") == std::string::npos) {
        EXPECT_TRUE(it->second == bytes) << name << " differs";
      }
    }
    EXPECT_EQ(joined(leftovers(c.watched)), "");
  }
}

// The live service with its standard output and error into a closed pipe keeps serving:
// a source's results reach a results client, a later source is served too, and a stop
// ends it cleanly. The tools in the road have their output closed as well.
TEST_F(Programs, TheLiveServiceServesWithItsOutputClosed) {
  liveModel("live");
  const std::string csv = recording("rec", "live", 20.0, 5, 1);
  const int dataIn = freePort(), results = freePort();
  ASSERT_TRUE(dataIn > 0 && results > 0 && dataIn != results);
  fixedPorts(dataIn, results);
  const Child service = run("nimbrel-realtime", {"--model", "live"}, Output::ClosedPipe);
  ASSERT_TRUE(eventually([&] { return listening(results) || !alive(service); })) << "the service never listened";
  ASSERT_TRUE(alive(service));

  std::atomic<int> frames{0};
  std::atomic<bool> stopReceiving{false};
  bool connected = false;
  std::thread receiver([&] {
    receiveResults("127.0.0.1", results, stopReceiving, std::chrono::milliseconds(60000),
                   [&](const ReceivedFrame& f) {
                     if (f.type == 1) ++frames;
                   },
                   &connected);
  });
  const Child client = run(NIMBREL_RESULTS_CLIENT_EXE, {"--port", std::to_string(results)}, Output::ClosedPipe);

  // A source played from here, two runs: each run's results come before its stops.
  SimulatorOptions so;
  so.port = dataIn;
  so.speed = 0.0;
  so.runs = 2;
  int seen = 0;
  so.afterRunData = [&](int) {
    EXPECT_TRUE(eventually([&] { return frames > seen; }, 60s)) << "no results with the output closed";
    seen = frames;
  };
  std::atomic<bool> stopSource{false};
  std::string error;
  EXPECT_TRUE(simulateLiveStream(readExportedCsv(csv), so, nullptr, stopSource, error)) << error;
  EXPECT_TRUE(alive(service));
  // The next source, the tool with its output closed.
  const Child sim = run(NIMBREL_LIVE_SIM_EXE, {"--port", std::to_string(dataIn), "--speed", "0", csv}, Output::ClosedPipe);
  EXPECT_EQ(waitFor(sim), 0);
  EXPECT_TRUE(alive(service)) << "the service ended with its output closed";

  ::kill(service.pid, SIGTERM);
  EXPECT_EQ(waitFor(service), 0);
  stopReceiving = true;
  receiver.join();
  EXPECT_TRUE(connected);
  EXPECT_EQ(waitFor(client), 0) << "the results client, its output closed";
  EXPECT_EQ(joined(leftovers(root)), "");
}

// A second service on the ports that a first one holds says which port is in use (exit
// 1, no internal names); a source played to the first while another source holds its
// data-in port is told that the service is busy with another source, and is served once
// that source has gone. The first service serves on.
TEST_F(Programs, APortInUseAndABusyServiceAreNamedAsSuch) {
  liveModel("live");
  const std::string csv = recording("rec", "live", 20.0, 5, 1);
  const int dataIn = freePort(), results = freePort();
  ASSERT_TRUE(dataIn > 0 && results > 0 && dataIn != results);
  fixedPorts(dataIn, results);
  const Child service = run("nimbrel-realtime", {"--model", "live"});
  ASSERT_TRUE(eventually([&] {
    return text(service.out).find("Classification Results listening") != std::string::npos || !alive(service);
  }));
  ASSERT_TRUE(alive(service)) << text(service.err);

  const Child second = run("nimbrel-realtime", {"--model", "live"});
  EXPECT_EQ(waitFor(second), 1);
  const std::string said = text(second.out) + text(second.err);
  EXPECT_NE(text(second.err).find("nimbrel-realtime: Data In: port " + std::to_string(dataIn) +
                                  " is in use by another program\n"),
            std::string::npos)
      << said;
  EXPECT_NE(text(second.err).find("nimbrel-realtime: Classification Results: port " + std::to_string(results) +
                                  " is in use by another program\n"),
            std::string::npos)
      << said;
  for (const char* internal : {"bind failed", "SocketMakeConnection", "live link failed"})
    EXPECT_EQ(said.find(internal), std::string::npos) << said;

  // A source holds the data-in port, and keeps sending whole frames (an idle one would
  // give way).
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(dataIn));
  ASSERT_EQ(::connect(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // An impedance event as a Relvanter source sends it: id 4, node 1, its length field
  // not counting 4 of its 8 bytes.
  const std::uint8_t impedance[] = {0x40, 0x41, 0x42, 0x43, 0x44, 5, 0, 4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1};
  ASSERT_EQ(::send(holder, impedance, sizeof impedance, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof impedance));
  ASSERT_TRUE(eventually([&] { return text(service.out).find("Data In socket opened") != std::string::npos; }));
  std::atomic<bool> holding{true};
  std::thread keepAlive([&] {
    while (holding) {
      ::send(holder, impedance, sizeof impedance, MSG_NOSIGNAL);
      std::this_thread::sleep_for(500ms);
    }
  });
  const Child refused = run(NIMBREL_LIVE_SIM_EXE, {"--port", std::to_string(dataIn), "--speed", "0", csv});
  const int refusedStatus = waitFor(refused);
  holding = false;
  keepAlive.join();
  ::close(holder);
  EXPECT_EQ(refusedStatus, 1);
  EXPECT_EQ(text(refused.err).rfind("nimbrel-live-sim: the service at 127.0.0.1:" + std::to_string(dataIn) +
                                        " is busy with another source and refused this one",
                                    0),
            0u)
      << text(refused.err);

  ASSERT_TRUE(eventually([&] { return text(service.out).find("Data In socket closed") != std::string::npos; }));
  const Child served = run(NIMBREL_LIVE_SIM_EXE, {"--port", std::to_string(dataIn), "--speed", "0", csv});
  EXPECT_EQ(waitFor(served), 0) << text(served.err);
  EXPECT_TRUE(eventually([&] { return text(service.out).find("Live run 1 started") != std::string::npos; }))
      << text(service.out);
  ::kill(service.pid, SIGTERM);
  EXPECT_EQ(waitFor(service), 0) << text(service.err);
}

// A model published while standard output fails: exit status 1 as for any lost output,
// and the error output names the model folder, so that a script that tries again knows
// why the name is taken.
TEST_F(Programs, AModelPublishedWhileTheOutputFailsIsNamed) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  const std::string low = traintest::writeZev(dct, pf.dir() + "z/zev_l.bin", {.rows = 24, .state = 0, .seed = 1});
  const std::string high = traintest::writeZev(dct, pf.dir() + "z/zev_h.bin", {.rows = 24, .state = 1, .seed = 2});
  const Child t = run("nimbrel-train", {"--name", "m", "--low", low, "--high", high}, Output::FullDevice);
  EXPECT_EQ(waitFor(t), 1) << text(t.err);
  EXPECT_TRUE(fs::exists(models + "m/model files.txt"));
  EXPECT_EQ(text(t.err), "nimbrel-train: cannot write standard output: No space left on device\n"
                         "nimbrel-train: the model was published all the same: \"" + models + "m/\"\n");
}

// ---- hang-ups --------------------------------------------------------------------------

// A hang-up while the first or the second recording is preprocessed: the recording in
// progress publishes nothing, a finished one stays, no temporary file, exit status 1.
TEST_F(Programs, AHangUpStopsPreprocessingAndLeavesNoTemporaryFile) {
  // Long enough that the signal arrives while each recording is worked on.
  recording("long", "first", 600.0, 6);
  recording("long", "second", 600.0, 7);
  const std::string out = pf.dir() + "long/preprocessedData/";
  struct Case {
    const char* what;
    std::string seen;  // the line after which the signal comes
    bool firstDone;
  } cases[] = {
      {"in the first recording", "Preprocessing " + pf.dir() + "long/first.csv", false},
      {"in the second recording", "Preprocessing " + pf.dir() + "long/second.csv", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(out, ec);
    const Child p = run("nimbrel-preprocess", {pf.dir() + "long"});
    ASSERT_TRUE(eventually([&] { return text(p.out).find(c.seen) != std::string::npos || !alive(p); }));
    ::kill(p.pid, SIGHUP);
    const int status = waitFor(p);
    const std::string log = text(p.out) + text(p.err);
    ASSERT_EQ(log.find("Summary: 2 preprocessed"), std::string::npos) << "the run ended before the signal:\n" << log;
    EXPECT_EQ(status, 1) << log;
    EXPECT_NE(log.find(" not done (stopped)"), std::string::npos) << log;
    EXPECT_EQ(fs::exists(out + "zev_first.bin"), c.firstDone) << log;
    EXPECT_FALSE(fs::exists(out + "zev_second.bin")) << log;
    EXPECT_EQ(temporaryFilesIn(out), std::vector<std::string>{}) << log;
  }
}

// A hang-up while a recording is generated: its unfinished files go, and the tool ends
// by the signal.
TEST_F(Programs, AHangUpStopsTheRecordingGeneratorAndLeavesNothing) {
  const std::string out = pf.dir() + "made";
  const Child g = run(NIMBREL_MAKE_RECORDINGS_EXE, {"--out", out, "--duration", "86400", "--quiet"});
  ASSERT_TRUE(eventually([&] { return !temporaryFilesIn(out).empty() || !alive(g); })) << text(g.err);
  ::kill(g.pid, SIGHUP);
  EXPECT_EQ(waitFor(g), 128 + SIGHUP) << text(g.err);
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(out, ec)) << joined(temporaryFilesIn(out));
}

// A hang-up while a model is trained: no model, its private folder gone, and the program
// ends by the signal, as a stop by SIGTERM does.
TEST_F(Programs, AHangUpStopsTrainingAndLeavesNothing) {
  // Enough epochs and cross-validation passes that the run lasts past the signal.
  std::string user = readFileText(pf.dir() + "conf/Nimbrel.ini");
  user = std::regex_replace(user, std::regex("run_CV = 0"), "run_CV = 1");
  user = std::regex_replace(user, std::regex("nLoops = 1"), "nLoops = 150");
  writeFileAtomically(pf.dir() + "conf/Nimbrel.ini", user);
  const std::string low = traintest::writeZev(dct, pf.dir() + "z/zev_l.bin", {.rows = 300, .state = 0, .seed = 1});
  const std::string high = traintest::writeZev(dct, pf.dir() + "z/zev_h.bin", {.rows = 300, .state = 1, .seed = 2});
  const auto before = contents(root);
  const Child t = run("nimbrel-train", {"--name", "m", "--low", low, "--high", high});
  // Its training copies are made: the run is under way.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(models + "trainingTemp", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == "zev_l_0.bin" || it->path().filename() == "l_0.bin") return true;
    return !alive(t);
  })) << text(t.err);
  ::kill(t.pid, SIGHUP);
  const int status = waitFor(t);
  ASSERT_FALSE(fs::exists(models + "m")) << "the run ended before the signal:\n" << text(t.out) << text(t.err);
  EXPECT_EQ(status, 128 + SIGHUP) << text(t.err);
  EXPECT_NE(text(t.err).find("stopped by SIGHUP; no model was written"), std::string::npos) << text(t.err);
  auto after = contents(root);
  // An empty private-folder parent may stay; nothing in it.
  after.erase(fs::relative(models + "trainingTemp", root).string());
  auto was = before;
  was.erase(fs::relative(models + "trainingTemp", root).string());
  EXPECT_EQ(names(after), names(was));
}

// A hang-up while the first or the second file is classified: the file being written is
// dropped (a finished one stays), no temporary file, and the program ends by the signal.
TEST_F(Programs, AHangUpStopsClassificationAndDropsTheFileBeingWritten) {
  const std::string low = traintest::writeZev(dct, pf.dir() + "z/zev_l.bin", {.rows = 24, .state = 0, .seed = 1});
  const std::string high = traintest::writeZev(dct, pf.dir() + "z/zev_h.bin", {.rows = 24, .state = 1, .seed = 2});
  const Child t = run("nimbrel-train", {"--name", "m", "--low", low, "--high", high});
  ASSERT_EQ(waitFor(t), 0) << text(t.err);
  // Files long enough to be caught being written.
  const std::string one = traintest::writeZev(dct, pf.dir() + "c/zev_one.bin", {.rows = 40000, .state = 0, .seed = 3});
  const std::string two = traintest::writeZev(dct, pf.dir() + "c/zev_two.bin", {.rows = 40000, .state = 1, .seed = 4});
  const std::string outDir = dct->getString("classificationOutputDir");
  // Outputs finished, and whether one is being written (a temporary file).
  const auto state = [&] {
    const auto temps = temporaryFilesIn(outDir);
    int done = 0;
    std::error_code ec;
    for (fs::directory_iterator it(outDir, ec), end; !ec && it != end; it.increment(ec))
      if (std::find(temps.begin(), temps.end(), it->path().filename().string()) == temps.end()) ++done;
    return std::make_pair(done, !temps.empty());
  };
  struct Case {
    const char* what;
    int finishedBefore;  // outputs complete when the signal comes
  } cases[] = {{"in the first file", 0}, {"in the second file", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(outDir, ec);
    const Child p = run("nimbrel-classify", {"--model", "m", one, two});
    ASSERT_TRUE(eventually([&] { return state() == std::make_pair(c.finishedBefore, true) || !alive(p); }))
        << text(p.err);
    ::kill(p.pid, SIGHUP);
    const int status = waitFor(p);
    const std::string log = text(p.out) + text(p.err);
    ASSERT_NE(status, 0) << "the run ended before the signal:\n" << log;
    EXPECT_EQ(status, 128 + SIGHUP) << log;
    EXPECT_EQ(temporaryFilesIn(outDir), std::vector<std::string>{}) << log;
    EXPECT_EQ(state(), std::make_pair(c.finishedBefore, false)) << log;
  }
}

// A hang-up to the live service while it only listens, during a live run with a results
// client connected, and between runs: the run ends, the client's connection is closed,
// "stopped: signal", exit status 0 (as for SIGTERM).
TEST_F(Programs, AHangUpEndsTheLiveServiceCleanly) {
  liveModel("live");
  const std::string csv = recording("rec", "live", 20.0, 5, 1);
  enum Moment { Listening, InARun, BetweenRuns };
  for (Moment moment : {Listening, InARun, BetweenRuns}) {
    SCOPED_TRACE(moment);
    const Child service = run("nimbrel-realtime", {"--model", "live"});
    const auto portOf = [&](const std::string& endpoint) {
      std::smatch m;
      const std::string t = text(service.out);
      return std::regex_search(t, m, std::regex(endpoint + " listening on 127\\.0\\.0\\.1:([0-9]+)")) ? std::stoi(m[1])
                                                                                                     : 0;
    };
    ASSERT_TRUE(eventually([&] { return portOf("Classification Results") > 0 || !alive(service); }))
        << text(service.out) << text(service.err);
    const int dataIn = portOf("Data In"), results = portOf("Classification Results");
    ASSERT_GT(dataIn, 0) << text(service.out);
    std::atomic<int> frames{0};
    std::atomic<bool> receiverDone{false}, stopReceiving{false};
    std::thread receiver([&] {
      receiveResults("127.0.0.1", results, stopReceiving, std::chrono::milliseconds(60000), [&](const ReceivedFrame& f) {
        if (f.type == 1) ++frames;
      });
      receiverDone = true;
    });
    if (moment != Listening) {
      SimulatorOptions so;
      so.port = dataIn;
      so.speed = 0.0;
      so.afterRunData = [&](int) {
        eventually([&] { return frames > 0; });
        if (moment == InARun) {
          ::kill(service.pid, SIGHUP);
          // The service closes the results connection as it ends.
          EXPECT_TRUE(eventually([&] { return receiverDone.load(); }));
        }
      };
      std::atomic<bool> stopSource{false};
      std::string error;
      simulateLiveStream(readExportedCsv(csv), so, nullptr, stopSource, error);
      EXPECT_GT(frames.load(), 0);
      if (moment == BetweenRuns) {
        EXPECT_TRUE(eventually([&] { return text(service.out).find("Live run ended") != std::string::npos; }))
            << text(service.out);
      }
    }
    if (moment != InARun) ::kill(service.pid, SIGHUP);
    const int status = waitFor(service);
    EXPECT_TRUE(eventually([&] { return receiverDone.load(); }));
    stopReceiving = true;
    receiver.join();
    const std::string out = text(service.out);
    EXPECT_EQ(status, 0) << out << text(service.err);
    ASSERT_GE(out.size(), 16u);
    EXPECT_EQ(out.substr(out.size() - 16), "stopped: signal\n") << out;
    if (moment != Listening) {
      const auto started = out.find("Live run 1 started\n");
      EXPECT_NE(started, std::string::npos) << out;
      EXPECT_NE(out.find("Live run ended\n", started), std::string::npos) << out;
    }
    EXPECT_EQ(joined(leftovers(root)), "");
  }
}

}  // namespace
}  // namespace nimbrel

#endif
