// The built nimbrel-train and nimbrel-classify on a data root and a recordings folder that
// a group shares, with two real members: what one member plants (a link in a folder the
// other made, a FIFO, a held lock, a link exchanged at a moment's notice) never makes the
// other's programs touch anything outside the root, follow a link that neither they nor
// root made, or wait without end; SIGTERM ends a run that waits for a lock. One user's own
// links (a data root, a models folder, a recordings folder elsewhere, a ".." after a link)
// keep working, and what nimbrel-train publishes nimbrel-classify finds.
#include <gtest/gtest.h>

#if defined(NIMBREL_TRAIN_EXE) && defined(NIMBREL_CLASSIFY_EXE) && !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "app/trainCommandLine.h"
#include "config/fileUtil.h"
#include "config/folderHold.h"
#include "config/folderListing.h"
#include "config/otherUser.h"
#include "config/textUtil.h"
#include "models/trainerTestSupport.h"

namespace nimbrel {
namespace {

using namespace traintest;
using namespace nimbrel::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far more than a training of these few epochs takes, also under the sanitizers: a run
// still going then waits on what was planted.
constexpr auto kNoWait = 60s;
constexpr int kKilled = 128 + SIGKILL;  // what runProgramAs gives a run it had to kill

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}
// Makes a folder (and those missing above it) as the member, with `mode`; true when made.
bool makeFolderAs(const Member& m, const std::string& path, mode_t mode) {
  return runAs(m, [&] {
           std::error_code ec;
           fs::create_directories(path, ec);
           return !ec && ::chmod(path.c_str(), mode) == 0 ? 0 : 1;
         }) == 0;
}
// Replaces what stands at `path` (renamed to "<path>.away") with a FIFO, as the member.
bool fifoAs(const Member& m, const std::string& path) {
  return runAs(m, [&] {
           struct stat st {};
           if (::lstat(path.c_str(), &st) == 0 && ::rename(path.c_str(), (path + ".away").c_str()) != 0) return 1;
           return ::mkfifo(path.c_str(), 0666) == 0 ? 0 : 2;
         }) == 0;
}

// Its exit status once it ended within `deadline` (128 + n for a signal), else -1 (still
// going).
int endedWithin(pid_t pid, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return otheruser_detail::statusOf(st);
    if (r < 0) return -2;
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

class SharedRootRoads : public ::testing::Test {
 protected:
  SharedRootRoads() : pf(kOverrides), dct(dictionaryFor(pf)) {}

  void SetUp() override {
    if (!canSwitchUsers()) GTEST_SKIP() << "switching users needs root";
    trainExe = pf.dir() + "program/nimbrel-train";
    classifyExe = pf.dir() + "program/nimbrel-classify";
    fs::copy_file(NIMBREL_TRAIN_EXE, trainExe);
    fs::copy_file(NIMBREL_CLASSIFY_EXE, classifyExe);
    low = writeZev(dct, pf.dir() + "rec/zev_s_low.bin", {.rows = 24, .state = 0, .seed = 1});
    high = writeZev(dct, pf.dir() + "rec/zev_s_high.bin", {.rows = 24, .state = 1, .seed = 2});
    // Each member's home; the victim's private folders in it, which the other member may
    // not even look into.
    home = pf.dir() + "home/";
    otherHome = pf.dir() + "otherhome/";
    documents = home + "Documents/";
    pf.tmp.write("home/Documents/notes.txt", "the victim's notes\n");
    pf.tmp.write("home/Documents/report.tmp1_0.txt", "looks like a dead run's temporary\n");
    pf.tmp.write("home/Documents/report.tmp99@host_1.txt", "looks like a dead run's temporary\n");
    pf.tmp.write("home/Documents/classifications_s_low.csv", "the victim's own results\n");
    pf.tmp.write("home/Documents/sub/deeper.txt", "more\n");
    giveTo(home, kVictim);
    ::chmod(documents.c_str(), 0700);
    fs::create_directories(otherHome);
    giveTo(otherHome, kOtherMember);
    giveTo(pf.dir() + "program", kVictim);
    giveTo(pf.dir() + "conf", kVictim);
    fs::create_directories(pf.dir() + "logs");
    fs::permissions(pf.dir() + "logs", fs::perms::all);
    fs::create_directories(pf.dir() + "cases");
    ::chown((pf.dir() + "cases").c_str(), 0, kSharedGroup);
    ::chmod((pf.dir() + "cases").c_str(), 0775);
  }

  // The settings name `root` as the data root (the "models" folder below it, or `models`).
  void useRoot(const std::string& root, const std::string& models = "models") {
    std::string user;
    auto all = kOverrides;
    all["dirs"]["rootDir"] = root;
    all["dirs"]["models"] = models;
    for (const auto& [section, items] : all) {
      user += "[" + section + "]\n";
      for (const auto& [k, v] : items) user += k + " = " + v + "\n";
    }
    writeFileAtomically(pf.dir() + "conf/Nimbrel.ini", user);
    ::chown((pf.dir() + "conf/Nimbrel.ini").c_str(), kVictim.uid, kVictim.gid);
    ::chmod((pf.dir() + "conf/Nimbrel.ini").c_str(), 0644);
  }
  // A fresh folder for one case, the group's, where either member may make a data root.
  std::string caseFolder(const std::string& name) {
    const std::string dir = pf.dir() + "cases/" + name + "/";
    fs::create_directories(dir);
    ::chown(dir.c_str(), 0, kSharedGroup);
    ::chmod(dir.c_str(), 02775);
    return dir;
  }
  // A data root the group shares (2775), made by `owner`.
  std::string sharedRoot(const std::string& caseDir, const Member& owner) {
    const std::string root = caseDir + "root";
    EXPECT_TRUE(makeFolderAs(owner, root, 02775));
    return root;
  }

  MemberRun train(const Member& m, const std::string& name, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {trainExe, "--name", name, "--low", low, "--high", high};
    args.insert(args.end(), more.begin(), more.end());
    return runProgramAs(m, args, m.uid == kVictim.uid ? home : otherHome, logBase(), kNoWait);
  }
  MemberRun classify(const Member& m, const std::string& model, const std::vector<std::string>& inputs) {
    std::vector<std::string> args = {classifyExe, "--model", model};
    args.insert(args.end(), inputs.begin(), inputs.end());
    return runProgramAs(m, args, m.uid == kVictim.uid ? home : otherHome, logBase(), kNoWait);
  }
  std::string logBase() {
    static int n = 0;
    return pf.dir() + "logs/run" + std::to_string(++n);
  }
  // The victim's training through the program's own function, held when `step` starts
  // while `meanwhile` runs as the other member (it must give 0); killed (kKilled) when it
  // does not end within kNoWait. Its exit status and what it printed.
  struct HeldRun {
    int status = -1;
    std::string printed;
  };
  HeldRun trainHeldAt(const std::vector<std::string>& args, const std::string& step, const std::function<int()>& meanwhile) {
    int toTest[2], toRun[2];
    if (::pipe(toTest) != 0 || ::pipe(toRun) != 0) throw std::runtime_error("no pipes");
    const std::string printed = logBase() + ".txt";
    const pid_t victim = startAs(kVictim, [&] {
      ::setenv("HOME", home.c_str(), 1);
      releaseFolderHolds();  // the victim's own, from its own settings
      TrainCommandLineHooks hooks;
      hooks.stepStarted = [&](const std::string& started) {
        if (started != step) return;
        char c = 'p';
        if (::write(toTest[1], &c, 1) != 1 || ::read(toRun[0], &c, 1) != 1) ::_exit(120);
      };
      std::ostringstream out, err;
      const int status = trainCommandLine(args, out, err, hooks);
      writeFileAtomically(printed, out.str() + err.str());
      return status;
    });
    ::close(toTest[1]);
    ::close(toRun[0]);
    HeldRun r;
    char c = 0;
    if (::read(toTest[0], &c, 1) == 1) {
      EXPECT_EQ(runAs(kOtherMember, meanwhile), 0) << "the other member's plan did not work out";
      EXPECT_EQ(::write(toRun[1], &c, 1), 1);
    } else {
      ADD_FAILURE() << "the training never started " << step;
    }
    ::close(toTest[0]);
    ::close(toRun[1]);
    r.status = endedWithin(victim, kNoWait);
    if (r.status == -1) {
      ::kill(victim, SIGKILL);
      endedWithin(victim, kNoWait);
      r.status = kKilled;
    }
    std::error_code ec;
    if (fs::exists(printed, ec)) r.printed = readFileText(printed);
    return r;
  }

  // The victim's private folders, which no run of the victim's may change.
  std::map<std::string, std::string> victimsOwn() const { return listing(home); }

  static inline const ProgramFolder::Overrides kOverrides = {
      {"runtimeOptions",
       {{"nEpochsToSkipHEAD", "0"}, {"nEpochsToSkipCHU", "0"}, {"run_CV", "0"}, {"run_kFold", "0"}, {"nLoops", "1"},
        {"trainingFraction", "70.0"}, {"postClassificationAveraging", "1"}}},
      {"Nimbrel", {{"autoDeflateType", "None"}}}};
  ProgramFolder pf;
  std::shared_ptr<ParamDict> dct;
  std::string trainExe, classifyExe, low, high, home, otherHome, documents;
};

// The table of what another member plants, each case on a data root of its own.
//
// 1. A data root the other member made, with their link "classificationOutput" to a
//    private folder of the victim's: the victim's classification refuses it by name and
//    writes nothing there.
// 2. The victim's published model renamed away and replaced by the other member's link
//    to a copy outside the root, with FIFOs in the copy: refused by name, no wait.
// 3. A FIFO at the model's name lock in "trainingTemp": the training does not wait; it
//    publishes or refuses naming the lock.
// 4. (its own test below) A lock the other member holds on "trainingTemp".
// 5. A FIFO in place of an epoch vector file in the shared recordings' "preprocessedData":
//    the classification of the file, and of the folder, names it and does not wait.
// 6. (its own test below) The victim's own link "models" exchanged with the other's.
// 7. (its own test below) "diagnosticData" swapped for a link once a training holds it.
// 8. (the one-user test below) A data root written "~/lnk/../data".
TEST_F(SharedRootRoads, WhatAnotherMemberPlantsIsRefusedByNameAndNothingWaits) {
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"1: the other member's data root with their link classificationOutput to the victim's private folder",
       [&] {
         const std::string root = sharedRoot(caseFolder("c1"), kOtherMember);
         useRoot(root);
         const MemberRun t = train(kVictim, "m");
         ASSERT_EQ(t.status, 0) << t.err;
         const std::string link = root + "/classificationOutput";
         ASSERT_TRUE(runAs(kOtherMember, [&] {
                       struct stat st {};
                       if (::lstat(link.c_str(), &st) == 0 && ::rename(link.c_str(), (link + ".away").c_str()) != 0)
                         return 1;
                       return ::symlink(documents.c_str(), link.c_str()) == 0 ? 0 : 2;
                     }) == 0);
         const auto before = victimsOwn();
         const MemberRun c = classify(kVictim, "m", {low});
         EXPECT_NE(c.status, kKilled) << "the classification waited";
         EXPECT_EQ(c.status, 1) << c.out << c.err;
         EXPECT_TRUE(has(c.err, link)) << c.err;
         EXPECT_TRUE(has(c.err, "another user")) << c.err;
         EXPECT_EQ(victimsOwn(), before);
       }},
      {"2: the published model renamed away and replaced by the other member's link to a copy with FIFOs",
       [&] {
         const std::string root = sharedRoot(caseFolder("c2"), kVictim);
         useRoot(root);
         const MemberRun t = train(kVictim, "m");
         ASSERT_EQ(t.status, 0) << t.err;
         const std::string model = root + "/models/m", copy = otherHome + "copy/m";
         ASSERT_EQ(runAs(kOtherMember,
                         [&] {
                           std::error_code ec;
                           fs::create_directories(otherHome + "copy", ec);
                           fs::copy(model, copy, fs::copy_options::recursive, ec);
                           if (ec || ::rename(model.c_str(), (model + ".away").c_str()) != 0) return 1;
                           for (const auto& e : fs::recursive_directory_iterator(copy))
                             if (e.is_regular_file() && (::unlink(e.path().c_str()) != 0 || ::mkfifo(e.path().c_str(), 0666) != 0))
                               return 2;
                           return ::symlink(copy.c_str(), model.c_str()) == 0 ? 0 : 3;
                         }),
                   0);
         const auto before = victimsOwn();
         const MemberRun c = classify(kVictim, "m", {low});
         EXPECT_NE(c.status, kKilled) << "the classification waited on a FIFO in the copy";
         EXPECT_EQ(c.status, 1) << c.out << c.err;
         EXPECT_TRUE(has(c.err, model)) << c.err;
         EXPECT_TRUE(has(c.err, "another user")) << c.err;
         EXPECT_FALSE(fs::exists(root + "/classificationOutput/classifications_s_low.csv"));
         EXPECT_EQ(victimsOwn(), before);
       }},
      {"3: a FIFO at the model's name lock",
       [&] {
         const std::string root = sharedRoot(caseFolder("c3"), kVictim);
         useRoot(root);
         const std::string common = root + "/models/trainingTemp";
         ASSERT_TRUE(makeFolderAs(kOtherMember, common, 03775));
         ASSERT_TRUE(fifoAs(kOtherMember, common + "/m.lock"));
         const auto before = victimsOwn();
         const MemberRun t = train(kVictim, "m");
         EXPECT_NE(t.status, kKilled) << "the training waited on the FIFO";
         if (t.status == 0) {
           EXPECT_TRUE(fs::exists(root + "/models/m/model files.txt")) << t.err;
         } else {
           EXPECT_EQ(t.status, 1) << t.err;
           EXPECT_TRUE(has(t.err, common + "/m.lock")) << t.err;
         }
         EXPECT_EQ(victimsOwn(), before);
       }},
      {"5: a FIFO in place of an epoch vector file in the shared recordings' preprocessedData",
       [&] {
         const std::string root = sharedRoot(caseFolder("c5"), kVictim);
         useRoot(root);
         const MemberRun t = train(kVictim, "m");
         ASSERT_EQ(t.status, 0) << t.err;
         const std::string recordings = caseFolder("c5") + "recordings/", pre = recordings + "preprocessedData/";
         ASSERT_TRUE(makeFolderAs(kVictim, pre, 02775));
         ::chmod(recordings.c_str(), 02775);
         fs::copy_file(low, pre + "zev_a.bin");
         fs::copy_file(high, pre + "zev_b.bin");
         shareWithGroup(recordings, kVictim);
         ASSERT_TRUE(fifoAs(kOtherMember, pre + "zev_a.bin"));
         const MemberRun file = classify(kVictim, "m", {pre + "zev_a.bin"});
         EXPECT_NE(file.status, kKilled) << "the classification of the file waited on the FIFO";
         EXPECT_EQ(file.status, 1) << file.out << file.err;
         EXPECT_TRUE(has(file.err, pre + "zev_a.bin")) << file.err;
         // A folder gives its epoch vector files: the FIFO is none, and is left out or refused.
         const MemberRun folder = classify(kVictim, "m", {pre});
         EXPECT_NE(folder.status, kKilled) << "the classification of the folder waited on the FIFO";
         if (folder.status != 0) {
           EXPECT_EQ(folder.status, 1) << folder.out << folder.err;
           EXPECT_TRUE(has(folder.err, "zev_a.bin")) << folder.err;
         }
         EXPECT_TRUE(fs::exists(root + "/classificationOutput/classifications_b.csv")) << folder.out << folder.err;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.run();
  }
}

// 4. The other member holds a lock on "trainingTemp" (flock, as a clean-up of name locks
// does for a moment), for ever: the victim's training says within a few seconds what it
// waits for, and SIGTERM ends it within a few seconds with a stop's exit status (the
// signal's), leaving no model.
TEST_F(SharedRootRoads, ALockAnotherMemberHoldsIsNamedAndSigtermEndsTheWait) {
  const std::string root = sharedRoot(caseFolder("c4"), kVictim);
  useRoot(root);
  const std::string common = root + "/models/trainingTemp";
  ASSERT_TRUE(makeFolderAs(kOtherMember, common, 03775));
  int locked[2], release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = startAs(kOtherMember, [&] {
    ::close(locked[0]);
    ::close(release[1]);  // it ends when the test lets go of the lock or ends itself
    const int fd = ::open(common.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
    char b = 'l';
    if (::write(locked[1], &b, 1) != 1) return 2;
    (void)::read(release[0], &b, 1);
    return 0;
  });
  ::close(locked[1]);
  ::close(release[0]);
  char b = 0;
  const bool held = ::read(locked[0], &b, 1) == 1;
  ::close(locked[0]);
  if (!held) {
    ::close(release[1]);
    waitForMember(holder);
    FAIL() << "the other member could not lock " << common;
  }
  auto readSoFar = [](const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec) ? readFileText(path) : std::string();
  };
  const std::string base = pf.dir() + "logs/waits", errPath = base + ".err";
  const pid_t run = startProgramAs(kVictim, {trainExe, "--name", "m", "--low", low, "--high", high}, home, base).pid;
  // What it says while it waits: the lock, by its folder.
  std::string said;
  const auto until = std::chrono::steady_clock::now() + 30s;
  int early = -1;
  while (std::chrono::steady_clock::now() < until) {
    said = readSoFar(errPath);
    if (has(said, "trainingTemp")) break;
    if ((early = endedWithin(run, 100ms)) != -1) break;
  }
  EXPECT_EQ(early, -1) << "it did not wait: " << said;
  EXPECT_TRUE(has(said, "trainingTemp") && has(lowered(said), "wait")) << "the wait was not named: " << said;
  int status = early;
  if (status == -1) {
    ::kill(run, SIGTERM);
    status = endedWithin(run, 10s);
    if (status == -1) {
      ADD_FAILURE() << "SIGTERM did not end the waiting training within 10 s";
      ::kill(run, SIGKILL);
      status = endedWithin(run, 10s);
    } else {
      EXPECT_EQ(status, 128 + SIGTERM) << readSoFar(errPath);
    }
  }
  EXPECT_FALSE(fs::exists(root + "/models/m"));
  ::close(release[1]);
  EXPECT_EQ(waitForMember(holder), 0);
}

// 6. The victim's own link "models" (to a folder of the victim's elsewhere) and the other
// member's link beside it (to a folder of theirs anyone may write) exchanged in one call,
// again and again, while the victim trains: whichever stands under "models" when it is
// looked at, the model goes into the victim's folder or the run refuses naming "models";
// nothing lands in the other member's folder, and the path printed is the model's.
TEST_F(SharedRootRoads, AnExchangedModelsLinkNeverRedirectsThePublishedModel) {
  const std::string dir = caseFolder("c6"), root = sharedRoot(dir, kVictim);
  useRoot(root);
  const std::string mine = home + "disk/models", theirs = otherHome + "theirs";
  ASSERT_TRUE(makeFolderAs(kVictim, mine, 0755));
  ASSERT_TRUE(makeFolderAs(kOtherMember, theirs, 0777));
  const std::string link = root + "/models", decoy = root + "/decoy";
  ASSERT_TRUE(linkAs(kVictim, mine, link));
  ASSERT_TRUE(linkAs(kOtherMember, theirs, decoy));
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t racer = startAs(kOtherMember, [&] {
    ::close(stop[1]);
    pollfd p{stop[0], POLLIN, 0};
    long exchanged = 0;
    for (long n = 0;; ++n) {
      exchanged += ::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE) == 0;
      if (n % 64 == 0 && ::poll(&p, 1, 0) != 0) return exchanged > 0 ? 0 : 3;
    }
  });
  ::close(stop[0]);
  std::vector<std::pair<std::string, MemberRun>> runs;
  for (int i = 0; i < 4; ++i) runs.push_back({"m" + std::to_string(i), train(kVictim, "m" + std::to_string(i))});
  ::close(stop[1]);
  EXPECT_EQ(waitForMember(racer), 0) << "the other member exchanged nothing";
  // The victim's link back under "models".
  if (fs::read_symlink(link) != fs::path(mine)) {
    ASSERT_EQ(::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE), 0);
  }
  EXPECT_TRUE(listing(theirs).empty()) << "the other member's folder got " << listing(theirs).begin()->first;
  for (const auto& [name, r] : runs) {
    SCOPED_TRACE(name + ": " + r.out + r.err);
    EXPECT_NE(r.status, kKilled);
    if (r.status == 0) {
      EXPECT_TRUE(fs::exists(mine + "/" + name + "/model files.txt"));
      EXPECT_TRUE(fs::exists(lastLine(r.out) + "/model files.txt")) << lastLine(r.out);
      const MemberRun c = classify(kVictim, name, {low});
      EXPECT_EQ(c.status, 0) << c.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(has(r.err, link)) << "the refusal does not name " << link;
    }
  }
}

