#include "preprocessing/PreprocessEEG.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>

#include "config/iniParser.h"
#include "config/numtext.h"
#include "config/paramDict.h"
#include "preprocessing/filterTestSupport.h"

namespace nimbrel {
namespace {

using Settings = std::map<std::string, std::map<std::string, std::string>>;

// Settings with every filter off, Savitzky-Golay smoothers of 25 taps (0.1 s at 256 Hz)
// and a 13-tap ECG kernel; 3 s epochs, spectra 1..30 Hz.
Settings baseSettings() {
  Settings s;
  s["fft"] = {{"set_nFFT_equalToSampleFreq", "1"}, {"nFFT", "256"},    {"FFToverlapPercentage", "0.5"},
              {"FFTunits", "dB"},                  {"startFreq", "1"}, {"endFreq", "30"},
              {"epochLength", "3"},                {"df", "1"}};
  s["EEGfilters"] = {{"lp", "0"},
                     {"hp", "0"},
                     {"bp", "0"},
                     {"impedance1notch", "0"},
                     {"impedance2notch", "0"},
                     {"VeogSgolayOrder", "2"},
                     {"VeogSgolaySpanSecs", "0.1"},
                     {"HeogSgolayOrder", "2"},
                     {"HeogSgolaySpanSecs", "0.1"},
                     {"ecgSgolayOrder", "2"},
                     {"ecgSgolaySpanSecs", "0.05"}};
  for (const char* rate : {"EEGfilters.256/60", "EEGfilters.250/60"}) s[rate] = {{"notch", "0"}, {"notch100", "0"}};
  s["EOGremoval"] = {{"useSGolay", "1"}, {"window", "1"}, {"maxBetaHatAverages", "4"}};
  s["bands"] = {{"bands", "alpha,alpha1,alpha2,beta,gamma,theta,TotalPower"}, {"averageBandPower", "0"}};
  const std::pair<const char*, std::pair<int, int>> bands[] = {{"alpha", {8, 12}}, {"alpha1", {8, 10}},
                                                               {"alpha2", {10, 12}}, {"beta", {13, 30}},
                                                               {"gamma", {31, 45}}, {"theta", {4, 7}},
                                                               {"TotalPower", {1, 45}}};
  for (const auto& [name, range] : bands) {
    s["bands"][std::string(name) + "Start"] = std::to_string(range.first);
    s["bands"][std::string(name) + "End"] = std::to_string(range.second);
  }
  s["outputfiles"] = {{"writingRawEEG", "0"},       {"writingFilteredEEG", "0"}, {"writingEOGRemoved", "0"},
                      {"writingDifferences", "0"},  {"writingSpectrum", "0"},    {"daignosticSpectrumChannel", "Fz"}};
  return s;
}

// Overwrites (or adds) keys of one section.
void put(Settings& s, const std::string& section, const std::map<std::string, std::string>& items) {
  for (const auto& [k, v] : items) s[section][k] = v;
}

// Ring columns: 0 time, 1 Fz, 2 Cz, 3 EOG_HEOG, 4 EOG_VEOG, 5 VEOG, 6 HEOG, 7-8 flags, 9 spare.
constexpr long long kRingCols = 10, kVEOG = 5, kHEOG = 6;

class PreprocessEEGTest : public ::testing::Test {
 protected:
  std::unique_ptr<PreprocessEEG> build(const Settings& s, double fs = 256.0) {
    std::string text;
    for (const auto& [section, items] : s) {
      text += "[" + section + "]\n";
      for (const auto& [k, v] : items) text += k + " = " + v + "\n";
    }
    dir_.write("P_defaults.ini", text);
    ip_ = std::make_unique<iniParser>(dir_.path("P.ini"), dir_.path("nouser/"));
    dict_->set("EEG_SampleFreq", fs);
    return std::make_unique<PreprocessEEG>(*ip_, dict_);
  }

