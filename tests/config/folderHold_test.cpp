// The hold rule, as two real members of a group meet it: in a folder others may write or
// another user owns, a link is followed only when this user or root made it; a folder
// held is reached whatever becomes of its name.
#include "config/folderHold.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "config/fileUtil.h"
#include "config/otherUser.h"
#include "config/testFolder.h"

namespace nimbrel {
namespace {

using namespace nimbrel::testing;
namespace fs = std::filesystem;

// A link made as `uid` (root makes it, then gives it away, so any folder serves).
void linkOwnedBy(uid_t uid, const std::string& target, const std::string& link) {
  fs::create_directory_symlink(target, link);
  ASSERT_EQ(::lchown(link.c_str(), uid, kSharedGroup), 0);
}

class HoldRule : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!canSwitchUsers()) GTEST_SKIP() << "needs root to act as two members of a group";
    t.write("shared/data/kept.txt", "in the shared root\n");
    t.write("others/readme.txt", "the other member's\n");
    t.write("mine/secret.txt", "the victim's own\n");
    fs::create_directories(t.file("closed"));
    fs::create_directories(t.file("theirs"));
    shareWithGroup(t.file("shared"), kVictim);
    shareWithGroup(t.file("others"), kOtherMember);
    giveTo(t.file("mine"), kVictim);
    giveTo(t.file("closed"), kVictim);
    giveTo(t.file("theirs"), kOtherMember);
  }
  // `fn` run as the victim: its return value.
  static int asVictim(const std::function<int()>& fn) { return runAs(kVictim, fn); }

  TempFolder t;
};

TEST_F(HoldRule, ALinkIsFollowedOnlyWhereItsMakerMayDecide) {
  const std::string mine = t.file("mine");
  const struct {
    const char* what;
    std::string link;
    uid_t maker;
    bool followed;
  } cases[] = {
      {"the victim's own link in the shared folder", t.file("shared/own"), kVictim.uid, true},
      {"root's link in the shared folder", t.file("shared/roots"), 0, true},
      {"another member's link in the shared folder", t.file("shared/planted"), kOtherMember.uid, false},
      // Whoever made a shared folder first is just another member.
      {"the folder owner's link in the owner's own shared folder", t.file("others/owners"), kOtherMember.uid, false},
      // The owner of a folder may change it at will: only the victim's own folders keep
      // what someone else once put there.
      {"another member's link in that member's folder no one else may write", t.file("theirs/old"), kOtherMember.uid,
       false},
      {"another member's link in the victim's folder only the victim may write", t.file("closed/old"),
       kOtherMember.uid, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    linkOwnedBy(c.maker, mine, c.link);
    // Through the link as a whole path, and as a part on the way to a file.
    const int got = asVictim([&] {
      FileDescriptor folder;
      const RuleRefusal r = openFolderByRule(c.link, folder);
      FileDescriptor file;
      const std::error_code e = openFileByRule(c.link + "/secret.txt", O_RDONLY, 0, file);
      if (c.followed) return !r && !e && file.isOpen() ? 0 : 1;
      return r.code == StandingError::othersLink && r.at == c.link && e == StandingError::othersLink &&
                     r.text().find("another user (user 61002") != std::string::npos
                 ? 0
                 : 2;
    });
    EXPECT_EQ(got, 0);
  }
}

TEST_F(HoldRule, WhatAFollowedLinkNamesIsWalkedByTheSameRule) {
  linkOwnedBy(kOtherMember.uid, t.file("mine"), t.file("shared/planted"));
  // The victim's own links: one through the planted link, and a circle.
  linkOwnedBy(kVictim.uid, "planted", t.file("shared/viaPlanted"));
  linkOwnedBy(kVictim.uid, t.file("shared/b"), t.file("shared/a"));
  linkOwnedBy(kVictim.uid, t.file("shared/a"), t.file("shared/b"));
  EXPECT_EQ(asVictim([&] {
              FileDescriptor f;
              const RuleRefusal through = openFolderByRule(t.file("shared/viaPlanted"), f);
              const RuleRefusal circle = openFolderByRule(t.file("shared/a"), f);
              if (through.code != StandingError::othersLink || through.at != t.file("shared/planted")) return 1;
              return circle.code == std::errc::too_many_symbolic_link_levels ? 0 : 2;
            }),
            0);
}

// Nothing is made through a planted link, and the seam's calls refuse to go through one.
TEST_F(HoldRule, NothingIsMadeOrWrittenThroughAPlantedLink) {
  linkOwnedBy(kOtherMember.uid, t.file("mine"), t.file("shared/planted"));
  EXPECT_EQ(asVictim([&] {
              FileDescriptor made;
              if (makeFolderByRule(t.file("shared/planted/new/deeper"), made).code != StandingError::othersLink) return 1;
              int fd = -1;
              if (fileOps().createFile(t.file("shared/planted/x.txt"), fd) != StandingError::othersLink) return 2;
              if (fileOps().rename(t.file("shared/data/kept.txt"), t.file("shared/planted/kept.txt")) !=
                  StandingError::othersLink)
                return 3;
              if (fileOps().unlink(t.file("shared/planted/secret.txt")) != StandingError::othersLink) return 4;
              if (fileOps().removeTree(t.file("shared/planted/secret.txt")) != StandingError::othersLink) return 5;
              FileDescriptor log;
              return openForAppending(t.file("shared/planted/log.txt"), log) == StandingError::othersLink ? 0 : 6;
            }),
            0);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(t.file("mine"))) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"secret.txt"});
  EXPECT_EQ(readFileText(t.file("mine/secret.txt")), "the victim's own\n");
  EXPECT_EQ(readFileText(t.file("shared/data/kept.txt")), "in the shared root\n");
}

