/*
 * Draws one strip chart and, for a plot with a time axis, the strip with ticks and scrollbar below
 * it. plotData hands the traces to model_, redrawData sets the window there, places the thumb and
 * asks for a repaint, and the paint methods turn the model's coordinates into pixels. Scrolling
 * and span changes go to owner_.redraw instead of straight to this chart, so one scrollbar can
 * move several charts. Statistics follow later, through a timer and the throttle in poster_.
 */
#include "gui/plotter.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <cmath>

#include "gui/pageWidgets.h"

namespace nimbrel {
namespace {

constexpr int kThumbRange = 10000;

QString q(const std::string& s) { return QString::fromStdString(s); }

QFont arial(int size) {
  QFont f("arial");
  f.setPointSize(size);
  return f;
}

// A monotonic clock shared by every chart, for the posting throttle.
long long nowMs() {
  static QElapsedTimer clock = [] {
    QElapsedTimer c;
    c.start();
    return c;
  }();
  return clock.elapsed();
}

// The box of a text with its left (or right) edge at x and its vertical centre at y.
SinglePlot::PaintedText placedText(const QFont& font, float x, float y, const QString& text, bool rightAligned,
                                   int trace = -1) {
  const QFontMetrics fm(font);
  // The large rectangle leaves room for line breaks, so a title of two lines gets the height of
  // both.
  const QRect r = fm.boundingRect(QRect(0, 0, 2000, 2000), Qt::AlignLeft | Qt::AlignTop, text);
  // A right-aligned text 20 pixels wide with x = 80 starts at 60.
  const int left = rightAligned ? static_cast<int>(x) - r.width() : static_cast<int>(x);
  const QRect box(left, static_cast<int>(y) - r.height() / 2, r.width() + 1, r.height());
  // tightBoundingRect measures from the baseline, so the result is moved down by the ascent to lie
  // inside the box.
  return {text, font, box, fm.tightBoundingRect(text).translated(box.left(), box.top() + fm.ascent()), trace};
}

// A polyline as pixel columns: the points of one column reduce to their first and last
// point and their vertical extent, which paint the same pixels whatever their number.
// Everything left of the plot area counts as one column, and so does everything right.
struct Column {
  // first and last connect the column to its neighbours; lo and hi hold its smallest and largest
  // y.
  QPointF first, last;
  float lo, hi;
  bool onScreen;
};

void columnsOf(const std::vector<ChartModel::Point>& in, float right, std::vector<Column>& out) {
  out.clear();
  // Points left of 0 share the key -1 and points past the edge share right + 1. With right = 102,
  // the x values -5, -3, 10, 10, 200 give three columns.
  auto column = [right](float x) { return x < 0 ? -1.0f : x > right ? right + 1 : x; };
  size_t i = 0;
  while (i < in.size()) {
    const float x = column(in[i].x);
    Column c{QPointF(in[i].x, in[i].y), QPointF(in[i].x, in[i].y), in[i].y, in[i].y, x >= 0 && x <= right};
    size_t j = i;
    // Merges neighbours in the input only, so the points must come in order of x.
    while (j + 1 < in.size() && column(in[j + 1].x) == x) {
      ++j;
      c.lo = std::min(c.lo, in[j].y);
      c.hi = std::max(c.hi, in[j].y);
    }
    c.last = QPointF(in[j].x, in[j].y);
    out.push_back(c);
    i = j + 1;
  }
}

}  // namespace

// Passes its paint event to the chart, which holds the data. plot_ is a reference, so the chart
// must exist whenever the strip is painted.
class SinglePlot::Strip : public QWidget {
 public:
  Strip(SinglePlot& plot, QWidget* parent) : QWidget(parent), plot_(plot) {}

 protected:
  void paintEvent(QPaintEvent*) override { plot_.paintStrip(this); }

