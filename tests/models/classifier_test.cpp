#include "models/classifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <numbers>
#include <string_view>
#include <thread>

#include <fcntl.h>

#include "config/fileUtil.h"
#include "config/otherUser.h"
#include "config/plantedPipe.h"
#include "config/sharedFiles.h"
#include "config/textUtil.h"
#include "models/classifierFixture.h"

namespace nimbrel {
namespace {

using namespace classifiertest;
namespace fs = std::filesystem;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST(Classifier, HeaderListsLoadedTypesPerModelAndWarnsOfAMissingWeightsFile) {
  ClassifierSetup s;
  // Model "alpha" by its bare name (looked up in the models folder) with both types;
  // "beta" by its folder path, without the HEADCHU weights file.
  writeModelType(s.models + "alpha/", "alpha", "HEADonly", identityModel());
  writeModelType(s.models + "alpha/", "alpha", "HEADCHU", identityModel({0, 8}));
  const std::string other = s.program.dir() + "elsewhere/";
  writeModelType(other + "beta/", "beta", "HEADonly", identityModel());
  writeModelType(other + "beta/", "beta", "HEADCHU", identityModel());
  fs::remove(other + "beta/HEADCHU_beta_Weights.bin");
  s.choose({"alpha", other + "beta"});

  Classifier c(s.dct, std::nullopt, "rec1.csv");
  EXPECT_TRUE(c.issueWarning);
  EXPECT_EQ(c.modelTypes.at("alpha"), (std::vector<std::string>{"HEADonly", "HEADCHU"}));
  EXPECT_EQ(c.modelTypes.at(other + "beta"), (std::vector<std::string>{"HEADonly"}));
  const std::string header =
      "Time Stamp,HEADonly alpha MVNPDF,HEADonly alpha Linearized,HEADCHU alpha MVNPDF,HEADCHU alpha Linearized,"
      "HEADonly beta MVNPDF,HEADonly beta Linearized,QualityOfData";
  EXPECT_EQ(c.headerLine(), header);
  // The record starts with every loaded pair not yet classified, keyed by the entry.
  EXPECT_EQ(c.results().scores.at(other + "beta").size(), 1u);
  EXPECT_EQ(c.results().scores.at("alpha").at("HEADCHU").MVNPDF, kNotYetClassified);
  EXPECT_FALSE(c.results().QOD);

  c.classifyEpochVector(epoch(1.0), 4.0);
  c.closeLogfile();
  const auto file = lines(readFileText(s.classificationDir() + "classifications_rec1.csv"));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0], header);
  // (1, 0) lies halfway between the means: 0.5 for both scores of the (c0, c1) models;
  // HEADCHU alpha reads (c0, c8) = (1, 0) as well. Noise 0 gives quality 1.
  EXPECT_EQ(file[1],
            "4.000000,0.500000,0.500000,0.500000,0.500000,0.500000,0.500000,1.000000");
  // The reader of the output files takes it back by model name.
  const auto back = readClassificationOutput(s.classificationDir() + "classifications_rec1.csv");
  EXPECT_EQ(back.modelNames, (std::vector<std::string>{"alpha", "beta"}));

  // Results are keyed by model name: two folders of one name are refused.
  s.choose({"alpha", s.models + "alpha"});
  EXPECT_THROW(Classifier{s.dct}, ModelLoadError);
  // Without weights for any wanted type nothing can be classified.
  s.dct->set("modelTypes", std::vector<std::string>{"HEADCHU"});
  s.choose({other + "beta"});
  EXPECT_THROW(Classifier{s.dct}, ModelLoadError);
}

