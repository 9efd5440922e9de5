#pragma once
// The graph page: four strip charts of one recording's classification results (three
// model slots and the quality of data), the recording chooser, and the smoothing and
// span entries. Results are read back from the classification output files in the
// main window's classificationOutputDir and smoothed here.
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <optional>
#include <string>
#include <vector>

#include "gui/Nimbrel.h"
#include "gui/combobox.h"
#include "gui/plotter.h"


namespace nimbrel {

class GraphPage : public PageFamily, public PlotOwner {
 public:
  explicit GraphPage(GUI& gui);

  void drawGraphWindow();
  // Empty text: keep the plotted file; none: plot the last choice again.
  void getClassFile(std::optional<std::string> filename = std::nullopt);
  void plotNewClassificationData(const std::string& name, bool resetHighLow = true);
  // Every chart empty, titled as its slot is now: nothing of an earlier recording stays.
  void clearCharts();
  void updateSmoothing(bool redraw);
  void setTimeScale();
  void updateTimescale(double timescale) override;
  void redraw(double low, double high) override;  // every chart, for one window
  void refresh();                                  // the page shown again
  void switchToGraph();
  void saveFromGraph();
  void switchToSummary(const std::string& callingWindow);

  // The chooser's list: base names of classificationFiles, sorted without regard to case.
  std::vector<std::string> chooserNames() const;
  SinglePlot* plot(const std::string& name) const;
  ChoiceBox* chooser() const { return chooser_; }
  QLineEdit* smoothingEntry() const { return smoothEntry_; }
  QLineEdit* spanEntry() const { return spanEntry_; }
  QLabel* smoothingLabel() const { return smoothLabel_; }
  const std::vector<QPointer<QLabel>>& keyLabels() const { return keyLabels_; }

  double timescale = 0;
  std::string plottedFilename;
  std::string classificationFilename;

 private:
  void refreshKey();
  // Runs a step that reads files; a file that cannot be read gives an "Error" box.
  template <class F>
  void reading(F&& fn);

  GUI& gui_;
  QPointer<ChoiceBox> chooser_;
  QPointer<QLineEdit> smoothEntry_, spanEntry_;
  QPointer<QLabel> smoothLabel_;
  std::vector<QPointer<QLabel>> keyLabels_;
};

}  // namespace nimbrel
