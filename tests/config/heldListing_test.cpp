// Listings through a hold, as two real members of a group meet them: a folder is listed
// from its hold, a walk enters only the folders it opens from the one above without
// following a link, and a clean-up of dead runs' temporaries removes nothing outside
// whatever another member plants in the tree or swaps in while it is walked.
#include "config/heldListing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "config/filePublish.h"
#include "config/fileUtil.h"
#include "config/folderListing.h"
#include "config/otherUser.h"
#include "config/textUtil.h"
#include "config/testFolder.h"

namespace nimbrel {
namespace {

using namespace nimbrel::testing;
namespace fs = std::filesystem;

// A name as a killed run leaves it: what the clean-up removes where it reaches it.
constexpr const char* kDeadTemporary = "report.tmp1_0.txt";

// The member's process: its exit status, or -1 when it had not ended within a generous
// deadline (it is killed then: nothing may wait for what another member planted).
int waitAtMost(pid_t pid, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Two pipes: the victim says it has come to a step, then waits until the other member
// has done what it does there.
struct Handshake {
  int reached[2] = {-1, -1}, done[2] = {-1, -1};
  Handshake() {
    if (::pipe(reached) != 0 || ::pipe(done) != 0) ADD_FAILURE() << "no pipes";
  }
  ~Handshake() {
    for (int fd : {reached[0], reached[1], done[0], done[1]})
      if (fd >= 0) ::close(fd);
  }
  // In the victim.
  bool arrive() const {
    char c = 'r';
    return ::write(reached[1], &c, 1) == 1 && ::read(done[0], &c, 1) == 1;
  }
  // In the test: waits for the victim (false when it ended first), then lets it go on.
  bool awaitArrival() {
    char c = 0;
    ::close(reached[1]);
    reached[1] = -1;
    return ::read(reached[0], &c, 1) == 1;
  }
  void release() const {
    char c = 'd';
    (void)!::write(done[1], &c, 1);
  }
};

class HeldListing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!canSwitchUsers()) GTEST_SKIP() << "needs root to act as two members of a group";
    // The victim's own folders outside the root, each with what a clean-up would take.
    t.write(std::string("home/Documents/") + kDeadTemporary, "the victim's report\n");
    t.write("home/Documents/notes.txt", "the victim's notes\n");
    // Whatever opens this without care waits for a writer that never comes.
    ASSERT_EQ(::mkfifo(t.file("home/inbox").c_str(), 0600), 0);
    t.write(std::string("theirs/") + kDeadTemporary, "the other member's own\n");
    giveTo(t.file("home"), kVictim);
    giveTo(t.file("theirs"), kOtherMember);
    ASSERT_TRUE(hasRunTag(kDeadTemporary));
  }
  std::map<std::string, std::string> outside() const {
    auto all = listing(t.file("home"));
    for (auto& [k, v] : listing(t.file("theirs"))) all["theirs/" + k] = v;
    return all;
  }
  // Makes `path` a folder of `owner`'s that the group may write.
  static void sharedFolder(const std::string& path, const Member& owner) {
    fs::create_directories(path);
    shareWithGroup(path, owner);
  }
  // A dead run's temporary of the victim's at `path`.
  static void victimsDeadTemporary(const std::string& path) {
    { std::ofstream(path) << "left by a killed run"; }
    ASSERT_EQ(::chown(path.c_str(), kVictim.uid, kSharedGroup), 0);
  }

  TempFolder t;
};