TEST(Classifier, ScoresAtTheMeansAndBeyondThem) {
  ClassifierSetup s;
  s.dct->set("modelTypes", std::vector<std::string>{"HEADonly"});
  // Means (0,0) and (2,2), identity covariances: the boundary is the line x + y = 2 and
  // its normal points along (1,1), so the boundary search runs on two separate lines.
  writeModelType(s.models + "diag/", "diag", "HEADonly", identityModel({0, 1}, {0.0, 0.0}, {2.0, 2.0}));
  // Means (0,0) and (2,0): both search lines coincide, the normal is the x axis.
  writeModelType(s.models + "flat/", "flat", "HEADonly", identityModel());
  s.choose({"diag", "flat"});
  Classifier c(s.dct);
  const LoadedModel& diag = c.models().at("diag").at("HEADonly");
  EXPECT_TRUE(diag.converged);
  EXPECT_NEAR(diag.theta, std::numbers::pi / 4.0, 1e-4);
  const LoadedModel& flat = c.models().at("flat").at("HEADonly");
  EXPECT_DOUBLE_EQ(flat.theta, 0.0);

  auto score = [&](const LoadedModel& m, double x, double y) {
    Eigen::RowVectorXd row(2);
    row << x, y;
    return c.classify(m, row);
  };
  EXPECT_NEAR(score(diag, 0.0, 0.0).Linearized, 0.0, 1e-9);
  EXPECT_NEAR(score(diag, 2.0, 2.0).Linearized, 1.0, 1e-9);
  EXPECT_NEAR(score(diag, 1.0, 1.0).Linearized, 0.5, 1e-4);
  EXPECT_EQ(score(diag, 5.0, 4.0).Linearized, 1.0);   // beyond the high mean
  EXPECT_EQ(score(diag, -3.0, 0.0).Linearized, 0.0);  // beyond the low mean
  EXPECT_EQ(score(flat, 0.0, 0.0).Linearized, 0.0);
  EXPECT_EQ(score(flat, 2.0, 0.0).Linearized, 1.0);
  EXPECT_DOUBLE_EQ(score(flat, 1.5, 7.0).Linearized, 0.75);

  // Hand values: at the low mean pLow = 1/(2 pi), pHigh = exp(-2)/(2 pi), so MVNPDF =
  // e^-2 / (1 + e^-2).
  EXPECT_NEAR(score(flat, 0.0, 0.0).MVNPDF, 0.11920292202211755, 1e-15);
  EXPECT_DOUBLE_EQ(score(flat, 1.0, 3.0).MVNPDF, 0.5);
  // Both densities underflow at (1000, 0): the logarithmic form, logLow / (logLow +
  // logHigh) with log p = -q/2 - ln(2 pi) (python3, math module).
  EXPECT_NEAR(score(flat, 1000.0, 0.0).MVNPDF, 0.5010009963112135, 1e-12);
  // NaN features leave both scores undefined.
  const ScoreResult nan = score(flat, std::nan(""), 0.0);
  EXPECT_EQ(nan.MVNPDF, kUndefinedMVNPDF);
  EXPECT_EQ(nan.Linearized, kFailedScore);
}

TEST(Classifier, ContinuityQualityAndSmoothingRings) {
  ClassifierSetup s(3);
  // What an earlier head-set-only recording left behind: the node types still come from
  // the data source's settings (HEAD and CHU).
  s.dct->set("nodeTypes", std::vector<std::string>{"HEAD"});
  writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
  writeModelType(s.models + "m/", "m", "HEADCHU", identityModel());
  s.choose({"m"});
  Classifier c(s.dct, std::nullopt, "table.csv");
  // Linearized of these models is the smoothed c0 divided by 2 (c1 stays 0).
  struct Step {
    double c0, headFlag1, headFlag2, chuFlag2, noise;
    double headOnly, headChu, qod;  // expected Linearized per type and quality
  };
  const double D = kDiscontinuous;
  const Step steps[] = {
      // Second node without ECG (480): only HEADCHU is discontinuous.
      {0.4, 0, 0, 480, 0, 0.2, D, 1.0},
      {0.8, 0, 0, 0, 400, 0.3, 0.4, 0.5},
      // A head-set gap stops every type, and no ring moves.
      {1.2, 1, 0, 0, 0, D, D, 1.0},
      // A first flag below 1 truncates to 0; a second flag at the limit (0.25) passes.
      {1.6, 0.9, 0.25, 0, 800, (0.4 + 0.8 + 1.6) / 6.0, (0.8 + 1.6) / 4.0, 0.1591035847462855},
      // The fourth continuous epoch of HEADonly overwrites its first row.
      {2.0, 0, 0, 0.25, 0, (2.0 + 0.8 + 1.6) / 6.0, (0.8 + 1.6 + 2.0) / 6.0, 1.0},
      // Second flags above the limit.
      {0.0, 0, 0.26, 0, 0, D, D, 1.0},
      {0.0, 0, 0, 0.26, 0, (2.0 + 0.0 + 1.6) / 6.0, D, 1.0},
  };
  double t = 10.0;
  for (const Step& st : steps) {
    const auto& r = c.classifyEpochVector(epoch(st.c0, 0.0, st.headFlag1, st.headFlag2, st.chuFlag2, st.noise), t);
    SCOPED_TRACE("epoch at " + std::to_string(t));
    EXPECT_EQ(r.timestamp, t);
    ASSERT_TRUE(r.QOD);
    EXPECT_NEAR(*r.QOD, st.qod, 1e-15);
    const auto& ho = r.scores.at("m").at("HEADonly");
    const auto& hc = r.scores.at("m").at("HEADCHU");
    EXPECT_NEAR(ho.Linearized, st.headOnly, 1e-12);
    EXPECT_NEAR(hc.Linearized, st.headChu, 1e-12);
    if (st.headOnly == D) {
      EXPECT_EQ(ho.MVNPDF, D);
    }
    if (st.headChu == D) {
      EXPECT_EQ(hc.MVNPDF, D);
    }
    t += 4.0;
  }
  // After a restart the smoothed vector is the next epoch alone.
  c.restartSmoothing();
  const auto& r = c.classifyEpochVector(epoch(1.0), t);
  EXPECT_DOUBLE_EQ(r.scores.at("m").at("HEADonly").Linearized, 0.5);
  EXPECT_DOUBLE_EQ(r.scores.at("m").at("HEADCHU").Linearized, 0.5);
  c.closeLogfile();

  const auto file = lines(readFileText(s.classificationDir() + "classifications_table.csv"));
  ASSERT_EQ(file.size(), 9u);
  EXPECT_EQ(file[1].substr(0, 10), "10.000000,");
  EXPECT_NE(file[1].find(",-999999.000000,-999999.000000,1.000000"), std::string::npos) << file[1];
  EXPECT_EQ(file[3], "18.000000,-999999.000000,-999999.000000,-999999.000000,-999999.000000,1.000000");
}

