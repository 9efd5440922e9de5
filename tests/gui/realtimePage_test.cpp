// The real-time page with a stand-in live link, the command entry workers use, and the
// shut-down: the link stops before the windows go, and with the tracking switch on the
// registered threads still running get their stop signal.
#include "gui/realtimePage.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QListWidget>
#include <QPushButton>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "RecordingWriter.h"
#include "config/fileUtil.h"
#include "config/testFolder.h"
#include "liveSimulator.h"
#include "models/classifierFixture.h"
#include "realtime/liveFrame.h"
#include "gui/Nimbrel.h"
#include "gui/guiTestApp.h"

using namespace nimbrel;
using nimbrel::testing::pump;
using nimbrel::testing::pumpUntil;
namespace fs = std::filesystem;

namespace {

const std::string kSource = NIMBREL_SOURCE_DIR;

struct Box {
  QWidget* over;
  std::string title, text;
};

struct LinkLog {
  int started = 0, killed = 0;
};

class FakeLink : public LiveLink {
 public:
  explicit FakeLink(LinkLog& log) : log_(log) {}
  void start() override { ++log_.started; }
  void kill() override { ++log_.killed; }
  void sendKillSignal() override {}
  bool isRunning() const override { return log_.killed == 0; }

 private:
  LinkLog& log_;
};

class RealtimeWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbrel::testing::guiApp();
    setScreenSize(1280, 1024);
    setenv("XDG_DOCUMENTS_DIR", (t.dir() + "docs").c_str(), 1);
    fs::create_directories(t.dir() + "work");
    fs::create_directories(t.dir() + "prog");
    for (const char* f : {"Nimbrel_defaults.ini", "help.txt"})
      fs::copy_file(kSource + "/resources/" + f, t.dir() + "work/" + f);
    for (const char* f : {"NIMBREL.bmp", "zorvat.ico", "Nimbrel.def", "Nimbrel_defaults.ini"})
      fs::copy_file(kSource + "/resources/" + f, t.dir() + "prog/" + f);
    t.write("work/Nimbrel.ini", "[dirs]\nconf = .\nrootDir = " + t.dir() + "data\n");
    oldCwd = fs::current_path();
    fs::current_path(t.dir() + "work");
  }
  void TearDown() override {
    gui.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    fs::current_path(oldCwd);
    unsetenv("XDG_DOCUMENTS_DIR");
    setHomeDir("./");
  }
  GUI& start(bool realLink = false) {
    StartMode mode;
    mode.programFile = t.dir() + "prog/nimbrel";
    mode.builtVersion = "9.8.7";
    gui = std::make_unique<GUI>(mode);
    gui->killDelayMs = 0;
    gui->trackDelayMs = 0;
    gui->dialogs.warning = [this](QWidget* over, const std::string& title, const std::string& text) {
      boxes.push_back({over, title, text});
    };
    gui->init();
    if (!realLink) page().makeLiveLink = [this](GUI&) { return std::make_unique<FakeLink>(log); };
    return *gui;
  }
  RealtimePage& page() {
    RealtimePage* p = gui ? gui->family<RealtimePage>() : nullptr;
    if (!p) throw std::logic_error("the main window has no real-time page");
    return *p;
  }
  // As the model selection page opens it: the page, then the start 200 ms later.
  void openRealtime(GUI& g) {
    g.switchWindow(g.windowName, "realtime");
    g.later(200, "startRealtimeClassification", [this] { page().startRealtimeClassification(); });
    ASSERT_TRUE(pumpUntil([&] { return log.started > 0 || page().socketHandler != nullptr; }));
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    QListWidget* lb = page().realtimeListbox;
    for (int i = 0; lb && i < lb->count(); ++i) out.push_back(lb->item(i)->text().toStdString());
    return out;
  }
  QPushButton* closeButton() { return button("realtime.nextButton"); }
  QPushButton* button(const char* name) { return gui->root ? gui->root->findChild<QPushButton*>(name) : nullptr; }
  bool isListed(const std::string& line) {
    const auto l = listed();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  // Settings for a live run on the given ports (0: any free one), and a 30 s recording
  // of three EEG and two EOG channels.
  void liveSettings(int dataInPort, int resultsPort) {
    t.write("work/Nimbrel.ini", "[dirs]\nconf = .\nrootDir = " + t.dir() + "data\n[Nimbrel]\ndataInSocketPort = " +
                                    std::to_string(dataInPort) + "\nclassificationResultsSocketPort = " +
                                    std::to_string(resultsPort) +
                                    "\n[runtimeOptions]\npostClassificationAveraging = 1\n"
                                    "writeRealtimeClassificationOutput = 0\nnEpochsToSkipHEAD = 0\n"
                                    "nEpochsToSkipCHU = 0\n");
    RecordingOptions o;
    o.durationSec = 30.0;
    o.nEEG = 3;
    o.nEOG = 2;
    o.nEMG = 0;
    o.withECG = false;
    writeRecording(o, loadRecordingSettings(kSource + "/resources/Nimbrel_defaults.ini"), t.dir() + "rec", "live");
  }
  // A model on two EEG band features of the recording's channels (a model of other
  // channels is refused at the start); its folder.
  std::string liveModel(GUI& g) {
    const std::string model = g.modelDir + "m";
    classifiertest::writeModelType(
        model + "/", "m", "HEADonly",
        classifiertest::namedAfter(classifiertest::identityModel({10, 40}),
                                   classifiertest::montageColumnNames(
                                       *g.dct, "Time (s),EEG_F3,EEG_Fz,EEG_F4,EOG_VEOG,EOG_HEOG")));
    writeFileAtomically(model + "/model files.txt",
                        "Low Files\nlow.bin\nHigh Files\nhigh.bin\nMontage\n"
                        "Time (s),EEG_F3,EEG_Fz,EEG_F4,EOG_VEOG,EOG_HEOG\n"
                        "HEOG removal formula\nNone\nVEOG removal formula\nNone\nCross Validation Score = \n");
    return model;
  }
  // Plays the recording to the link's data-in port at 40 times real time with a results
  // client on its results port; how many results frames the client got once three
  // arrived, or the deadline passed.
  int resultsOfAPlayedSource(LiveLink& link) {
    const int dataPort = link.dataInPort(), resultsPort = link.resultsPort();
    EXPECT_GT(dataPort, 0);
    EXPECT_GT(resultsPort, 0);
    if (dataPort <= 0 || resultsPort <= 0) return 0;
    std::atomic<int> results{0};
    std::atomic<bool> stopClient{false}, stopSim{false};
    std::thread client([&] {
      receiveResults("127.0.0.1", resultsPort, stopClient, std::chrono::milliseconds(5000),
                     [&](const ReceivedFrame& f) {
                       if (f.type == kResultsFrame) ++results;
                     });
    });
    std::string error;
    bool sent = false;
    std::thread sim([&] {
      SimulatorOptions so;
      so.port = dataPort;
      so.speed = 40.0;
      so.dataStop = false;
      sent = simulateLiveStream(readExportedCsv(t.dir() + "rec/live.csv"), so, nullptr, stopSim, error);
    });
    pumpUntil([&] { return results.load() >= 3 || !gui->hasntCrashed(); }, 20000);
    stopSim = true;
    sim.join();
    stopClient = true;
    client.join();
    EXPECT_TRUE(sent) << error;
    return results.load();
  }

  nimbrel::testing::TempFolder t;
  fs::path oldCwd;
  std::unique_ptr<GUI> gui;
  std::vector<Box> boxes;
  LinkLog log;
};

