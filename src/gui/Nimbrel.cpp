/*
 * Runs the desktop program's pages: one table holds each page's size, neighbours, texts and
 * window, and one map holds the operations that buttons and page switches call by name. The
 * constructor registers operations; gstart calls init, which reads the settings, fills the page
 * table and draws the help and main pages, and then waits in an event loop until the root window
 * is destroyed. switchWindow draws a page on its first visit and afterwards reuses its window.
 * Failures pass through guarded to crashed, where the first one leads to a message and then to
 * kill.
 */
#include "gui/Nimbrel.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QIcon>
#include <QMetaObject>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QTimer>
#include <QVariant>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <set>
#include <stdexcept>
#include <thread>

#include "config/fileUtil.h"
#include "config/heldListing.h"
#include "gui/calcGeom.h"
#include "models/classifier.h"
#include "gui/helpFile.h"
#include "gui/pageFamilies.h"
#include "gui/pageWidgets.h"
#include "config/textUtil.h"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// drawNewWindow sets this property on page windows, and eventFilter reads it to tell them from
// other widgets.
const char* const kPageProperty = "nimbrelPage";

// Folders inside `dir` that hold a "model files.txt", in name order; listed through the
// hold rule (a link another member planted there is no model of this user's).
std::vector<std::string> modelFoldersIn(const std::string& dir) {
  std::vector<std::string> out;
  FileDescriptor folder;
  std::vector<FolderEntry> entries;
  (void)listFolderByRule(dir, entries, &folder);
  for (const FolderEntry& e : entries)
    if (typeInside(folder, dir, e.name, "model files.txt") == FolderEntry::file) out.push_back(e.name);
  return out;
}

// Halves towards minus infinity, where plain division goes towards zero: 5 gives 2, -3 gives -((3
// + 1) / 2) = -2, and -4 gives -(5 / 2) = -2.
int halfDown(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

}  // namespace

// crash_ is built from src_, not from the moved-from src, so src_ has to be declared ahead of
// crash_ in the class.
GUI::GUI(StartMode src) : src_(std::move(src)), crash_(getVersion(src_)) {
  swRev = getVersion(src_);
  const fs::path folder = fs::path(src_.programFile).parent_path();
  // The folder ends in a slash so that names can be appended: "/opt/app/nimbrel" gives
  // "/opt/app/", and a bare "nimbrel" has no parent and gives "./".
  homeDir = folder.empty() ? std::string("./") : folder.generic_string() + "/";
  dialogs = UserDialogs::standard();
  root = new QWidget(nullptr);
  root->setObjectName("root");
  // The root window exists from here on, hidden, so that dialogs have a parent even when start-up
  // fails early.
  root->hide();
  window = root;
  registerAction("drawGUI", [this](const std::string&) { drawGUI(); });
  registerAction("drawHelpWindow", [this](const std::string&) { drawHelpWindow(); });
  installPageFamilies(*this);
}

GUI::~GUI() {
  families_.clear();  // their workers stop before the windows go
  // Null after kill, whose deleteLater has already removed the window; otherwise the page windows
  // go with it as its children.
  delete root.data();
}

std::string GUI::getVersion(const StartMode& src) {
  return src.developer ? src.builtVersion + "-dev" : src.builtVersion;
}

