#pragma once
// The main window object: owner of the parameter dictionary, the page table and the
// wizard's pages, the bars shared by the pages, and the crash chain that ends the run
// after the first unexpected failure. Everything here runs on the event-loop thread
// except crashed(), modelTypeWarning() and post(), which any thread may call.
#include <QColor>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>
#include <array>
#include <atomic>
#include <mutex>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/getParams.h"
#include "config/iniParser.h"
#include "config/paramDict.h"
#include "gui/CrashChain.h"
#include "gui/UserDialogs.h"
#include "gui/builtInFiles.h"
#include "gui/crashGuard.h"

namespace nimbrel {

class SinglePlot;

// A started worker thread as the thread tables keep it.
struct RegisteredThread {
  std::function<void()> sendKillSignal;
  std::function<bool()> isRunning;
};

// A page or a family of pages, in its own file: it registers its draw operations and
// actions with the main window when installed, and keeps its own state. Families live
// as long as the main window and are destroyed before its windows.
class PageFamily {
 public:
  virtual ~PageFamily() = default;
};

// How the program was started: decides the version text and where crash details go.
struct StartMode {
  bool developer = false;    // run from a developer build: console details, no crash box
  std::string programFile;   // the program's own file; its folder is the program folder
  std::string builtVersion;  // the release text fixed when the program was built
};

// One page of the wizard.
struct PageRecord {
  bool drawn = false;
  std::string drawFunction;  // the operation that builds the page, called with its key
  std::string prevWindow;
  std::string nextText = "Next";
  std::string nextAction;
  std::string nextWindow;
  std::string getFilesText;
  std::vector<std::string> filenames;
  std::vector<std::string> textColors;
  bool disableBottomButtons = false;
  QPointer<QWidget> instance;
  std::pair<int, int> geom{850, 480};  // the table's size until built, then the remembered size
  QPointer<QListWidget> listBox;
  QPointer<QPushButton> nextButton;
  QPointer<QPushButton> mainMenuButton;
  QPointer<QLabel> banner;
  std::string helpText;
  std::string header, headerText, tsLabelText, filesText;
};

// One chart of the graph page: its INI record, its title and, once drawn, its chart.
struct PlotRecord {
  PlotParams params;
  std::string plotTitle;
  SinglePlot* inst = nullptr;
};

// A sunken frame holding a white scrollable canvas and the inner frame it scrolls.
struct ScrollFrame {
  QFrame* frame = nullptr;
  QWidget* inner = nullptr;
  QScrollArea* canvas = nullptr;
};

struct PageFonts {
  QFont bold10, bold12, bold16, regular9, regular10, regular11, regular12, regular16, regular18, header;
  QColor headerColor;
};

class GUI : public QObject, public CrashReporter {
 public:
  // An operation that a button calls with its page's key.
  using Action = std::function<void(const std::string& windowName)>;

  explicit GUI(StartMode src);
  ~GUI() override;
  GUI(const GUI&) = delete;
  GUI& operator=(const GUI&) = delete;

  // Start-up: init, then the event loop until the root window is destroyed. Returns
  // the program's exit status: 1 when the crash chain ended the run, else 0.
  int gstart();
  void init();
  static std::string getVersion(const StartMode& src);

  // Crash chain. crashed() may be called from any thread; without a report it takes
  // the exception being handled.
  void crashed(const std::string& crasher);
  void crashed(const std::string& crasher, const std::string& report) override;
  void delayCrashed();
  bool hasntCrashed() const { return crash_.hasntCrashed(); }
  std::string crasher() const { return crash_.crasher(); }
  std::string errtxt() const { return crash_.errtxt(); }
  std::string closemsg() const { return crash_.closemsg(); }

  // Any thread: a "Warning" box 100 ms later over the current page.
  void modelTypeWarning();
  void issueTypeWarning();

  // Runs a job on the event-loop thread, guarded; callable from any thread.
  void post(const char* label, std::function<void()> job);
  // Event-loop thread only: a guarded one-shot timer.
  void later(int ms, const char* label, std::function<void()> job);

