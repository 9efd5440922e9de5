// The feature-name header: name tables, frequency labels, and one name per
// epoch-vector column for every kind of montage.
#include "preprocessing/featureNames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/getParams.h"
#include "config/iniParser.h"
#include "config/testFolder.h"

using namespace nimbrel;

namespace {

// Reads a header with the same splitter as a montage text. A leading comma gives an empty first
// item, which the layout test relies on.
std::vector<std::string> split(const std::string& text) { return splitMontage(text); }

TEST(FeatureNames, BandNameTableInWrittenOrder) {
  // The table as the feature-name rules list it, written out by hand.
  const std::vector<std::string> expected = {
      "alpha", "alpha1", "alpha2", "beta", "gamma", "theta", "TotalPower", "alpha1/alpha2", "alpha/TotalPower",
      "beta/TotalPower", "gamma/TotalPower", "theta/TotalPower", "alpha/beta", "alpha/theta", "alpha/(alpha+beta)",
      "alpha/(alpha-beta)", "alpha/(alpha+theta)", "alpha/(alpha-theta)", "alpha/(beta+theta)",
      "alpha/(beta-theta)", "beta/alpha", "beta/theta", "beta/(alpha+beta)", "beta/(alpha-beta)",
      "beta/(alpha+theta)", "beta/(alpha-theta)", "beta/(beta+theta)", "beta/(beta-theta)", "theta/alpha",
      "theta/beta", "theta/(alpha+beta)", "theta/(alpha-beta)", "theta/(alpha+theta)", "theta/(alpha-theta)",
      "theta/(beta+theta)", "theta/(beta-theta)", "(alpha+beta)/theta", "(alpha+beta)/(alpha-beta)",
      "(alpha+beta)/(alpha+theta)", "(alpha+beta)/(alpha-theta)", "(alpha+beta)/(beta+theta)",
      "(alpha+beta)/(beta-theta)", "(alpha-beta)/theta", "(alpha-beta)/(alpha+beta)", "(alpha-beta)/(alpha+theta)",
      "(alpha-beta)/(alpha-theta)", "(alpha-beta)/(beta+theta)", "(alpha-beta)/(beta-theta)",
      "(alpha+theta)/beta", "(alpha+theta)/(alpha+beta)", "(alpha+theta)/(alpha-beta)",
      "(alpha+theta)/(alpha-theta)", "(alpha+theta)/(beta+theta)", "(alpha+theta)/(beta-theta)",
      "(alpha-theta)/beta", "(alpha-theta)/(alpha+beta)", "(alpha-theta)/(alpha-beta)",
      "(alpha-theta)/(alpha+theta)", "(alpha-theta)/(beta+theta)", "(alpha-theta)/(beta-theta)",
      "(beta+theta)/alpha", "(beta+theta)/(alpha+beta)", "(beta+theta)/(alpha-beta)", "(beta+theta)/(alpha+theta)",
      "(beta+theta)/(alpha-theta)", "(beta+theta)/(beta-theta)", "(beta-theta)/alpha", "(beta-theta)/(alpha+beta)",
      "(beta-theta)/(alpha-beta)", "(beta-theta)/(alpha+theta)", "(beta-theta)/(alpha-theta)",
      "(beta-theta)/(beta+theta)"};
  // The order counts as much as the names, since a name belongs to a column by its position. The
  // table has 12 names up to theta/TotalPower and then 60 ratios. Each of three bands is divided
  // by the two others and by six sums and differences, 3 * 8 = 24; each of those six is divided by
  // the band it lacks and by the five others, 6 * 6 = 36.
  EXPECT_EQ(bandNames(), expected);
  EXPECT_EQ(static_cast<long long>(bandNames().size()), kNumBandFeatures);
  EXPECT_EQ(bandRatios().size(), 60u);
  EXPECT_EQ(eogFeatures(), (std::vector<std::string>{"VEOGrms", "HEOGrms", "BlinkIndex"}));
  EXPECT_EQ(ecgFeatures().size(), 12u);
  EXPECT_EQ(ecgFeatures().front(), "meanRRI");
  EXPECT_EQ(ecgFeatures().back(), "HFnu");
}

// Whole numbers keep one decimal, and other values are cut to twelve significant digits. That
// hides binary rounding: 3 * 0.1 is 0.30000000000000004 as a double but must read 0.3, while 1/3
// shows its twelve digits.
TEST(FeatureNames, FrequencyLabels) {
  const struct {
    double hz;
    const char* text;
  } cases[] = {{4.0, "4.0"},   {0.7, "0.7"},         {12.5, "12.5"},   {0.5, "0.5"},   {3 * 0.1, "0.3"},
               {7 * 0.1, "0.7"}, {40.0, "40.0"},     {100.0, "100.0"}, {0.0, "0.0"},   {1.0 / 3.0, "0.333333333333"},
               {0.001, "0.001"}, {123.456, "123.456"}};
  for (const auto& c : cases) EXPECT_EQ(frequencyLabel(c.hz), c.text) << c.hz;
}

TEST(FeatureNames, BinsAndLabelsOfOneDerivedChannel) {
  auto s = channelFeatureSuffixes(1.0, 40.0, 1.0);
  // 40 bins from 1 to 40 Hz, both ends included, plus the 72 band names. The bins take indexes 0
  // to 39, so the band names start at 40.
  ASSERT_EQ(s.size(), 112u);
  EXPECT_EQ(s.front(), "1.0Hz");
  EXPECT_EQ(s[39], "40.0Hz");
  EXPECT_EQ(s[40], "alpha");
  EXPECT_EQ(s.back(), "(beta-theta)/(beta+theta)");

  s = channelFeatureSuffixes(4.0, 6.0, 0.5);
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 5),
            (std::vector<std::string>{"4.0Hz", "4.5Hz", "5.0Hz", "5.5Hz", "6.0Hz"}));
  EXPECT_EQ(s.size(), 5u + 72u);
  const FrequencyBins b = frequencyBins(4.0, 6.0, 0.5);
  // Bins are counted in steps of df from 0 Hz: 4.0 / 0.5 = 8 is the first, 6.0 / 0.5 = 12 the last
  // one used. lastBin is one past it, 13, so there are 13 - 8 = 5 bins, and nBins adds the 72 band
  // names to give 77.
  EXPECT_EQ(b.firstBin, 8);
  EXPECT_EQ(b.lastBin, 13);
  EXPECT_EQ(b.nBins(), 77);
}