int GUI::gstart() {
  guarded(*this, "gstart", [this] { init(); });
  // The loop runs even after a failed init, because crashed only queues its message and the
  // shut-down. kill ends the loop by deleting root.
  if (root) {
    QEventLoop loop;
    QObject::connect(root.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();
  }
  // A run the crash chain ended is a failed run.
  return hasntCrashed() ? 0 : 1;
}

void GUI::init() {
  const std::string settingsName = useDesktopSettings(homeDir);
  settingsFolder = confFolder();
  // Each step has its own label for the crash report, and a failed one ends init, since the steps
  // after it use what it built.
  if (!guarded(*this, "Invalid ini file", [&] { ini = openINI(settingsName); })) return;
  if (!guarded(*this, "init", [this] {
        readSettings(*ini);
        defineLists();
      }))
    return;
  // Drawn before the main page, so that showHelp and updateHelp find their window and label from
  // the first click on.
  if (!guarded(*this, "drawHelpWindow", [this] { drawHelpWindow(); })) return;
  guarded(*this, "drawGUI", [this] {
    drawGUI();
    root->show();
    window = root;
    windowName = "root";
    // Cleared last: until then crashed adds the failure's own message to the close message, for
    // faults the user can mend.
    starting_ = false;
  });
}

void GUI::readSettings(const iniParser& ip) {
  dct = initDCTParams(ip);
  dct->set("verbose", false);
  const std::string rootDir = dct->getString("rootDir");
  // At least 1: a setting of 0 or -3 becomes 1.
  smoothing = std::max(1LL, dct->getInt("postClassificationAveraging"));
  classificationOutputDir = dct->getString("classificationOutputDir");
  listOfPlots = ip.getStringList("plots", "listOfPlots");
  listOfPlotTitles = ip.getStringList("plots", "listOfPlotTitles");
  if (dct->getString("autoDeflateType") == "Number of Features") {
    const double arg = dct->getFloat("deflateArg");
    // Written as a negated "less than" so that NaN is refused along with infinities and huge
    // values, which keeps the cast below in range. A usable 12.7 is cut to 12.
    if (!(std::fabs(arg) < 1e15)) throw std::runtime_error("deflateArg is no usable number of features");
    dct->set("deflateArg", static_cast<long long>(std::trunc(arg)));
  }
  windowLabel = ip.get("Nimbrel", "windowLabel");
  defaultFont = ip.get("Nimbrel", "defaultFont");
  showPlotNameModelKey = ip.getInt("Nimbrel", "showPlotNameModelKey");
  headerFontColor = ip.get("Nimbrel", "headerFontColor");
  crash_.setLogFolder(rootDir);
  makeFonts();
  screenX.reset();
  screenY.reset();
  dct->set("warnedDataSource", false);
  // Checked before the loop, which reads both lists at the same index. Surplus titles are ignored.
  if (listOfPlotTitles.size() < listOfPlots.size())
    throw std::runtime_error("settings section [plots]: listOfPlotTitles needs a title for every name of listOfPlots");
  listOfPlotData.clear();
  for (size_t i = 0; i < listOfPlots.size(); ++i)
    listOfPlotData[listOfPlots[i]] = PlotRecord{getPlotParams(ip, listOfPlots[i]), listOfPlotTitles[i], nullptr};
  realtime = false;
  modelQ.clear();
  modelLabel.assign(4, "None");
  selectedModels = {"None", "None", "None"};
  modelDir = dct->getString("modelDir");
}

void GUI::makeFonts() {
  auto f = [this](int size, bool bold) {
    QFont font(q(defaultFont));
    font.setPointSize(size);
    font.setBold(bold);
    return font;
  };
  fonts.bold10 = f(10, true);
  fonts.bold12 = f(12, true);
  fonts.bold16 = f(16, true);
  fonts.regular9 = f(9, false);
  fonts.regular10 = f(10, false);
  fonts.regular11 = f(11, false);
  fonts.regular12 = f(12, false);
  fonts.regular16 = f(16, false);
  fonts.regular18 = f(18, false);
  fonts.header = f(18, false);
  fonts.headerColor = namedColor(headerFontColor);
}

// ---- crash chain -------------------------------------------------------------

void GUI::crashed(const std::string& crasher) { crashed(crasher, failureReport()); }

void GUI::crashed(const std::string& crasher, const std::string& report) {
  if (!crash_.trigger(crasher, report, starting_ ? failureMessage() : std::string())) return;
  // Queued, so a failure on a worker thread still reaches the box on this object's thread.
  post("crashed", [this] { QTimer::singleShot(100, this, [this] { delayCrashed(); }); });
}

void GUI::delayCrashed() {
  // Nothing may stop the box and the shut-down once the first crash is handled.
  try {
    if (src_.developer)
      std::cerr << crash_.crasher() << " has crashed Nimbrel\n" << crash_.errtxt() << std::flush;
    else
      dialogs.warning(root, "Error", crash_.closemsg());
  } catch (...) {
  }
  // Started outside the try above, so the shut-down follows even when showing the message threw.
  QTimer::singleShot(100, this, [this] {
    try {
      kill();
    } catch (...) {
    }
  });
}

void GUI::modelTypeWarning() {
  post("modelTypeWarning", [this] { later(100, "issueTypeWarning", [this] { issueTypeWarning(); }); });
}

void GUI::issueTypeWarning() {
  dialogs.warning(window ? window.data() : root.data(), "Warning",
                  "Some Models do not use CHU data\nContinuing with Head Set only model");
}

void GUI::post(const char* label, std::function<void()> job) {
  // Queued even when called on the same thread, so the job runs after the caller has returned to
  // the event loop. The label is kept as a bare pointer, so it must outlive the job, as a string
  // literal does.
  QMetaObject::invokeMethod(
      this, [this, label, job = std::move(job)] { guarded(*this, label, job); }, Qt::QueuedConnection);
}

void GUI::later(int ms, const char* label, std::function<void()> job) {
  // The same rule for the label holds here; the call is dropped when this object is destroyed
  // before the time is up.
  QTimer::singleShot(ms, this, [this, label, job = std::move(job)] { guarded(*this, label, job); });
}

// ---- page table ----------------------------------------------------------------

PageRecord& GUI::page(const std::string& windowName) {
  auto it = windowDct.find(windowName);
  // A lookup with [] would add a blank page for a misspelt name.
  if (it == windowDct.end()) throw std::out_of_range("no page named " + inQuotes(windowName));
  return it->second;
}

void GUI::defineLists() {
  struct Row {
    const char* key;
    const char* draw;
    int w, h;
    const char* prev;
    const char* nextText;
    const char* nextAction;
    const char* nextWindow;
    const char* getFilesText;
    std::vector<std::string> colors;
    bool disable;
  };
  // The draw and next columns hold names of operations, looked up when they are called, so a
  // misspelt one shows up at that call and not here. The last column makes the bar buttons that
  // follow it start disabled, as on the classifying and training pages.
  const std::vector<Row> rows = {
      {"root", "drawGUI", 600, 400, "", "Next", "", "", "", {}, false},
      {"help", "drawHelpWindow", 850, 480, "", "Next", "", "", "", {}, false},
      {"modelSelection", "drawModelSelectionWindow", 850, 580, "root", "Off-Line", "readSelectedModels",
       "selectClassifyFiles", "", {}, false},
      {"selectClassifyFiles", "drawClassifyFilesSelectionWindow", 850, 580, "modelSelection", "Classify", "classify",
       "classifyingWindow", "Select files to classify", {}, false},
      {"classifyingWindow", "drawClassifyingWindow", 850, 580, "", "Next", "", "graph", "", {}, true},
      {"graph", "drawGraphWindow", 1016, 733, "", "Next", "switchToSummary", "summary", "", {}, false},
      {"summary", "drawSummaryWindow", 1016, 733, "", "Next", "", "", "", {}, false},
      {"createNewModel", "drawCreateNewModelWindow", 850, 580, "modelSelection", "Next", "readNewModelName",
       "selectLowState", "", {"red", "grey", "grey"}, false},
      {"selectLowState", "drawSelectLowStateWindow", 850, 580, "createNewModel", "Next", "readLowStateFiles",
       "selectHighState", "Select files to train low state", {"black", "red", "grey"}, false},
      {"selectHighState", "drawSelectHighStateWindow", 850, 580, "selectLowState", "Train", "readHighStateFiles",
       "trainingDialog", "Select files to train high state", {"black", "black", "red"}, false},
      {"trainingDialog", "drawTrainingDialogWindow", 850, 580, "", "Next", "setupClassify", "modelSelection", "",
       {"black", "black", "black"}, true},
      {"realtime", "drawRealtimeWindow", 850, 580, "", "Close RT", "closeRealtime", "root", "", {}, false},
  };
  for (const Row& r : rows) {
    PageRecord rec;
    rec.drawFunction = r.draw;
    rec.geom = {r.w, r.h};
    rec.prevWindow = r.prev;
    rec.nextText = r.nextText;
    rec.nextAction = r.nextAction;
    rec.nextWindow = r.nextWindow;
    rec.getFilesText = r.getFilesText;
    rec.textColors = r.colors;
    rec.disableBottomButtons = r.disable;
    windowDct[r.key] = std::move(rec);
  }
}

const std::vector<std::string>& GUI::machineryActions() {
  // These names must match the ones given to registerAction; several, such as "redraw" and
  // "destroySummary", are called from this file.
  static const std::vector<std::string> names = {"setupClassify", "reviewClassifiedData", "saveClassificationResults",
                                                 "runAsRealtime", "setupTraining", "redraw",
                                                 "destroySummary", "startRealtimeClassification",
                                                 "openFeatureListGUI", "trainModel", "crossValidating"};
  return names;
}

void GUI::registerAction(const std::string& name, Action fn) { actions_[name] = std::move(fn); }

void GUI::runAction(const std::string& name, const std::string& windowName) {
  // An unknown name throws inside the guard, so it ends in the crash chain and the caller goes on.
  guarded(*this, name.c_str(), [&] {
    auto it = actions_.find(name);
    if (it == actions_.end())
      throw std::logic_error("no page provides the operation " + inQuotes(name) + " (called on page " + inQuotes(windowName) +
                             ")");
    Action fn = it->second;  // the operation may register others
    fn(windowName);
  });
}

void GUI::callNext(const std::string& windowName, const std::string& next) {
  guarded(*this, "callNext", [&] { runAction(next, windowName); });
}

// ---- windows -------------------------------------------------------------------

void GUI::place(QWidget* w, int width, int height) {
  const WindowGeometry g = calcGeom(width, height, screenX, screenY);
  w->resize(g.width, g.height);
  w->move(g.x, g.y);
}

QWidget* GUI::drawNewWindow(const std::string& windowName, std::pair<int, int> geom) {
  PageRecord& rec = page(windowName);
  // Pages other than root are separate windows but children of root, so deleting root deletes
  // them. The root window is not made anew, only dressed.
  QWidget* w = windowName == "root" ? root.data() : new QWidget(root, Qt::Window);
  w->setObjectName(q(windowName));
  w->setProperty(kPageProperty, q(windowName));
  w->installEventFilter(this);
  w->setWindowTitle(q(windowLabel + " " + swRev));
  w->setWindowIcon(QIcon(q(kProgramIcon)));
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, Qt::white);
  w->setPalette(pal);
  w->setAutoFillBackground(true);
  w->setFont(QFont(q(defaultFont)));
  rec.geom = geom;
  place(w, geom.first, geom.second);
  openImage(windowName, w);
  rec.instance = w;
  // From now on switchWindow shows this window and does not call the draw operation again.
  rec.drawn = true;
  return w;
}

