#pragma once
// A training on a data root shared by a group, with two real members: the victim's own
// copy of nimbrel-train and its settings, two small recordings, a home folder, and the
// data root given to the group. The fixtures of the shared-root program tests build on it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/otherUser.h"
#include "models/trainerTestSupport.h"

namespace nimbrel::traintest {

// How many times `part` stands in `text`.
inline size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class SharedRootTraining : public ::testing::Test {
 protected:
  SharedRootTraining()
      : pf({{"runtimeOptions",
             {{"nEpochsToSkipHEAD", "0"}, {"nEpochsToSkipCHU", "0"}, {"run_CV", "0"}, {"run_kFold", "0"},
              {"nLoops", "1"}, {"trainingFraction", "70.0"}, {"postClassificationAveraging", "1"}}},
            {"Nimbrel", {{"autoDeflateType", "None"}}}}),
        dct(dictionaryFor(pf)) {}

  // The program, the recordings and the home folder's name (made by the caller, which
  // may put the victim's own files there first).
  void prepareRun() {
    namespace fs = std::filesystem;
    exe = pf.dir() + "program/nimbrel-train";
    fs::copy_file(NIMBREL_TRAIN_EXE, exe);
    root = dct->getString("rootDir");
    models = dct->getString("modelDir");
    low = writeZev(dct, pf.dir() + "rec/zev_s_low.bin", {.rows = 24, .state = 0, .seed = 1});
    high = writeZev(dct, pf.dir() + "rec/zev_s_high.bin", {.rows = 24, .state = 1, .seed = 2});
    home = pf.dir() + "home/";
  }
  // The home folder, the program and its settings to the victim; the data root (with
  // its models folder) to the group; a logs folder anyone may write.
  void shareRoot() {
    namespace fs = std::filesystem;
    using namespace nimbrel::testing;
    fs::create_directories(home);
    giveTo(home, kVictim);
    giveTo(pf.dir() + "program", kVictim);
    giveTo(pf.dir() + "conf", kVictim);
    fs::create_directories(models);
    shareWithGroup(root, kVictim);
    fs::create_directories(pf.dir() + "logs");
    fs::permissions(pf.dir() + "logs", fs::perms::all);
  }

  ProgramFolder pf;
  std::shared_ptr<ParamDict> dct;
  std::string exe, root, models, low, high, home;
};

}  // namespace nimbrel::traintest