  void SetUp() override {
    dict_ = std::make_shared<ParamDict>();
    auto head = std::make_shared<Record>();
    head->fields["sMontage"] = std::vector<std::string>{"Time (s)", "EEG_Fz", "EEG_Cz", "EOG_HEOG", "EOG_VEOG"};
    dict_->set("HEAD", RecordPtr(head));
    dict_->set("firstppdEEGCh", 1LL);
    dict_->set("lastppdEEGCh", 3LL);
    dict_->set("ppdVEOGch", kVEOG);
    dict_->set("ppdHEOGch", kHEOG);
    dict_->set("MainsFreq", std::string("60"));
    dict_->set("diagDir", dir_.dir() + "diag/");
    dict_->set("removeEOG", 1LL);
    dict_->set("VEOGpList", std::vector<long long>{4});
    dict_->set("VEOGnList", std::vector<long long>{});
    dict_->set("HEOGpList", std::vector<long long>{3});
    dict_->set("HEOGnList", std::vector<long long>{});
  }

  filtertest::TempDir dir_;
  std::unique_ptr<iniParser> ip_;
  std::shared_ptr<ParamDict> dict_;
};

// A ring of L samples at 256 Hz: two EEG channels made of known multiples of two EOG
// channels plus an offset and a little deterministic noise. The derived EOG columns
// hold junk, which preprocessing must not read. The jitter of the vertical channel is
// what its smoother cannot follow.
Eigen::MatrixXd syntheticRing(long long L, bool jitter = true) {
  Eigen::MatrixXd ring = Eigen::MatrixXd::Zero(L, kRingCols);
  for (long long k = 0; k < L; ++k) {
    const double t = static_cast<double>(k) / 256.0, pi = std::numbers::pi;
    const double H = std::sin(2 * pi * 0.7 * t) + 0.3 * std::cos(2 * pi * 1.9 * t);
    const double V = std::cos(2 * pi * 0.45 * t + 0.4) + (jitter ? 0.2 * (((k * 37) % 11) - 5) / 5.0 : 0.0);
    const double e0 = (((k * 73) % 101) - 50) / 50.0, e1 = (((k * 29) % 89) - 44) / 44.0;
    ring(k, 0) = t;
    ring(k, 1) = 3 + 2 * H - 0.5 * V + 0.1 * e0;
    ring(k, 2) = -1 + 0.25 * H + 1.5 * V + 0.1 * e1;
    ring(k, 3) = H;
    ring(k, 4) = V;
    ring(k, kVEOG) = 1e6;
    ring(k, kHEOG) = -1e6;
  }
  return ring;
}

void expectMatrixNear(const Eigen::MatrixXd& got, const std::vector<double>& rowMajor, double tol) {
  ASSERT_EQ(static_cast<std::size_t>(got.size()), rowMajor.size());
  for (Eigen::Index r = 0; r < got.rows(); ++r)
    for (Eigen::Index c = 0; c < got.cols(); ++c)
      EXPECT_NEAR(got(r, c), rowMajor[static_cast<std::size_t>(r * got.cols() + c)], tol) << r << "," << c;
}

struct MarginCase {
  const char* what;
  Settings changes;
  long long warmup, len;       // expected margins
  long long veogLen, heogLen;  // smoother lengths
};

TEST_F(PreprocessEEGTest, MarginTable) {
  const std::string perRate = "EEGfilters.256/60";
  const MarginCase cases[] = {
      // 2-pole 0.5 Hz high-pass: 3 taps, but a warm-up of int((1 + 1/0.5) x 256) = 768.
      {"designed high-pass",
       {{"EEGfilters", {{"hp", "1"}, {"hpCalcCoeffs", "1"}, {"hpPoles", "2"}, {"hpFreq", "0.5"}, {"hpType", "butter"}}}},
       768, 3 + 25, 25, 25},
      {"stored high-pass",
       {{"EEGfilters", {{"hp", "1"}, {"hpCalcCoeffs", "0"}}},
        {perRate, {{"hpCoeffsNum", "0.9,-1.8,0.9"}, {"hpCoeffsDen", "1,-1.7,0.8"}}}},
       3, 3 + 25, 25, 25},
      {"low-pass, mains notch, stored impedance notch",
       {{"EEGfilters",
         {{"lp", "1"}, {"lpCalcCoeffs", "1"}, {"lpPoles", "4"}, {"lpFreq", "40"}, {"lpType", "bessel"},
          {"impedance1notch", "1"}, {"impedance1notchCalcCoeffs", "0"}}},
        {perRate,
         {{"notch", "1"}, {"notchCalcCoeffs", "1"}, {"notchPoles", "2"}, {"notchFreq", "60"}, {"notchType", "butter"},
          {"notchSpan", "2"}, {"impedance1notchCoeffsNum", "0.25,0.25,0.25,0.25"}, {"impedance1notchCoeffsDen", "7"}}}},
       5 + 5 + 4, 5 + 5 + 4 + 25, 25, 25},
      {"band-pass from two bpFreq edges, family of hpType",
       {{"EEGfilters", {{"bp", "1"}, {"bpCalcCoeffs", "1"}, {"bpPoles", "2"}, {"bpFreq", "1,40"}, {"hpType", "butter"}}}},
       5, 5 + 25, 25, 25},
      // Spans: 0.1 s is 25 samples (odd), 0.125 s is 32 and becomes 33.
      {"largest smoother widens the tail",
       {{"EEGfilters", {{"HeogSgolaySpanSecs", "0.125"}}}}, 0, 33, 25, 33},
      {"ECG kernel widens the tail", {{"EEGfilters", {{"ecgSgolaySpanSecs", "0.5"}}}}, 0, 129, 25, 25},
      {"stored regressor smoother",
       {{"EOGremoval", {{"useSGolay", "0"}}},
        {"EOGremoval.256/60", {{"eogCoeffsNum", "0.2,0.2,0.2,0.2,0.2,0.2,0.2"}, {"eogCoeffsDen", "1"}}}},
       0, 13, 7, 7},
  };
  for (const auto& c : cases) {
    Settings s = baseSettings();
    for (const auto& [section, items] : c.changes)
      for (const auto& [k, v] : items) s[section][k] = v;
    auto p = build(s);
    EXPECT_EQ(p->filterWarmup(), c.warmup) << c.what;
    EXPECT_EQ(p->filterLen(), c.len) << c.what;
    EXPECT_EQ(p->dpsPerEpoch(), c.warmup + 768 + c.len) << c.what;
    EXPECT_EQ(static_cast<long long>(p->VeogSgolayCoeffs().length()), c.veogLen) << c.what;
    EXPECT_EQ(static_cast<long long>(p->HeogSgolayCoeffs().length()), c.heogLen) << c.what;
  }
}

TEST_F(PreprocessEEGTest, DesignRateAndStoredSectionFollowTheirOwnRates) {
  Settings s = baseSettings();
  s["fft"]["set_nFFT_equalToSampleFreq"] = "0";
  s["fft"]["epochLength"] = "3.1";  // 775 samples hold the five segments
  put(s, "EEGfilters", {{"lp", "1"}, {"lpCalcCoeffs", "1"}, {"lpPoles", "2"}, {"lpFreq", "10"}, {"lpType", "butter"},
                          {"hp", "1"}, {"hpCalcCoeffs", "0"}});
  put(s, "EEGfilters.250/60", {{"hpCoeffsNum", "1,-1"}, {"hpCoeffsDen", "1,-0.99"}});
  auto p = build(s, 250.0);
  EXPECT_EQ(p->nFFT(), 256);
  EXPECT_EQ(p->designRate(), 256.0);
  EXPECT_EQ(p->epochWindowLength(), 775);
  ASSERT_EQ(p->filters().size(), 2u);
  EXPECT_EQ(p->filters()[0].name, "lp");
  EXPECT_EQ(p->filters()[0].coefs.num, Filtering(256.0).designFilter(2, 10.0, "lowpass", "butter").num);
  EXPECT_EQ(p->filters()[1].coefs.den, (std::vector<double>{1, -0.99}));  // from the section of 250 Hz
  EXPECT_FALSE(p->filters()[1].designed);

  // nFFT from the rate: rounded, halves away from zero.
  Settings r = baseSettings();
  r["fft"]["epochLength"] = "3.5";
  r["EEGfilters.255/60"] = r["EEGfilters.256/60"];
  EXPECT_EQ(build(r, 255.5)->nFFT(), 256);
}

TEST_F(PreprocessEEGTest, RefusesSettingsOutsideTheirLimits) {
  struct Bad {
    const char* what;
    Settings changes;
  };
  const Bad bad[] = {
      {"regression window under one sample", {{"EOGremoval", {{"window", "0.001"}}}}},
      {"no averaging slot", {{"EOGremoval", {{"maxBetaHatAverages", "0"}}}}},
      {"band-pass with one edge",
       {{"EEGfilters", {{"bp", "1"}, {"bpCalcCoeffs", "1"}, {"bpPoles", "2"}, {"bpFreq", "40"}, {"hpType", "butter"}}}}},
      {"ripple family",
       {{"EEGfilters", {{"lp", "1"}, {"lpCalcCoeffs", "1"}, {"lpPoles", "2"}, {"lpFreq", "40"}, {"lpType", "cheby1"}}}}},
      {"five segments do not fit", {{"fft", {{"FFToverlapPercentage", "0.25"}}}}},
      {"band end before start", {{"bands", {{"thetaEnd", "3"}}}}},
  };
  for (const auto& b : bad) {
    Settings s = baseSettings();
    for (const auto& [section, items] : b.changes)
      for (const auto& [k, v] : items) s[section][k] = v;
    EXPECT_THROW(build(s), std::invalid_argument) << b.what;
  }
  Settings tooShort = baseSettings();
  tooShort["EEGfilters"]["VeogSgolaySpanSecs"] = "0.001";  // a kernel of 1 sample is always too small
  try {
    build(tooShort);
    ADD_FAILURE() << "built with a one-sample smoother";
  } catch (const SgolayError& e) {
    EXPECT_EQ(std::string(e.what()), "kernel is to small for the polynomals\nshould be > order + 2");
  }
  Settings noRate = baseSettings();
  noRate.erase("EEGfilters.256/60");  // the per-rate section must exist for the rate in use
  EXPECT_THROW(build(noRate), IniError);
}

TEST(CopyEpochWindow, PlainWrappedAndEndingAtTheRingEnd) {
  const long long L = 20;
  Eigen::MatrixXd ring(L, 2);
  for (long long r = 0; r < L; ++r) ring.row(r) << static_cast<double>(r), -static_cast<double>(r);
  struct Case {
    long long first;
    std::vector<int> rows;
  };
  // Warm-up 3, epoch 5, tail 2: ten rows starting three before the epoch's first row.
  const Case cases[] = {
      {5, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {1, {18, 19, 0, 1, 2, 3, 4, 5, 6, 7}},        // begin before row 0
      {13, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},  // end equals the ring length: no wrap
      {15, {12, 13, 14, 15, 16, 17, 18, 19, 0, 1}},    // end past the ring's end
      {3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    const Eigen::MatrixXd w = copyEpochWindow(ring, {c.first, L}, 3, 5, 2);
    ASSERT_EQ(w.rows(), 10);
    ASSERT_EQ(w.cols(), 2);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(w(i, 0), c.rows[i]) << "first " << c.first << " row " << i;
      EXPECT_EQ(w(i, 1), -c.rows[i]);
    }
  }
  // The whole ring as one window, starting ten rows before its end.
  const Eigen::MatrixXd all = copyEpochWindow(ring, {10, L}, 10, 10, 0);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(all(i, 0), i);
  EXPECT_THROW(copyEpochWindow(ring, {20, L}, 3, 5, 2), std::invalid_argument);
  EXPECT_THROW(copyEpochWindow(ring, {-1, L}, 3, 5, 2), std::invalid_argument);
  EXPECT_THROW(copyEpochWindow(ring, {5, 19}, 3, 5, 2), std::invalid_argument);
  EXPECT_THROW(copyEpochWindow(ring, {5, L}, 10, 9, 2), std::invalid_argument);
}

TEST_F(PreprocessEEGTest, WindowDerivesEOGFromItsRowsAndChainRunsInApplicationOrder) {
  Settings s = baseSettings();
  put(s, "EEGfilters", {{"lp", "1"}, {"lpCalcCoeffs", "1"}, {"lpPoles", "3"}, {"lpFreq", "40"}, {"lpType", "bessel"},
                          {"hp", "1"}, {"hpCalcCoeffs", "1"}, {"hpPoles", "2"}, {"hpFreq", "1"}, {"hpType", "butter"}});
  put(s, "EEGfilters.256/60", {{"notch", "1"}, {"notchCalcCoeffs", "1"}, {"notchPoles", "2"}, {"notchFreq", "60"},
                                 {"notchType", "butter"}, {"notchSpan", "3"}});
  dict_->set("VEOGpList", std::vector<long long>{4, 1});  // VEOG = (EOG_VEOG + Fz) / 2 - Cz
  dict_->set("VEOGnList", std::vector<long long>{2});
  auto p = build(s);
  const long long L = p->dpsPerEpoch() + 40;
  const Eigen::MatrixXd ring = syntheticRing(L);
  const PPEpochParams at{10, L};  // the window wraps: it begins before row 0
  const Eigen::MatrixXd w = p->epochWindow(ring, at);
  ASSERT_EQ(w.rows(), p->dpsPerEpoch());
  const Eigen::MatrixXd raw = copyEpochWindow(ring, at, p->filterWarmup(), 768, p->filterLen());
  for (Eigen::Index k = 0; k < w.rows(); ++k) {
    EXPECT_DOUBLE_EQ(w(k, kVEOG), (raw(k, 4) + raw(k, 1)) / 2.0 - raw(k, 2));
    EXPECT_DOUBLE_EQ(w(k, kHEOG), raw(k, 3));
  }

  Eigen::MatrixXd chained = w;
  p->filterChain(chained);
  // By hand: notch, then low-pass, then high-pass, each from zero state.
  const auto& f = p->filters();  // set-up order: lp, hp, notch
  ASSERT_EQ(f.size(), 3u);
  for (long long col : {1LL, 2LL, kVEOG, kHEOG}) {
    Eigen::VectorXd x = w.col(col);
    for (int i : {2, 0, 1}) x = Filtering::filt(x, f[i].coefs);
    EXPECT_EQ(Eigen::VectorXd(chained.col(col)), x) << "column " << col;
  }
  for (long long col : {0LL, 3LL, 4LL, 7LL, 8LL, 9LL}) EXPECT_EQ(chained.col(col), w.col(col)) << "column " << col;

  // Absent lists: the derived column is zeros.
  dict_->set("HEOGpList", Value(std::monostate{}));
  auto q = build(s);
  EXPECT_TRUE(q->epochWindow(ring, at).col(kHEOG).isZero());
}

TEST_F(PreprocessEEGTest, RegressionMatchesLeastSquaresReferenceAndAveragesFilledSlots) {
  // An identity FIR high-pass gives a warm-up of 3 without changing the signal.
  Settings s = baseSettings();
  put(s, "EEGfilters", {{"hp", "1"}, {"hpCalcCoeffs", "0"}});
  put(s, "EEGfilters.256/60", {{"hpCoeffsNum", "1,0,0"}, {"hpCoeffsDen", "1"}});
  auto p = build(s);
  ASSERT_EQ(p->filterWarmup(), 3);
  ASSERT_EQ(p->filterLen(), 28);
  ASSERT_EQ(p->nRemoveEOGSegs(), 3);
  const long long L = 1200;
  const Eigen::MatrixXd ring = syntheticRing(L);

  // Reference: numpy 1.24 lstsq per segment on the same window (Savitzky-Golay (25, 2)
  // weights in exact fractions, scipy.signal.lfilter), mean over the filled slots.
  // Segments [3, 259), [259, 515), [515, 771) of N' = 799 - 12 = 787 rows.
  Eigen::MatrixXd w = p->epochWindow(ring, {3, L});
  p->filterChain(w);
  const Eigen::MatrixXd c1 = p->removeEOG(w);
  ASSERT_EQ(c1.rows(), 787);
  ASSERT_EQ(c1.cols(), 2);
  EXPECT_EQ(p->ibetaHat(), 3);
  EXPECT_FALSE(p->betaHatAvgWrapped());
  expectMatrixNear(p->betaHatAverager()[0],
                   {3.000417231911372, -0.9974598182741481, 1.999524636437024, 0.24763786751181854,
                    -0.4983425139762614, 1.5027387171453637},
                   1e-12);
  // The mean of three fits, not of three fits and an empty slot.
  expectMatrixNear(p->betaHatMean(),
                   {3.000287434270882, -0.99910990696236, 2.0007014114070527, 0.2472575138464573,
                    -0.49953823360956356, 1.5006062438811096},
                   1e-12);
  const long long samples[] = {3, 100, 770, 786};
  const double want1[] = {0.03726118147664037,  0.15620358770296677, -0.019114194781160165, -0.05775223793950113,
                          0.11361943054233858,  -0.2348734495445477, -0.16213947248134897,  0.17030017518224128};
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(c1(samples[i], c), want1[2 * i + c], 1e-12);

  // A second epoch: six fits in four slots, the ring wrapped and the oldest overwritten.
  Eigen::MatrixXd w2 = p->epochWindow(ring, {300, L});
  p->filterChain(w2);
  const Eigen::MatrixXd c2 = p->removeEOG(w2);
  EXPECT_EQ(p->ibetaHat(), 2);
  EXPECT_TRUE(p->betaHatAvgWrapped());
  expectMatrixNear(p->betaHatMean(),
                   {2.9999920634832495, -1.0021962464335135, 2.0009607875906927, 0.24409564676614418,
                    -0.49873037628668254, 1.4933131242801247},
                   1e-12);
  const double want2[] = {-0.09993681211140171, -0.48050470934559275, -0.1713944315637157,
                          0.2886938838789739,   -0.028800769257005587, 0.3338480271750959};
  const long long samples2[] = {3, 500, 786};
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(c2(samples2[i], c), want2[2 * i + c], 1e-12);
}

TEST_F(PreprocessEEGTest, KeptWindowIsTheKeptPartOfTheWholeRegression) {
  // With a warm-up (identity high-pass) the kept rows start inside the cleaned window;
  // the epoch's kept window must be exactly those rows of the whole cleaned window, over
  // epochs that fill and wrap the coefficient ring.
  Settings s = baseSettings();
  put(s, "EEGfilters", {{"hp", "1"}, {"hpCalcCoeffs", "0"}});
  put(s, "EEGfilters.256/60", {{"hpCoeffsNum", "1,0,0"}, {"hpCoeffsDen", "1"}});
  auto whole = build(s);
  auto kept = build(s);
  ASSERT_EQ(whole->filterWarmup(), 3);
  const long long L = 1200;
  const Eigen::MatrixXd ring = syntheticRing(L);
  for (long long at : {3LL, 300LL, 150LL}) {
    Eigen::MatrixXd w = whole->epochWindow(ring, {at, L});
    whole->filterChain(w);
    const Eigen::MatrixXd all = whole->removeEOG(w);
    const RowMatrix part = kept->keptEEGWindow(ring, {at, L});
    ASSERT_EQ(part.rows(), 2);
    ASSERT_EQ(part.cols(), 768);
    for (Eigen::Index k = 0; k < 768; ++k)
      for (Eigen::Index c = 0; c < 2; ++c) ASSERT_EQ(part(c, k), all(3 + k, c)) << at << " " << k << " " << c;
  }
  EXPECT_EQ(kept->betaHatMean(), whole->betaHatMean());
}

TEST_F(PreprocessEEGTest, LongRegressionSegmentReachesIntoTheTail) {
  Settings s = baseSettings();
  put(s, "EEGfilters", {{"hp", "1"}, {"hpCalcCoeffs", "0"}});
  put(s, "EEGfilters.256/60", {{"hpCoeffsNum", "1,0,0"}, {"hpCoeffsDen", "1"}});
  s["EOGremoval"]["window"] = "1.953125";  // 500 samples
  auto p = build(s);
  ASSERT_EQ(p->EOGremoval_window(), 500);
  ASSERT_EQ(p->nRemoveEOGSegs(), 2);
  const Eigen::MatrixXd ring = syntheticRing(1200);
  Eigen::MatrixXd w = p->epochWindow(ring, {3, 1200});
  p->filterChain(w);
  const Eigen::MatrixXd c = p->removeEOG(w);
  // Reference as above; the second segment covers rows 503 .. 786.
  expectMatrixNear(p->betaHatAverager()[1],
                   {2.99898453088431, -0.9988739934206989, 1.9987403739312353, 0.25094838988554563,
                    -0.49994049617509284, 1.4979305951594921},
                   1e-12);
  EXPECT_NEAR(c(786, 0), -0.1591739195294508, 1e-12);
  EXPECT_NEAR(c(786, 1), 0.16576797619078532, 1e-12);
}

TEST_F(PreprocessEEGTest, RecoversKnownCoefficientsAndOneSlotKeepsTheLastFit) {
  Settings s = baseSettings();
  s["EOGremoval"]["maxBetaHatAverages"] = "1";
  auto p = build(s);
  const Eigen::MatrixXd ring = syntheticRing(1000, false);
  Eigen::MatrixXd w = p->epochWindow(ring, {100, 1000});
  p->filterChain(w);
  p->removeEOG(w);
  EXPECT_TRUE(p->betaHatAvgWrapped());
  // The ring was built as c + b1 HEOG + b2 VEOG + small noise.
  const Eigen::MatrixXd m = p->betaHatMean();
  const double want[3][2] = {{3, -1}, {2, 0.25}, {-0.5, 1.5}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(m(r, c), want[r][c], 0.01);
  EXPECT_EQ(m, p->betaHatAverager()[0]);
}

TEST_F(PreprocessEEGTest, KeptWindowWithAndWithoutRemoval) {
  Settings s = baseSettings();
  auto on = build(s);
  const long long L = 1000;
  const Eigen::MatrixXd ring = syntheticRing(L, false);
  const RowMatrix kept = on->keptEEGWindow(ring, {100, L});
  ASSERT_EQ(kept.rows(), 2);
  ASSERT_EQ(kept.cols(), 768);
  EXPECT_EQ(on->ibetaHat(), 3);
  // Cleaning removed the EOG (amplitude about 2) and the offsets: what is left is the
  // 0.1 noise and a slow error of the averaged fits, once the smoothers have samples on
  // both sides (no warm-up here, so not for the first 12).
  double worst = 0;
  for (long long j = 12; j < 768; ++j) {
    const long long k = 100 + j;
    const double e0 = (((k * 73) % 101) - 50) / 50.0, e1 = (((k * 29) % 89) - 44) / 44.0;
    worst = std::max({worst, std::fabs(kept(0, j) - 0.1 * e0), std::fabs(kept(1, j) - 0.1 * e1)});
  }
  EXPECT_LT(worst, 0.1);

  dict_->set("removeEOG", 0LL);
  auto off = build(s);
  const RowMatrix plain = off->keptEEGWindow(ring, {100, L});
  EXPECT_EQ(off->ibetaHat(), 0);
  for (Eigen::Index k = 0; k < 768; ++k) {
    EXPECT_EQ(plain(0, k), ring(100 + k, 1));  // no filter on: the ring's own samples
    EXPECT_EQ(plain(1, k), ring(100 + k, 2));
  }
  EXPECT_EQ(off->timecolumn().size(), off->dpsPerEpoch());
  EXPECT_EQ(off->timecolumn()(0), ring(100, 0));

  const EEGEpochFeatures f = off->preprocessEpoch_EEG(ring, {100, L});
  EXPECT_EQ(f.features.size(), 5 * off->nBins());  // 2 channels: 2 + 2 + 1 derived rows
  ASSERT_EQ(f.variance.size(), 3);
  const double mean = plain.row(0).mean();
  EXPECT_NEAR(f.variance(0), std::sqrt((plain.row(0).array() - mean).square().mean()), 1e-12);
}

TEST_F(PreprocessEEGTest, KeptWindowIsTheChainOfTheRingRowsWhereverTheWindowLies) {
  Settings s = baseSettings();
  put(s, "EEGfilters", {{"lp", "1"}, {"lpCalcCoeffs", "1"}, {"lpPoles", "4"}, {"lpFreq", "40"}, {"lpType", "butter"},
                          {"hp", "1"}, {"hpCalcCoeffs", "1"}, {"hpPoles", "2"}, {"hpFreq", "1"}, {"hpType", "butter"}});
  put(s, "EEGfilters.256/60", {{"notch", "1"}, {"notchCalcCoeffs", "1"}, {"notchPoles", "2"}, {"notchFreq", "60"},
                                 {"notchType", "butter"}, {"notchSpan", "3"}});
  dict_->set("removeEOG", 0LL);
  auto p = build(s);
  const long long L = p->dpsPerEpoch() + 300;
  const Eigen::MatrixXd ring = syntheticRing(L);
  const auto& f = p->filters();  // set-up order lp, hp, notch; applied notch, lp, hp
  ASSERT_EQ(f.size(), 3u);
  // Inside the ring, wrapping at its start, wrapping at its end, and inside again: one
  // object, so each window is also independent of the one before.
  for (const long long first : {p->filterWarmup() + 10, 5LL, L - 400, p->filterWarmup() + 250}) {
    const PPEpochParams at{first, L};
    const RowMatrix kept = p->keptEEGWindow(ring, at);
    const Eigen::MatrixXd raw = copyEpochWindow(ring, at, p->filterWarmup(), 768, p->filterLen());
    ASSERT_EQ(kept.rows(), 2);
    ASSERT_EQ(kept.cols(), 768);
    EXPECT_EQ(p->timecolumn(), Eigen::VectorXd(raw.col(0))) << "first row " << first;
    for (Eigen::Index c = 0; c < 2; ++c) {
      Eigen::VectorXd x = raw.col(1 + c);
      for (int i : {2, 0, 1}) x = Filtering::filt(x, f[i].coefs);
      EXPECT_EQ(Eigen::VectorXd(kept.row(c).transpose()), Eigen::VectorXd(x.segment(p->filterWarmup(), 768)))
          << "first row " << first << ", channel " << c;
    }
  }
}

std::string formatRow(const std::vector<double>& v) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + formatF(v[i], 6);
  return s;
}

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST_F(PreprocessEEGTest, DiagnosticFilesOfOfflineRunsOnly) {
  Settings s = baseSettings();
  s["outputfiles"]["writingRawEEG"] = "1";
  s["outputfiles"]["writingFilteredEEG"] = "1";
  s["outputfiles"]["writingEOGRemoved"] = "1";
  const std::string diag = dir_.dir() + "diag/";
  const Eigen::MatrixXd ring = syntheticRing(1000);

  // Live: no name, no files, and the key is added empty.
  {
    auto live = build(s);
    live->keptEEGWindow(ring, {100, 1000});
    live->closeFiles();
    EXPECT_EQ(dict_->getString("newFilename"), "");
    EXPECT_FALSE(std::filesystem::exists(diag));
  }

  dict_->set("newFilename", std::string("../elsewhere/zev_rec.bin"));
  auto p = build(s);
  p->keptEEGWindow(ring, {100, 1000});
  p->keptEEGWindow(ring, {200, 1000});
  p->closeFiles();
  const auto raw = readLines(diag + "RawEEG_zev_rec.bin.csv");
  ASSERT_EQ(raw.size(), 1u + 2 * 768);
  EXPECT_EQ(raw[0], "Time (s),Fz,Cz,VEOG,HEOG");
  // First epoch row: sample 100 + warm-up 0; the derived columns from the formulas.
  EXPECT_EQ(raw[1], formatRow({ring(100, 0), ring(100, 1), ring(100, 2), ring(100, 4), ring(100, 3)}));
  const auto filtered = readLines(diag + "FilteredEEG_zev_rec.bin.csv");
  EXPECT_EQ(filtered.size(), raw.size());
  EXPECT_EQ(filtered[0], raw[0]);
  EXPECT_EQ(filtered[5], raw[5]);  // no filter switched on
  const auto removed = readLines(diag + "EOGRemoved_zev_rec.bin.csv");
  ASSERT_EQ(removed.size(), 1u + 2 * 768);
  EXPECT_EQ(removed[0], "Time (s), Fz,Cz");
  EXPECT_EQ(removed[1].substr(0, removed[1].find(',')), "0.390625");  // 100 / 256 as "%f"
  EXPECT_EQ(std::count(removed[1].begin(), removed[1].end(), ','), 2);
  // Every file stays in the diagnostic folder.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_TRUE(e.path().filename() == "diag" || e.path().filename() == "P_defaults.ini") << e.path();

  // Without removal the EOG-removed file holds only its header.
  dict_->set("removeEOG", 0LL);
  auto off = build(s);
  off->keptEEGWindow(ring, {100, 1000});
  off->closeFiles();
  EXPECT_EQ(readLines(diag + "EOGRemoved_zev_rec.bin.csv"), std::vector<std::string>{"Time (s), Fz,Cz"});
}

}  // namespace
}  // namespace nimbrel
