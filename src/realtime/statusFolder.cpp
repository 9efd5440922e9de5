/*
 * Limits repeated status lines by keeping one entry per text with its window, its shown count and
 * its folded count. add() shows or counts a line, due() reports counts whose window has ended, and
 * flush() empties the table. Counts leave through countLine(), which zeroes them so none is told
 * twice.
 */
#include "realtime/statusFolder.h"

#include <algorithm>

#include "config/numtext.h"

namespace nimbrel {

std::string StatusFolder::repeatedText(const std::string& text, long long times) {
  return text + " (repeated " + formatInt(times) + (times == 1 ? " more time)" : " more times)");
}

void StatusFolder::countLine(std::vector<Line>& out, const std::string& text, Entry& e) {
  if (e.folded == 0) return;
  out.push_back({repeatedText(text, e.folded), e.alert});
  e.folded = 0;
}

std::vector<StatusFolder::Line> StatusFolder::add(const std::string& text, Clock::time_point now, bool alert) {
  std::vector<Line> out;
  auto it = entries_.find(text);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxTexts) {
      // The text seen longest ago makes room; its count is said first.
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a.second.lastSeen < b.second.lastSeen; });
      countLine(out, oldest->first, oldest->second);
      entries_.erase(oldest);
    }
    it = entries_.emplace(text, Entry{now, now, 0, 0, alert}).first;
  }
  Entry& e = it->second;
  e.lastSeen = now;
  // Five equal lines in one window give three lines and folded 2; due() later says "(repeated 2
  // more times)".
  if (e.shown < kShownRepeats) {
    ++e.shown;
    out.push_back({text, alert});
  } else {
    ++e.folded;
  }
  return out;
}

std::vector<StatusFolder::Line> StatusFolder::due(Clock::time_point now) {
  std::vector<Line> out;
  // No step in the loop head, because erase already returns the next entry.
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (now - e.windowStart >= kFoldWindow) {
      countLine(out, it->first, e);
      // shown is not reset, so a text that keeps coming stays folded until its entry is erased.
      e.windowStart = now;
    }
    // Away for a whole window: shown in full when it comes back.
    if (e.folded == 0 && now - e.lastSeen >= kFoldWindow)
      it = entries_.erase(it);
    else
      ++it;
  }
  return out;
}

std::vector<StatusFolder::Line> StatusFolder::flush() {
  std::vector<Line> out;
  for (auto& [text, e] : entries_) countLine(out, text, e);
  entries_.clear();
  return out;
}

}  // namespace nimbrel
