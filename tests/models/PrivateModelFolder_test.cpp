#include "models/PrivateModelFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <memory>
#include <set>
#include <tuple>
#include <filesystem>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "config/fileUtil.h"
#include "config/fakeFileOps.h"
#include "config/messageParts.h"
#ifndef _WIN32
#include "config/otherUser.h"
#endif
#include "config/testFolder.h"
#include "config/textUtil.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using testing::quotedAfter;

// Publishing folders of a data root in `root`: diagnostic, outputs and statistic files.
void setPublishingFolders(ParamDict& d, const std::string& root) {
  d.set("diagDir", root + "diag/");
  d.set("classificationDir", root + "out/");
  d.set("classificationOutputDir", root + "out/");
  d.set("statisticDir", root + "stat/");
}

// Builds a finished-looking model in the private folder.
void fill(const PrivateModelFolder& p) {
  fs::create_directories(p.folder());
  writeFileAtomically(p.folder() + "model files.txt", "Low Files\n");
  fs::create_directories(p.modelsDir() + "kFoldTemp");
  writeFileAtomically(p.modelsDir() + "kFoldTemp/converged.txt", "True\n");
}

TEST(PrivateModelFolder, PublishesWholeOrLeavesTheFinalFolderAlone) {
  testing::TempFolder t;
  const std::string models = t.dir() + "models/";
  {
    // Published: the model and the k-fold scratch model move into place, nothing private stays.
    PrivateModelFolder p(models, "m1");
    EXPECT_EQ(p.shown(p.modelsDir()).rfind(models + "trainingTemp/", 0), 0u) << p.shown(p.modelsDir());
    fill(p);
    EXPECT_FALSE(fs::exists(models + "m1"));
    ASSERT_EQ(p.publish(), "");
    EXPECT_EQ(readFileText(models + "m1/model files.txt"), "Low Files\n");
    EXPECT_TRUE(fs::exists(models + "kFoldTemp/converged.txt"));
  }
  EXPECT_FALSE(fs::exists(models + "trainingTemp"));

  // Not published: the destructor takes everything back.
  {
    PrivateModelFolder p(models, "m2");
    fill(p);
  }
  EXPECT_FALSE(fs::exists(models + "m2"));
  EXPECT_FALSE(fs::exists(models + "trainingTemp"));

  // A folder of that name holding something else is never touched; an empty one is replaced.
  fs::create_directories(models + "m3");
  writeFileAtomically(models + "m3/notes.txt", "mine");
  fs::create_directories(models + "m4");
  {
    PrivateModelFolder p(models, "m3");
    fill(p);
    EXPECT_NE(p.publish().find("exists already"), std::string::npos);
    PrivateModelFolder q(models, "m4");
    fill(q);
    EXPECT_EQ(q.publish(), "");
  }
  EXPECT_EQ(readFileText(models + "m3/notes.txt"), "mine");
  EXPECT_EQ(std::distance(fs::directory_iterator(models + "m3"), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(models + "m4/model files.txt"));

  // A model that was never completed is not published.
  {
    PrivateModelFolder p(models, "m5");
    fs::create_directories(p.folder());
    EXPECT_NE(p.publish(), "");
  }
  EXPECT_FALSE(fs::exists(models + "m5"));
}

// A folder standing already under the tag this run would take (a run with this process
// number in another process namespace, or a dead one's) is never entered: nothing of it
// reaches the published model.
TEST(PrivateModelFolder, AFolderStandingUnderThisRunsTagIsNotEntered) {
  testing::TempFolder t;
  const std::string models = t.dir() + "models/", common = models + "trainingTemp/";
  // The next few tags of this process, planted as run folders with a leftover file each;
  // every second one is alive (the lock inside it held).
  const std::string last = runUniqueTag();  // "tmp<pid>@<host>_<n>"
  const std::string mine = last.substr(0, last.rfind('_') + 1);
  const long next = std::stol(last.substr(last.rfind('_') + 1)) + 1;
  std::vector<HeldFile> holds;
  for (long n = next; n < next + 8; ++n) {
    const std::string dir = common + mine + std::to_string(n) + "/";
    t.write(dir.substr(t.dir().size()) + "models/m/planted.txt", "old");
    fs::permissions(dir, fs::perms::owner_all);
    HeldFile lock = createHeldFile(dir + kRunLockName);
    if (n % 2 == 0) holds.push_back(std::move(lock));
  }
  {
    PrivateModelFolder p(models, "m");
    EXPECT_FALSE(fs::exists(p.folder() + "planted.txt"));
    fill(p);
    ASSERT_EQ(p.publish(), "");
  }
  EXPECT_FALSE(fs::exists(models + "m/planted.txt"));
  EXPECT_TRUE(fs::exists(models + "m/model files.txt"));
  for (long n = next; n < next + 8; ++n) {
    const std::string planted = common + mine + std::to_string(n) + "/models/m/planted.txt";
    if (n % 2 == 0) EXPECT_EQ(readFileText(planted), "old");
    else EXPECT_FALSE(fs::exists(planted));  // a dead run's
  }
}

// One model name, one run at a time, in any case; the name is free again once the run
// ends, and a lock left by a run that died does not hold it.
TEST(PrivateModelFolder, AModelNameInTrainingIsRefusedToASecondRun) {
  testing::TempFolder t;
  const std::string models = t.dir() + "models/";
  {
    PrivateModelFolder first(models, "Subject1");
    EXPECT_THROW(PrivateModelFolder(models, "subject1"), ModelNameInUse);
    PrivateModelFolder other(models, "subject2");  // another name trains meanwhile
  }
  EXPECT_FALSE(fs::exists(models + "trainingTemp"));
  t.write("models/trainingTemp/subject1.lock", "");  // nobody holds it
  { PrivateModelFolder again(models, "subject1"); }
  EXPECT_FALSE(fs::exists(models + "trainingTemp"));
}

// Everything the redirected run writes lies under the private folder; publishing moves
// the statistic file beside an existing one of that name (never over it), the outputs and
// the diagnostic files to their folders; without publishing none of them appears.
TEST(PrivateModelFolder, RedirectedFilesArePublishedWithTheModelOnly) {
  testing::TempFolder t;
  const std::string models = t.dir() + "models/";
  ParamDict d;
  setPublishingFolders(d, t.dir());
  d.set("rootDir", t.dir());
  t.write("stat/stat_1.csv", "another run's");
  auto write = [&](ParamDict& r, const PrivateModelFolder& p) {
    const std::string pri = r.getString("rootDir");
    EXPECT_EQ(p.shown(pri).rfind(models + "trainingTemp/", 0), 0u) << p.shown(pri);
    for (const char* key : {"diagDir", "classificationDir", "statisticDir", "modelDir"})
      EXPECT_EQ(r.getString(key).rfind(pri.substr(0, pri.size() - 5), 0), 0u) << key;
    fs::create_directories(r.getString("diagDir") + "m");
    writeFileAtomically(r.getString("diagDir") + "m/HEADonly_m_LowMeans.csv", "d");
    writeFileAtomically(r.getString("classificationDir") + "classifications_a_0.csv", "o");
    writeFileAtomically(r.getString("statisticDir") + "stat_1.csv", "mine");
    return r.getString("statisticDir") + "stat_1.csv";
  };
  {
    PrivateModelFolder p(models, "m");
    ParamDict r(d);
    p.redirect(r);
    write(r, p);
    fill(p);
  }
  EXPECT_FALSE(fs::exists(t.dir() + "diag"));
  EXPECT_FALSE(fs::exists(t.dir() + "out"));
  EXPECT_EQ(readFileText(t.dir() + "stat/stat_1.csv"), "another run's");
  EXPECT_FALSE(fs::exists(t.dir() + "stat/stat_1_2.csv"));
  {
    PrivateModelFolder p(models, "m");
    ParamDict r(d);
    p.redirect(r);
    const std::string stat = write(r, p);
    fill(p);
    ASSERT_EQ(p.publish(), "");
    EXPECT_EQ(p.publishedPath(stat), t.dir() + "stat/stat_1_2.csv");
  }
  EXPECT_EQ(readFileText(t.dir() + "stat/stat_1.csv"), "another run's");
  EXPECT_EQ(readFileText(t.dir() + "stat/stat_1_2.csv"), "mine");
  EXPECT_EQ(readFileText(t.dir() + "out/classifications_a_0.csv"), "o");
  EXPECT_EQ(readFileText(t.dir() + "diag/m/HEADonly_m_LowMeans.csv"), "d");
  EXPECT_FALSE(fs::exists(models + "trainingTemp"));
}

TEST(PrivateModelFolder, AdoptedFeatureListsAreReusedAndTheirFolderReplaced) {
  testing::TempFolder t;
  const std::string models = t.dir() + "models/";
  fs::create_directories(models + "m1");
  writeFileAtomically(models + "m1/HEADonly_m1_featureList.txt", "[1]\nf1\n");
  fs::create_directories(models + "kFoldTemp");
  writeFileAtomically(models + "kFoldTemp/HEADonly_kFoldTemp_featureList.txt", "[2]\nf2\n");
  {
    PrivateModelFolder p(models, "m1");
    p.adoptFeatureLists();
    EXPECT_EQ(readFileText(p.folder() + "HEADonly_m1_featureList.txt"), "[1]\nf1\n");
    EXPECT_EQ(readFileText(p.modelsDir() + "kFoldTemp/HEADonly_kFoldTemp_featureList.txt"), "[2]\nf2\n");
    writeFileAtomically(p.folder() + "model files.txt", "Low Files\n");
    ASSERT_EQ(p.publish(), "");
  }
  EXPECT_TRUE(fs::exists(models + "m1/model files.txt"));
  EXPECT_EQ(readFileText(models + "m1/HEADonly_m1_featureList.txt"), "[1]\nf1\n");

  // Lists changed meanwhile belong to someone else: the folder stays as it is.
  fs::create_directories(models + "m2");
  writeFileAtomically(models + "m2/HEADonly_m2_featureList.txt", "[1]\nf1\n");
  {
    PrivateModelFolder p(models, "m2");
    p.adoptFeatureLists();
    writeFileAtomically(models + "m2/HEADonly_m2_featureList.txt", "[3]\nf3\n");
    writeFileAtomically(p.folder() + "model files.txt", "Low Files\n");
    EXPECT_NE(p.publish(), "");
  }
  EXPECT_EQ(readFileText(models + "m2/HEADonly_m2_featureList.txt"), "[3]\nf3\n");
  EXPECT_FALSE(fs::exists(models + "m2/model files.txt"));

  // The model's move fails (across devices, the device full): the lists stand as before.
  fs::create_directories(models + "m3");
  writeFileAtomically(models + "m3/HEADonly_m3_featureList.txt", "[4]\nf4\n");
  {
    // Full for the model's copy beside its final name only.
    class FullForTheModel : public testing::FakeFileOps {
      std::error_code copyData(int from, int to) override {
        char target[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(to)).c_str(), target, sizeof target - 1);
        const std::string path(target, n > 0 ? static_cast<size_t>(n) : 0);
        if (path.find("/m3.tmp") != std::string::npos && path.find("model files.txt") != std::string::npos)
          return std::make_error_code(std::errc::no_space_on_device);
        return FakeFileOps::copyData(from, to);
      }
    } ops;
    ops.refuseAcrossFolders = true;
    PrivateModelFolder p(models, "m3");
    p.adoptFeatureLists();
    writeFileAtomically(p.folder() + "model files.txt", "Low Files\n");
    EXPECT_NE(p.publish().find("No space left on device"), std::string::npos);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(models + "m3"), fs::directory_iterator()), 1);
  EXPECT_EQ(readFileText(models + "m3/HEADonly_m3_featureList.txt"), "[4]\nf4\n");
  EXPECT_FALSE(fs::exists(models + "trainingTemp"));
}