void GUI::openImage(const std::string& windowName, QWidget* window) {
  // A banner that cannot be drawn only leaves the corner empty.
  QPixmap banner(q(kBannerImage));
  if (banner.isNull()) return;
  auto* label = new QLabel(window);
  label->setObjectName(q(windowName + ".banner"));
  label->setPixmap(banner);
  label->adjustSize();
  label->move(0, 0);
  page(windowName).banner = label;
}

void GUI::switchWindow(const std::string& prevWindow, const std::string& nextWindow) {
  guarded(*this, "switchWindow", [&] {
    ++switches_;  // first, so that the next page's draw operation sees its own visit
    PageRecord& prev = page(prevWindow);
    QWidget* pw = prev.instance;
    if (pw) {
      const QPoint p = pw->pos();
      const QSize s = pw->size();
      // The size and centre the user left the page with are kept: a page at x = 200 and 850 wide
      // stores 200 + 425 = 625, which place hands on for the next page.
      prev.geom = {s.width(), s.height()};
      screenX = p.x() + halfDown(s.width());
      screenY = p.y() + halfDown(s.height());
    }
    // A reference, so the window that the draw operation stores through drawNewWindow is seen in
    // next.instance below.
    PageRecord& next = page(nextWindow);
    // On later visits the graph page alone is redrawn; other pages are shown as they were left.
    if (!next.drawn)
      runAction(next.drawFunction, nextWindow);
    else if (nextWindow == "graph")
      runAction("redraw", nextWindow);
    QWidget* nw = next.instance;
    // A draw operation that failed before making its window was already reported by runAction; the
    // switch stops here with the old page still shown.
    if (!nw) throw std::runtime_error("page " + inQuotes(nextWindow) + " has no window");
    place(nw, next.geom.first, next.geom.second);
    // Shown before the old page is hidden, so the switch leaves no gap without a page; switching a
    // page to itself hides nothing.
    nw->show();
    if (pw && pw != nw) pw->hide();
    window = nw;
    windowName = nextWindow;
    updateHelp(nextWindow);
    if (nextWindow == "root" || nextWindow == "graph") runAction("destroySummary", nextWindow);
  });
}

