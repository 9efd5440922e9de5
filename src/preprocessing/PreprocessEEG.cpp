/*
 * Turns one epoch of the EEG ring into spectral features. The constructor validates the settings,
 * designs or loads the filters and derives the margins around the epoch. Each epoch then copies
 * its rows with both margins into a reused window, derives the two EOG channels, runs the filter
 * chain, optionally regresses the EOG out, and hands the kept rows to the spectrum stage. The
 * regression averages its coefficients over recent segments, so results depend on earlier epochs
 * and on their order.
 */
#include "preprocessing/PreprocessEEG.h"

#include <Eigen/Dense>
#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "config/iniParser.h"
#include "config/numtext.h"
#include "config/textUtil.h"
#include "config/paramDict.h"
#include "preprocessing/featureNames.h"

namespace nimbrel {
namespace {

constexpr const char* kFilters = "EEGfilters";
constexpr const char* kRemoval = "EOGremoval";
// Bounds that keep the per-run allocations sane whatever the settings say.
constexpr long long kMaxBetaHatAverages = 100000;
// Also keeps the later cast to long long within range.
constexpr double kMaxSamples = 1.0e9;

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("PreprocessEEG: " + what); }

// int(x) of a sample count, refused when it cannot be one.
long long truncatedCount(double x, const std::string& what) {
  // Zero and negative counts pass, so callers that need at least one sample test for that
  // themselves.
  if (!std::isfinite(x) || std::fabs(x) > kMaxSamples) refuse(what + " is not a usable number of samples");
  return static_cast<long long>(x);
}

// An out-of-range pole count becomes -1, because narrowing it could yield a plausible one:
// 4294967298 may turn into 2.
int polesOf(long long poles) { return poles < INT_MIN || poles > INT_MAX ? -1 : static_cast<int>(poles); }

// int(span x fs), plus 1 when even: an odd Savitzky-Golay kernel. Kept as a double so
// that values no integer can hold reach the design's own value error.
double oddKernel(double spanSecs, double fs) {
  // At 250 Hz a 0.5 s span gives 125 and is kept; at 256 Hz it gives 128 and becomes 129. The
  // oddness gives the kernel a centre sample, which removeEOGRows relies on when it shifts by half
  // the length.
  const double k = std::trunc(spanSecs * fs);
  if (std::isfinite(k) && std::fmod(k, 2.0) == 0.0) return k + 1.0;
  return k;
}

std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (std::size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + items[i];
  return s;
}

}  // namespace

