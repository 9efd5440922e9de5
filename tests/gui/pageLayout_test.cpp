// The pages and the feature-selection window with the fonts they are laid out for: from
// the widgets' places and their texts' font metrics, no two texts, buttons or boxes
// overlap, every button holds its text and everything lies inside its window. The few
// overlaps that the pages' fixed geometry itself makes are named with their page.
#include <gtest/gtest.h>

// Widgets are reached through guarded pointers that the test has just seen built.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <QCheckBox>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyleOptionButton>
#include <cstdlib>
#include <fstream>

#include "config/evProps.h"
#include "gui/FeatureListGUI.h"
#include "gui/graphPage.h"
#include "gui/mainWindowFixture.h"
#include "gui/pageFonts.h"
#include "gui/plotter.h"
#include "gui/trainingPages.h"

using namespace nimbrel;
using nimbrel::testing::MainWindow;
using nimbrel::testing::pump;
using nimbrel::testing::pumpUntil;
namespace fs = std::filesystem;

namespace {

struct Item {
  std::string name;
  QRect rect;
};

// Overlaps a page's own fixed geometry makes: two name patterns (regular expressions
// matched against the whole object name) and why.
struct Allowed {
  const char* a;
  const char* b;
  const char* why;
};

bool matches(const std::string& pattern, const std::string& name) {
  const QRegularExpression re(QRegularExpression::anchoredPattern(QString::fromStdString(pattern)));
  return re.match(QString::fromStdString(name)).hasMatch();
}

bool allowed(const std::vector<Allowed>& list, const std::string& x, const std::string& y) {
  for (const Allowed& al : list)
    if ((matches(al.a, x) && matches(al.b, y)) || (matches(al.a, y) && matches(al.b, x))) return true;
  return false;
}

std::string show(const QRect& r) {
  return "(" + std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
         std::to_string(r.height()) + ")";
}

// The room a control's content takes in its parent: a label's text as its font
// measures it, a check box's indicator and text, every other control itself.
std::optional<QRect> contentRect(const QWidget* w) {
  const QFontMetrics fm(w->font());
  const QRect g = w->geometry();
  if (const auto* l = qobject_cast<const QLabel*>(w)) {
    if (!l->pixmap().isNull()) return g;
    if (l->text().isEmpty()) return std::nullopt;
    const QRect text(g.topLeft() + l->contentsRect().topLeft(), fm.size(0, l->text()));
    EXPECT_TRUE(g.contains(text)) << l->objectName().toStdString() << " " << show(g) << " cuts off its text \""
                                  << l->text().toStdString() << "\" " << show(text);
    return text;
  }
  if (const auto* b = qobject_cast<const QCheckBox*>(w)) {
    QStyleOptionButton opt;
    opt.initFrom(b);
    int width = b->style()->pixelMetric(QStyle::PM_IndicatorWidth, &opt, b);
    int height = b->style()->pixelMetric(QStyle::PM_IndicatorHeight, &opt, b);
    if (!b->text().isEmpty()) {
      width += b->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &opt, b) + fm.horizontalAdvance(b->text());
      height = std::max(height, fm.height());
    }
    return QRect(g.x(), g.y() + (g.height() - height) / 2, width, height);
  }
  return g;
}

// A button's text within its border and padding (2 + 2 pixels a side).
void expectTextFits(const QPushButton* b) {
  const QFontMetrics fm(b->font());
  const QStringList lines = b->text().split('\n');
  int width = 0;
  for (const QString& l : lines) width = std::max(width, fm.horizontalAdvance(l));
  EXPECT_LE(width, b->width() - 8) << b->objectName().toStdString() << " is too narrow for \""
                                   << b->text().toStdString() << "\"";
  EXPECT_LE(static_cast<int>(lines.size()) * fm.height(), b->height() - 8) << b->objectName().toStdString();
}

// Pairs that overlap without being allowed, and items outside their window.
void expectApart(const std::string& where, const std::vector<Item>& items, const QRect& window,
                 const std::vector<Allowed>& allowedOverlaps = {}) {
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_TRUE(window.contains(items[i].rect))
        << where << ": " << items[i].name << " " << show(items[i].rect) << " leaves its window " << show(window);
    for (size_t j = i + 1; j < items.size(); ++j)
      if (items[i].rect.intersects(items[j].rect) && !allowed(allowedOverlaps, items[i].name, items[j].name))
        ADD_FAILURE() << where << ": " << items[i].name << " " << show(items[i].rect) << " overlaps " << items[j].name
                      << " " << show(items[j].rect);
  }
}

