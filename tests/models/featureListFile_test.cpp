/*
 * Checks how a channel, band and frequency selection becomes the two feature list texts, HEADonly
 * and HEADCHU, and how these are written and parsed back. Each text has six lines: column indices,
 * column names, channel flags, band flags, the frequency limits and the header naming every
 * column. The expected numbers rest on smallSettings, whose column layout the first test spells
 * out. Indices count from zero over the full header, so the tests keep comparing the index line
 * with the name line.
 */
#include "models/featureListFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "config/fileUtil.h"
#include "config/testFolder.h"

namespace nimbrel {
namespace {

// Three EEG channels and one EMG channel, bins 1..40 Hz in 1 Hz steps, two EMG bands
// taken on the EEG channels too, one variance column, two flags per node.
FeatureNameSettings smallSettings() {
  FeatureNameSettings s;
  s.montage = {"EEG_Fz", "EEG_Cz", "EEG_Pz", "EMG_Chin", "EOG_VEOG", "ECG_ECG"};
  s.df = 1.0;
  s.startFreq = 1.0;
  s.endFreq = 40.0;
  s.emgFreqRanges = {"20-40", "65-95"};
  s.emgUsesEEGchs = true;
  s.varlength = 1;
  s.lenFlags = 2;
  return s;
}

// "a\nb\n" gives a and b with no empty entry after them; the text has to end in a newline.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const auto at = text.find('\n', start);
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

// Keeps empty fields, so positions stay aligned with the columns: "a,,b" gives three entries, and
// an empty string gives one empty entry.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const auto at = s.find(',', start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

TEST(FeatureListFile, DefaultSelectionLinesFollowTheColumnRule) {
  const auto s = smallSettings();
  const FeatureListTexts t = buildFeatureListTexts(s, defaultFeatureSelection(s.montage));
  const auto only = lines(t.headOnly), chu = lines(t.headChu);
  ASSERT_EQ(only.size(), 6u);
  ASSERT_EQ(chu.size(), 6u);
  // 9 derived channels x (40 bins + 72 bands), 8 EMG, 3 EOG, 1 var, 2 flags, 12 ECG, 2 flags.
  EXPECT_EQ(t.lenVector, 9 * 112 + 8 + 3 + 1 + 2 + 12 + 2);
  // The header depends on the settings alone, not on what was selected, so both types carry the
  // same one.
  EXPECT_EQ(only[5], featureNameHeader(s));
  EXPECT_EQ(chu[5], only[5]);
  for (int k = 2; k < 5; ++k) EXPECT_EQ(chu[k], only[k]);
  EXPECT_EQ(only[2], "0,0,0,1,1,1,1,1,1");
  EXPECT_EQ(std::count(only[3].begin(), only[3].end(), '1'), 48);
  EXPECT_EQ(std::count(only[3].begin(), only[3].end(), '0'), 24);
  EXPECT_EQ(only[4], "4,25");

  // Six used channels x (22 bins from 4 to 25 Hz + 48 bands), then 8 EMG and 3 EOG.
  ASSERT_EQ(t.headOnlyColumns.size(), 6u * 70u + 11u);
  ASSERT_EQ(t.headChuColumns.size(), t.headOnlyColumns.size() + 12u);
  // Three unused channels of 112 columns come first, and 4 Hz is the fourth bin because the bins
  // start at 1 Hz: 336 + 3 = 339.
  EXPECT_EQ(t.headOnlyColumns.front(), 3 * 112 + 3);  // Fz-avg at 4 Hz
  const auto allNames = split(only[5]);
  const auto usedNames = split(only[1]);
  ASSERT_EQ(usedNames.size(), t.headOnlyColumns.size());
  EXPECT_EQ(usedNames.front(), "Fz-avg_4.0Hz");
  EXPECT_EQ(usedNames[21], "Fz-avg_25.0Hz");
  EXPECT_EQ(usedNames[22], "Fz-avg_alpha");
  EXPECT_EQ(usedNames.back(), "BlinkIndex");
  // Ties the first two lines together: the i-th index must point at the header entry that bears
  // the i-th name.
  for (size_t i = 0; i < usedNames.size(); ++i) EXPECT_EQ(allNames[t.headOnlyColumns[i]], usedNames[i]);
  const auto chuNames = split(chu[1]);
  EXPECT_EQ(chuNames[t.headOnlyColumns.size()], "meanRRI");
  EXPECT_EQ(chuNames.back(), "HFnu");
  EXPECT_EQ(allNames[t.headChuColumns.back()], "HFnu");
  EXPECT_EQ(only[0].front(), '[');
  EXPECT_EQ(only[0].substr(0, 9), "[339,340,");
}

TEST(FeatureListFile, ChannelsOffBlinkOffAndEmptyBinRange) {
  const auto s = smallSettings();
  FeatureSelection sel = defaultFeatureSelection(s.montage);
  std::fill(sel.channels.begin(), sel.channels.end(), false);
  sel.useBlink = false;
  FeatureListTexts t = buildFeatureListTexts(s, sel);
  auto only = lines(t.headOnly);
  // EMG starts right after the EEG block.
  EXPECT_EQ(only[0].substr(0, 6), "[1008,");
  EXPECT_EQ(only[1].substr(0, 15), "EMG_Fz_20-40,EM");
  EXPECT_EQ(only[1].find("BlinkIndex"), std::string::npos);
  EXPECT_NE(only[5].find("BlinkIndex"), std::string::npos);
  // 8 EMG columns and the 2 EOG columns left without BlinkIndex, which stays in the header since
  // the column itself still exists.
  EXPECT_EQ(t.headOnlyColumns.size(), 10u);

  // Max below Min: no bin, the bands stay.
  sel = defaultFeatureSelection(s.montage);
  sel.minFreq = "10";
  sel.maxFreq = "8";
  // Building accepts a reversed range and writes the entries as typed; it is checkFrequencyEntries
  // that reports it.
  t = buildFeatureListTexts(s, sel);
  EXPECT_EQ(t.headOnlyColumns.size(), 6u * 48u + 11u);
  EXPECT_EQ(lines(t.headOnly)[4], "10,8");
  EXPECT_FALSE(checkFrequencyEntries(sel, s).empty());

  // Entries beyond the spectrum never reach another channel's block.
  sel.minFreq = "-100";
  sel.maxFreq = "400";
  t = buildFeatureListTexts(s, sel);
  // The range is cut to the 40 existing bins: 6 x 88 + 11 = 539 columns.
  EXPECT_EQ(t.headOnlyColumns.size(), 6u * (40u + 48u) + 11u);
  EXPECT_FALSE(checkFrequencyEntries(sel, s).empty());

  sel.minFreq = "four";
  EXPECT_THROW(buildFeatureListTexts(s, sel), std::invalid_argument);
  sel.minFreq = "4";
  sel.maxFreq = "25";
  // Valid entries are restored first, so that the throw below can only come from the channel
  // flags, now 8 for 9 derived channels.
  EXPECT_TRUE(checkFrequencyEntries(sel, s).empty());
  sel.channels.pop_back();
  EXPECT_THROW(buildFeatureListTexts(s, sel), std::invalid_argument);
}

TEST(FeatureListFile, WritesBothTypesAndTheKFoldCopies) {
  testing::TempFolder tmp;
  const auto s = smallSettings();
  const FeatureListTexts t = buildFeatureListTexts(s, defaultFeatureSelection(s.montage));
  // Only m1 is named; the kFoldTemp pair is written in addition, with the folder name in its file
  // names.
  writeFeatureListFiles(tmp.dir(), {"m1"}, t);
  EXPECT_EQ(readFileText(tmp.file("m1/HEADonly_m1_featureList.txt")), t.headOnly);
  EXPECT_EQ(readFileText(tmp.file("m1/HEADCHU_m1_featureList.txt")), t.headChu);
  EXPECT_EQ(readFileText(tmp.file("kFoldTemp/HEADonly_kFoldTemp_featureList.txt")), t.headOnly);
  EXPECT_EQ(readFileText(tmp.file("kFoldTemp/HEADCHU_kFoldTemp_featureList.txt")), t.headChu);
  const auto back = readTextLines(tmp.file("m1/HEADCHU_m1_featureList.txt"));
  ASSERT_EQ(back.size(), 6u);
  // Reading and joining must restore the text exactly, final newline included.
  EXPECT_EQ(joinLines(back), t.headChu);
  const auto cols = parseFeatureListLines(back[0], back[1]);
  ASSERT_TRUE(cols);
  EXPECT_EQ(cols->indices, t.headChuColumns);
  EXPECT_EQ(cols->names.size(), t.headChuColumns.size());
}

// A leading blank and a trailing carriage return are tolerated, and "[]" is a valid empty list,
// distinct from a failed parse. The same two names go with every case, so a list of three indices
// also shows that the counts are not compared here.
TEST(FeatureListFile, ParsesOnlyBracketedNonNegativeIndexLists) {
  struct Case {
    const char* line1;
    bool ok;
    std::vector<long long> indices;
  } cases[] = {
      {" [1,2,30]\r", true, {1, 2, 30}}, {"[]", true, {}},      {"[7]", true, {7}},
      {"1,2", false, {}},                {"[1,,2]", false, {}}, {"[1,-2]", false, {}},
      {"[1,x]", false, {}},              {"[", false, {}},
  };
  for (const auto& c : cases) {
    const auto r = parseFeatureListLines(c.line1, "a,b");
    ASSERT_EQ(r.has_value(), c.ok) << c.line1;
    if (r) {
      EXPECT_EQ(r->indices, c.indices) << c.line1;
    }
  }
}

}  // namespace
}  // namespace nimbrel
