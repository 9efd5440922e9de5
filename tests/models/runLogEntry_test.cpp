/*
 * Checks the text of a run log entry and how entries reach the log file. A fixed local time goes
 * through runLogEntryText to pin the exact wording, then appendRunLog writes into temporary
 * folders and the files are read back. The last test acts as two users of one group, so it needs
 * root and is skipped without it.
 */
#include "models/runLogEntry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "config/fileUtil.h"
#include "config/otherUser.h"
#include "config/testFolder.h"
#include "config/textUtil.h"

using namespace nimbrel;
using nimbrel::testing::TempFolder;

namespace {

// 4 March 2025, 13:05:09 local time, plus a number of nanoseconds.
std::chrono::system_clock::time_point localTime(long long ns) {
  // tm counts years from 1900 and months from 0, so 2 is March. With tm_isdst at -1 mktime works
  // out daylight saving itself, which keeps the expected hour at 13 whatever the zone.
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 13;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns));
}

}  // namespace

TEST(appendRunLog, entryTextAndMilliseconds) {
  struct Case {
    long long ns;
    const char* ms;
  };
  // Milliseconds are rounded, not cut, and get no padding: 12.5 ms gives 13 and 7 ms gives 7.
  // Rounding does not carry into the seconds, so 999.5 ms is printed as 09.1000.
  const Case cases[] = {{0, "0"}, {7'000'000, "7"}, {12'500'000, "13"}, {999'499'999, "999"}, {999'500'000, "1000"}};
  for (const Case& c : cases)
    EXPECT_EQ(classifierLog::runLogEntryText("body", localTime(c.ns)),
              std::string("log entry at 03/04/2025 13:05:09.") + c.ms + "\nbody\n\n")
        << c.ns;
}

TEST(appendRunLog, appendsWholeEntries) {
  TempFolder tmp;
  const std::string file = tmp.file("log.txt");
  classifierLog::appendRunLog("first", file);
  classifierLog::appendRunLog("second\nline", file);
  const std::string text = readFileText(file);
  EXPECT_EQ(text.rfind("log entry at ", 0), 0u);
  EXPECT_NE(text.find("\nfirst\n\nlog entry at "), std::string::npos);
  // These 14 characters are the second body with its line ends: a line break inside the message is
  // kept and a blank line closes the entry.
  EXPECT_EQ(text.substr(text.size() - 14), "\nsecond\nline\n\n");
  // The folder of the log is not created on demand; a path in a missing folder throws.
  EXPECT_THROW(classifierLog::appendRunLog("x", tmp.file("missing/log.txt")), std::runtime_error);
}

// The run log in a data root that a group shares: another member's log is appended to;
// a link another member put under its name is refused by name, its target kept.
TEST(appendRunLog, aSharedRootsLogIsAppendedToButAnotherMembersLinkIsRefusedByName) {
  using namespace nimbrel::testing;
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root to act as two members of a group";
  TempFolder root, home, other;
  shareWithGroup(root.dir(), kVictim);
  shareWithGroup(other.dir(), kVictim);
  const std::string keys = home.write(".ssh/authorized_keys", "ssh-ed25519 AAAA the victim's key\n");
  giveTo(home.dir(), kVictim);
  const std::string log = root.file("Nimbrel_runlog.txt"), theirs = other.file("Nimbrel_runlog.txt");
  ASSERT_EQ(runAs(kOtherMember, [&] { return std::ofstream(theirs) << "their entry\n" ? 0 : 1; }), 0);
  ASSERT_TRUE(linkAs(kOtherMember, keys, log));

  // Gives 0 when the entry was appended, 2 when the error holds both the quoted path and "symbolic
  // link", and 3 for another exception, so that a failure for a different reason does not pass as
  // the refusal.
  auto appendAsVictim = [&](const std::string& file) {
    return runAs(kVictim, [&] {
      try {
        classifierLog::appendRunLog("cannot read \"/recordings/a.relvant\"", file);
        return 0;
      } catch (const std::exception& e) {
        const std::string what = e.what();
        std::fprintf(stderr, "%s\n", what.c_str());
        return what.find(inQuotes(file)) != std::string::npos && what.find("symbolic link") != std::string::npos ? 2
                                                                                                                : 3;
      }
    });
  };
  EXPECT_EQ(appendAsVictim(theirs), 0);
  EXPECT_NE(readFileText(theirs).find("\ncannot read \"/recordings/a.relvant\"\n\n"), std::string::npos);
  EXPECT_EQ(appendAsVictim(log), 2) << "refused, naming the run log and what it is";
  EXPECT_EQ(readFileText(keys), "ssh-ed25519 AAAA the victim's key\n");
}
