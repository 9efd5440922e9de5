#include "models/PrivateModelFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace nimbrel
