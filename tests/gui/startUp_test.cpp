#include "gui/startUp.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/fileUtil.h"
#include "config/iniParser.h"
#include "config/testFolder.h"
#include "gui/guiTestApp.h"

using namespace nimbrel;
using nimbrel::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

TEST(StartUp, DeveloperStartIsRecognisedByTheProgramName) {
  const struct {
    const char* file;
    bool developer;
  } cases[] = {
      {"/opt/nimbrel/nimbrel", false},   {"./nimbrel-dev", true},         {"C:/Nimbrel/nimbrel-dev.exe", true},
      {"nimbrel.exe", false},            {"/home/dev/build/nimbrel", false}, {"-dev", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDeveloperStart(c.file), c.developer) << c.file;
}

TEST(StartUp, FirstArgumentBecomesTheDataSource) {
  TempFolder t;
  const std::string ini = t.file("Nimbrel.ini");
  const std::string before = "# user settings\n[dirs]\nconf = ./\n[runtimeOptions]\ndataSource = Relvanter\nrun_CV = 1\n";

  // No argument: the file is not even created.
  applyCommandLine({}, ini);
  EXPECT_FALSE(fs::exists(ini));

  t.write("Nimbrel.ini", before);
  applyCommandLine({}, ini);
  EXPECT_EQ(readFileText(ini), before);

  applyCommandLine({"KVO"}, ini);
  EXPECT_EQ(IniFile::parseFile(ini).value("runtimeOptions", "dataSource"), "KVO");
  EXPECT_EQ(readFileText(ini), "# user settings\n[dirs]\nconf = ./\n[runtimeOptions]\ndataSource = KVO\nrun_CV = 1\n");

  // Only the first of several arguments counts.
  applyCommandLine({"oldCSV", "triv", "KVO"}, ini);
  EXPECT_EQ(IniFile::parseFile(ini).value("runtimeOptions", "dataSource"), "oldCSV");

  // A missing file gets the section and the key.
  applyCommandLine({"triv"}, t.file("fresh.ini"));
  EXPECT_EQ(IniFile::parseFile(t.file("fresh.ini")).value("runtimeOptions", "dataSource"), "triv");
}

TEST(StartUp, OnlyADataSourceOfTheSettingsIsTaken) {
  const std::vector<std::string> known =
      knownDataSources({"dirs", "channels", "channels.KVO", "runtimeOptions", "channels.oldCSV", "channels."});
  EXPECT_EQ(known, (std::vector<std::string>{"KVO", "oldCSV"}));
  const struct {
    std::vector<std::string> args;
    CommandLine::Action action;
    std::string dataSource;
    std::string says;  // a refusal's message
  } cases[] = {
      {{}, CommandLine::Run, "", ""},
      {{"KVO"}, CommandLine::Run, "KVO", ""},
      {{"--help"}, CommandLine::Help, "", ""},
      {{"-h", "KVO"}, CommandLine::Help, "", ""},
      {{"oldCSV", "--help"}, CommandLine::Help, "", ""},  // the usage wherever it is asked for
      {{"KVO", "extra"}, CommandLine::Refused, "", "unexpected argument \"extra\""},
      {{"KVO", "-v"}, CommandLine::Refused, "", "unknown option \"-v\""},
      {{"--verbose"}, CommandLine::Refused, "", "unknown option \"--verbose\""},
      {{"kvo"}, CommandLine::Refused, "", "\"kvo\" is no data source of the settings (known: KVO, oldCSV)"},
      {{"channels"}, CommandLine::Refused, "", "\"channels\" is no data source"},  // section names are exact
      {{""}, CommandLine::Refused, "", "\"\" is no data source"},
  };
  for (const auto& c : cases) {
    const CommandLine got = readCommandLine(c.args, known);
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(got.action, c.action) << label;
    EXPECT_EQ(got.dataSource, c.dataSource) << label;
    if (c.action == CommandLine::Refused) {
      EXPECT_EQ(got.message.rfind(c.says, 0), 0u) << label << ": " << got.message;
    }
  }
}

#if defined(NIMBREL_EXE) && !defined(_WIN32)
// The environment a started program gets on top of this one's: a value, or unset.
struct EnvSetting {
  const char* name;
  const char* value;  // nullptr: unset
};

// Starts the program (`exe`: the program file or a link to it) in `dir` with `args`, its
// output (both streams) into `log`.
pid_t startProgram(const std::string& dir, const std::vector<const char*>& args, const std::string& log,
                   const std::vector<EnvSetting>& env, const std::string& exe = NIMBREL_EXE) {
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    for (const EnvSetting& e : env) e.value ? ::setenv(e.name, e.value, 1) : ::unsetenv(e.name);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

struct Ended {
  bool exited = false;  // false: ended by a signal (an abort, for one)
  int status = -1;
  std::string said;
};
Ended runProgram(const std::string& dir, const std::vector<const char*>& args, const std::string& log,
                 const std::vector<EnvSetting>& env) {
  const pid_t pid = startProgram(dir, args, log, env);
  int status = 0;
  Ended e;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return e;
  e.exited = WIFEXITED(status);
  e.status = e.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
  e.said = readFileText(log);
  fs::remove(log);
  return e;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string argsLabel(const std::vector<const char*>& args) {
  std::string label;
  for (const char* a : args) label += std::string(label.empty() ? "" : " ") + a;
  return "[" + label + "]";
}

// The program itself, in a working folder with settings: neither the usage nor a
// refused argument writes anything.
TEST(StartUp, HelpAndUnknownArgumentsLeaveTheSettingsAlone) {
  TempFolder t;
  fs::copy_file(std::string(NIMBREL_SOURCE_DIR) + "/resources/Nimbrel_defaults.ini", t.file("Nimbrel_defaults.ini"));
  const std::string settings = "[dirs]\nconf = .\nrootDir = " + t.dir() + "data\n";
  t.write("Nimbrel.ini", settings);
  const struct {
    std::vector<const char*> args;
    int status;
    const char* says;
  } cases[] = {
      {{"--help"}, 0, "Usage: nimbrel"},
      {{"-h"}, 0, "Usage: nimbrel"},
      {{"Relvanter", "--help"}, 0, "Usage: nimbrel"},
      {{"bogus"}, 2, "nimbrel: \"bogus\" is no data source"},
      {{"Relvanter", "extra"}, 2, "nimbrel: unexpected argument \"extra\"\n\nUsage: nimbrel"},
      {{"-v"}, 2, "nimbrel: unknown option \"-v\"\n\nUsage: nimbrel"},
  };
  for (const auto& c : cases) {
    const std::string arg = argsLabel(c.args);
    const Ended e = runProgram(t.dir(), c.args, t.file("out.txt"), {{"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_TRUE(e.exited) << arg;
    EXPECT_EQ(e.status, c.status) << arg << ": " << e.said;
    EXPECT_NE(e.said.find(c.says), std::string::npos) << e.said;
    EXPECT_EQ(readFileText(t.file("Nimbrel.ini")), settings) << arg;
    EXPECT_EQ(namesIn(t.dir()), (std::vector<std::string>{"Nimbrel.ini", "Nimbrel_defaults.ini"})) << arg;
  }
}

// Output into a pipe whose reader closed before the program started is no failure of
// the desktop programs: their answers and exit status stand.
TEST(StartUp, AClosedPipeIsNoFailureOfTheDesktopPrograms) {
  TempFolder t;
  const struct {
    const char* exe;
    std::vector<const char*> args;
    int status;
  } cases[] = {
      {NIMBREL_EXE, {"--help"}, 0},
      {NIMBREL_EXE, {"-v"}, 2},
#ifdef NIMBREL_SCREENSHOTS_EXE
      {NIMBREL_SCREENSHOTS_EXE, {"--help"}, 0},
#endif
  };
  for (const auto& c : cases) {
    std::vector<char*> argv{const_cast<char*>(c.exe)};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGPIPE, SIG_DFL);  // as a shell gives it: the program must ignore it itself
      int p[2];
      if (::pipe(p) != 0 || ::chdir(t.dir().c_str()) != 0) ::_exit(126);
      ::close(p[0]);
      ::dup2(p[1], 1);
      ::dup2(p[1], 2);
      ::execv(c.exe, argv.data());
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status)
        << c.exe << " " << argsLabel(c.args) << ": " << (WIFEXITED(status) ? "exit " : "signal ")
        << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  }
  EXPECT_EQ(namesIn(t.dir()), std::vector<std::string>{});
}

// Without a display the usage and the refusals answer as ever; a start says what to set
// and exits 1, before it writes anything, instead of aborting in the toolkit.
TEST(StartUp, WithoutADisplayTheProgramSaysWhatToSet) {
  TempFolder t;
  fs::create_directories(t.file("work"));
  fs::copy_file(std::string(NIMBREL_SOURCE_DIR) + "/resources/Nimbrel_defaults.ini",
                t.file("work/Nimbrel_defaults.ini"));
  const std::string settings = "[dirs]\nconf = .\nrootDir = " + t.dir() + "data\n";
  t.write("work/Nimbrel.ini", settings);
  const std::string home = t.dir() + "home";
  const std::vector<EnvSetting> noDisplay = {
      {"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", nullptr},
      {"HOME", home.c_str()}, {"XDG_DOCUMENTS_DIR", nullptr}};
  const char* const noDisplaySays = "set DISPLAY (or WAYLAND_DISPLAY) to a display";
  const struct {
    std::vector<const char*> args;
    int status;
    std::vector<const char*> says;
  } cases[] = {
      {{"--help"}, 0, {"Usage: nimbrel", "QT_QPA_PLATFORM=offscreen"}},
      {{"-x"}, 2, {"nimbrel: unknown option \"-x\"\n\nUsage: nimbrel"}},
      {{"a", "b"}, 2, {"nimbrel: unexpected argument \"b\""}},
      {{"bogus"}, 2, {"nimbrel: \"bogus\" is no data source"}},
      {{"-platform", "offscreen"}, 2, {"nimbrel: unknown option \"-platform\""}},  // the toolkit's options are none
      {{}, 1, {"nimbrel: no display", noDisplaySays, "QT_QPA_PLATFORM=offscreen"}},
      {{"Relvanter"}, 1, {"nimbrel: no display", noDisplaySays}},  // a good source is not written
  };
  for (const auto& c : cases) {
    const std::string arg = argsLabel(c.args);
    const Ended e = runProgram(t.dir() + "work", c.args, t.file("out.txt"), noDisplay);
    ASSERT_TRUE(e.exited) << arg << " ended by signal " << -e.status << ": " << e.said;
    EXPECT_EQ(e.status, c.status) << arg << ": " << e.said;
    for (const char* s : c.says) EXPECT_NE(e.said.find(s), std::string::npos) << arg << ": " << e.said;
    EXPECT_EQ(readFileText(t.file("work/Nimbrel.ini")), settings) << arg;
    EXPECT_EQ(namesIn(t.dir() + "work"), (std::vector<std::string>{"Nimbrel.ini", "Nimbrel_defaults.ini"})) << arg;
    EXPECT_FALSE(fs::exists(t.dir() + "data")) << arg;
    EXPECT_FALSE(fs::exists(home)) << arg;
  }
  // A display that is named but cannot be opened: the toolkit's reason, what to set, exit 1.
  std::vector<EnvSetting> deadDisplay = noDisplay;
  deadDisplay.push_back({"DISPLAY", ":9731"});  // no server there
  const Ended e = runProgram(t.dir() + "work", {}, t.file("out.txt"), deadDisplay);
  ASSERT_TRUE(e.exited) << "ended by signal " << -e.status << ": " << e.said;
  EXPECT_EQ(e.status, 1) << e.said;
  EXPECT_NE(e.said.find("nimbrel: the display cannot be opened"), std::string::npos) << e.said;
  EXPECT_NE(e.said.find("QT_QPA_PLATFORM=offscreen"), std::string::npos) << e.said;
}

// Settings that the main window cannot read end the run through the crash chain. A
// developer start shows no box (its console gets the report), so the run ends by
// itself, and with exit status 1, as after any failure.
TEST(StartUp, ARunTheCrashChainEndsExitsWithStatusOne) {
  TempFolder t;
  fs::create_directories(t.file("work"));
  fs::create_directories(t.file("prog"));
  fs::copy_file(std::string(NIMBREL_SOURCE_DIR) + "/resources/Nimbrel_defaults.ini",
                t.file("work/Nimbrel_defaults.ini"));
  fs::copy_file(std::string(NIMBREL_SOURCE_DIR) + "/resources/Nimbrel.def", t.file("prog/Nimbrel.def"));
  // One title for the graph page's four plots.
  t.write("work/Nimbrel.ini", "[dirs]\nconf = .\nrootDir = " + t.dir() + "data\n[plots]\nlistOfPlotTitles = one\n");
  fs::create_symlink(NIMBREL_EXE, t.file("prog/nimbrel-dev"));
  const std::string home = t.dir() + "home";
  const pid_t pid = startProgram(t.dir() + "work", {}, t.file("out.txt"),
                                 {{"QT_QPA_PLATFORM", "offscreen"}, {"HOME", home.c_str()}, {"XDG_DOCUMENTS_DIR", nullptr}},
                                 t.file("prog/nimbrel-dev"));
  ASSERT_GT(pid, 0);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 1200 && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) ::usleep(50000);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  const std::string said = readFileText(t.file("out.txt"));
  ASSERT_TRUE(ended) << "the crash chain did not end the run: " << said;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << said;
  EXPECT_EQ(WEXITSTATUS(status), 1) << said;
  EXPECT_NE(said.find("init has crashed Nimbrel"), std::string::npos) << said;
  EXPECT_NE(said.find("listOfPlotTitles"), std::string::npos) << said;
}

// Started in a folder that holds only a user settings file (the per-user folder, for
// one), the program takes the settings of its program folder (the shipped ones, whose
// per-user folder and data root lie in the documents folder), shows its pages with the
// compiled-in banner, and writes no run-log entry.
TEST(StartUp, AFolderWithOnlyAUserSettingsFileStartsOnTheProgramFolders) {
  TempFolder t;
  const std::string user = "[runtimeOptions]\nrun_CV = 0\n";
  t.write("work/Nimbrel.ini", user);
  const std::string home = t.dir() + "home";
  // The documents folder's Zorvat/Nimbrel/ is both the run log's fall-back folder and
  // the shipped data root; it exists, so a splash failure's entry would be seen.
  const std::string root = home + "/Documents/Zorvat/Nimbrel/";
  fs::create_directories(root);
  const pid_t pid = startProgram(t.dir() + "work", {}, t.file("out.txt"),
                                 {{"QT_QPA_PLATFORM", "offscreen"}, {"HOME", home.c_str()}, {"XDG_DOCUMENTS_DIR", nullptr}});
  ASSERT_GT(pid, 0);
  // The main window has read the settings once the data root's folders are there.
  // A run-log entry ends the wait too: a failure's box would wait for an answer.
  bool up = false, ended = false, logged = false;
  int status = 0;
  for (int i = 0; i < 1200 && !up && !ended && !logged; ++i) {
    up = fs::exists(root + "settings/Nimbrel.ini") && fs::exists(root + "models") &&
         fs::exists(root + "classificationOutput") && fs::exists(root + "statistic");
    logged = fs::exists(root + "Nimbrel_runlog.txt");
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!up && !ended && !logged) ::usleep(50000);
  }
  if (!ended) {
    ::kill(pid, SIGTERM);
    ended = ::waitpid(pid, &status, 0) == pid;
  }
  const std::string said = readFileText(t.file("out.txt"));
  EXPECT_TRUE(up) << "the program folder's settings were not read: " << said;
  EXPECT_FALSE(WIFEXITED(status)) << "it ended by itself with status " << WEXITSTATUS(status) << ": " << said;
  EXPECT_FALSE(fs::exists(root + "Nimbrel_runlog.txt")) << readFileText(root + "Nimbrel_runlog.txt");
  EXPECT_EQ(said.find("Traceback"), std::string::npos) << said;
  // The per-user starter copies came from the program folder; the working folder is as it was.
  EXPECT_TRUE(fs::exists(root + "settings/Nimbrel_template.ini"));
  EXPECT_EQ(namesIn(t.dir() + "work"), std::vector<std::string>{"Nimbrel.ini"});
  EXPECT_EQ(readFileText(t.file("work/Nimbrel.ini")), user);
}
#endif

TEST(StartUp, AnArgumentHoldingALineEndIsRefused) {
  TempFolder t;
  const std::string ini = t.write("Nimbrel.ini", "[runtimeOptions]\ndataSource = KVO\n");
  EXPECT_THROW(applyCommandLine({"KVO\n[dirs]\nrootDir = /"}, ini), std::invalid_argument);
  EXPECT_EQ(readFileText(ini), "[runtimeOptions]\ndataSource = KVO\n");
}

TEST(StartUp, TheToolkitLeavesNumbersInTheCLocale) {
  nimbrel::testing::guiApp();
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  // Where a comma locale is installed, the toolkit's own locale switch must not reach numbers.
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no comma locale installed";
  keepNumbersInCLocale();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f", 0.5);
  std::setlocale(LC_ALL, "C");
  EXPECT_STREQ(buf, "0.5");
}

}  // namespace
