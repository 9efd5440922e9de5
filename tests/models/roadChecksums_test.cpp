// Byte-for-byte regression of the models road: training in every normalization mode,
// cross-validation, k-fold validation and offline classification, on small generated
// epoch vector files with a seeded random source. The model vector files, diagnostic
// files, fold files, statistic file and classification output files of each case are
// hashed together and compared with checksums recorded before the speed work on the
// model builder, the draws and the reading path. Any change to a single bit shows here.
//
// The checksums are FNV-1a 64 over each file's name and bytes in a fixed order, recorded
// by the code at commit 3d71310 (before that speed work) from exactly these files and
// the shipped settings; a deliberate change of the output or of the shipped settings
// records them again (the failing test prints the values of its build).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "config/numtext.h"
#include "config/sharedFiles.h"
#include "models/OfflineClassifier.h"
#include "models/normalizations.h"
#include "models/resortFiles.h"
#include "models/trainerTestSupport.h"

namespace nimbrel {
namespace {

using namespace traintest;
namespace fs = std::filesystem;

class Checksum {
 public:
  void addFile(const std::string& path) {
    add(fs::path(path).filename().string());
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      ADD_FAILURE() << "no file \"" << path << "\"";
      return;
    }
    char buf[1 << 16];
    while (in) {
      in.read(buf, sizeof buf);
      for (std::streamsize i = 0; i < in.gcount(); ++i) byte(static_cast<unsigned char>(buf[i]));
    }
  }
  void add(const std::string& text) {
    for (unsigned char c : text) byte(c);
    byte(0);
  }
  std::uint64_t value() const { return h_; }

 private:
  void byte(unsigned char c) {
    h_ ^= c;
    h_ *= 1099511628211ULL;
  }
  std::uint64_t h_ = 14695981039346656037ULL;
};

const char* const kVectorFiles[] = {"CenterVector.bin", "NormVector.bin", "Means.bin", "Cov.bin",
                                    "highCov.bin",      "lowCov.bin",     "Weights.bin"};

// Every model vector file of both types, "converged.txt" and the feature lists.
void addModel(Checksum& sum, const std::string& folder, const std::string& model) {
  for (const char* type : {kHeadOnly, kHeadChu}) {
    for (const char* f : kVectorFiles) sum.addFile(folder + type + "_" + model + "_" + f);
    sum.addFile(folder + type + "_" + model + "_featureList.txt");
  }
  sum.addFile(folder + "converged.txt");
}

struct Recorded {
  const char* name;
  std::uint64_t hash;
};

class RoadChecksums : public ::testing::Test {
 protected:
  RoadChecksums()
      : pf_({{"runtimeOptions",
              {{"nEpochsToSkipHEAD", "1"}, {"nEpochsToSkipCHU", "1"}, {"trainingFraction", "70.0"},
               {"postClassificationAveraging", "2"}}}}) {
    dct_ = dictionaryFor(pf_);
    const EvPropsPtr ev = dct_->evProps();
    const NodeLayout head = ev->node("HEAD"), chu = ev->node("CHU");
    const std::string temp = dct_->getString("rootDir") + "tempPreprocessedFiles/";
    // Two files per state and one of no state; a weak state shift in every third
    // column, outliers, a few unusable epochs (flags, a not-a-number value).
    struct File {
      const char* name;
      int state;
      long long rows;
    };
    const File made[] = {{"a_0.bin", 0, 70}, {"b_1.bin", 1, 64}, {"c_0.bin", 0, 55}, {"d_1.bin", 1, 61},
                         {"e_x.bin", 1, 20}};
    unsigned seed = 100;
    for (const File& f : made) {
      ZevSpec s{.rows = f.rows, .state = f.state, .seed = ++seed};
      auto gen = std::make_shared<std::mt19937_64>(seed);
      s.value = [=](long long r, long long c) {
        std::normal_distribution<double> g(0.0, 1.0);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        if (c == head.flagstart) return r % 17 == 5 ? 1.0 : 0.0;
        if (c == head.flagstart + 1 || (c >= chu.flagstart && c < chu.flagend)) return 0.0;
        if (c >= head.varstart && c < head.varend) return 1.0 + u(*gen);
        if (c == 7 && r == 9) return std::nan("");
        double v = 5.0 + (1.0 + static_cast<double>(c % 7)) * g(*gen) + (f.state && c % 3 == 0 ? 0.8 : 0.0);
        if (u(*gen) < 0.01) v *= 30.0;
        return v;
      };
      files_.push_back(writeZev(dct_, temp + f.name, s));
    }
    setTraining(*dct_, files_, {"m"});
    const FeatureListTexts texts =
        buildFeatureListTexts(featureNameSettingsFor(*dct_, smallMontage()), defaultFeatureSelection(smallMontage()));
    writeFeatureListFiles(dct_->getString("modelDir"), {"m", kKFoldModel}, texts);
  }

  void check(const Recorded& want, std::uint64_t got) {
    EXPECT_EQ(got, want.hash) << want.name;
    char line[160];
    std::snprintf(line, sizeof line, "    {\"%s\", 0x%016llxULL},\n", want.name, static_cast<unsigned long long>(got));
    report_ += line;
  }
  void TearDown() override {
    if (HasFailure()) std::cout << "checksums of this build:\n" << report_;
  }