// The training's clean-up holds its data root's folders. Another member renames
// "diagnosticData" away and puts a link to a folder of theirs at its name: in that folder
// "m/docs" is a real folder, and in the held one "m" is the member's folder holding a link
// "docs" to the victim's Documents, and "mine" is a real folder where the held one holds
// the victim's own link "mine" to Documents. The clean-up below "diagnosticData" walks the
// folder it holds, enters nothing through a link, and removes nothing outside; the
// victim's own dead temporaries in the held folder still go.
TEST_F(HeldListing, ACleanUpBelowAHeldFolderSwappedForALinkRemovesNothingOutside) {
  const std::string root = t.file("root"), diag = root + "/diagnosticData";
  sharedFolder(diag, kVictim);
  shareWithGroup(root, kVictim);
  victimsDeadTemporary(diag + "/old.tmp2_0.csv");
  sharedFolder(diag + "/sub", kVictim);
  victimsDeadTemporary(diag + "/sub/older.tmp3_0.csv");
  // The victim's own link in the held folder: a walk never enters a link, however
  // followed it is elsewhere.
  ASSERT_TRUE(linkAs(kVictim, t.file("home/Documents"), diag + "/mine"));
  const auto before = outside();

  Handshake h;
  const pid_t victim = startAs(kVictim, [&] {
    if (holdFolder(diag, false)) return 1;
    if (!h.arrive()) return 2;
    const std::vector<std::string> removed = removeStaleTemporaryFilesBelow(diag);
    const std::set<std::string> got(removed.begin(), removed.end());
    releaseFolderHolds();
    return got == std::set<std::string>{diag + "/old.tmp2_0.csv", diag + "/sub/older.tmp3_0.csv"} ? 0 : 3;
  });
  ASSERT_TRUE(h.awaitArrival());
  const std::string docs = t.file("home/Documents");
  EXPECT_EQ(runAs(kOtherMember, [&] {
              const std::string away = diag + ".away", theirs = root + "/theirs";
              if (::rename(diag.c_str(), away.c_str()) != 0) return 1;
              if (::mkdir((away + "/m").c_str(), 02775) != 0 || ::symlink(docs.c_str(), (away + "/m/docs").c_str()) != 0)
                return 2;
              if (::mkdir(theirs.c_str(), 02775) != 0 || ::mkdir((theirs + "/m").c_str(), 02775) != 0 ||
                  ::mkdir((theirs + "/m/docs").c_str(), 02775) != 0 || ::mkdir((theirs + "/mine").c_str(), 02775) != 0)
                return 3;
              return ::symlink(theirs.c_str(), diag.c_str()) == 0 ? 0 : 4;
            }),
            0);
  h.release();
  EXPECT_EQ(waitAtMost(victim), 0);
  EXPECT_EQ(outside(), before);
  EXPECT_TRUE(fs::exists(t.file("home/Documents/") + kDeadTemporary));
}

