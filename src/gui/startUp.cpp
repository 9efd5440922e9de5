#include "gui/startUp.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <clocale>
#include <filesystem>
#include <iostream>

#include "config/iniParser.h"
#include "config/textUtil.h"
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

namespace {

const char* kUsage =
    "usage: nimbrel [DATA_SOURCE]\n"
    "  The desktop program. It reads Nimbrel_defaults.ini, help.txt and NIMBREL.bmp from the\n"
    "  working folder. DATA_SOURCE, one the settings name (a section \"channels.DATA_SOURCE\"),\n"
    "  is stored as dataSource in the working folder's Nimbrel.ini first.\n";

// The data sources the settings name: "channels.NAME" sections of the defaults file
// beside `iniFile` or of `iniFile` itself.
std::vector<std::string> knownDataSources(const std::string& iniFile) {
  const auto cut = iniFile.find_last_of("/\\");
  const iniParser ip(iniFile, cut == std::string::npos ? std::string("./") : iniFile.substr(0, cut + 1));
  std::vector<std::string> names;
  auto take = [&](const IniFile& f) {
    for (const auto& s : f.sectionNames())
      if (s.rfind("channels.", 0) == 0 && s.size() > 9 &&
          std::find(names.begin(), names.end(), s.substr(9)) == names.end())
        names.push_back(s.substr(9));
  };
  take(ip.defaultFile);
  if (ip.config) take(*ip.configFile);
  return names;
}

}  // namespace

std::optional<int> checkCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                                    const std::string& iniFile) {
  if (args.empty()) return std::nullopt;
  const std::string& a = args.front();
  if (a == "-h" || a == "--help") {
    out << kUsage;
    return 0;
  }
  if (!a.empty() && a.front() == '-') {
    err << "nimbrel: " << strayArgumentText(a) << "\n" << kUsage;
    return 2;
  }
  std::vector<std::string> known;
  try {
    known = knownDataSources(iniFile);
  } catch (const std::exception& e) {
    err << "nimbrel: cannot check the data source \"" << a << "\": " << e.what() << "\n" << kUsage;
    return 2;
  }
  if (std::find(known.begin(), known.end(), a) != known.end()) return std::nullopt;
  err << "nimbrel: unknown data source \"" << a << "\" (the settings name:";
  for (const auto& k : known) err << " " << k;
  err << ")\n" << kUsage;
  return 2;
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

  // The toolkit removed its own options; what is left are the program's arguments.
  std::vector<std::string> args;
  const QStringList all = QApplication::arguments();
  for (qsizetype i = 1; i < all.size(); ++i) args.push_back(all[i].toStdString());
  if (const auto status = checkCommandLine(args, std::cout, std::cerr)) return *status;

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
