#include "gui/realtimePage.h"

#include <QLabel>
#include <QListWidget>
#include <cstdint>
#include <iostream>
#include <stdexcept>

#include "config/numtext.h"
#include "config/sharedFiles.h"
#include "gui/Nimbrel.h"
#include "gui/pageWidgets.h"
#include "realtime/RealTimeHandler.h"

namespace nimbrel {
namespace {

// The live link of the program: a RealTimeHandler on the main window's dictionary, whose
// reports go to the page and the main window (they only post work to the event loop).
class HandlerLink : public LiveLink, public RealTimeHandlerOwner {
 public:
  HandlerLink(RealtimePage& page, GUI& gui) : page_(page), gui_(gui), handler_(*this, gui.dct, nullptr, gui.ini) {}
  void start() override { handler_.start(); }
  void kill() override { handler_.kill(); }
  void sendKillSignal() override { handler_.sendKillSignal(); }
  bool isRunning() const override { return handler_.running(); }
  int dataInPort() override { return handler_.dataInPort(); }
  int resultsPort() override { return handler_.resultsPort(); }
  std::optional<std::vector<std::string>> openProblems() override { return handler_.openProblems(); }

  void crashed(const std::string& label) override {
    const size_t cut = label.find('\n');
    gui_.crashed(label.substr(0, cut), label);
  }
  std::string swRev() const override { return gui_.swRev; }
  void addStatusLine(const std::string& text) override { page_.addStatusLine(text); }
  // The page asks for it (openProblems) and tells the user; it ends no program.
  bool endpointFailed(const std::string&) override { return true; }
  void modelTypeWarning() override { gui_.modelTypeWarning(); }
  // The page's list has the line already; standard error keeps it past the page.
  void classificationOutputFailed(const std::string& text) override { std::cerr << "nimbrel: " << text << "\n"; }
  void registerThread(double key, const std::string& label) override { gui_.registerThread(key, label, {}); }
  void ExecuteCommand(const std::vector<std::string>& command) override { gui_.ExecuteCommand(command); }

 private:
  RealtimePage& page_;
  GUI& gui_;
  RealTimeHandler handler_;
};

// The page whose "Real-Time" button opens this one: where the live road starts again.
const char* const kRoadStart = "modelSelection";

}  // namespace

RealtimePage::RealtimePage(GUI& gui) : gui_(gui) {
  gui_.registerAction("drawRealtimeWindow", [this](const std::string&) { drawRealtimeWindow(); });
  gui_.registerAction("closeRealtime", [this](const std::string& w) { closeRealtime(w); });
  gui_.registerAction("startRealtimeClassification", [this](const std::string&) { startRealtimeClassification(); });
  gui_.stopRealtime = [this] {
    if (socketHandler) socketHandler->kill();
  };
  makeLiveLink = [this](GUI& g) -> std::unique_ptr<LiveLink> { return std::make_unique<HandlerLink>(*this, g); };
}

RealtimePage::~RealtimePage() {
  gui_.stopRealtime = nullptr;
  if (socketHandler) {
    try {
      socketHandler->kill();
    } catch (...) {
      // ending anyway
    }
  }
}

void RealtimePage::drawRealtimeWindow() {
  QWidget* w = gui_.drawNewWindow("realtime", gui_.page("realtime").geom);
  QLabel* header = plainLabel(w, "realtime.header", "Real-Time Classification", gui_.fonts.header, 400, 80);
  QPalette pal = header->palette();
  pal.setColor(QPalette::WindowText, gui_.fonts.headerColor);
  header->setPalette(pal);
  realtimeListbox = gui_.scrollableListbox(w, 420, 142);
  gui_.page("realtime").listBox = realtimeListbox;
  gui_.nextButton(w, "realtime", 700, 530);
}

void RealtimePage::startRealtimeClassification() {
  if (!makeLiveLink) throw std::runtime_error("this build has no live link");
  socketHandler.reset();  // an earlier, stopped link lets go of its ports first
  socketHandler = makeLiveLink(gui_);
  if (!socketHandler) throw std::runtime_error("the live link could not be built");
  socketHandler->start();
  if (gui_.trackThreads) {
    LiveLink* link = socketHandler.get();
    gui_.registerThread(static_cast<double>(reinterpret_cast<std::uintptr_t>(link)), "Real-Time socket handler",
                        {[link] { link->sendKillSignal(); }, [link] { return link->isRunning(); }});
  }
  whenEndpointsOpen(socketHandler.get(), gui_.switches());
}

void RealtimePage::whenEndpointsOpen(LiveLink* link, unsigned long long visit) {
  const auto problems = link->openProblems();
  if (!problems) {
    gui_.later(kEndpointPollMs, "startRealtimeClassification", [this, link, visit] {
      // Close RT, or a later start, ends this wait.
      if (socketHandler.get() == link && gui_.stillOn("realtime", visit))
        whenEndpointsOpen(link, visit);
    });
    return;
  }
  if (problems->empty())
    GUI::insertStatus(realtimeListbox, "Real-Time classification started");
  else
    refuseStart(*problems);
}

void RealtimePage::refuseStart(const std::vector<std::string>& problems) {
  gui_.realtime = false;
  try {
    socketHandler->kill();  // an endpoint that did open lets go of its port
  } catch (...) {
    // the road ends anyway
  }
  std::string text = "Real-Time classification cannot start:";
  for (const std::string& p : problems) text += "\n" + p;
  gui_.switchWindow("realtime", kRoadStart);
  gui_.errorBox(text);
}

void RealtimePage::closeRealtime(const std::string& windowName) {
  gui_.realtime = false;
  if (socketHandler) {
    try {
      socketHandler->kill();
    } catch (...) {
      // a failing stop still returns to the main menu
    }
  }
  gotomain(windowName);
}

void RealtimePage::gotomain(const std::string& callingWindow) {
  gui_.switchWindow(callingWindow, gui_.page(callingWindow).nextWindow);
}

void RealtimePage::addStatusLine(const std::string& text) {
  gui_.post("realtimeStatus", [this, text] {
    if (!realtimeListbox) return;
    GUI::insertStatus(realtimeListbox, text);
    // An endpoint that cannot reach its peer adds a line every few seconds, for as
    // long as the link runs.
    while (realtimeListbox->count() > kMaxStatusLines) {
      delete realtimeListbox->takeItem(realtimeListbox->count() - 1);
      const long long n = ++droppedStatusLines_;
      if ((n == 1 || n % 256 == 0) && gui_.dct->getBool("writeRealtimeDiagnostic")) {
        try {
          appendRealtimeDiagnosticFile(*gui_.dct, "the status list is full; the oldest status line was dropped (" +
                                                      formatInt(n) + " so far)");
        } catch (const std::exception&) {
          // a diagnostic file that cannot be written does not stop the link
        }
      }
    }
  });
}

}  // namespace nimbrel
