#include "gui/startUp.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <clocale>
#include <cstdlib>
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

// Whether the toolkit has somewhere to open its windows: a display, or a platform the
// user chose (QT_QPA_PLATFORM, "offscreen" for one). Without either it would abort.
bool displayNamed() {
#if defined(_WIN32) || defined(__APPLE__)
  return true;
#else
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
#endif
}

// While the toolkit starts: a display that is named but cannot be opened ends the
// program with the toolkit's reason, what to set and exit status 1, not an abort.
void reportDisplayFailure(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  std::cerr << qFormatLogMessage(type, context, text).toStdString() << "\n";
  if (type != QtFatalMsg) return;
  std::cerr << "nimbrel: the display cannot be opened: set DISPLAY (or WAYLAND_DISPLAY) to a display that\n"
               "runs, or start it as QT_QPA_PLATFORM=offscreen nimbrel to run it without a screen\n"
            << std::flush;
  std::_Exit(1);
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

const char* const kNoDisplayText =
    "nimbrel: no display to open the windows on: set DISPLAY (or WAYLAND_DISPLAY) to a display, or start it\n"
    "as QT_QPA_PLATFORM=offscreen nimbrel to run it without a screen\n";

const char* const kNimbrelUsage =
    "Usage: nimbrel [DATA_SOURCE]\n"
    "       nimbrel -h | --help\n"
    "\n"
    "Starts the Nimbrel desktop program. It reads the settings of the working folder when\n"
    "it holds Nimbrel_defaults.ini, else those of its program folder.\n"
    "DATA_SOURCE, when given, must be a data source of those settings (one with a\n"
    "[channels.DATA_SOURCE] section); it is written as dataSource in section\n"
    "[runtimeOptions] of the Nimbrel.ini of that folder. Any further argument, and any\n"
    "option but -h and --help, is refused.\n"
    "It needs a display (DISPLAY or WAYLAND_DISPLAY); QT_QPA_PLATFORM=offscreen runs it\n"
    "without one.\n"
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
  // Everything on the command line is decided before the toolkit starts, so the usage
  // and a refusal need no display.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (asksForHelp(args)) {
    std::cout << kNimbrelUsage;
    return 0;
  }
  const std::string argv0 = argc > 0 && argv[0] ? argv[0] : "nimbrel";
  StartMode mode;
  mode.developer = isDeveloperStart(argv0);
  mode.programFile = programFolder(argv0) + std::filesystem::path(argv0).filename().string();
  mode.builtVersion = builtVersion;
  const std::string settingsName = useDesktopSettings(programFolder(argv0));
  const std::string settingsFolder = confFolder();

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
  if (!displayNamed()) {
    std::cerr << kNoDisplayText;
    return 1;
  }

  // The toolkit gets no arguments of the command line: they are the program's, checked above.
  std::string toolkitName = argv0;
  char* toolkitArgv[] = {toolkitName.data(), nullptr};
  int toolkitArgc = 1;
  const QtMessageHandler before = qInstallMessageHandler(reportDisplayFailure);
  QApplication app(toolkitArgc, toolkitArgv);
  qInstallMessageHandler(before);
  keepNumbersInCLocale();
  substituteMetricCompatibleFonts();
  app.setQuitOnLastWindowClosed(false);  // pages are hidden and shown, the root ends the run
  readScreenSize();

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
    if (!cmd.dataSource.empty()) applyCommandLine({cmd.dataSource}, settingsFolder + "Nimbrel.ini");
    GUI gui(mode);
    return gui.gstart();
  } catch (...) {
    reportStartFailure("start-up");
    return 1;
  }
}

}  // namespace nimbrel
