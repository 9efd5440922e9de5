// A data root shared by a group, with two real members: what one of them plants in the
// models folder's run folders never makes the other's nimbrel-train remove, write or
// publish anything outside the root, and each still trains.
#include <gtest/gtest.h>

#if defined(NIMBREL_TRAIN_EXE) && !defined(_WIN32)

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "app/trainCommandLine.h"
#include "config/folderListing.h"
#include "config/otherUser.h"
#include "config/textUtil.h"
#include "models/PrivateModelFolder.h"
#include "models/trainerTestSupport.h"
#include "app/sharedRootTraining.h"

namespace nimbrel {
namespace {

using namespace traintest;
using namespace nimbrel::testing;
namespace fs = std::filesystem;

class SharedRoot : public SharedRootTraining {
 protected:
  void SetUp() override {
    if (!canSwitchUsers()) GTEST_SKIP() << "switching users needs root";
    prepareRun();
    // The victim's own folders outside the root, which the other member may read only.
    secret = home + "secret/";
    pf.tmp.write("home/secret/notes.txt", "the victim's notes\n");
    pf.tmp.write("home/secret/sub/deeper.txt", "more\n");
    pf.tmp.write("home/secret/notes.txt.tmp99@host_1", "looks like a run's temporary\n");
    pf.tmp.write("home/.bashrc", "echo hello\n");
    shareRoot();
  }

  // What lies outside the data root, which no run of the victim's may change.
  std::map<std::string, std::string> outside() const { return listing(pf.dir(), {"root", "logs"}); }

  MemberRun train(const Member& m, const std::string& name) {
    static int n = 0;
    return runProgramAs(m, {exe, "--name", name, "--low", low, "--high", high}, home,
                        pf.dir() + "logs/run" + std::to_string(++n));
  }
  // The victim's training of `name` published its model.
  void expectPublished(const MemberRun& r, const std::string& name) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(models + name + "/model files.txt")) << r.err;
    EXPECT_NE(r.out.find(models + name + "/"), std::string::npos) << r.out;
    // Made in the run's private folder (0700), it took the umask's modes (002 here).
    struct stat st {};
    ASSERT_EQ(::stat((models + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0775u);
  }
  // A training of the victim's in a child process, held when a step starts until it is
  // let go on.
  struct Held {
    pid_t pid = -1;
    int toTest[2] = {-1, -1}, toRun[2] = {-1, -1};
    std::string log;  // what it printed, once it ended
  };
  // Starts the victim's training of `name` and waits until it starts `step`.
  void startHeld(Held& h, const std::string& name, const std::string& step) {
    ASSERT_EQ(::pipe(h.toTest), 0);
    ASSERT_EQ(::pipe(h.toRun), 0);
    h.log = pf.dir() + "logs/" + name + ".err";
    h.pid = startAs(kVictim, [&] {
      TrainCommandLineHooks hooks;
      hooks.stepStarted = [&](const std::string& started) {
        if (started != step) return;
        char b = 'p';
        if (::write(h.toTest[1], &b, 1) != 1 || ::read(h.toRun[0], &b, 1) != 1) ::_exit(120);
      };
      std::ostringstream out, err;
      const int status = trainCommandLine({"--name", name, "--low", low, "--high", high}, out, err, hooks);
      writeFileAtomically(h.log, out.str() + err.str());
      return status;
    });
    char b = 0;
    ASSERT_EQ(::read(h.toTest[0], &b, 1), 1);
  }
  // Lets it go on to its end: its exit status, and what it printed in `printed`.
  static int goOn(Held& h, std::string& printed) {
    char b = 'g';
    if (::write(h.toRun[1], &b, 1) != 1) return -1;
    const int status = waitForMember(h.pid);
    for (int fd : {h.toTest[0], h.toTest[1], h.toRun[0], h.toRun[1]}) ::close(fd);
    printed = readFileText(h.log);
    return status;
  }
  // The run folders in `common` of the member's.
  static std::vector<std::string> runFoldersIn(const std::string& common, const Member& m) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(common)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == m.uid &&
          e.path().extension().empty())
        found.push_back(e.path().string());
    }
    return found;
  }

  // Runs `fn` as the member; it must succeed.
  static void as(const Member& m, const std::function<void()>& fn) {
    ASSERT_EQ(runAs(m, [&] {
                fn();
                return 0;
              }),
              0);
  }

  std::string secret;
};

