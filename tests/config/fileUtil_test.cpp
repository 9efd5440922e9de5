#include "config/fileUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "config/fakeFileOps.h"
#include "config/otherUser.h"
#include "config/recordingFileOps.h"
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
  EXPECT_EQ(createNewFile(t.file("r.csv")).path, t.file("r_3.csv"));
  EXPECT_EQ(readFileText(taken), "older run's rows\n");
  EXPECT_EQ(readFileText(t.file("r_2.csv")), "another\n");
  EXPECT_EQ(fs::file_size(t.file("r_3.csv")), 0u);
  EXPECT_EQ(createNewFile(t.file("new.csv")).path, t.file("new.csv"));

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
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { got[i] = createNewFile(t.file("live.csv")).path; });
  }
  const std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
  for (int n = 1; n <= kThreads; ++n) EXPECT_TRUE(distinct.count(numberedName(t.file("live.csv"), n))) << n;
}

TEST(CreateNewFile, ALinkUnderTheNameCountsAsTakenAndIsNeverFollowed) {
  TempFolder t;
  const std::string mine = t.write("mine.txt", "mine\n");
  fs::create_symlink(mine, t.file("live.csv"));
  fs::create_symlink(t.file("nowhere.txt"), t.file("live_2.csv"));
  NewFile made = createNewFile(t.file("live.csv"));
  EXPECT_EQ(made.path, t.file("live_3.csv"));
  ASSERT_TRUE(made.file.isOpen());
  // What is written goes to the file made, through its descriptor.
  DescriptorWriter out(made.file.fd());
  EXPECT_TRUE(out.write("row\n") && out.finish());
  EXPECT_EQ(readFileText(t.file("live_3.csv")), "row\n");
  EXPECT_EQ(readFileText(mine), "mine\n");
  EXPECT_FALSE(fs::exists(t.file("nowhere.txt")));
}

