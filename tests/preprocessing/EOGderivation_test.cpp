/*
 * Follows eye-movement signals from channel names to samples. chooseEOGformula picks formula texts
 * for a montage, parseEOGformula turns a text into plus and minus column lists, setupEOG uses both
 * and stores the lists and the removal switch in a ParamDict, and generateCompositeEOG combines
 * the listed columns of a sample matrix. Column numbers count the time column as 0 along this
 * whole path. An absent list means an unusable formula, while an empty minus list means that
 * nothing is subtracted.
 */
#include "preprocessing/EOGderivation.h"

#include <gtest/gtest.h>

#include "config/iniParser.h"
#include "config/paramDict.h"
#include "preprocessing/filterTestSupport.h"

namespace nimbrel {
namespace {

// The time entry takes index 0, so the first name passed in gets column 1; the expected column
// lists below rely on that offset.
std::vector<std::string> montage(std::initializer_list<const char*> names) {
  std::vector<std::string> m{"Time (s)"};
  m.insert(m.end(), names.begin(), names.end());
  return m;
}

// An expected nullopt means that no formula may be offered at all, which is different from an
// empty text.
struct RuleCase {
  const char* rule;
  std::vector<std::string> montage;
  std::optional<std::string> heog, veog;
};

TEST(ChooseEOGformula, EveryRuleGivesItsExactTexts) {
  const std::nullopt_t none = std::nullopt;
  // Texts are compared in full, so blanks, brackets and the order of names count. Rows that
  // satisfy two rules fix the precedence: in "1 before 2" the four single electrodes are present
  // too, yet the ready-made channels win. In 4c F4 is absent, so F3 cannot form a frontal pair and
  // F7 + F8 step in. Row 5d lists its channels backwards and must still name F3 first.
  const RuleCase cases[] = {
      {"1", montage({"EEG_Fz", "EOG_HEOG", "EOG_VEOG"}), "EOG_HEOG", "EOG_VEOG"},
      {"1 before 2", montage({"EOG_VUpper", "EOG_VLower", "EOG_HLeft", "EOG_HRight", "EOG_HEOG", "EOG_VEOG"}),
       "EOG_HEOG", "EOG_VEOG"},
      {"2", montage({"EOG_VUpper", "EOG_VLower", "EOG_HLeft", "EOG_HRight", "EEG_F3", "EEG_F4"}),
       "EOG_HLeft - EOG_HRight", "EOG_VUpper - EOG_VLower"},
      {"2 needs all four", montage({"EOG_VUpper", "EOG_VLower", "EOG_HLeft"}), none, none},
      {"3a", montage({"EEG_F3", "EEG_Fz", "EEG_F4", "EOG_Left", "EOG_Right", "EEG_Fp1", "EEG_Fp2"}),
       "EOG_Right - EOG_Left", "(EEG_F3 + EEG_Fz + EEG_F4) - (EOG_Left + EOG_Right)"},
      {"3b", montage({"EEG_F3", "EEG_F4", "EOG_Left", "EOG_Right"}), "EOG_Right - EOG_Left",
       "(EEG_F3 + EEG_F4) - (EOG_Left + EOG_Right)"},
      {"4a", montage({"EEG_Fp1", "EEG_Fp2", "EEG_F3", "EEG_Fz", "EEG_F4", "EEG_C3", "EEG_C4"}), "EEG_Fp1 - EEG_Fp2",
       "(EEG_Fp1 + EEG_Fp2) - (EEG_F3 + EEG_Fz + EEG_F4)"},
      {"4b wins over 5", montage({"EEG_Fp1", "EEG_Fp2", "EEG_F3", "EEG_F4", "EEG_C3", "EEG_C4"}), "EEG_Fp1 - EEG_Fp2",
       "(EEG_Fp1 + EEG_Fp2) - (EEG_F3 + EEG_F4)"},
      {"4c", montage({"EEG_Fp1", "EEG_Fp2", "EEG_F3", "EEG_F7", "EEG_F8"}), "EEG_Fp1 - EEG_Fp2",
       "(EEG_Fp1 + EEG_Fp2) - (EEG_F7 + EEG_F8)"},
      {"4d, then 5 without F3 and F4", montage({"EEG_Fp1", "EEG_Fp2", "EEG_C3", "EEG_C4"}), none, none},
      {"5a", montage({"EEG_F3", "EEG_Fz", "EEG_F4", "EEG_C3", "EEG_Cz", "EEG_C4"}), "EEG_F3 - EEG_F4",
       "(EEG_F3 + EEG_Fz + EEG_F4) - (EEG_C3 + EEG_Cz + EEG_C4)"},
      {"5b", montage({"EEG_F3", "EEG_Fz", "EEG_F4", "EEG_C3", "EEG_C4"}), "EEG_F3 - EEG_F4",
       "(EEG_F3 + EEG_Fz + EEG_F4) - (EEG_C3 + EEG_C4)"},
      {"5c", montage({"EEG_F3", "EEG_F4", "EEG_C3", "EEG_Cz", "EEG_C4"}), "EEG_F3 - EEG_F4",
       "(EEG_F3 + EEG_F4) - (EEG_C3 + EEG_Cz + EEG_C4)"},
      {"5d", montage({"EEG_C4", "EEG_C3", "EEG_F4", "EEG_F3"}), "EEG_F3 - EEG_F4",
       "(EEG_F3 + EEG_F4) - (EEG_C3 + EEG_C4)"},
      {"none", montage({"EEG_F3", "EEG_F4", "EEG_C3", "EEG_Pz"}), none, none},
      {"untyped names do not count", montage({"F3", "F4", "C3", "C4"}), none, none},
      {"empty", {}, none, none},
  };
  for (const auto& c : cases) {
    const EOGFormulas f = chooseEOGformula(c.montage);
    EXPECT_EQ(f.heog, c.heog) << "rule " << c.rule;
    EXPECT_EQ(f.veog, c.veog) << "rule " << c.rule;
  }
}

// Both lists are checked for each formula because they fail together: a name missing from the
// minus group leaves the plus list absent too.
TEST(ParseEOGformula, GroupsBlanksAndMissingNames) {
  // EEG_F3 sits at columns 1 and 8; a lookup has to stop at 1.
  const auto m = montage({"EEG_F3", "EEG_F4", "EEG_C3", "EEG_C4", "EEG_Fp1", "EEG_Fp2", "EEG_Fz", "EEG_F3"});
  struct Case {
    std::optional<std::string> formula;
    // nullopt stands for a formula that cannot be used, EOGColumns{} for a usable one without that
    // group.
    std::optional<EOGColumns> plus, minus;
  };
  const Case cases[] = {
      {"(EEG_F3 + EEG_F4) - (EEG_C3 + EEG_C4)", EOGColumns{1, 2}, EOGColumns{3, 4}},
      {"(EEG_F3+EEG_F4)-(EEG_C3+EEG_C4)", EOGColumns{1, 2}, EOGColumns{3, 4}},
      {"EEG_Fp1 - EEG_Fp2 - EEG_Fz", EOGColumns{5}, EOGColumns{6}},  // further parts are ignored
      {"EEG_Fz", EOGColumns{7}, EOGColumns{}},                       // no minus group
      {"EEG_F4 + EEG_F3", EOGColumns{2, 1}, EOGColumns{}},           // written order, first occurrence
      {"EEG_F3 - EEG_O1", std::nullopt, std::nullopt},               // missing channel
      {"eeg_f3", std::nullopt, std::nullopt},                        // letter case counts
      {"EEG_F3 + + EEG_F4", std::nullopt, std::nullopt},             // empty name
      {"", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const ParsedEOGFormula p = parseEOGformula(c.formula, m);
    EXPECT_EQ(p.plus, c.plus) << c.formula.value_or("(absent)");
    EXPECT_EQ(p.minus, c.minus) << c.formula.value_or("(absent)");
  }
}

class SetupEOGTest : public ::testing::Test {
 protected:
  // S switches removal on, Z switches it off. The suffix in channels.src matches the dataSource
  // value that dict() stores, which ties the fallback formulas to the data source.
  void SetUp() override {
    dir_.write("S_defaults.ini",
               "[channels]\nremoveEOG = 1\n"
               "[channels.src]\n"
               "VEOGformula = (EEG_Fp1 + EEG_Fp2) - (EEG_O1 + EEG_O2)\n"
               "HEOGformula = EEG_Fp1 - EEG_Fp2\n");
    dir_.write("Z_defaults.ini", "[channels]\nremoveEOG = 0\n[channels.src]\nVEOGformula = x\nHEOGformula = y\n");
  }
  std::shared_ptr<ParamDict> dict(const std::vector<std::string>& m) {
    auto d = std::make_shared<ParamDict>();
    auto rec = std::make_shared<Record>();
    rec->fields["sMontage"] = m;
    d->set("HEAD", RecordPtr(rec));
    d->set("dataSource", std::string("src"));
    d->set("removeEOG", 0LL);  // left by an earlier run
    return d;
  }
  filtertest::TempDir dir_;
};

TEST_F(SetupEOGTest, ChosenFormulasAreParsedAndStored) {
  iniParser ip(dir_.path("S.ini"), dir_.path("nouser/"));
  auto d = dict(montage({"EEG_F3", "EEG_Fz", "EEG_F4", "EEG_C3", "EEG_C4"}));
  const EOGFormulas f = setupEOG(ip, *d, "HEAD");
  EXPECT_EQ(f.heog, "EEG_F3 - EEG_F4");
  EXPECT_EQ(f.veog, "(EEG_F3 + EEG_Fz + EEG_F4) - (EEG_C3 + EEG_C4)");
  // The columns are 1 F3, 2 Fz, 3 F4, 4 C3 and 5 C4, so the vertical lists are 1, 2, 3 against 4,
  // 5, and the horizontal ones 1 against 3, passing over Fz.
  EXPECT_EQ(d->getIntList("VEOGpList"), (std::vector<long long>{1, 2, 3}));
  EXPECT_EQ(d->getIntList("VEOGnList"), (std::vector<long long>{4, 5}));
  EXPECT_EQ(d->getIntList("HEOGpList"), (std::vector<long long>{1}));
  EXPECT_EQ(d->getIntList("HEOGnList"), (std::vector<long long>{3}));
  EXPECT_EQ(d->getInt("removeEOG"), 1);  // the configured value, not the earlier run's 0
  EXPECT_EQ(eogColumnsFromDict(*d, "VEOGnList"), (EOGColumns{4, 5}));
}

TEST_F(SetupEOGTest, SettingsFormulaWithMissingChannelSwitchesRemovalOff) {
  iniParser ip(dir_.path("S.ini"), dir_.path("nouser/"));
  // Fp1 and Fp2 only: no rule matches, both formulas come from the settings; the
  // vertical one names O1 and O2, which the montage lacks.
  auto d = dict(montage({"EEG_Fp1", "EEG_Fp2", "EEG_C3", "EEG_C4"}));
  const EOGFormulas f = setupEOG(ip, *d, "HEAD");
  // A missing channel clears the returned text as well, not just its lists.
  EXPECT_EQ(f.veog, std::nullopt);
  EXPECT_EQ(f.heog, "EEG_Fp1 - EEG_Fp2");
  EXPECT_EQ(eogColumnsFromDict(*d, "VEOGpList"), std::nullopt);
  EXPECT_EQ(eogColumnsFromDict(*d, "VEOGnList"), std::nullopt);
  // The two directions are judged apart: the horizontal list is still stored although removal ends
  // up off.
  EXPECT_EQ(eogColumnsFromDict(*d, "HEOGpList"), (EOGColumns{1}));
  // The settings ask for 1; one unusable formula is enough to override them.
  EXPECT_EQ(d->getInt("removeEOG"), 0);
  EXPECT_EQ(eogColumnsFromDict(*d, "noSuchKey"), std::nullopt);
}

TEST_F(SetupEOGTest, ConfiguredOffStaysOffAndMissingKeysFail) {
  iniParser ip(dir_.path("Z.ini"), dir_.path("nouser/"));
  auto d = dict(montage({"EOG_HEOG", "EOG_VEOG"}));
  // Starting from 1 shows that the 0 below comes from the settings.
  d->set("removeEOG", 1LL);
  setupEOG(ip, *d, "HEAD");
  EXPECT_EQ(d->getInt("removeEOG"), 0);
  // Rule 1 applies, and the lists are filled even with removal off. A single-channel formula
  // stores an empty minus list, not an absent one.
  EXPECT_EQ(d->getIntList("VEOGpList"), (std::vector<long long>{2}));
  EXPECT_EQ(d->getIntList("VEOGnList"), (std::vector<long long>{}));

  dir_.write("M_defaults.ini", "[channels]\nremoveEOG = 1\n[channels.src]\nHEOGformula = y\n");
  iniParser missing(dir_.path("M.ini"), dir_.path("nouser/"));
  // EEG_Cz alone matches no rule, so setupEOG has to fall back on the settings, where M lacks the
  // VEOGformula key.
  auto d2 = dict(montage({"EEG_Cz"}));
  EXPECT_THROW(setupEOG(missing, *d2, "HEAD"), IniError);
}

TEST(GenerateCompositeEOG, MeansOverColumnsForAnyRowsOfTheRing) {
  // Ring rows are samples: time, EOG_HEOG, EOG_VEOG, F3, F4, C3, then two spare columns.
  Eigen::MatrixXd ring(6, 8);
  // Row 0 holds 0, 0.5, 3, 7.5, 14, 22.5, 33 and 45.5, and each further row adds 10, so a wrong
  // column changes the result.
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 8; ++c) ring(r, c) = r * 10.0 + c * c - 0.5 * c;
  const auto m = montage({"EOG_HEOG", "EOG_VEOG", "EEG_F3", "EEG_F4", "EEG_C3"});
  const auto one = parseEOGformula("EOG_VEOG", m);
  EXPECT_EQ(generateCompositeEOG(ring, one.plus, one.minus), Eigen::VectorXd(ring.col(2)));
  const auto mix = parseEOGformula("(EEG_F3 + EEG_F4) - EEG_C3", m);
  const Eigen::VectorXd v = generateCompositeEOG(ring, mix.plus, mix.minus);
  // A group contributes its mean, not the sum its text suggests: at row 0, (7.5 + 14) / 2 - 22.5 =
  // -11.75.
  for (int r = 0; r < 6; ++r) EXPECT_DOUBLE_EQ(v(r), (ring(r, 3) + ring(r, 4)) / 2.0 - ring(r, 5));
  // Only the rows of one window, and a window stored channels x samples.
  EXPECT_EQ(generateCompositeEOG(ring.middleRows(2, 3), mix.plus, mix.minus), Eigen::VectorXd(v.segment(2, 3)));
  const Eigen::MatrixXd transposed = ring.transpose();
  EXPECT_EQ(generateCompositeEOG(transposed.transpose(), mix.plus, mix.minus), v);
  // Absent lists yield zeros, one per row, so the result keeps the length of the window.
  const auto missing = parseEOGformula("EEG_F3 - EEG_O1", m);
  EXPECT_EQ(generateCompositeEOG(ring, missing.plus, missing.minus), Eigen::VectorXd::Zero(6));
  // The ring's columns run from 0 to 7.
  EXPECT_THROW(generateCompositeEOG(ring, EOGColumns{9}, EOGColumns{}), std::out_of_range);
}

TEST(ParseEMGfreqs, TwoIntegersJoinedByADash) {
  EXPECT_EQ(parseEMGfreqs({"20-40", "20- 40", " 60 - 90 "}),
            (std::vector<std::array<long long, 2>>{{20, 40}, {20, 40}, {60, 90}}));
  EXPECT_TRUE(parseEMGfreqs({}).empty());
  for (const char* bad : {"20.5-40", "20", "20-40-60", "-20-40", "a-b", "", "20-"}) {
    try {
      // The valid range in front shows that the message quotes the entry at fault, not simply the
      // first one.
      parseEMGfreqs({"10-20", bad});
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("'") + bad + "'"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace nimbrel
