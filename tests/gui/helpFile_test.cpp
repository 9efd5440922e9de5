/*
 * Checks that parseHelpText splits one help text into a map from page name to text, and that it
 * refuses bad input with HelpFileError. The first two tests use small inline texts; the last
 * parses the shipped help file and checks that each page's text fits the help window.
 */
#include "gui/helpFile.h"

#include <gtest/gtest.h>

#include "config/fileUtil.h"

using namespace nimbrel;

namespace {

// Both the tags the parser accepts and the pages the shipped file must cover, so a name added here
// also needs a section in help.txt.
const std::set<std::string> kPages = {"root",      "help",           "modelSelection", "selectClassifyFiles",
                                      "classifyingWindow", "graph", "summary", "createNewModel",
                                      "selectLowState", "selectHighState", "trainingDialog", "realtime"};

TEST(HelpFile, SectionsFollowTheirTags) {
  const std::string text =
      "not shown anywhere\n"
      "<root>\n"
      "  Main menu text\n"
      "\n"
      "last root line\n"
      "  <graph>  \n"       // blanks around a tag
      "<graph> and more\n"  // not a tag: a line of the graph text
      "<summary>\n"
      "old summary\n"
      "<summary>\r\n"       // a repeated tag starts the text again
      "new summary\r\n";
  const auto help = parseHelpText(text, kPages);
  EXPECT_EQ(help.at("root"), "  Main menu text\n\nlast root line\n");
  EXPECT_EQ(help.at("graph"), "<graph> and more\n");
  EXPECT_EQ(help.at("summary"), "new summary\r\n");
  // A known page without a section gets no entry, so at() would throw for it.
  EXPECT_EQ(help.count("realtime"), 0u);
}

TEST(HelpFile, UnknownTagOrMissingMainMenuIsRefused) {
  // Has a root section, so only the unknown tag can cause the refusal.
  EXPECT_THROW(parseHelpText("<root>\nx\n<nosuchpage>\ny\n", kPages), HelpFileError);
  EXPECT_THROW(parseHelpText("<graph>\ngraph only\n", kPages), HelpFileError);
  EXPECT_THROW(parseHelpText("", kPages), HelpFileError);
  try {
    parseHelpText("<graph>\n", kPages, "/x/help.txt");
  } catch (const HelpFileError& e) {
    EXPECT_NE(std::string(e.what()).find("/x/help.txt"), std::string::npos);
  }
}

TEST(HelpFile, ShippedFileHasATextForEveryPage) {
  const auto help = parseHelpText(readFileText(std::string(NIMBREL_SOURCE_DIR) + "/resources/help.txt"), kPages);
  for (const auto& page : kPages) {
    // ASSERT ends the test here, before at() below could throw for a missing page.
    ASSERT_TRUE(help.count(page)) << page;
    EXPECT_GT(help.at(page).size(), 20u) << page;
    // The help window shows about ten lines of about 55 characters at 18 points.
    int lines = 0;
    size_t start = 0, end;
    // For "ab\ncd\n", end is 2 then 5 and start 0 then 3, giving two lines of length 2.
    while ((end = help.at(page).find('\n', start)) != std::string::npos) {
      EXPECT_LE(end - start, 56u) << page << ": " << help.at(page).substr(start, end - start);
      ++lines;
      start = end + 1;
    }
    EXPECT_LE(lines, 11) << page;
  }
}

}  // namespace
