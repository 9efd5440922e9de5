#include "models/trainingChecks.h"

#include <gtest/gtest.h>

#include <filesystem>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "config/fileUtil.h"
#include "config/otherUser.h"
#include "config/plantedPipe.h"
#include "config/textUtil.h"
#include "models/modelName.h"
#include "models/trainerTestSupport.h"

namespace nimbrel {
namespace {

using namespace traintest;
namespace fs = std::filesystem;

struct TrainingChecks : ::testing::Test {
  void SetUp() override {
    dct = dictionaryFor(pf);
    low = writeZev(dct, pf.dir() + "rec/zev_a.bin", {.rows = 6, .state = 0});
    high = writeZev(dct, pf.dir() + "rec/zev_b.bin", {.rows = 6, .state = 1});
    request.model = "m";
    request.modelsDir = dct->getString("modelDir");
    request.inputs = {{low, low, 0}, {high, high, 1}};
  }
  std::optional<std::string> problem() { return checkTrainingRequest(request, dct).problem; }

  ProgramFolder pf;
  std::shared_ptr<ParamDict> dct;
  std::string low, high;
  TrainingRequest request;
};

// A folder holding just the model's feature lists is no clash for a road that reuses
// them; anything more in it, or a road that writes its own lists, is.
TEST_F(TrainingChecks, AFolderOfTheFeatureListsIsFreeOnlyForARoadThatReusesThem) {
  const std::string folder = request.modelsDir + "m/";
  fs::create_directories(folder);
  writeFileAtomically(featureListFileName(request.modelsDir, kHeadOnly, "m"), "[1]\nf\n");
  EXPECT_TRUE(problem());
  request.reusesFeatureLists = true;
  EXPECT_EQ(problem(), std::nullopt);
  writeFileAtomically(folder + "notes.txt", "mine\n");
  ASSERT_TRUE(problem());
  EXPECT_NE(problem()->find("no model folder"), std::string::npos) << *problem();
}

// An epoch vector file that preprocessing makes later is not read now, and k waits for
// every file's epochs; once all are there, k beyond the fewer epochs of a state is refused.
TEST_F(TrainingChecks, FilesMadeLaterWaitForTheirChecks) {
  request.inputs[1] = {pf.dir() + "rec/b.csv", pf.dir() + "rec/preprocessedData/zev_none.bin", 1, true};
  request.kFold = 7;
  request.kFoldName = "kFold_k 7 of the settings";
  const TrainingCheck c = checkTrainingRequest(request, dct);
  EXPECT_EQ(c.problem, std::nullopt);
  EXPECT_EQ(c.copies, (std::vector<std::string>{"a_0.bin", "none_1.bin"}));
  request.inputs[1] = {high, high, 1};
  ASSERT_TRUE(problem());
  EXPECT_EQ(*problem(), "kFold_k 7 of the settings: k-fold validation needs from 2 to 6 folds (the fewer epochs of one state)");
}

// An input is opened once, by the rule and without waiting: what another member plants at
// its name is refused by that name, the user's own link is followed, and the training
// copies what the check read, whatever the name holds by then.
TEST_F(TrainingChecks, APlantedInputIsRefusedByNameAtOnceAndACheckedOneIsCopiedAsItWasRead) {
  const bool twoUsers = testing::canSwitchUsers();
  const std::string given = pf.dir() + "rec/zev_c.bin";
  struct Case {
    const char* what;
    bool needsTwoUsers;
    std::function<void()> plant;
    std::string reason;  // empty: no problem
  };
  const Case cases[] = {
      {"a pipe", false, [&] { ASSERT_TRUE(testing::plantPipe(given)); }, "not a regular file"},
      {"a folder", false, [&] { fs::create_directory(given); }, "is a folder"},
      {"another member's link to the user's file", true,
       [&] { ASSERT_TRUE(testing::linkAs(testing::kOtherMember, high, given)); },
       "user " + std::to_string(testing::kOtherMember.uid)},
      {"the user's own link", false, [&] { fs::create_symlink(high, given); }, ""},
  };
  if (twoUsers) testing::shareWithGroup(pf.dir() + "rec", testing::kVictim);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.needsTwoUsers && !twoUsers) continue;
    fs::remove_all(given);
    k.plant();
    request.inputs[1] = {given, given, 1};
    std::optional<std::string> got;
    EXPECT_TRUE(testing::endsWithoutWaiting([&] { got = problem(); }, given));
    if (k.reason.empty()) {
      EXPECT_EQ(got, std::nullopt) << *got;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_NE(got->find(inQuotes(given)), std::string::npos) << *got;
    EXPECT_NE(got->find(k.reason), std::string::npos) << *got;
  }

