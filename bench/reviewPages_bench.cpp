// Review page speed on the offscreen screen, with the shipped plot settings (730-pixel
// charts, one point per 4 s epoch): the graph page's four charts redrawn for the whole
// recording and scrolled by one 140 s page (model and painting), plotting a newly chosen
// recording (smoothing included), and the summary of 100 recordings of 10,000 epochs
// (reading, smoothing, statistics and the table text). Rates are epochs per second.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "benchSmoke.h"
#include "config/getParams.h"
#include "config/numtext.h"
#include "gui/pageFonts.h"
#include "gui/plotter.h"
#include "gui/reviewStats.h"

namespace fs = std::filesystem;
using namespace nimbrel;

namespace {

// Times the review page's chart and summary code on generated recordings. The chart benchmarks
// build a Page, which reads its plot settings, creates four charts in one window and acts as their
// owner; plot() fills the charts, redraw() hands one time range to all of them, and paint()
// renders the window into an image. A chart must be plotted before its end of data or its model
// can be used, so plotting comes first and, except where it is itself measured, stays outside the
// timed loop. The summary benchmark needs no window: it writes CSV files first and then times
// reading and tabulating them.
const std::string kSettings = std::string(NIMBREL_SOURCE_DIR) + "/resources/Nimbrel.ini";  // with its _defaults file

struct Results {
  std::vector<double> q;
  std::vector<std::vector<double>> traces;  // HEADonly MVNPDF, Linearized, HEADCHU MVNPDF, Linearized
};

// The fixed seed makes runs repeatable. Values are drawn epoch by epoch, so a shorter recording
// equals the start of a longer one. About 3% of epochs get quality 0.2, and about 1% of the values
// in each trace are the marker -999999; a marker uses one draw, an ordinary value two.
Results makeResults(size_t E) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0, 1);
  Results r;
  r.q.resize(E);
  r.traces.assign(4, std::vector<double>(E));
  for (size_t i = 0; i < E; ++i) {
    r.q[i] = u(rng) < 0.03 ? 0.2 : 1.0;
    for (auto& t : r.traces) t[i] = u(rng) < 0.01 ? -999999 : u(rng);
  }
  return r;
}

// A page with the four charts, owner of their redraws.
class Page final : public PlotOwner {
 public:
  Page() {
    // The second argument is the folder of the user's settings layer. A folder that does not exist
    // keeps personal settings from changing the measured charts.
    const auto ip = std::make_shared<const iniParser>(kSettings, "/nonexistent/");
    for (const char* name : {"M1", "M2", "M3", "QOD"}) {
      params.push_back(getPlotParams(*ip, name));
    }
    // The position in params decides the name, so this must follow the order of the list above:
    // index 0 gives M1 and index 3 gives QOD. The benchmarks rely on plots[3] being the quality
    // chart.
    for (size_t i = 0; i < params.size(); ++i)
      plots.push_back(new SinglePlot(*this, &window, i == 3 ? "QOD" : "M" + std::to_string(i + 1), params[i]));
    // Keep this size equal to that of the image below, or the render would be cropped or leave
    // part of it unpainted.
    window.resize(1016, 733);
  }
  void redraw(double low, double high) override {
    for (SinglePlot* p : plots) p->redrawData(low, high);
  }
  void updateTimescale(double) override {}
  virtual ~Page() = default;
  void plot(const Results& r, long long N) {
    const long long E = static_cast<long long>(r.q.size());
    // The three model charts show the same four traces, but smoothing is repeated for each chart,
    // so one call smooths 3 x 4 = 12 traces.
    for (size_t i = 0; i < 3; ++i) {
      std::vector<std::vector<double>> shown;
      std::vector<long long> nGood;
      long long ring = 1;
      for (const auto& t : r.traces) {
        SmoothedTrace s = smoothTrace(t, r.q, N);
        nGood.push_back(s.nGood);
        // The last trace's ring length serves for all four, as they share one length and one N.
        ring = s.ringLength;
        shown.push_back(std::move(s.shown));
      }
      plots[i]->plotData(E, std::move(shown), "M", 0, true, ring, nGood, r.q);
    }
    // Quality is plotted unsmoothed, hence ring length 1, and all E epochs count as good because
    // none holds the -999999 marker.
    plots[3]->plotData(E, {r.q}, "QOD", 0, true, 1, {E});
  }
  void paint() {
    // A new QImage has undefined pixels and later ones hold the previous frame, so each paint
    // starts from white. The fill is part of the measured time.
    image.fill(Qt::white);
    window.render(&image);
  }

  // Declared first, so the window exists before the constructor body creates the charts in it and
  // is destroyed after the other members.
  QWidget window;
  std::vector<PlotParams> params;
  std::vector<SinglePlot*> plots;
  QImage image{1016, 733, QImage::Format_ARGB32_Premultiplied};
};

