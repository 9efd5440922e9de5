#pragma once
// SinglePlot: one strip chart of the graph page. It paints what its ChartModel holds:
// the plot area with grid, traces and bars, the value scale, the title, the posted
// statistics, and optionally a time axis with a scrollbar. Scrolling asks the owner to
// redraw every chart of the page. Event-loop thread only.
#include <QPointer>
#include <QScrollBar>
#include <QWidget>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/getParams.h"
#include "gui/chartModel.h"

class QCheckBox;

namespace nimbrel {

// What a chart needs from the page that holds it.
class PlotOwner {
 public:
  // Redraws every chart of the page for the window [low, high] seconds.
  virtual void redraw(double low, double high) = 0;
  // Shows the data length in seconds in the page's span entry.
  virtual void updateTimescale(double timescale) = 0;

 protected:
  ~PlotOwner() = default;
};

class SinglePlot : public QWidget {
 public:
  // `params` is the plot record; the chart keeps its own copy, and the trace selector
  // writes its choice back into `visible` of the record passed here.
  SinglePlot(PlotOwner& parent, QWidget* root, const std::string& plotName, PlotParams& params);

  void plotData(long long nPoints, std::vector<std::vector<double>> points, const std::string& plotTitle,
                long long startPoint, bool resetHighLow, long long smoothing, std::vector<long long> nGood,
                std::optional<std::vector<double>> QODlist = std::nullopt);
  void redrawData(double low, double high, std::optional<std::vector<double>> QODlist = std::nullopt);
  // With a window (low, high) or with a span alone.
  void setTimeScale(std::optional<double> low, std::optional<double> high, std::optional<double> span = std::nullopt);
  void scrollPlot(const std::string& moveType, double offset, const std::string& units = "");
  void updateModelType();
  static double calc_dTicks(double secs) { return ChartModel::calc_dTicks(secs); }

  // A text the chart paints: the box it is drawn in and the part its glyphs cover (both
  // from its font's metrics), in the coordinates of the canvas it is painted on. `trace`
  // names the trace whose colour it takes, -1 for black.
  struct PaintedText {
    QString text;
    QFont font;
    QRect rect, ink;
    int trace;
  };
  // Scale labels, title and the shown statistics, on the outer canvas.
  std::vector<PaintedText> canvasTexts() const;
  // Time units and tick values, on the time-axis strip.
  std::vector<PaintedText> stripTexts() const;

  double endOfData = 0;
  const ChartModel& model() const { return model_; }
  const std::string& title() const { return title_; }
  QCheckBox* traceBox(int trace) const { return trace >= 0 && trace < 4 ? boxes_[trace] : nullptr; }
  QScrollBar* scrollbar() const { return scrollbar_; }
  QWidget* timeAxisStrip() const { return strip_; }
  // Milliseconds before the statistics are posted after a redraw (tests shorten it).
  int postDelayMs = 100;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  class Strip;
  void requestPost();
  void paintStrip(QWidget* strip);
  void setThumb();

  PlotOwner& owner_;
  PlotParams& record_;
  ChartModel model_;
  std::string title_;
  long long smoothing_ = 1, startPoint_ = 0;
  StatPoster poster_;
  std::array<QCheckBox*, 4> boxes_{};
  QPointer<QWidget> strip_;
  QPointer<QScrollBar> scrollbar_;
  bool settingThumb_ = false;
};

}  // namespace nimbrel