// The steps build on each other: the rate fixes the spectrum length, both fix the design rate, the
// filters and smoothers then settle the margins, and only after that is the total window length
// known. Reordering them would use members that are still unset.
PreprocessEEG::PreprocessEEG(const iniParser& ip, std::shared_ptr<ParamDict> spip) : spip_(std::move(spip)) {
  if (!spip_) refuse("no parameter dictionary");
  ParamDict& d = *spip_;

  // 1. Ring positions, names, rate.
  firstEEGch_ = d.getInt("firstppdEEGCh");
  // Exclusive: loops run from firstEEGch_ up to, but not including, this column.
  lastEEGch_ = d.getInt("lastppdEEGCh");
  HEOGchan_ = d.getInt("ppdHEOGch");
  VEOGchan_ = d.getInt("ppdVEOGch");
  const auto head = d.getRecord("HEAD");
  if (!head) refuse("the dictionary has no HEAD record");
  chNames_ = eegChannelNames(head->getStringList("sMontage"));
  // The order time, EEG, VEOG, HEOG must match the order in which writeWindowRows fills its row,
  // or the file headers name the wrong columns.
  chNamesW_EOG_ = {"Time (s)"};
  chNamesW_EOG_.insert(chNamesW_EOG_.end(), chNames_.begin(), chNames_.end());
  chNamesW_EOG_.push_back("VEOG");
  chNamesW_EOG_.push_back("HEOG");
  // Positions start at 1 because column 0 of the ring holds the time.
  if (firstEEGch_ < 1 || lastEEGch_ <= firstEEGch_ || HEOGchan_ < 1 || VEOGchan_ < 1)
    refuse("the EEG ring columns " + formatInt(firstEEGch_) + ".." + formatInt(lastEEGch_) + " (VEOG " +
           formatInt(VEOGchan_) + ", HEOG " + formatInt(HEOGchan_) + ") are not usable");
  if (static_cast<long long>(chNames_.size()) != nEEGch())
    refuse("the montage names " + formatInt(static_cast<long long>(chNames_.size())) + " EEG channels, the ring holds " +
           formatInt(nEEGch()));
  veogPlus_ = eogColumnsFromDict(d, "VEOGpList");
  veogMinus_ = eogColumnsFromDict(d, "VEOGnList");
  heogPlus_ = eogColumnsFromDict(d, "HEOGpList");
  heogMinus_ = eogColumnsFromDict(d, "HEOGnList");
  fs_ = d.getFloat("EEG_SampleFreq");
  if (!std::isfinite(fs_) || fs_ <= 0) refuse("the EEG sample rate " + formatShortest(fs_) + " is not usable");

  // 2. Spectrum length and the rate every EEG filter is designed at.
  if (ip.getInt("fft", "set_nFFT_equalToSampleFreq") != 0)
    nFFT_ = std::llround(fs_);
  else
    nFFT_ = ip.getInt("fft", "nFFT");
  if (nFFT_ < 1) refuse("[fft] nFFT must be at least 1, is " + formatInt(nFFT_));
  // Rounds the rate up to a multiple of nFFT_: 250 Hz with 256 gives 256, 500 Hz with 256 gives
  // 512. The smoothers and all window lengths still count samples at fs_.
  designRate_ = std::ceil(fs_ / static_cast<double>(nFFT_)) * static_cast<double>(nFFT_);
  filtering_ = std::make_unique<Filtering>(designRate_);

  // 3, 4. Filters and their margins.
  const std::string mainsFreq = d.getString("MainsFreq");
  setupFilters(ip, mainsFreq);

  std::vector<const CoefPair*> chain;
  // chain_ is in order of application, so the pass must be built from it and not from filters_,
  // which is in setup order.
  for (const Filter* f : chain_) chain.push_back(&f->coefs);
  chainPass_ = Filtering::Chain(chain);
  // What a window copies besides the EEG: the time and every column an EOG formula reads.
  readColumns_ = {0};
  for (const auto* list : {&veogPlus_, &veogMinus_, &heogPlus_, &heogMinus_})
    if (*list) readColumns_.insert(readColumns_.end(), (*list)->begin(), (*list)->end());
  // Sorting first lets unique drop a column that several formulas share, so each is copied once.
  // Negative entries cannot index a column and are removed.
  std::sort(readColumns_.begin(), readColumns_.end());
  readColumns_.erase(std::unique(readColumns_.begin(), readColumns_.end()), readColumns_.end());
  readColumns_.erase(std::remove_if(readColumns_.begin(), readColumns_.end(), [](long long c) { return c < 0; }),
                     readColumns_.end());

  // 5. Smoothers of the two regressors.
  if (ip.getInt(kRemoval, "useSGolay") != 0) {
    const long long vOrder = ip.getInt(kFilters, "VeogSgolayOrder");
    const double vSpan = ip.getFloat(kFilters, "VeogSgolaySpanSecs");
    const long long hOrder = ip.getInt(kFilters, "HeogSgolayOrder");
    const double hSpan = ip.getFloat(kFilters, "HeogSgolaySpanSecs");
    veogSmoother_ = filtering_->designSgolayfilt(static_cast<double>(vOrder), oddKernel(vSpan, fs_));
    heogSmoother_ = filtering_->designSgolayfilt(static_cast<double>(hOrder), oddKernel(hSpan, fs_));
  } else {
    veogSmoother_ = readStoredCoefficients(ip, perRateSection(kRemoval, fs_, mainsFreq), "eog");
    // Stored coefficients come as a single set, so both regressors share it and have the same
    // delay.
    heogSmoother_ = veogSmoother_;
  }
  // 6. The ECG smoother only widens the tail.
  const long long eOrder = ip.getInt(kFilters, "ecgSgolayOrder");
  const double eSpan = ip.getFloat(kFilters, "ecgSgolaySpanSecs");
  ecgSmoother_ = filtering_->designSgolayfilt(static_cast<double>(eOrder), oddKernel(eSpan, fs_));
  // setupFilters has already summed the chain's filter lengths here. The smoothers do not run one
  // after another, so only the longest is added: filters of 100 and 50 with smoothers of 31, 31
  // and 41 give 191.
  filterLen_ += static_cast<long long>(
      std::max({veogSmoother_.length(), heogSmoother_.length(), ecgSmoother_.length()}));

  // 7. Regression settings.
  removeEOGon_ = d.getBool("removeEOG");
  const double windowSecs = ip.getFloat(kRemoval, "window");
  const long long maxAverages = ip.getInt(kRemoval, "maxBetaHatAverages");
  // Length in samples of one regression segment; the fraction is dropped, so a positive window
  // below one sample becomes 0 and is refused next.
  eogWindow_ = truncatedCount(windowSecs * fs_, "[EOGremoval] window x the sample rate");
  if (eogWindow_ < 1)
    refuse("[EOGremoval] window of " + formatShortest(windowSecs) + " s is shorter than one sample");
  if (maxAverages < 1 || maxAverages > kMaxBetaHatAverages)
    refuse("[EOGremoval] maxBetaHatAverages must be between 1 and " + formatInt(kMaxBetaHatAverages) + ", is " +
           formatInt(maxAverages));

  // 8. Spectral settings.
  const EEGSpectrumSettings spectral = EEGSpectrumSettings::read(ip, nFFT_);

  // 9. Window lengths, the emptied regression ring, the spectrum stage.
  const double epochLength = ip.getFloat("fft", "epochLength");
  epochWindowLength_ = truncatedCount(epochLength * fs_, "[fft] epochLength x the sample rate");
  if (epochWindowLength_ < 1) refuse("[fft] epochLength of " + formatShortest(epochLength) + " s holds no sample");
  // Rows of a full window: warm-up, epoch, tail. removeEOGRows refuses a window of another length.
  dpsPerEpoch_ = filterWarmup_ + epochWindowLength_ + filterLen_;
  // Each slot holds one segment's fit: rows for the constant, HEOG and VEOG, one column per EEG
  // channel. The number of slots sets how many recent segments are averaged.
  betaHatAverager_.assign(static_cast<std::size_t>(maxAverages), Eigen::MatrixXd::Zero(3, nEEGch()));
  ibetaHat_ = 0;
  betaHatAvgWrapped_ = false;
  // Rounded up so that the segments cover the whole epoch: 1000 samples with segments of 300 need
  // 4, and the last one reaches into the tail.
  nRemoveEOGSegs_ =
      static_cast<long long>(std::ceil(static_cast<double>(epochWindowLength_) / static_cast<double>(eogWindow_)));
  spectrum_ = std::make_unique<EEGSpectrum>(spectral, epochWindowLength_, chNames_);

  // 10. Diagnostic files: offline runs only.
  const long long writingRawEEG = ip.getInt("outputfiles", "writingRawEEG");
  const long long writingFilteredEEG = ip.getInt("outputfiles", "writingFilteredEEG");
  const long long writingEOGRemoved = ip.getInt("outputfiles", "writingEOGRemoved");
  const long long writingDifferences = ip.getInt("outputfiles", "writingDifferences");
  const std::string spectrumChannel = ip.get("outputfiles", "daignosticSpectrumChannel");
  const long long writingSpectrum = ip.getInt("outputfiles", "writingSpectrum");
  // This writes to the shared dictionary, so other holders see the empty entry too. A value that
  // is not a string is treated like an empty name, and no diagnostics are opened.
  if (!d.contains("newFilename")) d.set("newFilename", std::string());
  const Value nameValue = d.get("newFilename");
  const std::string* newFilename = std::get_if<std::string>(&nameValue);
  if (newFilename && !newFilename->empty()) {
    const std::string diagDir = d.getString("diagDir");
    const std::string base = lastPathPart(*newFilename) + ".csv";
    spectrum_->openDiagnostics(diagDir, base, writingDifferences != 0, writingSpectrum != 0, spectrumChannel);
    if (writingRawEEG) {
      rawFile_ = DiagnosticFile(diagDir, "RawEEG_" + base);
      rawFile_.writeLine(joined(chNamesW_EOG_));
    }
    if (writingFilteredEEG) {
      filteredFile_ = DiagnosticFile(diagDir, "FilteredEEG_" + base);
      filteredFile_.writeLine(joined(chNamesW_EOG_));
    }
    if (writingEOGRemoved) {
      eogRemovedFile_ = DiagnosticFile(diagDir, "EOGRemoved_" + base);
      eogRemovedFile_.writeLine("Time (s), " + joined(chNames_));
    }
  }
}