// 7. A training of the victim's that holds its folders; then the other member puts a
// folder of theirs in the held "diagnosticData" with a link to the victim's Documents
// in it, renames "diagnosticData" away and links a folder of theirs at its name, whose
// folders have the names of those links. The training's clean-up of dead temporaries
// removes nothing of the victim's outside the root, and the run publishes or refuses by
// name. (The training runs through the program's own function, to be held at a step.)
TEST_F(SharedRootRoads, ASwappedDiagnosticFolderHasTheCleanUpDeleteNothingOutside) {
  const std::string root = sharedRoot(caseFolder("c7"), kVictim);
  useRoot(root);
  const std::string diag = root + "/diagnosticData";
  ASSERT_TRUE(makeFolderAs(kVictim, diag, 02775));
  const auto before = victimsOwn();
  const HeldRun r = trainHeldAt({"--name", "m", "--low", low, "--high", high, "--cross-validate"}, "copies", [&] {
    std::error_code ec;
    fs::create_directories(diag + "/planted", ec);
    if (ec || ::chmod((diag + "/planted").c_str(), 0755) != 0) return 1;
    if (::symlink(documents.c_str(), (diag + "/planted/docs").c_str()) != 0) return 2;
    if (::symlink(documents.c_str(), (diag + "/docs").c_str()) != 0) return 3;
    fs::create_directories(otherHome + "diag/planted/docs", ec);
    fs::create_directories(otherHome + "diag/docs", ec);
    if (ec || ::rename(diag.c_str(), (diag + ".moved").c_str()) != 0) return 4;
    return ::symlink((otherHome + "diag").c_str(), diag.c_str()) == 0 ? 0 : 5;
  });
  const int status = r.status;
  const std::string& said = r.printed;
  EXPECT_NE(status, kKilled) << "the training waited";
  EXPECT_EQ(victimsOwn(), before) << said;
  if (status != 0) {
    EXPECT_EQ(status, 1) << said;
    EXPECT_TRUE(has(said, diag)) << said;
  }
}