TEST(OpenForAppending, OnlyARegularFileIsAppendedToAndARefusalSaysWhatStandsThere) {
  TempFolder t;
  const std::string target = t.write("target.txt", "the target\n");
  struct Case {
    const char* what;
    std::function<void(const std::string& at)> make;
    std::string before;             // the file's text before, for a file appended to
    std::optional<std::errc> refused;
    const char* words;              // in the refusal's message
  } cases[] = {
      {"a missing file", [](const std::string&) {}, "", std::nullopt, ""},
      {"a regular file", [&](const std::string& at) { std::ofstream(at) << "old\n"; }, "old\n", std::nullopt, ""},
      {"a link to a file", [&](const std::string& at) { fs::create_symlink(target, at); }, "",
       std::errc::too_many_symbolic_link_levels, "symbolic link"},
      {"a link to nothing", [&](const std::string& at) { fs::create_symlink(t.file("made_through_link.txt"), at); },
       "", std::errc::too_many_symbolic_link_levels, "symbolic link"},
      {"a folder", [](const std::string& at) { fs::create_directory(at); }, "", std::errc::is_a_directory, "folder"},
      // Nobody reads it: an open that waited for a reader would never return.
      {"a pipe", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "",
       std::errc::invalid_argument, "not a regular file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string at = t.file("log" + std::to_string(++n) + ".txt");
    c.make(at);
    FileDescriptor file;
    const std::error_code ec = openForAppending(at, file);
    if (c.refused) {
      EXPECT_EQ(ec, *c.refused) << ec.message();
      EXPECT_NE(ec.message().find(c.words), std::string::npos) << ec.message();
      EXPECT_FALSE(file.isOpen());
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    DescriptorWriter out(file.fd());
    EXPECT_TRUE(out.write("entry\n") && out.finish());
    EXPECT_FALSE(file.close());
    EXPECT_EQ(readFileText(at), c.before + "entry\n");
  }
  EXPECT_EQ(readFileText(target), "the target\n");
  EXPECT_FALSE(fs::exists(t.file("made_through_link.txt")));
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

namespace {

std::set<std::string> entriesOf(const std::string& dir) {
  std::set<std::string> s;
  for (const auto& e : fs::directory_iterator(dir)) s.insert(e.path().filename().string());
  return s;
}

// Notes how a folder copy on its way to another disk stands at each step: when a file
// is made in it, and when it is renamed to its final name.
struct CopyWatch : nimbrel::testing::FakeFileOps {
  std::vector<std::string> seen;
  static std::string standing(const std::string& folder) {
    struct stat st {};
    ::lstat(folder.c_str(), &st);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string(mode) + (fs::exists(folder + "/" + kRunLockName) ? " locked" : " unlocked");
  }
  std::error_code createFile(const std::string& path, int& fd) override {
    if (path.find(".tmp") != std::string::npos && path.ends_with("x.csv"))
      seen.push_back("copying: " + standing(fs::path(path).parent_path().string()));
    return FakeFileOps::createFile(path, fd);
  }
  std::error_code rename(const std::string& from, const std::string& to) override {
    if (from.find(".tmp") != std::string::npos) seen.push_back("renamed: " + standing(from));
    return FakeFileOps::rename(from, to);
  }
};

}  // namespace

// Files and locks take the umask's modes; a run's own folder is its user's alone, and so
// is a folder's copy on its way to another disk, until it takes its name.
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
  // What a run makes in its folder (and publishes from it) takes the umask's modes.
  fs::create_directory(run.path + "model");
  t.write("tree/x.csv", "x");
  fs::create_directories(t.file("disk"));
  std::vector<std::string> copySteps;
  {
    CopyWatch ops;
    ops.refuseAcrossFolders = true;
    moveIntoPlace(t.file("tree"), t.file("disk/tree"));
    copySteps = ops.seen;
  }
  ::umask(0277);
  RunFolder strict = createRunFolder(t.dir());
  ::umask(old);
  auto mode = [](const std::string& p) { return fs::status(p).permissions() & fs::perms::all; };
  const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write |
                       fs::perms::others_read;
  const fs::perms rwx = rw | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  EXPECT_EQ(mode(name), rw);
  EXPECT_EQ(mode(t.file("shared.lock")), rw);
  EXPECT_EQ(mode(run.path + kRunLockName), rw);
  EXPECT_EQ(mode(t.file("written.txt")), rw);
  EXPECT_EQ(mode(t.file("copied.txt")), rw);
  // The run's folder is its user's alone, whatever the umask.
  EXPECT_EQ(mode(run.path), fs::perms::owner_all);
  EXPECT_EQ(mode(strict.path), fs::perms::owner_all);
  EXPECT_EQ(mode(run.path + "model"), rwx);
  // The copy: its user's alone with its lock inside, the lock gone before the name, then
  // the umask's modes.
  EXPECT_EQ(copySteps, (std::vector<std::string>{"copying: 0700 locked", "renamed: 0700 unlocked"}));
  EXPECT_EQ(mode(t.file("disk/tree")), rwx);
  EXPECT_EQ(entriesOf(t.file("disk/tree")), std::set<std::string>{"x.csv"});
  EXPECT_FALSE(fs::exists(t.file("tree")));
  strict.remove();
  run.remove();
  EXPECT_FALSE(fs::exists(run.path));
}

// A run folder lives while the lock inside it is held; a folder of this user's, 0700,
// whose lock inside nobody holds is a dead run's and goes with everything in it. One
// without a lock inside goes only while empty (its run was killed before it made its
// lock); a lock beside a folder, as older runs made them, counts for nothing.
TEST(RunFolders, OnlyFoldersNobodyHoldsAreRemoved) {
  TempFolder t;
  RunFolder live = createRunFolder(t.dir());
  t.write(live.path.substr(t.dir().size()) + "x.bin", "live");
  RunFolder killed = createRunFolder(t.dir());
  t.write(killed.path.substr(t.dir().size()) + "x.bin", "dead");
  killed.lock.release();  // as the system does when its process dies
  const std::string lockless = t.file(runUniqueTag());
  fs::create_directory(lockless);
  fs::permissions(lockless, fs::perms::owner_all);
  const std::string older = "tmp12@host_3";  // an older run's folder, its lock beside it
  t.write(older + "/y.bin", "dead");
  t.write(older + ".run", "");
  const std::string orphanLock = t.write(runUniqueTag() + ".run", "");
  t.write("tmp12@host_4.old/z.bin", "not a run folder");
  auto removed = removeStaleRunFolders(t.dir());
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want = {killed.path.substr(0, killed.path.size() - 1), lockless};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  EXPECT_FALSE(fs::exists(orphanLock));
  EXPECT_EQ(readFileText(t.file(older + "/y.bin")), "dead");
  EXPECT_TRUE(fs::exists(t.file(older + ".run")));
  EXPECT_EQ(readFileText(live.path + "x.bin"), "live");
  EXPECT_TRUE(fs::exists(t.file("tmp12@host_4.old/z.bin")));
  // Kept for the user: out of every clean-up's reach, also renamed to a run's name, and
  // also 0700 (as a umask of 077 leaves it).
  const mode_t old = ::umask(077);
  ASSERT_TRUE(live.keep(t.file("kept")));
  ::umask(old);
  EXPECT_EQ(fs::status(t.file("kept")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(entriesOf(t.file("kept")), std::set<std::string>{"x.bin"});
  fs::rename(t.file("kept"), t.file("tmp12@host_5"));
  EXPECT_TRUE(removeStaleRunFolders(t.dir()).empty());
  EXPECT_EQ(readFileText(t.file("tmp12@host_5/x.bin")), "live");
}

// A clean-up meeting a run's folder between its making and its lock takes it for a
// killed run's and removes it, empty: the run makes another.
TEST(RunFolders, ARunWhoseFolderGoesBeforeItsLockMakesAnother) {
  TempFolder t;
  struct CleanUpFirst : nimbrel::testing::FakeFileOps {
    std::string parent;
    int cleanUps = 0;
    std::error_code createFile(const std::string& path, int& fd) override {
      if (path.ends_with(kRunLockName) && cleanUps++ == 0) removeStaleRunFolders(parent);
      return FakeFileOps::createFile(path, fd);
    }
  } ops;
  ops.parent = t.dir();
  RunFolder run = createRunFolder(t.dir());
  EXPECT_EQ(ops.cleanUps, 2);
  ASSERT_TRUE(run.lock.held());
  EXPECT_EQ(entriesOf(t.dir()), std::set<std::string>{fs::path(run.path).parent_path().filename().string()});
  EXPECT_EQ(entriesOf(run.path), std::set<std::string>{kRunLockName});
}

// Every entry below `root` with its kind and contents (a link: its target).
std::map<std::string, std::string> treeWithContents(const std::string& root) {
  std::map<std::string, std::string> out;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[rel] = "file " + readFileText(it->path().string());
    else
      out[rel] = "folder";
  }
  return out;
}

// No removal follows a link: a link goes as a link, also named with a "/" at its end, and
// a tree goes without anything its links point to; a run folder whose name was taken
// from it and given to a link goes only through the run's hold on it.
TEST(RunFolders, NoRemovalFollowsALink) {
  TempFolder t;
  t.write("theirs/a.txt", "a");
  t.write("theirs/sub/b.txt", "b");
  const auto theirs = treeWithContents(t.file("theirs"));
  struct Case {
    const char* what;
    std::function<std::string()> make;  // returns the path to remove
  } cases[] = {
      {"a link to a folder", [&] {
         fs::create_directory_symlink(t.file("theirs"), t.file("link"));
         return t.file("link");
       }},
      {"a link to a folder, named with a slash", [&] {
         fs::create_directory_symlink(t.file("theirs"), t.file("link"));
         return t.file("link/");
       }},
      {"a link to a file", [&] {
         fs::create_symlink(t.file("theirs/a.txt"), t.file("link"));
         return t.file("link");
       }},
      {"a tree holding links to a folder and a file", [&] {
         t.write("link/own.txt", "own");
         fs::create_directory_symlink(t.file("theirs"), t.file("link/folder"));
         fs::create_directories(t.file("link/deeper"));
         fs::create_symlink(t.file("theirs/sub/b.txt"), t.file("link/deeper/file"));
         return t.file("link/");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.make();
    EXPECT_FALSE(fileOps().removeTree(path));
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.file("link"))));
    EXPECT_EQ(treeWithContents(t.file("theirs")), theirs);
  }

  RunFolder run = createRunFolder(t.dir());
  t.write(run.path.substr(t.dir().size()) + "own/x.bin", "the run's");
  EXPECT_EQ(run.whatStands(), "");
  const std::string name = run.path.substr(0, run.path.size() - 1);
  fs::rename(name, t.file("moved"));
  fs::create_directory_symlink(t.file("theirs"), name);
  EXPECT_EQ(run.whatStands().rfind("a link to \"" + t.file("theirs") + "\"", 0), 0u) << run.whatStands();
  EXPECT_FALSE(run.keep(t.file("kept")));
  run.remove();
  EXPECT_TRUE(fs::is_symlink(name));
  EXPECT_TRUE(fs::is_empty(t.file("moved")));
  EXPECT_EQ(treeWithContents(t.file("theirs")), theirs);
}

// Another member's run folder is that member's alone: whether its run is dead cannot be
// told, so a clean-up leaves it alone; this user's own dead run still goes.
TEST(RunFolders, AnotherUsersRunFolderIsLeftAlone) {
  using namespace nimbrel::testing;
  if (!canSwitchUsers()) GTEST_SKIP() << "switching users needs root";
  TempFolder t;
  fs::permissions(t.file(""), fs::perms::all | fs::perms::sticky_bit);
  const int made = runAs(kOtherMember, [&] {
    RunFolder f = createRunFolder(t.dir());
    writeFileAtomically(f.path + "x.bin", "theirs");
    std::ofstream(t.file("name.txt")) << f.path;
    ::_exit(0);  // as a kill: its lock goes with the process
    return 1;
  });
  ASSERT_EQ(made, 0);
  const std::string theirs = readFileText(t.file("name.txt"));
  const int cleaned = runAs(kVictim, [&] {
    RunFolder mine = createRunFolder(t.dir());
    mine.lock.release();
    const auto removed = removeStaleRunFolders(t.dir());
    return removed == std::vector<std::string>{mine.path.substr(0, mine.path.size() - 1)} ? 0 : 1;
  });
  EXPECT_EQ(cleaned, 0);
  EXPECT_EQ(readFileText(theirs + "x.bin"), "theirs");
  EXPECT_TRUE(fs::exists(theirs + kRunLockName));
}

// A dead run's folder of this user that others could write into is used only when all of
// it is this user's own, and loses the write of others first.
TEST(RunFolders, APlantedEntryIsFoundAndNothingMoreCanBePlanted) {
  TempFolder t;
  t.write("run/publishing/targets.txt", "model=x\n");
  fs::permissions(t.file("run"), fs::perms::all);
  fs::permissions(t.file("run/publishing"), fs::perms::all);
  std::string found;
  FileDescriptor held = openOwnFolder(t.file("run"), found);
  ASSERT_TRUE(held.isOpen()) << found;
  EXPECT_EQ(plantedEntryIn(held, t.file("run")), "");
  for (const char* dir : {"run", "run/publishing"})
    EXPECT_EQ(fs::status(t.file(dir)).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
  fs::create_directory_symlink(t.dir(), t.file("run/publishing/data"));
  EXPECT_EQ(plantedEntryIn(held, t.file("run")).rfind(t.file("run/publishing/data") + " (a link", 0), 0u);
  fs::create_directory_symlink(t.file("run"), t.file("link"));
  EXPECT_FALSE(openOwnFolder(t.file("link"), found).isOpen());
  EXPECT_EQ(found.rfind("a link", 0), 0u) << found;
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

namespace {

using nimbrel::testing::Killed;
using nimbrel::testing::RecordingOps;

// How a file system may publish: on one device or across devices, and what it lacks.
struct Way {
  const char* name;
  bool acrossDevices, noRenameNoReplace, noLinks;
};
constexpr Way kWays[] = {
    {"one device", false, false, false},
    {"across devices", true, false, false},
    {"one device, links only", false, true, false},
    {"across devices, links only", true, true, false},
    {"one device, neither", false, true, true},
    {"across devices, neither", true, true, true},
};

void setWay(RecordingOps& ops, const Way& w) {
  ops.refuseAcrossFolders = w.acrossDevices;
  ops.noRenameNoReplace = w.noRenameNoReplace;
  ops.noLinks = w.noLinks;
}

// A file or folder whose new name `final` was given by a rename, a no-replace rename or a
// link: what took the name was flushed there first (each file and folder of it), the
// receiving folder after, and `source`, where it was removed, went only after that.
void expectFlushedBeforeNamed(const RecordingOps& ops, const std::string& source, const std::string& final,
                              const std::vector<std::string>& inside = {}) {
  int named = -1;
  for (int i = 0; i < static_cast<int>(ops.calls.size()); ++i) {
    const auto& c = ops.calls[i];
    if (c.ok && c.b == final && (c.op == "rename" || c.op == "renameNoReplace" || c.op == "link")) named = i;
  }
  ASSERT_GE(named, 0) << final << " never named";
  const std::string from = ops.calls[named].a;
  if (inside.empty()) {
    const int flushed = ops.find("flushFile", from);
    EXPECT_TRUE(flushed >= 0 && flushed < named) << from << " not flushed before it became " << final;
    EXPECT_LT(ops.find("writeData", from, "", flushed), 0) << "written after its flush";
    EXPECT_LT(ops.find("copyData", from, "", flushed), 0) << "written after its flush";
  } else {
    for (const auto& f : inside) {
      const int flushed = ops.find("flushFile", from + "/" + f);
      EXPECT_TRUE(flushed >= 0 && flushed < named) << f << " not flushed before " << final;
    }
    const int folder = ops.find("flushFolder", from);
    EXPECT_TRUE(folder >= 0 && folder < named) << from << " itself not flushed before " << final;
  }
  const int folderFlushed = ops.find("flushFolder", final.substr(0, final.rfind('/')), "", named);
  EXPECT_GT(folderFlushed, named) << "the folder of " << final << " not flushed after";
  for (const char* removal : {"unlink", "removeTree"}) {
    const int gone = ops.find(removal, source);
    if (gone >= 0) {
      EXPECT_GT(gone, folderFlushed) << source << " removed before its copy was on the device";
    }
  }
}

}  // namespace

// Every publishing call, every way a file system may take it: flushed before the final
// name, the folder after, the source gone only then; a free name claimed without an
// empty file where the system can, and never replacing one.
TEST(Publishing, FlushesBeforeTheNameAndRemovesTheSourceLast) {
  for (const Way& w : kWays) {
    SCOPED_TRACE(w.name);
    TempFolder t;
    t.write("b/stat.csv", "another run's");
    t.write("b/x.bin", "older");
    const std::string file = t.write("a/x.bin", "new bytes");
    const std::string stat = t.write("a/stat.csv", "mine");
    t.write("a/tree/sub/x.csv", "x");
    t.write("a/tree/y.csv", "y");
    RecordingOps ops(t.dir());
    setWay(ops, w);

    moveIntoPlace(file, t.file("b/x.bin"));
    expectFlushedBeforeNamed(ops, "a/x.bin", "b/x.bin");
    moveIntoPlace(t.file("a/tree"), t.file("b/tree"));
    expectFlushedBeforeNamed(ops, "a/tree", "b/tree", {"sub/x.csv", "y.csv"});
    EXPECT_EQ(moveToNewName(stat, t.file("b/stat.csv")), t.file("b/stat_2.csv"));
    expectFlushedBeforeNamed(ops, "a/stat.csv", "b/stat_2.csv");
    const bool placeholder = w.noRenameNoReplace && w.noLinks;
    EXPECT_EQ(ops.find("createFile", "b/stat_2.csv") >= 0, placeholder) << "an empty file made under the final name";
    if (w.noRenameNoReplace && !w.noLinks) {
      EXPECT_GE(ops.find("link", w.acrossDevices ? "b/stat.csv.tmp" : "a/stat.csv"), 0);
    }
    copyFileAtomically(t.file("b/x.bin"), t.file("b/copy.bin"));
    expectFlushedBeforeNamed(ops, "", "b/copy.bin");
    writeFileAtomically(t.file("b/written.txt"), "text");
    expectFlushedBeforeNamed(ops, "", "b/written.txt");

    EXPECT_EQ(readFileText(t.file("b/x.bin")), "new bytes");
    EXPECT_EQ(readFileText(t.file("b/tree/sub/x.csv")), "x");
    EXPECT_EQ(readFileText(t.file("b/stat.csv")), "another run's");
    EXPECT_EQ(readFileText(t.file("b/stat_2.csv")), "mine");
    EXPECT_EQ(readFileText(t.file("b/copy.bin")), "new bytes");
    EXPECT_EQ(readFileText(t.file("b/written.txt")), "text");
    EXPECT_EQ(entriesOf(t.file("a")), std::set<std::string>{});
    EXPECT_EQ(entriesOf(t.file("b")),
              (std::set<std::string>{"copy.bin", "stat.csv", "stat_2.csv", "tree", "written.txt", "x.bin"}));
  }
}

// A run killed before any one call of a move, followed by the next run's clean-up of the
// target folder: what moves is there whole under its new name or not at all (and then
// whole at its source), nothing of 0 bytes and nothing else is left there; only a
// folder's copy killed between its lock's removal and its rename stays beside, whole and
// its user's alone (without its lock, no clean-up can tell it for a dead run's).
TEST(Publishing, AKillAtAnyStepLeavesTheFileWholeInOnePlace) {
  const std::string bytes(70000, 'k');
  for (const bool folder : {false, true}) {
    for (const Way& w : kWays) {
      for (int killAt = 0;; ++killAt) {
        SCOPED_TRACE(std::string(folder ? "a folder, " : "a file to a free name, ") + w.name + ", killed before call " +
                     std::to_string(killAt));
        TempFolder t;
        t.write("b/stat.csv", "another run's");
        const std::string from = folder ? t.file("a/tree") : t.write("a/stat.csv", bytes);
        if (folder) {
          t.write("a/tree/sub/x.csv", bytes);
          t.write("a/tree/y.csv", "y");
        }
        const std::string published = folder ? "tree" : "stat_2.csv";
        auto whole = [&](const std::string& at) {
          if (!folder) return readFileText(at) == bytes;
          return readFileText(at + "/sub/x.csv") == bytes && readFileText(at + "/y.csv") == "y" &&
                 entriesOf(at) == std::set<std::string>{"sub", "y.csv"};
        };
        bool finished = false;
        RecordingOps::Call stopped;
        {
          RecordingOps ops(t.dir());
          setWay(ops, w);
          ops.killAt = killAt;
          try {
            if (folder)
              moveIntoPlace(from, t.file("b/tree"));
            else
              moveToNewName(from, t.file("b/stat.csv"));
            finished = true;
          } catch (const Killed&) {
          }
          stopped = ops.stopped;
        }
        removeStaleTemporaryFiles(t.file("b"));
        EXPECT_EQ(readFileText(t.file("b/stat.csv")), "another run's");
        const auto left = entriesOf(t.file("b"));
        if (left.count(published)) {
          EXPECT_TRUE(whole(t.file("b/" + published)));
          EXPECT_EQ(left, (std::set<std::string>{"stat.csv", published}));
        } else if (folder && stopped.op == "rename" && stopped.a == "b/tree.tmp") {
          EXPECT_TRUE(whole(from));
          ASSERT_EQ(left.size(), 2u);
          const std::string copy = t.file("b/" + *std::next(left.begin(), *left.begin() == "stat.csv" ? 1 : 0));
          EXPECT_TRUE(whole(copy));
          EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_all);
        } else {
          EXPECT_TRUE(whole(from));
          EXPECT_EQ(left, std::set<std::string>{"stat.csv"});
        }
        if (finished) break;
        ASSERT_LT(killAt, 60) << "never finished";
      }
    }
  }
}

// Runs claiming one name at once each get a name of their own; none replaces another's.
TEST(Publishing, ClaimsOfOneNameAtOnceNeverReplace) {
  for (const Way& w : kWays) {
    SCOPED_TRACE(w.name);
    TempFolder t;
    fs::create_directories(t.file("b"));
    RecordingOps ops(t.dir());
    setWay(ops, w);
    constexpr int kRuns = 6;
    std::vector<std::string> got(kRuns);
    {
      std::vector<std::jthread> runs;
      for (int i = 0; i < kRuns; ++i) {
        const std::string mine = t.write("a" + std::to_string(i) + "/stat.csv", "run " + std::to_string(i));
        runs.emplace_back([&, i, mine] { got[i] = moveToNewName(mine, t.file("b/stat.csv")); });
      }
    }
    for (int i = 0; i < kRuns; ++i) EXPECT_EQ(readFileText(got[i]), "run " + std::to_string(i));
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), static_cast<size_t>(kRuns));
    EXPECT_EQ(entriesOf(t.file("b")).size(), static_cast<size_t>(kRuns));
  }
}

// The receiving folder's flush failing after the rename that named the file: the file
// stands whole under its name and the caller hears exactly that, never a failed move
// (no FileError). A source whose copy or second name is not known to be on the device
// stays; one that a rename moved is gone.
TEST(Publishing, AFolderFlushFailingAfterTheNameIsNoFailedMove) {
  enum class Source { none, stays, renamed };
  struct Publish {
    const char* name;
    std::function<void(TempFolder&)> call;
    const char* named;  // below the root
    const char* source;
    std::function<Source(const Way&)> source_after;
  };
  auto renamedOnOneDevice = [](const Way& w) { return w.acrossDevices ? Source::stays : Source::renamed; };
  const std::vector<Publish> publishes = {
      {"writeFileAtomically", [](TempFolder& t) { writeFileAtomically(t.file("b/x.bin"), "new bytes"); }, "b/x.bin", "",
       [](const Way&) { return Source::none; }},
      {"copyFileAtomically", [](TempFolder& t) { copyFileAtomically(t.file("a/x.bin"), t.file("b/x.bin")); }, "b/x.bin",
       "a/x.bin", [](const Way&) { return Source::stays; }},
      {"moveIntoPlace, a file", [](TempFolder& t) { moveIntoPlace(t.file("a/x.bin"), t.file("b/x.bin")); }, "b/x.bin",
       "a/x.bin", renamedOnOneDevice},
      {"moveIntoPlace, a folder", [](TempFolder& t) { moveIntoPlace(t.file("a/tree"), t.file("b/tree")); }, "b/tree",
       "a/tree", renamedOnOneDevice},
      {"moveToNewName", [](TempFolder& t) { moveToNewName(t.file("a/x.bin"), t.file("b/stat.csv")); }, "b/stat_2.csv",
       "a/x.bin",
       [](const Way& w) {
         // A link is a second name: the first goes only once the folder is flushed.
         return w.acrossDevices || (w.noRenameNoReplace && !w.noLinks) ? Source::stays : Source::renamed;
       }},
  };
  for (const Way& w : kWays) {
    for (const Publish& p : publishes) {
      SCOPED_TRACE(std::string(p.name) + ", " + w.name);
      TempFolder t;
      t.write("a/x.bin", "new bytes");
      t.write("a/tree/sub/x.csv", "x");
      t.write("b/x.bin", "older");
      t.write("b/stat.csv", "another run's");
      const std::string named = t.file(p.named);
      {
        RecordingOps ops(t.dir());
        setWay(ops, w);
        ops.failFolderFlush = {"b"};
        try {
          p.call(t);
          ADD_FAILURE() << "the failed flush went unnoticed";
        } catch (const NamedButNotFlushed& e) {
          EXPECT_EQ(e.path(), named);
          EXPECT_EQ(e.code(), std::errc::io_error);
          EXPECT_EQ(std::string(e.what()), "\"" + named + "\" took its name, but its folder could not be flushed: " +
                                               std::make_error_code(std::errc::io_error).message());
        } catch (const std::exception& e) {
          ADD_FAILURE() << "told as " << e.what();
        }
      }
      if (fs::is_directory(named)) {
        EXPECT_EQ(readFileText(named + "/sub/x.csv"), "x");
      } else {
        EXPECT_EQ(readFileText(named), "new bytes");
      }
      EXPECT_EQ(readFileText(t.file("b/stat.csv")), "another run's");
      // No temporary name is left beside it.
      for (const auto& name : entriesOf(t.file("b"))) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
      const Source source = p.source_after(w);
      if (source != Source::none) {
        EXPECT_EQ(fs::exists(t.file(p.source)), source == Source::stays);
      }
    }
  }
}

// Keeping flushes what it keeps before the rename and the folder holding it after; the
// flush after failing, the folder is kept all the same and the caller hears why.
TEST(RunFolders, KeepingFlushesWhatItKeepsAndTellsAFailedFlushAfter) {
  for (const bool failAfter : {false, true}) {
    SCOPED_TRACE(failAfter ? "the flush after fails" : "all flushed");
    TempFolder t;
    fs::create_directories(t.file("runs"));
    RunFolder f = createRunFolder(t.file("runs"));
    const std::string tag = fs::path(f.path).parent_path().filename().string();
    fs::create_directories(f.path + "out");
    writeFileAtomically(f.path + "out/stat.csv", "kept bytes");
    RecordingOps ops(t.dir());
    if (failAfter) ops.failFolderFlush = {"runs"};
    std::error_code why, notFlushed;
    ASSERT_TRUE(f.keep(t.file("runs/" + tag + ".kept"), &why, &notFlushed));
    EXPECT_FALSE(why);
    EXPECT_EQ(notFlushed, failAfter ? std::make_error_code(std::errc::io_error) : std::error_code{});
    EXPECT_EQ(readFileText(t.file("runs/" + tag + ".kept/out/stat.csv")), "kept bytes");
    EXPECT_FALSE(fs::exists(t.file("runs/" + tag + ".kept/") + kRunLockName));
    const int renamed = ops.find("rename", "runs/" + tag, "runs/" + tag + ".kept");
    ASSERT_GE(renamed, 0);
    const int file = ops.find("flushFile", "runs/" + tag + "/out/stat.csv");
    EXPECT_TRUE(file >= 0 && file < renamed);
    const int folder = ops.find("flushFolder", "runs/" + tag + "/out");
    EXPECT_TRUE(folder >= 0 && folder < renamed);
    if (!failAfter) {
      EXPECT_GT(ops.find("flushFolder", "runs", "", renamed), renamed);
    }
  }
}

namespace {

// The files below `dir` by device and inode.
std::set<std::pair<dev_t, ino_t>> filesOf(const std::string& dir) {
  std::set<std::pair<dev_t, ino_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0) out.insert({st.st_dev, st.st_ino});
  }
  return out;
}


