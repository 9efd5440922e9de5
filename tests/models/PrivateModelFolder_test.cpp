#include "models/PrivateModelFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "config/fileUtil.h"
#include "config/testFolder.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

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
    EXPECT_EQ(p.modelsDir().rfind(models + "trainingTemp/", 0), 0u) << p.modelsDir();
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

// A folder standing already under the tag this run would take (a dead run with this
// process number left it) is never entered: nothing of it reaches the published model.
TEST(PrivateModelFolder, AFolderStandingUnderThisRunsTagIsNotEntered) {
  testing::TempFolder t;
  const std::string models = t.dir() + "models/";
  const auto tag = findRunTag("." + runUniqueTag());
  ASSERT_TRUE(tag);
  // The next few tags of this process, planted with a leftover file each.
  const std::string mine = "tmp" + std::to_string(tag->pid) + "@" + tag->host + "_";
  const std::string last = runUniqueTag();
  const long next = std::stol(last.substr(last.rfind('_') + 1)) + 1;
  for (long n = next; n < next + 8; ++n)
    t.write("models/trainingTemp/" + mine + std::to_string(n) + "/models/m/planted.txt", "old");
  {
    PrivateModelFolder p(models, "m");
    EXPECT_FALSE(fs::exists(p.folder() + "planted.txt"));
    fill(p);
    ASSERT_EQ(p.publish(), "");
  }
  EXPECT_FALSE(fs::exists(models + "m/planted.txt"));
  EXPECT_TRUE(fs::exists(models + "m/model files.txt"));
  for (long n = next; n < next + 8; ++n)
    EXPECT_EQ(readFileText(models + "trainingTemp/" + mine + std::to_string(n) + "/models/m/planted.txt"), "old");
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
  d.set("diagDir", t.dir() + "diag/");
  d.set("classificationDir", t.dir() + "out/");
  d.set("classificationOutputDir", t.dir() + "out/");
  d.set("statisticDir", t.dir() + "stat/");
  d.set("rootDir", t.dir());
  t.write("stat/stat_1.csv", "another run's");
  auto write = [&](ParamDict& r) {
    const std::string pri = r.getString("rootDir");
    EXPECT_EQ(pri.rfind(models + "trainingTemp/", 0), 0u) << pri;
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
    write(r);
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
    const std::string stat = write(r);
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
}

#ifndef _WIN32
// A child process that lives until killed (SIGKILL, then reaped).
struct LiveChild {
  pid_t pid = ::fork();
  LiveChild() {
    if (pid == 0) {
      for (;;) ::pause();
    }
  }
  ~LiveChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The id of a process that has ended and been reaped.
long deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(PrivateModelFolder, ARunClearsThePrivateFoldersOfDeadRunsOfThisMachineOnly) {
  testing::TempFolder t;
  const std::string models = t.dir() + "models/", common = models + "trainingTemp/";
  const auto mine = findRunTag("." + runUniqueTag());
  ASSERT_TRUE(mine);
  LiveChild child;
  ASSERT_GT(child.pid, 0);
  const std::string dead = std::to_string(deadPid()), host = "@" + mine->host;
  const std::vector<std::string> gone = {
      "tmp" + dead + host + "_0",      // killed in the middle of a training
      "tmp999999999" + host + "_12",   // beyond any process id
      "tmp" + dead + "_3",             // no host: written on this machine
  };
  const std::vector<std::string> kept = {
      "tmp" + std::to_string(mine->pid) + host + "_999",    // this process's
      "tmp" + std::to_string(child.pid) + host + "_0",      // another run training now
      "tmp" + dead + "@another-host_0",                     // another machine sharing the folder
      "tmp" + dead + host + "_0.old",                       // not a run's folder name
      "notes",
  };
  for (const auto& n : gone) t.write("models/trainingTemp/" + n + "/m/model files.txt", "Low Files\n");
  for (const auto& n : kept) t.write("models/trainingTemp/" + n + "/m/model files.txt", "Low Files\n");
  // A file named like a run's folder is not a folder: left alone.
  t.write("models/trainingTemp/tmp" + dead + host + "_5", "x");

  auto left = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(common)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string> want = kept;
  want.push_back("tmp" + dead + host + "_5");
  std::sort(want.begin(), want.end());
  {
    PrivateModelFolder p(models, "m");
    auto withMine = want;
    withMine.push_back(fs::path(p.modelsDir()).parent_path().parent_path().filename().string());
    withMine.push_back("m.lock");  // held while the run lives
    std::sort(withMine.begin(), withMine.end());
    EXPECT_EQ(left(), withMine);
  }
  // Its own folder gone, the others' stay whole.
  EXPECT_EQ(left(), want);
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(common + n + "/m/model files.txt")) << n;
  for (const auto& n : gone) EXPECT_FALSE(fs::exists(common + n)) << n;
}
#endif

}  // namespace
}  // namespace nimbrel