// ---- bars ----------------------------------------------------------------------

QPushButton* GUI::barButton(QWidget* window, const std::string& windowName, const char* role, const std::string& text,
                            const QFont& font, const char* bg, const char* fg, int chars, int x, int y,
                            bool followsFlag) {
  QPushButton* b = makeButton(window, windowName + "." + role, text, font, bg, fg, chars, 1, x, y);
  // Only buttons created with followsFlag obey the page's flag: Help and the file buttons stay
  // usable on a page that starts disabled.
  if (followsFlag && page(windowName).disableBottomButtons) b->setEnabled(false);
  return b;
}

QPushButton* GUI::prevButton(QWidget* window, const std::string& windowName, int x, int y) {
  QPushButton* b = barButton(window, windowName, "prevButton", "Previous", fonts.bold12, "blue", "yellow", 10, x, y, true);
  connect(b, &QPushButton::clicked, this, [this, windowName] {
    // The target is looked up at the click, not at drawing, and that lookup can throw before
    // switchWindow's own guard begins.
    guarded(*this, "prevButton", [&] { switchWindow(windowName, page(windowName).prevWindow); });
  });
  return b;
}

QPushButton* GUI::mainMenuButton(QWidget* window, const std::string& windowName, int x, int y, int fontSize) {
  QPushButton* b = barButton(window, windowName, "mainMenuButton", "Main Menu", fontSize == 10 ? fonts.bold10 : fonts.bold12,
                             "blue", "yellow", 10, x, y, true);
  // Kept in the record so that errorBox and the road calls can enable it later.
  page(windowName).mainMenuButton = b;
  connect(b, &QPushButton::clicked, this, [this, windowName] { switchWindow(windowName, "root"); });
  return b;
}

