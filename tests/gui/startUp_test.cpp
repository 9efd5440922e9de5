#include "gui/startUp.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <sstream>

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

TEST(StartUp, CommandLineIsCheckedBeforeAnythingIsWritten) {
  TempFolder t;
  const std::string defaults = "[dirs]\nconf = .\n[channels.Relvanter]\n[channels.KVO]\n";
  const std::string user = "[runtimeOptions]\ndataSource = KVO\n[channels.Mine]\n";
  t.write("Nimbrel_defaults.ini", defaults);
  const std::string ini = t.write("Nimbrel.ini", user);
  const struct {
    std::vector<std::string> args;
    std::optional<int> status;
    const char* says;  // in the output for status 0, in the error output for status 2
  } cases[] = {
      {{}, std::nullopt, ""},
      {{"KVO"}, std::nullopt, ""},
      {{"Mine", "--bogus"}, std::nullopt, ""},  // a data source of the user layer; the rest is ignored
      {{"--help"}, 0, "usage: nimbrel"},
      {{"-h"}, 0, "usage: nimbrel"},
      {{"--bogus"}, 2, "unknown option \"--bogus\""},
      {{"-platform"}, 2, "unknown option \"-platform\""},
      {{"kvo"}, 2, "unknown data source \"kvo\" (the settings name: Relvanter KVO Mine)"},
      {{"channels.KVO"}, 2, "unknown data source"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(checkCommandLine(c.args, out, err, ini), c.status) << ::testing::PrintToString(c.args);
    const std::string said = c.status == 0 ? out.str() : err.str();
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    if (c.status == 2) {
      EXPECT_NE(err.str().find("usage: nimbrel"), std::string::npos);
    }
  }
  EXPECT_EQ(readFileText(ini), user);
  EXPECT_EQ(readFileText(t.file("Nimbrel_defaults.ini")), defaults);
  // Settings that cannot be read know no data source.
  std::ostringstream out, err;
  EXPECT_EQ(checkCommandLine({"KVO"}, out, err, t.file("elsewhere/Nimbrel.ini")), 2);
  EXPECT_NE(err.str().find("cannot check the data source \"KVO\""), std::string::npos) << err.str();
}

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
