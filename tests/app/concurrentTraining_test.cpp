// Trainings started together on one data root, as a lab's script starts one per subject:
// real nimbrel-train processes, each compared with the same training run alone.
#include <gtest/gtest.h>

#if defined(NIMBREL_TRAIN_EXE) && !defined(_WIN32)

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "models/trainerTestSupport.h"

namespace nimbrel {
namespace {

using namespace traintest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A started process that has not been waited for yet. Here out and err are the paths of the files
// that catch its output, while in Ended they hold the text read from them.
struct Child {
  pid_t pid = -1;
  std::string out, err;
};

struct Ended {
  int status = -1;  // exit status; 128 + n for a signal
  std::string out, err;
  // getline drops the newline and yields no extra empty entry after the final one, so "x\ny\n"
  // gives two lines and back() is the last line printed.
  std::vector<std::string> outLines() const {
    std::vector<std::string> l;
    std::istringstream in(out);
    for (std::string s; std::getline(in, s);) l.push_back(s);
    return l;
  }
};

// Collects the paths under root, relative to it. The error_code calls keep a missing root or a
// folder vanishing during the walk from throwing: the walk just ends with what it has, which is an
// empty set for a missing root.
std::set<std::string> tree(const std::string& root, const std::string& skip = "") {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    // skip is a plain prefix of the relative path, so "models" drops the folder itself, all below
    // it and any sibling whose name begins the same way.
    if (!skip.empty() && rel.rfind(skip, 0) == 0) continue;
    out.insert(rel);
  }
  return out;
}

class ConcurrentTraining : public ::testing::Test {
 protected:
  ConcurrentTraining()
      : pf({{"runtimeOptions",
             {{"nEpochsToSkipHEAD", "0"}, {"nEpochsToSkipCHU", "0"}, {"run_CV", "0"}, {"run_kFold", "0"},
              {"nLoops", "1"}, {"trainingFraction", "70.0"}, {"postClassificationAveraging", "1"}}},
            {"Nimbrel", {{"autoDeflateType", "None"}}}}),
        dct(dictionaryFor(pf)) {
    // The program runs from a copy in the test's own folder. copy_file throws if the target
    // exists, so the folder must not already hold one.
    exe = pf.dir() + "program/nimbrel-train";
    fs::copy_file(NIMBREL_TRAIN_EXE, exe);
    root = dct->getString("rootDir");
    // File names are appended directly to this string throughout, so it has to end with a slash.
    models = dct->getString("modelDir");
    fs::create_directories(models);
  }