 private:
  SinglePlot& plot_;
};

// The Qt parent is root, while the argument named parent is the owner that gets the callbacks.
// owner_ and record_ are references and must outlive the chart.
SinglePlot::SinglePlot(PlotOwner& parent, QWidget* root, const std::string& plotName, PlotParams& params)
    : QWidget(root), owner_(parent), record_(params), model_(params, plotName) {
  // The head-set-only choice lasts for the run: it is written into the record.
  record_.visible = model_.params().visible;
  setObjectName(q(plotName) + ".plot");
  const PlotParams& p = model_.params();
  setFixedSize(model_.W() + 1, model_.H() + 1);
  move(static_cast<int>(p.plotPosX), static_cast<int>(p.plotPosY));
  // Qt no longer clears the background, so paintEvent has to fill the whole widget itself.
  setAttribute(Qt::WA_OpaquePaintEvent);

  if (!model_.isQOD()) {
    const int x = static_cast<int>(p.plotPosX) + model_.W() + 10;
    int y = static_cast<int>(p.plotPosY) + 7;
    const QFont f = arial(8);
    const char* texts[6] = {"Headset only", "MVNPDF", "Linearization", "Headset/CHU", "MVNPDF", "Linearization"};
    // -1 marks a heading; the other numbers are the trace a box controls.
    const int traceOf[6] = {-1, 0, 1, -1, 2, 3};
    for (int k = 0; k < 6; ++k, y += 18) {
      const int t = traceOf[k];
      if (t < 0) {
        plainLabel(root, plotName + ".selectorLabel" + std::to_string(k), texts[k], f, x, y);
        continue;
      }
      auto* box = new QCheckBox(q(texts[k]), root);
      box->setObjectName(q(plotName) + ".trace" + QString::number(t));
      box->setFont(f);
      const std::string colour = static_cast<size_t>(t) < p.plotLineColor.size() ? p.plotLineColor[t] : "black";
      box->setStyleSheet("QCheckBox { color: " + namedColor(colour).name() + "; }");
      // A trace without an entry in visible counts as shown, and updateModelType fills missing
      // entries the same way.
      box->setChecked(static_cast<size_t>(t) < p.visible.size() ? p.visible[t] != 0 : true);
      box->adjustSize();
      box->move(x, y);
      connect(box, &QCheckBox::toggled, this, [this] { updateModelType(); });
      boxes_[t] = box;
    }
  }

  if (p.timeAxis) {
    strip_ = new Strip(*this, root);
    strip_->setObjectName(q(plotName) + ".timeAxis");
    strip_->setFixedSize(model_.W(), static_cast<int>(std::max<long long>(p.scaleBarHeight, 1)));
    strip_->move(static_cast<int>(p.plotPosX), static_cast<int>(p.plotPosY) + model_.H() + 2);
    scrollbar_ = new QScrollBar(Qt::Horizontal, strip_);
    scrollbar_->setObjectName(q(plotName) + ".scrollbar");
    scrollbar_->setFixedSize(model_.w(), 15);
    scrollbar_->move(84, 35);
    scrollbar_->setTracking(false);  // a drag reports when released
    scrollbar_->setRange(0, 0);
    scrollbar_->setPageStep(kThumbRange);
    connect(scrollbar_, &QScrollBar::valueChanged, this, [this](int value) {
      // Skips changes that setThumb or a pending step makes; they are not a new request to scroll.
      if (settingThumb_) return;
      scrollPlot("moveto", static_cast<double>(value) / kThumbRange);
    });
    connect(scrollbar_, &QScrollBar::actionTriggered, this, [this](int action) {
      const char* units = nullptr;
      double offset = 0;
      switch (action) {
        case QAbstractSlider::SliderSingleStepAdd: offset = 1, units = "units"; break;
        case QAbstractSlider::SliderSingleStepSub: offset = -1, units = "units"; break;
        case QAbstractSlider::SliderPageStepAdd: offset = 1, units = "pages"; break;
        case QAbstractSlider::SliderPageStepSub: offset = -1, units = "pages"; break;
        // Other actions, such as a drag, arrive through valueChanged.
        default: return;
      }
      // The bar moves its own thumb after this signal; the chart sets it afterwards.
      settingThumb_ = true;
      const std::string u = units;
      // Runs once the event loop is reached again, after the bar has made its own move. Until then
      // valueChanged is ignored, so one click scrolls the chart once. The units are captured as a
      // string of their own.
      QTimer::singleShot(0, this, [this, offset, u] {
        settingThumb_ = false;
        scrollPlot("scroll", offset, u);
      });
    });
  }
}

void SinglePlot::plotData(long long nPoints, std::vector<std::vector<double>> points, const std::string& plotTitle,
                          long long startPoint, bool resetHighLow, long long smoothing, std::vector<long long> nGood,
                          std::optional<std::vector<double>> QODlist) {
  // Traces longer than nPoints are cut, with a negative count taken as 0; shorter ones stay as
  // they are.
  for (auto& tr : points)
    if (static_cast<long long>(tr.size()) > nPoints) tr.resize(static_cast<size_t>(std::max(0LL, nPoints)));
  model_.setData(std::move(points), std::move(nGood), QODlist);
  smoothing_ = smoothing;
  startPoint_ = startPoint;
  title_ = plotTitle;
  double low = model_.low(), high = model_.high();
  if (resetHighLow) {
    low = 0;
    // 1000 points at a sampleFreq of 10 with smoothing 10 give 1008 / 10 = 100.8, rounded up to
    // 101.
    high = std::ceil(static_cast<double>(nPoints + smoothing - 2) / model_.params().sampleFreq);
    // No points with smoothing 1 make the sum -1, which would end the window before it starts.
    if (high < 0) high = 0;
    endOfData = high;
    owner_.updateTimescale(high);
  }
  redrawData(low, high);
}

void SinglePlot::redrawData(double low, double high, std::optional<std::vector<double>> QODlist) {
  if (QODlist) model_.setQuality(std::move(*QODlist));
  // Must come before setThumb, which reads the thumb position the model works out for the new
  // window.
  model_.redraw(low, high);
  setThumb();
  update();
  if (strip_) strip_->update();
  // The statistics wait for postDelayMs after a redraw. The timer is tied to this chart, so it
  // does not fire once the chart is gone.
  QTimer::singleShot(postDelayMs, this, [this] { requestPost(); });
}

void SinglePlot::setThumb() {
  if (!scrollbar_) return;
  const auto [a, b] = model_.thumb();
  // A thumb from 0.25 to 0.75 gives a page of 5000, a range of 0 to 5000, a single step of 1000
  // and the value 2500. The lower limit of 1 keeps a thumb for a very short window.
  const int page = std::clamp(static_cast<int>(std::lround((b - a) * kThumbRange)), 1, kThumbRange);
  // The calls below can emit valueChanged; without the flag that would scroll the charts and lead
  // back here.
  settingThumb_ = true;
  scrollbar_->setRange(0, kThumbRange - page);
  scrollbar_->setPageStep(page);
  scrollbar_->setSingleStep(std::max(1, page / 5));
  scrollbar_->setValue(std::clamp(static_cast<int>(std::lround(a * kThumbRange)), 0, kThumbRange - page));
  settingThumb_ = false;
}

void SinglePlot::requestPost() {
  switch (poster_.request(nowMs())) {
    case StatPoster::Action::Post:
      model_.postStats();
      update();
      break;
    case StatPoster::Action::RetryLater:
      // The throttle asked for a later try, so the same request is made again after kRetryMs.
      QTimer::singleShot(StatPoster::kRetryMs, this, [this] { requestPost(); });
      break;
    case StatPoster::Action::Nothing:
      break;
  }
}

// A given low wins over span; with neither, nothing happens. The new window goes to the owner,
// which calls redrawData in turn.
void SinglePlot::setTimeScale(std::optional<double> low, std::optional<double> high, std::optional<double> span) {
  if (low) {
    owner_.redraw(std::max(0.0, *low), high ? *high : *low + model_.secs());
    return;
  }
  if (!span) return;
  const auto [l, h] = model_.spanWindow(*span, endOfData);
  owner_.redraw(l, h);
}

void SinglePlot::scrollPlot(const std::string& moveType, double offset, const std::string& units) {
  // For "moveto" the offset is a fraction of the bar; for "scroll" it counts steps of the given
  // units.
  const auto [low, high] = model_.scrollWindow(moveType, offset, units);
  setTimeScale(low, high);
}

void SinglePlot::updateModelType() {
  std::vector<long long>& visible = record_.visible;
  for (int t = 0; t < 4; ++t) {
    // A QOD chart has no boxes, so its traces are passed over here.
    if (!boxes_[t]) continue;
    const bool on = boxes_[t]->isChecked();
    if (visible.size() <= static_cast<size_t>(t)) visible.resize(static_cast<size_t>(t) + 1, 1);
    // Only traces whose box differs from the record are switched in the model.
    if ((visible[t] != 0) == on) continue;
    model_.setTraceShown(static_cast<size_t>(t), on);
    visible[t] = on ? 1 : 0;
  }
  model_.setVisible(visible);
  update();
}

void SinglePlot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const PlotParams& pp = model_.params();
  const int W = model_.W(), H = model_.H(), w = model_.w(), h = model_.h();
  // Covers the whole widget first, as WA_OpaquePaintEvent demands.
  p.fillRect(rect(), Qt::white);
  p.setPen(QPen(Qt::black, 1));
  p.drawRect(2, 2, W - 2, H - 2);

