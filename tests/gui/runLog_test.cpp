#include "gui/runLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "config/fileUtil.h"
#include "config/otherUser.h"
#include "config/testFolder.h"

using namespace nimbrel;
using nimbrel::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

// 2021-03-04 05:06:07 local time plus `us` microseconds.
std::chrono::system_clock::time_point at(long long us) {
  std::tm tm{};
  tm.tm_year = 121;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(us);
}

TEST(RunLog, TimeStampMillisecondsAreRoundedAndUnpadded) {
  const struct {
    long long us;
    const char* text;
  } cases[] = {
      {0, "03/04/2021 05:06:07.0"},
      {4000, "03/04/2021 05:06:07.4"},
      {499, "03/04/2021 05:06:07.0"},
      {500, "03/04/2021 05:06:07.1"},        // half a millisecond rounds up
      {123456, "03/04/2021 05:06:07.123"},
      {999600, "03/04/2021 05:06:07.1000"},  // stays in the same whole second
  };
  for (const auto& c : cases) EXPECT_EQ(runLogTimeStamp(at(c.us)), c.text) << c.us;
}

TEST(RunLog, EntryWithAndWithoutVersionLine) {
  EXPECT_EQ(runLogEntry("Traceback:\n  init\nstd::runtime_error: boom", "0.1.0", at(999600)),
            "log entry at 03/04/2021 05:06:07.1000\nversion = 0.1.0\nTraceback:\n  init\nstd::runtime_error: boom\n\n");
  EXPECT_EQ(runLogEntry("boom", "", at(4000)), "log entry at 03/04/2021 05:06:07.4\nboom\n\n");
}

class RunLogFiles : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_DOCUMENTS_DIR", docs.dir().c_str(), 1); }
  void TearDown() override { unsetenv("XDG_DOCUMENTS_DIR"); }
  TempFolder docs, root;
};

TEST_F(RunLogFiles, EntriesAppendToTheGivenFolder) {
  EXPECT_EQ(appendRunLog("first", "1.2", root.dir(), at(0)), root.file("Nimbrel_runlog.txt"));
  EXPECT_EQ(appendRunLog("second", "", root.dir(), at(4000)), root.file("Nimbrel_runlog.txt"));
  EXPECT_EQ(readFileText(root.file("Nimbrel_runlog.txt")),
            "log entry at 03/04/2021 05:06:07.0\nversion = 1.2\nfirst\n\n"
            "log entry at 03/04/2021 05:06:07.4\nsecond\n\n");
}

TEST_F(RunLogFiles, FallBackFolderIsCreatedButTheDataRootIsNot) {
  const std::string fallback = docs.dir() + "/Zorvat/Nimbrel/Nimbrel_runlog.txt";
  EXPECT_EQ(runLogFallbackFolder(), docs.dir() + "/Zorvat/Nimbrel/");
  EXPECT_EQ(appendRunLog("early failure"), fallback);
  EXPECT_NE(readFileText(fallback).find("\nearly failure\n\n"), std::string::npos);
  // A data root that does not exist loses the entry and stays absent.
  EXPECT_EQ(appendRunLog("lost", "1.0", root.dir() + "missing/"), "");
  EXPECT_FALSE(fs::exists(root.dir() + "missing"));
}

// A link another member put in a shared data root under the run log's name, or a second
// name of a victim's file there (a hard link, which a system without protected hard links
// lets any user make): the entry does not go through it (the caller then writes to the
// fall-back log), its target stays.
TEST_F(RunLogFiles, AnotherMembersLinkInASharedRootIsNotWrittenThrough) {
  using namespace nimbrel::testing;
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root to act as two members of a group";
  const struct {
    const char* what;
    bool hard;
  } cases[] = {{"a symbolic link of the other member", false}, {"a hard link", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder home;
    shareWithGroup(root.dir(), kVictim);
    const std::string bashrc = home.write(".bashrc", "# the victim's own\n");
    giveTo(home.dir(), kVictim);
    const std::string log = root.file("Nimbrel_runlog.txt");
    fs::remove(log);
    if (c.hard)
      fs::create_hard_link(bashrc, log);
    else
      ASSERT_TRUE(linkAs(kOtherMember, bashrc, log));
    EXPECT_EQ(runAs(kVictim, [&] { return appendRunLog("boom", "1.0", root.dir(), at(0)).empty() ? 0 : 1; }), 0);
    EXPECT_EQ(readFileText(bashrc), "# the victim's own\n");
  }
  // The same file with one name is the run log.
  fs::remove(root.file("Nimbrel_runlog.txt"));
  EXPECT_EQ(runAs(kVictim, [&] { return appendRunLog("fine", "1.0", root.dir(), at(0)).empty() ? 1 : 0; }), 0);
}

}  // namespace