PreprocessEEG::~PreprocessEEG() = default;

// Builds each filter that is switched on, adds its length to the margins, then lists the filters
// in order of application. Every setting key is the filter's name plus a suffix, such as lpPoles
// or lpFreq.
void PreprocessEEG::setupFilters(const iniParser& ip, const std::string& mainsFreq) {
  const std::string perRate = perRateSection(kFilters, fs_, mainsFreq);
  enum class Kind { Lowpass, Highpass, Bandpass, Notch };
  struct Spec {
    const char* name;
    Kind kind;
    bool perRateKeys;  // switch and design keys in the per-rate section
  };
  // A filter added here must also be named in the application list at the end of this method;
  // otherwise it widens the margins but never runs.
  const Spec specs[] = {
      {"lp", Kind::Lowpass, false},         {"hp", Kind::Highpass, false},         {"bp", Kind::Bandpass, false},
      {"notch", Kind::Notch, true},         {"notch100", Kind::Notch, true},       {"impedance1notch", Kind::Notch, false},
      {"impedance2notch", Kind::Notch, false},
  };
  for (const Spec& s : specs) {
    const std::string name = s.name;
    const std::string section = s.perRateKeys ? perRate : kFilters;
    if (ip.getInt(section, name) == 0) continue;
    Filter f;
    f.name = name;
    f.designed = ip.getInt(section, name + "CalcCoeffs") != 0;
    long long warmup = 0;
    if (f.designed) {
      const int poles = polesOf(ip.getInt(section, name + "Poles"));
      switch (s.kind) {
        case Kind::Lowpass:
        case Kind::Highpass: {
          const double freq = ip.getFloat(section, name + "Freq");
          const std::string type = ip.get(section, name + "Type");
          f.coefs = filtering_->designFilter(poles, freq, s.kind == Kind::Lowpass ? "lowpass" : "highpass", type);
          if (s.kind == Kind::Highpass) {
            // At least one second plus one period of the cut-off before the epoch.
            const long long settle = truncatedCount((1.0 + 1.0 / freq) * fs_, "[EEGfilters] the high-pass warm-up");
            // A 0.5 Hz cut-off at 250 Hz needs (1 + 2) * 250 = 750 samples, and a lower cut-off
            // needs more. A filter longer than that uses its own length.
            warmup = std::max(static_cast<long long>(f.coefs.length()), settle);
          }
          break;
        }
        case Kind::Bandpass: {
          // Two edges (low, high) from bpFreq; the family is the high-pass one.
          const std::vector<double> edges = ip.getFloatList(section, "bpFreq");
          if (edges.size() != 2)
            refuse("[EEGfilters] bpFreq must list the two band-pass edges (low, high), lists " +
                   formatInt(static_cast<long long>(edges.size())));
          f.coefs = filtering_->designFilter(poles, edges, "bandpass", ip.get(kFilters, "hpType"));
          break;
        }
        case Kind::Notch: {
          const double freq = ip.getFloat(section, name + "Freq");
          const std::string type = ip.get(section, name + "Type");
          const double span = ip.getFloat(section, name + "Span");
          // The span reaches to each side, so the stop band is twice as wide: 50 with a span of 2
          // stops 48 to 52.
          f.coefs = filtering_->designFilter(poles, std::vector<double>{freq - span, freq + span}, "bandstop", type);
          break;
        }
      }
    } else {
      // Stored coefficients come from the per-rate section for every filter, even one whose switch
      // is in the common section, because they fit only one sample rate.
      f.coefs = readStoredCoefficients(ip, perRate, name);
    }
    const auto len = static_cast<long long>(f.coefs.length());
    // The filters run in series, each on the output of the one before, so their lengths add up on
    // both sides of the epoch.
    filterLen_ += len;
    filterWarmup_ += warmup > 0 ? warmup : len;
    // f is empty after the move, which is why its length was read above. chain_ stores addresses
    // of the elements of filters_, so it is filled only after the last one is added, and filters_
    // must not change afterwards.
    filters_.push_back(std::move(f));
  }
  // Applied in another order than set up: notches first, then the band limits.
  for (const char* name : {"notch", "notch100", "impedance1notch", "impedance2notch", "bp", "lp", "hp"})
    for (const Filter& f : filters_)
      if (f.name == name) chain_.push_back(&f);
}

