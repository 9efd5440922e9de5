#include "app/realtimeCommandLine.h"

#include <gtest/gtest.h>

#include <sstream>

#include "models/classifierFixture.h"
#include "preprocessing/handlerTestSupport.h"

namespace nimbrel {
namespace {

int run(const std::vector<std::string>& args, std::string& out, std::string& err) {
  std::ostringstream o, e;
  const std::atomic<bool> stop{false};
  const int rc = realtimeCommandLine(args, o, e, stop, "1.0");
  out = o.str();
  err = e.str();
  return rc;
}

TEST(RealtimeCommandLine, UsageBadArgumentsAndAMissingModel) {
  handlertest::ProgramFolder pf;
  std::string out, err;
  EXPECT_EQ(run({"--help"}, out, err), 0);
  EXPECT_NE(out.find("usage: nimbrel-realtime"), std::string::npos);
  const std::vector<std::vector<std::string>> bad = {
      {}, {"--model"}, {"--seconds", "5"}, {"--model", "m", "--seconds", "-1"}, {"--model", "m", "extra"},
      {"--model", "a", "--model", "b", "--model", "c", "--model", "d"}};
  for (const auto& args : bad) EXPECT_EQ(run(args, out, err), 2) << ::testing::PrintToString(args);
  EXPECT_EQ(run({"--model", "nowhere"}, out, err), 1);
  EXPECT_NE(err.find("\"nowhere\" is not a model folder"), std::string::npos) << err;
}

TEST(RealtimeCommandLine, RunsForTheGivenTimeAndStopsCleanly) {
  handlertest::ProgramFolder pf({{"Nimbrel", {{"dataInSocketPort", "0"}, {"classificationResultsSocketPort", "0"}}}});
  const std::string models = pf.dictionary()->getString("modelDir");
  classifiertest::writeModelType(models + "m/", "m", "HEADonly", classifiertest::identityModel());
  std::string out, err;
  EXPECT_EQ(run({"--model", "m", "--seconds", "0.3"}, out, err), 0) << err;
  EXPECT_NE(out.find("Data In listening on 127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("Classification Results listening on 127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("stopped: time is up"), std::string::npos) << out;
}

}  // namespace
}  // namespace nimbrel