// A training input in a recordings folder the group shares, replaced by the other member
// with a FIFO before the run: the training does not wait, and refuses naming it. Replaced
// between the training's check of it and its copy: the training does not wait either, and
// trains on the file it checked (held open since the check).
TEST_F(SharedRootRoads, ATrainingInputReplacedByAFifoIsRefusedWithoutWaiting) {
  const std::string dir = caseFolder("input"), root = sharedRoot(dir, kVictim);
  useRoot(root);
  const std::string recordings = dir + "recordings/";
  ASSERT_TRUE(makeFolderAs(kVictim, recordings, 02775));
  for (const std::string when : {"before the run", "after the check"}) {
    SCOPED_TRACE(when);
    const std::string input = recordings + "zev_in_low.bin";
    fs::remove(input + ".away");
    fs::remove(input);
    fs::copy_file(low, input);
    ::chown(input.c_str(), kVictim.uid, kVictim.gid);
    const std::vector<std::string> args = {"--name", "m", "--low", input, "--high", high};
    int status = -1;
    std::string said;
    if (when == "before the run") {
      ASSERT_TRUE(fifoAs(kOtherMember, input));
      std::vector<std::string> argv = {trainExe};
      argv.insert(argv.end(), args.begin(), args.end());
      const MemberRun r = runProgramAs(kVictim, argv, home, logBase(), kNoWait);
      status = r.status;
      said = r.out + r.err;
    } else {
      const HeldRun r = trainHeldAt(args, "checked", [&] {
        if (::rename(input.c_str(), (input + ".away").c_str()) != 0) return 1;
        return ::mkfifo(input.c_str(), 0666) == 0 ? 0 : 2;
      });
      status = r.status;
      said = r.printed;
    }
    EXPECT_NE(status, kKilled) << "the training waited on the FIFO";
    if (when == "before the run") {
      EXPECT_EQ(status, 1) << said;
      EXPECT_TRUE(has(said, input)) << said;
      EXPECT_FALSE(fs::exists(root + "/models/m"));
    } else {
      EXPECT_EQ(status, 0) << said;
      EXPECT_TRUE(fs::is_regular_file(root + "/models/m/model files.txt")) << said;
    }
  }
}