QPushButton* GUI::helpButton(QWidget* window, const std::string& windowName, int x, int y, int fontSize) {
  QPushButton* b = barButton(window, windowName, "helpButton", "Help", fontSize == 10 ? fonts.bold10 : fonts.bold12,
                             "yellow", "", 10, x, y, false);
  connect(b, &QPushButton::clicked, this, [this] { guarded(*this, "helpButton", [this] { showHelp(); }); });
  return b;
}

QPushButton* GUI::filesButton(QWidget* window, const std::string& windowName, int x, int y) {
  QPushButton* b =
      barButton(window, windowName, "filesButton", "Add Files", fonts.bold12, "dark green", "orange", 10, x, y, false);
  connect(b, &QPushButton::clicked, this, [this, windowName] { getFiles(windowName); });
  return b;
}

QPushButton* GUI::clearFilesButton(QWidget* window, const std::string& windowName, int x, int y) {
  QPushButton* b = barButton(window, windowName, "clearFilesButton", "Clear Files", fonts.bold12, "dark green",
                             "orange", 10, x, y, false);
  connect(b, &QPushButton::clicked, this, [this, windowName] { clearFiles(windowName); });
  return b;
}

QPushButton* GUI::realtimeButton(QWidget* window, const std::string& windowName, int x, int y) {
  QPushButton* b =
      barButton(window, windowName, "realtimeButton", "Real-Time", fonts.bold12, "dark green", "orange", 10, x, y, true);
  connect(b, &QPushButton::clicked, this, [this, windowName] { runAction("runAsRealtime", windowName); });
  return b;
}

QPushButton* GUI::nextButton(QWidget* window, const std::string& windowName, int x, int y) {
  PageRecord& rec = page(windowName);
  QPushButton* b =
      barButton(window, windowName, "nextButton", rec.nextText, fonts.bold12, "dark green", "orange", 10, x, y, true);
  rec.nextButton = b;
  connect(b, &QPushButton::clicked, this, [this, windowName] {
    // The action is read at the click, so a change to the record after drawing counts; the caption
    // is fixed when the button is made.
    guarded(*this, "nextButton", [&] { callNext(windowName, page(windowName).nextAction); });
  });
  return b;
}

QPushButton* GUI::saveResultsButton(QWidget* window, const std::string& windowName, int x, int y) {
  QPushButton* b =
      barButton(window, windowName, "saveResultsButton", "Save Results", fonts.bold10, "blue", "yellow", 12, x, y, true);
  connect(b, &QPushButton::clicked, this, [this, windowName] { runAction("saveClassificationResults", windowName); });
  return b;
}

QPushButton* GUI::graphViewButton(QWidget* window, const std::string& windowName, int x, int y) {
  QPushButton* b = barButton(window, windowName, "graphViewButton", "Graphical View", fonts.bold10, "blue", "yellow",
                             16, x, y, true);
  connect(b, &QPushButton::clicked, this, [this, windowName] { switchWindow(windowName, "graph"); });
  return b;
}

QPushButton* GUI::summaryViewButton(QWidget* window, const std::string& windowName, int x, int y) {
  QPushButton* b = barButton(window, windowName, "summaryViewButton", "Summary View", fonts.bold10, "blue", "yellow",
                             16, x, y, true);
  connect(b, &QPushButton::clicked, this, [this, windowName] { switchWindow(windowName, "summary"); });
  return b;
}

void GUI::drawBottomButtons(QWidget* window, const std::string& windowName, bool addFiles, bool addRealtimeButton,
                            int x0, int y0) {
  // Buttons stand 130 pixels apart. Clear Files and Real-Time both use x0 + 520, so a page can ask
  // for one of the two options, not both.
  prevButton(window, windowName, x0, y0);
  mainMenuButton(window, windowName, x0 + 130, y0);
  helpButton(window, windowName, x0 + 260, y0);
  if (addFiles) {
    filesButton(window, windowName, x0 + 390, y0);
    clearFilesButton(window, windowName, x0 + 520, y0);
  }
  if (addRealtimeButton) realtimeButton(window, windowName, x0 + 520, y0);
  nextButton(window, windowName, x0 + 650, y0);
}