TEST(Classifier, AnEpochOfAnotherLengthIsRefused) {
  ClassifierSetup s;
  writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
  s.choose({"m"});
  Classifier c(s.dct);
  std::vector<double> shortEpoch(kTinyLen - 1, 0.0);
  EXPECT_THROW(c.classifyEpochVector(shortEpoch, 0.0), std::invalid_argument);
}

// Bad model folders are refused with a message naming the problem.
TEST(Classifier, RefusesDamagedModelFolders) {
  struct Case {
    const char* what;
    std::function<void(ModelSpec&)> change;
    std::function<void(const std::string& folder)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"feature index beyond the epoch vector", [](ModelSpec& m) { m.features = {0, kTinyLen}; }, nullptr,
       "column 12 lies outside the epoch vector of 12 values"},
      {"negative feature index", [](ModelSpec& m) { m.features = {-1, 1}; }, nullptr, "not a bracketed list"},
      {"weights of another row count",
       [](ModelSpec& m) { m.weights = Eigen::MatrixXd::Ones(3, 2); }, nullptr, "Weights.bin\": 3 x 2"},
      {"norm vector of another length", [](ModelSpec& m) { m.norm = Eigen::RowVectorXd::Ones(3); }, nullptr,
       "NormVector.bin\": 1 x 3"},
      {"three latent vectors",
       [](ModelSpec& m) {
         m.means = Eigen::MatrixXd::Zero(2, 3);
         m.means(1, 0) = 1.0;
       },
       nullptr, "Means.bin\": 2 x 3"},
      {"covariance without a Cholesky factor", [](ModelSpec& m) { m.lowCov(1, 1) = -1.0; }, nullptr,
       "not positive definite"},
      {"equal state means", [](ModelSpec& m) { m.means.row(1) = m.means.row(0); }, nullptr,
       "do not separate"},
      {"truncated centre vector", nullptr,
       [](const std::string& f) { fs::resize_file(f + "HEADonly_m_CenterVector.bin", 20); },
       "CenterVector.bin"},
      {"missing feature list", nullptr, [](const std::string& f) { fs::remove(f + "HEADonly_m_featureList.txt"); },
       "feature list"},
      {"feature list without brackets", nullptr,
       [](const std::string& f) { writeFileAtomically(f + "HEADonly_m_featureList.txt", "0,1\nc0,c1\n"); },
       "not a bracketed list"},
      {"feature list naming a word", nullptr,
       [](const std::string& f) { writeFileAtomically(f + "HEADonly_m_featureList.txt", "[0,x]\n"); },
       "not a bracketed list"},
      {"empty feature list", nullptr,
       [](const std::string& f) { writeFileAtomically(f + "HEADonly_m_featureList.txt", " [] \n"); },
       "selects no feature"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ClassifierSetup s;
    s.dct->set("modelTypes", std::vector<std::string>{"HEADonly"});
    ModelSpec m = identityModel();
    if (k.change) k.change(m);
    const std::string folder = s.models + "m/";
    writeModelType(folder, "m", "HEADonly", m);
    if (k.damage) k.damage(folder);
    s.choose({"m"});
    try {
      Classifier c(s.dct);
      ADD_FAILURE() << "loaded";
    } catch (const ModelLoadError& e) {
      EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << e.what();
    }
  }
}

