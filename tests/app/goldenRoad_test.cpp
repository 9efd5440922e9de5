// The training road and the offline classification road in one: two small generated
// recordings (low and high state) are preprocessed into epoch vector files, a model is
// trained from them with nimbrel-train's road, and a third recording is classified with
// nimbrel-classify's road. The model's latent statistics and the classification output
// file are compared with the stored golden folder tests/data/golden_road/, whose numbers
// come from an independent computation (tests/data/golden_road/make_golden.py, see the
// README there).
//
// With NIMBREL_GOLDEN_KEEP set to a folder, the epoch vector files and the model folder
// are copied there, which is what the script reads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "RecordingWriter.h"
#include "config/fileUtil.h"
#include "config/numtext.h"
#include "config/sharedFiles.h"
#include "app/classifyCommandLine.h"
#include "app/trainCommandLine.h"
#include "preprocessing/handlerTestSupport.h"
#include "preprocessing/testPreprocessor.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

const std::string kGolden = std::string(NIMBREL_TEST_DATA) + "/golden_road/";

std::vector<std::vector<std::string>> csvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (;;) {
      const auto comma = line.find(',', at);
      fields.push_back(line.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

TEST(GoldenRoad, RecordingsToModelToClassificationOutput) {
  // The shipped settings without cross-validation and feature reduction, which the golden
  // computation leaves out.
  handlertest::ProgramFolder pf({{"runtimeOptions", {{"run_CV", "0"}, {"run_kFold", "0"}}},
                                 {"Nimbrel", {{"autoDeflateType", "None"}}}});
  const IniFile settings = loadRecordingSettings();
  RecordingOptions o;
  o.format = RecordingFormat::Relvanter;
  o.nEEG = 2;
  o.nEOG = 2;
  o.nEMG = 1;
  o.withECG = false;
  o.durationSec = 64.0;
  o.sampleFreq = 256.0;
  const std::string rec = pf.dir() + "rec/";
  struct Made {
    const char* base;
    WorkloadState state;
    std::uint64_t seed;
  };
  const Made made[] = {{"low", WorkloadState::Low, 11}, {"high", WorkloadState::High, 12},
                       {"probe", WorkloadState::High, 13}};
  std::vector<std::string> recordings;
  for (const Made& m : made) {
    o.state = m.state;
    o.seed = m.seed;
    recordings.push_back(writeRecording(o, settings, rec, m.base).files.at(0).path);
  }

  std::ostringstream log;
  {
    testPreprocessor driver(log, pf.dictionary());
    driver.preprocessFileList(recordings);
    ASSERT_EQ(driver.failures(), 0) << log.str();
  }
  const std::string zev = rec + "preprocessedData/";
  std::ostringstream out, err;
  ASSERT_EQ(trainCommandLine({"--name", "golden", "--low", zev + "zev_low.bin", "--high", zev + "zev_high.bin"}, out,
                             err),
            0)
      << out.str() << err.str();
  const std::string modelFolder = pf.dictionary()->getString("modelDir") + "golden/";
  std::ostringstream cout, cerr;
  ASSERT_EQ(classifyCommandLine({"--model", "golden", zev + "zev_probe.bin"}, cout, cerr), 0) << cerr.str();
  const std::string output = pf.dictionary()->getString("classificationDir") + "classifications_probe.csv";
  EXPECT_EQ(cout.str(), output + "\n");

  if (const char* keep = std::getenv("NIMBREL_GOLDEN_KEEP")) {
    fs::create_directories(keep);
    for (const char* f : {"zev_low.bin", "zev_high.bin", "zev_probe.bin"})
      fs::copy_file(zev + f, std::string(keep) + "/" + f, fs::copy_options::overwrite_existing);
    fs::copy(modelFolder, std::string(keep) + "/golden", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::copy_file(output, std::string(keep) + "/classifications_probe.csv", fs::copy_options::overwrite_existing);
  }

  // The model: latent means and covariances.
  const auto want = csvRows(readFileText(kGolden + "model.csv"));
  for (const auto& line : want) {
    ASSERT_GE(line.size(), 2u);
    SCOPED_TRACE(line[0]);
    const Eigen::MatrixXd got = readBinArray(modelFolder + "HEADonly_golden_" + line[0] + ".bin");
    ASSERT_EQ(static_cast<std::size_t>(got.size()), line.size() - 1);
    for (Eigen::Index i = 0; i < got.size(); ++i) {
      const double w = *parseDouble(line[static_cast<std::size_t>(i) + 1]);
      // Row-major in the golden file.
      const double g = got(i / got.cols(), i % got.cols());
      EXPECT_NEAR(g, w, 1e-6 * std::max(1.0, std::abs(w)));
    }
  }

  // The classification output file, value by value ("%f": six decimals).
  const auto gold = csvRows(readFileText(kGolden + "classifications_probe.csv"));
  const auto got = csvRows(readFileText(output));
  ASSERT_EQ(got.size(), gold.size());
  ASSERT_GT(got.size(), 10u);
  EXPECT_EQ(got[0], gold[0]);
  for (std::size_t r = 1; r < got.size(); ++r) {
    ASSERT_EQ(got[r].size(), gold[r].size()) << "row " << r;
    for (std::size_t c = 0; c < got[r].size(); ++c)
      EXPECT_NEAR(*parseDouble(got[r][c]), *parseDouble(gold[r][c]), 2e-5) << "row " << r << " column " << c;
  }
}

}  // namespace
}  // namespace nimbrel