void GUI::drawReviewButtons(QWidget* window, const std::string& windowName, int y0) {
  if (windowName == "graph")
    summaryViewButton(window, windowName, 20, y0);
  else
    graphViewButton(window, windowName, 20, y0);
  mainMenuButton(window, windowName, 160, y0, 10);
  helpButton(window, windowName, 255, y0, 10);
  saveResultsButton(window, windowName, 350, y0);
}

// ---- list boxes and frames -------------------------------------------------------

QListWidget* GUI::scrollableListbox(QWidget* window, int x0, int y0, int w, int fontsize, int lbheight) {
  auto* lb = new QListWidget(window);
  lb->setObjectName(window->objectName() + ".listBox");
  QFont f(q(defaultFont));
  f.setPointSize(fontsize);
  lb->setFont(f);
  lb->setFrameStyle(QFrame::Box | QFrame::Plain);
  lb->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  lb->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QPalette pal = lb->palette();
  pal.setColor(QPalette::Base, Qt::white);
  lb->setPalette(pal);
  const int sb = lb->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  const int frame = 2 * lb->frameWidth() + 4;
  // w counts characters and lbheight lines, turned to pixels with the list's own font. On an 850
  // wide window with x0 = 50 the width is then capped at 850 - 50 - 15 = 785.
  int width = charsWide(f, w) + sb + frame;
  // Fonts wider than the one the sizes were made for must not push it off the page.
  if (window->width() > x0 + 40) width = std::min(width, window->width() - x0 - 15);
  lb->setFixedSize(width, lbheight * QFontMetrics(f).lineSpacing() + sb + frame);
  lb->move(x0, y0);
  return lb;
}

// New lines go in at the top, so the latest comes first; a null list is ignored.
void GUI::insertStatus(QListWidget* listBox, const std::string& line) {
  if (listBox) listBox->insertItem(0, q(line));
}

ScrollFrame GUI::scrollFrame(QWidget* window, int w, int h) {
  ScrollFrame f;
  f.frame = new QFrame(window);
  f.frame->setObjectName(window->objectName() + ".scrollFrame");
  f.frame->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  f.frame->setLineWidth(4);
  f.canvas = new QScrollArea(f.frame);
  f.canvas->setObjectName(window->objectName() + ".canvas");
  f.canvas->setFrameStyle(QFrame::NoFrame);
  f.canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  f.canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The inner widget keeps its own size, so placeScrollFrame has to size it once its contents are
  // in.
  f.canvas->setWidgetResizable(false);
  QPalette pal = f.canvas->palette();
  pal.setColor(QPalette::Window, Qt::white);
  f.canvas->setPalette(pal);
  f.canvas->setAutoFillBackground(true);
  const int sb = f.canvas->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  // w and h are the visible area, with the scroll bars added outside it. For w = 400 and 16 pixel
  // bars the canvas is 416 wide and the frame 424, 4 pixels for the border on each side.
  f.canvas->setFixedSize(w + sb, h + sb);
  f.canvas->move(4, 4);
  f.frame->setFixedSize(w + sb + 8, h + sb + 8);
  f.inner = new QWidget;
  f.inner->setObjectName(window->objectName() + ".inner");
  f.inner->setPalette(pal);
  f.inner->setAutoFillBackground(true);
  f.canvas->setWidget(f.inner);
  return f;
}

void GUI::placeScrollFrame(const ScrollFrame& f, int x0, int y0) {
  // Call this after the inner widget is filled: contents added later are not counted in its size.
  f.inner->adjustSize();
  f.frame->move(x0, y0);
}

// ---- models and files ------------------------------------------------------------

std::vector<std::string> GUI::sorter(std::vector<std::string> lst) {
  auto lower = [](const std::string& s) {
    std::string l = s;
    // The cast to unsigned char matters: std::tolower is undefined for most negative values a
    // plain char can have.
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
  };
  // Pairs of folded name and original: "b", "a", "A" come out as "A", "a", "b", since "A" precedes
  // "a" in byte order.
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(lst.size());
  for (auto& s : lst) keyed.emplace_back(lower(s), std::move(s));
  // Names equal but for case all stay; the key order, then the byte order settles them.
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& kv : keyed) out.push_back(std::move(kv.second));
  return out;
}

