#pragma once
// What one strip chart draws, computed without any widget: geometry and value scale,
// scale labels, tick spacing, grid, the traces as polylines with their bridges, the
// marker and low-quality bars, the per-trace statistics and the window arithmetic of
// scrolling. SinglePlot paints what this holds. Coordinates are pixels; x and y of the
// traces, bars and grid are in the plot area, those of labels on the outer canvas.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "config/getParams.h"

namespace nimbrel {

class ChartModel {
 public:
  // Magnitudes from here on are markers, not results; below kGoodQuality an epoch is
  // of low quality.
  static constexpr double kMarker = 8000.0;
  static constexpr double kGoodQuality = 0.5;

  struct Point {
    float x, y;
  };
  struct Line {
    float x1, y1, x2, y2;
  };
  enum class BarKind { High, Low, LowQuality };  // yellow outline, trace colour, red
  struct Bar {
    float x0, x1;  // y always spans kBarTop..kBarBottom
    BarKind kind;
  };
  static constexpr float kBarTop = -5.0f, kBarBottom = 300.0f;

  // What one trace has drawn.
  struct TraceItems {
    // One polyline (every segment joins the last point drawn), reduced to at most four
    // points per pixel column: first, lowest, highest, last.
    std::vector<Point> line;
    std::vector<Bar> bars;    // marker bars, then low-quality bars
    bool shown = true;        // segments, marker bars and statistic text
    bool redShown = true;     // this trace's copy of the low-quality bars
    std::string stat;         // statistic text of the last redraw
    long long counted = 0;    // points that entered the statistic
  };
  struct Tick {
    float x;  // on the time-axis strip
    long long value;
  };
  struct Label {
    float x, y;  // anchor: right edge (scale labels), vertical centre
    std::string text;
  };

  ChartModel(const PlotParams& params, std::string plotName);

  // Tick spacing for a window of `secs` seconds, and the ticks of [low, high].
  static double calc_dTicks(double secs);
  static std::vector<double> ticks(double low, double high);
  // The three scale label texts in the order low, mid, high.
  static std::array<std::string, 3> scaleLabelTexts(double low, double mid, double high, const std::string& unitText);

  // ---- geometry (set once) ----
  const PlotParams& params() const { return p_; }
  const std::string& plotName() const { return name_; }
  bool isQOD() const { return name_ == "QOD"; }
  int W() const { return W_; }
  int H() const { return H_; }
  int w() const { return w_; }
  int h() const { return h_; }
  int areaLeft() const { return areaLeft_; }  // plot area's top-left on the outer canvas
  int areaTop() const { return areaTop_; }
  int zp() const { return zp_; }
  double scaleFactor() const { return scaleFactor_; }
  double scaleOffset() const { return scaleOffset_; }
  float yOf(double v) const { return static_cast<float>(v * scaleFactor_ + scaleOffset_); }
  const std::array<Line, 3>& scaleTicks() const { return scaleTicks_; }
  const std::array<Label, 3>& scaleLabels() const { return scaleLabels_; }  // low, mid, high

  // ---- data ----
  // Replaces the data (values are kept whatever their count, so an empty chart never
  // shows an earlier recording); `qod` replaces the stored quality list when given.
  void setData(std::vector<std::vector<double>> points, std::vector<long long> nGood,
               const std::optional<std::vector<double>>& qod);
  void setQuality(std::vector<double> qod) { qod_ = std::move(qod); }
  // The trace selector's choice: shows or hides a trace's items from now on.
  void setTraceShown(size_t trace, bool on);
  void setVisible(std::vector<long long> visible) { p_.visible = std::move(visible); }
  long long nPoints() const { return nPoints_; }
  size_t nTraces() const { return points_.size(); }
  double totalSecs() const;

  // Recomputes everything drawn for the window [low, high] seconds.
  void redraw(double low, double high);
  double low() const { return low_; }
  double high() const { return high_; }
  double secs() const { return high_ - low_; }
  const std::vector<Line>& grid() const { return grid_; }
  const std::vector<Tick>& timeTicks() const { return timeTicks_; }
  std::pair<double, double> thumb() const { return thumb_; }
  const std::vector<TraceItems>& traces() const { return traces_; }
  std::vector<TraceItems>& traces() { return traces_; }

  // Statistic texts as last posted: one per trace of the data at the posting.
  const std::vector<std::string>& postedStats() const { return posted_; }
  void postStats();

  // ---- window arithmetic (seconds) ----
  // The window a scrollbar command asks for ("moveto" or "scroll"; units "pages" or not).
  std::pair<double, double> scrollWindow(const std::string& moveType, double offset, const std::string& units) const;
  // The window for a span alone, within `endOfData`.
  std::pair<double, double> spanWindow(double span, double endOfData) const;

 private:
  void drawTraces();

  PlotParams p_;
  std::string name_;
  int W_ = 0, H_ = 0, w_ = 0, h_ = 0, areaLeft_ = 0, areaTop_ = 0, zp_ = 0;
  double scaleFactor_ = 0, scaleOffset_ = 0;
  std::array<Line, 3> scaleTicks_{};
  std::array<Label, 3> scaleLabels_{};

  std::vector<std::vector<double>> points_;
  std::vector<long long> nGood_;
  std::vector<double> qod_;
  long long nPoints_ = 0;

  double low_ = 0, high_ = 0;
  std::vector<Line> grid_;
  std::vector<Tick> timeTicks_;
  std::pair<double, double> thumb_{0.0, 1.0};
  std::vector<TraceItems> traces_;
  std::vector<float> xs_;  // point positions of the current window
  std::vector<double> quality_;
  std::vector<Bar> red_;
  std::vector<std::string> posted_;
};

// The deferral rule for posting statistics: at most one posting a second; a request
// inside that second is retried once, 1.2 s later.
class StatPoster {
 public:
  enum class Action { Post, RetryLater, Nothing };
  static constexpr long long kMinGapMs = 1000, kRetryMs = 1200;
  Action request(long long nowMs);
  bool pending() const { return pending_; }

 private:
  std::optional<long long> last_;
  bool pending_ = false;
};

}  // namespace nimbrel
