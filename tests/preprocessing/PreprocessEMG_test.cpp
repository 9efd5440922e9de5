// EMG features: the halved end bins, range-to-bin mapping, feature order, filter
// margins, re-referencing and the epoch window taken from the ring.
#include "preprocessing/PreprocessEMG.h"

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

// Writes an [fft] section. The tests pass 1 for setEqual and 0 for nFFT, so the FFT length comes
// from the sample rate: 16 at 16 Hz, 256 at 256 Hz.
std::string fftSection(int setEqual, int nFFT, double epochLength, double df, double overlap) {
  return "[fft]\nset_nFFT_equalToSampleFreq = " + std::to_string(setEqual) + "\nnFFT = " + std::to_string(nFFT) +
         "\nepochLength = " + std::to_string(epochLength) + "\ndf = " + std::to_string(df) +
         "\nFFToverlapPercentage = " + std::to_string(overlap) + "\n";
}

// Each switch is written out as 0, so a test using this text has no filter in its chain.
const char* kFiltersOff =
    "[EMGfilters]\nhp = 0\nnotch = 0\nnotch100 = 0\nimpedance1notch = 0\nimpedance2notch = 0\n";

class EMG : public ::testing::Test {
 protected:
  // An EMG-only node: time, `nEMG` EMG columns, then two flags and a spare.
  std::shared_ptr<ParamDict> dict(double fs, long long nEMG, std::vector<std::string> ranges) {
    // The last channel is an exclusive end: with nEMG = 3 the EMG columns are 1 to 3 and
    // lastppdEMGCh is 4. lenEMG must equal channels times ranges, or the constructor throws. The
    // rate and MainsFreq together pick the stored coefficients, as in [EMGfilters.256/60].
    auto d = std::make_shared<ParamDict>();
    d->set("EMG_SampleFreq", fs);
    d->set("firstppdEMGCh", 1LL);
    d->set("lastppdEMGCh", 1 + nEMG);
    d->set("EMG_usesEEGchs", 0LL);
    d->set("nEMGch", nEMG);
    d->set("lenEMG", nEMG * static_cast<long long>(ranges.size()));
    d->set("EMG_FreqRanges", ranges);
    d->set("EMGref", std::string("None"));
    d->set("MainsFreq", std::string("60"));
    return d;
  }
  std::unique_ptr<PreprocessEMG> make(const std::string& ini, std::shared_ptr<ParamDict> d) {
    // Only the defaults file is written; N.ini itself is never created here, so the settings come
    // from the defaults. Each call overwrites the file of the one before, and the parser is gone
    // on return.
    folder.write("N_defaults.ini", ini);
    iniParser ip(folder.file("N.ini"), folder.dir());
    return std::make_unique<PreprocessEMG>(ip, d);
  }
  nimbrel::testing::TempFolder folder;
};

// Row r is scaled by r + 1, so channels differ in power (row 2 has about nine times that of row 0)
// and a mix-up of channels shows. The fixed seed makes runs repeatable.
RowMatrix noise(Eigen::Index rows, Eigen::Index cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  RowMatrix x(rows, cols);
  for (Eigen::Index r = 0; r < rows; ++r)
    for (Eigen::Index c = 0; c < cols; ++c) x(r, c) = static_cast<double>(r + 1) * g(gen);
  return x;
}