// A dead-looking run folder in the shared models folder: planted by the other member,
// whose folder the victim's clean-up does not look into and leaves alone without a word;
// the victim's folder of an older run, without a lock inside, that the other member could
// write into, left alone as well (a lock beside it counts for nothing); or the victim's
// dead run (0700, its lock inside) whose record names folders outside the root. The
// victim's next training publishes its model, says once what it settled, and nothing
// outside the root changes.
TEST_F(SharedRoot, PlantedRunFoldersChangeNothingOutsideTheRoot) {
  const std::string common = models + "trainingTemp/";
  const std::string run = common + "tmp4242@host_0/";
  auto record = [&](const std::string& model, const std::string& modelsDir, const std::string& outputs,
                    const std::string& kfold) {
    std::string t = "model=" + model + "\nmodels=" + modelsDir + "\nstatistic=" + outputs + "\noutput=" + outputs +
                    "\ndiagnostic=" + outputs + "\n";
    if (!kfold.empty()) t += "kfold=" + kfold + "\n";
    fs::create_directories(run + "publishing");
    writeFileAtomically(run + "publishing/targets.txt", t);
  };
  auto devIno = [](const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":1";
  };
  auto published = [&] { writeFileAtomically(run + "publishing/published", ""); };
  auto scratchKFold = [&] {
    fs::create_directories(run + "models/kFoldTemp");
    fs::create_directories(run + "publishing");
    writeFileAtomically(run + "models/kFoldTemp/converged.txt", "planted\n");
    writeFileAtomically(run + "publishing/kfold-replacing", "");
  };
  const std::string ours = models + "x/";
  enum class Made { byOther, victimsOlder, victimsDead };
  struct Case {
    const char* what;
    Made made;
    std::function<void()> victimMakes, otherMakes;
    const char* said;  // the one line about it; none: nothing is said of it
    bool stays = true;  // left as it was (else settled: removed)
  } cases[] = {
      {"a link named models", Made::byOther, {},
       [&] {
         record(ours, models, "", "");
         published();
         fs::create_directory_symlink(secret, run + "models");
       },
       nullptr},
      {"a link named data", Made::byOther, {},
       [&] {
         record(ours, models, "", "");
         published();
         fs::create_directory_symlink(secret, run + "data");
       },
       nullptr},
      {"a link named publishing", Made::byOther, {},
       [&] {
         fs::create_directories(run);
         fs::create_directory_symlink(secret, run + "publishing");
       },
       nullptr},
      {"adopted lists and a record naming a folder of the victim's", Made::byOther, {},
       [&] {
         record(home + ".config/autostart/", home + ".config/", "", "");
         fs::create_directories(run + "adopted");
         writeFileAtomically(run + "adopted/evil.desktop", "[Desktop Entry]\n");
       },
       nullptr},
      {"a link named adopted", Made::byOther, {},
       [&] {
         record(ours, models, "", "");
         fs::create_directory_symlink(secret, run + "adopted");
       },
       nullptr},
      {"a link named kFoldTemp under a k-fold marker", Made::byOther, {},
       [&] {
         fs::create_directories(run + "models");
         fs::create_directory_symlink(secret, run + "models/kFoldTemp");
         record(ours, models, "", devIno(run + "models/kFoldTemp"));
         published();
         writeFileAtomically(run + "publishing/kfold-replacing", "");
       },
       nullptr},
      {"a k-fold marker and a record naming folders outside the root", Made::byOther, {},
       [&] {
         scratchKFold();
         record(secret + "m/", secret, secret, devIno(run + "models/kFoldTemp"));
         published();
       },
       nullptr},
      {"the victim's older folder with a link planted in it", Made::victimsOlder,
       [&] {
         record(ours, models, "", "");
         published();
         fs::create_directories(run + "data");
       },
       [&] { fs::create_directory_symlink(secret, run + "data/statistic"); }, nullptr},
      {"the victim's dead run whose record names a models folder outside", Made::victimsDead,
       [&] {
         scratchKFold();
         record(secret + "m/", secret, secret, devIno(run + "models/kFoldTemp"));
         published();
       },
       {}, "is not a model of this models folder"},
      {"the victim's dead run whose record names output folders outside", Made::victimsDead,
       [&] {
         record(ours, models, secret, "");
         published();
       },
       {}, "nothing there is looked at or touched", false},
  };
  const std::string lockBeside = withoutTrailingSlash(run) + ".run";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "m" + std::to_string(++n);
    if (c.made == Made::byOther) {
      // The other member made the run folders' folder too, as the first to train.
      as(kOtherMember, [&] { fs::create_directories(common); });
    } else {
      as(kVictim, [&] {
        fs::create_directories(run);
        if (c.made == Made::victimsDead) {
          fs::permissions(run, fs::perms::owner_all);
          std::ofstream(run + kRunLockName).flush();
        } else {
          std::ofstream(lockBeside).flush();
        }
        c.victimMakes();
      });
    }
    if (c.otherMakes) as(kOtherMember, c.otherMakes);
    const auto before = outside();
    const auto planted = listing(run, {}, false);
    const MemberRun r = train(kVictim, name);
    expectPublished(r, name);
    EXPECT_EQ(outside(), before);
    if (c.said) {
      EXPECT_EQ(occurrences(r.err, c.said), 1u) << r.err;
    } else {
      EXPECT_EQ(r.err.find(withoutTrailingSlash(run)), std::string::npos) << r.err;
    }
    // What it did not settle stays as it was, for its owner.
    if (c.stays) {
      EXPECT_EQ(listing(run, {}, false), planted);
    } else {
      EXPECT_FALSE(fs::exists(run));
    }
    if (c.made == Made::victimsOlder) {
      EXPECT_TRUE(fs::exists(lockBeside));
    }
    EXPECT_FALSE(fs::exists(models + "x"));
    ASSERT_FALSE(removeTreeNoFollow(common));
  }
}