EpochWindowRows PreprocessEEG::windowRows(const Eigen::MatrixXd& data, const PPEpochParams& params) const {
  const long long cols = data.cols();
  // lastEEGch_ may equal the column count because it is exclusive; the EOG positions are real
  // indices and may not.
  if (lastEEGch_ > cols || VEOGchan_ >= cols || HEOGchan_ >= cols)
    refuse("the ring has " + formatInt(cols) + " columns, fewer than its EEG and EOG positions need");
  return epochWindowRows(data, params, filterWarmup_, epochWindowLength_, filterLen_);
}

namespace {

// Ring column c over the window's rows into w's column c.
void copyWindowColumn(const Eigen::MatrixXd& data, const EpochWindowRows& r, Eigen::Index c, Eigen::MatrixXd& w) {
  // The window is the rows from r.begin on, followed by the rows that wrapped to the ring's top.
  // 300 rows from row 900 of a 1000-row ring are 100 rows and then 200.
  w.col(c).head(r.headCount) = data.col(c).segment(r.begin, r.headCount);
  w.col(c).tail(r.wrapCount) = data.col(c).head(r.wrapCount);
}

}  // namespace

// w must already have the window's size. Columns not copied here keep their contents, so with
// withEEG false the EEG columns may still hold an earlier epoch's values until the chain
// overwrites them.
void PreprocessEEG::fillWindow(const Eigen::MatrixXd& data, const EpochWindowRows& r, bool withEEG,
                               Eigen::MatrixXd& w) const {
  // Copied even when the EEG is not, because an EOG formula may read EEG columns and needs this
  // epoch's raw values.
  for (long long c : readColumns_)
    if (c < data.cols()) copyWindowColumn(data, r, static_cast<Eigen::Index>(c), w);
  if (withEEG)
    for (long long c = firstEEGch_; c < lastEEGch_; ++c) copyWindowColumn(data, r, static_cast<Eigen::Index>(c), w);
  // The derived channels are made from this window's own rows.
  w.col(VEOGchan_) = generateCompositeEOG(w, veogPlus_, veogMinus_);
  w.col(HEOGchan_) = generateCompositeEOG(w, heogPlus_, heogMinus_);
}