std::vector<std::string> GUI::getListOfModels(std::optional<std::string> folder) {
  std::string dir = folder ? *folder : dct->getString("modelDir");
  std::vector<std::string> list = modelFoldersIn(dir);
  if (list.empty() && Classifier::isModelFolder(dir)) {
    // A model folder was chosen in place of a models folder: list its parent's.
    fs::path p(dir);
    // A path ending in a slash has no file name and needs one step more: "/data/models/m1/"
    // becomes "/data/models/m1" here and "/data/models/" below.
    if (!p.has_filename()) p = p.parent_path();
    dir = p.parent_path().generic_string() + "/";
    // The member changes along with the list, while the settings value in dct stays as it was.
    modelDir = dir;
    list = modelFoldersIn(dir);
  }
  return list;
}

void GUI::getFiles(const std::string& windowName) {
  guarded(*this, "getFiles", [&] {
    PageRecord& rec = page(windowName);
    UserDialogs::FileTypes types{{"comma seperated files", "*.csv"}};
    std::error_code ec;
    // The error code form does not throw, so a missing folder just leaves this file type out.
    if (fs::is_directory(dct->getString("RelvanterDir"), ec)) types.emplace_back("relvant files", "*.relvant");
    types.emplace_back("TRIV files", "gUSB*.bin");
    types.emplace_back("All Files", "*");
    const std::vector<std::string> chosen =
        dialogs.openFiles(rec.instance ? rec.instance.data() : root.data(), rec.getFilesText,
                          dct->getString("dataDir"), types);
    if (chosen.empty()) return;
    for (const std::string& f : chosen) {
      // Full paths are kept in the order of the list box, which shows just the file names; new
      // files are added after earlier choices.
      rec.filenames.push_back(f);
      if (rec.listBox) rec.listBox->addItem(q(fs::path(f).filename().string()));
    }
    const std::string folder = fs::path(chosen.back()).parent_path().generic_string() + "/";
    dct->set("dataDir", folder);
    writeDataDir(folder);
  });
}

void GUI::clearFiles(const std::string& windowName) {
  guarded(*this, "clearFiles", [&] {
    PageRecord& rec = page(windowName);
    if (rec.listBox) rec.listBox->clear();
    rec.filenames.clear();
  });
}

// ---- main menu and operations the menu starts --------------------------------------

void GUI::drawGUI() {
  QWidget* w = drawNewWindow("root", {600, 400});
  QPushButton* classify =
      makeButton(w, "root.classifyButton", "Classify Data", fonts.bold12, "blue", "yellow", 18, 2, 65, 160);
  connect(classify, &QPushButton::clicked, this, [this] { runAction("setupClassify", "root"); });
  plainLabel(w, "root.classifyLabel", "Select to classify data files.", fonts.regular12, 265, 170, "yellow");
  QPushButton* review = makeButton(w, "root.reviewButton", "Review Previously\nClassified Data", fonts.bold12,
                                   "dark green", "orange", 18, 2, 65, 240);
  connect(review, &QPushButton::clicked, this, [this] { runAction("reviewClassifiedData", "root"); });
  plainLabel(w, "root.reviewLabel", "Select to review previously classified data.", fonts.regular12, 265, 250,
             "yellow");
}

void GUI::errorBox(const std::string& text) {
  // Copied, because windowName can change while the box is open.
  const std::string shownPage = windowName;
  dialogs.warning(window ? window.data() : root.data(), "Error", text);
  if (roadRunning(shownPage)) {
    errorWhileRunning_.insert(shownPage);  // leaving now would strand the running work
    return;
  }
  auto it = windowDct.find(shownPage);
  if (it != windowDct.end() && it->second.mainMenuButton) it->second.mainMenuButton->setEnabled(true);
}

void GUI::roadStarted(const std::string& name) {
  roads_.insert(name);
  // An error left from an earlier run must not enable the button when this run stops.
  errorWhileRunning_.erase(name);
  PageRecord& rec = page(name);
  // Back to the page's starting state, undoing what errorBox may have enabled.
  if (rec.mainMenuButton) rec.mainMenuButton->setEnabled(!rec.disableBottomButtons);
}

void GUI::roadStopped(const std::string& name) {
  roads_.erase(name);
  // erase tells whether errorBox ran during this road; the button it held back is enabled now that
  // the road has stopped.
  if (errorWhileRunning_.erase(name) != 0) {
    auto it = windowDct.find(name);
    if (it != windowDct.end() && it->second.mainMenuButton) it->second.mainMenuButton->setEnabled(true);
  }
  // The hook runs last, with the road already off the list, and stays registered for the next
  // stop.
  if (auto hook = roadStopHooks_.find(name); hook != roadStopHooks_.end() && hook->second) hook->second();
}

