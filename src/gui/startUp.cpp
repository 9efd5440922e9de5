#include "gui/startUp.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <clocale>
#include <filesystem>
#include <iostream>

#include "config/updateIni.h"
#include "gui/Nimbrel.h"
#include "gui/calcGeom.h"
#include "gui/crashGuard.h"
#include "gui/pageFonts.h"
#include "gui/runLog.h"
#include "gui/splashScreen.h"

namespace nimbrel {
namespace {

// Keeps the toolkit's events flowing for `ms` milliseconds.
void pauseWithEvents(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Waits until the splash says it is up, looking every 0.2 s.
void waitForSplash(const splashScreen& splash) {
  if (splash.opened()) return;
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(200);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (splash.opened()) loop.quit();
  });
  poll.start();
  loop.exec();
}

// Everything the program needs is linked in; this is where a loading failure stops
// the start before the main window.
void loadSubsystems() {
  QApplication::setApplicationName("Nimbrel");
  QApplication::setOrganizationName("Zorvat");
}

void reportStartFailure(const char* step) {
  const std::string report = failureReport();
  appendRunLog(report);
  std::cerr << "Nimbrel: " << step << " failed\n" << report << std::flush;
}

}  // namespace

bool isDeveloperStart(const std::string& programFile) {
  std::string base = std::filesystem::path(programFile).filename().string();
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".exe") == 0) base.resize(base.size() - 4);
  return base.size() > 4 && base.compare(base.size() - 4, 4, "-dev") == 0;
}

void applyCommandLine(const std::vector<std::string>& args, const std::string& iniFile) {
  if (args.empty()) return;
  updateIni(iniFile, "runtimeOptions", "dataSource", args.front());
}

void keepNumbersInCLocale() { std::setlocale(LC_NUMERIC, "C"); }

int runNimbrel(int argc, char** argv, const std::string& builtVersion) {
  QApplication app(argc, argv);
  keepNumbersInCLocale();
  substituteMetricCompatibleFonts();
  app.setQuitOnLastWindowClosed(false);  // pages are hidden and shown, the root ends the run

  readScreenSize();
  StartMode mode;
  mode.developer = isDeveloperStart(argc > 0 ? argv[0] : "");
  mode.programFile = QApplication::applicationFilePath().toStdString();
  mode.builtVersion = builtVersion;

  splashScreen splash(mode.developer);
  splash.start();
  waitForSplash(splash);

  try {
    loadSubsystems();
  } catch (...) {
    reportStartFailure("loading");
    splash.kill();
    return 1;
  }

  try {
    splash.kill();
    pauseWithEvents(200);
    // The toolkit removed its own options; what is left are the program's arguments.
    std::vector<std::string> args;
    const QStringList all = QApplication::arguments();
    for (qsizetype i = 1; i < all.size(); ++i) args.push_back(all[i].toStdString());
    applyCommandLine(args);
    GUI gui(mode);
    gui.gstart();
  } catch (...) {
    reportStartFailure("start-up");
    return 1;
  }
  return 0;
}

}  // namespace nimbrel