// The raw window in a fresh matrix, without touching the window kept between epochs. Columns that
// are not copied read as zero.
Eigen::MatrixXd PreprocessEEG::epochWindow(const Eigen::MatrixXd& data, const PPEpochParams& params) const {
  const EpochWindowRows r = windowRows(data, params);
  Eigen::MatrixXd w = Eigen::MatrixXd::Zero(r.headCount + r.wrapCount, data.cols());
  fillWindow(data, r, true, w);
  return w;
}

// One pointer per filtered column, EEG first, then VEOG and HEOG; keptEEGWindow relies on this
// order. Eigen stores columns contiguously by default, hence the stride of 1 in the calls. The
// pointers die when the window is resized.
std::vector<double*> PreprocessEEG::chainLanes(Eigen::MatrixXd& window) const {
  std::vector<double*> lanes;
  for (long long c = firstEEGch_; c < lastEEGch_; ++c) lanes.push_back(&window(0, c));
  lanes.push_back(&window(0, VEOGchan_));
  lanes.push_back(&window(0, HEOGchan_));
  return lanes;
}

// Filters in place, so the raw values in these columns are gone afterwards.
void PreprocessEEG::filterChain(Eigen::MatrixXd& window) const {
  if (window.cols() <= std::max({lastEEGch_ - 1, VEOGchan_, HEOGchan_}))
    refuse("filterChain: the window has too few columns");
  // The EEG, VEOG and HEOG columns side by side through the whole chain.
  chainPass_.run(chainLanes(window), 1, window.rows());
}

