/*
 * Draws the feature-selection window, reads its boxes and entries into a FeatureSelection and has
 * the feature list files written from it. The constructor reads the settings and starts a timer;
 * drawFeatureWindow then builds the widgets, and writeFeatureListFiles, run by "OK" or by a second
 * timer, checks the entries before it writes. The box vectors share their order with the default
 * selection and the derived channels, so an index means the same column throughout. These steps
 * run inside guarded, with the owner as the one told of failures.
 */
#include "gui/FeatureListGUI.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QTimer>
#include <stdexcept>

#include "config/failureText.h"
#include "config/getParams.h"
#include "gui/pageWidgets.h"
#include "preprocessing/featureNames.h"

namespace nimbrel {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

QFont calibri(int size, bool bold = false) {
  QFont f("calibri");
  f.setPointSize(size);
  f.setBold(bold);
  return f;
}

// Indexed by a BandRatio's numerator and denominator, so both must stay within 0 to 8.
const char* const kRatioTerms[9] = {"alpha",         "beta",          "theta",        "(alpha+beta)", "(alpha-beta)",
                                    "(alpha+theta)", "(alpha-theta)", "(beta+theta)", "(beta-theta)"};
const char* const kFirstLabels[12] = {"\u03B1",       "\u03B11",     "\u03B12",     "\u03B2",
                                      "\u03B3",       "\u03D1",      "TP",          "\u03B11/\u03B12",
                                      "\u03B1/TP",    "\u03B2/TP",   "\u03B3/TP",   "\u03D1/TP"};

QCheckBox* box(QWidget* parent, const std::string& name, bool on, int x, int y) {
  auto* b = new QCheckBox(parent);
  b->setObjectName(q(name));
  b->setChecked(on);
  b->adjustSize();
  b->move(x, y);
  return b;
}

}  // namespace

FeatureListGUI::FeatureListGUI(QWidget* root, FeatureListOwner& parent, std::shared_ptr<ParamDict> dct,
                               Warning warning)
    : parent_(parent), dct_(std::move(dct)), warning_(std::move(warning)), root_(root) {
  if (!warning_)
    warning_ = [](QWidget* over, const std::string& title, const std::string& text) {
      QMessageBox::warning(over, q(title), q(text));
    };
  // endFL runs before the constructor has returned, so the owner cannot yet rely on holding a
  // pointer to this object.
  if (dct_->getBool("useLastFL")) {
    parent_.endFL();
    return;
  }
  if (!guarded(parent_, "FeatureListGUI", [&] {
    show_ = dct_->getInt("showFeatureListPage") != 0;
    modalities_ = dct_->getStringList("modalities");
    modelDir_ = dct_->getString("modelDir");
    montage_ = dct_->getStringList("montage");
    eegNames_ = eegChannelNames(montage_);
    derived_ = derivedEEGChannels(montage_);
    (void)featureNameSettingsFor(*dct_, montage_);  // every setting the files need is there
      }))
    return;
  // Bound to this object, so the timer's call is dropped when the object goes first.
  QTimer::singleShot(200, this, [this] { drawFeatureWindow(); });
}

// The pointer is null when the root window has already deleted its child, and deleting null does
// nothing.
FeatureListGUI::~FeatureListGUI() { delete window_.data(); }

template <class F>
void FeatureListGUI::guardedStep(const char* label, F&& fn) {
  guarded(parent_, label, std::forward<F>(fn));
}

void FeatureListGUI::crashed(const std::string& label) { parent_.crashed(label, failureReport()); }

const std::vector<std::string>& FeatureListGUI::specialFeature() const { return bandNames(); }

// Each search goes on from the place of the last swap; the Greek letter holds no ASCII, so the
// loop ends. "(alpha+beta)/theta" becomes "(α+β)/ϑ".
std::string FeatureListGUI::greek(const std::string& text) {
  std::string t = text;
  const std::pair<const char*, const char*> swaps[] = {{"alpha", "\u03B1"}, {"beta", "\u03B2"}, {"theta", "\u03D1"}};
  for (const auto& [from, to] : swaps) {
    const std::string f = from;
    for (size_t p = t.find(f); p != std::string::npos; p = t.find(f, p)) t.replace(p, f.size(), to);
  }
  return t;
}