#ifndef _WIN32
// A child process running `body` (its return value is the exit status), optionally as
// the first process of a new process namespace, as `unshare --pid --fork` starts one.
struct Spawned {
  pid_t pid = -1;
  // The exit status; 77 when the system allows no new process namespace here.
  int wait() {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return 100;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
  }
};

Spawned spawn(const std::function<int()>& body, bool newPidNamespace = false) {
  Spawned s;
  s.pid = ::fork();
  if (s.pid == 0) {
    int r = 99;
    try {
      if (newPidNamespace) {
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
        Spawned inner = spawn(body);  // process 1 of the new namespace
        ::_exit(inner.wait());
      }
      r = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
    } catch (...) {
    }
    ::_exit(r);
  }
  return s;
}

// A training in another process namespace (a container that keeps the host's name) and
// its clean-up never touch a live run's folder or name, either way round; a dead run's
// folder still goes.
TEST(PrivateModelFolder, ACleanUpInAnotherProcessNamespaceLeavesALiveRunAlone) {
  testing::TempFolder t;
  const std::string models = t.dir() + "models/", common = models + "trainingTemp/";
  fs::create_directories(t.dir() + "pre");
  PrivateModelFolder live(models, "live");
  fill(live);
  RunFolder dead = createRunFolder(common);
  t.write(dead.path.substr(t.dir().size()) + "m/model files.txt", "Low Files\n");
  dead.lock.release();  // as when its process was killed
  Spawned there = spawn(
      [&] {
        if (::getpid() != 1) return 3;
        PrivateModelFolder other(models, "other");
        try {
          PrivateModelFolder same(models, "LIVE");
          return 4;
        } catch (const ModelNameInUse&) {
        }
        return 0;
      },
      true);
  const int status = there.wait();
  if (status == 77) GTEST_SKIP() << "this system allows no new process namespace";
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(live.folder() + "model files.txt"));
  EXPECT_TRUE(fs::exists(live.modelsDir() + "kFoldTemp/converged.txt"));
  EXPECT_FALSE(fs::exists(dead.path));

  // The other way round: the run lives in the other namespace, the clean-up is here.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  Spawned far = spawn(
      [&] {
        ::close(ready[0]);
        ::close(release[1]);
        PrivateModelFolder p(models, "far");
        fill(p);
        // And a preprocessing run's temporary file there.
        std::string temp;
        HeldFile held = createHeldSibling(t.dir() + "pre/zev_a.bin", temp);
        const std::string dir = p.shown(p.folder()) + "\n";
        if (::write(ready[1], dir.data(), dir.size()) != static_cast<ssize_t>(dir.size())) return 5;
        char c;
        if (::read(release[0], &c, 1) != 1) return 7;
        return p.publish().empty() ? 0 : 6;
      },
      true);
  ::close(ready[1]);
  ::close(release[0]);
  std::string farFolder;
  char buf[512];
  for (ssize_t n; farFolder.find('\n') == std::string::npos && (n = ::read(ready[0], buf, sizeof buf)) > 0;)
    farFolder.append(buf, static_cast<size_t>(n));
  ::close(ready[0]);
  if (!farFolder.empty()) farFolder.pop_back();
  ASSERT_FALSE(farFolder.empty());
  {
    PrivateModelFolder near(models, "near");
    EXPECT_THROW(PrivateModelFolder(models, "far"), ModelNameInUse);
  }
  EXPECT_TRUE(removeStaleTemporaryFiles(t.dir() + "pre").empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(t.dir() + "pre"), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(farFolder + "model files.txt"));
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  ::close(release[1]);
  EXPECT_EQ(far.wait(), 0);
  EXPECT_TRUE(fs::exists(models + "far/model files.txt"));
  ASSERT_EQ(live.publish(), "");
  EXPECT_TRUE(fs::exists(models + "live/model files.txt"));
}

// Many runs constructing private folders at once: of distinct names none is ever
// refused; of one name exactly one runs while the others are refused.
TEST(PrivateModelFolder, ManyRunsAtOnceDistinctNamesAllRunOneNameExactlyOne) {
  testing::TempFolder t;
  const std::string models = t.dir() + "models/";
  constexpr int kProcs = 8, kRounds = 150;
  std::vector<Spawned> kids;
  for (int i = 0; i < kProcs; ++i)
    kids.push_back(spawn([&, i] {
      int failures = 0;
      for (int r = 0; r < kRounds; ++r) {
        try {
          PrivateModelFolder p(models, "name" + std::to_string(i));
        } catch (const std::exception& e) {
          if (failures++ == 0) std::fprintf(stderr, "round %d: %s\n", r, e.what());
        }
      }
      return std::min(failures, 50);
    }));
  for (auto& k : kids) EXPECT_EQ(k.wait(), 0);
  EXPECT_FALSE(fs::exists(models + "trainingTemp"));

  int results[2], release[2];
  ASSERT_EQ(::pipe(results), 0);
  ASSERT_EQ(::pipe(release), 0);
  kids.clear();
  for (int i = 0; i < kProcs; ++i)
    kids.push_back(spawn([&] {
      ::close(results[0]);
      ::close(release[1]);
      char answer = 'e';
      std::unique_ptr<PrivateModelFolder> p;
      try {
        p = std::make_unique<PrivateModelFolder>(models, "same");
        answer = 'y';
      } catch (const ModelNameInUse&) {
        answer = 'n';
      } catch (...) {
      }
      if (::write(results[1], &answer, 1) != 1) return 2;
      ::close(results[1]);
      char c;
      while (::read(release[0], &c, 1) > 0) {
      }
      return 0;
    }));
  ::close(results[1]);
  ::close(release[0]);
  std::string answers;
  char buf[64];
  for (ssize_t n; answers.size() < kProcs && (n = ::read(results[0], buf, sizeof buf)) > 0;)
    answers.append(buf, static_cast<size_t>(n));
  ::close(results[0]);
  ::close(release[1]);
  for (auto& k : kids) EXPECT_EQ(k.wait(), 0);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 'y'), 1) << answers;
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 'n'), kProcs - 1) << answers;
}

