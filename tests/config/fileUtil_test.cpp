#include "config/fileUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "config/fakeFileOps.h"
#include "config/testFolder.h"

#include <sys/stat.h>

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

// What a run holds is never taken by a clean-up; what nobody holds (a dead run's) is.
TEST(HeldFiles, ACleanUpTakesOnlyWhatNoRunHolds) {
  TempFolder t;
  std::string heldName;
  HeldFile held = createHeldSibling(t.file("zev_a.bin"), heldName);
  const std::string dead = t.file("zev_b.bin." + runUniqueTag());
  { std::ofstream(dead) << "left by a killed run"; }
  const std::string plain = t.write("zev_c.bin", "a published file");
  EXPECT_EQ(removeStaleTemporaryFiles(t.dir()), std::vector<std::string>{dead});
  EXPECT_TRUE(fs::exists(heldName));
  EXPECT_TRUE(fs::exists(plain));
  held.release();
  EXPECT_EQ(removeStaleTemporaryFiles(t.dir()), std::vector<std::string>{heldName});

  // A shared lock: one holder at a time; its file may be one this user cannot write.
  bool busy = false;
  HeldFile first = lockSharedFile(t.file("m.lock"), busy);
  ASSERT_TRUE(first.held());
  EXPECT_FALSE(busy);
  HeldFile second = lockSharedFile(t.file("m.lock"), busy);
  EXPECT_TRUE(busy);
  EXPECT_FALSE(second.held());
  first.removeAndRelease(t.file("m.lock"));
  EXPECT_FALSE(fs::exists(t.file("m.lock")));
  const std::string readOnly = t.write("r.lock", "");
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  HeldFile third = lockSharedFile(readOnly, busy);
  EXPECT_TRUE(third.held());
  EXPECT_FALSE(busy);
}