// Checks the whole spectrum at a size small enough to follow: 4 s at 16 Hz are 64 samples, and an
// overlap of 0.25 x 16 = 4 puts the segments at 0, 12, 24, 36 and 48.
TEST_F(EMG, SpectrumMatchesReferenceWithHalvedEndBins) {
  // Golden values: numpy.fft.rfft with scipy.signal.get_window('hamming', 16,
  // fftbins=False), five segments 12 apart, summed |X|^2 times (2 pi/(16*0.542))^2/5,
  // then the first and last bin halved.
  const double golden[9] = {0.72610076373637888,  0.34884835262481334,   1.8841044326954524,
                            8.7684459660911411,   2.3765783189829865,    2.2029008891966244,
                            0.46599798800232772,  0.0015005017097149819, 0.00028686526513909273};
  auto emg = make(fftSection(1, 0, 4.0, 1.0, 0.25) + kFiltersOff, dict(16.0, 1, {"1-3"}));
  ASSERT_EQ(emg->nFFT(), 16);
  ASSERT_EQ(emg->FFToverlap(), 4);
  RowMatrix x(1, 64);
  // Bins are 1 Hz apart here, so the sine peaks in bin 3 and the weaker cosine shows in bin 5. The
  // ramp and offset put power into bin 0, where a missing halving would be seen.
  for (int t = 0; t < 64; ++t)
    x(0, t) = std::sin(2 * M_PI * 3 * t / 16.0) + 0.5 * std::cos(2 * M_PI * 5 * t / 16.0 + 0.3) + 0.01 * t - 0.2;
  const RowMatrix P = emg->calcPSD(x);
  ASSERT_EQ(P.cols(), 9);
  // The tolerance is absolute for values below 1 and relative above, so the tiny last bins are not
  // held to an unreachable precision.
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(P(0, k), golden[k], 1e-12 * std::max(1.0, golden[k])) << k;
  // The fifth segment ends exactly at sample 48 + 16 = 64, so one sample less must be refused.
  EXPECT_THROW(emg->calcPSD(x.leftCols(63)), std::invalid_argument);
}

// Bins are half-open and follow the df setting, not the FFT length: at df 0.5, "20-40" becomes 20
// / 0.5 = 40 up to 40 / 0.5 + 1 = 81, although nFFT is 256 in both cases.
TEST_F(EMG, RangesMapToBinsAndFeaturesAreOrderedByRangeThenChannel) {
  const struct {
    double df;
    std::vector<std::string> ranges;
    std::vector<std::array<long long, 2>> bins;
  } cases[] = {{1.0, {"20-40", "100-200"}, {{20, 41}, {100, 201}}}, {0.5, {"20-40", "0-10"}, {{40, 81}, {0, 21}}}};
  for (const auto& c : cases) {
    auto emg = make(fftSection(1, 0, 4.0, c.df, 0.5) + kFiltersOff, dict(256.0, 3, c.ranges));
    ASSERT_EQ(emg->nFFT(), 256);
    EXPECT_EQ(emg->rangeBins(), c.bins);
    const RowMatrix x = noise(3, emg->dpsPerEpoch(), 11);
    // A copy, because featuresOfWindow returns a reference to an array the object reuses.
    const Eigen::VectorXd f = emg->featuresOfWindow(x);
    const RowMatrix P = emg->calcPSD(x);
    ASSERT_EQ(f.size(), 6);
    for (int r = 0; r < 2; ++r)
      for (int ch = 0; ch < 3; ++ch) {
        // A 256-point FFT has 256 / 2 + 1 = 129 bins, so "100-200" sums bins 100 to 128 only.
        const long long hi = std::min<long long>(c.bins[static_cast<size_t>(r)][1], 129);  // past the last bin: left out
        const long long lo = c.bins[static_cast<size_t>(r)][0];
        EXPECT_DOUBLE_EQ(f[r * 3 + ch], P.row(ch).segment(lo, hi - lo).sum()) << "range " << r << " channel " << ch;
      }
    // Channel c has (c + 1)^2 times the power of channel 0 on average.
    EXPECT_GT(f[2], f[0]);
  }
}