void GUI::whenRoadStops(const std::string& name, std::function<void()> fn) {
  // One hook for each page: a new one replaces the old, and an empty function removes it.
  if (fn)
    roadStopHooks_[name] = std::move(fn);
  else
    roadStopHooks_.erase(name);
}

// ---- help window -----------------------------------------------------------------

void GUI::drawHelpWindow() {
  QWidget* w = drawNewWindow("help", page("help").geom);
  helpLabel = plainLabel(w, "help.text", "", fonts.regular18, 50, 165);
  helpLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Needs the page table, as the texts go into its records; the first text shown is that of the
  // main page.
  readHelpFile();
  updateHelp("root");
}

void GUI::readHelpFile() {
  std::set<std::string> keys;
  for (const auto& kv : windowDct) keys.insert(kv.first);
  for (auto& [key, text] : parseHelpText(builtInText(helpFile), keys, helpFile)) page(key).helpText = std::move(text);
}

void GUI::updateHelp(const std::string& callingWindow) {
  // No label until the help window is drawn. A page without a record gives an empty text.
  if (!helpLabel) return;
  auto it = windowDct.find(callingWindow);
  helpLabel->setText(it == windowDct.end() ? QString() : q(it->second.helpText));
  helpLabel->adjustSize();
}

void GUI::showHelp() {
  QWidget* w = page("help").instance;
  if (!w) return;
  const bool wasShown = w->isVisible();
  w->show();
  if (wasShown) w->raise();  // already open behind the page
  w->activateWindow();
}

// ---- shut-down -------------------------------------------------------------------

void GUI::kill() {
  // Closing a page and the crash chain can both lead here; only the first call acts.
  if (killed_) return;
  killed_ = true;
  if (stopRealtime) {
    try {
      stopRealtime();
    } catch (...) {
      // a failing stop must not keep the windows open
    }
  }
  // Sleeping here holds up the event loop, so the windows do not react during the delay.
  if (killDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(killDelayMs));
  if (root) {
    for (auto& kv : windowDct)
      if (kv.second.instance) kv.second.instance->hide();
    root->hide();
    root->deleteLater();  // a page's own handler may be running this
  }
  if (!trackThreads) return;
  if (trackDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(trackDelayMs));
  std::map<double, RegisteredThread> threads;
  std::map<double, std::string> names;
  {
    // Copied under the lock and used without it, so a thread's own functions may call
    // registerThread without a deadlock.
    std::lock_guard lock(threadsMutex_);
    threads = registeredThreads_;
    names = threadName_;
  }
  for (auto& [key, t] : threads) {
    const bool running = t.isRunning && t.isRunning();
    if (src_.developer) std::cerr << names[key] << " running = " << (running ? "True" : "False") << "\n";
    if (running && t.sendKillSignal) {
      try {
        t.sendKillSignal();
      } catch (...) {
        // the sweep goes on to the other threads
      }
    }
  }
}

// ---- commands and thread tables --------------------------------------------------

void GUI::ExecuteCommand(const std::vector<std::string>& ecmd) {
  post("ExecuteCommand", [this, ecmd] {
    // Only "error" with a text acts; the box comes before the lock, so CommandString is not
    // blocked while it is open. The stored commands are cleared in either case.
    if (ecmd.size() >= 2 && ecmd[0] == "error") errorBox(ecmd[1]);
    std::lock_guard lock(commandMutex_);
    commandList_.clear();
  });
}

void GUI::CommandString(const std::string& cmd, const std::vector<std::string>& args) {
  std::lock_guard lock(commandMutex_);
  commandList_.emplace_back(cmd, args);
}

std::vector<std::pair<std::string, std::vector<std::string>>> GUI::commandList() const {
  std::lock_guard lock(commandMutex_);
  return commandList_;
}

void GUI::registerThread(double key, const std::string& label, RegisteredThread thread) {
  std::lock_guard lock(threadsMutex_);
  // The same key registered again replaces both the functions and the label.
  registeredThreads_[key] = std::move(thread);
  threadName_[key] = label;
}

std::map<double, std::string> GUI::threadName() const {
  std::lock_guard lock(threadsMutex_);
  return threadName_;
}

bool GUI::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Close) {
    const QVariant name = watched->property(kPageProperty);
    if (name.isValid()) {
      // The close is refused because this code hides or deletes the windows itself: help is hidden
      // for reuse, any other page shuts the whole program down.
      event->ignore();
      if (name.toString() == "help")
        static_cast<QWidget*>(watched)->hide();
      else
        guarded(*this, "kill", [this] { kill(); });
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace nimbrel
