#include "config/fileUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "config/testFolder.h"

using namespace nimbrel;
using nimbrel::testing::TempFolder;
namespace fs = std::filesystem;

TEST(NumberedName, NumberGoesBeforeTheExtension) {
  const struct {
    const char* path;
    int n;
    const char* expected;
  } cases[] = {
      {"/a/stat_1.csv", 1, "/a/stat_1.csv"},
      {"/a/stat_1.csv", 2, "/a/stat_1_2.csv"},
      {"/a/stat_1.csv", 13, "/a/stat_1_13.csv"},
      {"/a.b/noext", 3, "/a.b/noext_3"},
      {"/a/.hidden", 2, "/a/.hidden_2"},
      {"x.tar.gz", 2, "x.tar_2.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(numberedName(c.path, c.n), c.expected) << c.path << " " << c.n;
}

TEST(CreateNewFile, NeverOpensATakenNameAndNamesFailures) {
  TempFolder t;
  const std::string taken = t.write("r.csv", "older run's rows\n");
  t.write("r_2.csv", "another\n");
  EXPECT_EQ(createNewFile(t.file("r.csv")), t.file("r_3.csv"));
  EXPECT_EQ(readFileText(taken), "older run's rows\n");
  EXPECT_EQ(readFileText(t.file("r_2.csv")), "another\n");
  EXPECT_EQ(fs::file_size(t.file("r_3.csv")), 0u);
  EXPECT_EQ(createNewFile(t.file("new.csv")), t.file("new.csv"));

  try {
    createNewFile(t.file("missing/x.csv"));
    FAIL() << "no error for a missing folder";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing/x.csv"), std::string::npos) << e.what();
  }
}

TEST(CreateNewFile, ThreadsAskingForOneNameEachGetTheirOwn) {
  TempFolder t;
  constexpr int kThreads = 8;
  std::vector<std::string> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { got[i] = createNewFile(t.file("live.csv")); });
  }
  const std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
  for (int n = 1; n <= kThreads; ++n) EXPECT_TRUE(distinct.count(numberedName(t.file("live.csv"), n))) << n;
}

TEST(MoveToNewName, KeepsWhatStandsThereAndMovesTheFileWhole) {
  TempFolder t;
  t.write("out/stat.csv", "published earlier\n");
  const std::string mine = t.write("private/stat.csv", "this run\n");
  EXPECT_EQ(moveToNewName(mine, t.file("out/stat.csv")), t.file("out/stat_2.csv"));
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_EQ(readFileText(t.file("out/stat.csv")), "published earlier\n");
  EXPECT_EQ(readFileText(t.file("out/stat_2.csv")), "this run\n");

  const std::string other = t.write("private/other.csv", "x");
  EXPECT_EQ(moveToNewName(other, t.file("out/fresh.csv")), t.file("out/fresh.csv"));

  const std::string stays = t.write("private/stays.csv", "y");
  EXPECT_THROW(moveToNewName(stays, t.file("nofolder/x.csv")), std::runtime_error);
  EXPECT_TRUE(fs::exists(stays));
}