// Folders and files read without following links: a base the user linked is followed, a
// link or anything of the wrong kind below it is refused by name, and a folder's entries
// are given as they stand.
TEST(NoFollow, LinksBelowTheBaseAreRefusedByName) {
  nimbrel::testing::TempFolder t;
  t.write("real/a/b/list.txt", "mine");
  t.write("elsewhere/list.txt", "theirs");
  fs::create_directory_symlink(t.file("real"), t.file("base"));  // the user's own link
  fs::create_directory_symlink(t.file("elsewhere"), t.file("real/a/linked"));
  fs::create_symlink(t.file("elsewhere/list.txt"), t.file("real/a/b/link.txt"));
  ASSERT_EQ(::mkfifo(t.file("real/a/b/pipe").c_str(), 0600), 0);
  const std::string base = t.file("base");
  const struct Case {
    const char* below;
    std::string at;  // where the walk stops; "" when it opens
    std::error_code why;
  } folders[] = {
      {"a/b/", "", {}},
      {"a/linked/", base + "/a/linked", StandingError::link},
      {"a/b/list.txt/", base + "/a/b/list.txt", StandingError::notFolder},
      {"a/../a/", base + "/a/..", StandingError::notFolder},
      {"a/none/", base + "/a/none", std::make_error_code(std::errc::no_such_file_or_directory)},
  };
  for (const Case& c : folders) {
    SCOPED_TRACE(c.below);
    FileDescriptor f;
    std::string at;
    EXPECT_EQ(openFolderBelow(base, c.below, f, at), c.why);
    EXPECT_EQ(f.isOpen(), !c.why);
    if (c.why) {
      EXPECT_EQ(at, c.at);
    }
  }
  FileDescriptor b;
  std::string at;
  ASSERT_FALSE(openFolderBelow(base, "a/b", b, at));
  const struct File {
    const char* name;
    std::error_code why;
  } files[] = {{"list.txt", {}},
               {"link.txt", StandingError::link},
               {"pipe", StandingError::notRegularFile},
               {"none", std::make_error_code(std::errc::no_such_file_or_directory)}};
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    std::string bytes;
    EXPECT_EQ(readFileIn(b, f.name, bytes), f.why);
    if (!f.why) {
      EXPECT_EQ(bytes, "mine");
    }
  }
  std::vector<FolderEntry> entries;
  ASSERT_FALSE(fileOps().listFolder(b.fd(), base + "/a/b/", entries));
  std::map<std::string, FolderEntry::Type> types;
  for (const auto& e : entries) types[e.name] = e.type;
  EXPECT_EQ(types, (std::map<std::string, FolderEntry::Type>{
                       {"link.txt", FolderEntry::link}, {"list.txt", FolderEntry::file}, {"pipe", FolderEntry::other}}));
  EXPECT_EQ(standingText("/x/y", make_error_code(StandingError::link)), "\"/x/y\" is a link, which is not followed");
}

}  // namespace

