// EOG features: the samples the RMS values and the blink index use, the chain
// margins, and the derived channels taken from the epoch window.
#include "preprocessing/PreprocessEOG.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>

#include "config/iniParser.h"
#include "config/paramDict.h"
#include "config/testFolder.h"

using namespace nimbrel;

namespace {

// "1,0,0,...": a stored FIR filter of n taps that passes its input unchanged.
std::string identity(int n) {
  std::string s = "1";
  for (int i = 1; i < n; ++i) s += ",0";
  return s;
}

std::string stored(const std::string& name) {
  return name + " = 1\n" + name + "CalcCoeffs = 0\n";
}

std::string storedPair(const std::string& name, int taps) {
  return name + "CoeffsNum = " + identity(taps) + "\n" + name + "CoeffsDen = 1\n";
}

std::string designed(const std::string& name, int poles, double freq) {
  char f[64];
  std::snprintf(f, sizeof f, "%.17g", freq);
  return name + " = 1\n" + name + "CalcCoeffs = 1\n" + name + "Poles = " + std::to_string(poles) + "\n" + name +
         "Freq = " + f + "\n" + name + "Type = butter\n";
}

class EOG : public ::testing::Test {
 protected:
  std::shared_ptr<ParamDict> dict() {
    auto d = std::make_shared<ParamDict>();
    d->set("EEG_SampleFreq", 256.0);
    d->set("MainsFreq", std::string("60"));
    // Ring: time, a, b, c, VEOG, HEOG, flags, spare. VEOG = a - b, HEOG = c.
    d->set("VEOGpList", std::vector<long long>{1});
    d->set("VEOGnList", std::vector<long long>{2});
    d->set("HEOGpList", std::vector<long long>{3});
    d->set("HEOGnList", std::vector<long long>{});
    return d;
  }
  // `filters` is the body of [EOGfilters] (switches and designs), `perRate` the stored pairs.
  std::unique_ptr<PreprocessEOG> make(const std::string& filters, const std::string& perRate, double threshold = -50,
                                      std::shared_ptr<ParamDict> d = nullptr) {
    folder.write("N_defaults.ini", "[fft]\nepochLength = 2.0\n[EOGfilters]\n" + filters +
                                       "blinkThreshold = " + std::to_string(threshold) + "\n[EOGfilters.256/60]\n" +
                                       perRate);
    iniParser ip(folder.file("N.ini"), folder.dir());
    return std::make_unique<PreprocessEOG>(ip, d ? d : dict());
  }
  nimbrel::testing::TempFolder folder;
};

TEST_F(EOG, RMSUsesExactlyTheEpochSamples) {
  // Warm-up 300 and tail 20: the RMS chain is a 20-tap pass-through; the blink
  // high-pass is designed so that int((1 + 1/f) x 256) = 299, plus a 1-tap low-pass.
  auto eog = make(stored("lp") + "hp = 0\nnotch = 0\n" + designed("blinkhp", 2, 256 / 43.5) +
                      stored("blinklp"),
                  storedPair("lp", 20) + storedPair("blinklp", 1));
  ASSERT_EQ(eog->filterWarmup(), 300);
  ASSERT_EQ(eog->filterLen(), 20);
  ASSERT_EQ(eog->dpsPerEpoch(), 832);
  Eigen::VectorXd V = Eigen::VectorXd::Constant(832, 100.0), H = Eigen::VectorXd::Constant(832, -100.0);
  V.segment(300, 512).setConstant(1.0);
  H.segment(300, 512).setConstant(2.0);
  const auto values = eog->valuesOfWindow(V, H);
  EXPECT_DOUBLE_EQ(values[0], 1.0);
  EXPECT_DOUBLE_EQ(values[1], 2.0);
  EXPECT_DOUBLE_EQ(values[2], eog->calcBlinkIndex(V));

  // A window of another length: no RMS, still a blink index.
  const auto shortValues = eog->valuesOfWindow(V.head(800), H.head(800));
  EXPECT_EQ(shortValues[0], 0.0);
  EXPECT_EQ(shortValues[1], 0.0);
  EXPECT_DOUBLE_EQ(shortValues[2], eog->calcBlinkIndex(V.head(800)));
}

TEST_F(EOG, BlinkIndexCountsKeptSamplesAtOrBelowTheThreshold) {
  // RMS chain: designed high-pass with int((1 + 1/f) x 256) = 283 and a 17-tap
  // pass-through: warm-up 300, tail 20. Blink chain: two 1-tap pass-throughs.
  auto eog = make(stored("lp") + designed("hp", 2, 256 / 27.5) + "notch = 0\n" + stored("blinkhp") +
                      stored("blinklp"),
                  storedPair("lp", 17) + storedPair("blinkhp", 1) + storedPair("blinklp", 1));
  ASSERT_EQ(eog->filterWarmup(), 300);
  ASSERT_EQ(eog->filterLen(), 20);
  // Every sample below: the kept blink part is samples 20 to 811.
  Eigen::VectorXd V = Eigen::VectorXd::Constant(832, -100.0);
  EXPECT_DOUBLE_EQ(eog->calcBlinkIndex(V), 792 * 2.0 / 256);
  // 64 samples exactly at the threshold, the rest above: 64 x 2 / 256.
  V.setConstant(100.0);
  V.segment(400, 64).setConstant(-50.0);
  V.head(20).setConstant(-100.0);  // before the kept part
  V.tail(20).setConstant(-100.0);  // after it
  EXPECT_DOUBLE_EQ(eog->calcBlinkIndex(V), 0.5);
  // A shorter window is cut short: samples 20 to 499.
  EXPECT_DOUBLE_EQ(eog->calcBlinkIndex(Eigen::VectorXd::Constant(500, -100.0)), 480 * 2.0 / 256);
}

TEST_F(EOG, ChainMargins) {
  const struct {
    const char* what;
    std::string filters, perRate;
    long long len, warmup;
  } cases[] = {
      {"stored 7-tap blink high-pass, designed 5-tap blink low-pass, RMS chain off",
       "lp = 0\nhp = 0\nnotch = 0\n" + stored("blinkhp") + designed("blinklp", 4, 8.0), storedPair("blinkhp", 7), 12,
       12},
      {"designed 0.5 Hz RMS high-pass against the blink chain", "lp = 0\n" + designed("hp", 2, 0.5) + "notch = 0\n" +
           designed("blinkhp", 2, 1.0) + designed("blinklp", 2, 8.0),
       "", 6, 768},
  };
  for (const auto& c : cases) {
    auto eog = make(c.filters, c.perRate);
    EXPECT_EQ(eog->filterLen(), c.len) << c.what;
    EXPECT_EQ(eog->filterWarmup(), c.warmup) << c.what;
    EXPECT_EQ(eog->dpsPerEpoch(), c.len + c.warmup + 512) << c.what;
  }
  // The blink index always needs both of its filters.
  EXPECT_THROW(make("lp = 0\nhp = 0\nnotch = 0\nblinkhp = 0\n" + designed("blinklp", 2, 8.0), ""),
               std::invalid_argument);
}

TEST_F(EOG, DerivedChannelsComeFromTheWindowRowsAndWrap) {
  auto eog = make("lp = 0\n" + designed("hp", 2, 0.5) + "notch = 0\n" + designed("blinkhp", 2, 1.0) +
                      designed("blinklp", 2, 8.0),
                  "");
  const long long dps = eog->dpsPerEpoch(), L = dps + 300;
  std::mt19937 gen(9);
  std::normal_distribution<double> g(0.0, 400.0);
  Eigen::MatrixXd ring = Eigen::MatrixXd::Zero(L, 9);
  for (long long r = 0; r < L; ++r)
    for (int c = 1; c <= 3; ++c) ring(r, c) = g(gen);
  const long long start = L - 100;  // the window wraps past the ring's end
  const PPEpochParams params{(start + eog->filterWarmup()) % L, L};
  const auto values = eog->preprocessEpoch_EOG(ring, params);

  Eigen::VectorXd V(dps), H(dps);
  for (long long k = 0; k < dps; ++k) {
    const long long r = (start + k) % L;
    V[k] = ring(r, 1) - ring(r, 2);
    H[k] = ring(r, 3);
  }
  const auto expected = eog->valuesOfWindow(V, H);
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(values[static_cast<size_t>(i)], expected[static_cast<size_t>(i)]) << i;
  EXPECT_GT(values[0], 0.0);
  EXPECT_GT(values[2], 0.0);
}

TEST_F(EOG, AFormulaThatCannotBeUsedGivesZeros) {
  for (double threshold : {0.0, -1.0}) {
    auto d = dict();
    d->set("VEOGpList", Value{});
    d->set("VEOGnList", Value{});
    auto eog = make("lp = 0\n" + designed("hp", 2, 0.5) + "notch = 0\n" + designed("blinkhp", 2, 1.0) +
                        designed("blinklp", 2, 8.0),
                    "", threshold, d);
    const Eigen::MatrixXd ring = Eigen::MatrixXd::Constant(eog->dpsPerEpoch() + 10, 9, 3.0);
    const auto values = eog->preprocessEpoch_EOG(ring, {eog->filterWarmup(), ring.rows()});
    EXPECT_EQ(values[0], 0.0);
    EXPECT_GT(values[1], 0.0);  // HEOG is still there
    const long long kept = eog->dpsPerEpoch() - 2 * eog->filterLen();
    EXPECT_DOUBLE_EQ(values[2], threshold >= 0 ? static_cast<double>(kept) * 2.0 / 256 : 0.0);
  }
}

}  // namespace

namespace {

TEST_F(EOG, ShippedSettingsBuildAtEveryRateAndMains) {
  const iniParser ip(std::string(NIMBREL_SOURCE_DIR) + "/resources/Nimbrel.ini", "/nonexistent/");
  for (double rate : ip.getFloatList("channels", "validSampleFreqs"))
    for (const char* mains : {"50", "60"}) {
      auto d = dict();
      d->set("EEG_SampleFreq", rate);
      d->set("MainsFreq", std::string(mains));
      EXPECT_NO_THROW(PreprocessEOG(ip, d)) << rate << " Hz, " << mains << " Hz mains";
    }
}

}  // namespace
