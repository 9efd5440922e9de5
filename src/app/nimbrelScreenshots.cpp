// nimbrel-screenshots: drives the desktop program through its pages on whatever screen
// the toolkit has (a virtual one under xvfb-run, or "offscreen") and saves a picture of
// each page. Boxes are answered by themselves and printed; the file dialogs of the
// training pages answer with the recordings given.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "config/programOutput.h"
#include "config/programSignals.h"
#include "config/textUtil.h"
#include "gui/Nimbrel.h"
#include "gui/calcGeom.h"
#include "gui/pageFonts.h"
#include "gui/realtimePage.h"
#include "gui/startUp.h"
#include "gui/trainingPages.h"
#include "nimbrelVersion.h"

namespace fs = std::filesystem;
using namespace nimbrel;

namespace {

const char* kUsage = R"(usage: nimbrel-screenshots OUTDIR --low FILE [--low FILE ...] --high FILE [--high FILE ...]
                           [--model NAME] [--session FOLDER]

Runs the desktop program from the current folder (its settings, help file and models
folder as the program itself would use them), walks the main menu, the model selection
page, the training pages with the given low-state and high-state recordings, the
feature-selection window, the training to its end, the real-time page and the help
window, and writes one PNG per page into OUTDIR. Training really runs, so the model
NAME (default "screenshotModel") is created in the models folder; an existing model
of that name is refused as in the program. With --session, the review pages of that
saved session folder are taken too (the main menu's "Review Previously Classified
Data"). Prints each picture's path. Exit status: 0 when every picture was written and
the program did not fail, 1 otherwise, 2 for a bad command line.
)";

// A nested event loop keeps timers, painting and queued events running while run() waits in a
// straight line; the single-shot timer ends it after ms milliseconds.
void pump(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Polls done() between 20 ms turns of the event loop. It is asked once more at the end, so a
// condition met during the last turn still counts. The predicate is therefore called at least
// twice and must be free of side effects. The deadline is checked only between turns, so a slow
// event handler can overrun it.
template <class F>
bool pumpUntil(F&& done, int deadlineMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < deadlineMs) pump(20);
  return done();
}

// Failures are remembered rather than thrown: one missing or unwritable picture does not stop the
// walk, and failed_, once set, stays set for the exit status. The GUI is held by reference and
// must outlive this object.
class Shooter {
 public:
  Shooter(GUI& gui, std::string out) : gui_(gui), out_(std::move(out)) {}

  bool shot(const std::string& name, QWidget* w) {
    // Gives a page that was just switched to time to be laid out and painted before it is grabbed.
    pump(150);
    if (!w) {
      std::cerr << "nimbrel-screenshots: no window for " << name << "\n";
      failed_ = true;
      return false;
    }
    const std::string path = out_ + name + ".png";
    // grab() renders the widget itself rather than copying the screen, so a window covered by
    // another still gives its own picture.
    if (!w->grab().save(QString::fromStdString(path))) {
      std::cerr << "nimbrel-screenshots: cannot write " << inQuotes(path) << "\n";
      failed_ = true;
      return false;
    }
    std::cout << path << "\n";
    return true;
  }
  bool page(const std::string& name, const std::string& key) {
    // An unknown key becomes a null widget, which shot() reports and counts as a failure.
    auto it = gui_.windowDct.find(key);
    return shot(name, it == gui_.windowDct.end() ? nullptr : it->second.instance.data());
  }
  bool failed() const { return failed_; }

 private:
  GUI& gui_;
  std::string out_;
  bool failed_ = false;
};

QPushButton* button(GUI& g, const std::string& name) {
  return g.root ? g.root->findChild<QPushButton*>(QString::fromStdString(name)) : nullptr;
}

bool click(GUI& g, const std::string& name) {
  QPushButton* b = button(g, name);
  // Qt ignores click() on a disabled button, so it is refused here; otherwise the caller would
  // wait for an effect that cannot come.
  if (!b || !b->isEnabled()) {
    std::cerr << "nimbrel-screenshots: button " << name << " is not there or disabled\n";
    return false;
  }
  b->click();
  return true;
}

bool visible(const QWidget* w) { return w && w->isVisible(); }

// A null list box gives an empty list, so callers test for empty before they look at row 0.
std::vector<std::string> listed(QListWidget* lb) {
  std::vector<std::string> out;
  for (int i = 0; lb && i < lb->count(); ++i) out.push_back(lb->item(i)->text().toStdString());
  return out;
}

}  // namespace