// Files, locks and run folders get the modes the umask leaves.
TEST(HeldFiles, ModesAreWhatTheUmaskLeaves) {
  TempFolder t;
  const mode_t old = ::umask(002);
  std::string name;
  HeldFile file = createHeldSibling(t.file("out.csv"), name);
  bool busy = false;
  HeldFile lock = lockSharedFile(t.file("shared.lock"), busy);
  RunFolder run = createRunFolder(t.dir());
  writeFileAtomically(t.file("written.txt"), "x");
  copyFileAtomically(t.file("written.txt"), t.file("copied.txt"));
  ::umask(old);
  auto mode = [](const std::string& p) { return fs::status(p).permissions() & fs::perms::all; };
  const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write |
                       fs::perms::others_read;
  EXPECT_EQ(mode(name), rw);
  EXPECT_EQ(mode(t.file("shared.lock")), rw);
  EXPECT_EQ(mode(run.lockPath), rw);
  EXPECT_EQ(mode(t.file("written.txt")), rw);
  EXPECT_EQ(mode(t.file("copied.txt")), rw);
  EXPECT_EQ(mode(run.path), rw | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
  run.remove();
  EXPECT_FALSE(fs::exists(run.path));
  EXPECT_FALSE(fs::exists(run.lockPath));
}

// A run folder lives while its lock is held; a folder without one, or whose lock nobody
// holds, is a dead run's and goes with everything in it.
TEST(RunFolders, OnlyFoldersNobodyHoldsAreRemoved) {
  TempFolder t;
  RunFolder live = createRunFolder(t.dir());
  t.write(live.path.substr(t.dir().size()) + "x.bin", "live");
  RunFolder killed = createRunFolder(t.dir());
  t.write(killed.path.substr(t.dir().size()) + "x.bin", "dead");
  killed.lock.release();  // as the system does when its process dies
  const std::string older = "tmp12@host_3";  // an older run's folder, made without a lock
  t.write(older + "/y.bin", "dead");
  const std::string orphanLock = t.write(runUniqueTag() + ".run", "");
  t.write("tmp12@host_4.old/z.bin", "not a run folder");
  auto removed = removeStaleRunFolders(t.dir());
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want = {killed.path.substr(0, killed.path.size() - 1), t.file(older)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  EXPECT_FALSE(fs::exists(killed.lockPath));
  EXPECT_FALSE(fs::exists(orphanLock));
  EXPECT_EQ(readFileText(live.path + "x.bin"), "live");
  EXPECT_TRUE(fs::exists(t.file("tmp12@host_4.old/z.bin")));
  // Kept for the user: out of every clean-up's reach.
  ASSERT_TRUE(live.keep(t.file("kept")));
  EXPECT_TRUE(removeStaleRunFolders(t.dir()).empty());
  EXPECT_EQ(readFileText(t.file("kept/x.bin")), "live");
}

// Copies and moves name the file and the system's reason; a failure leaves the source
// whole and the target as it was, and no temporary file behind.
TEST(CopyAndMove, ElsewhereOrFailingTheyNameTheFileAndTheReason) {
  TempFolder t;
  const std::string bytes(300000, 'q');
  const std::string from = t.write("a/rec.bin", bytes);
  t.write("b/keep.txt", "older");
  t.write("full/rec.bin", "older");
  auto entries = [&](const std::string& dir) {
    std::set<std::string> s;
    for (const auto& e : fs::directory_iterator(t.file(dir))) s.insert(e.path().filename().string());
    return s;
  };
  {
    nimbrel::testing::FakeFileOps ops;
    ops.full = {t.file("full/")};
    ops.unwritable = {t.file("ro/")};
    fs::create_directories(t.file("ro"));
    for (auto* call : {+[](const std::string& f, const std::string& to) { copyFileAtomically(f, to); },
                       +[](const std::string& f, const std::string& to) { moveIntoPlace(f, to); }}) {
      ops.refuseAcrossFolders = true;
      try {
        call(from, t.file("full/rec.bin"));
        ADD_FAILURE() << "a full device went unnoticed";
      } catch (const FileError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("No space left on device"), std::string::npos) << what;
        EXPECT_NE(what.find(from), std::string::npos) << what;
        EXPECT_EQ(e.code(), std::errc::no_space_on_device);
      }
      EXPECT_EQ(readFileText(from), bytes);
      EXPECT_EQ(readFileText(t.file("full/rec.bin")), "older");
      EXPECT_EQ(entries("full"), std::set<std::string>{"rec.bin"});
      try {
        call(from, t.file("ro/rec.bin"));
        ADD_FAILURE() << "an unwritable folder went unnoticed";
      } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find("Read-only file system"), std::string::npos) << e.what();
      }
      EXPECT_TRUE(fs::is_empty(t.file("ro")));
    }
    try {
      writeFileAtomically(t.file("full/rec.bin"), "new");
      ADD_FAILURE() << "a full device went unnoticed";
    } catch (const FileError& e) {
      EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
    }
    EXPECT_EQ(entries("full"), std::set<std::string>{"rec.bin"});

    // Across devices: a file and a folder arrive whole, under their names, and leave.
    ops.refuseAcrossFolders = true;
    moveIntoPlace(from, t.file("b/rec.bin"));
    EXPECT_EQ(readFileText(t.file("b/rec.bin")), bytes);
    EXPECT_FALSE(fs::exists(from));
    t.write("tree/sub/x.csv", "x");
    t.write("tree/y.csv", "y");
    moveIntoPlace(t.file("tree"), t.file("b/tree"));
    EXPECT_EQ(readFileText(t.file("b/tree/sub/x.csv")), "x");
    EXPECT_EQ(readFileText(t.file("b/tree/y.csv")), "y");
    EXPECT_FALSE(fs::exists(t.file("tree")));
    const std::string stat = t.write("a/stat.csv", "mine");
    t.write("b/stat.csv", "another run's");
    EXPECT_EQ(moveToNewName(stat, t.file("b/stat.csv")), t.file("b/stat_2.csv"));
    EXPECT_GT(ops.crossings.load(), 0);
  }
  EXPECT_EQ(entries("b"), (std::set<std::string>{"keep.txt", "rec.bin", "stat.csv", "stat_2.csv", "tree"}));
  EXPECT_EQ(readFileText(t.file("b/stat.csv")), "another run's");
  EXPECT_EQ(readFileText(t.file("b/stat_2.csv")), "mine");
}
