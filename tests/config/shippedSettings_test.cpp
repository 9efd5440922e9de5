// The shipped settings load through the program's own reader and agree with what
// preprocessing writes per epoch.
#include <gtest/gtest.h>

#include <cmath>

#include "config/getParams.h"
#include "config/testFolder.h"

using namespace nimbrel;

namespace {

class Shipped : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DOCUMENTS_DIR", docs.dir().c_str(), 1);
    setHomeDir(std::string(NIMBREL_SOURCE_DIR) + "/resources/");
  }
  void TearDown() override {
    setHomeDir("./");
    unsetenv("XDG_DOCUMENTS_DIR");
  }
  nimbrel::testing::TempFolder docs;
};

TEST_F(Shipped, DictionaryBuildsAndSizesAgree) {
  auto ip = openINI();
  auto d = initDCTParams(*ip);
  const std::string ev = "epochVectors";
  EXPECT_EQ(ip->getInt(ev, "lenFlags"), 2);
  EXPECT_EQ(ip->getInt(ev, "lenEOG"), 3);
  EXPECT_EQ(ip->getInt(ev, "lenECG"), 12);
  // One value per spectral bin from startFreq to endFreq, then 72 band features.
  const double df = d->getFloat("df");
  const long long nBins = static_cast<long long>(d->getFloat("endFreq") / df) + 1 -
                          static_cast<long long>(d->getFloat("startFreq") / df);
  EXPECT_EQ(ip->getInt(ev, "columnsPerEEGFeature"), nBins + 72);
  // Every valid rate has its filter sections for both mains frequencies.
  for (double rate : d->getFloatList("validSampleFreqs"))
    for (const char* mains : {"50", "60"})
      for (const char* sect : {"EEGfilters", "EMGfilters", "EOGfilters", "EOGremoval"}) {
        std::string name = std::string(sect) + "." + std::to_string(std::lround(rate)) + "/" + mains;
        EXPECT_TRUE(ip->defaultFile.hasSection(name)) << name;
      }
  // Both sockets stay on this machine unless the user says otherwise.
  EXPECT_EQ(ip->get("Nimbrel", "dataInSocketAddr"), "127.0.0.1");
  EXPECT_EQ(ip->get("Nimbrel", "classificationResultsSocketAddr"), "127.0.0.1");
  for (const auto& plot : ip->getStringList("plots", "listOfPlots")) EXPECT_NO_THROW(getPlotParams(*ip, plot)) << plot;
  EXPECT_GT(d->evProps()->lenVector, 0);
}

}  // namespace