// The controls placed on a window (its direct children that are not hidden).
std::vector<Item> controlsOf(const QWidget* window) {
  std::vector<Item> out;
  for (const QWidget* c : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (c->isHidden()) continue;
    if (const auto* b = qobject_cast<const QPushButton*>(c)) expectTextFits(b);
    if (auto r = contentRect(c)) out.push_back({c->objectName().toStdString(), *r});
  }
  return out;
}

void expectPageApart(const std::string& key, const QWidget* window, const std::vector<Allowed>& allowedOverlaps = {}) {
  ASSERT_TRUE(window) << key;
  expectApart(key, controlsOf(window), QRect(QPoint(0, 0), window->size()), allowedOverlaps);
}

// A chart's painted texts (where their glyphs fall) among themselves, beside its plot
// area and scale ticks.
void expectChartApart(const SinglePlot& plot) {
  const ChartModel& m = plot.model();
  const std::string name = m.plotName() + ".plot";
  std::vector<Item> items{{"plot area", QRect(m.areaLeft(), m.areaTop(), m.w() + 2, m.h())}};
  for (const auto& l : m.scaleTicks())
    items.push_back({"scale tick", QRect(QPoint(static_cast<int>(l.x1), static_cast<int>(l.y1) - 1),
                                         QPoint(static_cast<int>(l.x2) - 1, static_cast<int>(l.y2)))});
  for (const auto& t : plot.canvasTexts()) items.push_back({"\"" + t.text.toStdString() + "\"", t.ink});
  expectApart(name, items, QRect(QPoint(0, 0), plot.size()));
  if (const QWidget* strip = plot.timeAxisStrip()) {
    std::vector<Item> stripItems;
    if (plot.scrollbar()) stripItems.push_back({"scrollbar", plot.scrollbar()->geometry()});
    for (const auto& t : plot.stripTexts()) stripItems.push_back({"\"" + t.text.toStdString() + "\"", t.ink});
    expectApart(name + " time axis", stripItems, QRect(QPoint(0, 0), strip->size()));
  }
}

// Classification output of `epochs` epochs for model folder `model`, all good, with the
// widest statistics a chart shows: every MVNPDF above 0.5 ("100.0%") and negative means.
std::string outputFile(const std::string& model, int epochs) {
  std::string s = "Time Stamp,HEADonly " + model + " MVNPDF,HEADonly " + model + " Linearized,HEADCHU " + model +
                  " MVNPDF,HEADCHU " + model + " Linearized,QualityOfData\n";
  for (int i = 0; i < epochs; ++i)
    s += std::to_string(4 * i) + ".000000,0.900000,-0.612345,0.800000,-0.456789,1.000000\n";
  return s;
}

class PageLayout : public MainWindow {
 protected:
  void SetUp() override {
    MainWindow::SetUp();
    ASSERT_TRUE(QFontInfo(QFont("Arial")).family() == "Arial" ||
                QFontInfo(QFont("Arial")).family() == "Liberation Sans")
        << "Arial or its stand-in Liberation Sans is missing (fonts-liberation2, scripts/install-deps.sh)";
    ASSERT_TRUE(QFontInfo(QFont("calibri")).family() == "Calibri" || QFontInfo(QFont("calibri")).family() == "Carlito")
        << "Calibri or its stand-in Carlito is missing (fonts-crosextra-carlito, scripts/install-deps.sh)";
  }
};

// The training pages' step lines start at x 70 in 16 points and the list box at x 445:
// a completed line ("2 files selected", a model name) reaches under the list box.
const std::vector<Allowed> kTrainingOverlaps = {
    {".*\\.step[123]", ".*\\.listBox", "step line completed with its value"}};