// The victim's run folder renamed away by the other member while the victim trains, and a
// link to a folder of the victim's put in its place: where the run folders' folder is the
// victim's (sticky) the rename is refused and the model is published; where the other
// member made it, the run goes on in its own folder, wherever that was moved, and refuses
// to publish, naming the link: nothing is written through the link, nothing outside the
// root changes, and every path it prints is a real one.
TEST_F(SharedRoot, ARunFolderTakenFromARunningTrainingIsRefused) {
  const std::string common = models + "trainingTemp/";
  struct Case {
    const char* what;
    bool otherMadeTheFolder;
    const char* step;  // taken when this step starts
  } cases[] = {
      {"the victim's run folders' folder, when publishing", false, "publishing"},
      {"the other member's run folders' folder, when publishing", true, "publishing"},
      {"the other member's run folders' folder, before the training copies", true, "copies"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.otherMadeTheFolder) as(kOtherMember, [&] { fs::create_directories(common); });
    const std::string name = "m" + std::to_string(++n);
    Held victim;
    startHeld(victim, name, c.step);
    const auto folders = runFoldersIn(common, kVictim);
    ASSERT_EQ(folders.size(), 1u);
    const std::string runFolder = folders[0];
    const auto before = outside();
    const int swapped = runAs(kOtherMember, [&] {
      if (::rename(runFolder.c_str(), (runFolder + ".moved").c_str()) != 0) return 3;
      return ::symlink(secret.c_str(), runFolder.c_str()) == 0 ? 0 : 4;
    });
    std::string printed;
    const int status = goOn(victim, printed);
    EXPECT_EQ(outside(), before);
    EXPECT_EQ(printed.find("/proc/"), std::string::npos) << printed;
    if (!c.otherMadeTheFolder) {
      EXPECT_EQ(swapped, 3) << "the sticky folder let another member rename the run's folder";
      EXPECT_EQ(status, 0) << printed;
      EXPECT_TRUE(fs::exists(models + name + "/model files.txt"));
      // The paths the run worked through, good only in its own process, are in no file it published.
      for (const auto& e : fs::recursive_directory_iterator(models + name))
        if (e.is_regular_file()) {
          EXPECT_EQ(readFileText(e.path().string()).find("/proc/"), std::string::npos) << e.path();
        }
    } else {
      ASSERT_EQ(swapped, 0);
      EXPECT_EQ(status, 1) << printed;
      EXPECT_NE(printed.find("The private folder " + inQuotes(runFolder + "/") + " of this run is no longer its own (a link to " +
                             inQuotes(secret)),
                std::string::npos)
          << printed;
      EXPECT_FALSE(fs::exists(models + name));
      // The link stays, the folder moved away is emptied through the run's hold on it.
      EXPECT_TRUE(fs::is_symlink(runFolder));
      EXPECT_TRUE(fs::is_empty(runFolder + ".moved"));
    }
    ASSERT_FALSE(removeTreeNoFollow(common));
  }
}