  // Returns without waiting, so that two runs can overlap. Pass each result to wait once, which
  // also reaps the process.
  Child start(const std::vector<std::string>& args) {
    // Static, so the numbers go on across fixtures; it is raised before the fork, so two children
    // never share an output file.
    static int n = 0;
    Child c;
    c.out = pf.dir() + "out" + std::to_string(++n);
    c.err = c.out + ".err";
    std::vector<std::string> all = {exe};
    all.insert(all.end(), args.begin(), args.end());
    c.pid = ::fork();
    // The child must not return into the test code. execv replaces it, and if that fails _exit
    // ends it with 127 without running the exit handlers inherited from the test process.
    if (c.pid == 0) {
      ::dup2(::open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      ::dup2(::open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      // These pointers refer into the strings of all, which must stay unchanged until execv; the
      // null entry marks the end of the list.
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    return c;
  }
  static Ended wait(const Child& c) {
    Ended e;
    // Counted from this call, not from the start of the process.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    int st = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs, so the loop can watch the deadline
    // instead of blocking.
    while (::waitpid(c.pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, &st, 0);
        // Non-fatal, so the function still returns a result; after the kill its status is normally
        // 128 + 9 = 137.
        ADD_FAILURE() << "nimbrel-train did not end";
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    e.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Read only once the process has ended, so the text is complete.
    e.out = readFileText(c.out);
    e.err = readFileText(c.err);
    return e;
  }
  Ended runAlone(const std::vector<std::string>& args) { return wait(start(args)); }

  // The files that make the model: its weights and feature lists.
  std::map<std::string, std::string> modelBytes(const std::string& folder, const std::string& name) {
    // Keyed by file name, such as HEADonly_ma_Weights.bin. Absent files get no entry, so comparing
    // two maps catches a missing file as well as differing bytes.
    std::map<std::string, std::string> out;
    for (const char* type : {"HEADonly", "HEADCHU"}) {
      for (const char* f : {"_Weights.bin", "_featureList.txt"}) {
        const std::string file = std::string(type) + "_" + name + f;
        if (fs::exists(folder + file)) out[file] = readFileText(folder + file);
      }
    }
    return out;
  }

  // Declared before dct because members are initialised in this order and dct is built from pf.
  ProgramFolder pf;
  std::shared_ptr<ParamDict> dct;
  std::string exe, root, models;
};

// Two runs started together give, each of them, the model it gives alone, or one is
// refused naming the clash; every exit status tells what is on disk.
TEST_F(ConcurrentTraining, EachRunGivesItsSoloModelOrIsRefused) {
  // Inputs that share file names but not contents, and inputs apart.
  auto zev = [&](const std::string& path, int state, unsigned seed) {
    return writeZev(dct, pf.dir() + path, {.rows = 24, .state = state, .seed = seed});
  };
  // The a and b files have equal names but other seeds, so a mix-up by file name would show in the
  // model bytes.
  const std::string aLow = zev("a/zev_s_low.bin", 0, 1), aHigh = zev("a/zev_s_high.bin", 1, 2);
  const std::string bLow = zev("b/zev_s_low.bin", 0, 3), bHigh = zev("b/zev_s_high.bin", 1, 4);
  const std::string cLow = zev("c/zev_c_low.bin", 0, 5), cHigh = zev("c/zev_c_high.bin", 1, 6);

  struct Run {
    std::string name;
    std::vector<std::string> args;
  };
  struct Case {
    const char* what;
    Run first, second;
    bool sameName;
  } cases[] = {
      {"same-named inputs of other contents", {"ma", {"--low", aLow, "--high", aHigh}},
       {"mb", {"--low", bLow, "--high", bHigh}}, false},
      {"inputs apart, with validations",
       {"ma", {"--low", aLow, "--high", aHigh, "--cross-validate", "--kfold", "3"}},
       {"mc", {"--low", cLow, "--high", cHigh, "--cross-validate", "--kfold", "3"}}, false},
      {"one model name", {"m", {"--low", aLow, "--high", aHigh, "--cross-validate"}},
       {"m", {"--low", bLow, "--high", bHigh, "--cross-validate"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto argsOf = [](const Run& r) {
      std::vector<std::string> a = {"--name", r.name};
      a.insert(a.end(), r.args.begin(), r.args.end());
      return a;
    };
    // Alone first: the reference models.
    std::map<std::string, std::map<std::string, std::string>> solo;
    for (const Run* r : {&c.first, &c.second}) {
      const Ended e = runAlone(argsOf(*r));
      ASSERT_EQ(e.status, 0) << e.err;
      // With one shared name the second result would overwrite the first, so it is stored as "m#2"
      // beside "m".
      solo[r->name + (r == &c.second && c.sameName ? "#2" : "")] = modelBytes(models + r->name + "/", r->name);
      // Frees the name, since the next run may use the same one.
      fs::remove_all(models + r->name);
    }
    for (int round = 0; round < 2; ++round) {
      // Taken after the solo runs, so whatever they left outside the models is not counted against
      // the pair.
      const std::set<std::string> before = tree(root, "models");
      Child one = start(argsOf(c.first)), two = start(argsOf(c.second));
      // The second process keeps running while the first is awaited; both have ended before
      // anything is checked.
      const Ended e[2] = {wait(one), wait(two)};
      int succeeded = 0;
      for (int i = 0; i < 2; ++i) {
        const Run& r = i == 0 ? c.first : c.second;
        SCOPED_TRACE(r.name + " run " + std::to_string(i + 1) + ": " + e[i].err);
        ASSERT_TRUE(e[i].status == 0 || e[i].status == 1) << e[i].status;
        if (e[i].status == 1) {
          // Only a run of a name another run holds is refused, and it says so.
          EXPECT_TRUE(c.sameName);
          EXPECT_TRUE(e[i].err.find("Another training of the model \"m\"") != std::string::npos ||
                      e[i].err.find("already exists") != std::string::npos);
          continue;
        }
        ++succeeded;
        const auto lines = e[i].outLines();
        ASSERT_FALSE(lines.empty());
        // The last line printed must be the model folder with its trailing slash, as modelBytes
        // appends file names to it below.
        EXPECT_EQ(lines.back(), models + r.name + "/");
        const std::string key = r.name + (i == 1 && c.sameName ? "#2" : "");
        EXPECT_EQ(modelBytes(lines.back(), r.name), solo[key]);
        if (std::find(r.args.begin(), r.args.end(), "--cross-validate") != r.args.end()) {
          // At least two lines, so that the first, a statistic file, is not the model folder line
          // itself.
          ASSERT_GE(lines.size(), 2u);
          EXPECT_TRUE(fs::exists(lines[0])) << lines[0];
          EXPECT_EQ(lines[0].rfind(dct->getString("statisticDir"), 0), 0u) << lines[0];
        }
      }
      // For a shared name exactly one must win; both being refused fails here too.
      EXPECT_EQ(succeeded, c.sameName ? 1 : 2);
      // Outside the models only what a success leaves: statistic files, outputs, diagnostics.
      for (const auto& p : tree(root, "models")) {
        if (before.count(p)) continue;
        EXPECT_TRUE(p.rfind("statistic", 0) == 0 || p.rfind("classificationOutput", 0) == 0 ||
                    p.rfind("diagnosticData", 0) == 0)
            << p;
      }
      EXPECT_FALSE(fs::exists(models + "trainingTemp"));
      for (const Run* r : {&c.first, &c.second}) fs::remove_all(models + r->name);
    }
  }
}

// A run killed outright cannot clean up; the next run, of any name, clears what it left
// and leaves nothing of its own outside what a success leaves.
TEST_F(ConcurrentTraining, ARunKilledOutrightIsClearedByTheNextRun) {
  // 400 rows against 24 elsewhere, with five folds, give the run enough work to be caught in the
  // middle.
  const std::string low = writeZev(dct, pf.dir() + "rec/zev_k_low.bin", {.rows = 400, .state = 0, .seed = 7});
  const std::string high = writeZev(dct, pf.dir() + "rec/zev_k_high.bin", {.rows = 400, .state = 1, .seed = 8});
  const std::set<std::string> before = tree(root);
  Child killed = start({"--name", "big", "--low", low, "--high", high, "--cross-validate", "--kfold", "5"});
  // Killed once it is at work in its private folder.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool atWork = false;
  while (!atWork && std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    // Until the folder appears the iterator only sets ec, the loop body is skipped and the next
    // poll tries again.
    for (fs::recursive_directory_iterator it(models + "trainingTemp", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == "tempPreprocessedFiles") atWork = true;
    if (!atWork) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(atWork);
  ::kill(killed.pid, SIGKILL);
  // Status 137 proves the kill ended the run rather than its own exit, and wait reaps it before
  // the folders are inspected.
  EXPECT_EQ(wait(killed).status, 128 + SIGKILL);
  // Makes sure something was left behind, or the later check that it is gone would prove nothing.
  EXPECT_TRUE(fs::exists(models + "trainingTemp"));
  // Only the models folder holds what it left.
  EXPECT_EQ(tree(root, "models"), [&] {
    // before was taken with the models included, so they are filtered out here by the same prefix
    // rule tree uses.
    std::set<std::string> b;
    for (const auto& p : before)
      if (p.rfind("models", 0) != 0) b.insert(p);
    return b;
  }());

  const std::string aLow = writeZev(dct, pf.dir() + "rec/zev_n_low.bin", {.rows = 24, .state = 0, .seed = 9});
  const std::string aHigh = writeZev(dct, pf.dir() + "rec/zev_n_high.bin", {.rows = 24, .state = 1, .seed = 10});
  const Ended next = runAlone({"--name", "next", "--low", aLow, "--high", aHigh});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_FALSE(fs::exists(models + "trainingTemp"));
  EXPECT_FALSE(fs::exists(models + "big"));
  for (const auto& p : tree(root, "models")) {
    if (before.count(p)) continue;
    // This run asks for no validation, so diagnostics are the only new files accepted, fewer kinds
    // than in the test above.
    EXPECT_EQ(p.rfind("diagnosticData", 0), 0u) << p;
  }
}

}  // namespace
}  // namespace nimbrel

#endif
