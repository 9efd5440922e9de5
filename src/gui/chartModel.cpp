/*
 * Turns recorded traces into the pixel shapes of one strip chart. The constructor checks the
 * settings and fixes geometry and value scale; setData then replaces the values but draws nothing.
 * redraw takes a time window, rebuilds grid, ticks and point positions, and hands over to
 * drawTraces for polylines, bars and statistics, so it has to follow each change of data.
 * scrollWindow and spanWindow only work out a window, which the caller passes to redraw.
 * StatPoster separately limits how often statistics are posted.
 */
#include "gui/chartModel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "config/numtext.h"

namespace nimbrel {
namespace {

struct Prefix {
  const char* letter;
  double unit;
};

// The prefix for one label; nullopt below 1e-6 (the caller keeps the one before).
std::optional<Prefix> prefixFor(double v) {
  const double m = std::fabs(v);
  if (m >= 1e6) return Prefix{"M", 1e6};
  if (m >= 1000) return Prefix{"k", 1000};
  // Values from 0.1 up stay without a prefix, so 0.5 reads "0.5" and 0.05 reads "50.0 m". Zero is
  // named here because it would otherwise fall through to nullopt.
  if (m >= 0.1 || v == 0) return Prefix{"", 1};
  if (m >= 0.001) return Prefix{"m", 0.001};
  if (m >= 1e-6) return Prefix{"u", 1e-6};
  return std::nullopt;
}

// Up to 12 significant digits, always with a decimal point ("1.0", "0.5").
std::string labelNumber(double v) {
  std::string s = formatG(v, 12);
  // A text with one of these letters is an exponent, nan or inf and takes no ".0": "3" becomes
  // "3.0", "1e+12" stays.
  if (s.find_first_of(".eninf") == std::string::npos) s += ".0";
  return s;
}

long long dimension(const std::vector<long long>& v, size_t i, const char* key) {
  if (v.size() < 2) throw std::runtime_error(std::string("plot setting ") + key + " needs two numbers");
  if (v[i] < 1 || v[i] > 100000) throw std::runtime_error(std::string("plot setting ") + key + " is out of range");
  return v[i];
}

// Builds a trace's polyline reduced to pixel columns: the points falling in one column
// keep the first, the lowest, the highest and the last, which paint the same pixels.
// Everything left of the plot area is one column, and so is everything right of it.
class ColumnAppender {
 public:
  ColumnAppender(std::vector<ChartModel::Point>& out, float right) : out_(out), right_(right) {}
  // The last column is still held back when the points end, so the output is complete only once
  // the appender is destroyed.
  ~ColumnAppender() { flush(); }
  void add(float x, float y) {
    // Exact comparison of floats works here because redraw truncates positions to whole pixels.
    const float key = x < 0 ? -1.0f : x > right_ ? right_ + 1 : x;
    if (n_ > 0 && key == key_) {
      if (y < lo_.y) lo_ = {x, y};
      if (y > hi_.y) hi_ = {x, y};
      last_ = {x, y};
      ++n_;
      return;
    }
    flush();
    key_ = key;
    first_ = last_ = lo_ = hi_ = {x, y};
    n_ = 1;
  }