TEST(FeatureNames, ChannelOrderAndBlocks) {
  FeatureNameSettings s;
  // The type prefix is dropped to get the channel's name. A plain "EMG" has no prefix to drop and
  // keeps its whole name, which is why EMG_EMG_20-40 appears below.
  s.montage = {"Time (s)", "EEG_Fz", "EEG_Cz", "EEG_Pz", "EEG_Oz", "EMG", "EMG_chin", "ECG_ECG"};
  s.df = 1.0;
  s.startFreq = 1.0;
  s.endFreq = 2.0;  // two bins per derived channel
  s.emgFreqRanges = {"20-40", "40-80"};
  s.emgUsesEEGchs = true;
  // Given by hand here. For four EEG channels, 10 is the number of channel pairs when each channel
  // is also paired with itself: 4 * 5 / 2.
  s.varlength = 10;
  s.lenFlags = 2;
  const auto names = featureNameList(s);

  // Each channel alone, then each against the average, then each pair once with the earlier
  // channel first: 4 + 4 + 6 = 14 derived channels.
  const std::vector<std::string> derived = {"Fz",    "Cz",    "Pz",    "Oz",    "Fz-avg", "Cz-avg", "Pz-avg",
                                            "Oz-avg", "Fz-Cz", "Fz-Pz", "Fz-Oz", "Cz-Pz",  "Cz-Oz",  "Pz-Oz"};
  const size_t per = 2 + 72;
  for (size_t d = 0; d < derived.size(); ++d) {
    EXPECT_EQ(names[d * per], derived[d] + "_1.0Hz");
    EXPECT_EQ(names[d * per + 1], derived[d] + "_2.0Hz");
    EXPECT_EQ(names[d * per + 2], derived[d] + "_alpha");
    EXPECT_EQ(names[d * per + per - 1], derived[d] + "_(beta-theta)/(beta+theta)");
  }
  // The derived channels fill 14 * 74 = 1036 names, so the EMG block starts at index 1036. From
  // here on i walks through the remaining blocks in order.
  size_t i = derived.size() * per;
  // First range: EEG channels, then EMG channels; then the second range.
  for (const char* r : {"20-40", "40-80"}) {
    for (const char* ch : {"Fz", "Cz", "Pz", "Oz", "EMG", "chin"})
      EXPECT_EQ(names[i++], std::string("EMG_") + ch + "_" + r);
  }
  for (const char* n : {"VEOGrms", "HEOGrms", "BlinkIndex"}) EXPECT_EQ(names[i++], n);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(names[i++], "EEGvar");
  EXPECT_EQ(names[i++], "EEGflag");
  EXPECT_EQ(names[i++], "EEGflag");
  EXPECT_EQ(names[i], "meanRRI");
  // Steps over the whole ECG block after checking its first name; BandNameTableInWrittenOrder
  // covers its length and last name.
  i += 12;
  EXPECT_EQ(names[i++], "CHUflag");
  EXPECT_EQ(names[i++], "CHUflag");
  // Reaching the end exactly proves that no unexpected names follow: 1036 + 12 EMG + 3 EOG + 10
  // variance + 2 flags + 12 ECG + 2 flags = 1077.
  EXPECT_EQ(i, names.size());

  const std::string header = featureNameHeader(s);
  EXPECT_EQ(header.substr(0, 10), "Fz_1.0Hz,F");
  EXPECT_EQ(header.substr(header.size() - 16), ",CHUflag,CHUflag");
  // Splitting must give back the list unchanged, so no name may contain the separator.
  EXPECT_EQ(split(header), names);
}

