#include "models/runLogEntry.h"

#include <gtest/gtest.h>

#include <ctime>

#include "config/fileUtil.h"
#include "config/testFolder.h"

using namespace nimbrel;
using nimbrel::testing::TempFolder;

namespace {

// 4 March 2025, 13:05:09 local time, plus a number of nanoseconds.
std::chrono::system_clock::time_point localTime(long long ns) {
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
  EXPECT_EQ(text.substr(text.size() - 14), "\nsecond\nline\n\n");
  EXPECT_THROW(classifierLog::appendRunLog("x", tmp.file("missing/log.txt")), std::runtime_error);
}