void BM_GraphRedrawWhole(benchmark::State& state) {
  const size_t E = static_cast<size_t>(state.range(0));
  Page page;
  page.plot(makeResults(E), 4);
  // All four charts hold E epochs, so the end of the quality chart serves as the end of the range
  // for each of them.
  const double total = page.plots[3]->endOfData;
  for (auto _ : state) {
    page.redraw(0, total);
    page.paint();
  }
  // The rate divides epochs handled by elapsed time: 50 redraws of 10,000 epochs in 2 s give
  // 250,000 epochs per second.
  state.counters["epochs/s"] = benchmark::Counter(static_cast<double>(E) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

// The same redraw without painting: what the chart model costs.
void BM_ChartModelsRedrawWhole(benchmark::State& state) {
  const size_t E = static_cast<size_t>(state.range(0));
  Page page;
  page.plot(makeResults(E), 4);
  const double total = page.plots[3]->endOfData;
  std::vector<ChartModel*> models;
  // The chart hands out its model as const, while redraw() changes it. Calling the models directly
  // bypasses the page and its painting.
  for (SinglePlot* p : page.plots) models.push_back(const_cast<ChartModel*>(&p->model()));
  for (auto _ : state)
    for (ChartModel* m : models) m->redraw(0, total);
  state.counters["epochs/s"] = benchmark::Counter(static_cast<double>(E) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

void BM_GraphScrollPage(benchmark::State& state) {
  const size_t E = static_cast<size_t>(state.range(0));
  Page page;
  page.plot(makeResults(E), 4);
  SinglePlot& qod = *page.plots[3];
  // At 4 s per epoch a page of 140 s spans 35 epochs, whatever the length of the recording.
  qod.setTimeScale(std::nullopt, std::nullopt, 140.0);
  for (auto _ : state) {
    qod.scrollPlot("scroll", 1, "pages");
    // Going back to the start at the end of the data keeps every iteration scrolling. With 10,000
    // epochs, 40,000 s long, this happens after roughly 285 pages.
    if (qod.model().high() >= qod.model().totalSecs()) qod.scrollPlot("moveto", 0);
    page.paint();
  }
  // This counts the whole recording for each scroll, not the 35 epochs on the page. To compare
  // lengths, look at the time per iteration.
  state.counters["epochs/s"] = benchmark::Counter(static_cast<double>(E) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

void BM_GraphPlotNewRecording(benchmark::State& state) {
  const size_t E = static_cast<size_t>(state.range(0));
  Page page;
  // Generated once, so the loop times smoothing, plotting and painting but not the random draws.
  const Results r = makeResults(E);
  for (auto _ : state) {
    page.plot(r, 4);
    page.paint();
  }
  state.counters["epochs/s"] = benchmark::Counter(static_cast<double>(E) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

void BM_Summary100Recordings(benchmark::State& state) {
  const size_t E = 10000, files = 100;
  const fs::path dir = fs::temp_directory_path() / "nimbrel_summary_bench";
  fs::create_directories(dir);
  const Results r = makeResults(E);
  // The four result columns must stand in the order of Results::traces, because the rows below
  // write the traces by position.
  std::string text = "Time Stamp,HEADonly mA MVNPDF,HEADonly mA Linearized,HEADCHU mA MVNPDF,HEADCHU mA Linearized,"
                     "QualityOfData\n";
  for (size_t i = 0; i < E; ++i) {
    text += formatF(4.0 * static_cast<double>(i), 6);
    for (const auto& t : r.traces) text += "," + formatF(t[i], 6);
    text += "," + formatF(r.q[i], 6) + "\n";
  }
  // All files get the same text under different names. The temporary stream closes at the end of
  // its statement, so each file is complete before the timed reading starts.
  for (size_t f = 0; f < files; ++f)
    std::ofstream(dir / ("classifications_rec" + std::to_string(f) + ".csv"), std::ios::binary) << text;
  // The first two slots share a path ending in mA, the name that also stands in the CSV column
  // headings. The third holds "None".
  std::array<SummarySlot, 3> slotList{SummarySlot{"M1", "/m/mA", "80"}, SummarySlot{"M2", "/m/mA", "80"},
                                      SummarySlot{"M3", "None", ""}};
  // Every iteration reads all the files again and builds a new list, so no summary carries over
  // from the one before.
  for (auto _ : state) {
    std::vector<RecordingSummary> recs;
    for (size_t f = 0; f < files; ++f) {
      const std::string name = "rec" + std::to_string(f);
      recs.push_back(summarizeRecording(
          readClassificationOutput((dir / ("classifications_" + name + ".csv")).string()), name, slotList, 4));
    }
    benchmark::DoNotOptimize(summaryTableText(shownBlocks({"HEADonly", "HEADCHU"}, recs), slotList, recs));
  }
  fs::remove_all(dir);
  // One iteration covers 100 x 10,000 = 1,000,000 epochs.
  state.counters["epochs/s"] = benchmark::Counter(static_cast<double>(E * files) *
                                                      static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

// The two sizes are recordings of about 11 and 56 hours at 4 s per epoch, which shows how the cost
// grows with length.
BENCHMARK(BM_GraphRedrawWhole)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChartModelsRedrawWhole)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphScrollPage)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphPlotNewRecording)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summary100Recordings)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Qt chooses its platform when the QApplication is constructed, so this must come first. A
  // platform already set in the environment is kept.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // Fonts need a running QApplication, and the substitution must precede the benchmarks so that
  // text is laid out as in the program.
  substituteMetricCompatibleFonts();  // the fonts the program draws the pages in
  return nimbrel::bench::runBenchmarks(argc, argv);
}