  // Page machinery.
  void defineLists();
  void switchWindow(const std::string& prevWindow, const std::string& nextWindow);
  void callNext(const std::string& windowName, const std::string& next);
  // Every operation that a page record, a button or the machinery names is registered
  // here by the page that provides it; calling a name nobody provides is a programming
  // error (std::logic_error, which ends in the crash chain).
  void registerAction(const std::string& name, Action fn);
  bool hasAction(const std::string& name) const { return actions_.count(name) != 0; }
  void runAction(const std::string& name, const std::string& windowName);
  // The names the machinery itself calls, besides those of the page table.
  static const std::vector<std::string>& machineryActions();
  // The page families, installed at construction (pageFamilies.cpp).
  void addFamily(std::unique_ptr<PageFamily> f) { families_.push_back(std::move(f)); }
  template <class T>
  T* family() const {
    for (const auto& f : families_)
      if (auto* t = dynamic_cast<T*>(f.get())) return t;
    return nullptr;
  }
  QWidget* drawNewWindow(const std::string& windowName, std::pair<int, int> geom = {850, 480});
  void openImage(const std::string& windowName, QWidget* window);
  void drawBottomButtons(QWidget* window, const std::string& windowName, bool addFiles = false,
                         bool addRealtimeButton = false, int x0 = 50, int y0 = 530);
  void drawReviewButtons(QWidget* window, const std::string& windowName, int y0 = 530);
  QPushButton* prevButton(QWidget* window, const std::string& windowName, int x, int y);
  QPushButton* mainMenuButton(QWidget* window, const std::string& windowName, int x, int y, int fontSize = 12);
  QPushButton* helpButton(QWidget* window, const std::string& windowName, int x, int y, int fontSize = 12);
  QPushButton* filesButton(QWidget* window, const std::string& windowName, int x, int y);
  QPushButton* clearFilesButton(QWidget* window, const std::string& windowName, int x, int y);
  QPushButton* realtimeButton(QWidget* window, const std::string& windowName, int x, int y);
  QPushButton* nextButton(QWidget* window, const std::string& windowName, int x, int y);
  QPushButton* saveResultsButton(QWidget* window, const std::string& windowName, int x, int y);
  QPushButton* graphViewButton(QWidget* window, const std::string& windowName, int x, int y);
  QPushButton* summaryViewButton(QWidget* window, const std::string& windowName, int x, int y);
  QListWidget* scrollableListbox(QWidget* window, int x0, int y0, int w = 46, int fontsize = 12, int lbheight = 14);
  static void insertStatus(QListWidget* listBox, const std::string& line);
  ScrollFrame scrollFrame(QWidget* window, int w = 300, int h = 280);
  void placeScrollFrame(const ScrollFrame& f, int x0, int y0);
  static std::vector<std::string> sorter(std::vector<std::string> lst);
  std::vector<std::string> getListOfModels(std::optional<std::string> folder = std::nullopt);
  void getFiles(const std::string& windowName);
  void clearFiles(const std::string& windowName);
  void drawGUI();
  // An "Error" box over the current page; the page stays usable and its "Main Menu"
  // button works afterwards, at once or, while a road runs on the page, once it stops.
  void errorBox(const std::string& text);
  // A road's work on a page (preprocessing, classification, the training steps) runs
  // from roadStarted to roadStopped. Meanwhile the page's "Main Menu" is off whatever
  // boxes come up; roadStarted turns it off again after an earlier error.
  void roadStarted(const std::string& windowName);
  void roadStopped(const std::string& windowName);
  // Runs `fn` each time the road of the page stops (an empty one: no longer).
  void whenRoadStops(const std::string& windowName, std::function<void()> fn);
  bool roadRunning(const std::string& windowName) const { return roads_.count(windowName) != 0; }
  bool anyRoadRunning() const { return !roads_.empty(); }
  // Counts page switches: a timer armed on one visit of a page acts only while that
  // visit lasts (the count is the same and the page still shown).
  unsigned long long switches() const { return switches_; }
  bool stillOn(const std::string& windowName, unsigned long long atSwitch) const {
    return windowName == this->windowName && atSwitch == switches_;
  }
  PageRecord& page(const std::string& windowName);