bool FeatureListGUI::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Close) {
    event->ignore();
    window_->hide();  // closing hides without writing: the owner's road ends here
    if (!written_) parent_.featureListClosed();
    // Returning true keeps the close event from the window, which stays alive and hidden with its
    // boxes still readable.
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void FeatureListGUI::drawFeatureWindow() {
  guardedStep("drawFeatureWindow", [&] {
    const FeatureSelection def = defaultFeatureSelection(montage_);
    auto* w = new QWidget(root_, Qt::Window);
    window_ = w;
    w->setObjectName("featureList");
    w->setWindowTitle("Select Features");
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, Qt::white);
    w->setPalette(pal);
    w->setAutoFillBackground(true);
    w->setFixedSize(1200, 1030);
    w->move(100, 10);
    w->installEventFilter(this);
    const QFont heading = calibri(12, true), label = calibri(12), small = calibri(11);

    plainLabel(w, "featureList.freqHeading", "Select frequency range", heading, 35, 10);
    plainLabel(w, "featureList.note", "Do not exceed the range\nof the preprocessed data", label, 35, 40);
    plainLabel(w, "featureList.minLabel", "Min Freq", label, 35, 100);
    plainLabel(w, "featureList.maxLabel", "Max Freq", label, 35, 130);
    auto entry = [&](const char* name, const std::string& text, int y) {
      auto* e = new QLineEdit(q(text), w);
      e->setObjectName(name);
      e->setFont(label);
      e->setStyleSheet("QLineEdit { background-color: white; }");
      e->setFixedWidth(charsWide(label, 5) + 8);
      e->move(125, y);
      return e;
    };
    minFreq_ = entry("featureList.minFreq", def.minFreq, 100);
    maxFreq_ = entry("featureList.maxFreq", def.maxFreq, 130);

    plainLabel(w, "featureList.bandHeading", "Select special features", heading, 35, 190);
    // Slots for all band features; the two loops below fill 0 to 11 and then 12 onwards, which
    // must add up to kNumBandFeatures.
    bandBoxes_.assign(kNumBandFeatures, nullptr);
    for (int k = 0; k < 12; ++k) {
      bandBoxes_[k] = box(w, "featureList.band" + std::to_string(k), def.bandFeatures[k], 10, 220 + 30 * k);
      plainLabel(w, "featureList.bandLabel" + std::to_string(k), kFirstLabels[k], label, 35, 220 + 30 * k);
    }
    const std::vector<BandRatio>& ratios = bandRatios();
    for (size_t r = 0; r < ratios.size(); ++r) {
      const size_t k = 12 + r;
      // Numerators pick the column and denominators the row: numerator 2 over denominator 1 is
      // "theta/beta" at x = 35 + 220 = 255, y = 730 + 30 = 760, its box 25 to the left.
      const int x = 35 + 110 * ratios[r].numerator, y = 730 + 30 * ratios[r].denominator;
      const std::string text =
          greek(std::string(kRatioTerms[ratios[r].numerator]) + "/" + kRatioTerms[ratios[r].denominator]);
      bandBoxes_[k] = box(w, "featureList.band" + std::to_string(k), def.bandFeatures[k], x - 25, y);
      plainLabel(w, "featureList.bandLabel" + std::to_string(k), text, label, x, y);
    }

    plainLabel(w, "featureList.channelHeading", "Select channels", heading, 360, 10);
    QPushButton* all = makeButton(w, "featureList.selectAll", "Select All", label, "light grey", "", 12, 1, 360, 40);
    QPushButton* none =
        makeButton(w, "featureList.deselectAll", "Deselect All", label, "light grey", "", 12, 1, 480, 40);
    connect(all, &QPushButton::clicked, this, [this] { selectAllFeatures(); });
    connect(none, &QPushButton::clicked, this, [this] { deselectAllFeatures(); });

    const int n = static_cast<int>(eegNames_.size());
    for (int i = 0; i < n; ++i)
      plainLabel(w, "featureList.chName" + std::to_string(i), eegNames_[i], label, 350 + 25 * i, 90);
    plainLabel(w, "featureList.rowRaw", "Raw", label, 300, 110);
    plainLabel(w, "featureList.rowAvg", "-Avg", label, 300, 135);
    // Rows run from the last channel down to channel 1, as channel 0 is never the subtracted one
    // of a pair. With four channels, channel 3 sits at y = 160 and channel 1 at 160 + 25 * 2 =
    // 210; the pair boxes below use the same formula.
    for (int i = n - 1; i >= 1; --i)
      plainLabel(w, "featureList.row" + std::to_string(i), "-" + eegNames_[i], label, 300, 160 + 25 * (n - 1 - i));
    // d counts on through the three loops in the order of derived_: n raw, n against the average,
    // then the pairs j < i. Four channels take 4 + 4 + 6 = 14 slots, and pair (0, 1) is slot 8.
    // Changing a loop's order would tie boxes to the wrong columns.
    channelBoxes_.assign(derived_.size(), nullptr);
    size_t d = 0;
    for (int i = 0; i < n; ++i, ++d)
      channelBoxes_[d] = box(w, "featureList.channel" + std::to_string(d), def.channels[d], 350 + 25 * i, 110);
    for (int i = 0; i < n; ++i, ++d)
      channelBoxes_[d] = box(w, "featureList.channel" + std::to_string(d), def.channels[d], 350 + 25 * i, 135);
    for (int j = 0; j < n; ++j)
      for (int i = j + 1; i < n; ++i, ++d)
        channelBoxes_[d] =
            box(w, "featureList.channel" + std::to_string(d), def.channels[d], 350 + 25 * j, 160 + 25 * (n - 1 - i));

    blinkBox_ = box(w, "featureList.blink", def.useBlink, 875, 652);
    plainLabel(w, "featureList.blinkLabel", "Use Blink Metrics", small, 900, 652);

    if (show_) {
      QPushButton* ok = makeButton(w, "featureList.ok", "OK", label, "light grey", "", 12, 1, 760, 660);
      connect(ok, &QPushButton::clicked, this, [this] { writeFeatureListFiles(); });
      w->show();
    } else {
      // A window built hidden gets no "OK" button; the writer is started from the event loop once
      // this draw step has returned.
      QTimer::singleShot(30, this, [this] { writeFeatureListFiles(); });
    }
  });
}