Eigen::MatrixXd PreprocessEEG::betaHatMean() const {
  // Until the ring has filled once, only the slots before ibetaHat_ hold fits: after three fits,
  // slots 0 to 2 are averaged. With no fits the zero matrix means that nothing is subtracted.
  const long long filled = betaHatAvgWrapped_ ? maxBetaHatAverages() : ibetaHat_;
  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(3, nEEGch());
  if (filled == 0) return m;
  for (long long i = 0; i < filled; ++i) m += betaHatAverager_[static_cast<std::size_t>(i)];
  return m / static_cast<double>(filled);
}

Eigen::MatrixXd PreprocessEEG::removeEOG(const Eigen::MatrixXd& filteredWindow) {
  // The smoothers look ahead by half their length, so the last d rows have no regressor value and
  // are left out of the result.
  const long long d = static_cast<long long>(heogSmoother_.length()) / 2;
  return removeEOGRows(filteredWindow, 0, filteredWindow.rows() - d);
}

// Fits each segment of the epoch, stores the fits in the averaging ring, then subtracts the EOG
// share using the mean over all stored fits, the new ones included. Every call advances the ring,
// so calling twice for the same window counts its segments twice.
Eigen::MatrixXd PreprocessEEG::removeEOGRows(const Eigen::MatrixXd& filteredWindow, long long from, long long count) {
  const long long N = filteredWindow.rows();
  const long long d = static_cast<long long>(heogSmoother_.length()) / 2;
  // A kernel of 125 taps gives d = 62: filter output k + 62 is centred on row k, which leaves N -
  // 62 usable rows.
  const long long Np = N - d;
  if (N != dpsPerEpoch_ || Np < filterWarmup_ + epochWindowLength_)
    refuse("removeEOG: the window holds " + formatInt(N) + " samples, the epoch window " + formatInt(dpsPerEpoch_));
  if (filteredWindow.cols() <= std::max({lastEEGch_ - 1, VEOGchan_, HEOGchan_}))
    refuse("removeEOG: the window has too few columns");
  if (from < 0 || count < 0 || from + count > Np) refuse("removeEOG: rows asked for outside the window");
  const Eigen::Index n = nEEGch();

  // Regressors: a constant and the smoothed EOG, shifted so that row k is centred on k.
  Eigen::MatrixXd& R = regressors_;
  R.resize(Np, 3);
  R.col(0).setOnes();
  R.col(1) = Filtering::filt(filteredWindow.col(HEOGchan_), heogSmoother_).segment(d, Np);
  R.col(2) = Filtering::filt(filteredWindow.col(VEOGchan_), veogSmoother_).segment(d, Np);
  // A view into filteredWindow, not a copy, so the window has to stay unchanged until the result
  // is computed.
  const auto Y = filteredWindow.block(0, firstEEGch_, Np, n);

  const long long W = eogWindow_;
  for (long long i = 0; i < nRemoveEOGSegs_; ++i) {
    // With a warm-up of 100 and segments of 300 the first covers rows 100 to 399 and the fourth
    // 1000 to 1299. The warm-up is never fitted, as the filters have not settled there.
    const long long start = i * W + filterWarmup_;
    const long long stop = std::min((i + 1) * W + filterWarmup_, Np);
    if (stop <= start) break;
    // Minimum-norm least squares, so that a short or flat segment still gives a fit.
    segmentFit_.compute(R.middleRows(start, stop - start));
    segmentY_ = Y.middleRows(start, stop - start);
    betaHatAverager_[static_cast<std::size_t>(ibetaHat_)] = segmentFit_.solve(segmentY_);
    // Once the index has wrapped, the next fit replaces the oldest one and every slot counts in
    // the mean.
    if (++ibetaHat_ == maxBetaHatAverages()) {
      ibetaHat_ = 0;
      betaHatAvgWrapped_ = true;
    }
  }
  // Each cleaned value is its own row's sum, so a part of the rows is the same part of
  // the whole.
  return Y.middleRows(from, count) - R.middleRows(from, count) * betaHatMean();
}

