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

// Runs the tool for `seconds` against 127.0.0.1:port, behind `prefix` (a command that
// runs it).
ToolRun runClient(int port, const std::string& seconds, const std::string& errFile, const std::string& prefix = "") {
  const std::string cmd = prefix + " '" + NIMBREL_RESULTS_CLIENT_EXE + "' --port " + std::to_string(port) +
                          " --seconds " + seconds + " >/dev/null 2>'" + errFile + "'";
  ToolRun r;
  const int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.errors = readFileText(errFile);
  return r;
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
  const std::string errFile = pf.dir() + "client.err";
  const std::string waits = "the service serves at most four results clients; this one waits";

  // Served: the greeting arrives, nothing to say.
  {
    const ToolRun r = runClient(port, "1", errFile);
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
  // service, and says only that it stopped; one that waits past it says why.
  ToolRun stopped, signalled, waiting;
  if (allGreeted) {
    stopped = runClient(port, "1", errFile);
    signalled = runClient(port, "60", errFile, "timeout -s TERM 1");
    waiting = runClient(port, "6", errFile);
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
  h.kill();

  // The service gone: nothing listens.
  const ToolRun none = runClient(port, "1", errFile);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.errors, "nimbrel-results-client: nothing listens on 127.0.0.1:" + std::to_string(port) + "\n");
}

}  // namespace
}  // namespace nimbrel

#endif