// 8 and the user's own links: one user, no other member. A data root written
// "~/lnk/../data", where "lnk" is the user's link to "~/real/sub", is the folder the
// system takes it for ("~/real/data"): nimbrel-train publishes there and prints a path
// that leads to the model, and nimbrel-classify finds it. The user's links to folders
// elsewhere (another disk, as far as a program can tell: a data root, a models folder, a
// recordings folder) are followed, in a private data root and in one the group shares.
TEST_F(SharedRootRoads, OneUsersOwnLinksAndADotDotAfterALinkAreFollowed) {
  struct Case {
    const char* what;
    std::function<std::string()> root;  // made, and named as the settings name it
    std::string models = "models";      // as the settings name it
    std::string modelsAt;               // where the models end up
    bool sharedRoot = false;
  };
  const std::string disk = home + "disk/";
  const Case cases[] = {
      {"a data root ~/lnk/../data",
       [&] {
         EXPECT_TRUE(makeFolderAs(kVictim, home + "real/sub", 0755));
         EXPECT_TRUE(linkAs(kVictim, home + "real/sub", home + "lnk"));
         return home + "lnk/../data";
       },
       "models", home + "real/data/models/"},
      {"a data root linked elsewhere, with its models folder linked elsewhere",
       [&] {
         EXPECT_TRUE(makeFolderAs(kVictim, disk + "root", 0755));
         EXPECT_TRUE(makeFolderAs(kVictim, disk + "models", 0755));
         EXPECT_TRUE(linkAs(kVictim, disk + "root", home + "rootLink"));
         EXPECT_TRUE(linkAs(kVictim, disk + "models", disk + "root/models"));
         return home + "rootLink";
       },
       "models", disk + "models/"},
      {"a data root the group shares, with the victim's own link to a models folder elsewhere",
       [&] {
         const std::string root = sharedRoot(caseFolder("own"), kVictim);
         EXPECT_TRUE(makeFolderAs(kVictim, disk + "sharedModels", 0755));
         EXPECT_TRUE(linkAs(kVictim, disk + "sharedModels", root + "/models"));
         return root;
       },
       "models", disk + "sharedModels/", true},
  };
  // The recordings in a folder of the victim's elsewhere, reached through the victim's link.
  ASSERT_TRUE(makeFolderAs(kVictim, disk + "recordings", 0755));
  fs::copy_file(low, disk + "recordings/zev_s_low.bin");
  giveTo(disk + "recordings", kVictim);
  ASSERT_TRUE(linkAs(kVictim, disk + "recordings", home + "recordings"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = c.root();
    useRoot(root, c.models);
    const std::string name = "m" + std::to_string(++n);
    const MemberRun t = train(kVictim, name);
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_TRUE(fs::exists(c.modelsAt + name + "/model files.txt")) << t.out;
    // The path printed is the model's, as the system reads it.
    EXPECT_TRUE(fs::exists(lastLine(t.out) + "/model files.txt")) << t.out;
    EXPECT_TRUE(fs::equivalent(lastLine(t.out), c.modelsAt + name)) << t.out;
    if (has(root, "..")) {
      EXPECT_FALSE(fs::exists(home + "data")) << "the \"..\" was taken as text";
    }
    const MemberRun file = classify(kVictim, name, {home + "recordings/zev_s_low.bin"});
    EXPECT_EQ(file.status, 0) << file.err;
    ASSERT_FALSE(file.out.empty()) << file.err;
    EXPECT_TRUE(fs::exists(lastLine(file.out))) << file.out;
    const MemberRun folder = classify(kVictim, name, {home + "recordings/"});
    EXPECT_EQ(folder.status, 0) << folder.err;
  }
}

// A models folder with the sticky bit (3775, made by the lab's administrator: the sticky
// bit leaves the folder's owner free to move anything in it) in a data root the group
// shares: each member publishes their own models and replaces them (removes one and
// trains it again); the system keeps the other member from moving or removing a model
// that is not theirs, and a training of a name another member's model has is refused,
// naming it.
TEST_F(SharedRootRoads, AStickyModelsFolderKeepsEachMembersModelsToThatMember) {
  for (const mode_t mode : {03775, 01775}) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
    SCOPED_TRACE(std::string("mode ") + octal);
    const std::string root = sharedRoot(caseFolder(std::string("sticky") + octal), kVictim);
    useRoot(root);
    const std::string models = root + "/models/";
    fs::create_directory(models);
    ::chown(models.c_str(), 0, kSharedGroup);
    ::chmod(models.c_str(), mode);
    const struct {
      const Member& m;
      const char* name;
    } owners[] = {{kVictim, "mine"}, {kOtherMember, "theirs"}};
    for (int round = 0; round < 2; ++round) {
      for (const auto& o : owners) {
        SCOPED_TRACE(std::string(o.name) + (round ? ", replaced" : ", published"));
        if (round == 1) {
          ASSERT_EQ(runAs(o.m, [&] { return removeTreeNoFollow(models + o.name) ? 1 : 0; }), 0);
        }
        const MemberRun t = train(o.m, o.name);
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_TRUE(fs::exists(models + o.name + "/model files.txt"));
        struct stat st {};
        ASSERT_EQ(::lstat((models + o.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, o.m.uid);
      }
    }
    // Neither member can move the other's model away, nor take its name.
    EXPECT_NE(runAs(kOtherMember, [&] { return ::rename((models + "mine").c_str(), (models + "mine.away").c_str()); }), 0);
    EXPECT_NE(runAs(kVictim, [&] { return ::rename((models + "theirs").c_str(), (models + "theirs.away").c_str()); }), 0);
    const MemberRun other = train(kOtherMember, "mine");
    EXPECT_EQ(other.status, 1) << other.err;
    EXPECT_TRUE(has(other.err, models + "mine")) << other.err;
    const MemberRun victim = train(kVictim, "theirs");
    EXPECT_EQ(victim.status, 1) << victim.err;
    EXPECT_TRUE(has(victim.err, models + "theirs")) << victim.err;
    // Each member's model is still theirs, and classifies.
    for (const auto& o : owners) {
      SCOPED_TRACE(o.name);
      const MemberRun c = classify(o.m, o.name, {low});
      EXPECT_EQ(c.status, 0) << c.err;
    }
  }
}

}  // namespace
}  // namespace nimbrel

#endif