// A held folder renamed away by another member, a link to the victim's own folder put at
// its name: what the victim writes under that name goes into the folder held. Without
// the hold, the name is walked again and the link refused.
TEST_F(HoldRule, AHeldFolderSwappedForALinkRedirectsNothing) {
  const std::string data = t.file("shared/data");
  int held[2], swapped[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(swapped), 0);
  const pid_t victim = startAs(kVictim, [&] {
    if (holdFolder(data, false)) return 1;
    char c = 'h';
    if (::write(held[1], &c, 1) != 1 || ::read(swapped[0], &c, 1) != 1) return 2;
    int fd = -1;
    if (fileOps().createFile(data + "/new.txt", fd)) return 3;
    ::close(fd);
    if (fileOps().rename(data + "/kept.txt", data + "/renamed.txt")) return 4;
    releaseFolderHolds();
    return fileOps().createFile(data + "/after.txt", fd) == StandingError::othersLink ? 0 : 5;
  });
  // The other member swaps it while the victim's program runs.
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  EXPECT_EQ(runAs(kOtherMember, [&] {
              return ::rename(data.c_str(), (data + ".away").c_str()) == 0 &&
                             ::symlink(t.file("mine").c_str(), data.c_str()) == 0
                         ? 0
                         : 1;
            }),
            0);
  ASSERT_EQ(::write(swapped[1], &c, 1), 1);
  EXPECT_EQ(waitForMember(victim), 0);
  for (int fd : {held[0], held[1], swapped[0], swapped[1]}) ::close(fd);
  EXPECT_TRUE(fs::exists(t.file("shared/data.away/new.txt")));
  EXPECT_TRUE(fs::exists(t.file("shared/data.away/renamed.txt")));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(t.file("mine"))) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"secret.txt"});
}

// A file read by the rule: a link at its last part is followed as any other part is, a
// pipe or a socket planted under the name is refused at once (nothing waits for a writer)
// and a ".." after a link leads out of what the link names, as the system reads it.
TEST_F(HoldRule, AnInputIsReadThroughTheRuleWithoutWaiting) {
  ASSERT_EQ(::mkfifo(t.file("shared/pipe.txt").c_str(), 0666), 0);
  ASSERT_EQ(::lchown(t.file("shared/pipe.txt").c_str(), kOtherMember.uid, kSharedGroup), 0);
  t.write("mine/real/sub/.keep", "");
  t.write("mine/real/data.txt", "beside the link's target\n");
  t.write("mine/data.txt", "beside the link's name\n");
  giveTo(t.file("mine"), kVictim);
  const auto fileLink = [&](uid_t uid, const std::string& target, const std::string& link) {
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), uid, kSharedGroup), 0);
  };
  fileLink(kVictim.uid, t.file("mine/secret.txt"), t.file("shared/ownFile"));
  fileLink(kOtherMember.uid, t.file("mine/secret.txt"), t.file("shared/plantedFile"));
  fileLink(kVictim.uid, "real/sub", t.file("mine/lnk"));
  const struct {
    const char* what;
    std::string path;
    std::string content;  // empty: refused with `why`
    std::error_code why;
  } cases[] = {
      {"the victim's own link to a file", t.file("shared/ownFile"), "the victim's own\n", {}},
      {"another member's link to the victim's file", t.file("shared/plantedFile"), "", StandingError::othersLink},
      {"a pipe another member made", t.file("shared/pipe.txt"), "", StandingError::notRegularFile},
      {"a folder", t.file("shared/data"), "", StandingError::notRegularFile},
      {"a \"..\" after the victim's own link", t.file("mine/lnk/../data.txt"), "beside the link's target\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(asVictim([&] {
                FileDescriptor f;
                const RuleRefusal r = openInputByRule(c.path, f);
                if (!c.content.empty()) {
                  if (r || !f.isOpen()) return 1;
                  char buf[128];
                  const ssize_t n = ::read(f.fd(), buf, sizeof buf);
                  if (n <= 0 || std::string(buf, static_cast<size_t>(n)) != c.content) return 2;
                  InputFileStream in(c.path);
                  std::string line;
                  return std::getline(in, line) && line + "\n" == c.content ? 0 : 5;
                }
                if (r.code != c.why || f.isOpen()) return 3;
                if (InputFileStream in(c.path); in.is_open() || in.refusal().code != c.why) return 6;
                return c.why != StandingError::othersLink ||
                               r.text().find("another user (user 61002") != std::string::npos
                           ? 0
                           : 4;
              }),
              0);
  }
}

}  // namespace
}  // namespace nimbrel
