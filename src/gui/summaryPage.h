#pragma once
// The summary page (rebuilt on every visit), its table text, and saved sessions: "Save
// Results" on both review pages and the main menu's review of a saved session.
#include <QPointer>
#include <optional>
#include <string>

#include "gui/Nimbrel.h"
#include "gui/reviewStats.h"

class QGridLayout;

namespace nimbrel {

class SummaryPage : public PageFamily {
 public:
  explicit SummaryPage(GUI& gui);

  void drawSummaryWindow();
  void populateSummaryStats(QGridLayout* grid);
  void gridElement(QGridLayout* grid, int row, int& column, const std::string& text, int span = 1);
  RecordingSummary readSummaryStats(const std::string& filename);
  void destroySummary(const std::string& next);
  void saveClassificationResults(const std::string& window);
  void reviewClassifiedData(const std::string& windowName, std::optional<std::string> clDir = std::nullopt);

  // The slots as the summary shows them (titles, model paths, scores).
  std::array<SummarySlot, 3> summarySlots() const;

  std::optional<std::string> tableText;  // dropped when the main menu opens
  bool saveWaiting = false;

 private:
  GUI& gui_;
};

}  // namespace nimbrel