// The data folders on another device than the models (a models folder linked to another
// file system), or renames between folders refused: every output reaches its place
// whole; a target that cannot be written keeps its file in the private folder, which is
// kept out of every clean-up's reach and named, while the model is published.
TEST(PrivateModelFolder, PublishesAcrossDevicesAndKeepsWhatCannotBePublished) {
  const std::string statBytes(200000, 's'), outBytes = "0,0.25\n1,0.75\n", diagBytes = "d,1\n";
  struct Case {
    const char* name;
    bool otherFileSystem, refuseAcrossFolders, unwritableTargets;
  } cases[] = {
      {"renames between folders refused", false, true, false},
      {"models on another file system", true, false, false},
      {"targets that cannot be written", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder t;
    const std::string models = t.dir() + "models/";
    std::string elsewhere;
    if (c.otherFileSystem) {
      struct stat shm {}, here {};
      if (::stat("/dev/shm", &shm) != 0 || ::stat(t.dir().c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
        std::printf("skipped: no other file system at /dev/shm\n");
        continue;
      }
      elsewhere = "/dev/shm/" + fs::path(t.dir()).parent_path().filename().string();
      fs::create_directories(elsewhere);
      fs::create_directory_symlink(elsewhere, t.dir() + "models");
    }
    testing::FakeFileOps ops;
    ops.refuseAcrossFolders = c.refuseAcrossFolders;
    if (c.unwritableTargets) ops.unwritable = {t.dir() + "stat/", t.dir() + "out/"};
    ParamDict d;
    setPublishingFolders(d, t.dir());
    t.write("stat/stat_1.csv", "another run's");
    t.write("out/other.csv", "another run's");
    std::string stat, output;
    std::vector<std::string> unpublished;
    {
      PrivateModelFolder p(models, "m");
      ParamDict r(d);
      p.redirect(r);
      fs::create_directories(r.getString("diagDir") + "m");
      writeFileAtomically(r.getString("diagDir") + "m/HEADonly_m_LowMeans.csv", diagBytes);
      output = r.getString("classificationDir") + "classifications_a_0.csv";
      writeFileAtomically(output, outBytes);
      stat = r.getString("statisticDir") + "stat_1.csv";
      writeFileAtomically(stat, statBytes);
      fill(p);
      ASSERT_EQ(p.publish(), "");
      unpublished = p.unpublished();
      stat = p.publishedPath(stat);
      output = p.publishedPath(output);
    }
    EXPECT_EQ(readFileText(models + "m/model files.txt"), "Low Files\n");
    EXPECT_EQ(readFileText(models + "kFoldTemp/converged.txt"), "True\n");
    EXPECT_EQ(readFileText(t.dir() + "diag/m/HEADonly_m_LowMeans.csv"), diagBytes);
    EXPECT_EQ(readFileText(t.dir() + "stat/stat_1.csv"), "another run's");
    EXPECT_EQ(readFileText(stat), statBytes);
    EXPECT_EQ(readFileText(output), outBytes);
    if (!c.unwritableTargets) {
      EXPECT_TRUE(unpublished.empty()) << unpublished.front();
      EXPECT_EQ(stat, t.dir() + "stat/stat_1_2.csv");
      EXPECT_EQ(output, t.dir() + "out/classifications_a_0.csv");
      EXPECT_FALSE(fs::exists(models + "trainingTemp"));
      if (c.refuseAcrossFolders) {
        EXPECT_GT(ops.crossings.load(), 0);
      }
    } else {
      ASSERT_EQ(unpublished.size(), 2u);
      EXPECT_EQ(stat.rfind(models + "trainingTemp/tmp", 0), 0u) << stat;
      EXPECT_NE(stat.find(".kept/data/statistic/stat_1.csv"), std::string::npos) << stat;
      for (const auto& [line, target, kept] : {std::tuple{unpublished[0], t.dir() + "stat/stat_1.csv", stat},
                                               std::tuple{unpublished[1], t.dir() + "out/classifications_a_0.csv", output}}) {
        EXPECT_NE(line.find(target), std::string::npos) << line;
        EXPECT_NE(line.find("Read-only file system"), std::string::npos) << line;
        EXPECT_NE(line.find(kept), std::string::npos) << line;
      }
      EXPECT_FALSE(fs::exists(t.dir() + "stat/stat_1_2.csv"));
      // Out of every clean-up's reach; the training copies are not kept.
      { PrivateModelFolder next(models, "n"); }
      EXPECT_EQ(readFileText(stat), statBytes);
    }
    if (!elsewhere.empty()) fs::remove_all(elsewhere);
  }
}

// Every file below `root` (relative path -> bytes), links and folders aside.
std::map<std::string, std::string> filesBelow(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && !it->is_symlink()) out[fs::relative(it->path(), root).string()] = readFileText(it->path().string());
  return out;
}

// Stops the process outright at its n-th file operation, as a kill or a power cut does
// at any instant.
class StoppingFileOps : public testing::FakeFileOps {
 public:
  int stopAt = 0;  // 0: never
  int calls = 0;
  std::error_code rename(const std::string& from, const std::string& to) override {
    step();
    return FakeFileOps::rename(from, to);
  }
  std::error_code exchange(const std::string& a, const std::string& b) override {
    step();
    return FakeFileOps::exchange(a, b);
  }
  std::error_code createFile(const std::string& path, int& fd) override {
    step();
    return FakeFileOps::createFile(path, fd);
  }
  std::error_code copyData(int from, int to) override {
    step();
    return FakeFileOps::copyData(from, to);
  }
  std::error_code writeData(int fd, std::string_view bytes) override {
    step();
    return FakeFileOps::writeData(fd, bytes);
  }
  // A stopped process loses nothing that the system holds for the device: the steps
  // count, the device waits are left out.
  std::error_code flushFile(int) override {
    step();
    return {};
  }
  std::error_code flushFolder(const std::string&) override {
    step();
    return {};
  }
  std::error_code renameNoReplace(const std::string& from, const std::string& to) override {
    step();
    return FakeFileOps::renameNoReplace(from, to);
  }
  std::error_code link(const std::string& from, const std::string& to) override {
    step();
    return FakeFileOps::link(from, to);
  }
  std::error_code unlink(const std::string& path) override {
    step();
    return FakeFileOps::unlink(path);
  }
  std::error_code removeTree(const std::string& path) override {
    step();
    return FakeFileOps::removeTree(path);
  }

 private:
  void step() {
    if (++calls == stopAt) ::raise(SIGKILL);
  }
};

// A run killed at each file operation of its publishing in turn, on one device and with
// every rename between folders refused as across devices, then a fresh run on that data
// root: the model stands whole or not at all (with the adopted lists it reused still
// there), every output is published whole under its final name or kept and named once,
// "kFoldTemp" is one run's whole, no final name holds an empty or cut file, and once
// the fresh run has written there no temporary name is left in any target folder but a
// whole copy of the model stopped just before its rename.
TEST(PrivateModelFolder, ARunKilledAtAnyInstantOfPublishingLosesNothing) {
  const std::map<std::string, std::string> model = {{"model files.txt", "Low Files\na_0.bin\n"},
                                                    {"HEADonly_m_Weights.bin", std::string(3000, 'w')},
                                                    {"HEADonly_m_featureList.txt", "[1, 2]\nf1,f2\n"}};
  const std::map<std::string, std::string> oldKFold = {{"converged.txt", "False\n"},
                                                       {"HEADonly_kFoldTemp_Weights.bin", "old weights"},
                                                       {"only_in_the_old.txt", "old"}};
  const std::map<std::string, std::string> newKFold = {{"converged.txt", "True\n"},
                                                       {"HEADonly_kFoldTemp_Weights.bin", std::string(2000, 'k')},
                                                       {"HEADonly_kFoldTemp_featureList.txt", "[1]\nf1\n"}};
  // Private path below the run folder -> final path below the data root, and the bytes.
  struct Output {
    std::string privatePath, finalPath, bytes;
  };
  const std::vector<Output> outputs = {
      {"data/statistic/stat_1.csv", "stat/stat_1_2.csv", std::string(5000, 's')},
      {"data/classificationOutput/classifications_a_0.csv", "out/classifications_a_0.csv", "0,0.25\n1,0.75\n"},
      {"data/classificationOutput/classifications_temp_0_1.csv", "out/classifications_temp_0_1.csv", "0,0.5\n"},
      {"data/diagnosticData/m/HEADonly_m_LowMeans.csv", "diag/m/HEADonly_m_LowMeans.csv", "d,1\n"},
  };
  const std::string adoptedList = "[7]\nf7\n";
  for (const bool acrossDevices : {false, true}) {
    for (const bool adopted : {false, true}) {
      int completedAt = 0;
      for (int n = 1; completedAt == 0 && n < 400; ++n) {
        SCOPED_TRACE(std::string(acrossDevices ? "across devices" : "one device") + (adopted ? ", adopted lists" : "") +
                     ", stopped at operation " + std::to_string(n));
        testing::TempFolder t;
        const std::string models = t.dir() + "models/";
        ParamDict d;
        setPublishingFolders(d, t.dir());
        d.set("rootDir", t.dir());
        t.write("stat/stat_1.csv", "another run's");
        for (const auto& [f, b] : oldKFold) t.write("models/kFoldTemp/" + f, b);
        if (adopted) t.write("models/m/HEADonly_m_featureList.txt", adoptedList);
        fs::create_directories(t.dir() + "out");
        fs::create_directories(t.dir() + "diag");

        Spawned child = spawn([&] {
          StoppingFileOps ops;
          ops.refuseAcrossFolders = acrossDevices;
          PrivateModelFolder p(models, "m");
          ParamDict r(d);
          p.redirect(r);
          if (adopted) p.adoptFeatureLists();
          const std::string root = p.shown(r.getString("rootDir")), run = root.substr(0, root.size() - 5);
          for (const auto& [f, b] : model) t.write(p.shown(p.folder()).substr(t.dir().size()) + f, b);
          for (const auto& [f, b] : newKFold) t.write(p.shown(p.modelsDir()).substr(t.dir().size()) + "kFoldTemp/" + f, b);
          for (const Output& o : outputs) t.write(run.substr(t.dir().size()) + o.privatePath, o.bytes);
          t.write(run.substr(t.dir().size()) + "data/tempPreprocessedFiles/a_0.bin", "a training copy");
          ops.calls = 0;
          ops.stopAt = n;
          const std::string e = p.publish(true);
          return e.empty() && p.unpublished().empty() ? 0 : 3;
        });
        const int status = child.wait();
        if (status == 0) completedAt = n;
        else ASSERT_EQ(status, 101) << "the run failed where it was not stopped";

        // The fresh run's clean-up.
        StoppingFileOps unstopped;
        auto fresh = std::make_unique<PrivateModelFolder>(models, "fresh");
        const auto finals = [&] {
          std::map<std::string, std::string> f;
          for (const char* dir : {"stat", "out", "diag"})
            for (const auto& [rel, b] : filesBelow(t.dir() + dir)) f[std::string(dir) + "/" + rel] = b;
          return f;
        }();
        std::map<std::string, std::string> kept;  // below the kept folder -> bytes
        std::string keptFolder;
        for (const auto& e : fs::directory_iterator(models + "trainingTemp")) {
          if (e.path().extension() != ".kept") continue;
          EXPECT_TRUE(keptFolder.empty()) << "two kept folders";
          keptFolder = e.path().string() + "/";
          kept = filesBelow(keptFolder);
        }
        const bool modelStands = fs::exists(models + "m/model files.txt");
        if (modelStands) {
          EXPECT_EQ(filesBelow(models + "m"), model);
        } else if (adopted) {
          EXPECT_EQ(filesBelow(models + "m"), (std::map<std::string, std::string>{{"HEADonly_m_featureList.txt", adoptedList}}));
        } else {
          EXPECT_FALSE(fs::exists(models + "m"));
        }
        // Under the final names: whole files only, of this run or there before.
        for (const auto& [path, bytes] : finals) {
          if (path.find(".tmp") != std::string::npos) continue;  // goes with the next run that writes there
          bool known = path == "stat/stat_1.csv" && bytes == "another run's";
          for (const Output& o : outputs) known |= path == o.finalPath && bytes == o.bytes;
          EXPECT_TRUE(known) << path << " holds " << bytes.size() << " bytes";
        }
        const auto kFold = filesBelow(models + "kFoldTemp");
        std::map<std::string, std::string> keptKFold;
        for (const auto& [rel, b] : kept)
          if (rel.rfind("models/kFoldTemp/", 0) == 0) keptKFold[rel.substr(17)] = b;
        if (!modelStands) {
          EXPECT_TRUE(kept.empty());
          EXPECT_EQ(kFold, oldKFold);
          for (const Output& o : outputs) EXPECT_FALSE(finals.count(o.finalPath)) << o.finalPath;
        } else {
          for (const Output& o : outputs) {
            const bool published = finals.count(o.finalPath) > 0, isKept = kept.count(o.privatePath) > 0;
            EXPECT_TRUE(published != isKept) << o.privatePath << (published ? " published and kept" : " lost");
            if (isKept) {
              EXPECT_EQ(kept.at(o.privatePath), o.bytes);
            }
          }
          EXPECT_TRUE(kFold == newKFold || (kFold == oldKFold && keptKFold == newKFold)) << kFold.size();
          // Only the outputs not published are kept.
          for (const auto& [rel, b] : kept) {
            bool described = rel.rfind("models/kFoldTemp/", 0) == 0;
            for (const Output& o : outputs) described |= rel == o.privatePath;
            EXPECT_TRUE(described) << rel;
          }
        }
        // Named once, with its size.
        const auto& lines = fresh->cleanUpLines();
        if (keptFolder.empty()) {
          EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
          ASSERT_EQ(lines.size(), 1u);
          EXPECT_NE(lines[0].find(keptFolder), std::string::npos) << lines[0];
          EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(\(\d+(\.\d)? (bytes?|KB)\))"))) << lines[0];
        }

        // The fresh run writes to every target folder; then no temporary name is left.
        ParamDict r(d);
        fresh->redirect(r);
        writeFileAtomically(r.getString("statisticDir") + "stat_f.csv", "f");
        writeFileAtomically(r.getString("classificationDir") + "classifications_f.csv", "f");
        fs::create_directories(r.getString("diagDir") + "m");
        writeFileAtomically(r.getString("diagDir") + "m/HEADonly_m_HighMeans.csv", "f");
        fill(*fresh);
        ASSERT_EQ(fresh->publish(true), "");
        fresh.reset();
        // Stopped between its lock's removal and the rename that names it, the model's copy
        // on its way to the other disk stays beside, whole and its user's alone: without its
        // lock, no clean-up can tell it for a dead run's.
        std::string unlockedCopy;
        for (const auto& e : fs::directory_iterator(models))
          if (e.path().filename().string().rfind("m.tmp", 0) == 0) unlockedCopy = e.path().filename().string();
        if (!unlockedCopy.empty()) {
          EXPECT_TRUE(acrossDevices && !modelStands);
          EXPECT_EQ(filesBelow(models + unlockedCopy), model);
          EXPECT_EQ(fs::status(models + unlockedCopy).permissions() & fs::perms::all, fs::perms::owner_all);
        }
        for (const char* dir : {"stat", "out", "diag", "models"}) {
          for (const auto& [rel, b] : filesBelow(t.dir() + dir)) {
            if (rel.rfind("trainingTemp/", 0) == 0 || (!unlockedCopy.empty() && rel.rfind(unlockedCopy + "/", 0) == 0)) continue;
            EXPECT_EQ(rel.find(".tmp"), std::string::npos) << dir << "/" << rel;
            EXPECT_FALSE(b.empty()) << dir << "/" << rel;
          }
          for (const auto& e : fs::directory_iterator(t.dir() + dir)) {
            if (e.path().filename() == unlockedCopy) continue;
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
          }
        }
        EXPECT_EQ(filesBelow(models + "kFoldTemp"), (std::map<std::string, std::string>{{"converged.txt", "True\n"}}));
        if (fs::exists(models + "trainingTemp")) {
          for (const auto& e : fs::directory_iterator(models + "trainingTemp"))
            EXPECT_EQ(e.path().extension(), ".kept") << e.path();
        }
        // Once the model stands, the adopted lists play no part: the rest is the plain series.
        if (adopted && modelStands && completedAt == 0) completedAt = n;
      }
      EXPECT_GT(completedAt, 3) << "publishing was never stopped";
    }
  }
}

// The kept name refused (a full device may refuse the longer name): the line says where
// the output really lies, and no later clean-up removes it; one that can rename it keeps
// it then and says so once.
TEST(PrivateModelFolder, AKeptFolderThatCannotTakeItsNameIsStillNeverRemoved) {
  class RefusingKept : public testing::FakeFileOps {
   public:
    bool refuse = true;
    std::error_code rename(const std::string& from, const std::string& to) override {
      if (refuse && to.size() > 5 && to.compare(to.size() - 5, 5, ".kept") == 0)
        return std::make_error_code(std::errc::no_space_on_device);
      return FakeFileOps::rename(from, to);
    }
  };
  testing::TempFolder t;
  const std::string models = t.dir() + "models/";
  RefusingKept ops;
  ops.unwritable = {t.dir() + "stat/"};
  ParamDict d;
  setPublishingFolders(d, t.dir());
  const std::string statBytes(3000, 's');
  std::vector<std::string> lines;
  {
    PrivateModelFolder p(models, "m");
    ParamDict r(d);
    p.redirect(r);
    writeFileAtomically(r.getString("statisticDir") + "stat_1.csv", statBytes);
    fill(p);
    ASSERT_EQ(p.publish(), "");
    lines = p.unpublished();
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find(".kept/"), lines[0].rfind(".kept/")) << lines[0];  // named once, as the name it could not take
  EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << lines[0];
  const size_t in = lines[0].find("it is kept in \"") + 15;
  const std::string where = lines[0].substr(in, lines[0].find('"', in) - in);
  EXPECT_EQ(where.find(".kept"), std::string::npos) << where;
  EXPECT_EQ(readFileText(where), statBytes);
  // The next runs' clean-ups: still refused, it stays; then kept and said once.
  for (const bool refused : {true, false}) {
    ops.refuse = refused;
    std::vector<std::string> said;
    { PrivateModelFolder next(models, "n"); said = next.cleanUpLines(); }
    ASSERT_EQ(said.size(), 1u);
    if (refused) {
      EXPECT_EQ(readFileText(where), statBytes);
      EXPECT_NE(said[0].find("could not be made"), std::string::npos) << said[0];
    } else {
      EXPECT_FALSE(fs::exists(where));
      const size_t keptAt = said[0].find(".kept/\"");
      ASSERT_NE(keptAt, std::string::npos) << said[0];
      const size_t open = said[0].rfind('"', keptAt);
      const std::string kept = said[0].substr(open + 1, keptAt + 6 - open - 1);
      EXPECT_EQ(filesBelow(kept), (std::map<std::string, std::string>{{"data/statistic/stat_1.csv", statBytes}}));
    }
  }
  std::vector<std::string> again;
  { PrivateModelFolder last(models, "o"); again = last.cleanUpLines(); }
  EXPECT_TRUE(again.empty());
}

// The common folder's lock refused by the system: its reason, not a folder said missing.
TEST(PrivateModelFolder, ACommonFolderThatCannotBeLockedIsNamedWithTheSystemsReason) {
  testing::TempFolder t;
  const std::string models = t.dir() + "models/";
  fs::create_directories(models + "trainingTemp");
  ::chmod((models + "trainingTemp").c_str(), 0);
  Spawned child = spawn([&] {
    // Root opens any folder: the check runs as a user without rights to it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 77;
    try {
      PrivateModelFolder p(models, "m");
    } catch (const std::exception& e) {
      const std::string what = e.what();
      std::fprintf(stderr, "%s\n", what.c_str());
      return what.find("Permission denied") != std::string::npos && what.find("No such file") == std::string::npos ? 0 : 2;
    }
    return 3;
  });
  const int status = child.wait();
  ::chmod((models + "trainingTemp").c_str(), 0755);
  if (status == 77) GTEST_SKIP() << "no other user to run as";
  EXPECT_EQ(status, 0);
}

// Runs publishing the k-fold model together leave one run's k-fold model whole, never a
// mix of two, and none of them reports a failure.
TEST(PrivateModelFolder, RunsPublishingTheKFoldModelTogetherLeaveOneWhole) {
  testing::TempFolder t;
  const std::string models = t.dir() + "models/";
  constexpr int kProcs = 4, kRounds = 40, kFiles = 12;
  std::vector<Spawned> kids;
  for (int i = 0; i < kProcs; ++i)
    kids.push_back(spawn([&, i] {
      const std::string name = "m" + std::to_string(i);
      for (int r = 0; r < kRounds; ++r) {
        PrivateModelFolder p(models, name);
        fs::create_directories(p.folder());
        writeFileAtomically(p.folder() + "model files.txt", "Low Files\n");
        fs::create_directories(p.modelsDir() + "kFoldTemp");
        for (int f = 0; f < kFiles; ++f)
          writeFileAtomically(p.modelsDir() + "kFoldTemp/f" + std::to_string(f) + ".bin", name + " round " + std::to_string(r));
        if (!p.publish().empty() || !p.unpublished().empty()) return 2;
        std::error_code ec;
        fs::remove_all(models + name, ec);
      }
      return 0;
    }));
  for (auto& k : kids) EXPECT_EQ(k.wait(), 0);
  std::set<std::string> names, contents;
  for (const auto& e : fs::directory_iterator(models + "kFoldTemp")) {
    names.insert(e.path().filename().string());
    contents.insert(readFileText(e.path().string()));
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(contents.size(), 1u);
  EXPECT_NE(contents.begin()->find(" round " + std::to_string(kRounds - 1)), std::string::npos) << *contents.begin();
  EXPECT_FALSE(fs::exists(models + "trainingTemp"));
}

// "kFoldTemp" where it cannot be renamed (an overlay's lower layer), its replacement file
// by file refused at one rename or one removal, once or from then on, with and without
// k-fold asked for: after the run and after the next run's clean-up it holds one run's
// k-fold model file for file, and the run says what became of it.
TEST(PrivateModelFolder, AKFoldReplacementFailingPartWayLeavesOneRunsWholeModel) {
  using Call = testing::FailingFileOps::Call;
  const std::map<std::string, std::string> oldKFold = {{"converged.txt", "False\n"},
                                                       {"HEADonly_kFoldTemp_Weights.bin", "old weights"},
                                                       {"only_in_the_old.txt", "old"}};
  const std::map<std::string, std::string> newKFold = {{"converged.txt", "True\n"},
                                                       {"HEADonly_kFoldTemp_Weights.bin", "new weights"},
                                                       {"HEADonly_kFoldTemp_featureList.txt", "[1]\nf1\n"}};
  for (const Call call : {Call::rename, Call::unlink}) {
    for (const bool forGood : {false, true}) {
      for (const bool asked : {true, false}) {
        bool reached = true;
        for (int n = 1; reached; ++n) {
          SCOPED_TRACE(std::string(call == Call::rename ? "rename " : "removal ") + std::to_string(n) +
                       (forGood ? " and every later one" : " once") + (asked ? ", k-fold asked for" : ""));
          testing::TempFolder t;
          const std::string models = t.dir() + "models/", kFold = models + "kFoldTemp";
          for (const auto& [f, b] : oldKFold) t.write("models/kFoldTemp/" + f, b);
          auto unrenamable = [&](testing::FailingFileOps& ops) {
            ops.rules.push_back({Call::exchange, [&](const std::string& p) { return p == kFold; }, 1, true,
                                 std::errc::cross_device_link});
          };
          std::vector<std::string> told;
          {
            testing::FailingFileOps ops;
            unrenamable(ops);
            auto inKFold = [&](const std::string& p) { return p.rfind(kFold + "/", 0) == 0; };
            ops.rules.push_back({call, inKFold, n, forGood, std::errc::permission_denied});
            if (call == Call::unlink) ops.rules.push_back({Call::removeTree, inKFold, n, forGood, std::errc::permission_denied});
            PrivateModelFolder p(models, "m");
            fill(p);
            for (const auto& [f, b] : newKFold) writeFileAtomically(p.modelsDir() + "kFoldTemp/" + f, b);
            ASSERT_EQ(p.publish(asked), "");
            reached = ops.failures > 1;  // beyond the refused swap
            for (const auto* lines : {&p.unpublished(), &p.notes()})
              for (const auto& l : *lines)
                if (l.find(kFold) != std::string::npos) told.push_back(l);
          }
          const auto afterRun = filesBelow(kFold);
          if (!reached) {
            EXPECT_EQ(afterRun, newKFold);
            EXPECT_TRUE(told.empty()) << told.front();
            break;
          }
          if (!forGood) {
            EXPECT_TRUE(afterRun == oldKFold || afterRun == newKFold) << ::testing::PrintToString(afterRun);
          }
          // Replaced after all (tried once more): nothing to say.
          ASSERT_EQ(told.size(), afterRun == newKFold ? 0u : 1u) << ::testing::PrintToString(told);
          const std::string line = told.empty() ? std::string() : told[0];
          if (afterRun == newKFold) {
          } else if (afterRun == oldKFold) {
            EXPECT_NE(line.find("Permission denied"), std::string::npos) << line;
            if (asked) {
              EXPECT_EQ(filesBelow(quotedAfter(line, "it is kept in ")), newKFold) << line;
            } else {
              EXPECT_NE(line.find("was left as it was"), std::string::npos) << line;
            }
          } else {
            // Not as it was: the line says so and names the run's whole model it is finished from.
            EXPECT_EQ(line.find("left as it was"), std::string::npos) << line;
            EXPECT_NE(line.find("could not be replaced whole"), std::string::npos) << line;
            EXPECT_EQ(filesBelow(quotedAfter(line, "replacing it from ")), newKFold) << line;
          }
          // The next run's clean-up, on the same file system.
          {
            testing::FailingFileOps ops;
            unrenamable(ops);
            PrivateModelFolder next(models, "n");
          }
          const auto afterCleanUp = filesBelow(kFold);
          EXPECT_TRUE(afterCleanUp == oldKFold || afterCleanUp == newKFold) << ::testing::PrintToString(afterCleanUp);
          if (afterRun != oldKFold) {
            EXPECT_EQ(afterCleanUp, newKFold);
          }
          if (asked && afterRun == oldKFold) {
            EXPECT_EQ(filesBelow(quotedAfter(line, "it is kept in ")), newKFold) << line;
          }
        }
      }
    }
  }
}
// A folder flush that fails after each rename of publishing in turn (on one device and
// across devices, with and without an output kept): the name was taken, so the line says
// so and the run goes on; every file a line names as published or kept lies whole where
// it says, after the run and after the next run's clean-up, and every output is published
// or kept.
TEST(PrivateModelFolder, AFolderFlushFailingAfterARenameIsToldAndTheRestPublished) {
  const std::map<std::string, std::string> model = {{"model files.txt", "Low Files\na_0.bin\n"},
                                                    {"HEADonly_m_Weights.bin", "weights"}};
  const std::map<std::string, std::string> newKFold = {{"converged.txt", "True\n"}, {"w.bin", "k"}};
  struct Output {
    std::string privatePath, finalPath, bytes;
  };
  const std::vector<Output> outputs = {
      {"data/statistic/stat_1.csv", "stat/stat_1_2.csv", "statistic"},
      {"data/classificationOutput/classifications_a_0.csv", "out/classifications_a_0.csv", "0,0.25\n"},
      {"data/diagnosticData/m/HEADonly_m_LowMeans.csv", "diag/m/HEADonly_m_LowMeans.csv", "d,1\n"},
  };
  for (const bool acrossDevices : {false, true}) {
    for (const bool statKept : {false, true}) {
      bool reached = true;
      for (int n = 1; reached; ++n) {
        SCOPED_TRACE(std::string(acrossDevices ? "across devices" : "one device") + (statKept ? ", statistic kept" : "") +
                     ", flush after rename " + std::to_string(n));
        testing::TempFolder t;
        const std::string models = t.dir() + "models/";
        ParamDict d;
        setPublishingFolders(d, t.dir());
        t.write("stat/stat_1.csv", "another run's");
        t.write("models/kFoldTemp/converged.txt", "False\n");
        std::string error, failedAt, run;
        std::vector<std::string> lines;
        {
          testing::FailingFileOps ops;
          ops.refuseAcrossFolders = acrossDevices;
          if (statKept) ops.unwritable = {t.dir() + "stat/"};
          PrivateModelFolder p(models, "m");
          ParamDict r(d);
          p.redirect(r);
          const std::string root = p.shown(r.getString("rootDir"));
          run = root.substr(0, root.size() - 5);
          for (const auto& [f, b] : model) t.write(p.shown(p.folder()).substr(t.dir().size()) + f, b);
          for (const auto& [f, b] : newKFold) t.write(p.shown(p.modelsDir()).substr(t.dir().size()) + "kFoldTemp/" + f, b);
          for (const Output& o : outputs) t.write(run.substr(t.dir().size()) + o.privatePath, o.bytes);
          ops.renames = 0;
          ops.failFlushAfterRename = n;
          error = p.publish(true);
          reached = n <= ops.renames;
          // A rename in the private folder, by whatever path the run reaches it, is the run's own.
          const std::string inside = p.modelsDir().substr(0, p.modelsDir().size() - std::string("models/").size());
          failedAt = ops.unflushedRename.rfind(inside, 0) == 0 ? run + ops.unflushedRename.substr(inside.size())
                                                               : ops.unflushedRename;
          for (const auto* told : {&p.unpublished(), &p.notFlushed(), &p.notes()}) lines.insert(lines.end(), told->begin(), told->end());
        }
        const std::string all = ::testing::PrintToString(lines);
        for (const bool cleanedUp : {false, true}) {
          SCOPED_TRACE(cleanedUp ? "after the next run's clean-up" : "after the run");
          std::string keptLater;  // where the clean-up kept what the run left under its name
          if (cleanedUp) {
            PrivateModelFolder next(models, "n");
            for (const auto& l : next.cleanUpLines()) keptLater = quotedAfter(l, "is kept in ");
            EXPECT_LE(next.cleanUpLines().size(), keptLater.empty() ? 0u : 1u) << next.cleanUpLines().front();
          }
          if (!error.empty()) {
            // The record could not be made durable: nothing moved, nothing kept.
            EXPECT_TRUE(lines.empty()) << all;
            EXPECT_FALSE(fs::exists(models + "m"));
            EXPECT_FALSE(fs::exists(models + "trainingTemp"));
            for (const Output& o : outputs) EXPECT_FALSE(fs::exists(t.dir() + o.finalPath)) << o.finalPath;
            continue;
          }
          EXPECT_EQ(filesBelow(models + "m"), model);
          // Replaced, or (its marker not on the device) left as it was and the new one kept.
          if (filesBelow(models + "kFoldTemp") != newKFold) {
            EXPECT_EQ(filesBelow(models + "kFoldTemp"), (std::map<std::string, std::string>{{"converged.txt", "False\n"}}));
            std::string keptAt;
            for (const auto& l : lines)
              if (l.find("Cannot publish the k-fold model") == 0) keptAt = quotedAfter(l, "it is kept in ");
            EXPECT_EQ(filesBelow(keptAt), newKFold) << all;
          }
          for (const Output& o : outputs) {
            std::string keptAt;
            for (const auto& l : lines)
              if (l.find("to \"" + t.dir() + o.finalPath.substr(0, o.finalPath.find('/') + 1)) != std::string::npos)
                keptAt = quotedAfter(l, "it is kept in ");
            if (!keptLater.empty() && keptAt.rfind(run, 0) == 0) keptAt = keptLater + keptAt.substr(run.size());
            const bool published = fs::exists(t.dir() + o.finalPath);
            EXPECT_TRUE(published != !keptAt.empty()) << o.privatePath << "\n" << all;
            if (published) {
              EXPECT_EQ(readFileText(t.dir() + o.finalPath), o.bytes);
            } else if (!keptAt.empty()) {
              EXPECT_EQ(readFileText(keptAt), o.bytes) << keptAt;
            }
          }
          // Each name a line gives as taken stands.
          int unflushed = 0;
          for (const auto& l : lines) {
            if (l.find("could not be flushed") == std::string::npos) continue;
            ++unflushed;
            const std::string named = l.substr(l.find('"') + 1, l.find('"', l.find('"') + 1) - l.find('"') - 1);
            EXPECT_TRUE(fs::exists(named)) << l;
          }
          if (!failedAt.empty() && failedAt.rfind(run, 0) != 0) {
            EXPECT_EQ(unflushed, 1) << failedAt << "\n" << all;
          }
        }
        if (!reached) {
          EXPECT_EQ(error, "");
          EXPECT_EQ(lines.size(), statKept ? 1u : 0u) << all;
        }
      }
    }
  }
}
// A k-fold model that cannot replace "kFoldTemp" is told with what fits the reason: the
// owner and mode and "make it writable" for a refusal, free space for a full device, the
// device for an input/output error.
TEST(PrivateModelFolder, AKFoldModelThatCannotReplaceKFoldTempSaysWhatFitsTheReason) {
  using Call = testing::FailingFileOps::Call;
  const struct {
    std::errc error;
    const char* advice;
  } cases[] = {
      {std::errc::permission_denied, "make it writable for this user, or remove it"},
      {std::errc::operation_not_permitted, "make it writable for this user, or remove it"},
      {std::errc::no_space_on_device, "free space on its device"},
      {std::errc::io_error, "check the device"},
      {std::errc::read_only_file_system, "mounted read-only"},
  };
  for (const auto& c : cases) {
    const std::string reason = std::make_error_code(c.error).message();
    SCOPED_TRACE(reason);
    testing::TempFolder t;
    const std::string models = t.dir() + "models/", kFold = models + "kFoldTemp";
    t.write("models/kFoldTemp/converged.txt", "False\n");
    testing::FailingFileOps ops;
    ops.rules.push_back({Call::exchange, [&](const std::string& p) { return p == kFold; }, 1, true,
                         std::errc::cross_device_link});
    ops.rules.push_back({Call::rename, [&](const std::string& p) { return p.rfind(kFold + "/", 0) == 0; }, 1, false, c.error});
    PrivateModelFolder p(models, "m");
    fill(p);
    ASSERT_EQ(p.publish(true), "");
    ASSERT_EQ(p.unpublished().size(), 1u);
    const std::string& line = p.unpublished()[0];
    EXPECT_NE(line.find(inQuotes(kFold) + ": " + reason), std::string::npos) << line;
    EXPECT_NE(line.find(c.advice), std::string::npos) << line;
    const bool refused = c.error == std::errc::permission_denied || c.error == std::errc::operation_not_permitted;
    EXPECT_EQ(line.find("make it writable") != std::string::npos, refused) << line;
    EXPECT_EQ(line.find("belongs to") != std::string::npos, refused) << line;
    EXPECT_EQ(readFileText(kFold + "/converged.txt"), "False\n");
  }
}
#endif


#ifndef _WIN32
// The lock under which "kFoldTemp" is read cannot be taken (a stand-in fails the first
// take): its lists are not read at all. Without k-fold validation the model's own lists
// are adopted, one note says why the k-fold ones were not, and the model is published;
// with it the run is refused, naming the lock and the system's reason.
TEST(PrivateModelFolder, AKFoldLockNotTakenLeavesKFoldTempsListsUnread) {
  using Call = testing::FailingFileOps::Call;
  for (const bool kFoldAsked : {false, true}) {
    SCOPED_TRACE(kFoldAsked ? "k-fold asked" : "no k-fold");
    testing::TempFolder t;
    const std::string models = t.dir() + "models/", lock = models + "trainingTemp/kfoldtemp.lock";
    t.write("models/m/HEADonly_m_featureList.txt", "[1]\nf1\n");
    t.write("models/kFoldTemp/HEADonly_kFoldTemp_featureList.txt", "[2]\nf2\n");
    testing::FailingFileOps ops;
    ops.rules.push_back({Call::lockFile, [&](const std::string& path) { return path == lock; }, 1, false, std::errc::io_error});
    PrivateModelFolder p(models, "m");
    std::string refused;
    try {
      p.adoptFeatureLists(kFoldAsked);
    } catch (const std::runtime_error& e) {
      refused = e.what();
    }
    EXPECT_EQ(ops.failures.load(), 1);
    EXPECT_FALSE(fs::exists(p.modelsDir() + "kFoldTemp"));
    if (kFoldAsked) {
      EXPECT_NE(refused.find(inQuotes(lock)), std::string::npos) << refused;
      EXPECT_NE(refused.find("Input/output error"), std::string::npos) << refused;
      EXPECT_NE(refused.find(inQuotes(models + "kFoldTemp/")), std::string::npos) << refused;
      continue;
    }
    EXPECT_EQ(refused, "");
    EXPECT_EQ(readFileText(p.folder() + "HEADonly_m_featureList.txt"), "[1]\nf1\n");
    ASSERT_EQ(p.notes().size(), 1u);
    for (const std::string& part : {std::string("were not adopted"), inQuotes(lock), std::string("Input/output error")})
      EXPECT_NE(p.notes()[0].find(part), std::string::npos) << part << " in " << p.notes()[0];
    writeFileAtomically(p.folder() + "model files.txt", "Low Files\n");
    EXPECT_EQ(p.publish(false), "");
    EXPECT_EQ(p.notes().size(), 1u);
    EXPECT_TRUE(p.unpublished().empty());
    EXPECT_EQ(readFileText(models + "m/model files.txt"), "Low Files\n");
    EXPECT_EQ(readFileText(models + "kFoldTemp/HEADonly_kFoldTemp_featureList.txt"), "[2]\nf2\n");
  }
}

// Another member of the group plants, where "kFoldTemp"'s feature list is read, a link to
// a file only the victim may read (or "kFoldTemp" itself as a link to the victim's folder,
// or a pipe under the list's name): the victim's run reads nothing through it, so nothing
// of that file reaches the shared data root. Without k-fold validation it says so once
// and publishes; with it the run is refused, naming what it found.
TEST(PrivateModelFolder, AFeatureListPlantedAsALinkByAnotherMemberIsNeverAdopted) {
  using namespace testing;
  if (!canSwitchUsers()) GTEST_SKIP() << "acting as two users needs root";
  enum class Plant { listLink, folderLink, pipe };
  const struct Case {
    const char* name;
    Plant plant;
    bool kFoldAsked;
  } cases[] = {
      {"a link as the list, no k-fold", Plant::listLink, false},
      {"a link as the list, k-fold", Plant::listLink, true},
      {"kFoldTemp a link, no k-fold", Plant::folderLink, false},
      {"kFoldTemp a link, k-fold", Plant::folderLink, true},
      {"a pipe as the list, no k-fold", Plant::pipe, false},
      {"a pipe as the list, k-fold", Plant::pipe, true},
  };
  const std::string secret = "only the victim may read this\n", listName = "HEADonly_kFoldTemp_featureList.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder t;
    ::chmod(t.dir().c_str(), 0755);
    const std::string root = t.dir() + "root/", models = root + "models/", home = t.dir() + "home/";
    fs::create_directories(models);
    fs::create_directories(home + "private");
    writeFileAtomically(home + "private/" + listName, secret);
    ::chmod((home + "private/" + listName).c_str(), 0600);
    ::chmod(home.c_str(), 0700);
    giveTo(home, kVictim);
    shareWithGroup(root, kVictim);
    const std::string kFold = models + "kFoldTemp", list = kFold + "/" + listName;
    ASSERT_EQ(runAs(kOtherMember,
                    [&] {
                      std::error_code ec;
                      if (c.plant == Plant::folderLink) {
                        fs::create_directory_symlink(home + "private", kFold, ec);
                        return ec ? 1 : 0;
                      }
                      if (!fs::create_directory(kFold, ec)) return 2;
                      if (c.plant == Plant::pipe) return ::mkfifo(list.c_str(), 0666) == 0 ? 0 : 3;
                      fs::create_symlink(home + "private/" + listName, list, ec);
                      return ec ? 4 : 0;
                    }),
              0);
    const std::string report = home + "report.txt";
    ASSERT_EQ(runAs(kVictim,
                    [&] {
                      std::string text;
                      try {
                        PrivateModelFolder p(models, "m");
                        try {
                          p.adoptFeatureLists(c.kFoldAsked);
                          fs::create_directories(p.folder());
                          writeFileAtomically(p.folder() + "model files.txt", "Low Files\n");
                          text += "published: " + p.publish(c.kFoldAsked) + "\n";
                        } catch (const std::exception& e) {
                          text += std::string("refused: ") + e.what() + "\n";
                        }
                        for (const auto& n : p.notes()) text += "note: " + n + "\n";
                      } catch (const std::exception& e) {
                        text += std::string("failed: ") + e.what() + "\n";
                      }
                      writeFileAtomically(report, text);
                      return 0;
                    }),
              0);
    const std::string text = readFileText(report);
    for (const auto& [f, bytes] : filesBelow(root)) EXPECT_EQ(bytes.find(secret), std::string::npos) << f;
    const std::string found = c.plant == Plant::folderLink ? kFold : list;
    // The folder by the hold rule, the list as a regular file only.
    const std::string what = c.plant == Plant::pipe         ? " is not a regular file"
                             : c.plant == Plant::folderLink ? " is a link that another user"
                                                            : " is a link, which is not followed";
    EXPECT_NE(text.find(inQuotes(found) + what), std::string::npos) << text;
    if (c.kFoldAsked) {
      EXPECT_EQ(text.rfind("refused: ", 0), 0u) << text;
      EXPECT_FALSE(fs::exists(models + "m"));
    } else {
      EXPECT_EQ(text.rfind("published: \n", 0), 0u) << text;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
      EXPECT_NE(text.find("were not adopted"), std::string::npos) << text;
      EXPECT_EQ(readFileText(models + "m/model files.txt"), "Low Files\n");
    }
    // The plant stays as it was, and so does the victim's file.
    EXPECT_EQ(fs::symlink_status(found).type(),
              c.plant == Plant::pipe ? fs::file_type::fifo : fs::file_type::symlink);
    EXPECT_EQ(readFileText(home + "private/" + listName), secret);
    EXPECT_EQ(filesBelow(home + "private").size(), 1u);
  }
}

std::string withoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The outputs a redirected run writes, by their place under its data folder.
const std::map<std::string, std::string> kOutputs = {
    {"statistic/stat_1.csv", "s1\n"},
    {"statistic/stat_2.csv", "s2\n"},
    {"classificationOutput/classifications_a_0.csv", "o\n"},
    {"classificationOutput/classDir/classifications_b_1.csv", "c1\n"},
    {"classificationOutput/classDir/classifications_c_1.csv", "c2\n"},
    {"diagnosticData/m/HEADonly_m_LowMeans.csv", "d1\n"},
    {"diagnosticData/m/HEADCHU_m_LowMeans.csv", "d2\n"},
};
// The outputs above, written where the run's redirected settings put them.
void writeOutputs(const ParamDict& r) {
  for (const auto& [below, bytes] : kOutputs) {
    fs::create_directories(fs::path(r.getString("rootDir") + below).parent_path());
    writeFileAtomically(r.getString("rootDir") + below, bytes);
  }
}
// Where each of them is published in a data root `root` with setPublishingFolders()
// (statistic files under their own names in an empty folder).
std::string publishedPlace(const std::string& root, const std::string& below) {
  for (const auto& [sub, to] : {std::pair{"statistic/", "stat/"}, std::pair{"classificationOutput/", "out/"},
                                std::pair{"diagnosticData/", "diag/"}})
    if (below.rfind(sub, 0) == 0) return root + to + below.substr(std::string(sub).size());
  return {};
}

// A listing that fails while publishing (a folder read part-way, or one that cannot be
// opened): that folder's files are that output's failure, named with the system's reason;
// none of them is published, all stay together where the line says (and that place is
// there); every other output is published.
TEST(PrivateModelFolder, AListingErrorWhilePublishingKeepsThatFoldersFilesWhereTheLineSays) {
  using Call = testing::FailingFileOps::Call;
  const struct Case {
    const char* name;
    std::string folder;  // below the data folder
    std::errc error;
    const char* what;
  } cases[] = {
      {"the statistic folder", "statistic/", std::errc::io_error, "the statistic files"},
      {"a validation output folder", "classificationOutput/classDir/", std::errc::permission_denied,
       "the validation outputs"},
      {"a diagnostic folder", "diagnosticData/m/", std::errc::io_error, "the diagnostic files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder t;
    const std::string models = t.dir() + "models/";
    ParamDict d;
    setPublishingFolders(d, t.dir());
    for (const char* dir : {"stat", "out", "diag"}) fs::create_directories(t.dir() + dir);  // made up front
    testing::FailingFileOps ops;
    const std::string failing = "/data/" + c.folder;
    ops.rules.push_back({Call::listFolder,
                         [&](const std::string& path) {
                           return path.size() >= failing.size() &&
                                  path.compare(path.size() - failing.size(), failing.size(), failing) == 0;
                         },
                         1, false, c.error});
    std::vector<std::string> unpublished;
    std::map<std::string, std::string> where;
    {
      PrivateModelFolder p(models, "m");
      ParamDict r(d);
      p.redirect(r);
      writeOutputs(r);
      fill(p);
      ASSERT_EQ(p.publish(), "");
      unpublished = p.unpublished();
      for (const auto& [below, bytes] : kOutputs) where[below] = p.publishedPath(r.getString("rootDir") + below);
    }
    EXPECT_EQ(ops.failures.load(), 1);
    EXPECT_TRUE(fs::exists(models + "m/model files.txt"));
    ASSERT_EQ(unpublished.size(), 1u) << ::testing::PrintToString(unpublished);
    const std::string& line = unpublished[0];
    EXPECT_NE(line.find(std::string("Cannot publish ") + c.what), std::string::npos) << line;
    EXPECT_NE(line.find(std::make_error_code(c.error).message()), std::string::npos) << line;
    const std::string kept = quotedAfter(line, "they are kept in ");
    ASSERT_FALSE(kept.empty()) << line;
    EXPECT_TRUE(fs::is_directory(kept)) << kept;
    for (const auto& [below, bytes] : kOutputs) {
      SCOPED_TRACE(below);
      const std::string target = publishedPlace(t.dir(), below);
      if (below.rfind(c.folder, 0) == 0) {
        // Kept, in the folder the line names, and not published.
        EXPECT_EQ(where[below], kept + "/" + below.substr(c.folder.size()));
        EXPECT_EQ(readFileText(where[below]), bytes);
        EXPECT_FALSE(fs::exists(target));
      } else {
        EXPECT_EQ(where[below], target);
        EXPECT_EQ(readFileText(target), bytes);
      }
    }
    // Out of every clean-up's reach.
    { PrivateModelFolder next(models, "n"); }
    EXPECT_TRUE(fs::is_directory(kept));
  }
}

// The run's "data/statistic" (or a folder of its validation outputs) is put aside and a
// link to someone's folder put in its place after the run wrote its outputs: publishing
// moves nothing of the linked folder, names the link as that output's failure, and
// publishes the rest.
TEST(PrivateModelFolder, AFolderOfTheRunSwappedForALinkMovesNothingBehindIt) {
  const struct Case {
    const char* name;
    std::string folder;  // below the data folder
    const char* what;
  } cases[] = {
      {"data/statistic", "statistic", "the statistic file"},
      {"a validation output folder", "classificationOutput/classDir", "the validation output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder t;
    const std::string models = t.dir() + "models/", theirs = t.dir() + "someone/";
    t.write("someone/stat_9.csv", "theirs 1\n");
    t.write("someone/notes/plan.txt", "theirs 2\n");
    const auto before = filesBelow(theirs);
    ParamDict d;
    setPublishingFolders(d, t.dir());
    for (const char* dir : {"stat", "out", "diag"}) fs::create_directories(t.dir() + dir);  // made up front
    std::vector<std::string> unpublished;
    std::string link;
    {
      PrivateModelFolder p(models, "m");
      ParamDict r(d);
      p.redirect(r);
      writeOutputs(r);
      fill(p);
      link = r.getString("rootDir") + c.folder;
      fs::rename(link, link + ".aside");
      fs::create_directory_symlink(theirs, link);
      ASSERT_EQ(p.publish(), "");
      unpublished = p.unpublished();
    }
    EXPECT_EQ(filesBelow(theirs), before);
    for (const auto& [below, bytes] : kOutputs) {
      SCOPED_TRACE(below);
      const std::string target = publishedPlace(t.dir(), below);
      if (below.rfind(c.folder + "/", 0) == 0) EXPECT_FALSE(fs::exists(target));
      else EXPECT_EQ(readFileText(target), bytes);
    }
    for (const std::string dir : {"stat/", "out/"})
      for (const auto& [f, bytes] : filesBelow(t.dir() + dir)) EXPECT_EQ(bytes.find("theirs"), std::string::npos) << f;
    ASSERT_EQ(unpublished.size(), 1u) << ::testing::PrintToString(unpublished);
    const std::string& line = unpublished[0];
    EXPECT_NE(line.find(std::string("Cannot publish ") + c.what), std::string::npos) << line;
    EXPECT_NE(line.find("is a link, which is not followed"), std::string::npos) << line;
    EXPECT_NE(line.find("nothing behind it was moved"), std::string::npos) << line;
    // The link it names stands where the line says.
    const std::string named = quotedAfter(line, ": ");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(named))) << line;
  }
  // The model's own folder swapped for a link to a finished-looking model: never published.
  testing::TempFolder t;
  const std::string models = t.dir() + "models/";
  t.write("someone/model files.txt", "theirs\n");
  {
    PrivateModelFolder p(models, "m");
    fill(p);
    fs::rename(withoutTrailingSlash(p.folder()), withoutTrailingSlash(p.folder()) + ".aside");
    fs::create_directory_symlink(t.dir() + "someone", withoutTrailingSlash(p.folder()));
    const std::string refused = p.publish();
    EXPECT_NE(refused.find("the folder it was built in is a link, which is not followed"), std::string::npos) << refused;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(models + "m")));
  EXPECT_EQ(readFileText(t.dir() + "someone/model files.txt"), "theirs\n");
}
#endif

}  // namespace
}  // namespace nimbrel
