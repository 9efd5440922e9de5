/*
 * Drives realtimeCommandLine inside the test process in two ways: run() calls it to its end for
 * refusals and timed runs, and Running keeps it on a thread of its own as a live service. Live
 * tests set both ports to "0", read the real ones from the printed "listening" lines, then stream
 * a generated recording to the Data In port with simulateLiveStream. Nothing signals the test
 * directly, so it polls the printed text, and the frames a results client has collected, each time
 * up to a deadline. The order in a live test is start, port, play, wait for the expected line,
 * finish; finish raises the stop flag and joins the thread, after which the exit status can be
 * read.
 */
#include "app/realtimeCommandLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "RecordingWriter.h"
#include "liveSimulator.h"
#include "config/otherUser.h"
#include "config/textUtil.h"
#include "models/classifierFixture.h"
#include "preprocessing/handlerTestSupport.h"
#include "realtime/liveFrame.h"

namespace nimbrel {
namespace {

// The stop flag stays false, so the call comes back when the command line ends by itself: help, a
// refusal, or the time given with --seconds. A case whose model might be accepted should therefore
// pass --seconds, or a wrong acceptance would hang the test instead of failing it. Both texts are
// replaced, so strings reused in a loop carry nothing over from the case before.
int run(const std::vector<std::string>& args, std::string& out, std::string& err) {
  std::ostringstream o, e;
  const std::atomic<bool> stop{false};
  const int rc = realtimeCommandLine(args, o, e, stop, "1.0");
  out = o.str();
  err = e.str();
  return rc;
}

// The three exit statuses are kept apart here: 0 for help, 2 for arguments that cannot be
// understood, 1 for a well-formed command line whose model cannot be used.
TEST(RealtimeCommandLine, UsageBadArgumentsAndAMissingModel) {
  handlertest::ProgramFolder pf;
  std::string out, err;
  EXPECT_EQ(run({"--help"}, out, err), 0);
  EXPECT_NE(out.find("usage: nimbrel-realtime"), std::string::npos);
  // The time limits are tried just outside their range: 0 is the excluded lower end and 10000000.5
  // lies half a second above the upper one. "nan" needs a check of its own kind, since it compares
  // false with both limits, and "5s" is a number with text left over. Repeating --model is not
  // wrong in itself: a later test passes it twice and gets status 1, not 2.
  const std::vector<std::vector<std::string>> bad = {
      {}, {"--model"}, {"--seconds", "5"}, {"--model", "m", "--seconds", "-1"}, {"--model", "m", "extra"},
      {"--model", "a", "--model", "b", "--model", "c", "--model", "d"},
      // --seconds from 0 exclusive to 1e7
      {"--model", "m", "--seconds", "0"}, {"--model", "m", "--seconds", "1e10"},
      {"--model", "m", "--seconds", "10000000.5"}, {"--model", "m", "--seconds", "nan"},
      {"--model", "m", "--seconds", "inf"}, {"--model", "m", "--seconds", "5s"}};
  for (const auto& args : bad) EXPECT_EQ(run(args, out, err), 2) << ::testing::PrintToString(args);
  EXPECT_EQ(run({"--model", "nowhere"}, out, err), 1);
  EXPECT_NE(err.find("\"nowhere\" is not a model folder"), std::string::npos) << err;
}

// Another member's link at a model's name in a models folder the group shares is refused
// at start-up, naming it and its owner, before anything listens.
TEST(RealtimeCommandLine, AnotherMembersLinkAtAModelsNameIsRefusedNamingIt) {
  using namespace classifiertest;
  if (!testing::canSwitchUsers()) GTEST_SKIP() << "needs root to act as two members of a group";
  handlertest::ProgramFolder pf({{"Nimbrel", {{"dataInSocketPort", "0"}, {"classificationResultsSocketPort", "0"}}}});
  const auto dict = pf.dictionary();
  const std::string models = dict->getString("modelDir");
  testing::TempFolder elsewhere;
  // The order matters: the model is complete and handed to the other member before the link is
  // made, and the models folder is shared first so that this member may create an entry in it. The
  // target is a usable model folder, so the refusal is about whose link it is.
  writeModelType(elsewhere.dir() + "m/", "m", "HEADonly", identityModel());
  testing::giveTo(elsewhere.dir() + "m", testing::kOtherMember);
  testing::shareWithGroup(withoutTrailingSlash(models), testing::kVictim);
  ASSERT_TRUE(testing::linkAs(testing::kOtherMember, elsewhere.dir() + "m", models + "m"));
  std::string out, err;
  EXPECT_EQ(run({"--model", "m", "--seconds", "5"}, out, err), 1);
  EXPECT_NE(err.find(inQuotes(models + "m")), std::string::npos) << err;
  EXPECT_NE(err.find("user " + std::to_string(testing::kOtherMember.uid)), std::string::npos) << err;
}

// Every model that each live start would refuse is refused before anything listens.
TEST(RealtimeCommandLine, ModelsEveryLiveStartWouldRefuseAreRefusedAtStartUp) {
  using namespace classifiertest;
  // Port 0 asks the system for a free port, so a test cannot collide with another program or
  // another test running at the same time.
  handlertest::ProgramFolder pf({{"Nimbrel", {{"dataInSocketPort", "0"}, {"classificationResultsSocketPort", "0"}}}});
  const auto dict = pf.dictionary();
  const std::string models = dict->getString("modelDir");
  // The column names are those of one montage, EEG_Fz, so the damage applied below is the one
  // thing wrong with the model and the message can be checked against that damage.
  const ModelSpec intact = namedAfter(identityModel(), montageColumnNames(*dict, "EEG_Fz"));
  std::string out, err;
  for (const ModelDamage& d : modelDamages()) {
    if (d.otherMontage) continue;  // refused by a live start of another montage only
    SCOPED_TRACE(d.what);
    // Each round writes the damaged model to the same folder, which is why the folder has to be
    // written whole again before the cases after this loop.
    writeDamagedModel(models + "m/", intact, d);
    EXPECT_EQ(run({"--model", "m", "--seconds", "5"}, out, err), 1);
    EXPECT_NE(err.find(models + "m/" + d.namedFile), std::string::npos) << err;
    EXPECT_NE(err.find(d.reason), std::string::npos) << err;
    // The listening lines are how the program tells its ports, so their absence shows that the
    // refusal came first.
    EXPECT_EQ(out.find("listening"), std::string::npos) << out;
  }

  // The intact model replaces the last damaged one; from here on "m" is usable alone, and a
  // refusal comes from what it is combined with, or from the other model named.
  writeModelType(models + "m/", "m", "HEADonly", intact);
  writeModelType(models + "chuOnly/", "chuOnly", "HEADCHU", namedAfter(identityModel(), montageColumnNames(*dict, "EEG_Fz")));
  writeModelType(models + "cz/", "cz", "HEADonly", namedAfter(identityModel(), montageColumnNames(*dict, "EEG_Cz")));
  writeFileAtomically(models + "cz/model files.txt", "Montage\nEEG_Cz\n");
  // A second folder whose last path part is also "m": the clash is by model name, so two different
  // paths still count as the same name.
  writeModelType(pf.dir() + "elsewhere/m/", "m", "HEADonly", intact);
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const Case cases[] = {
      {{"--model", "m", "--model", "m"}, "share the name \"m\""},
      {{"--model", "m", "--model", pf.dir() + "elsewhere/m"}, "share the name \"m\""},
      {{"--model", "m", "--model", "cz"}, "\"m\" and \"cz\" use different sensor montages"},
      {{"--model", "chuOnly"}, "holds weights for the model types HEADonly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    auto args = c.args;
    // If a refusal did not come, the run would end after five seconds with another status, and the
    // test would fail rather than hang.
    args.insert(args.end(), {"--seconds", "5"});
    EXPECT_EQ(run(args, out, err), 1);
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    EXPECT_EQ(out.find("listening"), std::string::npos) << out;
  }
}

TEST(RealtimeCommandLine, RunsForTheGivenTimeAndStopsCleanly) {
  // No source ever connects here, so the time limit has to end the run while the service is still
  // waiting for data.
  handlertest::ProgramFolder pf({{"Nimbrel", {{"dataInSocketPort", "0"}, {"classificationResultsSocketPort", "0"}}}});
  const std::string models = pf.dictionary()->getString("modelDir");
  classifiertest::writeModelType(
      models + "m/", "m", "HEADonly",
      classifiertest::namedAfter(classifiertest::identityModel(),
                                 classifiertest::montageColumnNames(*pf.dictionary(), "EEG_Fz")));
  std::string out, err;
  EXPECT_EQ(run({"--model", "m", "--seconds", "0.3"}, out, err), 0) << err;
  EXPECT_NE(out.find("Data In listening on 127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("Classification Results listening on 127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("stopped: time is up"), std::string::npos) << out;
}

// Collects what several threads print, for reading while they still print.
class SharedText : public std::streambuf {
 public:
  // Returns a copy made under the lock, so the caller can search it at leisure while the program
  // goes on printing.
  std::string text() {
    std::lock_guard lock(m_);
    return s_;
  }

 protected:
  // No put area is ever set, so nothing is held back in a buffer: single characters arrive here
  // and blocks in xsputn, and both append under the same lock.
  int_type overflow(int_type c) override {
    std::lock_guard lock(m_);
    if (c != traits_type::eof()) s_.push_back(static_cast<char>(c));
    return c;
  }
  std::streamsize xsputn(const char* p, std::streamsize n) override {
    std::lock_guard lock(m_);
    s_.append(p, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex m_;
  std::string s_;
};

// The program run on its own thread, as a signal would stop it.
struct Running {
  // The thread starts in the body, when all members exist, and takes its own copy of args because
  // the caller's list is usually a temporary. It also keeps a pointer to this object, which must
  // therefore stay where it is until the thread is joined.
  Running(const std::vector<std::string>& args) : out(&outText), err(&errText) {
    thread = std::thread([this, args] { rc = realtimeCommandLine(args, out, err, stop, "1.0"); });
  }
  // A failed ASSERT leaves the test early; without this join the std::thread would be destroyed
  // while joinable, which terminates the whole test program.
  ~Running() { finish(); }
  // May be called again, as the destructor does after a test's own call: the second time there is
  // nothing to join and the same status comes back. rc is read after the join, so the service
  // thread has finished writing it.
  int finish() {
    stop = true;
    if (thread.joinable()) thread.join();
    return rc;
  }
  // Searches all that was printed since the start, so a line that came before the call counts too.
  // To wait for a further occurrence of the same text, count occurrences as play() does.
  bool waitFor(const std::string& line, std::chrono::milliseconds deadline = std::chrono::milliseconds(20000)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (outText.text().find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  int port(const std::string& endpoint) {
    if (!waitFor(endpoint + " listening on 127.0.0.1:")) return 0;
    std::smatch m;
    const std::string t = outText.text();
    if (!std::regex_search(t, m, std::regex(endpoint + " listening on 127\\.0\\.0\\.1:([0-9]+)"))) return 0;
    return std::stoi(m[1]);
  }
  // Members are built in this order: the buffers must come before the streams that point to them.
  SharedText outText, errText;
  std::ostream out, err;
  std::atomic<bool> stop{false};
  // Stays -1 until realtimeCommandLine has returned, so it cannot be mistaken for one of the
  // program's statuses.
  int rc = -1;
  std::thread thread;
};

// Gives each live test its own program folder with one usable model "m" that needs the single
// column EEG_F3. A recording of one EEG channel fits it; one of two channels does not.
class RealtimeService : public ::testing::Test {
 protected:
  // The default value lets TEST_F build the fixture without arguments, while a derived fixture can
  // pass "1" to have the classification files written.
  explicit RealtimeService(const char* writeOutputFiles = "0")
      : pf({{"Nimbrel", {{"dataInSocketPort", "0"}, {"classificationResultsSocketPort", "0"}}},
            {"runtimeOptions", {{"writeRealtimeClassificationOutput", writeOutputFiles}}}}) {
    models = pf.dictionary()->getString("modelDir");
    // One EEG channel, F3: the model's montage.
    classifiertest::writeModelType(
        models + "m/", "m", "HEADonly",
        classifiertest::namedAfter(classifiertest::identityModel(),
                                   classifiertest::montageColumnNames(*pf.dictionary(), "EEG_F3")));
    writeFileAtomically(models + "m/model files.txt",
                        "Low Files\nlow.bin\nHigh Files\nhigh.bin\nMontage\nTime (s),EEG_F3\n"
                        "HEOG removal formula\nNone\nVEOG removal formula\nNone\nCross Validation Score = \n");
  }
  // All other channel kinds are switched off, so nEEG alone decides the montage: 1 gives EEG_F3, 2
  // gives EEG_F3 and EEG_Fz.
  std::string recording(const std::string& name, int nEEG) {
    RecordingOptions o;
    o.durationSec = 20.0;
    o.nEEG = nEEG;
    o.nEOG = 0;
    o.nEMG = 0;
    o.withECG = false;
    writeRecording(o, loadRecordingSettings(), pf.dir() + "rec", name);
    return pf.dir() + "rec/" + name + ".csv";
  }
  // Plays the recording as fast as it goes; before each run's stops it waits until the
  // service has printed `seen` that many times (the run's start or its refusal), since
  // a start comes only at the end of the pass that brought the data start.
  bool play(Running& p, const std::string& csv, int port, int runs, const std::string& seen) {
    SimulatorOptions so;
    so.port = port;
    so.speed = 0.0;
    so.runs = runs;
    // Counted before the stream starts, so lines left by an earlier play() on the same service do
    // not satisfy the wait.
    const size_t before = count(p.outText.text(), seen);
    // Runs are numbered from 0, hence the + 1. With one earlier occurrence, run 0 waits for the
    // second and run 1 for the third. After 20 seconds the hook gives up without an error of its
    // own; the caller's next check on the output has to catch that.
    so.afterRunData = [&](int run) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (count(p.outText.text(), seen) < before + static_cast<size_t>(run) + 1 &&
             std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    std::atomic<bool> stop{false};
    std::string error;
    const bool ok = simulateLiveStream(readExportedCsv(csv), so, nullptr, stop, error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  static size_t count(const std::string& text, const std::string& line) {
    size_t n = 0;
    // The search moves on by one character, so overlapping matches would count separately; the
    // status lines looked for here cannot overlap themselves.
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
  handlertest::ProgramFolder pf;
  std::string models;
};

TEST_F(RealtimeService, KeepsServingAcrossDataStopsUntilStopped) {
  const std::string csv = recording("fits", 1);
  Running p({"--model", "m"});
  const int port = p.port("Data In");
  ASSERT_GT(port, 0) << p.outText.text() << p.errText.text();
  // The text leaves out the run number, so it matches the start line of run 1 and of run 2 alike,
  // and play() can count both.
  ASSERT_TRUE(play(p, csv, port, 2, " started\n"));
  ASSERT_TRUE(p.waitFor("Live run 2 started")) << p.outText.text() << p.errText.text();
  // The source is gone, the data stopped twice: still serving.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The pause before this gives a service that wrongly ends after its source has left the time to
  // say so; checked at once, the absence would prove little.
  EXPECT_EQ(p.outText.text().find("stopped"), std::string::npos) << p.outText.text();
  EXPECT_EQ(p.finish(), 0) << p.errText.text();
  EXPECT_NE(p.outText.text().find("stopped: signal"), std::string::npos) << p.outText.text();
}

TEST_F(RealtimeService, OnceStopsAtTheFirstDataStop) {
  const std::string csv = recording("fits", 1);
  Running p({"--model", "m", "--once"});
  const int port = p.port("Data In");
  ASSERT_GT(port, 0);
  ASSERT_TRUE(play(p, csv, port, 1, "Live run 1 started"));
  ASSERT_TRUE(p.waitFor("stopped: the source sent a data stop")) << p.outText.text();
  // The program has already stopped by itself here, so the flag raised by finish changes nothing
  // and the status is that of the data stop.
  EXPECT_EQ(p.finish(), 0) << p.errText.text();
  // The run that the data stop ended is reported ended, before the last line.
  const std::string out = p.outText.text();
  // The end is searched from the start line onwards, so an end printed before this run's start is
  // not taken for it.
  const auto started = out.find("Live run 1 started\n"), ended = out.find("Live run ended\n", started);
  ASSERT_NE(started, std::string::npos) << out;
  ASSERT_NE(ended, std::string::npos) << out;
  // Compares everything from the end line to the close of the output, so an extra line between the
  // two or after them fails as well.
  EXPECT_EQ(out.substr(ended), "Live run ended\nstopped: the source sent a data stop\n") << out;
}

TEST_F(RealtimeService, AStreamOfAnotherMontageIsAStatusLineAndTheServiceStaysUp) {
  const std::string other = recording("other", 2);  // F3 and Fz
  Running p({"--model", "m"});
  const int port = p.port("Data In");
  ASSERT_GT(port, 0);
  // The whole message is spelled out because it must tell the user both sides: the columns the
  // model needs and those the stream gives.
  const std::string refused =
      "Live start refused: the stream's montage does not fit model \"m\": the model needs the columns EEG_F3, "
      "the stream gives EEG_F3,EEG_Fz";
  ASSERT_TRUE(play(p, other, port, 2, refused));
  ASSERT_TRUE(p.waitFor(refused)) << p.outText.text() << p.errText.text();
  // Refused for each run, and the next stream that fits runs.
  const std::string out = p.outText.text();
  EXPECT_NE(out.find(refused, out.find(refused) + 1), std::string::npos) << out;
  // The run that fits is number 1 although two starts were refused before it: a refused start
  // takes no number.
  ASSERT_TRUE(play(p, recording("fits", 1), port, 1, "Live run 1 started"));
  EXPECT_TRUE(p.waitFor("Live run 1 started")) << p.outText.text();
  EXPECT_EQ(p.finish(), 0) << p.errText.text();
  // A refusal is a status line on standard output; nothing may appear on standard error, since the
  // service itself has not failed.
  EXPECT_EQ(p.errText.text(), "");
}

// A results client on a thread of its own, keeping every frame it receives.
class FrameKeeper {
 public:
  // The thread starts in the initialiser list, which works because thread_ is declared last: the
  // mutex, the list and the stop flag it uses already exist.
  explicit FrameKeeper(int port)
      : thread_([this, port] {
          receiveResults("127.0.0.1", port, stop_, std::chrono::milliseconds(10000), [this](const ReceivedFrame& f) {
            std::lock_guard lock(m_);
            frames_.push_back(f);
          });
        }) {}
  // The flag must be raised before the join, or the join would wait for a receiver that was never
  // told to stop.
  ~FrameKeeper() {
    stop_ = true;
    thread_.join();
  }
  std::vector<ReceivedFrame> frames() {
    std::lock_guard lock(m_);
    return frames_;
  }
  // Waits until `enough` holds for the frames so far.
  bool waitFor(const std::function<bool(const std::vector<ReceivedFrame>&)>& enough) {
    // The condition is tested on a copy, outside the lock, so it may take its time without holding
    // up the receiving thread.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!enough(frames())) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  std::mutex m_;
  std::vector<ReceivedFrame> frames_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string payloadText(const ReceivedFrame& f) { return std::string(f.payload.begin(), f.payload.end()); }
size_t framesOfType(const std::vector<ReceivedFrame>& frames, int type) {
  return static_cast<size_t>(
      std::count_if(frames.begin(), frames.end(), [type](const ReceivedFrame& f) { return f.type == type; }));
}

// Whatever montage and rate a source chooses, the service refuses that run (a status
// line and an error frame to the results clients, naming what was sent and what is
// needed) and serves the next source that fits; nothing a source sends ends it.
TEST_F(RealtimeService, WhatASourceChoosesIsThatRunsRefusalAndTheNextRunIsServed) {
  const std::string csv = recording("fits", 1);
  const LiveRecording fits = readExportedCsv(csv);
  Running p({"--model", "m"});
  const int port = p.port("Data In");
  const int results = p.port("Classification Results");
  ASSERT_GT(port, 0) << p.outText.text() << p.errText.text();
  ASSERT_GT(results, 0);
  FrameKeeper client(results);
  // The greeting shows that the client is connected. Without this wait the first bad stream could
  // be refused before the client is there, and its error frame would be missed.
  ASSERT_TRUE(client.waitFor([](const auto& f) { return framesOfType(f, kGreetingFrame) == 1; }));
  // The model's montage is EEG_F3; the preprocessing supports 250, 256 and 512 Hz (the
  // shipped settings' validSampleFreqs).
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An empty montage or a rate of 0 means that the recording's own value is kept, so each case
  // changes one thing. said[0] is the beginning of the refusal line and is what the test waits
  // for; the other parts are looked for within that line. "VEOG,Chin" comes back as
  // "EMG_Chin,EOG_VEOG": the message gives the columns with their kind in front and not in the
  // order sent.
  const struct Case {
    std::string montage;
    double rate;
    std::vector<std::string> said;  // in the refusal line and the error frame
  } cases[] = {
      {"EMG", 0, {"Live start refused: the stream's montage does not fit model \"m\"", "needs the columns EEG_F3",
                  "the stream gives EMG_EMG"}},
      {"EMG1,EMG2", 0, {"Live start refused: the stream's montage does not fit model \"m\"",
                        "the stream gives EMG_EMG1,EMG_EMG2"}},
      {"VEOG,Chin", 0, {"Live start refused: the stream's montage does not fit model \"m\"",
                        "the stream gives EMG_Chin,EOG_VEOG"}},
      {"", 1e20, {"Live start refused: the source's sample rate of 1e+20 Hz (sample-rate message \"50,1e+20\")",
                  "250, 256, 512 Hz"}},
      {"", 1000, {"Live start refused: the source's sample rate of 1000 Hz (sample-rate message \"50,1000\")",
                  "250, 256, 512 Hz"}},
      {"", 0.001, {"Live start refused: the source's sample rate of 0.001 Hz (sample-rate message \"50,0.001\")",
                   "250, 256, 512 Hz"}},
      {"", nan, {"Live start refused: the source's sample-rate message \"50,nan\" gives no usable rate",
                 "250, 256, 512 Hz"}},
  };
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said[0]);
    // A fresh copy for each case, so a changed montage or rate does not leak into the next one.
    LiveRecording odd = fits;
    if (!c.montage.empty()) {
      // One sample per name, so the packets fit the montage the source announces.
      odd.head.montageText = c.montage;
      // Names are counted as commas plus one: "EMG1,EMG2" gives 2, and each one-value sample grows
      // to two by repeating its first value.
      const size_t names = static_cast<size_t>(std::count(c.montage.begin(), c.montage.end(), ',') + 1);
      for (auto& sample : odd.head.samples) sample.resize(names, sample.front());
    }
    // NaN is unequal to 0, so the NaN case passes this test and its rate is really sent.
    if (c.rate != 0) odd.sampleFreq = c.rate;
    // Error frames of earlier cases stay in the list, so the wait below needs a count higher than
    // this one.
    const size_t errorsBefore = framesOfType(client.frames(), kErrorFrame);
    SimulatorOptions so;
    so.port = port;
    so.speed = 0.0;
    so.afterRunData = [&](int) { p.waitFor(c.said[0]); };
    std::atomic<bool> stop{false};
    std::string error;
    ASSERT_TRUE(simulateLiveStream(odd, so, nullptr, stop, error)) << error;
    ASSERT_TRUE(p.waitFor(c.said[0])) << p.outText.text() << p.errText.text();
    const std::string out = p.outText.text();
    // Runs from the last occurrence to the end of the output; the checks cut it at the first line
    // break to look at that single line.
    const auto line = out.substr(out.rfind(c.said[0]));
    for (const auto& part : c.said) EXPECT_NE(line.substr(0, line.find('\n')).find(part), std::string::npos) << line;
    ASSERT_TRUE(client.waitFor([&](const auto& f) { return framesOfType(f, kErrorFrame) > errorsBefore; }));
    const auto frames = client.frames();
    // Searched from the back, which gives the newest error frame. The wait above guarantees that
    // there is one to dereference.
    const auto errorFrame = std::find_if(frames.rbegin(), frames.rend(), [](const auto& f) { return f.type == kErrorFrame; });
    EXPECT_EQ(payloadText(*errorFrame), "Error: " + line.substr(0, line.find('\n')));

    // The next source that fits is classified and served.
    const size_t resultsBefore = framesOfType(frames, kResultsFrame);
    // Counts the runs that were served, not those refused: after the third refusal the fitting
    // stream starts as "Live run 3".
    ++runs;
    ASSERT_TRUE(play(p, csv, port, 1, "Live run " + std::to_string(runs) + " started"));
    EXPECT_TRUE(client.waitFor([&](const auto& f) { return framesOfType(f, kResultsFrame) > resultsBefore; }))
        << p.outText.text();
  }
  EXPECT_EQ(p.finish(), 0) << p.errText.text();
  EXPECT_EQ(p.outText.text().find("failed"), std::string::npos) << p.outText.text();
  EXPECT_EQ(p.errText.text(), "");
}

class RealtimeServiceWritingFiles : public RealtimeService {
 protected:
  RealtimeServiceWritingFiles() : RealtimeService("1") {}
};

// The classification output folder turned into a file while the service runs: the run
// goes on without its file, says so once on the status lines and on standard error, and
// the --once run then exits 1.
TEST_F(RealtimeServiceWritingFiles, AnOutputFileThatCannotBeWrittenIsSaidOnceAndTheRunExitsOne) {
  const std::string csv = recording("fits", 1);
  std::string outDir = pf.dictionary()->getString("classificationDir");
  Running p({"--model", "m", "--once"});
  const int port = p.port("Data In");
  ASSERT_GT(port, 0) << p.outText.text() << p.errText.text();
  while (!outDir.empty() && outDir.back() == '/') outDir.pop_back();
  // Done once the port is known and before any data is sent, so start-up finds the folder intact
  // and the trouble first shows when the run wants its file. The trailing slashes had to go,
  // because a regular file is about to take this path.
  std::filesystem::remove_all(outDir);
  writeFileAtomically(outDir, "not a folder");
  ASSERT_TRUE(play(p, csv, port, 1, "Live run 1 started"));
  ASSERT_TRUE(p.waitFor("stopped: the source sent a data stop")) << p.outText.text() << p.errText.text();
  EXPECT_EQ(p.finish(), 1);
  const std::string out = p.outText.text(), err = p.errText.text();
  // The file name is left open after "classifications_", since the rest of it is chosen by the
  // run.
  const std::string what = "cannot create \"" + outDir + "/classifications_";
  EXPECT_EQ(count(out, what), 1u) << out;
  EXPECT_EQ(count(err, what), 1u) << err;
  // rfind from position 0 can match nowhere but at the start, so this checks that standard error
  // begins with the message. With the single line break counted below, the message is all there
  // is.
  EXPECT_EQ(err.rfind("nimbrel-realtime: " + what, 0), 0u) << err;
  EXPECT_NE(err.find(": Not a directory\n"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(out.find("failure"), std::string::npos) << out;
}

TEST_F(RealtimeService, BrokenModelsAndUnusableSocketSettingsAreRefusedBeforeAnythingListens) {
  // A weights file cut in half.
  const std::string weights = models + "m/HEADonly_m_Weights.bin";
  // The file still exists under its right name, so its presence alone must not satisfy the
  // start-up check; its content has to be read.
  std::filesystem::resize_file(weights, std::filesystem::file_size(weights) / 2);
  std::string out, err;
  EXPECT_EQ(run({"--model", "m", "--seconds", "5"}, out, err), 1);
  EXPECT_NE(err.find("nimbrel-realtime: model \"m\" cannot be used: "), std::string::npos) << err;
  EXPECT_NE(err.find("HEADonly_m_Weights.bin"), std::string::npos) << err;
  EXPECT_EQ(out.find("listening"), std::string::npos) << out;

  // Each setting that cannot work: one line naming it, exit 1, nothing listens.
  const struct {
    const char* key;
    const char* value;
    const char* message;
  } settings[] = {
      {"dataInSocketAddr", "", "the setting dataInSocketAddr of section [Nimbrel] is empty"},
      {"dataInSocketPort", "70000", "the setting dataInSocketPort of section [Nimbrel] is \"70000\""},
      {"dataInSocketPort", "abc", "the setting dataInSocketPort of section [Nimbrel] is \"abc\""},
      {"classificationResultsSocketPort", "-1",
       "the setting classificationResultsSocketPort of section [Nimbrel] is \"-1\""},
      {"dataInSocketMode", "bogus", "the setting dataInSocketMode of section [Nimbrel] is \"bogus\""},
      {"classificationResultsSocketMode", "Server",
       "the setting classificationResultsSocketMode of section [Nimbrel] is \"Server\""},
  };
  for (const auto& k : settings) {
    SCOPED_TRACE(std::string(k.key) + " = " + k.value);
    // Both ports start as "0" and then the one key under test is overwritten, so no other setting
    // can be the cause of the refusal.
    handlertest::ProgramFolder::Overrides o{{"Nimbrel", {{"dataInSocketPort", "0"}, {"classificationResultsSocketPort", "0"}}}};
    o["Nimbrel"][k.key] = k.value;
    handlertest::ProgramFolder bad(o);
    classifiertest::writeModelType(bad.dictionary()->getString("modelDir") + "m/", "m", "HEADonly",
                                   classifiertest::identityModel());
    EXPECT_EQ(run({"--model", "m", "--seconds", "5"}, out, err), 1);
    // The message must open the text and, by the count that follows, be its only line: the setting
    // is reported, and no complaint about the model joins it.
    EXPECT_EQ(err.rfind("nimbrel-realtime: " + std::string(k.message), 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(out.find("listening"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace nimbrel