// Each filter adds its coefficient count to the length. A designed high-pass warms up for int((1 +
// 1/f) x rate) samples if that exceeds its count. The third case gives max(5, 273) + 5 = 278
// warm-up samples and a length of 10, so 10 + 278 + 1024 = 1312 samples per epoch.
TEST_F(EMG, FilterMarginsFollowTheChain) {
  const std::string perRate = "[EMGfilters.256/60]\nhpCoeffsNum = 0.1,0.2,0.4,0.2,0.1\nhpCoeffsDen = 2.5\n";
  const struct {
    const char* what;
    std::string filters;
    long long len, warmup;
  } cases[] = {
      {"stored 5-tap high-pass without feedback",
       "[EMGfilters]\nhp = 1\nhpCalcCoeffs = 0\nnotch = 0\nnotch100 = 0\nimpedance1notch = 0\nimpedance2notch = 0\n",
       5, 5},
      {"designed 0.5 Hz high-pass",
       "[EMGfilters]\nhp = 1\nhpCalcCoeffs = 1\nhpPoles = 2\nhpFreq = 0.5\nhpType = butter\nnotch = 0\nnotch100 = 0\n"
       "impedance1notch = 0\nimpedance2notch = 0\n",
       3, 768},
      {"designed high-pass and notch",
       "[EMGfilters]\nhp = 1\nhpCalcCoeffs = 1\nhpPoles = 4\nhpFreq = 15\nhpType = butter\nnotch = 1\n"
       "notchCalcCoeffs = 1\nnotchPoles = 2\nnotchFreq = 60\nnotchSpan = 2\nnotchType = butter\nnotch100 = 0\n"
       "impedance1notch = 0\nimpedance2notch = 0\n",
       5 + 5, std::max(5LL, static_cast<long long>((1 + 1 / 15.0) * 256)) + 5},
  };
  for (const auto& c : cases) {
    auto emg = make(fftSection(1, 0, 4.0, 1.0, 0.5) + c.filters + perRate, dict(256.0, 1, {"20-40"}));
    EXPECT_EQ(emg->filterLen(), c.len) << c.what;
    EXPECT_EQ(emg->filterWarmup(), c.warmup) << c.what;
    EXPECT_EQ(emg->dpsPerEpoch(), c.len + c.warmup + 1024) << c.what;
  }
  auto fir = make(fftSection(1, 0, 4.0, 1.0, 0.5) + cases[0].filters + perRate, dict(256.0, 1, {"20-40"}));
  // The single stored denominator 2.5 comes out as a leading 1, padded with zeros to the five taps
  // of the numerator.
  EXPECT_EQ(fir->filters().at(0).coefs.den, (std::vector<double>{1, 0, 0, 0, 0}));
}

// The epoch parameters name the first row after the warm-up, then the ring length. Here dps is 5 +
// 273 + 1024 = 1302 and L is 1802: starting at 100 the window ends before the ring does, while
// starting at 1765 it leaves 37 rows at the end and continues at row 0.
TEST_F(EMG, WrappedWindowGivesTheSameFeaturesAsUnwrapped) {
  const std::string filters =
      "[EMGfilters]\nhp = 1\nhpCalcCoeffs = 1\nhpPoles = 4\nhpFreq = 15\nhpType = butter\nnotch = 0\nnotch100 = 0\n"
      "impedance1notch = 0\nimpedance2notch = 0\n";
  auto emg = make(fftSection(1, 0, 4.0, 1.0, 0.5) + filters, dict(256.0, 2, {"20-40", "40-80"}));
  const long long dps = emg->dpsPerEpoch(), warm = emg->filterWarmup();
  const long long L = dps + 500;
  const RowMatrix signal = noise(2, dps, 5);
  auto ringWith = [&](long long startRow) {
    Eigen::MatrixXd ring = Eigen::MatrixXd::Zero(L, 6);
    for (long long k = 0; k < dps; ++k) {
      const long long row = (startRow + k) % L;
      ring(row, 1) = signal(0, k);
      ring(row, 2) = signal(1, k);
    }
    return ring;
  };
  const Eigen::VectorXd straight = emg->preprocessEpoch_EMG(ringWith(100), {100 + warm, L});
  const long long wrapStart = L - 37;
  const Eigen::VectorXd wrapped = emg->preprocessEpoch_EMG(ringWith(wrapStart), {(wrapStart + warm) % L, L});
  ASSERT_EQ(straight.size(), 4);
  // Without this, two all-zero results would pass the comparison below.
  EXPECT_GT(straight.minCoeff(), 0.0);
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(wrapped[i], straight[i]);
}

