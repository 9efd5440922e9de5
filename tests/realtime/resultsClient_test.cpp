// The results client tool against a live service: served, kept waiting because the
// service serves four results clients already, and nothing listening.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include "config/fileUtil.h"
#include "liveSimulator.h"
#include "preprocessing/handlerTestSupport.h"
#include "realtime/RealTimeHandler.h"
#include "socketTestSupport.h"

#if defined(NIMBREL_RESULTS_CLIENT_EXE)

namespace nimbrel {
namespace {

using namespace sockettest;

class Owner : public RealTimeHandlerOwner {
 public:
  void crashed(const std::string&) override {}
  std::string swRev() const override { return "test"; }
};

struct ToolRun {
  int status = -1;
  std::string errors;  // standard error
};

// The tool's output and errors go to files; the scripts below watch them.
struct ClientFiles {
  std::string out, err;
};

// The tool for `seconds` against 127.0.0.1:port, as a shell command.
std::string clientCommand(int port, const std::string& seconds, const ClientFiles& f) {
  return std::string("'") + NIMBREL_RESULTS_CLIENT_EXE + "' --port " + std::to_string(port) + " --seconds " +
         seconds + " >'" + f.out + "' 2>'" + f.err + "'";
}

// Runs a shell script around the tool; its status is the script's. The files of the
// run before are gone first, so a script that watches them sees only this run's.
ToolRun runScript(const std::string& script, const ClientFiles& f) {
  std::remove(f.out.c_str());
  std::remove(f.err.c_str());
  ToolRun r;
  const int raw = std::system(script.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.errors = readFileText(f.err);
  return r;
}

ToolRun runClient(int port, const std::string& seconds, const ClientFiles& f, const std::string& prefix = "") {
  return runScript(prefix + " " + clientCommand(port, seconds, f), f);
}

// Runs the tool with time to spare and ends it by SIGTERM once `file` (its output or
// its errors) has something in it, so the result waits on what the tool says rather
// than on how soon a loaded machine lets it say it.
ToolRun runClientUntil(int port, const ClientFiles& f, const std::string& file) {
  return runScript(clientCommand(port, "30", f) + " & pid=$!; while [ ! -s '" + file +
                       "' ] && kill -0 $pid 2>/dev/null; do sleep 0.05; done; kill -TERM $pid 2>/dev/null; wait $pid",
                   f);
}

TEST(ResultsClientTool, SaysWhetherItWasServedKeptWaitingOrFoundNothingListening) {
  handlertest::ProgramFolder pf({{"Nimbrel",
                                  {{"dataInSocketPort", "0"},
                                   {"dataInSocketMode", "server"},
                                   {"classificationResultsSocketPort", "0"},
                                   {"classificationResultsSocketMode", "server"}}}});
  Owner owner;
  RealTimeHandler h(owner, pf.dictionary());
  h.start();
  const int port = h.resultsPort();
  ASSERT_GT(port, 0);
  const ClientFiles files{pf.dir() + "client.out", pf.dir() + "client.err"};
  const std::string waits = "the service serves at most four results clients; this one waits";

  // Served: the greeting arrives, nothing to say (not even when stopped after it).
  {
    const ToolRun r = runClientUntil(port, files, files.out);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors, "");
  }

  // Four clients served and held: a fifth is taken into the listen queue, never greeted.
  Waiter greeted;
  int nGreeted = 0;  // guarded by greeted.m
  std::atomic<bool> stopHeld{false};
  std::vector<std::thread> held;
  for (int i = 0; i < 4; ++i)
    held.emplace_back([&] {
      receiveResults("127.0.0.1", port, stopHeld, 5000ms, [&](const ReceivedFrame& f) {
        if (f.type != kGreetingFrame) return;
        {
          std::lock_guard lock(greeted.m);
          ++nGreeted;
        }
        greeted.notify();
      });
    });
  const bool allGreeted = greeted.waitFor([&] { return nGreeted >= 4; }, 10000ms);
  // One that stops within the wait a served client never needs cannot tell a full
  // service, and says only that it stopped (3 s after its start is before 5 s after its
  // connect, however slow the start); one that waits past it says why, also when it is
  // held still from before the wait ran out until after its --seconds did.
  ToolRun stopped, signalled, waiting, heldStill;
  if (allGreeted) {
    stopped = runClient(port, "3", files);
    signalled = runClient(port, "60", files, "timeout -s TERM 3");
    waiting = runClientUntil(port, files, files.err);
    heldStill = runScript(clientCommand(port, "8", files) +
                              " & pid=$!; sleep 2.5; kill -STOP $pid; sleep 6.5; kill -CONT $pid; wait $pid",
                          files);
  }
  stopHeld = true;
  for (auto& t : held) t.join();
  ASSERT_TRUE(allGreeted);
  const std::string where = "nimbrel-results-client: connected to 127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(stopped.status, 1) << stopped.errors;
  EXPECT_EQ(stopped.errors, where + "; its --seconds ran out before the service served it\n");
  EXPECT_EQ(signalled.errors, where + "; stopped by SIGTERM before the service served it\n");
  EXPECT_EQ(waiting.status, 1) << waiting.errors;
  EXPECT_EQ(waiting.errors, where + ", but not served: " + waits + "\n");
  EXPECT_EQ(heldStill.status, 1) << heldStill.errors;
  EXPECT_EQ(heldStill.errors, where + ", but not served: " + waits + "\n");
  h.kill();

  // The service gone: nothing listens.
  const ToolRun none = runClient(port, "3", files);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.errors, "nimbrel-results-client: nothing listens on 127.0.0.1:" + std::to_string(port) + "\n");
}

}  // namespace
}  // namespace nimbrel

#endif
