/*
 * Runs updateIni over a table of settings files given as text before and after, compares the
 * rewritten file byte for byte and then reads the value back through IniFile. A separate test
 * checks that a value with a line break is refused and the file left as it was.
 */
#include "config/updateIni.h"

#include <gtest/gtest.h>

#include "config/fileUtil.h"
#include "config/iniParser.h"
#include "config/testFolder.h"

using namespace nimbrel;
using nimbrel::testing::TempFolder;

namespace {

struct UpdateCase {
  const char* name;
  const char* before;  // nullptr: no file
  const char* after;
};

// A section that has to be added goes to the end of the file and is followed by a blank line,
// while a key missing from an existing section goes directly below the header. In appendSection
// the last line also gains the line end it lacked.
const UpdateCase kUpdates[] = {
    {"missingFile", nullptr, "[runtimeOptions]\ndataSource = new\n\n"},
    {"replacesLine", "[runtimeOptions]\ndataSource=old\nx = 1\n", "[runtimeOptions]\ndataSource = new\nx = 1\n"},
    // The key is found the way the reader finds it: any case, "=" or ":".
    {"otherCase", "[runtimeOptions]\nDataSource = old\n", "[runtimeOptions]\ndataSource = new\n"},
    {"colon", "[runtimeOptions]\ndataSource: old\n", "[runtimeOptions]\ndataSource = new\n"},
    {"everyMatchingLine", "[runtimeOptions]\ndataSource = a\n[x]\ndataSource = keep\n[runtimeOptions]\ndatasource = b\n",
     "[runtimeOptions]\ndataSource = new\n[x]\ndataSource = keep\n[runtimeOptions]\ndataSource = new\n"},
    {"insertAfterHeader", "# top\n[runtimeOptions]\nother = 1\n", "# top\n[runtimeOptions]\ndataSource = new\nother = 1\n"},
    {"appendSection", "[a]\nk = 1", "[a]\nk = 1\n[runtimeOptions]\ndataSource = new\n\n"},
    {"commentedKeyUntouched", "[runtimeOptions]\n# dataSource = x\n", "[runtimeOptions]\ndataSource = new\n# dataSource = x\n"},
    {"similarSectionName", "[runtimeOptionsX]\ndataSource = x\n",
     "[runtimeOptionsX]\ndataSource = x\n[runtimeOptions]\ndataSource = new\n\n"},
};

class UpdateIni : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateIni, RewritesAndReadsBack) {
  const auto& c = GetParam();
  TempFolder t;
  std::string f = t.file("Nimbrel.ini");
  // For missingFile nothing is written here, so updateIni has to create the file itself.
  if (c.before) t.write("Nimbrel.ini", c.before);
  updateIni(f, "runtimeOptions", "dataSource", "new");
  EXPECT_EQ(readFileText(f), c.after);
  EXPECT_EQ(IniFile::parseFile(f).value("runtimeOptions", "dataSource"), "new");
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateIni, ::testing::ValuesIn(kUpdates),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST(UpdateIniRefuses, LineEndsInValue) {
  TempFolder t;
  t.write("Nimbrel.ini", "[runtimeOptions]\ndataSource = old\n");
  // Written as it stands, this value would end its line and start a [dirs] section with a conf key
  // of its own.
  EXPECT_THROW(updateIni(t.file("Nimbrel.ini"), "runtimeOptions", "dataSource", "a\n[dirs]\nconf = x"),
               std::invalid_argument);
  EXPECT_EQ(readFileText(t.file("Nimbrel.ini")), "[runtimeOptions]\ndataSource = old\n");
}

}  // namespace