  auto colour = [&](size_t t) { return namedColor(t < pp.plotLineColor.size() ? pp.plotLineColor[t] : "black"); };

  // Plot area.
  p.save();
  // From here to restore(), coordinates count from the corner of the plot area, as the model's
  // lines and bars do, and the clip keeps them off the scale and the title.
  p.translate(model_.areaLeft(), model_.areaTop());
  p.setClipRect(0, 0, w + 2, h);
  p.fillRect(0, 0, w + 2, h, namedColor(pp.plotBackgroundColor));
  p.setPen(QPen(namedColor(pp.gridlineColor), 1));
  for (const auto& l : model_.grid()) p.drawLine(QLineF(l.x1, l.y1, l.x2, l.y2));
  const auto& traces = model_.traces();
  for (size_t t = 0; t < traces.size(); ++t) {
    const auto& ti = traces[t];
    const QColor c = colour(t);
    // Bars on whole pixels, only their visible part, bars of one kind that touch merged:
    // aligned solid fills are the raster engine's fast path.
    for (size_t i = 0; i < ti.bars.size();) {
      const auto& b = ti.bars[i];
      // Rounds outwards and keeps at least one pixel: a bar from 10.2 to 10.6 covers 10 to 11.
      int x0 = static_cast<int>(std::floor(b.x0)), x1 = std::max(x0 + 1, static_cast<int>(std::ceil(b.x1)));
      size_t j = i + 1;
      // Bars from 10.2 to 12.4 and from 12.9 to 15.0 become one from 10 to 15. This looks at
      // following bars only, so they must come in order of x.
      while (j < ti.bars.size() && ti.bars[j].kind == b.kind && std::floor(ti.bars[j].x0) <= static_cast<float>(x1)) {
        x1 = std::max(x1, static_cast<int>(std::ceil(ti.bars[j].x1)));
        ++j;
      }
      i = j;
      const bool red = b.kind == ChartModel::BarKind::LowQuality;
      // Low-quality bars follow redShown and the other kinds follow shown, so the two can be
      // hidden separately.
      if (red ? !ti.redShown : !ti.shown) continue;
      if (x1 < 0 || x0 > w + 2) continue;
      const QColor fill = red ? QColor(Qt::red) : c;
      const QColor outline = red ? QColor(Qt::red) : b.kind == ChartModel::BarKind::High ? QColor(Qt::yellow) : c;
      const QRect r(x0, 0, x1 - x0, h);
      if (r.width() <= 2) {
        p.fillRect(r, outline);  // narrower than its outline: only the outline shows
      } else {
        p.fillRect(r, outline);
        // Leaves one pixel of outline at the left and right; a High bar therefore has yellow edges
        // around the trace's colour.
        p.fillRect(r.adjusted(1, 0, -1, 0), fill);
      }
    }
  }
  p.setBrush(Qt::NoBrush);
  // Segments one by one (a stroked polyline with joins costs far more), and each
  // column's vertical extent as a filled strip of the line's width.
  std::vector<Column> cols;
  std::vector<QLineF> lines;
  for (size_t t = 0; t < traces.size(); ++t) {
    if (!traces[t].shown) continue;
    columnsOf(traces[t].line, static_cast<float>(w + 2), cols);
    const qreal width = static_cast<qreal>(std::max<long long>(pp.plotLineThickness, 1));
    const QColor c = colour(t);
    lines.clear();
    for (size_t i = 0; i < cols.size(); ++i) {
      // Joins the last point of one column to the first of the next, also across the edge of the
      // area, where the clip cuts the line.
      if (i > 0) lines.emplace_back(cols[i - 1].last, cols[i].first);
      // A column with a single y value needs no strip, because the joining segments already pass
      // through it.
      if (cols[i].onScreen && cols[i].hi > cols[i].lo)
        p.fillRect(QRectF(cols[i].first.x() - width / 2, double(cols[i].lo) - width / 2, width, double(cols[i].hi - cols[i].lo) + width),
                   c);
    }
    QPen pen(c, width);
    // A flat cap ends the segment at its end point instead of half a line width beyond it.
    pen.setCapStyle(Qt::FlatCap);
    p.setPen(pen);
    p.drawLines(lines.data(), static_cast<int>(lines.size()));
  }
  p.setPen(QPen(Qt::black, 1));
  p.drawLine(1, 0, 1, h);
  // Drops the shift and the clip, because the scale and texts use the coordinates of the whole
  // widget.
  p.restore();