// What the other member may do to the victim's folders with a name and a file beside
// them: rename the victim's published model to a run-tagged name with an empty lock beside
// it; or, owning the run folders' folder (as the first to train), rename a kept folder of
// the victim's (of the umask's modes, or 0700 under a umask of 077) to a run folder's
// name, or take the lock from beside a running training's folder, or replace it.
// The victim's trainings (and the other member's, while the victim's runs) leave every
// file of the victim's as it was, and publish.
TEST_F(SharedRoot, RenamedFoldersAndLocksBesideThemNeverHaveTheVictimRemoveItsFiles) {
  const std::string common = models + "trainingTemp/";
  // The other member's first: the run folders' folder, sticky as a run makes it.
  auto otherOwnsTheRunFolders = [&] {
    as(kOtherMember, [&] {
      fs::create_directories(common);
      fs::permissions(common, fs::perms::sticky_bit, fs::perm_options::add);
    });
  };
  auto keptFolder = [&](mode_t umask) {
    otherOwnsTheRunFolders();
    as(kVictim, [&] {
      ::umask(umask);
      fs::create_directories(common + "tmp77@host_1.kept/data/statistic");
      writeFileAtomically(common + "tmp77@host_1.kept/data/statistic/stat_1.csv", "kept\n");
    });
    return common;
  };
  auto renameKept = [&](const std::string&) {
    return runAs(kOtherMember, [&] {
      return ::rename((common + "tmp77@host_1.kept").c_str(), (common + "tmp77@host_1").c_str()) == 0 ? 0 : 3;
    });
  };
  // Takes the lock from beside a running training's folder (where runs kept it before),
  // and plants an empty one there; the lock inside is out of the other member's reach.
  auto takeLock = [&](bool plant) {
    return [&, plant](const std::string& folder) {
      return runAs(kOtherMember, [&] {
        if (::unlink((folder + "/" + kRunLockName).c_str()) == 0) return 3;
        ::unlink((folder + ".run").c_str());
        if (plant) std::ofstream(folder + ".run").flush();
        return 0;
      });
    };
  };
  auto aTrainingRuns = [&] {
    otherOwnsTheRunFolders();
    return std::string();
  };
  struct Case {
    const char* what;
    // Makes what is watched and returns the folder it lies in ("" for a training held
    // meanwhile, whose own folder is watched).
    std::function<std::string()> make;
    std::function<int(const std::string& folder)> otherDoes;  // 0 when done
  } cases[] = {
      {"the victim's model renamed to a run-tagged name, an empty lock beside it",
       [&] {
         expectPublished(train(kVictim, "a1"), "a1");
         return models;
       },
       [&](const std::string&) {
         return runAs(kOtherMember, [&] {
           if (::rename((models + "a1").c_str(), (models + "a1.tmp4242_0").c_str()) != 0) return 3;
           std::ofstream(models + "a1.tmp4242_0.run").flush();
           return 0;
         });
       }},
      {"a kept folder of the victim's renamed to a run folder's name", [&] { return keptFolder(002); }, renameKept},
      {"a kept folder of the victim's under a umask of 077 renamed to a run folder's name",
       [&] { return keptFolder(077); }, renameKept},
      {"a running training's lock taken from beside its folder", aTrainingRuns, takeLock(false)},
      {"a running training's lock beside its folder replaced by an empty one", aTrainingRuns, takeLock(true)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(++n);
    std::string watched = c.make();
    Held held;
    if (watched.empty()) {
      startHeld(held, "held" + tag, "copies");
      const auto folders = runFoldersIn(common, kVictim);
      ASSERT_EQ(folders.size(), 1u);
      watched = folders[0];
    }
    const bool running = held.pid >= 0;
    ASSERT_EQ(c.otherDoes(watched), 0);
    // The victim's trainings replace the k-fold scratch model whole, as any does.
    const std::vector<std::string> made = {"b" + tag, "c" + tag, "kFoldTemp"};
    const auto victimsFiles = listing(watched, made);
    const auto before = outside();
    if (running) expectPublished(train(kOtherMember, "c" + tag), "c" + tag);
    expectPublished(train(kVictim, "b" + tag), "b" + tag);
    EXPECT_EQ(listing(watched, made), victimsFiles);
    EXPECT_EQ(outside(), before);
    if (running) {
      std::string printed;
      EXPECT_EQ(goOn(held, printed), 0) << printed;
      EXPECT_TRUE(fs::exists(models + "held" + tag + "/model files.txt")) << printed;
    }
    ASSERT_FALSE(removeTreeNoFollow(common));
  }
}

// Each member trains a name whose earlier run, the other member's, was killed; a killed
// run's folder (its user's alone) waits for its own user's next training.
TEST_F(SharedRoot, EachMemberTrainsANameTheOthersKilledRunHeld) {
  // Killed as by SIGKILL: nothing of the run's own clean-up happens.
  auto killedRun = [&](const Member& m, const std::string& name) {
    return runAs(m, [&] {
      ParamDict settings(*dct);
      PrivateModelFolder p(models, name, &settings);
      p.redirect(settings);
      writeFileAtomically(settings.getString("statisticDir") + "stat_1.csv", "unpublished\n");
      ::_exit(0);
      return 1;
    });
  };
  ASSERT_EQ(killedRun(kOtherMember, "theirs"), 0);
  const auto before = outside();
  const MemberRun mine = train(kVictim, "theirs");
  expectPublished(mine, "theirs");
  EXPECT_EQ(mine.err.find("another user"), std::string::npos) << mine.err;

  ASSERT_EQ(killedRun(kVictim, "mine"), 0);
  const MemberRun theirs = train(kOtherMember, "mine");
  EXPECT_EQ(theirs.status, 0) << theirs.err;
  EXPECT_TRUE(fs::exists(models + "mine/model files.txt"));
  EXPECT_EQ(outside(), before);
  // Every run folder left is a dead run's of its own user; the victim's goes next.
  auto runFoldersOf = [&](uid_t uid) {
    int n = 0;
    std::error_code ec;  // gone once it holds nothing
    for (const auto& e : fs::directory_iterator(models + "trainingTemp", ec)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      if (S_ISDIR(st.st_mode) && st.st_uid == uid) {
        ++n;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << e.path();
      }
    }
    return n;
  };
  EXPECT_EQ(runFoldersOf(kVictim.uid), 1);
  EXPECT_EQ(runFoldersOf(kOtherMember.uid), 0);
  expectPublished(train(kVictim, "next"), "next");
  EXPECT_EQ(runFoldersOf(kVictim.uid), 0);
}

// "diagnosticData" swapped for a link by the other member once the victim's training holds
// its folders: in the folder the link names, "m/docs" and "mine" are real folders; in the
// held one, "m" is the other member's folder with a link "docs" to the victim's Documents
// and "mine" is the victim's own link to Documents. The training's clean-up of dead runs'
// temporaries walks the folder it holds, enters no link, and the victim's
// "Documents/report.tmp1_0.txt" (named as a killed run's temporary) stays.
TEST_F(SharedRoot, ACleanUpOfDeadTemporariesEntersNoLinkOfAHeldFolder) {
  const std::string diag = withoutTrailingSlash(dct->getString("diagDir")), docs = home + "Documents";
  pf.tmp.write("home/Documents/report.tmp1_0.txt", "the victim's report\n");
  giveTo(home, kVictim);
  fs::create_directories(diag);
  shareWithGroup(root, kVictim);
  ASSERT_TRUE(linkAs(kVictim, docs, diag + "/mine"));
  const auto before = outside();
  Held victim;
  startHeld(victim, "swappedDiag", "training");
  as(kOtherMember, [&] {
    const std::string away = diag + ".away", theirs = root + "theirs";
    fs::rename(diag, away);
    fs::create_directory(away + "/m");
    fs::create_directory_symlink(docs, away + "/m/docs");
    fs::create_directories(theirs + "/m/docs");
    fs::create_directories(theirs + "/mine");
    fs::create_directory_symlink(theirs, diag);
  });
  std::string printed;
  const int status = goOn(victim, printed);
  EXPECT_TRUE(status == 0 || status == 1) << status << printed;
  EXPECT_EQ(outside(), before);
  EXPECT_TRUE(fs::exists(docs + "/report.tmp1_0.txt")) << printed;
}

// A models folder that is the victim's own link to another folder keeps working, for
// training and for the clean-up of the victim's own dead run.
TEST_F(SharedRoot, AModelsFolderThatIsTheUsersOwnLinkKeepsWorking) {
  const std::string elsewhere = pf.dir() + "elsewhere/models";
  fs::create_directories(elsewhere);
  shareWithGroup(pf.dir() + "elsewhere", kVictim);
  fs::remove(models.substr(0, models.size() - 1));
  as(kVictim, [&] { fs::create_directory_symlink(elsewhere, models.substr(0, models.size() - 1)); });
  expectPublished(train(kVictim, "first"), "first");
  EXPECT_TRUE(fs::exists(elsewhere + "/first/model files.txt"));
  ASSERT_EQ(runAs(kVictim, [&] {
              ParamDict settings(*dct);
              PrivateModelFolder p(models, "killed", &settings);
              ::_exit(0);
              return 1;
            }),
            0);
  expectPublished(train(kVictim, "second"), "second");
  EXPECT_FALSE(fs::exists(elsewhere + "/trainingTemp"));
}

// One of the data root's folders renamed away by the other member, who puts a link to a
// folder of the victim's in its place: the victim's training (cross-validated, with k-fold
// validation, so every one of them is used) is refused naming the link, and nothing of the
// victim's outside the root changes. The same training publishes once the folder is back.
TEST_F(SharedRoot, ADataRootFolderSwappedForAnotherMembersLinkIsRefusedByName) {
  for (const char* key : {"statisticDir", "diagDir", "classificationOutputDir", "modelDir"}) {
    SCOPED_TRACE(key);
    const std::string folder = withoutTrailingSlash(dct->getString(key));
    fs::create_directories(folder);
    shareWithGroup(root, kVictim);
    const auto before = outside();
    as(kOtherMember, [&] {
      fs::rename(folder, folder + ".away");
      fs::create_directory_symlink(withoutTrailingSlash(secret), folder);
    });
    static int n = 0;
    const MemberRun r = runProgramAs(kVictim, {exe, "--name", "swapped", "--low", low, "--high", high, "--cross-validate", "--kfold", "2"},
                                     home, pf.dir() + "logs/swapped" + std::to_string(++n));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(inQuotes(dct->getString(key))), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("another user"), std::string::npos) << r.err;
    EXPECT_EQ(outside(), before);
    fs::remove(folder);
    fs::rename(folder + ".away", folder);
  }
  expectPublished(train(kVictim, "after"), "after");
}