// A window of the wrong length is not an error: the feature array stays as it was, zeros at first
// and the previous epoch's values later.
TEST_F(EMG, ShortWindowKeepsTheLastFeatures) {
  auto emg = make(fftSection(1, 0, 4.0, 1.0, 0.5) + kFiltersOff, dict(256.0, 1, {"20-40"}));
  const RowMatrix x = noise(1, emg->dpsPerEpoch(), 3);
  EXPECT_EQ(emg->featuresOfWindow(x.leftCols(x.cols() - 1))[0], 0.0);  // zeros before the first full window
  // Kept as a plain number, since the array behind it is shared with the later call.
  const double first = emg->featuresOfWindow(x)[0];
  EXPECT_GT(first, 0.0);
  // One column too many this time, with other data at twice the amplitude, so a recalculation
  // would change the value.
  const Eigen::VectorXd& again = emg->featuresOfWindow(2.0 * noise(1, emg->dpsPerEpoch() + 1, 4));
  EXPECT_EQ(again[0], first);
  EXPECT_EQ(&again, &emg->features());  // the same array every time
}

TEST_F(EMG, EEGChannelsAreReReferencedFirst) {
  // Head set: time, EEG a, EEG b, EMG, VEOG, HEOG, flags, spare.
  auto base = [&](Value ref) {
    // dict() fills in an EMG-only layout, so the head set's columns must be set after it. Its
    // count of 3 stands for two EEG channels plus one EMG channel.
    auto d = dict(256.0, 3, {"20-40"});
    d->set("EMG_usesEEGchs", 1LL);
    d->set("firstppdEEGCh", 1LL);
    d->set("lastppdEEGCh", 3LL);
    d->set("firstppdEMGCh", 3LL);
    d->set("lastppdEMGCh", 4LL);
    d->set("EMGref", ref);
    return d;
  };
  Eigen::MatrixXd window = Eigen::MatrixXd::Zero(4, 9);
  // With a = 1 and b = 10 in the first row, "avg" subtracts 5.5 and gives -4.5 and 4.5. Including
  // the EMG value 5 in the mean would give other numbers. A channel reference may be a number or
  // its text, and text that is no number leaves the data unchanged.
  window.col(1) << 1, 2, 3, 4;
  window.col(2) << 10, 20, 30, 40;
  window.col(3) << 5, 6, 7, 8;
  window.col(4) << 100, 100, 100, 100;  // VEOG: never a data row here
  const struct {
    Value ref;
    PreprocessEMG::Reference kind;
    std::vector<double> a, b;
  } cases[] = {
      {std::string("avg"), PreprocessEMG::Reference::Average, {-4.5, -9, -13.5, -18}, {4.5, 9, 13.5, 18}},
      {2LL, PreprocessEMG::Reference::Channel, {-9, -18, -27, -36}, {0, 0, 0, 0}},
      {std::string("1"), PreprocessEMG::Reference::Channel, {0, 0, 0, 0}, {9, 18, 27, 36}},
      {std::string("EEG_Cz"), PreprocessEMG::Reference::None, {1, 2, 3, 4}, {10, 20, 30, 40}},
  };
  // The same window in a ring of 7 rows, wrapping: window rows 0..2 at ring rows 4..6,
  // row 3 at ring row 0; row 1 of the ring is not part of the window.
  Eigen::MatrixXd ring = Eigen::MatrixXd::Constant(7, 9, -1000.0);
  // The untouched rows keep -1000, so reading a row outside the window fails the checks.
  ring.middleRows(4, 3) = window.topRows(3);
  ring.row(0) = window.row(3);
  for (const auto& c : cases) {
    auto emg = make(fftSection(1, 0, 4.0, 1.0, 0.5) + kFiltersOff, base(c.ref));
    EXPECT_EQ(emg->reference(), c.kind);
    RowMatrix fromRing;
    // The window in two pieces: it starts at row 4, takes 3 rows up to the ring's end, then 1 row
    // from the top.
    emg->referencedRowsOf(ring, {4, 3, 1}, fromRing);
    for (const RowMatrix& rows : {emg->referencedRows(window), fromRing}) {
      ASSERT_EQ(rows.rows(), 3);
      ASSERT_EQ(rows.cols(), 4);
      for (int k = 0; k < 4; ++k) {
        EXPECT_DOUBLE_EQ(rows(0, k), c.a[static_cast<size_t>(k)]);
        EXPECT_DOUBLE_EQ(rows(1, k), c.b[static_cast<size_t>(k)]);
        EXPECT_DOUBLE_EQ(rows(2, k), 5.0 + k);  // the EMG channel keeps its own reference
      }
    }
  }
  // Without EMG channels the rows run to the ring's end; the first nEMGch are used.
  auto d = base(std::string("avg"));
  // lenEMG has to change along with nEMGch: 2 channels x 1 range.
  d->set("nEMGch", 2LL);
  d->set("lenEMG", 2LL);
  d->set("firstppdEMGCh", Value{});
  d->set("lastppdEMGCh", Value{});
  auto eegOnly = make(fftSection(1, 0, 4.0, 1.0, 0.5) + kFiltersOff, d);
  EXPECT_EQ(eegOnly->referencedRows(window).rows(), 2);
}