// With no EEG channel the EEG part is empty, yet the comma after it stays. Code that matches names
// to columns must therefore drop the empty first item, as the layout test does.
TEST(FeatureNames, WithoutEEGTheTextStartsWithAComma) {
  FeatureNameSettings s;
  s.montage = {"Time (s)", "EMG", "ECG_ECG"};
  s.startFreq = 1.0;
  s.endFreq = 40.0;
  s.emgFreqRanges = {"20-40"};
  s.emgUsesEEGchs = true;
  s.lenFlags = 2;
  EXPECT_EQ(featureNameHeader(s).rfind(",EMG_EMG_20-40,VEOGrms,", 0), 0u);
  // The EMG range is still set, but without EMG or EEG channels it yields no names, although
  // emgUsesEEGchs is true.
  s.montage = {"Time (s)", "ECG_ECG"};
  EXPECT_EQ(featureNameHeader(s).rfind(",VEOGrms,HEOGrms,BlinkIndex,EEGflag,EEGflag,meanRRI", 0), 0u);
}

// One name per epoch-vector column, checked against the layout that the settings give.
class NameCountMatchesLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    folder.write("N_defaults.ini",
                 "[epochVectors]\nlenFlags = 2\ncolumnsPerEEGFeature = 102\nlenEOG = 3\nlenECG = 12\n"
                 "HEADvarThreshold = 1\nCHUvarThreshold = 1\n");
    // N.ini is not written, so the values come from the defaults file next to it.
    ip = std::make_unique<iniParser>(folder.file("N.ini"), folder.dir());
  }
  nimbrel::testing::TempFolder folder;
  std::unique_ptr<iniParser> ip;
};

TEST_F(NameCountMatchesLayout, ForEveryMontageKind) {
  // Four EEG sets, three EMG sets and both values of the switch give 24 montages, among them those
  // with no EEG, with no EMG and with neither.
  const std::vector<std::string> eegSets[] = {
      {}, {"EEG_Fz"}, {"EEG_Fz", "EEG_Cz"}, {"EEG_Fz", "EEG_Cz", "EEG_Pz", "EEG_Oz"}};
  const std::vector<std::string> emgSets[] = {{}, {"EMG"}, {"EMG_a", "EMG_b"}};
  for (const auto& eeg : eegSets)
    for (const auto& emg : emgSets)
      for (bool usesEEG : {false, true}) {
        std::vector<std::string> montage = {"Time (s)"};
        montage.insert(montage.end(), eeg.begin(), eeg.end());
        montage.insert(montage.end(), emg.begin(), emg.end());
        montage.push_back("ECG_ECG");

        ParamDict d;
        d.set("df", 1.0);
        d.set("startFreq", 1.0);
        d.set("endFreq", 30.0);  // 30 bins + 72 = columnsPerEEGFeature
        d.set("EMG_FreqRanges", std::vector<std::string>{"20-40", "40-80", "80-120"});
        d.set("EMG_usesEEGchs", static_cast<long long>(usesEEG));
        auto head = std::make_shared<Record>();
        // The layout builder is handed the montage directly, but the name generator takes just the
        // dictionary, so the montage must be in HEAD before it is called.
        head->fields["sMontage"] = montage;
        d.set("HEAD", RecordPtr(head));
        const EvPropsPtr layout = buildEpochVectorLayout(d, montage, *ip);

        const std::string header = generateListOfFeatureNames(d);
        auto items = split(header);
        if (eeg.empty()) {
          ASSERT_EQ(items.front(), "");  // the leading comma
          // Removes the empty item so that index and epoch-vector column agree in the checks
          // below.
          items.erase(items.begin());
        }
        EXPECT_EQ(static_cast<long long>(items.size()), layout->lenVector)
            << eeg.size() << " EEG, " << emg.size() << " EMG, usesEEGchs " << usesEEG;
        // The flag names sit at the layout's flag columns.
        const auto& h = layout->node("HEAD");
        EXPECT_EQ(items[static_cast<size_t>(h.flagstart)], "EEGflag");
        // varend is one past the last variance column. If the layout has no such columns, the
        // column before varend is the last one of the EOG block, hence BlinkIndex.
        EXPECT_EQ(items[static_cast<size_t>(h.varend - 1)], h.varlength > 0 ? "EEGvar" : "BlinkIndex");
        EXPECT_EQ(items[static_cast<size_t>(layout->node("CHU").flagstart)], "CHUflag");
      }
}

}  // namespace