void PreprocessEEG::writeWindowRows(DiagnosticFile& file, const Eigen::MatrixXd& window) const {
  // Three more than the EEG channels: the time, VEOG and HEOG. Only the epoch's own rows are
  // written, without warm-up or tail.
  std::vector<double> row(static_cast<std::size_t>(nEEGch() + 3));
  for (long long k = filterWarmup_; k < filterWarmup_ + epochWindowLength_; ++k) {
    std::size_t i = 0;
    row[i++] = window(k, 0);
    for (long long c = firstEEGch_; c < lastEEGch_; ++c) row[i++] = window(k, c);
    row[i++] = window(k, VEOGchan_);
    row[i++] = window(k, HEOGchan_);
    file.writeRow(row);
  }
}

// Produces the filtered, optionally EOG-cleaned epoch with one row per channel and one column per
// sample. The margins serve the filters and the regression and are cut off at the end.
RowMatrix PreprocessEEG::keptEEGWindow(const Eigen::MatrixXd& data, const PPEpochParams& params) {
  const EpochWindowRows r = windowRows(data, params);
  const Eigen::Index rows = r.headCount + r.wrapCount;
  // The window is reallocated only when its size changes, so epochs of the same shape reuse the
  // memory.
  if (window_.rows() != rows || window_.cols() != data.cols()) window_ = Eigen::MatrixXd::Zero(rows, data.cols());
  Eigen::MatrixXd& w = window_;
  // The EEG columns go from the ring straight through the chain into the window, unless
  // the raw window is written out or it wraps past the ring's end.
  const bool direct = !rawFile_.isOpen() && r.wrapCount == 0;
  // When the EEG goes direct its columns are not copied first. A wrapped window lies in two pieces
  // of the ring, which a single lane pointer cannot span, so it needs the copy.
  fillWindow(data, r, !direct, w);
  // Has to happen before the chain, which overwrites these columns.
  if (rawFile_.isOpen()) writeWindowRows(rawFile_, w);
  timecolumn_ = w.col(0);
  // The time column is not part of the chain.
  if (direct) {
    const std::vector<double*> out = chainLanes(w);
    std::vector<const double*> in(out.begin(), out.end());
    // Only the EEG inputs are redirected to the ring. The EOG channels exist just in the window,
    // so their input and output pointers stay the same and they are filtered in place; the ring
    // itself is only read.
    for (long long c = firstEEGch_; c < lastEEGch_; ++c)
      in[static_cast<std::size_t>(c - firstEEGch_)] = data.col(static_cast<Eigen::Index>(c)).data() + r.begin;
    chainPass_.run(in, 1, out, 1, rows);
  } else {
    filterChain(w);
  }
  if (filteredFile_.isOpen()) writeWindowRows(filteredFile_, w);
  // With removal off no regression is fitted, so the averaging ring stays as it was.
  if (!removeEOGon_) return w.block(filterWarmup_, firstEEGch_, epochWindowLength_, nEEGch()).transpose();

  const Eigen::MatrixXd cleaned = removeEOGRows(w, filterWarmup_, epochWindowLength_);  // the kept rows
  if (eogRemovedFile_.isOpen()) {
    std::vector<double> row(static_cast<std::size_t>(nEEGch() + 1));
    for (long long k = 0; k < epochWindowLength_; ++k) {
      // cleaned begins at the epoch's first row while the time column still includes the warm-up,
      // hence the offset.
      row[0] = timecolumn_(filterWarmup_ + k);
      for (Eigen::Index c = 0; c < nEEGch(); ++c) row[static_cast<std::size_t>(c) + 1] = cleaned(k, c);
      eogRemovedFile_.writeRow(row);
    }
  }
  return cleaned.transpose();
}

EEGEpochFeatures PreprocessEEG::preprocessEpoch_EEG(const Eigen::MatrixXd& data, const PPEpochParams& params) {
  const RowMatrix kept = keptEEGWindow(data, params);
  return spectrum_->spectralFeatures(kept);
}

// Closes the spectrum stage's diagnostics along with the three window files opened in the
// constructor.
void PreprocessEEG::closeFiles() {
  closeEach({[this] { rawFile_.close(); }, [this] { filteredFile_.close(); }, [this] { eogRemovedFile_.close(); },
             [this] { spectrum_->closeFiles(); }});
}

}  // namespace nimbrel