 private:
  void flush() {
    if (n_ == 0) return;
    out_.push_back(first_);
    if (n_ > 1) {
      out_.push_back(lo_);
      out_.push_back(hi_);
      out_.push_back(last_);
    }
    n_ = 0;
  }
  std::vector<ChartModel::Point>& out_;
  float right_, key_ = 0;
  ChartModel::Point first_{}, last_{}, lo_{}, hi_{};
  long long n_ = 0;
};

}  // namespace

// Picks a spacing of 1, 2, 5 or 10 times a power of ten. For 300 s, e is 2 and d is ceil(3) = 3,
// which rises to 5, so ticks are 50 s apart. Up to 10 s the spacing is 1 s, and a zero, negative
// or NaN length also gives 1.
double ChartModel::calc_dTicks(double secs) {
  if (!(secs > 0)) return 1;
  double e = std::trunc(std::log10(secs));
  if (e <= 0) e = 1;
  double d = std::ceil(secs / std::pow(10.0, e));
  if (d < 2)
    d = 1;
  else if (d == 2)
    d = 2;
  else if (d <= 5)
    d = 5;
  else
    d = 10;
  return d * std::pow(10.0, e - 1);
}

std::vector<double> ChartModel::ticks(double low, double high) {
  std::vector<double> out;
  const double sp = calc_dTicks(high - low);
  if (!std::isfinite(low) || !std::isfinite(high)) return out;
  // Multiplying a counter keeps rounding errors from adding up from tick to tick. The finite check
  // above matters because the loop ends only when t passes high.
  for (double k = std::ceil(low / sp);; ++k) {
    const double t = k * sp;
    if (t > high) break;
    out.push_back(t);
  }
  return out;
}

std::array<std::string, 3> ChartModel::scaleLabelTexts(double low, double mid, double high,
                                                       const std::string& unitText) {
  std::array<std::string, 3> out;
  const double values[3] = {low, mid, high};
  // A tiny value borrows the prefix of the label before it. If the low label itself is tiny this
  // start value serves: 5e-7 reads "500.0 n".
  Prefix prev{"n", 1e-9};
  for (int i = 0; i < 3; ++i) {
    if (auto p = prefixFor(values[i])) prev = *p;
    out[i] = labelNumber(values[i] / prev.unit) + " " + prev.letter + unitText;
  }
  return out;
}

ChartModel::ChartModel(const PlotParams& params, std::string plotName) : p_(params), name_(std::move(plotName)) {
  if (!(p_.sampleFreq > 0) || !std::isfinite(p_.sampleFreq))
    throw std::runtime_error("plot " + name_ + ": sampleFreq must be a positive number");
  W_ = static_cast<int>(dimension(p_.plotCanvasSize, 0, "plotCanvasSize"));
  H_ = static_cast<int>(dimension(p_.plotCanvasSize, 1, "plotCanvasSize"));
  w_ = static_cast<int>(dimension(p_.plotSize, 0, "plotSize"));
  h_ = static_cast<int>(dimension(p_.plotSize, 1, "plotSize"));
  // Applies to the settings given here; a later setVisible replaces the list as it stands.
  if (p_.headonly && p_.visible.size() >= 4) p_.visible[2] = p_.visible[3] = 0;

  // The plot area (w+2 by h) is centred on (int(W - w/2 - 27), int(H/2 + 2)).
  const int cx = static_cast<int>(W_ - w_ / 2.0 - 27), cy = static_cast<int>(H_ / 2.0 + 2);
  areaLeft_ = cx - (w_ + 2) / 2;
  areaTop_ = cy - h_ / 2;
  zp_ = W_ - w_ - 29;

  const double mid = p_.vOffset * p_.scUnits;
  const double half = p_.fullScaleVoltage * p_.scUnits;
  // Full scale keeps a margin of 3 % to the edge of the plot.
  const double F = half * 1.03;
  if (!(F != 0) || !std::isfinite(F)) throw std::runtime_error("plot " + name_ + ": fullScaleVoltage gives no scale");
  // Negative because pixels grow downwards. With h 206, full scale 100, scUnits 1 and no offset, F
  // is 103, the factor -1 and the offset 105, so yOf gives 5 for 100 and 205 for -100.
  scaleFactor_ = h_ / (-2.0 * F);
  scaleOffset_ = (h_ / 2.0 + 2) - mid * scaleFactor_;

  const double dY = h_ / (2 * 1.03);
  const double M = static_cast<int>(H_ / 2.0 + 2);
  const float x1 = static_cast<float>(zp_ - 8), x2 = static_cast<float>(zp_ - 2);
  scaleTicks_ = {Line{x1, float(M + dY), x2, float(M + dY)}, Line{x1, float(M), x2, float(M)},
                 Line{x1, float(M - dY - 2), x2, float(M - dY - 2)}};
  const auto texts = scaleLabelTexts(mid - half, mid, mid + half, p_.unitText);
  scaleLabels_ = {Label{x1, float(M + dY - 1), texts[0]}, Label{x1, float(M), texts[1]},
                  Label{x1, float(M - dY - 2), texts[2]}};
}

void ChartModel::setData(std::vector<std::vector<double>> points, std::vector<long long> nGood,
                         const std::optional<std::vector<double>>& qod) {
  // Without a new list the stored qualities stay in force for the new data.
  if (qod) qod_ = *qod;
  points_ = std::move(points);
  nGood_ = std::move(nGood);
  nPoints_ = 0;
  for (const auto& tr : points_) nPoints_ = std::max<long long>(nPoints_, static_cast<long long>(tr.size()));
  // drawTraces reads nPoints_ values of each trace through a bare pointer, so a shorter trace
  // would be read past its end.
  for (auto& tr : points_) tr.resize(static_cast<size_t>(nPoints_), 0.0);  // traces of one chart are equally long
}

// Lasts until the next redraw, which sets the flags from the visible list again; a lasting choice
// needs setVisible too. An unknown trace is ignored.
void ChartModel::setTraceShown(size_t trace, bool on) {
  if (trace >= traces_.size()) return;
  traces_[trace].shown = on;
  traces_[trace].redShown = on;
}

// The span runs from the first point to the last, rounded up: 10 points at 4 Hz give 9 / 4 = 2.25,
// so 3 s.
double ChartModel::totalSecs() const {
  return nPoints_ < 2 ? 0.0 : std::ceil((nPoints_ - 1) / p_.sampleFreq);
}

void ChartModel::redraw(double low, double high) {
  low_ = low;
  high_ = high;
  // A zero-length window (a single epoch) is drawn as one second.
  const double secs = high > low ? high - low : 1.0;
  grid_.clear();
  timeTicks_.clear();

  const float wf = static_cast<float>(w_), hf = static_cast<float>(h_);
  auto hLine = [&](double y) { grid_.push_back(Line{0.0f, float(y), wf + 5, float(y)}); };
  auto vLine = [&](double x) { grid_.push_back(Line{float(x), 0.0f, float(x), hf + 5}); };
  hLine(h_ / 2 + 2);
  // This is where the value 1 lies, moved up 2 pixels; the next line marks the value 0.
  hLine(scaleFactor_ - 2 + scaleOffset_);
  hLine(scaleOffset_);
  vLine(2);
  vLine(w_ + 2);
  for (double t : ticks(low, high)) {
    const double x = (t - low) * w_ / secs;
    vLine(x + 2);
    if (p_.timeAxis) timeTicks_.push_back(Tick{float(x + zp_ + 2), std::llround(t)});
  }
  const double total = totalSecs();
  thumb_ = total > 0 ? std::make_pair(low / total, high / total) : std::make_pair(0.0, 1.0);

  // Trace items are rebuilt; their visibility comes from `visible` each time.
  traces_.resize(points_.size());
  for (size_t t = 0; t < traces_.size(); ++t) {
    TraceItems& ti = traces_[t];
    ti.line.clear();
    ti.bars.clear();
    ti.counted = 0;
    ti.shown = t < p_.visible.size() ? p_.visible[t] != 0 : true;
    ti.redShown = true;
    ti.stat = t % 2 == 0 ? "0.0%" : "0.0000";
  }
  // A single point has no neighbour to take a spacing from, and halfWidth would index before the
  // start. The grid and the emptied traces stand.
  if (nPoints_ < 2) return;

  // Pixels from one point to the next: w 600, 0.25 Hz and a 1200 s window give 600 / 300 = 2. With
  // low at 400 s, first is 100, and point 100 lands on x = 2.
  const double dt = w_ / (p_.sampleFreq * secs);
  const double first = low * p_.sampleFreq;
  xs_.resize(static_cast<size_t>(nPoints_));
  for (long long i = 0; i < nPoints_; ++i)
    xs_[static_cast<size_t>(i)] = std::trunc(static_cast<float>((static_cast<double>(i) - first) * dt + 2));
  drawTraces();
}

void ChartModel::drawTraces() {
  const size_t n = static_cast<size_t>(nPoints_);
  const bool qodChart = isQOD();
  // One quality per point: 1 on the quality chart and where the list runs short.
  quality_.assign(n, 1.0);
  if (!qodChart) std::copy_n(qod_.begin(), std::min(n, qod_.size()), quality_.begin());
  const double* qual = quality_.data();
  const float* xs = xs_.data();
  // Bars reach halfway to the next point; the last point has none and takes the gap before it.
  auto halfWidth = [&](size_t k) { return k + 1 < n ? (xs[k + 1] - xs[k]) / 2 : (xs[n - 1] - xs[n - 2]) / 2; };
  const float right = static_cast<float>(w_ + 2);

  for (size_t t = 0; t < points_.size(); ++t) {
    const double* v = points_[t].data();
    TraceItems& ti = traces_[t];
    red_.clear();
    double sum = 0;
    long long above = 0, counted = 0;
    auto count = [&](double value) {
      sum += value;
      above += value > 0.5;
      ++counted;
    };
    {
      // The inner block destroys the appender, and so flushes its last column, before the trace is
      // finished.
      ColumnAppender line(ti.line, right);
      for (size_t k = 0; k < n; ++k) {
        const double vk = v[k], q = qual[k];
        if (!qodChart) {
          if (vk > kMarker || vk < -kMarker) {
            const float b = halfWidth(k);
            ti.bars.push_back(Bar{xs[k] - b, xs[k] + b, vk > kMarker ? BarKind::High : BarKind::Low});
          }
          if (q < kGoodQuality) {
            const float b = halfWidth(k);
            red_.push_back(Bar{xs[k] - b, xs[k] + b, BarKind::LowQuality});
          }
        }
        if (k == 0) {
          // A first marker below the scale is drawn at 0.5.
          if (std::fabs(vk) < kMarker && q >= kGoodQuality) count(vk);
          // The first point is added whatever its value, so bridging has a point to start from.
          line.add(xs[0], yOf(vk < -kMarker ? 0.5 : vk));
        } else if (q < kGoodQuality) {
          // Low quality points are drawn, even markers, but stay out of the statistic.
          line.add(xs[k], yOf(vk));
        } else if (vk < -kMarker) {
          // bridged: the next segment starts from the last point drawn
        } else {
          // A high marker is drawn as well and runs off the scale, but is not counted.
          line.add(xs[k], yOf(vk));
          if (std::fabs(vk) < kMarker) count(vk);
        }
      }
    }
    // Red bars are gathered apart and appended last, which keeps them behind the marker bars in
    // the list.
    ti.bars.insert(ti.bars.end(), red_.begin(), red_.end());
    ti.counted = counted;
    const long long good = t < nGood_.size() ? nGood_[t] : 0;
    // The divisor is the caller's count of good points, not `counted`, and the sums run over the
    // whole recording, not the window. Even traces show the share of values above 0.5, odd ones
    // the mean: 30 above with 120 good gives "25.0%".
    if (good == 0)
      ti.stat = "0";
    else if (t % 2 == 0)
      ti.stat = formatF(static_cast<double>(above) * 100 / static_cast<double>(good), 1) + "%";
    else
      ti.stat = formatF(sum / static_cast<double>(good), 4);
  }
}

void ChartModel::postStats() {
  posted_.clear();
  for (const TraceItems& ti : traces_) posted_.push_back(ti.stat);
}

// Moves the window without changing its length. From 0..100 s, one page leads to 100..200 and one
// unit, a fifth of the window, to 20..120. The end is clamped before the start, so a window longer
// than the data begins at 0 and reaches past the end.
std::pair<double, double> ChartModel::scrollWindow(const std::string& moveType, double offset,
                                                   const std::string& units) const {
  const double secs = high_ - low_, total = totalSecs();
  double low = low_;
  if (moveType == "moveto")
    low = offset * total;
  else if (units == "pages")
    low = low_ + offset * secs;
  else
    low = low_ + offset * secs * 0.2;
  low = std::round(low);  // halves away from zero
  double high = low + secs;
  if (high > total) {
    high = total;
    low = high - secs;
  }
  if (low < 0) {
    low = 0;
    high = secs;
  }
  return {low, high};
}

std::pair<double, double> ChartModel::spanWindow(double span, double endOfData) const {
  double low, high;
  if (span >= endOfData) {
    low = 0;
    high = span;
  } else {
    low = low_;
    high = low_ + span;
    if (high > endOfData) {
      high = endOfData;
      low = high - span;
    }
  }
  if (low < 0) low = 0;
  return {low, high};
}

// With a posting at 0 ms, a request at 500 gets RetryLater and one at 700 Nothing, since a retry
// is already due. That retry comes at 1700, past the gap, and posts. This holds because kRetryMs
// is longer than kMinGapMs.
StatPoster::Action StatPoster::request(long long nowMs) {
  if (!last_ || nowMs - *last_ > kMinGapMs) {
    last_ = nowMs;
    pending_ = false;
    return Action::Post;
  }
  if (!pending_) {
    pending_ = true;
    return Action::RetryLater;
  }
  return Action::Nothing;
}

}  // namespace nimbrel
