// The feature-selection window on the offscreen screen: its three modes, the grid it
// draws, and the feature list files it writes for a small montage. Expected indices and
// names are worked out by hand from the column rule (3 EEG channels, 1 to 40 Hz at 1 Hz,
// one EMG channel with two bands, no EMG bands on EEG channels).
#include "gui/FeatureListGUI.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>
#include <sstream>

#include "config/evProps.h"
#include "config/fileUtil.h"
#include "config/testFolder.h"
#include "gui/guiTestApp.h"

using namespace nimbrel;
using nimbrel::testing::pumpUntil;
namespace fs = std::filesystem;

namespace {

struct Box {
  std::string title, text;
};

// An owner that records what the window tells it.
struct Owner final : FeatureListOwner {
  virtual ~Owner() = default;
  int endFLCalls = 0, closedCalls = 0;
  std::vector<std::string> crashes;
  void endFL() override { ++endFLCalls; }
  void featureListClosed() override { ++closedCalls; }
  void crashed(const std::string& label, const std::string& report) override { crashes.push_back(label + ": " + report); }
};

bool visible(const QWidget* w) { return w && w->isVisible(); }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

class FeatureWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbrel::testing::guiApp();
    root = std::make_unique<QWidget>();
    fs::create_directories(t.dir() + "models");
    dct = std::make_shared<ParamDict>();
    dct->set("useLastFL", false);
    dct->set("showFeatureListPage", 0LL);
    dct->set("modalities", std::vector<std::string>{"m1"});
    dct->set("modelDir", t.dir() + "models/");
    dct->set("montage", std::vector<std::string>{"EEG_Fz", "EEG_Cz", "EEG_Pz", "EMG_Chin", "EOG_VEOG", "ECG_ECG"});
    dct->set("df", 1.0);
    dct->set("startFreq", 1.0);
    dct->set("endFreq", 40.0);
    dct->set("EMG_FreqRanges", std::vector<std::string>{"20-40", "65-95"});
    dct->set("EMG_usesEEGchs", 0LL);
    EvProps ev;
    NodeLayout head;
    head.varlength = 6;
    head.lenFlags = 2;
    ev.nodes["HEAD"] = head;
    ev.lenFlags = 2;
    dct->setEvProps(ev);
  }
  void TearDown() override {
    win.reset();
    root.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  FeatureListGUI& make() {
    win = std::make_unique<FeatureListGUI>(root.get(), owner, dct,
                                           [this](QWidget*, const std::string& title, const std::string& text) {
                                             boxes.push_back({title, text});
                                           });
    return *win;
  }
  std::string file(const std::string& type, const std::string& model = "m1") {
    return t.dir() + "models/" + model + "/" + type + "_" + model + "_featureList.txt";
  }
  std::vector<std::string> read(const std::string& type) { return lines(readFileText(file(type))); }
  bool drawn() {
    for (const auto& c : owner.crashes) ADD_FAILURE() << c;
    owner.crashes.clear();
    return win && win->window() != nullptr;
  }

  nimbrel::testing::TempFolder t;
  std::unique_ptr<QWidget> root;
  std::shared_ptr<ParamDict> dct;
  Owner owner;
  std::unique_ptr<FeatureListGUI> win;
  std::vector<Box> boxes;
};

