// What a training puts on the device: the files it publishes, each once before it takes
// its final name, and the folders that receive them; nothing of its scratch (training
// copies, split and fold files, the validations' outputs while they are private).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <sys/stat.h>

#include "app/trainCommandLine.h"
#include "config/recordingFileOps.h"
#include "models/trainerTestSupport.h"

namespace nimbrel {
namespace {

using namespace traintest;
namespace fs = std::filesystem;
using Identity = std::pair<dev_t, ino_t>;

Identity identityOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return {st.st_dev, st.st_ino};
}

TEST(TrainingFlushes, OnlyWhatIsPublishedIsFlushedEachFileOnceBeforeItsName) {
  ProgramFolder pf({{"runtimeOptions", {{"nEpochsToSkipHEAD", "0"}, {"nEpochsToSkipCHU", "0"}, {"nLoops", "2"}}},
                    {"Nimbrel", {{"autoDeflateType", "Number of Features"}, {"deflateArg", "6"}}}});
  auto dct = dictionaryFor(pf);
  std::vector<std::string> args = {"--name", "m1", "--cross-validate", "--kfold", "3"};
  for (int i = 0; i < 4; ++i) {
    const std::string f = writeZev(dct, pf.dir() + "rec/zev_r" + std::to_string(i) + ".bin",
                                   {.rows = 24, .state = i % 2, .seed = static_cast<unsigned>(i + 3)});
    args.insert(args.end(), {i % 2 ? "--high" : "--low", f});
  }
  const std::string root = pf.dir() + "root/";
  fs::create_directories(root);
  std::set<std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(pf.dir())) before.insert(e.path().string());

  testing::RecordingOps ops(pf.dir());
  std::ostringstream out, err;
  ASSERT_EQ(trainCommandLine(args, out, err, {}), 0) << err.str();

  // What the run published: every file and folder below the data root made by it.
  std::map<Identity, std::string> publishedFiles;  // -> its final path, relative
  std::set<Identity> receivingFolders;             // a published entry's folder, or one itself
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (before.count(e.path().string()) || e.is_symlink()) continue;
    const std::string rel = fs::relative(e.path(), pf.dir()).string();
    EXPECT_EQ(rel.find("trainingTemp"), std::string::npos) << rel << " left behind";
    if (e.is_regular_file()) publishedFiles[identityOf(e.path())] = rel;
    if (e.is_directory()) receivingFolders.insert(identityOf(e.path()));
    receivingFolders.insert(identityOf(e.path().parent_path()));
  }
  ASSERT_GT(publishedFiles.size(), 20u);
  for (const char* part : {"models/m1/model files.txt", "models/kFoldTemp/model files.txt", "statistic/stat_",
                           "classificationOutput/classifications_temp_2_1.csv", "diagnosticData/m1/"}) {
    bool found = false;
    for (const auto& [id, rel] : publishedFiles) found |= rel.find(part) != std::string::npos;
    EXPECT_TRUE(found) << part << " not published";
  }

  // The last naming call that gave a final path (or a folder above it) its name.
  auto namedAt = [&](const std::string& rel) {
    int at = -1;
    for (int i = 0; i < static_cast<int>(ops.calls.size()); ++i) {
      const auto& c = ops.calls[i];
      const bool names = c.op == "rename" || c.op == "renameNoReplace" || c.op == "link" || c.op == "exchange";
      if (c.ok && names && (rel == c.b || rel.rfind(c.b + "/", 0) == 0)) at = i;
    }
    return at;
  };
  std::map<Identity, int> fileFlushes;
  int flushes = 0;
  for (int i = 0; i < static_cast<int>(ops.calls.size()); ++i) {
    const auto& c = ops.calls[i];
    if (c.op == "flushFile") {
      ++flushes;
      const auto p = publishedFiles.find({c.dev, c.ino});
      if (p == publishedFiles.end()) {
        ADD_FAILURE() << "scratch flushed: " << c.a;
        continue;
      }
      if (++fileFlushes[{c.dev, c.ino}] == 1) {
        EXPECT_LT(i, namedAt(p->second)) << p->second << " flushed after it took its name";
      }
    } else if (c.op == "flushFolder") {
      ++flushes;
      EXPECT_TRUE(receivingFolders.count({c.dev, c.ino})) << "a folder that receives nothing flushed: " << c.a;
    }
  }
  for (const auto& [id, rel] : publishedFiles) EXPECT_EQ(fileFlushes[id], 1) << rel;
  // The receiving folder once per file moved there at the most.
  EXPECT_LE(flushes, 2 * static_cast<int>(publishedFiles.size()));
}

}  // namespace
}  // namespace nimbrel
