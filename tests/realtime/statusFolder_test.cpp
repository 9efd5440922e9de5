#include "realtime/statusFolder.h"

#include <gtest/gtest.h>

#include <regex>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using Clock = StatusFolder::Clock;

std::vector<std::string> texts(const std::vector<StatusFolder::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

// Every occurrence of a text is accounted for: shown, or in a "(repeated N more times)"
// count of it.
long long accounted(const std::vector<std::string>& shown, const std::string& text) {
  long long n = 0;
  const std::regex counted(std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                           R"( \(repeated ([0-9]+) more times?\))");
  for (const auto& l : shown) {
    std::smatch m;
    if (l == text)
      ++n;
    else if (std::regex_match(l, m, counted))
      n += std::stoll(m[1]);
  }
  return n;
}

// A flood of one line, and the cycle of lines that a thousand clients connecting and
// being reset give: each text a few times, then a count per window, and every
// occurrence accounted for.
TEST(StatusFolder, AFloodIsAFewLinesThatCountEveryRepeat) {
  const std::vector<std::string> cycle = {"0 connected as server", "Data In socket opened",
                                          "Connection reset by peer: in SocketConnection.getData",
                                          "Data In socket closed"};
  struct Case {
    const char* what;
    std::vector<std::string> pattern;
    int repeats;
    Clock::duration step;  // between two lines
  } cases[] = {
      {"10000 greetings at once", {"Greeting Relvanter"}, 10000, 0ms},
      {"1200 reset clients over 24 s", cycle, 1200, 5ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StatusFolder f;
    Clock::time_point t{};
    std::vector<std::string> shown;
    const auto take = [&](const std::vector<StatusFolder::Line>& lines) {
      for (const auto& l : texts(lines)) shown.push_back(l);
    };
    for (int i = 0; i < c.repeats; ++i)
      for (const auto& text : c.pattern) {
        take(f.add(text, t));
        t += c.step;
        take(f.due(t));
      }
    take(f.flush());
    const auto span = std::chrono::duration<double>(t - Clock::time_point{}).count();
    // Per text: its first showings, one count per window begun, one at the end.
    const auto windows = static_cast<std::size_t>(span / 10.0) + 2;
    EXPECT_LE(shown.size(), c.pattern.size() * (StatusFolder::kShownRepeats + windows)) << shown.size();
    for (const auto& text : c.pattern) EXPECT_EQ(accounted(shown, text), c.repeats) << text;
  }
}

TEST(StatusFolder, ATextShownAFewTimesStaysWhole) {
  StatusFolder f;
  Clock::time_point t{};
  // A source's usual announcement repeats some lines; nothing is folded.
  for (const char* line : {"Montage message", "sample frequency message", "Record Start", "Montage message",
                           "sample frequency message", "Data Start"})
    EXPECT_EQ(texts(f.add(line, t)), std::vector<std::string>{line});
  EXPECT_TRUE(f.flush().empty());
}

TEST(StatusFolder, TheCountComesEachWindowAndAQuietTextIsShownAnew) {
  StatusFolder f;
  Clock::time_point t{};
  for (int i = 0; i < 5; ++i) f.add("Data In socket closed", t);
  EXPECT_TRUE(f.add("Data In socket closed", t + 5s).empty());
  EXPECT_TRUE(f.due(t + 9s).empty());
  EXPECT_EQ(texts(f.due(t + 10s)), std::vector<std::string>{"Data In socket closed (repeated 3 more times)"});
  // Still folded while it keeps coming.
  EXPECT_TRUE(f.add("Data In socket closed", t + 12s).empty());
  EXPECT_EQ(texts(f.due(t + 20s)), std::vector<std::string>{"Data In socket closed (repeated 1 more time)"});
  // Away for a whole window: forgotten, shown in full again.
  EXPECT_TRUE(f.due(t + 32s).empty());
  EXPECT_EQ(texts(f.add("Data In socket closed", t + 33s)), std::vector<std::string>{"Data In socket closed"});
  // A line to the error output keeps that mark in its count.
  for (int i = 0; i < 4; ++i) f.add("bad traffic", t + 34s, true);
  const auto last = f.flush();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].text, "bad traffic (repeated 1 more time)");
  EXPECT_TRUE(last[0].alert);
}

TEST(StatusFolder, ManyDifferentTextsStayBoundedAndLoseNoCount) {
  StatusFolder f;
  Clock::time_point t{};
  std::vector<std::string> shown;
  for (int i = 0; i < 4; ++i) shown.push_back(texts(f.add("kept", t)).empty() ? "" : "kept");
  // More distinct texts than are remembered: the oldest goes, its count said first.
  for (std::size_t i = 0; i < StatusFolder::kMaxTexts; ++i)
    for (const auto& l : texts(f.add("text " + std::to_string(i), t + 1s))) shown.push_back(l);
  EXPECT_EQ(accounted(shown, "kept"), 4);
}

}  // namespace
}  // namespace nimbrel
