/*
 * Reads a recording's classification output, smooths the model results and hands the traces to the
 * charts. A recording choice runs getClassFile, which takes over the smoothing entry, plots the
 * file and sets the time scale last, because the QOD chart's endOfData serves as the span when the
 * entry holds no positive number. The span goes through the QOD chart and comes back to redraw,
 * which gives the listed charts one common window. drawGraphWindow creates the widgets, so the
 * other methods test their pointers before use. The smoothing value, model choices and plot
 * records are shared through gui_.
 */
#include "gui/graphPage.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "config/numtext.h"
#include "config/sharedFiles.h"
#include "gui/combobox.h"
#include "gui/pageWidgets.h"
#include "gui/reviewStats.h"
#include "gui/summaryPage.h"

namespace nimbrel {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// An entry's text as a whole number (fraction cut off); none for no number.
std::optional<long long> wholeNumber(const QLineEdit* entry) {
  if (!entry) return std::nullopt;
  const auto v = parseDouble(entry->text().toStdString());
  // The bound of 1e12 keeps the cast to long long in range, and the finite test turns away NaN and
  // infinity. A value of 12.7 gives 12, and -0.5 gives 0.
  if (!v || !std::isfinite(*v) || std::fabs(*v) > 1e12) return std::nullopt;
  return static_cast<long long>(std::trunc(*v));
}

// Runs fn_ when Return or Enter reaches the watched widget. The QObject parent owns the filter, so
// a filter parented to its window lives as long as that window.
class ReturnKeyFilter : public QObject {
 public:
  ReturnKeyFilter(QObject* parent, std::function<void()> fn) : QObject(parent), fn_(std::move(fn)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        fn_();
        // True ends the event here, so the watched widget does not handle the key a second time.
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

// The registered actions capture this, so the page must live as long as gui_ can still run them.
GraphPage::GraphPage(GUI& gui) : gui_(gui) {
  gui_.registerAction("drawGraphWindow", [this](const std::string&) { drawGraphWindow(); });
  gui_.registerAction("redraw", [this](const std::string&) { refresh(); });
  gui_.registerAction("switchToSummary", [this](const std::string& w) { switchToSummary(w); });
}

template <class F>
void GraphPage::reading(F&& fn) {
  // Only a std::runtime_error becomes an error box; other exceptions pass on to the caller.
  try {
    fn();
  } catch (const std::runtime_error& e) {
    gui_.errorBox(e.what());
  }
}

SinglePlot* GraphPage::plot(const std::string& name) const {
  auto it = gui_.listOfPlotData.find(name);
  // Null stands both for an unknown name and for a record whose chart has not been created, so
  // callers need one test.
  return it == gui_.listOfPlotData.end() ? nullptr : it->second.inst;
}

// The order matters beyond the list itself: drawGraphWindow and refresh plot the first name.
std::vector<std::string> GraphPage::chooserNames() const {
  std::vector<std::string> names;
  for (const std::string& f : gui_.classificationFiles) names.push_back(recordingBase(f));
  return GUI::sorter(names);
}

void GraphPage::drawGraphWindow() {
  PageRecord& rec = gui_.page("graph");
  QWidget* w = gui_.drawNewWindow("graph", rec.geom);
  if (rec.banner) delete rec.banner.data();  // this page has no banner
  const PageFonts& f = gui_.fonts;

  // An empty list passes. Otherwise a wrong last name stops the page here, before a chart is
  // created.
  if (!gui_.listOfPlots.empty() && gui_.listOfPlots.back() != "QOD")
    throw std::runtime_error("settings section [plots]: the last plot of listOfPlots must be named QOD");
  for (const std::string& name : gui_.listOfPlots) {
    // at() throws std::out_of_range for a listed plot that has no record.
    PlotRecord& pr = gui_.listOfPlotData.at(name);
    if (name == "QOD") pr.plotTitle = gui_.showPlotNameModelKey ? "QOD" : "Quality\nof Data";
    // The window w owns the chart as its Qt parent; the record keeps the pointer through which
    // plot() finds it. The parameters go in by reference, so the trace choice made on the chart is
    // kept in the record.
    pr.inst = new SinglePlot(*this, w, name, pr.params);
  }

  plainLabel(w, "graph.fileLabel", "File:", f.bold12, 460, 693);
  std::vector<ChoiceBox::Element> items;
  for (const std::string& n : chooserNames()) items.emplace_back(n);
  // An empty item keeps the list from being empty, and its empty text makes getClassFile skip the
  // plotting.
  if (items.empty()) items.emplace_back(std::string());
  // The nesting matters: reading shows a runtime_error as a box, and guarded catches what is left
  // so that no exception runs into Qt's event loop.
  chooser_ = new ChoiceBox(
      w, [this](const std::string& t) { guarded(gui_, "getClassFile", [&] { reading([&] { getClassFile(t); }); }); },
      items);
  chooser_->setObjectName("graph.chooser");
  chooser_->setFont(f.regular11);
  chooser_->setFixedWidth(charsWide(f.regular11, 40));
  chooser_->move(495, 693);

  smoothLabel_ = plainLabel(w, "graph.smoothingLabel", "Smoothing N = " + formatInt(gui_.smoothing), f.regular10, 880,
                            485);
  plainLabel(w, "graph.changeTo", "change to", f.regular10, 880, 507);
  smoothEntry_ = new QLineEdit(q(formatInt(gui_.smoothing)), w);
  smoothEntry_->setObjectName("graph.smoothingEntry");
  smoothEntry_->setFont(f.regular10);
  smoothEntry_->setFixedWidth(charsWide(f.regular10, 2) + 10);
  smoothEntry_->move(950, 507);
  plainLabel(w, "graph.spanLabel", "Timescale Span", f.regular10, 880, 540);
  spanEntry_ = new QLineEdit("140", w);
  spanEntry_->setObjectName("graph.spanEntry");
  spanEntry_->setFont(f.regular10);
  spanEntry_->setFixedWidth(charsWide(f.regular10, 4) + 10);
  spanEntry_->move(900, 562);
  plainLabel(w, "graph.sec", "sec", f.regular10, 940, 562);
  // Return anywhere on the page: the entries and boxes pass it on to the window.
  w->installEventFilter(new ReturnKeyFilter(w, [this] {
    guarded(gui_, "updateSmoothing", [this] { reading([this] { updateSmoothing(true); }); });
  }));

  if (gui_.showPlotNameModelKey) {
    int y = 630;
    for (size_t i = 0; i < gui_.listOfPlots.size(); ++i, y += 22)
      keyLabels_.push_back(plainLabel(w, "graph.key" + std::to_string(i), "", f.regular10, 880, y));
    refreshKey();
  }
  gui_.drawReviewButtons(w, "graph", rec.geom.second - 40);
  // Needs the charts and entries made above. Index 0 is the string alternative of the item;
  // another kind of item counts as empty text.
  reading([&] { getClassFile(items.front().index() == 0 ? std::get<std::string>(items.front()) : std::string()); });
}

void GraphPage::refreshKey() {
  for (size_t i = 0; i < keyLabels_.size() && i < gui_.listOfPlots.size(); ++i) {
    // A QPointer becomes null when its label is deleted with the window, so such a label is passed
    // over.
    if (!keyLabels_[i]) continue;
    const std::string& name = gui_.listOfPlots[i];
    std::string what = "None";
    if (name == "QOD")
      what = "Quality of Data";
    else if (i < 3 && gui_.selectedModels[i] != "None")
      what = lastPathPart(gui_.selectedModels[i]);
    keyLabels_[i]->setText(q(gui_.listOfPlotData.at(name).plotTitle + " = " + what));
    keyLabels_[i]->adjustSize();
  }
}

void GraphPage::getClassFile(std::optional<std::string> filename) {
  if (filename && filename->empty()) {
    updateSmoothing(false);
    setTimeScale();
    return;
  }
  // Stored before the file is read, so a call without a name tries this recording again even if
  // the read fails. classificationFilename, in contrast, changes only after a successful plot or a
  // clear.
  if (filename) plottedFilename = *filename;
  updateSmoothing(false);
  plotNewClassificationData(plottedFilename, true);
  setTimeScale();
}

void GraphPage::clearCharts() {
  for (const std::string& plotName : gui_.listOfPlots) {
    PlotRecord& pr = gui_.listOfPlotData.at(plotName);
    if (!pr.inst) continue;
    // The QOD chart has one trace and a model chart four; empty vectors replace the old data while
    // keeping that number.
    const std::size_t traces = plotName == "QOD" ? 1 : 4;
    pr.inst->plotData(0, std::vector<std::vector<double>>(traces), pr.plotTitle, 0, true, 1, {1});
  }
  // With the name empty, a later updateSmoothing(true) reaches plotNewClassificationData and
  // returns there without plotting.
  classificationFilename.clear();
}

void GraphPage::plotNewClassificationData(const std::string& name, bool resetHighLow) {
  if (name.empty()) return;
  ClassificationOutput file;
  try {
    file = readClassificationOutput(gui_.classificationOutputDir + "classifications_" + name + ".csv");
  } catch (...) {
    clearCharts();  // what an earlier recording left is not this one's
    // Rethrown so that the caller's reading() can show the message.
    throw;
  }
  const long long E = file.nRows;
  const std::vector<double>& Q = file.values.qualityOfData;
  // The charts are told to expect E points and smoothTrace gets Q beside the model values, so
  // there must be one quality value per row.
  if (static_cast<long long>(Q.size()) != E) {
    clearCharts();
    throw std::runtime_error(gui_.classificationOutputDir + "classifications_" + name +
                             ".csv: no QualityOfData column");
  }
  // With resetHighLow, a chart writes its own length into the span entry, and an empty chart
  // writes 0. The QOD chart comes last, so the entry ends up with the length of the whole
  // recording.
  for (size_t i = 0; i < gui_.listOfPlots.size(); ++i) {
    const std::string& plotName = gui_.listOfPlots[i];
    PlotRecord& pr = gui_.listOfPlotData.at(plotName);
    SinglePlot* chart = pr.inst;
    if (!chart) continue;
    if (plotName == "QOD") {
      // Quality is shown unsmoothed: a ring of 1, with all E points counted as good.
      chart->plotData(E, {Q}, pr.plotTitle, 0, resetHighLow, 1, {E});
      continue;
    }
    // Only the first three plots have a model slot, so selectedModels is not read past index 2.
    const std::string slot = i < 3 ? gui_.selectedModels[i] : std::string("None");
    auto model = slot == "None" ? file.values.models.end() : file.values.models.find(lastPathPart(slot));
    if (model == file.values.models.end()) {
      // An empty slot, or a model this file has no results of.
      chart->plotData(0, std::vector<std::vector<double>>(4), pr.plotTitle, 0, resetHighLow, 1, {1});
      continue;
    }
    std::vector<std::vector<double>> traces;
    std::vector<long long> nGood;
    // Starting value for a model without usable traces; otherwise the ringLength of the last
    // smoothed trace replaces it. A smoothing of 10 on 4 rows gives 4, and no rows give 0.
    long long ring = std::min(std::max(gui_.smoothing, 1LL), E);
    // With all four results present, this nesting yields them in the order of the chart's check
    // boxes, 0 to 3.
    for (const char* type : {"HEADonly", "HEADCHU"}) {
      auto t = model->second.find(type);
      if (t == model->second.end()) continue;
      for (const char* kind : {"MVNPDF", "Linearized"}) {
        auto c = t->second.find(kind);
        if (c == t->second.end()) continue;
        SmoothedTrace s = smoothTrace(c->second, Q, gui_.smoothing);
        ring = s.ringLength;
        nGood.push_back(s.nGood);
        traces.push_back(std::move(s.shown));
      }
    }
    chart->plotData(E, std::move(traces), pr.plotTitle, 0, resetHighLow, ring, std::move(nGood), Q);
  }
  // Set after the charts have been filled, so updateSmoothing replots the recording that is on
  // show.
  classificationFilename = name;
}

void GraphPage::updateSmoothing(bool redraw) {
  // Text that is no number, or a number below 1, leaves the smoothing as it was; setTimeScale then
  // writes the value in use back into the entry.
  if (const auto n = wholeNumber(smoothEntry_); n && *n >= 1) gui_.smoothing = *n;
  if (!redraw) return;
  // Replots without resetting the window, so the span the user typed is still in the entry when
  // setTimeScale reads it.
  plotNewClassificationData(classificationFilename, false);
  setTimeScale();
}

void GraphPage::setTimeScale() {
  SinglePlot* qod = plot("QOD");
  long long span = 0;
  if (const auto n = wholeNumber(spanEntry_); n && *n > 0)
    span = *n;
  else if (qod)
    span = static_cast<long long>(qod->endOfData);
  // Shows the span in effect: 12.7 becomes 12, and 0 or unreadable text becomes the QOD chart's
  // full length.
  if (spanEntry_) spanEntry_->setText(q(formatInt(span)));
  // The QOD chart works out the window and calls redraw on this page, which moves the other charts
  // too.
  if (qod) qod->setTimeScale(std::nullopt, std::nullopt, static_cast<double>(span));
  if (smoothEntry_) smoothEntry_->setText(q(formatInt(gui_.smoothing)));
  if (smoothLabel_) {
    smoothLabel_->setText(q("Smoothing N = " + formatInt(gui_.smoothing)));
    smoothLabel_->adjustSize();
  }
}

// Called back by a chart during a window reset. It changes the entry's text and does not redraw.
void GraphPage::updateTimescale(double ts) {
  timescale = ts;
  if (spanEntry_) spanEntry_->setText(q(formatInt(std::llround(ts))));
}

void GraphPage::redraw(double low, double high) {
  // Also the target of the charts' scrollbars, so it has its own catch-all.
  guarded(gui_, "redraw", [&] {
    for (const std::string& name : gui_.listOfPlots)
      if (SinglePlot* p = plot(name)) p->redrawData(low, high);
  });
}

void GraphPage::refresh() {
  refreshKey();
  const std::vector<std::string> names = chooserNames();
  std::vector<ChoiceBox::Element> items;
  for (const std::string& n : names) items.emplace_back(n);
  if (items.empty()) items.emplace_back(std::string());
  if (chooser_) chooser_->newList(items);
  if (names.empty()) clearCharts();  // nothing to show: nothing of what was shown before
  // Plots the first name of the new list, whatever was chosen before. The empty name only brings
  // the entries and the time scale up to date.
  reading([&] { getClassFile(names.empty() ? std::string() : names.front()); });
}

void GraphPage::switchToGraph() {
  gui_.switchWindow("summary", "graph");
  // Read after the switch so that it belongs to this visit; the delayed job passes it to stillOn
  // and saves only if that agrees.
  const unsigned long long visit = gui_.switches();
  gui_.later(1000, "saveFromGraph", [this, visit] {
    if (gui_.stillOn("graph", visit)) {
      saveFromGraph();
    } else if (auto* s = gui_.family<SummaryPage>()) {
      s->saveWaiting = false;  // the user left the graph page: the save is dropped
    }
  });
}

void GraphPage::saveFromGraph() {
  // The waiting flag is dropped before the action runs, so the action already finds it cleared.
  if (auto* s = gui_.family<SummaryPage>()) s->saveWaiting = false;
  gui_.runAction("saveClassificationResults", "graph");
}

void GraphPage::switchToSummary(const std::string& callingWindow) {
  gui_.switchWindow(callingWindow, gui_.page(callingWindow).nextWindow);
}

}  // namespace nimbrel