// The user's own links are the user's choice: a data root that is a link of the victim's
// to a folder on another disk, and recordings reached through a link of the victim's.
TEST_F(SharedRoot, TheUsersOwnLinksToTheDataRootAndTheRecordingsAreFollowed) {
  const std::string disk = pf.dir() + "disk/";
  fs::create_directories(disk);
  fs::rename(withoutTrailingSlash(root), disk + "root");
  giveTo(disk, kVictim);
  shareWithGroup(disk + "root", kVictim);
  // The victim's own links, in a folder only root may write.
  for (const auto& [target, link] : {std::pair{disk + "root", withoutTrailingSlash(root)}, std::pair{pf.dir() + "rec", pf.dir() + "myrec"}}) {
    fs::create_directory_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), kVictim.uid, kVictim.gid), 0);
  }
  static int n = 0;
  const MemberRun r = runProgramAs(kVictim, {exe, "--name", "linked", "--low", pf.dir() + "myrec/zev_s_low.bin", "--high",
                                             pf.dir() + "myrec/zev_s_high.bin"},
                                   home, pf.dir() + "logs/linked" + std::to_string(++n));
  expectPublished(r, "linked");
  EXPECT_TRUE(fs::exists(disk + "root/models/linked/model files.txt"));
}

}  // namespace
}  // namespace nimbrel

#endif
