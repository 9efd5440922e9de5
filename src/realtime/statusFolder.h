#pragma once
// Folds status lines that repeat, so that a flood (ten thousand greetings, a thousand
// clients that reconnect and reset) stays a few lines on the real-time page and the
// command line. Each text is shown up to kShownRepeats times; further repeats within
// kFoldWindow of the text's first showing are counted, and once per window the count
// comes as "<text> (repeated N more times)". A text that stays away for a whole window
// is forgotten: it is shown in full again when it comes back. Not thread-safe; the
// caller serialises.
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace nimbrel {

class StatusFolder {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kShownRepeats = 3;
  static constexpr Clock::duration kFoldWindow = std::chrono::seconds(10);
  static constexpr std::size_t kMaxTexts = 256;  // texts remembered at once

  struct Line {
    std::string text;
    bool alert = false;  // as given to add(): a line that also goes to the error output
  };

  // The lines to show now: `text`, unless it is folded (then nothing), behind the count
  // of a forgotten text when the table was full.
  std::vector<Line> add(const std::string& text, Clock::time_point now, bool alert = false);
  // The counts of windows that have ended, and forgets texts that stayed away.
  std::vector<Line> due(Clock::time_point now);
  // Every count still held (the service stops).
  std::vector<Line> flush();

  static std::string repeatedText(const std::string& text, long long times);

 private:
  struct Entry {
    Clock::time_point windowStart, lastSeen;
    int shown = 0;
    long long folded = 0;
    bool alert = false;
  };
  static void countLine(std::vector<Line>& out, const std::string& text, Entry& e);
  std::map<std::string, Entry> entries_;
};

}  // namespace nimbrel