TEST_F(PageLayout, EveryPageKeepsItsTextsAndButtonsApart) {
  GUI& g = start();
  ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
  expectPageApart("root", pageWindow("root"));

  // The help window with each page's help text in turn.
  for (const auto& [key, rec] : g.windowDct) {
    g.updateHelp(key);
    expectPageApart("help showing " + key, pageWindow("help"));
  }

  g.callNext("root", "setupClassify");
  expectPageApart("modelSelection", pageWindow("modelSelection"));
  g.switchWindow("modelSelection", "selectClassifyFiles");
  g.switchWindow("selectClassifyFiles", "classifyingWindow");
  for (const char* key : {"selectClassifyFiles", "classifyingWindow"}) expectPageApart(key, pageWindow(key));
  g.switchWindow("classifyingWindow", "realtime");
  expectPageApart("realtime", pageWindow("realtime"));

  // The training road up to its last page, with two recordings for each state.
  answer = {t.dir() + "rec/subject01_low_a.csv", t.dir() + "rec/subject01_low_b.csv"};
  g.switchWindow("realtime", "modelSelection");
  g.callNext("modelSelection", "setupTraining");
  auto* entry = g.root->findChild<QLineEdit*>("createNewModel.entry");
  ASSERT_TRUE(entry);
  entry->setText("workloadModel");
  expectPageApart("createNewModel", pageWindow("createNewModel"));
  g.callNext("createNewModel", "readNewModelName");
  ASSERT_TRUE(pumpUntil([&] { return g.windowDct.at("selectLowState").filenames.size() == 2; }));
  g.callNext("selectLowState", "readLowStateFiles");
  ASSERT_TRUE(pumpUntil([&] { return g.windowDct.at("selectHighState").filenames.size() == 2; }));
  g.switchWindow("selectHighState", "trainingDialog");
  auto step = [&](const std::string& page, int i) {
    return g.root->findChild<QLabel*>(QString::fromStdString(page + ".step" + std::to_string(i)));
  };
  // Its step lines completed as the road does once "Train" is pressed.
  const char* values[3] = {"workloadModel", "2 files selected", "2 files selected"};
  for (int i = 1; i <= 3; ++i) {
    QLabel* l = step("trainingDialog", i);
    l->setText(QString::fromStdString(TrainingPages::completedStep(l->text().toStdString(), values[i - 1])));
    l->adjustSize();
  }
  EXPECT_TRUE(step("selectHighState", 2)->text().endsWith(": 2 files selected"));
  for (const char* key : {"selectLowState", "selectHighState", "trainingDialog"})
    expectPageApart(key, pageWindow(key), kTrainingOverlaps);
  ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
}

TEST_F(PageLayout, ReviewPagesKeepChartTextsApart) {
  GUI& g = start();
  const std::string out = t.dir() + "out/";
  for (const char* rec : {"subject01_session2_high", "s2"})
    t.write("out/classifications_" + std::string(rec) + ".csv", outputFile("workloadModel", 40));
  t.write("models/workloadModel/model files.txt", "Cross Validation Score = 87.5\n");
  g.classificationOutputDir = out;
  const std::string model = t.dir() + "models/workloadModel";
  g.selectedModels = {model, model, model};
  g.classificationFiles = {"/rec/subject01_session2_high.csv", "/rec/s2.csv"};
  g.switchWindow("root", "graph");
  ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
  GraphPage& gp = *g.family<GraphPage>();
  for (const std::string& name : g.listOfPlots) {
    SinglePlot* plot = gp.plot(name);
    ASSERT_TRUE(plot) << name;
    ASSERT_TRUE(pumpUntil([&] { return !plot->model().postedStats().empty(); })) << name;
  }
  const SinglePlot& m1 = *gp.plot("M1");
  ASSERT_EQ(m1.model().postedStats(), (std::vector<std::string>{"100.0%", "-0.6123", "100.0%", "-0.4568"}));
  EXPECT_EQ(gp.plot("QOD")->model().postedStats(), std::vector<std::string>{"100.0%"});
  for (const std::string& name : g.listOfPlots) expectChartApart(*gp.plot(name));
  expectPageApart("graph", pageWindow("graph"));

  g.switchWindow("graph", "summary");
  ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
  expectPageApart("summary", pageWindow("summary"));
}

// An owner that only records failures.
struct FeatureOwner final : FeatureListOwner {
  virtual ~FeatureOwner() = default;
  std::vector<std::string> crashes;
  void endFL() override {}
  void crashed(const std::string& label, const std::string& report) override {
    crashes.push_back(label + ": " + report);
  }
};