// Written, copied or moved to a run's scratch, nothing is flushed; a folder that leaves it
// for a final name has each of its files flushed once, before the name, and the
// receiving folder after. A path that only looks like one in scratch ("…/run/../x"),
// and anything once the scratch has ended, is flushed as any final file.
TEST(Scratch, OnlyWhatLeavesItForAFinalNameIsFlushedAndOnce) {
  for (const bool acrossDevices : {false, true}) {
    SCOPED_TRACE(acrossDevices ? "across devices" : "one device");
    TempFolder t;
    fs::create_directories(t.file("runs"));
    fs::create_directories(t.file("out"));
    const std::string in = t.write("in.txt", "input");
    RunFolder run = createRunFolder(t.file("runs"));
    fs::create_directories(run.path + "tree/sub");
    RecordingOps ops(t.dir());
    ops.refuseAcrossFolders = acrossDevices;
    writeFileAtomically(run.path + "a.txt", "a");
    copyFileAtomically(in, run.path + "b.txt");
    writeFileAtomically(run.path + "tree/sub/c.txt", "c");
    writeFileAtomically(run.path + "tree/c.txt", "first");
    writeFileAtomically(run.path + "tree/c.txt", "second");
    moveIntoPlace(run.path + "b.txt", run.path + "tree/b.txt");
    EXPECT_EQ(moveToNewName(run.path + "a.txt", run.path + "tree/sub/c.txt"), run.path + "tree/sub/c_2.txt");
    for (const auto& c : ops.calls) EXPECT_TRUE(c.op != "flushFile" && c.op != "flushFolder") << c.op << " " << c.a;

    const size_t before = ops.calls.size();
    moveIntoPlace(run.path + "tree", t.file("out/tree"));
    EXPECT_EQ(readFileText(t.file("out/tree/c.txt")), "second");
    EXPECT_EQ(readFileText(t.file("out/tree/sub/c_2.txt")), "a");
    std::map<std::pair<dev_t, ino_t>, int> flushed;
    int named = -1, lastFileFlush = -1, outFlushed = -1;
    for (size_t i = before; i < ops.calls.size(); ++i) {
      const auto& c = ops.calls[i];
      if (c.op == "flushFile") {
        ++flushed[{c.dev, c.ino}];
        lastFileFlush = static_cast<int>(i);
      }
      if (c.ok && c.b == "out/tree" && (c.op == "rename" || c.op == "link")) named = static_cast<int>(i);
      if (c.op == "flushFolder" && c.a == "out") outFlushed = static_cast<int>(i);
    }
    const auto finals = filesOf(t.file("out/tree"));
    EXPECT_EQ(finals.size(), 4u);
    // (A rename refused on one device, as across devices here, meets the source flushed.)
    if (!acrossDevices) {
      EXPECT_EQ(flushed.size(), finals.size());
    }
    for (const auto& f : finals) EXPECT_EQ(flushed[f], 1) << "a published file not flushed once";
    EXPECT_LT(lastFileFlush, named);
    EXPECT_GT(outFlushed, named);

    // Looks like scratch, is not.
    writeFileAtomically(run.path + "../final.txt", "final");
    EXPECT_GE(ops.find("flushFile", "runs/final.txt.tmp"), 0);
    // Kept, it is scratch no longer.
    fs::create_directories(run.path + "later");
    const std::string kept = t.file("runs/kept");
    ASSERT_TRUE(run.keep(kept));
    const size_t keptAt = ops.calls.size();
    writeFileAtomically(kept + "/later/x.txt", "x");
    EXPECT_GE(ops.find("flushFolder", "runs/kept/later", "", static_cast<int>(keptAt) - 1), 0);
  }
}