  ProgramFolder pf_;
  std::shared_ptr<ParamDict> dct_;
  std::vector<std::string> files_;
  std::string report_;
};

TEST_F(RoadChecksums, TrainingInEveryModeMatchesTheStoredChecksums) {
  struct Case {
    const char* mode;
    long long replace, smoothing, meanOfMeans;
    double lf;
  };
  // Each mode with clipping; replacement, smoothing, the midpoint centre and no
  // compression where they change the arithmetic.
  const Case cases[] = {{"none", 0, 3, 0, 98}, {"varn", 0, 3, 0, 98}, {"tobel", 0, 1, 0, 98},
                        {"tobel", 3, 1, 1, 99}, {"stateDependantVarn", 0, 3, 1, 98},
                        {"stateDependantTobel", 2, 4, 0, 98}, {"means", 0, 3, 0, 98}, {"median", 3, 2, 0, 99},
                        {"stateStDev", 0, 3, 1, 98}, {"varn", 4, 5, 1, 101}};
  const Recorded recorded[] = {
      {"none", 0x7b42e17d023d4532ULL},
      {"varn", 0x58305578c992ae5dULL},
      {"tobel", 0xce8219cd231e1bd3ULL},
      {"tobel, replacement, mean of means", 0xbc0f5b82d306dfc6ULL},
      {"stateDependantVarn", 0x345fb9e2d1f1d0f8ULL},
      {"stateDependantTobel, replacement", 0xa2f5d20128afbe4fULL},
      {"means", 0x66697b851fe4351eULL},
      {"median, replacement", 0x3b7c0e7b8dfd84acULL},
      {"stateStDev", 0xfeeb5ad057120314ULL},
      {"varn, no compression", 0x2cc30c0f78b1430fULL},
  };
  static_assert(std::size(cases) == std::size(recorded));
  const std::string modelDir = dct_->getString("modelDir") + "m/";
  const std::string diag = dct_->getString("diagDir") + "m/";
  dct_->set("normalizedOutput", 1LL);
  dct_->set("latentVectorSpaceOutput", 1LL);
  dct_->set("compressedDataOutput", 1LL);
  dct_->set("saveTextModels", 1LL);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(recorded[i].name);
    dct_->set("mvnpdfNormalize", std::string(c.mode));
    dct_->set("replaceNoisyTrainingData", c.replace);
    dct_->set("smoothingLen", c.smoothing);
    dct_->set("meanOfMeans", c.meanOfMeans);
    dct_->set("limitFactor", c.lf);
    TrainClassifier tc(dct_);
    ASSERT_EQ(tc.train(), "");
    Checksum sum;
    addModel(sum, modelDir, "m");
    for (const char* type : {kHeadOnly, kHeadChu}) {
      const std::string p = diag + type + "_m_";
      for (const char* f : {"LowMeans.csv", "NormedTrainingData.csv", "LatentVectorSpaceData.csv"}) sum.addFile(p + f);
      if (isStateDependentMode(c.mode)) sum.addFile(p + "CompressedData.csv");
      for (const char* f : kVectorFiles) {  // the text twins, "%1.15e"
        const std::string bin = f;
        sum.addFile(p + bin.substr(0, bin.size() - 3) + "csv");
      }
    }
    check(recorded[i], sum.value());
  }
}

TEST_F(RoadChecksums, ValidationsAndClassificationMatchTheStoredChecksums) {
  const Recorded recorded[] = {
      {"cross-validation", 0xe85ca1d241a1bbe5ULL},
      {"k-fold validation", 0x37edcd5698de9ac9ULL},
      {"offline classification", 0x4d661fb63cc67402ULL},
  };
  const std::string cls = dct_->getString("classificationDir");
  auto addOutputs = [&](Checksum& sum, const std::vector<std::string>& zevs) {
    for (const auto& z : zevs) sum.addFile(cls + "classifications_" + OfflineClassifier::outputStem(z));
  };

  // Cross-validation: two passes of splits, training and classification.
  const std::string stat = dct_->getString("statisticDir") + "stat_checksums.csv";
  writeFileAtomically(stat, "");
  dct_->set("statFile", stat);
  dct_->set("nLoops", 2LL);
  ASSERT_EQ(resorter(nullptr, seededRandomIndex(17)).statsLoop(dct_), "");
  {
    Checksum sum;
    sum.addFile(stat);
    std::vector<std::string> split;
    for (const auto& f : files_) split.push_back(cls + "../classDir/" + fs::path(f).filename().string());
    addOutputs(sum, split);
    addModel(sum, dct_->getString("modelDir") + "m/", "m");
    check(recorded[0], sum.value());
  }

  // K-fold validation with the shipped feature reduction: folds, model, outputs, score.
  // The file of no state would end the call: k-fold pools the two states only.
  dct_->set("trainingDataFiles", std::vector<std::string>(files_.begin(), files_.end() - 1));
  dct_->set("kFold_k", 3LL);
  const KFoldResult k = resorter(nullptr, seededRandomIndex(23)).exec_kFold(dct_);
  ASSERT_TRUE(k.score) << k.error;
  {
    Checksum sum;
    sum.add(formatShortest(*k.score));
    const std::string temp = dct_->getString("rootDir") + "tempPreprocessedFiles/";
    std::vector<std::string> folds;
    for (int i = 0; i < 3; ++i)
      for (int s = 0; s < 2; ++s) folds.push_back(temp + "temp_" + std::to_string(i) + "_" + std::to_string(s) + ".bin");
    for (const auto& f : folds) sum.addFile(f);
    addOutputs(sum, folds);
    addModel(sum, dct_->getString("modelDir") + kKFoldModel + "/", kKFoldModel);
    check(recorded[1], sum.value());
  }

  // Offline classification of every file with the model trained last.
  {
    TrainClassifier tc(dct_);
    ASSERT_EQ(tc.train(), "");
    dct_->set("classificationFiles", files_);
    OfflineClassifier().classifyFiles(dct_);
    Checksum sum;
    addOutputs(sum, files_);
    check(recorded[2], sum.value());
  }
}

}  // namespace
}  // namespace nimbrel