  request.inputs[1] = {high, high, 1};
  const TrainingCheck c = checkTrainingRequest(request, dct);
  ASSERT_EQ(c.problem, std::nullopt) << *c.problem;
  ASSERT_EQ(c.opened.count("b_1.bin"), 1u);
  const std::string checked = readFileText(high);
  // Another file takes the name (as a member's rename would put it there).
  fs::copy_file(low, high + ".new");
  fs::rename(high + ".new", high);
  const std::string copy = pf.dir() + "copy.bin";
  copyFileAtomically(*c.opened.at("b_1.bin"), high, copy);
  EXPECT_TRUE(readFileText(copy) == checked) << "the copy is not the file checked";
  EXPECT_TRUE(readFileText(high) != checked);
}

// An input whose training copy's files would pass the file system's limit on one name is
// refused by the name the user gave; the input itself fits.
TEST_F(TrainingChecks, AnInputWhoseCopyWouldPassTheNameLimitIsRefused) {
  const long limit = fileNameLimitIn(pf.dir() + "rec/");
  // Room for the file's own temporary name while it is written, none for a validation
  // output's ("classifications_" + copy's base + ".csv." + a run tag).
  const long length = limit - static_cast<long>(runUniqueTag().size()) - 10;
  const std::string name = "zev_" + std::string(static_cast<size_t>(length - 8), 'x') + ".bin";
  const std::string longFile = writeZev(dct, pf.dir() + "rec/" + name, {.rows = 6, .state = 0});
  request.inputs[0] = {longFile, longFile, 0};
  const auto p = problem();
  ASSERT_TRUE(p);
  EXPECT_NE(p->find("its training copy"), std::string::npos) << *p;
  EXPECT_NE(p->find("limit of " + std::to_string(limit)), std::string::npos) << *p;
}

// The folders publishing writes into are made when missing and must take a new file;
// the statistic and classification output folders only when a validation runs.
TEST_F(TrainingChecks, PublishingFoldersAreMadeAndMustBeWritable) {
  const std::string stats = pf.dir() + "stats/";
  writeFileAtomically(pf.dir() + "stats", "a file where the folder should be");
  dct->set("statisticDir", stats);
  const std::string outputs = pf.dir() + "new/outputs/";
  dct->set("classificationDir", outputs);
  EXPECT_EQ(problem(), std::nullopt);
  EXPECT_FALSE(fs::exists(outputs));
  request.kFold = 2;
  EXPECT_EQ(problem(), std::nullopt);
  EXPECT_TRUE(fs::is_directory(outputs));
  EXPECT_TRUE(fs::is_empty(outputs));  // the test file has gone
  request.crossValidate = true;
  ASSERT_TRUE(problem());
  EXPECT_EQ(problem()->rfind("Cannot make the statistic folder \"" + stats + "\"", 0), 0u) << *problem();
#ifndef _WIN32
  if (::geteuid() != 0) {
    dct->set("statisticDir", outputs);
    fs::permissions(outputs, fs::perms::owner_read | fs::perms::owner_exec);
    const auto p = problem();
    fs::permissions(outputs, fs::perms::owner_all);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->rfind("Cannot write into the statistic folder \"" + outputs + "\"", 0), 0u) << *p;
  }
#endif
}

}  // namespace
}  // namespace nimbrel