TEST(Classifier, AModelFolderIsReadByTheRuleWithoutWaiting) {
  const bool twoUsers = testing::canSwitchUsers();
  struct Case {
    const char* what;
    std::function<void(const std::string& models, const std::string& elsewhere)> plant;
    bool needsTwoUsers;
    std::vector<std::string> named;  // in the refusal, each in quotes; empty: the model loads
    std::string reason;
    std::string pipe;  // a pipe planted, relative to the models folder
  };
  const Case cases[] = {
      {"a pipe at a feature list",
       [](const std::string& models, const std::string&) {
         ASSERT_TRUE(testing::plantPipe(models + "m/HEADonly_m_featureList.txt"));
       },
       false, {"m/HEADonly_m_featureList.txt"}, "not a regular file", "m/HEADonly_m_featureList.txt"},
      {"a pipe at the weights file",
       [](const std::string& models, const std::string&) {
         ASSERT_TRUE(testing::plantPipe(models + "m/HEADonly_m_Weights.bin"));
       },
       false, {"m/HEADonly_m_Weights.bin"}, "not a regular file", "m/HEADonly_m_Weights.bin"},
      {"another member's link at the weights file",
       [](const std::string& models, const std::string& elsewhere) {
         fs::rename(models + "m/HEADonly_m_Weights.bin", elsewhere + "Weights.bin");
         ASSERT_TRUE(testing::linkAs(testing::kOtherMember, elsewhere + "Weights.bin", models + "m/HEADonly_m_Weights.bin"));
       },
       true, {"m/HEADonly_m_Weights.bin"}, "user " + std::to_string(testing::kOtherMember.uid), ""},
      {"a pipe at a model vector file",
       [](const std::string& models, const std::string&) {
         ASSERT_TRUE(testing::plantPipe(models + "m/HEADonly_m_Means.bin"));
       },
       false, {"m/HEADonly_m_Means.bin"}, "not a regular file", "m/HEADonly_m_Means.bin"},
      {"another member's link at the model's name, to a copy outside",
       [](const std::string& models, const std::string& elsewhere) {
         fs::rename(models + "m", elsewhere + "m");
         testing::giveTo(elsewhere + "m", testing::kOtherMember);
         ASSERT_TRUE(testing::linkAs(testing::kOtherMember, elsewhere + "m", models + "m"));
       },
       true, {"m"}, "user " + std::to_string(testing::kOtherMember.uid), ""},
      {"the user's own link at the model's name, to a folder elsewhere",
       [](const std::string& models, const std::string& elsewhere) {
         fs::rename(models + "m", elsewhere + "m");
         fs::create_directory_symlink(elsewhere + "m", models + "m");
       },
       false, {}, "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.needsTwoUsers && !twoUsers) continue;
    ClassifierSetup s;
    testing::TempFolder elsewhere;
    s.dct->set("modelTypes", std::vector<std::string>{"HEADonly"});
    writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
    // A models folder the group shares, as another member sees it.
    if (twoUsers) testing::shareWithGroup(withoutTrailingSlash(s.models), testing::kVictim);
    k.plant(s.models, elsewhere.dir());
    s.choose({"m"});
    std::string failure = "loaded";
    const std::string pipe = k.pipe.empty() ? s.models + "none" : s.models + k.pipe;
    EXPECT_TRUE(testing::endsWithoutWaiting(
        [&] {
          try {
            Classifier c(s.dct);
            if (c.models().at("m").count("HEADonly") != 1) failure = "not loaded";
          } catch (const ModelLoadError& e) {
            failure = e.what();
          }
        },
        pipe));
    if (k.named.empty()) {
      EXPECT_EQ(failure, "loaded");
      continue;
    }
    for (const auto& n : k.named) EXPECT_NE(failure.find(inQuotes(s.models + n)), std::string::npos) << failure;
    EXPECT_NE(failure.find(k.reason), std::string::npos) << failure;
  }
}

TEST(Classifier, AModelWithoutBoundaryIsUsedAndMarkedNotConverged) {
  ClassifierSetup s;
  s.dct->set("modelTypes", std::vector<std::string>{"HEADonly"});
  // The wide low state is denser at both means: no boundary, theta is the direction of
  // the line through the means.
  ModelSpec m = identityModel({0, 1}, {0.0, 0.0}, {0.1, 0.1});
  m.lowCov = Eigen::MatrixXd::Identity(2, 2) * 0.01;
  m.highCov = Eigen::MatrixXd::Identity(2, 2) * 100.0;
  writeModelType(s.models + "wide/", "wide", "HEADonly", m);
  writeModelType(s.models + "stuck/", "stuck", "HEADonly", m);
  // "converged.txt" of the second cannot be written (a folder stands in its place).
  fs::remove(s.models + "stuck/converged.txt");
  fs::create_directory(s.models + "stuck/converged.txt");
  s.choose({"wide", "stuck"});
  Classifier c(s.dct);
  EXPECT_FALSE(c.models().at("wide").at("HEADonly").converged);
  EXPECT_NEAR(c.models().at("wide").at("HEADonly").theta, std::numbers::pi / 4.0, 1e-12);
  EXPECT_EQ(readFileText(s.models + "wide/converged.txt"), "False\n");
  EXPECT_TRUE(fs::is_directory(s.models + "stuck/converged.txt"));
}

// ---- output file failures ------------------------------------------------------------------------

// A file sink that fails at a chosen point: the write of line `failLine` (1 is the
// header) takes only half of its text, or the close fails. What it did take is in the file.
class FailingSink : public OutputSink {
 public:
  FailingSink(std::unique_ptr<OutputSink> file, int failLine, bool failClose)
      : file_(std::move(file)), failLine_(failLine), failClose_(failClose) {}
  bool write(std::string_view text) override {
    if (failed_) return false;
    if (++line_ == failLine_) {
      file_->write(text.substr(0, text.size() / 2));
      file_->flush();
      failed_ = true;
      return false;
    }
    return file_->write(text);
  }
  bool flush() override { return !failed_ && file_->flush(); }
  bool close() override {
    const bool ok = file_->close();
    return ok && !failed_ && !failClose_;
  }
  std::string reason() const override { return "No space left on device"; }

 private:
  std::unique_ptr<OutputSink> file_;
  int line_ = 0;
  int failLine_;
  bool failClose_;
  bool failed_ = false;
};

OutputSinkOpener failingAt(int failLine, bool failClose = false) {
  return [=](const std::string& path, int fd, std::string& why) -> std::unique_ptr<OutputSink> {
    auto file = openFileSink(path, fd, why);
    if (!file) return nullptr;
    return std::make_unique<FailingSink>(std::move(file), failLine, failClose);
  };
}

// A device that takes nothing: every file "opened" is /dev/full.
std::unique_ptr<OutputSink> fullDevice(const std::string&, int, std::string& why) {
  const FileDescriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  if (!full.isOpen()) {
    why = "cannot open /dev/full";
    return nullptr;
  }
  return openFileSink("/dev/full", full.fd(), why);
}

std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ClassifierOutput, AFailedFileIsReportedAndWrittenWholeLeavesNothingWhileRowByRowKeepsItsWholeRows) {
  ClassifierSetup s;
  s.dct->set("modelTypes", std::vector<std::string>{"HEADonly"});
  writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
  s.choose({"m"});
  const std::string dir = s.classificationDir();
  const std::string name = dir + "classifications_rec.csv";
  struct Case {
    const char* what;
    OutputWriting how;
    OutputSinkOpener opener;
    int failRow;        // the row whose write fails (0: none)
    long long kept;     // rows left under the file's name (-1: no file)
    const char* cause;  // in the report
  };
  const bool full = fs::exists("/dev/full");
  std::vector<Case> cases{
      {"whole, the third row cut", OutputWriting::whole, failingAt(4), 3, -1, "No space left on device"},
      {"whole, the close fails", OutputWriting::whole, failingAt(0, true), 0, -1, "No space left on device"},
      {"row by row, the third row cut", OutputWriting::rowByRow, failingAt(4), 3, 2, "No space left on device"},
      {"row by row, the close fails", OutputWriting::rowByRow, failingAt(0, true), 0, 5, "No space left on device"},
  };
  // A full device shows only when the buffered rows are written out at the close.
  if (full) cases.push_back({"whole, a full device", OutputWriting::whole, fullDevice, 0, -1, "No space left on device"});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Classifier c(s.dct);
    c.setOutputOpener(k.opener);
    c.openLogfile("rec.csv", k.how);
    for (int i = 1; i <= 5; ++i) {
      // The epoch is classified whatever becomes of its row.
      EXPECT_EQ(c.classifyEpochVector(epoch(1.0), i).scores.at("m").at("HEADonly").Linearized, 0.5);
      EXPECT_EQ(static_cast<bool>(c.outputProblem()), k.failRow > 0 && i >= k.failRow) << i;
    }
    const std::optional<std::string> problem = c.closeLogfile();
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("\"" + name + "\""), std::string::npos) << *problem;
    EXPECT_NE(problem->find(k.cause), std::string::npos) << *problem;
    EXPECT_FALSE(c.closeLogfile());  // reported once
    if (k.kept < 0) {
      EXPECT_TRUE(entriesOf(dir).empty());  // neither the file nor a temporary one
      continue;
    }
    const std::string text = readFileText(name);
    EXPECT_EQ(lines(text).size(), static_cast<std::size_t>(k.kept + 1));
    EXPECT_EQ(text.back(), '\n');  // no part of the row that failed
    const auto back = readClassificationOutput(name);
    EXPECT_EQ(back.nRows, k.kept);
    EXPECT_EQ(back.skippedRows, 0);
    std::vector<double> times;
    for (long long i = 1; i <= k.kept; ++i) times.push_back(static_cast<double>(i));
    EXPECT_EQ(back.values.timeStamp, times);
    EXPECT_EQ(entriesOf(dir), std::vector<std::string>{"classifications_rec.csv"});
    fs::remove(name);
  }
}