  // Help window.
  void drawHelpWindow();
  void readHelpFile();
  void updateHelp(const std::string& callingWindow);
  void showHelp();

  // Shut-down: stops the live link, waits, destroys every window; with the tracking
  // switch on it then stops the registered threads still running.
  void kill();

  // Any thread: {"error", text} shows an "Error" box over the current page; every other
  // command does nothing. The command list is emptied.
  void ExecuteCommand(const std::vector<std::string>& ecmd);
  void CommandString(const std::string& cmd, const std::vector<std::string>& args);
  std::vector<std::pair<std::string, std::vector<std::string>>> commandList() const;
  // Any thread: a started worker thread under a fresh key (the thread tables).
  void registerThread(double key, const std::string& label, RegisteredThread thread);
  std::map<double, std::string> threadName() const;
  bool trackThreads = false;  // the tracking switch
  int trackDelayMs = 2000;    // the pause before the sweep over the thread tables

  // Fields the pages share.
  QPointer<QWidget> root;
  std::shared_ptr<ParamDict> dct;
  std::shared_ptr<const iniParser> ini;  // the layers the dictionary was built from
  std::string swRev;
  std::string homeDir;
  // The folder whose settings the program reads: the working folder when it holds a
  // defaults file, else the program folder (set by init).
  std::string settingsFolder = "./";
  // The help text, compiled in; tests give a file of their own.
  std::string helpFile = kHelpText;
  std::map<std::string, PageRecord> windowDct;
  QPointer<QWidget> window;
  std::string windowName = "root";
  std::optional<int> screenX, screenY;
  long long smoothing = 1;
  std::string classificationOutputDir;
  std::string modelDir;
  std::array<std::string, 3> selectedModels{"None", "None", "None"};
  std::vector<std::string> modelLabel = std::vector<std::string>(4, "None");
  std::vector<std::string> classificationFiles;
  bool realtime = false;
  std::string modelQ;
  std::vector<std::string> listOfPlots, listOfPlotTitles;
  std::map<std::string, PlotRecord> listOfPlotData;
  std::string windowLabel = "Nimbrel";
  std::string defaultFont;
  long long showPlotNameModelKey = 0;
  std::string headerFontColor = "black";
  PageFonts fonts;
  QPointer<QLabel> helpLabel;

  // Replaceable boxes and dialogs (tests answer them without a modal loop).
  UserDialogs dialogs;
  // The live link's stop, once a live run exists; failures in it are ignored.
  std::function<void()> stopRealtime;
  // The pause before the windows are destroyed.
  int killDelayMs = 500;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void readSettings(const iniParser& ip);
  void makeFonts();
  void place(QWidget* w, int width, int height);
  QPushButton* barButton(QWidget* window, const std::string& windowName, const char* role, const std::string& text,
                         const QFont& font, const char* bg, const char* fg, int chars, int x, int y, bool followsFlag);

  StartMode src_;
  CrashChain crash_;
  std::map<std::string, Action> actions_;
  std::vector<std::unique_ptr<PageFamily>> families_;
  bool killed_ = false;
  // Until the main menu is up, a failure's own message goes into the box: it is the
  // settings or a file beside the program that the user has to mend.
  std::atomic<bool> starting_{true};
  std::set<std::string> roads_;             // pages whose road is running
  std::set<std::string> errorWhileRunning_;  // pages that showed an error box meanwhile
  std::map<std::string, std::function<void()>> roadStopHooks_;
  unsigned long long switches_ = 0;
  mutable std::mutex threadsMutex_;
  std::map<double, RegisteredThread> registeredThreads_;
  std::map<double, std::string> threadName_;
  mutable std::mutex commandMutex_;
  std::vector<std::pair<std::string, std::vector<std::string>>> commandList_;
};

}  // namespace nimbrel