TEST_F(FeatureWindow, HiddenModeWritesTheDefaultSelectionForBothModelTypes) {
  make();
  ASSERT_TRUE(pumpUntil([&] { return owner.endFLCalls == 1; })) << (owner.crashes.empty() ? "" : owner.crashes[0]);
  EXPECT_FALSE(visible(win->window()));
  EXPECT_TRUE(boxes.empty());

  const auto only = read("HEADonly"), chu = read("HEADCHU");
  ASSERT_EQ(only.size(), 6u);
  ASSERT_EQ(chu.size(), 6u);

  // Line 1: six used channels (the -avg ones and the pairs) x (22 bins from 4 to 25 Hz +
  // 48 default band features), then EMG 1008-1009 and EOG 1010-1012; HEADCHU adds ECG.
  ASSERT_EQ(only[0].front(), '[');
  ASSERT_EQ(only[0].back(), ']');
  const auto idx = split(only[0].substr(1, only[0].size() - 2));
  ASSERT_EQ(idx.size(), 6u * 70u + 2u + 3u);
  EXPECT_EQ(idx.front(), "339");  // Fz-avg (derived channel 3) x 112 + bin offset 3 (4 Hz)
  EXPECT_EQ(idx[21], "360");      // its 25 Hz bin
  EXPECT_EQ(idx[22], "376");      // its first band feature, offset 40
  EXPECT_EQ(std::vector<std::string>(idx.end() - 5, idx.end()),
            (std::vector<std::string>{"1008", "1009", "1010", "1011", "1012"}));
  const auto chuIdx = split(chu[0].substr(1, chu[0].size() - 2));
  ASSERT_EQ(chuIdx.size(), idx.size() + 12u);
  EXPECT_EQ(chuIdx[idx.size()], "1021");
  EXPECT_EQ(chuIdx.back(), "1032");

  // Line 2: the names of line 1's columns.
  const auto names = split(only[1]);
  ASSERT_EQ(names.size(), idx.size());
  EXPECT_EQ(names[0], "Fz-avg_4.0Hz");
  EXPECT_EQ(names[21], "Fz-avg_25.0Hz");
  EXPECT_EQ(names[22], "Fz-avg_alpha");
  EXPECT_EQ(names[6 * 70 - 1], "Cz-Pz_(beta-theta)/(beta+theta)");
  EXPECT_EQ(names.back(), "BlinkIndex");
  EXPECT_EQ(split(chu[1]).back(), "HFnu");

  // Lines 3 to 5: the boxes and entries.
  EXPECT_EQ(only[2], "0,0,0,1,1,1,1,1,1");
  const auto bands = split(only[3]);
  ASSERT_EQ(bands.size(), 72u);
  EXPECT_EQ(std::count(bands.begin(), bands.end(), "1"), 48);
  EXPECT_EQ(std::count(bands.begin(), bands.begin() + 12, "1"), 12);
  EXPECT_EQ(only[4], "4,25");

  // Line 6: every column, the same in both files, the ECG and CHU flags included.
  EXPECT_EQ(only[5], chu[5]);
  const auto all = split(only[5]);
  ASSERT_EQ(all.size(), 1035u);
  EXPECT_EQ(all[0], "Fz_1.0Hz");
  EXPECT_EQ(all[111], "Fz_(beta-theta)/(beta+theta)");
  EXPECT_EQ(all[1008], "EMG_Chin_20-40");
  EXPECT_EQ(all[1012], "BlinkIndex");
  EXPECT_EQ(all[1013], "EEGvar");
  EXPECT_EQ(all[1019], "EEGflag");
  EXPECT_EQ(all[1021], "meanRRI");
  EXPECT_EQ(all[1034], "CHUflag");

  // The k-fold copies.
  for (const char* type : {"HEADonly", "HEADCHU"})
    EXPECT_EQ(readFileText(t.dir() + "models/kFoldTemp/" + std::string(type) + "_kFoldTemp_featureList.txt"),
              readFileText(file(type)));
}

TEST_F(FeatureWindow, ShownWindowWritesOnOkWithTheUsersSelection) {
  dct->set("showFeatureListPage", 1LL);
  dct->set("modalities", std::vector<std::string>{"m1", "m2"});
  make();
  ASSERT_TRUE(pumpUntil([&] { return drawn(); }));
  QWidget* w = win->window();
  EXPECT_TRUE(visible(w));
  EXPECT_EQ(w->size(), QSize(1200, 1030));
  EXPECT_EQ(owner.endFLCalls, 0);

  // The pair grid: Fz-Pz and Cz-Pz in the row of -Pz, Fz-Cz in the row of -Cz.
  const auto& derived = win->derivedChannels();
  ASSERT_EQ(derived.size(), 9u);
  EXPECT_EQ(derived[7], "Fz-Pz");
  EXPECT_EQ(win->channelBox(7)->pos(), QPoint(350, 160));
  EXPECT_EQ(win->channelBox(8)->pos(), QPoint(375, 160));
  EXPECT_EQ(win->channelBox(6)->pos(), QPoint(350, 185));
  EXPECT_EQ(win->channelBox(1)->pos(), QPoint(375, 110));
  EXPECT_EQ(win->channelBox(4)->pos(), QPoint(375, 135));
  EXPECT_EQ(w->findChild<QLabel*>("featureList.row2")->text(), "-Pz");
  EXPECT_EQ(w->findChild<QLabel*>("featureList.row2")->pos(), QPoint(300, 160));
  // A ratio cell: alpha/(alpha+beta) in numerator column 0, denominator row 3.
  EXPECT_EQ(w->findChild<QLabel*>("featureList.bandLabel14")->text(), QString::fromUtf8("\u03B1/(\u03B1+\u03B2)"));
  EXPECT_EQ(w->findChild<QLabel*>("featureList.bandLabel14")->pos(), QPoint(35, 820));
  EXPECT_EQ(win->bandBox(14)->pos(), QPoint(10, 820));

  // Everything off, blink off: only EMG and the two EOG RMS columns remain.
  w->findChild<QPushButton*>("featureList.deselectAll")->click();
  win->blinkBox()->setChecked(false);
  w->findChild<QPushButton*>("featureList.ok")->click();
  ASSERT_EQ(owner.endFLCalls, 1);
  EXPECT_FALSE(visible(w));
  for (const char* m : {"m1", "m2"}) {
    const auto only = lines(readFileText(file("HEADonly", m)));
    ASSERT_EQ(only.size(), 6u) << m;
    EXPECT_EQ(only[0], "[1008,1009,1010,1011]");
    EXPECT_EQ(only[1], "EMG_Chin_20-40,EMG_Chin_65-95,VEOGrms,HEOGrms");
    EXPECT_EQ(only[2], "0,0,0,0,0,0,0,0,0");
    EXPECT_NE(only[5].find("BlinkIndex"), std::string::npos);
    const auto chu = lines(readFileText(file("HEADCHU", m)));
    EXPECT_EQ(chu[0], "[1008,1009,1010,1011,1021,1022,1023,1024,1025,1026,1027,1028,1029,1030,1031,1032]");
  }
}