TEST(ClassifierOutput, AFileThatCannotBeCreatedOrMovedIntoPlace) {
  ClassifierSetup s;
  s.dct->set("modelTypes", std::vector<std::string>{"HEADonly"});
  writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
  s.choose({"m"});
  const std::string dir = s.classificationDir();
  const std::string name = dir + "classifications_rec.csv";

  // A header that cannot be written: nothing is left, whichever way the file is written.
  for (const OutputWriting how : {OutputWriting::whole, OutputWriting::rowByRow}) {
    Classifier c(s.dct);
    c.setOutputOpener(failingAt(1));
    try {
      c.openLogfile("rec.csv", how);
      ADD_FAILURE() << "a file without its header was opened";
    } catch (const OutputFileError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
    EXPECT_TRUE(entriesOf(dir).empty());
    EXPECT_TRUE(c.outputFilename().empty());
    EXPECT_FALSE(c.closeLogfile());
  }
  // The live file on a full device fails at its header, which is flushed at once.
  if (fs::exists("/dev/full")) {
    Classifier c(s.dct);
    c.setOutputOpener(fullDevice);
    EXPECT_THROW(c.openLogfile("rec.csv", OutputWriting::rowByRow), OutputFileError);
  }

  // The final name taken by a folder with something in it: the finished file cannot be
  // moved into place.
  fs::create_directories(name + "/kept");
  {
    Classifier c(s.dct);
    c.openLogfile("rec.csv");
    c.classifyEpochVector(epoch(1.0), 1.0);
    const auto problem = c.closeLogfile();
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find(name), std::string::npos) << *problem;
    EXPECT_EQ(entriesOf(dir), std::vector<std::string>{"classifications_rec.csv"});
    EXPECT_TRUE(fs::is_directory(name + "/kept"));
  }
  fs::remove_all(name);

  // The classification folder replaced by a file.
  fs::remove_all(dir);
  writeFileAtomically(dir.substr(0, dir.size() - 1), "not a folder");
  for (const OutputWriting how : {OutputWriting::whole, OutputWriting::rowByRow}) {
    Classifier c(s.dct);
    try {
      c.openLogfile("rec.csv", how);
      ADD_FAILURE() << "opened inside a file";
    } catch (const OutputFileError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(Classifier(s.dct, std::nullopt, "live.csv"), OutputFileError);
}

// A run killed while it copied an output here left its temporary file: it goes with the
// next output written into the folder, and the new output stands whole.
TEST(ClassifierOutput, WhatADeadRunLeftInTheFolderGoesWithTheNextOutput) {
  ClassifierSetup s;
  s.dct->set("modelTypes", std::vector<std::string>{"HEADonly"});
  writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
  s.choose({"m"});
  const std::string dir = s.classificationDir();
  fs::create_directories(dir);
  { std::ofstream(dir + "classifications_old.csv." + runUniqueTag()) << "Time Stamp,cut sh"; }
  Classifier c(s.dct);
  c.openLogfile("rec.csv");
  c.classifyEpochVector(epoch(1.0), 1.0);
  EXPECT_FALSE(c.closeLogfile());
  EXPECT_EQ(entriesOf(dir), std::vector<std::string>{"classifications_rec.csv"});
  const std::string text = readFileText(dir + "classifications_rec.csv");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

// ---- live thread ------------------------------------------------------------------------------

class Owner : public ClassifierOwner {
 public:
  void newClassificationResults(const ClassificationResults& r) override {
    std::unique_lock lock(m);
    records.push_back(&r);
    times.push_back(r.timestamp);
    linearized.push_back(r.scores.begin()->second.begin()->second.Linearized);
    if (throwOnResult) throw std::runtime_error("owner failure");
    cv.notify_all();
  }
  void tprint(const std::string& text) override {
    std::lock_guard lock(m);
    printed.push_back(text);
  }
  void outputFailed(const std::string& text) override {
    std::lock_guard lock(m);
    outputFailures.push_back(text);
  }
  void crashed(const std::string& label) override {
    std::lock_guard lock(m);
    crashes.push_back(label);
    hadException = static_cast<bool>(std::current_exception());
    cv.notify_all();
  }
  template <class F>
  bool waitFor(F done) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), done);
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<const ClassificationResults*> records;
  std::vector<double> times, linearized;
  std::vector<std::string> printed, crashes, outputFailures;
  bool hadException = false;
  bool throwOnResult = false;
};

TEST(ClassifierThread, ClassifiesQueuedEpochsInOrderAndStops) {
  ClassifierSetup s;
  s.dct->set("modelTypes", std::vector<std::string>{"HEADonly"});
  writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
  s.choose({"m"});
  Classifier c(s.dct, std::nullopt, "live.csv");
  Owner owner;
  c.setupRealTime(owner);
  EXPECT_TRUE(c.isRunning());
  // Three epochs queued before the thread runs, two more while it runs.
  for (int i = 0; i < 3; ++i) c.appendEV(epoch(0.5 * i), 1.0 + i);
  c.start();
  ASSERT_TRUE(owner.waitFor([&] { return owner.times.size() == 3; }));
  // Each row is in the file, under its own name, once its result is out.
  EXPECT_EQ(lines(readFileText(s.classificationDir() + "classifications_live.csv")).size(), 4u);
  c.appendEV(epoch(1.5), 4.0);
  c.appendEV(epoch(2.0), 5.0);
  ASSERT_TRUE(owner.waitFor([&] { return owner.times.size() == 5; }));
  c.sendKillSignal();
  c.join();
  EXPECT_FALSE(c.isRunning());
  EXPECT_EQ(owner.times, (std::vector<double>{1, 2, 3, 4, 5}));
  EXPECT_EQ(owner.linearized, (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
  for (const auto* r : owner.records) EXPECT_EQ(r, &c.results());  // one record, updated in place
  EXPECT_TRUE(owner.crashes.empty());
  // The thread closed the output file on its way out.
  EXPECT_EQ(lines(readFileText(s.classificationDir() + "classifications_live.csv")).size(), 6u);
}

TEST(ClassifierThread, AKillSignalDropsQueuedEpochs) {
  ClassifierSetup s;
  writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
  s.choose({"m"});
  Classifier c(s.dct, std::nullopt, "killed.csv");
  Owner owner;
  c.setupRealTime(owner);
  for (int i = 0; i < 3; ++i) c.appendEV(epoch(0.5), i);
  c.sendKillSignal();
  c.start();
  c.join();
  EXPECT_FALSE(c.isRunning());
  EXPECT_TRUE(owner.times.empty());
  EXPECT_EQ(c.queuedEpochs(), 0u);
  EXPECT_EQ(lines(readFileText(s.classificationDir() + "classifications_killed.csv")).size(), 1u);
  // No thread takes epochs any more: they are dropped, not queued.
  c.appendEV(epoch(0.5), 4.0);
  EXPECT_EQ(c.queuedEpochs(), 0u);
}

// Told that no more epochs come, the thread classifies every one queued, writes its row
// and ends by itself, its file closed.
TEST(ClassifierThread, TheEndOfInputClassifiesEveryQueuedEpochThenEnds) {
  ClassifierSetup s;
  writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
  s.choose({"m"});
  Classifier c(s.dct, std::nullopt, "ended.csv");
  Owner owner;
  c.setupRealTime(owner);
  for (int i = 0; i < 3; ++i) c.appendEV(epoch(0.5), i);
  c.endOfInput();
  c.start();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!c.hasEnded() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(c.hasEnded());
  c.join();
  EXPECT_EQ(owner.times, (std::vector<double>{0, 1, 2}));
  EXPECT_EQ(lines(readFileText(s.classificationDir() + "classifications_ended.csv")).size(), 4u);
}

// A live file that fails keeps the rows written before the failure, is told to the owner
// once, and costs no result: the thread goes on classifying.
TEST(ClassifierThread, ALiveFileThatFailsKeepsItsRowsAndTheResultsGoOn) {
  ClassifierSetup s;
  s.dct->set("modelTypes", std::vector<std::string>{"HEADonly"});
  writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
  s.choose({"m"});
  const std::string name = s.classificationDir() + "classifications_live.csv";
  const struct {
    const char* what;
    OutputSinkOpener opener;
    long long kept;
  } cases[] = {
      {"the fourth row cut", failingAt(5), 3},
      {"the close fails", failingAt(0, true), 6},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Classifier c(s.dct);
    c.setOutputOpener(k.opener);
    c.openLogfile("live.csv", OutputWriting::rowByRow);
    Owner owner;
    c.setupRealTime(owner);
    for (int i = 1; i <= 6; ++i) c.appendEV(epoch(1.0), i);
    c.start();
    ASSERT_TRUE(owner.waitFor([&] { return owner.times.size() == 6; }));
    c.sendKillSignal();
    c.join();
    EXPECT_TRUE(owner.crashes.empty());
    EXPECT_EQ(owner.times, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(owner.outputFailures.size(), 1u);
    EXPECT_NE(owner.outputFailures[0].find("\"" + name + "\""), std::string::npos) << owner.outputFailures[0];
    EXPECT_NE(owner.outputFailures[0].find("No space left on device"), std::string::npos) << owner.outputFailures[0];
    EXPECT_TRUE(owner.printed.empty());

    const auto back = readClassificationOutput(name);
    EXPECT_EQ(back.nRows, k.kept);
    EXPECT_EQ(back.skippedRows, 0);
    EXPECT_EQ(lines(readFileText(name)).size(), static_cast<std::size_t>(k.kept + 1));
    fs::remove(name);
  }
}

TEST(ClassifierThread, AFailureEndsTheThreadThroughTheOwner) {
  ClassifierSetup s;
  writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
  s.choose({"m"});
  const std::string log = s.program.file("classifier_log.txt");
  Classifier c(s.dct, log);
  Owner owner;
  owner.throwOnResult = true;
  c.setupRealTime(owner);
  c.start();
  c.appendEV(epoch(0.5), 1.0);
  ASSERT_TRUE(owner.waitFor([&] { return !owner.crashes.empty(); }));
  c.join();
  EXPECT_EQ(owner.crashes, (std::vector<std::string>{Classifier::kCrashLabel}));
  EXPECT_TRUE(owner.hadException);
  ASSERT_EQ(owner.printed.size(), 1u);
  EXPECT_NE(owner.printed[0].find("owner failure"), std::string::npos);
  EXPECT_NE(readFileText(log).find("owner failure"), std::string::npos);
  EXPECT_FALSE(c.isRunning());
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

using namespace classifiertest;

// The loader names the model's files; a folder named with a terminal escape and near the
// file system's limit on a name gives them paths past the quoting bound.
TEST(Classifier, DamagedModelFilesAreNamedBoundedWhateverTheModelIsCalled) {
  const std::string name = "\x1b]0;owned\x07" + std::string(170, 'm');
  struct Case {
    const char* what;
    std::function<void(ModelSpec&)> change;
    bool namesOfLine2;
    const char* reason;
  };
  const Case cases[] = {
      {"line 2 names too few", nullptr, true, "line 2 names 1 features for the 2 columns of line 1"},
      {"infinite weight", [](ModelSpec& m) { m.weights(0, 0) = std::numeric_limits<double>::infinity(); }, false,
       "not a finite number"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ClassifierSetup s;
    s.dct->set("modelTypes", std::vector<std::string>{"HEADonly"});
    ModelSpec m = identityModel();
    if (k.change) k.change(m);
    const std::string folder = s.models + name + "/";
    writeModelType(folder, name, "HEADonly", m);
    if (k.namesOfLine2) writeFileAtomically(folder + "HEADonly_" + name + "_featureList.txt", "[0,1]\nc0\n");
    s.choose({name});
    try {
      Classifier c(s.dct);
      ADD_FAILURE() << "loaded";
    } catch (const ModelLoadError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(k.reason), std::string::npos) << what;
      EXPECT_NE(what.find("...\": "), std::string::npos) << what;
      EXPECT_LE(what.size(), kQuotedChars + 2 * 3 + 2 + 3 + 100) << what;
      for (const char c : what) ASSERT_GE(static_cast<unsigned char>(c), 0x20u) << what;
    }
  }
}

}  // namespace
}  // namespace nimbrel