  // Scale, title and statistics on the outer canvas.
  p.setPen(QPen(Qt::black, 2));
  for (const auto& l : model_.scaleTicks()) p.drawLine(QLineF(l.x1, l.y1, l.x2, l.y2));
  for (const PaintedText& t : canvasTexts()) {
    // Trace -1 marks a text that belongs to no trace and is drawn in black; statistics take their
    // trace's colour.
    p.setPen(t.trace < 0 ? QColor(Qt::black) : colour(static_cast<size_t>(t.trace)));
    p.setFont(t.font);
    p.drawText(t.rect, Qt::AlignLeft | Qt::AlignTop, t.text);
  }
}

std::vector<SinglePlot::PaintedText> SinglePlot::canvasTexts() const {
  std::vector<PaintedText> out;
  const QFont small = arial(8), normal = arial(10);
  for (const auto& l : model_.scaleLabels()) out.push_back(placedText(small, l.x, l.y, q(l.text), true));
  out.push_back(placedText(normal, 6, static_cast<float>(model_.H() / 3), q(title_), false));
  const auto& traces = model_.traces();
  const auto& stats = model_.postedStats();
  for (size_t t = 0; t < stats.size(); ++t) {
    if (t < traces.size() && !traces[t].shown) continue;
    // The row depends on the trace's index, so hiding one leaves a gap instead of moving the
    // others. A height of 150 puts the rows at 75, 88, 101 and 114.
    const auto y = static_cast<float>(static_cast<int>(model_.H() / 2.0 + 13.0 * static_cast<double>(t)));
    out.push_back(placedText(normal, 11, y, q(stats[t]), false, static_cast<int>(t)));
  }
  return out;
}