// A box or entry that has not been drawn reads as off or as empty text; before drawing, both box
// lists are empty.
FeatureSelection FeatureListGUI::selection() const {
  FeatureSelection s;
  for (QCheckBox* b : channelBoxes_) s.channels.push_back(b && b->isChecked());
  for (QCheckBox* b : bandBoxes_) s.bandFeatures.push_back(b && b->isChecked());
  s.useBlink = blinkBox_ && blinkBox_->isChecked();
  s.minFreq = minFreq_ ? minFreq_->text().toStdString() : std::string();
  s.maxFreq = maxFreq_ ? maxFreq_->text().toStdString() : std::string();
  return s;
}

void FeatureListGUI::writeFeatureListFiles() {
  guardedStep("writeFeatureListFiles", [&] {
    QWidget* w = window_.data();
    // A second click after a successful write, or a timer that finds the window gone, does
    // nothing.
    if (written_ || !w) return;
    const FeatureSelection sel = selection();
    const FeatureNameSettings settings = featureNameSettingsFor(*dct_, montage_);
    if (const std::string problem = checkFrequencyEntries(sel, settings); !problem.empty()) {
      // The window stays (and shows itself when it was hidden) until the entries are usable.
      if (!w->isVisible()) {
        // A window built hidden has no "OK" yet; a visible one does, so a second button is not
        // laid over it.
        QPushButton* ok = makeButton(w, "featureList.ok", "OK", calibri(12), "light grey", "", 12, 1, 760, 660);
        connect(ok, &QPushButton::clicked, this, [this] { writeFeatureListFiles(); });
        ok->show();
        w->show();
      }
      warning_(w, "Error", problem);
      return;
    }
    const FeatureListTexts texts = buildFeatureListTexts(settings, sel);
    try {
      ::nimbrel::writeFeatureListFiles(modelDir_, modalities_, texts);
    } catch (const std::runtime_error& e) {
      // hide sends no close event, so the owner hears of the failure and not of a closed window
      // too.
      w->hide();
      parent_.featureListsNotWritten(failureText(e));
      return;
    }
    // Set before endFL, so closing or clicking during the owner's next step is not taken for an
    // abandoned or repeated write.
    written_ = true;
    w->hide();
    parent_.endFL();
  });
}

void FeatureListGUI::selectAllFeatures() {
  guardedStep("selectAllFeatures", [&] {
    // The blink box is left as it is, here and in deselectAllFeatures.
    for (QCheckBox* b : channelBoxes_) b->setChecked(true);
    for (QCheckBox* b : bandBoxes_) b->setChecked(true);
  });
}

void FeatureListGUI::deselectAllFeatures() {
  guardedStep("deselectAllFeatures", [&] {
    for (QCheckBox* b : channelBoxes_) b->setChecked(false);
    for (QCheckBox* b : bandBoxes_) b->setChecked(false);
  });
}

}  // namespace nimbrel
