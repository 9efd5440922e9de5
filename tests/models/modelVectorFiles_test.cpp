/*
 * Pins down the files that hold a trained model's vectors, in binary and text form, together with
 * the diagnostic CSV files and the folder helper. The binary tests build the expected bytes by
 * hand with le32 and le64, then read the file back through readBinArray, so the layout and the
 * reader are checked separately. The text tests compare whole lines, which fixes number format and
 * separators. Each test works in its own TempFolder.
 */
#include "models/modelVectorFiles.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <sstream>

#include "config/fileUtil.h"
#include "config/sharedFiles.h"
#include "config/testFolder.h"

using namespace nimbrel;
using nimbrel::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

// Lowest byte first, whatever the byte order of the machine: 5 becomes 05 00 00 00.
std::string le32(std::uint32_t v) {
  std::string s;
  for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  return s;
}

// Works on the bit pattern, so the value is not rounded; 1.0 gives six zero bytes, then F0 3F.
std::string le64(double d) {
  const auto v = std::bit_cast<std::uint64_t>(d);
  std::string s;
  for (int k = 0; k < 8; ++k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  return s;
}

std::vector<std::string> lines(const std::string& file) {
  std::istringstream in(readFileText(file));
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST(writeArray2BinFile, exactBytes) {
  TempFolder tmp;
  Eigen::MatrixXd one(1, 1);
  one << 0.1;
  writeArray2BinFile(tmp.file("one.bin"), one);
  // The layout is row count, column count, then the values as 8-byte doubles.
  EXPECT_EQ(readFileText(tmp.file("one.bin")), le32(1) + le32(1) + le64(0.1));

  const Eigen::RowVectorXd cv = (Eigen::RowVectorXd(5) << 1, -2, 3.5, 0, 1e300).finished();
  writeArray2BinFile(tmp.file("cv.bin"), cv);
  const std::string bytes = readFileText(tmp.file("cv.bin"));
  // 8 bytes of header and 5 x 8 bytes of values; a row vector is stored as 1 x 5.
  ASSERT_EQ(bytes.size(), 48u);
  EXPECT_EQ(bytes, le32(1) + le32(5) + le64(1) + le64(-2) + le64(3.5) + le64(0) + le64(1e300));
  const Eigen::MatrixXd back = readBinArray(tmp.file("cv.bin"));
  EXPECT_EQ(back.rows(), 1);
  EXPECT_EQ(back.cols(), 5);
  EXPECT_EQ(back, Eigen::MatrixXd(cv));

  // Row by row, whatever the matrix's storage order.
  Eigen::MatrixXd m(2, 3);
  m << 1, 2, 3, 4, 5, std::numeric_limits<double>::quiet_NaN();
  writeArray2BinFile(tmp.file("m.bin"), m);
  // Skips the 8-byte header and takes the first two values. Eigen stores this matrix by column, so
  // a plain memory dump would put 4 after 1.
  EXPECT_EQ(readFileText(tmp.file("m.bin")).substr(8, 16), le64(1) + le64(2));
  const Eigen::MatrixXd mb = readBinArray(tmp.file("m.bin"));
  // NaN is unequal to itself, so comparing whole matrices would fail even after a perfect round
  // trip; the corner leaves its column out and the NaN is tested on its own.
  EXPECT_EQ(mb.topLeftCorner(2, 2), m.topLeftCorner(2, 2));
  EXPECT_TRUE(std::isnan(mb(1, 2)));

  // The writer does not create the folder, and the failed attempt must not leave one behind.
  EXPECT_ANY_THROW(writeArray2BinFile(tmp.file("missing/x.bin"), m));
  EXPECT_FALSE(fs::exists(tmp.file("missing")));
}

TEST(saveVectors, namesShapesAndOptionalParts) {
  TempFolder tmp;
  const std::string prefix = tmp.file("HEADonly_m_");
  const Eigen::RowVectorXd cv = Eigen::RowVectorXd::LinSpaced(4, 0, 3), nv = Eigen::RowVectorXd::Ones(4);
  const Eigen::MatrixXd means = (Eigen::MatrixXd(2, 1) << -1, 1).finished();
  const Eigen::MatrixXd one = Eigen::MatrixXd::Constant(1, 1, 0.5);  // one latent vector
  const Eigen::MatrixXd w = Eigen::MatrixXd::Constant(4, 1, 2.0);
  saveVectors(prefix, cv, nv, means, one, one, one, w);
  const struct {
    const char* part;
    Eigen::Index rows, cols;
  } parts[] = {{"CenterVector", 1, 4}, {"NormVector", 1, 4}, {"Means", 2, 1}, {"Cov", 1, 1},
               {"highCov", 1, 1},      {"lowCov", 1, 1},     {"Weights", 4, 1}};
  for (const auto& p : parts) {
    const Eigen::MatrixXd a = readBinArray(prefix + p.part + ".bin");
    EXPECT_EQ(a.rows(), p.rows) << p.part;
    EXPECT_EQ(a.cols(), p.cols) << p.part;
  }
  // A 1 x 1 covariance still gets the header: 4 + 4 + 8 bytes.
  EXPECT_EQ(fs::file_size(prefix + "highCov.bin"), 16u);
  // Has to come before the second call, which uses the same prefix and creates these three files.
  for (const char* f : {"sigma.bin", "trainingData.bin", "K.bin"}) EXPECT_FALSE(fs::exists(prefix + f)) << f;

  saveVectors(prefix, cv, nv, means, one, one, one, w, 2.5, Eigen::MatrixXd::Zero(3, 4), Eigen::MatrixXd::Identity(3, 3));
  // Unlike the matrices, sigma has no row and column counts in front, so the file is just 8 bytes.
  EXPECT_EQ(readFileText(prefix + "sigma.bin"), le64(2.5));  // a bare float
  EXPECT_EQ(readBinArray(prefix + "K.bin"), Eigen::MatrixXd::Identity(3, 3));
  EXPECT_EQ(readBinArray(prefix + "trainingData.bin").rows(), 3);
}

TEST(saveVectors_text, textTwins) {
  TempFolder tmp;
  const std::string prefix = tmp.file("HEADonly_m_");
  const Eigen::RowVectorXd cv = (Eigen::RowVectorXd(2) << 1.5, -0.25).finished(), nv = Eigen::RowVectorXd::Ones(2);
  const Eigen::MatrixXd means = (Eigen::MatrixXd(2, 2) << 1, 2, 3, 4).finished();
  const Eigen::MatrixXd cov = (Eigen::MatrixXd(2, 2) << 0.5, 0.1, 0.1, 0.25).finished();
  const Eigen::MatrixXd single = Eigen::MatrixXd::Constant(1, 1, 3.0);
  // Weights expanded to all four epoch-vector columns; the last row has no name.
  const Eigen::MatrixXd w = (Eigen::MatrixXd(4, 2) << 0, 0, 1, -1, 0, 0, 0.5, 2).finished();
  // Three names for four rows: the empty name and the absent one both have to come out as a single
  // blank, so that each line keeps its leading name field.
  saveVectors_text(prefix, cv, nv, means, cov, single, cov, w, {"EEG_a", "EEG_b", "", });
  EXPECT_EQ(lines(prefix + "CenterVector.csv"), (std::vector<std::string>{"1.500000000000000e+00,-2.500000000000000e-01"}));
  EXPECT_EQ(lines(prefix + "Means.csv"), (std::vector<std::string>{"1.000000000000000e+00,2.000000000000000e+00",
                                                                   "3.000000000000000e+00,4.000000000000000e+00"}));
  EXPECT_EQ(lines(prefix + "highCov.csv"), (std::vector<std::string>{"3.000000000000000e+00"}));
  EXPECT_EQ(lines(prefix + "lowCov.csv").size(), 2u);
  const auto wl = lines(prefix + "Weights.csv");
  ASSERT_EQ(wl.size(), 4u);
  EXPECT_EQ(wl[0], "EEG_a,0.000000000000000e+00,0.000000000000000e+00");
  EXPECT_EQ(wl[1], "EEG_b,1.000000000000000e+00,-1.000000000000000e+00");
  EXPECT_EQ(wl[2], " ,0.000000000000000e+00,0.000000000000000e+00");
  EXPECT_EQ(wl[3], " ,5.000000000000000e-01,2.000000000000000e+00");

  saveVectors_text(tmp.file("noW_"), cv, nv, means, cov, cov, cov);
  // Left-out weights suppress only their own file; the others are still written.
  EXPECT_FALSE(fs::exists(tmp.file("noW_Weights.csv")));
  EXPECT_TRUE(fs::exists(tmp.file("noW_lowCov.csv")));
}

TEST(writeNormalizedData2CSVFile, diagnosticLinesAndFolder) {
  TempFolder tmp;
  const Eigen::MatrixXd X = (Eigen::MatrixXd(2, 2) << 1, -2.5, std::numeric_limits<double>::quiet_NaN(), 1e-7).finished();
  const std::string file = tmp.file("model/x.csv");  // one missing level is created
  writeNormalizedData2CSVFile(file, X);
  // Six decimals, so 1e-7 prints as zero, and a NaN is written as text instead of being refused.
  EXPECT_EQ(readFileText(file), "1.000000,-2.500000\nnan,0.000000\n");
  writeNormalizedData2CSVFile(file, X, Eigen::Vector2d(-1, 1));
  // The labels become the first column, and the second write replaces the earlier content instead
  // of appending to it.
  EXPECT_EQ(readFileText(file), "-1.000000,1.000000,-2.500000\n1.000000,nan,0.000000\n");
  writeNormalizedData2CSVFile(tmp.file("v.csv"), Eigen::RowVector3d(1, 2, 3));
  EXPECT_EQ(readFileText(tmp.file("v.csv")), "1.000000,2.000000,3.000000\n");
  EXPECT_ANY_THROW(writeNormalizedData2CSVFile(tmp.file("a/b/x.csv"), X));  // only one level
  // Three labels for two rows: a length mismatch is refused.
  EXPECT_THROW(writeNormalizedData2CSVFile(file, X, Eigen::Vector3d::Zero()), std::invalid_argument);
}

TEST(generateLatentVectorSpaceOutput, groundTruthThenLatentValues) {
  TempFolder tmp;
  const Eigen::MatrixXd X = (Eigen::MatrixXd(2, 3) << 1, 0, 2, 0, 1, 1).finished();
  const Eigen::MatrixXd w = (Eigen::MatrixXd(3, 2) << 1, 0, 0, 1, 0.5, -0.5).finished();
  const std::string file = tmp.file("diag/LatentVectorSpaceData.csv");
  generateLatentVectorSpaceOutput(file, X, Eigen::Vector2d(-1, 1), w);
  // Each line is the label followed by that row of X times w. The first row, 1, 0, 2, gives 1 + 2
  // x 0.5 = 2 and 2 x -0.5 = -1.
  EXPECT_EQ(readFileText(file), "-1.000000,2.000000,-1.000000\n1.000000,0.500000,0.500000\n");
  // Two weight rows cannot multiply the three columns of X, which is reported as an invalid
  // argument.
  EXPECT_THROW(generateLatentVectorSpaceOutput(file, X, Eigen::Vector2d(-1, 1), w.topRows(2)), std::invalid_argument);
}

// The last path component is taken as a file name and is not created. An existing folder is
// accepted, a bare file name needs no folder, and two missing levels fail because only one is
// made.
TEST(mkdir, createsTheFolderOfAFileName) {
  TempFolder tmp;
  nimbrel::mkdir(tmp.file("new/file.csv"));
  EXPECT_TRUE(fs::is_directory(tmp.file("new")));
  EXPECT_NO_THROW(nimbrel::mkdir(tmp.file("new/other.csv")));
  EXPECT_NO_THROW(nimbrel::mkdir("bare.csv"));
  EXPECT_ANY_THROW(nimbrel::mkdir(tmp.file("x/y/file.csv")));
}