TEST_F(PageLayout, FeatureSelectionWindowKeepsItsGridApart) {
  GUI& g = start();
  ASSERT_TRUE(g.hasntCrashed()) << g.errtxt();
  // Nine two-letter channels, and eight with the three-letter Fp1 and Fp2.
  const std::vector<std::vector<std::string>> montages = {
      {"EEG_F3", "EEG_Fz", "EEG_F4", "EEG_C3", "EEG_Cz", "EEG_C4", "EEG_P3", "EEG_Pz", "EEG_P4", "EMG_Chin", "ECG_ECG"},
      {"EEG_Fp1", "EEG_Fp2", "EEG_F3", "EEG_Fz", "EEG_F4", "EEG_C3", "EEG_Cz", "EEG_C4"}};
  for (const auto& montage : montages) {
    auto dct = std::make_shared<ParamDict>(*g.dct);
    dct->set("useLastFL", false);
    dct->set("showFeatureListPage", 1LL);
    dct->set("modalities", std::vector<std::string>{"layoutModel"});
    dct->set("modelDir", t.dir() + "models/");
    dct->set("montage", montage);
    EvProps ev;
    NodeLayout head;
    head.varlength = 6;
    head.lenFlags = 2;
    ev.nodes["HEAD"] = head;
    ev.lenFlags = 2;
    dct->setEvProps(ev);
    FeatureOwner owner;
    FeatureListGUI fw(g.root, owner, dct, [](QWidget*, const std::string&, const std::string&) {});
    ASSERT_TRUE(pumpUntil([&] { return fw.window() != nullptr || !owner.crashes.empty(); }));
    ASSERT_TRUE(owner.crashes.empty()) << owner.crashes.front();
    ASSERT_TRUE(fw.window()->findChild<QPushButton*>("featureList.ok"));
    expectPageApart("featureList with " + montage.front(), fw.window());
  }
}

// Where fontconfig knows no alias for Arial or Calibri, the stand-ins still come: this
// program runs itself with a font configuration that lists the fonts and nothing else.
TEST(PageFonts, StandInsComeWhereFontconfigHasNoAliases) {
  if (const char* mode = std::getenv("NIMBREL_FONT_CHILD")) {
    static int argc = 3;
    static char arg0[] = "fonts", arg1[] = "-platform", arg2[] = "offscreen";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    if (QCoreApplication::instance()) GTEST_SKIP() << "needs a process of its own";
    QApplication app(argc, argv);
    const bool substitute = std::string(mode) == "with";
    if (substitute) substituteMetricCompatibleFonts();
    const QString arial = QFontInfo(QFont("Arial")).family(), lower = QFontInfo(QFont("arial")).family(),
                  calibri = QFontInfo(QFont("calibri")).family();
    if (substitute) {
      EXPECT_TRUE(arial == "Arial" || arial == "Liberation Sans") << arial.toStdString();
      EXPECT_TRUE(lower == "Arial" || lower == "Liberation Sans") << lower.toStdString();
      EXPECT_TRUE(calibri == "Calibri" || calibri == "Carlito") << calibri.toStdString();
    } else {
      EXPECT_NE(arial, "Liberation Sans");
      EXPECT_NE(calibri, "Carlito");
    }
    return;
  }
  nimbrel::testing::guiApp();
  nimbrel::testing::TempFolder t;
  t.write("fonts.conf",
          "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
          "<dir>/usr/share/fonts</dir><dir>/usr/local/share/fonts</dir><cachedir>" +
              t.dir() + "cache</cachedir>\n</fontconfig>\n");
  for (const char* mode : {"without", "with"}) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("FONTCONFIG_FILE", QString::fromStdString(t.dir() + "fonts.conf"));
    env.insert("NIMBREL_FONT_CHILD", mode);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=PageFonts.StandInsComeWhereFontconfigHasNoAliases"});
    ASSERT_TRUE(child.waitForFinished(60000)) << mode;
    const std::string output = child.readAll().toStdString();
    EXPECT_EQ(child.exitCode(), 0) << mode << ":\n" << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << mode << ":\n" << output;
  }
}

}  // namespace