// Kept apart from main() so that the GUI and the QApplication, both locals here, are destroyed
// before the exit status is settled.
static int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::cout << kUsage;
    return 0;
  }
  std::string out, model = "screenshotModel", session;
  std::vector<std::string> low, high;
  SingleValueOptions singles;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // --low and --high may be repeated and add up; these two hold a single value, so a second one
    // is refused.
    if (a == "--model" || a == "--session")
      if (const auto twice = singles.repeated(a)) {
        std::cerr << "nimbrel-screenshots: " << *twice << "\n" << kUsage;
        return 2;
      }
    const bool valued = a == "--low" || a == "--high" || a == "--model" || a == "--session";
    // An option-like word is not taken as a value: in "--low --high a.zst" the word "--high" is
    // refused instead of becoming a recording name.
    const bool hasValue = i + 1 < args.size() && !isOptionLike(args[i + 1]);
    if (valued && hasValue) {
      const std::string v = args[++i];
      if (a == "--low")
        low.push_back(v);
      else if (a == "--high")
        high.push_back(v);
      else if (a == "--session")
        session = v;
      else
        model = v;
    } else if (out.empty() && !a.empty() && !isOptionLike(a)) {
      out = a;
    } else {
      // Three cases meet here: a final "--low" reports that it needs a value, "--low --high" names
      // "--high" as the stray word, and an unknown option or a second folder is named itself.
      std::cerr << "nimbrel-screenshots: "
                << (valued && i + 1 >= args.size() ? a + " needs a value" : strayArgumentText(valued ? args[i + 1] : a))
                << "\n" << kUsage;
      return 2;
    }
  }
  if (out.empty() || low.empty() || high.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  // Recordings are checked before any window exists, so a mistyped path fails at once and not in
  // the middle of the walk.
  for (const auto& f : low)
    if (!fs::is_regular_file(f)) return std::cerr << "nimbrel-screenshots: no recording " << inQuotes(f) << "\n", 1;
  for (const auto& f : high)
    if (!fs::is_regular_file(f)) return std::cerr << "nimbrel-screenshots: no recording " << inQuotes(f) << "\n", 1;
  fs::create_directories(out);
  // shot() joins folder and picture name directly and relies on this slash.
  if (out.back() != '/') out += "/";

  QApplication app(argc, argv);
  keepNumbersInCLocale();
  substituteMetricCompatibleFonts();
  // Quitting the application would also end the nested loops in pump(), so closing a window must
  // not trigger it while the walk goes on.
  app.setQuitOnLastWindowClosed(false);
  readScreenSize();

  StartMode mode;
  mode.programFile = QApplication::applicationFilePath().toStdString();
  mode.builtVersion = NIMBREL_VERSION;
  GUI gui(mode);
  // Used as a queue: the first file dialog takes the low-state recordings, the second the
  // high-state ones, and later ones get an empty choice. Its size also tells the waits below which
  // dialog has been answered, so the pages must be walked in this order.
  std::vector<std::vector<std::string>> answers = {low, high};
  gui.dialogs.warning = [](QWidget*, const std::string& title, const std::string& text) {
    std::cerr << "box " << inQuotes(title) << ": " << text << "\n";
  };
  gui.dialogs.askYesNo = [](QWidget*, const std::string& title, const std::string& text) {
    std::cerr << "question " << inQuotes(title) << " answered yes: " << text << "\n";
    return true;
  };
  gui.dialogs.openFiles = [&answers](QWidget*, const std::string&, const std::string&, const UserDialogs::FileTypes&) {
    if (answers.empty()) return std::vector<std::string>{};
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  };
  gui.dialogs.chooseFolder = [&session](QWidget*, const std::string&, const std::string&) { return session; };
  // The dialog replacements are installed before this call, so a box raised during start-up is
  // answered too and does not wait for a user.
  gui.init();
  if (!gui.hasntCrashed()) {
    std::cerr << "nimbrel-screenshots: the program did not start:\n" << gui.errtxt();
    return 1;
  }
  Shooter s(gui, out);
  TrainingPages* tp = gui.family<TrainingPages>();
  RealtimePage* rt = gui.family<RealtimePage>();
  if (!tp || !rt) return std::cerr << "nimbrel-screenshots: pages missing\n", 1;
  // The training road's long steps should not take the whole afternoon here.
  gui.dct->set("nLoops", 2LL);

  s.shot("01-main-menu", gui.root);
  if (!session.empty()) {
    gui.callNext("root", "reviewClassifiedData");
    pump(500);
    if (gui.windowName == "graph") {
      s.page("12-review-graph", "graph");
      gui.switchWindow("graph", "summary");
      s.page("13-review-summary", "summary");
    } else {
      std::cerr << "nimbrel-screenshots: the review pages did not open for " << inQuotes(session) << "\n";
    }
    // Back to the main menu, whichever page is showing, so the walk below starts from the same
    // place with or without a session.
    gui.switchWindow(gui.windowName, "root");
  }
  gui.callNext("root", "setupClassify");
  s.page("02-model-selection", "modelSelection");

  gui.callNext(gui.windowName, "setupTraining");
  if (auto* entry = gui.root->findChild<QLineEdit*>("createNewModel.entry")) entry->setText(QString::fromStdString(model));
  s.page("03-create-new-model", "createNewModel");
  // From here ok guards the clicks: after the first failed step the later ones are skipped, though
  // the pictures of the file pages are still attempted.
  bool ok = click(gui, "createNewModel.nextButton");
  // One answer left means the low-state dialog has opened and taken its files.
  ok = ok && pumpUntil([&] { return answers.size() == 1; }, 5000);
  s.page("04-low-state-files", "selectLowState");
  ok = ok && click(gui, "selectLowState.nextButton") && pumpUntil([&] { return answers.empty(); }, 5000);
  s.page("05-high-state-files", "selectHighState");
  ok = ok && click(gui, "selectHighState.nextButton");
  // Compared whole with the first row of the training list, so it must match the program's text
  // exactly.
  const std::string done = "DONE! Click \"NEXT\" to continue.";
  // The first wait ends on a crash, on the feature window or on the finished text, at the latest
  // after ten minutes (600000 ms). The finished text matters when no feature window is shown,
  // since nothing else would end the wait.
  if (ok) {
    // Preprocessing, then the feature-selection window (shown unless the settings say not).
    pumpUntil([&] { return !gui.hasntCrashed() || (tp->featureWindow && visible(tp->featureWindow->window())) ||
                           (!listed(tp->trainingListbox()).empty() && listed(tp->trainingListbox())[0] == done); },
              600000);
    if (tp->featureWindow && visible(tp->featureWindow->window())) {
      s.page("06-training-preprocessed", "trainingDialog");
      s.shot("07-feature-selection", tp->featureWindow->window());
      QWidget* fw = tp->featureWindow->window();
      if (auto* okButton = fw ? fw->findChild<QPushButton*>("featureList.ok") : nullptr) okButton->click();
    }
    // Training may take a moment to begin after the click, or be over already. The picture of it
    // running is therefore taken only if it is still busy after the extra 1.5 seconds.
    pumpUntil([&] { return tp->busy(); }, 5000);
    pump(1500);
    if (tp->busy()) s.page("08-training-running", "trainingDialog");
    // Waits up to 30 minutes for training to finish; a crash ends the wait early.
    pumpUntil([&] { return !gui.hasntCrashed() || (!listed(tp->trainingListbox()).empty() &&
                                                   listed(tp->trainingListbox())[0] == done); },
              1800000);
    s.page("09-training-done", "trainingDialog");
  }

  gui.switchWindow(gui.windowName, "realtime");
  if (rt->makeLiveLink) {
    rt->startRealtimeClassification();
    pump(1500);
  }
  s.page("10-realtime", "realtime");
  rt->closeRealtime("realtime");

  gui.showHelp();
  s.page("11-help", "help");

  // Read before kill(), so the result describes the walk and not the shutdown.
  const bool crashed = !gui.hasntCrashed();
  if (crashed) std::cerr << "nimbrel-screenshots: the program failed:\n" << gui.errtxt();
  gui.killDelayMs = 0;
  gui.kill();
  // One last turn of the event loop lets queued events and due timers run while gui and app still
  // exist.
  pump(50);
  return crashed || !ok || s.failed() ? 1 : 0;
}

int main(int argc, char** argv) {
  nimbrel::ignoreClosedPipes();
  return nimbrel::exitStatusAfterOutput(run(argc, argv), "nimbrel-screenshots");
}