std::vector<SinglePlot::PaintedText> SinglePlot::stripTexts() const {
  std::vector<PaintedText> out;
  const QFont f = arial(10);
  const QFontMetrics fm(f);
  const QString units = q(model_.params().timeUnits);
  // Half the text's width is taken off to centre the units on x = 40: a width of 30 starts at 25.
  out.push_back(placedText(f, 40.0f - static_cast<float>(fm.horizontalAdvance(units)) / 2, 10, units, false));
  for (const auto& t : model_.timeTicks()) {
    const QString s = QString::number(t.value);
    // Centres the number under its tick in the same way.
    out.push_back(placedText(f, t.x - static_cast<float>(fm.horizontalAdvance(s)) / 2, 22, s, false));
  }
  return out;
}

void SinglePlot::paintStrip(QWidget* strip) {
  QPainter p(strip);
  p.fillRect(strip->rect(), Qt::white);
  p.setPen(QPen(Qt::black, 2));
  // Ticks end at 12, above the numbers centred on y = 22.
  for (const auto& t : model_.timeTicks()) p.drawLine(QLineF(t.x, 0, t.x, 12));
  p.setPen(Qt::black);
  for (const PaintedText& t : stripTexts()) {
    p.setFont(t.font);
    p.drawText(t.rect, Qt::AlignLeft | Qt::AlignTop, t.text);
  }
}

}  // namespace nimbrel