// Dead runs' temporaries in a folder written again and again: looked for on the first
// write, then again only once the last look is kStaleLookInterval old.
TEST(StaleTemporaries, AFolderIsLookedThroughAgainOnceItsLastLookIsOld) {
  TempFolder t;
  fs::create_directories(t.file("b"));
  const auto start = std::chrono::steady_clock::now();
  const std::string dead = t.file("b/x.csv.tmp123@host_0badcafe_1");
  auto plant = [&] { t.write("b/x.csv.tmp123@host_0badcafe_1", "a dead run's"); };
  plant();
  removeStaleTemporaryFilesIfDue(t.file("b/"), start);
  EXPECT_FALSE(fs::exists(dead));
  plant();
  removeStaleTemporaryFilesIfDue(t.file("b"), start + std::chrono::seconds(1));
  removeStaleTemporaryFilesIfDue(t.file("b/"), start + kStaleLookInterval - std::chrono::seconds(1));
  EXPECT_TRUE(fs::exists(dead));
  removeStaleTemporaryFilesIfDue(t.file("b"), start + kStaleLookInterval);
  EXPECT_FALSE(fs::exists(dead));
  // What a live run holds stays.
  std::string name;
  HeldFile live = createHeldSibling(t.file("b/y.csv"), name);
  removeStaleTemporaryFilesIfDue(t.file("b"), start + 3 * kStaleLookInterval);
  EXPECT_TRUE(fs::exists(name));
}