// What another member plants in a folder the victim lists, walks, flushes or cleans up: a
// link of theirs to the victim's Documents (under a dead temporary's name), one to a pipe
// of the victim's, a pipe under a dead temporary's name, a link of theirs to their own
// folder, and a folder of the victim's swapped for a link to the victim's Documents while
// the walk is under way (just after the folder above it is listed). Beside them the
// victim's own links, to Documents and to that pipe: typed by the rule, never entered by a
// walk. No road lists, opens or removes anything outside, none waits, and each still does
// its work in the folder itself.
TEST_F(HeldListing, WhatAnotherMemberPlantsLeadsNoListingOutside) {
  const std::string docs = t.file("home/Documents");
  struct Road {
    const char* what;
    // Run as the victim over the shared folder `dir`; 0 when what it saw is right.
    std::function<int(const std::string& dir)> run;
  };
  // Every name a road met, for the check that nothing outside was listed.
  auto metNothingOutside = [](const std::set<std::string>& names) {
    return !names.count("notes.txt") && !names.count("docs") ? 0 : 10;
  };
  const Road roads[] = {
      {"a listing with each entry's type by the rule",
       [&](const std::string& dir) {
         std::vector<FolderEntry> entries;
         FileDescriptor held;
         if (listFolderByRule(dir, entries, &held)) return 1;
         std::map<std::string, FolderEntry::Type> types;
         for (const FolderEntry& e : entries) types[e.name] = typeByRule(held, dir, e);
         const std::map<std::string, FolderEntry::Type> expected = {
             {kDeadTemporary, FolderEntry::link},     {"pipe.tmp4_0.txt", FolderEntry::other},
             {"theirs", FolderEntry::link},           {"own.tmp5_0.txt", FolderEntry::file},
             {"sub", FolderEntry::folder},            {"inbox.tmp7_0.txt", FolderEntry::link},
             {"mydocs", FolderEntry::folder},         {"myinbox.tmp8_0.txt", FolderEntry::other},
         };
         if (types != expected) return 2;
         // Nothing to read below a refused link.
         return typeInside(held, dir, "theirs", kDeadTemporary) ? 3 : 0;
       }},
      {"a walk down the tree",
       [&](const std::string& dir) {
         std::set<std::string> names, paths;
         if (walkTreeByRule(dir, [&](const WalkedFolder& f) {
               paths.insert(f.path);
               for (const FolderEntry& e : f.entries) names.insert(e.name);
             }))
           return 1;
         // "sub" was swapped for a link before the walk came to it: not entered.
         if (paths != std::set<std::string>{dir + "/"}) return 2;
         return metNothingOutside(names);
       }},
      {"a flush of the tree", [&](const std::string& dir) {
         try {
           flushTree(dir);
         } catch (const std::exception&) {
           return 1;
         }
         return 0;
       }},
      {"the clean-up of dead runs' temporaries",
       [&](const std::string& dir) {
         const std::vector<std::string> removed = removeStaleTemporaryFilesBelow(dir);
         return removed == std::vector<std::string>{dir + "/own.tmp5_0.txt"} ? 0 : 1;
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    const std::string dir = t.file(std::string("shared_") + std::to_string(&road - roads));
    sharedFolder(dir + "/sub", kVictim);
    shareWithGroup(dir, kVictim);
    victimsDeadTemporary(dir + "/own.tmp5_0.txt");
    victimsDeadTemporary(dir + "/sub/inner.tmp6_0.txt");
    ASSERT_TRUE(linkAs(kOtherMember, docs + "/" + kDeadTemporary, dir + "/" + kDeadTemporary));
    ASSERT_TRUE(linkAs(kOtherMember, t.file("theirs"), dir + "/theirs"));
    ASSERT_EQ(runAs(kOtherMember, [&] { return ::mkfifo((dir + "/pipe.tmp4_0.txt").c_str(), 0666); }), 0);
    ASSERT_TRUE(linkAs(kOtherMember, t.file("home/inbox"), dir + "/inbox.tmp7_0.txt"));
    ASSERT_TRUE(linkAs(kVictim, docs, dir + "/mydocs"));
    ASSERT_TRUE(linkAs(kVictim, t.file("home/inbox"), dir + "/myinbox.tmp8_0.txt"));
    const auto before = outside();

    // The victim's listing of `dir` lets the other member swap "sub" before it goes on.
    struct SwapAfterListing : FileOps {
      const Handshake* h = nullptr;
      std::string dir;
      bool swapped = false;
      std::error_code listFolder(int fd, const std::string& path, std::vector<FolderEntry>& entries) override {
        const std::error_code ec = FileOps::listFolder(fd, path, entries);
        if (!swapped && withoutTrailingSlash(path) == dir) swapped = h->arrive();
        return ec;
      }
    };
    Handshake h;
    const pid_t victim = startAs(kVictim, [&] {
      SwapAfterListing ops;
      ops.h = &h;
      ops.dir = dir;
      setFileOps(&ops);
      const int rc = road.run(dir);
      setFileOps(nullptr);
      return ops.swapped ? rc : 20;
    });
    const bool arrived = h.awaitArrival();
    EXPECT_TRUE(arrived);
    if (arrived) {
      EXPECT_EQ(runAs(kOtherMember, [&] {
                  const std::string sub = dir + "/sub";
                  return ::rename(sub.c_str(), (sub + ".away").c_str()) == 0 && ::symlink(docs.c_str(), sub.c_str()) == 0
                             ? 0
                             : 1;
                }),
                0);
    }
    h.release();
    EXPECT_EQ(waitAtMost(victim), 0);
    EXPECT_EQ(outside(), before);
    // What the walk no longer reached is left as it was.
    EXPECT_TRUE(fs::exists(dir + "/sub.away/inner.tmp6_0.txt"));
  }
}

// A folder the walk cannot enter (another member's, closed to the victim) is named, and
// the walk goes on past it; a link (the victim's own, to a folder beside it) is not
// entered, and is no failure.
TEST_F(HeldListing, AWalkNamesAFolderItCannotEnterAndGoesOn) {
  const std::string dir = t.file("tree");
  for (const char* sub : {"a", "z", "swapped.away"}) fs::create_directories(dir + "/" + sub);
  giveTo(dir, kVictim);
  fs::create_directories(dir + "/closed");
  giveTo(dir + "/closed", kOtherMember);
  ASSERT_EQ(::chmod((dir + "/closed").c_str(), 0700), 0);
  ASSERT_TRUE(linkAs(kVictim, "swapped.away", dir + "/swapped"));
  EXPECT_EQ(runAs(kVictim, [&] {
              std::set<std::string> paths;
              const RuleRefusal r = walkTreeByRule(dir, [&](const WalkedFolder& f) { paths.insert(f.path); });
              if (paths != std::set<std::string>{dir + "/", dir + "/a/", dir + "/swapped.away/", dir + "/z/"}) return 1;
              return r.at == dir + "/closed" && r.code == std::errc::permission_denied ? 0 : 2;
            }),
            0);
}

}  // namespace
}  // namespace nimbrel
