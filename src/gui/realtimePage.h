#pragma once
// The real-time page: it starts the live link 200 ms after it opens, lists the link's
// status lines (newest on top) and stops the link with "Close RT", which returns to the
// main menu. The main window's shut-down stops a running link the same way.
// "Real-Time classification started" is listed once both endpoints listen. A link that
// cannot open them (a port held by another program, a socket setting that cannot work)
// is the user's to mend: it is stopped, the road goes back to the model selection page
// and one "Error" box says why.
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/Nimbrel.h"

class QListWidget;

namespace nimbrel {


// The running live link as the page holds it.
class LiveLink {
 public:
  virtual ~LiveLink() = default;
  virtual void start() = 0;
  // Stops the sockets and the live workers; a second call finds nothing left to stop.
  virtual void kill() = 0;
  virtual void sendKillSignal() = 0;
  virtual bool isRunning() const = 0;
  // The ports the endpoints listen on (0 for a client endpoint).
  virtual int dataInPort() { return 0; }
  virtual int resultsPort() { return 0; }
  // Without waiting: nothing while an endpoint is still opening; then why the link
  // cannot work, one line per reason, or nothing when every endpoint is open.
  virtual std::optional<std::vector<std::string>> openProblems() { return std::vector<std::string>{}; }
};

class RealtimePage : public PageFamily {
 public:
  explicit RealtimePage(GUI& gui);
  ~RealtimePage();
  RealtimePage(const RealtimePage&) = delete;
  RealtimePage& operator=(const RealtimePage&) = delete;

  void drawRealtimeWindow();
  void startRealtimeClassification();
  void closeRealtime(const std::string& windowName);
  void gotomain(const std::string& callingWindow);
  // Any thread: a status line at the top of the page's list; dropped without the page.
  // The list keeps the newest kMaxStatusLines; older lines go, counted in the live
  // diagnostic file (when it is written) at the first drop and every 256th.
  void addStatusLine(const std::string& text);
  static constexpr int kMaxStatusLines = 1000;
  // How often the page looks whether the endpoints are open yet.
  static constexpr int kEndpointPollMs = 20;
  long long droppedStatusLines() const { return droppedStatusLines_; }

  QPointer<QListWidget> realtimeListbox;
  // Stays referenced after it is stopped; a new live start builds a new one.
  std::unique_ptr<LiveLink> socketHandler;
  // Builds the live link on the main window (the real one unless replaced).
  std::function<std::unique_ptr<LiveLink>(GUI&)> makeLiveLink;

 private:
  // Lists the start once the link's endpoints are open, or refuses it; looks again
  // while they are opening, for as long as this visit of the page lasts.
  void whenEndpointsOpen(LiveLink* link, unsigned long long visit);
  void refuseStart(const std::vector<std::string>& problems);

  GUI& gui_;
  long long droppedStatusLines_ = 0;
};

}  // namespace nimbrel