TEST_F(FeatureWindow, UnusableFrequencyEntriesKeepTheWindow) {
  dct->set("showFeatureListPage", 1LL);
  make();
  ASSERT_TRUE(pumpUntil([&] { return drawn(); }));
  QPushButton* ok = win->window()->findChild<QPushButton*>("featureList.ok");
  const std::vector<std::pair<std::string, std::string>> bad = {{"x", "25"}, {"30", "10"}, {"0.5", "25"},
                                                                {"4", "41"},  {"", "25"},  {"nan", "25"}};
  for (const auto& [lo, hi] : bad) {
    boxes.clear();
    win->minFreqEntry()->setText(QString::fromStdString(lo));
    win->maxFreqEntry()->setText(QString::fromStdString(hi));
    ok->click();
    ASSERT_EQ(boxes.size(), 1u) << lo << "," << hi;
    EXPECT_EQ(boxes[0].title, "Error");
    EXPECT_TRUE(visible(win->window()));
    EXPECT_FALSE(fs::exists(file("HEADonly"))) << lo << "," << hi;
  }
  EXPECT_EQ(owner.endFLCalls, 0);
  // The whole range, given as decimals, is usable; 1 Hz is bin offset 0.
  win->minFreqEntry()->setText("1.0");
  win->maxFreqEntry()->setText("40");
  ok->click();
  EXPECT_EQ(owner.endFLCalls, 1);
  const auto only = read("HEADonly");
  EXPECT_EQ(only[4], "1.0,40");
  EXPECT_EQ(split(only[1])[0], "Fz-avg_1.0Hz");
  EXPECT_EQ(split(only[1])[39], "Fz-avg_40.0Hz");
}

TEST_F(FeatureWindow, LastFeatureListMeansNoWindowAndNoFiles) {
  dct->set("useLastFL", true);
  make();
  EXPECT_EQ(owner.endFLCalls, 1);  // inside the constructor
  nimbrel::testing::pump(300);
  EXPECT_FALSE(drawn());
  EXPECT_FALSE(fs::exists(t.dir() + "models/m1"));
}

// The close box hides the window without writing and tells the owner, whose road ends.
TEST_F(FeatureWindow, CloseBoxHidesWithoutWriting) {
  dct->set("showFeatureListPage", 1LL);
  make();
  ASSERT_TRUE(pumpUntil([&] { return drawn(); }));
  win->window()->close();
  nimbrel::testing::pump(50);
  EXPECT_FALSE(visible(win->window()));
  EXPECT_EQ(owner.endFLCalls, 0);
  EXPECT_EQ(owner.closedCalls, 1);
  EXPECT_FALSE(fs::exists(file("HEADonly")));
}

TEST(FeatureWindowText, GreekLetters) {
  EXPECT_EQ(FeatureListGUI::greek("(alpha-theta)/beta"), "(\u03B1-\u03D1)/\u03B2");
  EXPECT_EQ(FeatureListGUI::greek("alpha1/alpha2"), "\u03B11/\u03B12");
  EXPECT_EQ(FeatureListGUI::greek("TotalPower"), "TotalPower");
}

}  // namespace
