#include "gui/startUp.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <clocale>
#include <filesystem>
#include <iostream>

#include "config/failureText.h"
#include "config/getParams.h"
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

const char* const kNimbrelUsage =
    "Usage: nimbrel [DATA_SOURCE]\n"
    "       nimbrel -h | --help\n"
    "\n"
    "Starts the Nimbrel desktop program. It reads the settings of the working folder when\n"
    "it holds any (Nimbrel_defaults.ini or Nimbrel.ini), else those of its program folder.\n"
    "DATA_SOURCE, when given, must be a data source of those settings (one with a\n"
    "[channels.DATA_SOURCE] section); it is written as dataSource in section\n"
    "[runtimeOptions] of the Nimbrel.ini of that folder. Any further argument, and any\n"
    "option but -h and --help, is refused.\n"
    "Exit status: 0 after a normal end, 1 after a failure, 2 for a bad command line.\n";

std::vector<std::string> knownDataSources(const std::vector<std::string>& sectionNames) {
  const std::string prefix = "channels.";
  std::vector<std::string> out;
  for (const std::string& s : sectionNames)
    if (s.size() > prefix.size() && s.compare(0, prefix.size(), prefix) == 0) out.push_back(s.substr(prefix.size()));
  return out;
}

bool asksForHelp(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "-h" || a == "--help"; });
}

CommandLine readCommandLine(const std::vector<std::string>& args, const std::vector<std::string>& knownSources) {
  CommandLine c;
  if (args.empty()) return c;
  if (asksForHelp(args)) {
    c.action = CommandLine::Help;
    return c;
  }
  const std::string& a = args.front();
  if (!a.empty() && a.front() == '-') {
    // An option is refused as one, before the settings are read.
    c.action = CommandLine::Refused;
    c.message = strayArgumentText(a);
    return c;
  }
  if (args.size() > 1) {
    c.action = CommandLine::Refused;
    c.message = strayArgumentText(args[1]);
    return c;
  }
  if (std::find(knownSources.begin(), knownSources.end(), a) != knownSources.end()) {
    c.dataSource = a;
    return c;
  }
  c.action = CommandLine::Refused;
  std::string known;
  for (const std::string& k : knownSources) known += (known.empty() ? "" : ", ") + k;
  c.message = inQuotes(a) + " is no data source of the settings" +
              (known.empty() ? std::string(" (they name none)") : " (known: " + known + ")");
  return c;
}

void applyCommandLine(const std::vector<std::string>& args, const std::string& iniFile) {
  if (args.empty()) return;
  updateIni(iniFile, "runtimeOptions", "dataSource", args.front());
}

void keepNumbersInCLocale() { std::setlocale(LC_NUMERIC, "C"); }

int runNimbrel(int argc, char** argv, const std::string& builtVersion) {
  // The usage needs no screen.
  if (asksForHelp(std::vector<std::string>(argv + std::min(argc, 1), argv + argc))) {
    std::cout << kNimbrelUsage;
    return 0;
  }
  QApplication app(argc, argv);
  keepNumbersInCLocale();
  substituteMetricCompatibleFonts();
  app.setQuitOnLastWindowClosed(false);  // pages are hidden and shown, the root ends the run

  readScreenSize();
  StartMode mode;
  mode.developer = isDeveloperStart(argc > 0 ? argv[0] : "");
  mode.programFile = QApplication::applicationFilePath().toStdString();
  mode.builtVersion = builtVersion;
  const std::string programDir = std::filesystem::path(mode.programFile).parent_path().generic_string();
  const std::string settingsName = useDesktopSettings(programDir.empty() ? std::string("./") : programDir + "/");
  const std::string settingsFolder = confFolder();

  // The toolkit removed its own options; what is left are the program's arguments.
  std::vector<std::string> args;
  const QStringList all = QApplication::arguments();
  for (qsizetype i = 1; i < all.size(); ++i) args.push_back(all[i].toStdString());
  std::vector<std::string> known;
  if (args.size() == 1 && args.front().rfind("-", 0) != 0) {
    // Only the settings know which data sources exist; reading them creates nothing.
    allowFolderCreation(false);
    try {
      const std::shared_ptr<const iniParser> ip = openINI(settingsName);
      std::vector<std::string> sections = ip->defaultFile.sectionNames();
      if (ip->configFile)
        for (const std::string& name : ip->configFile->sectionNames()) sections.push_back(name);
      known = knownDataSources(sections);
    } catch (const std::exception& e) {
      allowFolderCreation(true);
      std::cerr << "nimbrel: cannot check the data source " << inQuotes(args.front()) << ": " << failureText(e) << "\n";
      return 1;
    }
    allowFolderCreation(true);
  }
  const CommandLine cmd = readCommandLine(args, known);
  if (cmd.action == CommandLine::Help) {
    std::cout << kNimbrelUsage;
    return 0;
  }
  if (cmd.action == CommandLine::Refused) {
    std::cerr << "nimbrel: " << cmd.message << "\n\n" << kNimbrelUsage;
    return 2;
  }

  splashScreen splash(mode.developer, settingsFolder + "NIMBREL.bmp");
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
    if (!cmd.dataSource.empty()) applyCommandLine({cmd.dataSource}, settingsFolder + "Nimbrel.ini");
    GUI gui(mode);
    gui.gstart();
  } catch (...) {
    reportStartFailure("start-up");
    return 1;
  }
  return 0;
}

}  // namespace nimbrel