TEST_F(RealtimeWindow, StartListsAndCloseRTReturnsToTheMainMenu) {
  GUI& g = start();
  // Opened right after a training page, whose bar is disabled: Close RT still works.
  g.switchWindow("root", "trainingDialog");
  openRealtime(g);
  EXPECT_EQ(g.windowName, "realtime");
  EXPECT_EQ(listed(), (std::vector<std::string>{"Real-Time classification started"}));
  page().addStatusLine("from a live thread");
  ASSERT_TRUE(pumpUntil([&] { return listed().size() == 2; }));
  EXPECT_EQ(listed()[0], "from a live thread");
  QPushButton* close = closeButton();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->text(), "Close RT");
  EXPECT_EQ(close->pos(), QPoint(700, 530));
  ASSERT_TRUE(close->isEnabled());
  g.realtime = true;
  close->click();
  EXPECT_EQ(log.killed, 1);
  EXPECT_FALSE(g.realtime);
  EXPECT_EQ(g.windowName, "root");
  // Closing the program afterwards runs the stop once more, which finds nothing to stop.
  g.kill();
  EXPECT_EQ(log.killed, 2);
  EXPECT_TRUE(g.hasntCrashed());
}

// The program's own live link: both endpoints open (on free ports here) and Close RT
// stops its threads.
TEST_F(RealtimeWindow, CloseRTBeforeThePendingStartCancelsIt) {
  GUI& g = start();
  t.write("data/models/mA/model files.txt", "Montage\nEEG_Fz\n");
  g.selectedModels[0] = g.modelDir + "mA";
  g.switchWindow("root", "modelSelection");
  auto* b = g.root->findChild<QPushButton*>("modelSelection.realtimeButton");
  ASSERT_TRUE(b);
  b->click();
  ASSERT_EQ(g.windowName, "realtime");
  closeButton()->click();  // within the 200 ms
  ASSERT_EQ(g.windowName, "root");
  pump(400);
  EXPECT_EQ(log.started, 0);
  EXPECT_FALSE(page().socketHandler);
  // Closed and opened again within those 200 ms: one start, from the second visit.
  b->click();
  closeButton()->click();
  g.switchWindow("root", "modelSelection");
  b->click();
  ASSERT_TRUE(pumpUntil([&] { return log.started > 0; }, 2000));
  pump(300);
  EXPECT_EQ(log.started, 1);
  EXPECT_TRUE(boxes.empty()) << boxes[0].text;
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

TEST_F(RealtimeWindow, TheStatusListKeepsTheNewestLinesAndCountsTheDropped) {
  GUI& g = start();
  g.dct->set("writeRealtimeDiagnostic", 1LL);
  g.dct->set("rtDiagFilename", t.dir() + "rt_diag.txt");
  openRealtime(g);
  const int n = RealtimePage::kMaxStatusLines + 300;  // with the page's own line, 301 too many
  for (int i = 0; i < n; ++i) page().addStatusLine("line " + std::to_string(i));
  const size_t kept = RealtimePage::kMaxStatusLines;
  ASSERT_TRUE(pumpUntil([&] { return listed().size() == kept && listed()[0] == "line " + std::to_string(n - 1); }));
  EXPECT_EQ(listed().back(), "line " + std::to_string(n - RealtimePage::kMaxStatusLines));
  EXPECT_EQ(page().droppedStatusLines(), 301);
  const std::string diag = readFileText(t.dir() + "rt_diag.txt");
  size_t entries = 0;
  for (size_t p = diag.find("status line was dropped"); p != std::string::npos;
       p = diag.find("status line was dropped", p + 1))
    ++entries;
  EXPECT_EQ(entries, 2u) << diag;  // the first drop and the 256th
  EXPECT_NE(diag.find("(256 so far)"), std::string::npos) << diag;
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

TEST_F(RealtimeWindow, TheRealLinkStartsListsAndStops) {
  t.write("work/Nimbrel.ini", "[dirs]\nconf = .\nrootDir = " + t.dir() +
                                  "data\n[Nimbrel]\ndataInSocketPort = 0\nclassificationResultsSocketPort = 0\n");
  GUI& g = start(true);
  openRealtime(g);
  ASSERT_TRUE(pumpUntil([&] { return page().socketHandler && page().socketHandler->isRunning(); }));
  pump(200);
  ASSERT_FALSE(listed().empty());
  EXPECT_EQ(listed().back(), "Real-Time classification started");
  QPushButton* close = closeButton();
  ASSERT_TRUE(close);
  close->click();
  EXPECT_EQ(g.windowName, "root");
  ASSERT_TRUE(page().socketHandler);
  EXPECT_FALSE(page().socketHandler->isRunning());
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

// A socket setting that cannot work is listed on the page, once, and told in an "Error"
// box; nothing listens, the road goes back to the model selection page and the program
// stays up.
TEST_F(RealtimeWindow, AnUnusableSocketSettingIsListedOnceAndEndsTheRoad) {
  t.write("work/Nimbrel.ini", "[dirs]\nconf = .\nrootDir = " + t.dir() +
                                  "data\n[Nimbrel]\ndataInSocketPort = 70000\nclassificationResultsSocketPort = 0\n");
  GUI& g = start(true);
  openRealtime(g);
  const std::string why = "the setting dataInSocketPort of section [Nimbrel] is \"70000\"; give a port from 0 to 65535";
  const std::string line = "Real-time link not started: " + why;
  ASSERT_TRUE(pumpUntil([&] { return isListed(line); })) << ::testing::PrintToString(listed());
  pump(200);
  const auto l = listed();
  EXPECT_EQ(std::count(l.begin(), l.end(), line), 1);
  EXPECT_FALSE(isListed("Real-Time classification started"));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Real-Time classification cannot start:\n" + why);
  EXPECT_EQ(page().socketHandler->dataInPort(), 0);
  EXPECT_EQ(g.windowName, "modelSelection");
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
}

// A generated recording played by the live-stream simulator: results reach a results
// client while the page lists the link's lines, and Close RT ends the run.
TEST_F(RealtimeWindow, LiveSimulatorStreamGivesResults) {
  liveSettings(0, 0);
  GUI& g = start(true);
  g.dct->set("modalities", std::vector<std::string>{liveModel(g)});
  openRealtime(g);
  LiveLink* link = page().socketHandler.get();
  ASSERT_TRUE(link);
  EXPECT_GE(resultsOfAPlayedSource(*link), 3);
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
  pump(50);
  EXPECT_GE(listed().size(), 2u);
  QPushButton* close = closeButton();
  ASSERT_TRUE(close);
  close->click();
  EXPECT_FALSE(link->isRunning());
  EXPECT_EQ(g.windowName, "root");
}

// A plain listening socket on a free loopback port, as another program holds one.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port = 0;

 private:
  int fd_ = -1;
};

// Another program holds both ports: the user is told in one "Error" box naming both,
// the road goes back to the model selection page, whose "Main Menu" works, and the
// program stays up. Once the ports are free, the next start listens on them and serves
// a source.
TEST_F(RealtimeWindow, PortsHeldByAnotherProgramAreTheUsersToFreeAndTheNextStartServes) {
  HeldPort dataIn, results;
  ASSERT_GT(dataIn.port, 0);
  ASSERT_GT(results.port, 0);
  liveSettings(dataIn.port, results.port);
  GUI& g = start(true);
  g.selectedModels[0] = liveModel(g);
  g.switchWindow("root", "modelSelection");
  QPushButton* realtimeButton = button("modelSelection.realtimeButton");
  ASSERT_TRUE(realtimeButton);
  realtimeButton->click();
  ASSERT_EQ(g.windowName, "realtime");
  ASSERT_TRUE(pumpUntil([&] { return !boxes.empty(); }, 10000));
  pump(300);  // no second box, no crash box
  ASSERT_EQ(boxes.size(), 1u) << boxes[1].text;
  EXPECT_EQ(boxes[0].title, "Error");
  EXPECT_EQ(boxes[0].text, "Real-Time classification cannot start:\nData In: port " + std::to_string(dataIn.port) +
                               " is in use by another program\nClassification Results: port " +
                               std::to_string(results.port) + " is in use by another program");
  EXPECT_EQ(boxes[0].over, g.windowDct.at("modelSelection").instance.data());
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
  EXPECT_EQ(g.windowName, "modelSelection");
  EXPECT_FALSE(g.realtime);
  ASSERT_TRUE(page().socketHandler);
  EXPECT_FALSE(page().socketHandler->isRunning());
  EXPECT_FALSE(isListed("Real-Time classification started")) << ::testing::PrintToString(listed());
  EXPECT_FALSE(fs::exists(t.dir() + "data/Nimbrel_runlog.txt"));
  QPushButton* mainMenu = button("modelSelection.mainMenuButton");
  ASSERT_TRUE(mainMenu);
  ASSERT_TRUE(mainMenu->isEnabled());
  mainMenu->click();
  EXPECT_EQ(g.windowName, "root");

  // The ports freed, the road starts again from the model selection page.
  dataIn.release();
  results.release();
  g.switchWindow("root", "modelSelection");
  realtimeButton->click();
  ASSERT_TRUE(pumpUntil([&] { return isListed("Real-Time classification started") || boxes.size() > 1; }, 10000))
      << ::testing::PrintToString(listed());
  ASSERT_EQ(boxes.size(), 1u) << boxes.back().text;
  LiveLink* link = page().socketHandler.get();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->dataInPort(), dataIn.port);
  EXPECT_EQ(link->resultsPort(), results.port);
  EXPECT_GE(resultsOfAPlayedSource(*link), 3);
  EXPECT_TRUE(g.hasntCrashed()) << g.errtxt();
  closeButton()->click();
  EXPECT_FALSE(link->isRunning());
  EXPECT_EQ(g.windowName, "root");
}

TEST_F(RealtimeWindow, ClosingThePageDuringALiveRunStopsTheLinkFirst) {
  GUI& g = start();
  openRealtime(g);
  int killedWhenWindowsWent = -1;
  QObject::connect(g.root.data(), &QObject::destroyed, [&] { killedWhenWindowsWent = log.killed; });
  QWidget* w = g.windowDct.at("realtime").instance;
  ASSERT_TRUE(w);
  w->close();
  EXPECT_EQ(log.killed, 1);
  ASSERT_TRUE(pumpUntil([&] { return killedWhenWindowsWent >= 0; }));
  EXPECT_EQ(killedWhenWindowsWent, 1);
}

TEST_F(RealtimeWindow, ErrorCommandFromAWorkerShowsItsBoxOverTheCurrentPage) {
  GUI& g = start();
  openRealtime(g);
  g.CommandString("later", {"a"});
  EXPECT_EQ(g.commandList().size(), 1u);
  std::thread worker([&] {
    g.ExecuteCommand({"error", "Sample Frequency of 100.0 Hz\nis not supported at this time."});
    g.ExecuteCommand({"something", "else"});
  });
  worker.join();
  EXPECT_TRUE(boxes.empty());  // nothing on the worker's thread
  ASSERT_TRUE(pumpUntil([&] { return !boxes.empty(); }));
  pump(20);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].over, g.windowDct.at("realtime").instance.data());
  EXPECT_EQ(boxes[0].title, "Error");
  EXPECT_EQ(boxes[0].text, "Sample Frequency of 100.0 Hz\nis not supported at this time.");
  EXPECT_TRUE(g.commandList().empty());
}

TEST_F(RealtimeWindow, TrackingSwitchStopsTheRegisteredThreadsStillRunning) {
  GUI& g = start();
  std::atomic<int> stopsA{0}, stopsB{0};
  g.registerThread(0.25, "socket preprocessor", {[&] { ++stopsA; }, [] { return true; }});
  g.registerThread(0.5, "socket classifier", {[&] { ++stopsB; }, [] { return false; }});
  EXPECT_EQ(g.threadName().at(0.25), "socket preprocessor");
  g.trackThreads = true;
  openRealtime(g);  // registers the handler too
  EXPECT_EQ(g.threadName().size(), 3u);
  g.kill();
  EXPECT_EQ(stopsA.load(), 1);
  EXPECT_EQ(stopsB.load(), 0);  // already ended
}

TEST_F(RealtimeWindow, WithoutTheTrackingSwitchTheTablesAreLeftAlone) {
  GUI& g = start();
  std::atomic<int> stops{0};
  g.registerThread(0.75, "input socket thread", {[&] { ++stops; }, [] { return true; }});
  g.kill();
  EXPECT_EQ(stops.load(), 0);
}

}  // namespace
