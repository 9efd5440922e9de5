#include "gui/startUp.h"

#include <gtest/gtest.h>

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
