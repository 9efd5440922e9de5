#include "gui/startUp.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <filesystem>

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
    std::vector<char*> argv{const_cast<char*>(NIMBREL_EXE)};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    const std::string arg = c.args.front() + std::string(c.args.size() > 1 ? " ..." : "");
    const std::string log = t.file("out.txt");
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(t.dir().c_str()) != 0) ::_exit(126);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      ::execv(NIMBREL_EXE, argv.data());
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << arg;
    const std::string said = readFileText(log);
    EXPECT_EQ(WEXITSTATUS(status), c.status) << arg << ": " << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(readFileText(t.file("Nimbrel.ini")), settings) << arg;
    fs::remove(log);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(t.dir())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Nimbrel.ini", "Nimbrel_defaults.ini"})) << arg;
  }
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
