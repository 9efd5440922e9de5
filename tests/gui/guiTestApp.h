#pragma once
// One toolkit application per test program, on an offscreen screen of 1280 x 1024
// (the size the placement examples assume).
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "gui/calcGeom.h"
#include "gui/pageFonts.h"
#include "gui/startUp.h"

namespace nimbrel::testing {

inline QApplication& guiApp() {
  static std::string config = [] {
    auto p = std::filesystem::temp_directory_path() / ("nimbrel_gui_screen_" + std::to_string(::getpid()) + ".json");
    std::ofstream(p) << R"({"windowFrameMargins": false, "screens": [{"name": "test", "x": 0, "y": 0,)"
                        R"( "width": 1280, "height": 1024, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    return p.string();
  }();
  // NIMBREL_GUI_PLATFORM picks a real display platform (scripts/screenshots.sh uses
  // "xcb" under a virtual display); the tests run offscreen otherwise.
  static std::string platform = [] {
    const char* chosen = std::getenv("NIMBREL_GUI_PLATFORM");
    return chosen && *chosen ? std::string(chosen) : "offscreen:configfile=" + config;
  }();
  static char arg0[] = "nimbrel_gui_tests";
  static char arg1[] = "-platform";
  static char* argv[] = {arg0, arg1, platform.data(), nullptr};
  static int argc = 3;
  // Never destroyed: at exit the toolkit's own statics (the default input devices that
  // synthesized events create) may already be gone.
  static QApplication& app = *new QApplication(argc, argv);
  static const bool ready = [] {
    keepNumbersInCLocale();
    substituteMetricCompatibleFonts();
    app.setQuitOnLastWindowClosed(false);
    readScreenSize();
    std::filesystem::remove(config);
    return true;
  }();
  (void)ready;
  return app;
}

// Runs the event loop for `ms` milliseconds.
inline void pump(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the event loop until `done` holds or `deadlineMs` has passed; returns `done()`.
template <class F>
bool pumpUntil(F&& done, int deadlineMs = 3000) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < deadlineMs) pump(10);
  return done();
}

}  // namespace nimbrel::testing