// The first case needs five segments of 256 samples without overlap, 1280 in all, while a 1 s
// epoch has 256. In the last, a full overlap would leave no step between segments.
TEST_F(EMG, SettingsOutsideTheirLimitsAreRefused) {
  const struct {
    const char* what;
    std::string fft;
    std::vector<std::string> ranges;
    long long lenEMG;
    const char* message;
  } cases[] = {
      {"five segments do not fit a 1 s epoch", fftSection(1, 0, 1.0, 1.0, 0.0), {"20-40"}, 1, "need 1280"},
      {"lenEMG disagrees", fftSection(1, 0, 4.0, 1.0, 0.5), {"20-40", "40-60"}, 1, "lenEMG is 1"},
      {"a range ending before it starts", fftSection(1, 0, 4.0, 1.0, 0.5), {"40-20"}, 1, "ends before it starts"},
      {"a whole-segment overlap", fftSection(1, 0, 4.0, 1.0, 1.0), {"20-40"}, 1, "FFToverlapPercentage"},
  };
  for (const auto& c : cases) {
    auto d = dict(256.0, 1, c.ranges);
    // Replaces the product dict() worked out, so that the second case can disagree with its two
    // ranges.
    d->set("lenEMG", c.lenEMG);
    try {
      make(c.fft + kFiltersOff, d);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
      // rfind with position 0 can match only at the start, so this tests the message's prefix.
      EXPECT_EQ(std::string(e.what()).rfind("PreprocessEMG: ", 0), 0u);
    }
  }
}

}  // namespace

namespace {

// Builds the real settings for every listed rate with both mains frequencies, so a missing
// coefficient section or an unusable design shows up here.
TEST_F(EMG, ShippedSettingsBuildAtEveryRateAndMains) {
  const iniParser ip(std::string(NIMBREL_SOURCE_DIR) + "/resources/Nimbrel.ini", "/nonexistent/");
  const auto ranges = ip.getStringList("channels", "EMG_FreqRanges");
  for (double rate : ip.getFloatList("channels", "validSampleFreqs"))
    for (const char* mains : {"50", "60"}) {
      auto d = dict(rate, 2, ranges);
      d->set("MainsFreq", std::string(mains));
      // Declared outside the assertion so that the object built inside it can be used afterwards.
      std::unique_ptr<PreprocessEMG> emg;
      ASSERT_NO_THROW(emg = std::make_unique<PreprocessEMG>(ip, d)) << rate << " Hz, " << mains << " Hz mains";
      const RowMatrix x = noise(2, emg->dpsPerEpoch(), 1);
      RowMatrix rows = x;
      // Filters in place, hence the copy. An unstable filter would grow without bound and could
      // show up as non-finite features.
      emg->filterChain(rows);
      EXPECT_TRUE(emg->featuresOfWindow(rows).allFinite()) << rate;
    }
}

}  // namespace
