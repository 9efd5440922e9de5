/*
 * Turns one epoch of ring samples into summed spectral power per channel and frequency range. The
 * constructor checks the settings against each other and fixes the filter chain, window lengths
 * and bin ranges, so the epoch path relies on sizes that already agree. For each epoch, the wanted
 * columns are copied as rows and re-referenced, filtered in place, cut to the kept part and
 * transformed, and the bins are summed into features_. The row buffer, filter chain and feature
 * vector are reused, so epochs must go through one object one after another.
 */
#include "preprocessing/PreprocessEMG.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <variant>

#include "config/iniParser.h"
#include "config/numtext.h"
#include "config/paramDict.h"
#include "preprocessing/EOGderivation.h"

namespace nimbrel {
namespace {

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("PreprocessEMG: " + what); }

std::string num(long long v) { return formatInt(v); }

// A stored EMGfreqs wins; an absent or empty (monostate) one falls back to parsing the text list.
// The flat list is taken in twos, so 10, 20, 30, 50 becomes the ranges 10-20 and 30-50.
std::vector<std::array<long long, 2>> readRanges(const ParamDict& d) {
  if (auto v = d.find("EMGfreqs"); v && !std::holds_alternative<std::monostate>(*v)) {
    const std::vector<long long> flat = value::asIntList(*v, "EMGfreqs");
    if (flat.size() % 2 != 0) refuse("EMGfreqs must hold [low, high] pairs");
    std::vector<std::array<long long, 2>> out;
    for (size_t i = 0; i < flat.size(); i += 2) out.push_back({flat[i], flat[i + 1]});
    return out;
  }
  return parseEMGfreqs(d.getStringList("EMG_FreqRanges"));
}

}  // namespace

PreprocessEMG::PreprocessEMG(const iniParser& ip, std::shared_ptr<ParamDict> spip) : spip_(std::move(spip)) {
  const ParamDict& d = *spip_;
  fs_ = d.getFloat("EMG_SampleFreq");
  if (!(std::isfinite(fs_) && fs_ > 0)) refuse("EMG_SampleFreq must be a positive rate");
  usesEEGchs_ = d.getBool("EMG_usesEEGchs");
  if (usesEEGchs_) {
    // With EEG channels in use, the block starts at the first EEG column and runs on for nEMGch
    // columns; only its first nEEG_ rows are re-referenced later.
    firstRow_ = d.getInt("firstppdEEGCh");
    nEEG_ = d.getInt("lastppdEEGCh") - firstRow_;
  } else {
    const auto first = d.findInt("firstppdEMGCh");
    if (!first) refuse("the node has no EMG channel and EMG_usesEEGchs is off");
    firstRow_ = *first;
  }
  endRow_ = d.findInt("lastppdEMGCh");
  nCh_ = d.getInt("nEMGch");
  // nEEG_ must not exceed nCh_, because re-referencing takes the top nEEG_ rows of a matrix with
  // nCh_ rows.
  if (nCh_ < 0 || nEEG_ < 0 || nEEG_ > nCh_ || firstRow_ < 0)
    refuse("the channel positions give " + num(nCh_) + " channels from ring column " + num(firstRow_));

  ranges_ = readRanges(d);
  for (const auto& r : ranges_)
    if (r[0] < 0 || r[1] < r[0]) refuse("the EMG range " + num(r[0]) + "-" + num(r[1]) + " ends before it starts");
  const long long lenEMG = d.getInt("lenEMG");
  // features_ is sized from lenEMG but indexed by range and channel, so this equality keeps the
  // writes in featuresOfWindow inside it.
  if (lenEMG != nCh_ * static_cast<long long>(ranges_.size()))
    refuse("lenEMG is " + num(lenEMG) + " but " + num(nCh_) + " channels and " + num(static_cast<long long>(ranges_.size())) +
           " ranges give " + num(nCh_ * static_cast<long long>(ranges_.size())));

  // "avg", a ring column, or no reference at all.
  if (auto ref = d.find("EMGref")) {
    // Text that is neither "avg" nor an integer leaves the reference at None without an error.
    if (const auto* text = std::get_if<std::string>(&*ref)) {
      if (*text == "avg") {
        ref_ = Reference::Average;
      } else if (auto col = parseInt(*text)) {
        ref_ = Reference::Channel;
        refChannel_ = *col;
      }
    } else if (std::holds_alternative<long long>(*ref)) {
      ref_ = Reference::Channel;
      refChannel_ = std::get<long long>(*ref);
    }
  }
  // Only the sign can be checked here; the upper bound depends on the ring's width and is tested
  // when the rows are copied.
  if (ref_ == Reference::Channel && refChannel_ < 0) refuse("the reference column " + num(refChannel_) + " is negative");

  const std::string fft = "fft";
  nFFT_ = ip.getInt(fft, "set_nFFT_equalToSampleFreq") != 0 ? std::llround(fs_) : ip.getInt(fft, "nFFT");
  if (nFFT_ < 2 || nFFT_ > (1LL << 24)) refuse("nFFT " + num(nFFT_) + " is out of range");
  df_ = ip.getFloat(fft, "df");
  if (!(std::isfinite(df_) && df_ > 0)) refuse("[fft] df must be a positive number");
  epochLength_ = ip.getFloat(fft, "epochLength");
  const double ov = std::trunc(static_cast<double>(nFFT_) * ip.getFloat(fft, "FFToverlapPercentage"));
  // The negated test also rejects NaN. Keeping the overlap below nFFT makes the step between
  // segments at least one sample; 512 points at 0.5 give an overlap and a step of 256.
  if (!(ov >= 0 && ov < static_cast<double>(nFFT_)))
    refuse("[fft] FFToverlapPercentage must be a fraction of a segment from 0 up to, not including, 1");
  overlap_ = static_cast<long long>(ov);
  const double s = 2.0 * std::numbers::pi / (static_cast<double>(nFFT_) * windowConstant);
  // Dividing by the segment count here turns the sum that calcPSD collects over five segments into
  // a mean.
  scale_ = s * s / static_cast<double>(fftSegsPerEpoch);
  window_ = Filtering::hamming(nFFT_);
  fft_ = RealFFT(nFFT_);

  Filtering filtering(fs_);
  const std::string section = "EMGfilters";
  const std::string perRate = perRateSection(section, fs_, d.getString("MainsFreq"));
  // The table order is the order of application. A filter that is switched off is skipped and adds
  // nothing to the margins.
  const std::pair<const char*, const char*> chain[] = {{"hp", "highpass"},
                                                       {"notch", "bandstop"},
                                                       {"notch100", "bandstop"},
                                                       {"impedance1notch", "bandstop"},
                                                       {"impedance2notch", "bandstop"}};
  for (const auto& [name, kind] : chain) {
    auto f = readSwitchedFilter(ip, filtering, section, perRate, name, kind);
    if (!f) continue;
    filterLen_ += f->length();
    filterWarmup_ += f->warmup(fs_);
    filters_.push_back(std::move(*f));
  }

  // Pointers into filters_ are taken only once the vector is complete, since a later push_back
  // could move its elements.
  std::vector<const CoefPair*> pairs;
  for (const auto& f : filters_) pairs.push_back(&f.coefs);
  chainPass_ = Filtering::Chain(pairs);

  const double e = std::trunc(epochLength_ * fs_);
  if (!(e >= 0 && e < 1e12)) refuse("[fft] epochLength gives no usable epoch");
  epochWindowLength_ = static_cast<long long>(e);
  // The lengths add up because the filters run one after another. With a warm-up of 500, an epoch
  // of 7500 and a filter length of 200, the window has 8200 samples and the kept part is 200 to
  // 7999, which ends exactly with the epoch.
  dpsPerEpoch_ = filterWarmup_ + epochWindowLength_ + filterLen_;
  const long long kept = dpsPerEpoch_ - 2 * filterLen_;
  // Five segments share four overlaps: 5 x 512 - 4 x 256 = 1536 samples. calcPSD reaches the same
  // number from the step.
  const long long need = fftSegsPerEpoch * nFFT_ - (fftSegsPerEpoch - 1) * overlap_;
  if (kept < need)
    refuse("five FFT segments of " + num(nFFT_) + " samples overlapping by " + num(overlap_) + " need " + num(need) +
           " samples; the kept part of the window holds " + num(kept));

  // The upper bin is exclusive, so the bin holding the high edge is counted. With df 0.5, the
  // range 4-8 becomes [8, 17), bins 8 to 16.
  for (const auto& r : ranges_)
    rangeBins_.push_back({static_cast<long long>(static_cast<double>(r[0]) / df_),
                          static_cast<long long>(static_cast<double>(r[1]) / df_) + 1});
  features_ = Eigen::VectorXd::Zero(lenEMG);
}

const Eigen::VectorXd& PreprocessEMG::preprocessEpoch_EMG(const Eigen::MatrixXd& data, const PPEpochParams& params) {
  // Only the EMG rows are copied, once, straight from the ring.
  const EpochWindowRows r = epochWindowRows(data, params, filterWarmup_, epochWindowLength_, filterLen_);
  referencedRowsOf(data, r, rows_);
  filterChain(rows_);
  return featuresOfWindow(rows_);
}

RowMatrix PreprocessEMG::referencedRows(const Eigen::MatrixXd& window) const {
  RowMatrix rows;
  // A window already in time order is passed as one head piece with no wrapped rows.
  referencedRowsOf(window, {0, window.rows(), 0}, rows);
  return rows;
}

void PreprocessEMG::referencedRowsOf(const Eigen::MatrixXd& src, const EpochWindowRows& r, RowMatrix& rows) const {
  const long long cols = src.cols();
  const long long end = endRow_ ? *endRow_ : cols;
  // This check must precede the block copies, which read nCh_ columns from firstRow_ on. Without a
  // stored end column, the limit is the ring's width.
  if (end > cols || end - firstRow_ < nCh_)
    throw std::invalid_argument("PreprocessEMG: " + num(nCh_) + " EMG rows from ring column " + num(firstRow_) +
                                " do not fit the ring's " + num(cols) + " columns");
  // A window that runs past the ring's end continues at row 0. In a ring of 1000 rows, a begin of
  // 900 with 100 head and 50 wrapped rows gives 150 samples in time order.
  rows.resize(nCh_, r.headCount + r.wrapCount);
  rows.leftCols(r.headCount) = src.block(r.begin, firstRow_, r.headCount, nCh_).transpose();
  rows.rightCols(r.wrapCount) = src.block(0, firstRow_, r.wrapCount, nCh_).transpose();
  if (!usesEEGchs_ || nEEG_ == 0) return;
  if (ref_ == Reference::Average) {
    // The mean is stored before the subtraction, so all the rows lose the same values. Rows below
    // nEEG_ neither enter it nor change.
    const Eigen::RowVectorXd mean = rows.topRows(nEEG_).colwise().mean();
    rows.topRows(nEEG_).rowwise() -= mean;
  } else if (ref_ == Reference::Channel) {
    if (refChannel_ >= cols)
      throw std::invalid_argument("PreprocessEMG: the reference column " + num(refChannel_) + " lies outside the ring's " +
                                  num(cols) + " columns");
    // The reference as it was before this step, so a reference row among them becomes 0.
    Eigen::RowVectorXd refRow(rows.cols());
    refRow.head(r.headCount) = src.col(refChannel_).segment(r.begin, r.headCount).transpose();
    refRow.tail(r.wrapCount) = src.col(refChannel_).head(r.wrapCount).transpose();
    rows.topRows(nEEG_).rowwise() -= refRow;
  }
}

void PreprocessEMG::filterChain(RowMatrix& rows) const {
  std::vector<double*> lanes;
  // Each lane is one channel whose samples lie next to each other, hence the stride of 1 below.
  for (Eigen::Index r = 0; r < rows.rows(); ++r) lanes.push_back(rows.row(r).data());
  chainPass_.run(lanes, 1, rows.cols());
}

const Eigen::VectorXd& PreprocessEMG::featuresOfWindow(const RowMatrix& filtered) {
  if (filtered.cols() != dpsPerEpoch_) return features_;
  if (filtered.rows() != nCh_)
    throw std::invalid_argument("PreprocessEMG: " + num(filtered.rows()) + " rows given, " + num(nCh_) + " expected");
  // From filterLen on, which starts before the epoch when the warm-up is the longer margin.
  const RowMatrix P = calcPSD(filtered.middleCols(filterLen_, dpsPerEpoch_ - 2 * filterLen_));
  const long long nb = P.cols();
  for (size_t ri = 0; ri < rangeBins_.size(); ++ri) {
    // A range reaching beyond the spectrum is cut at its last bin, and one lying wholly beyond it
    // sums to 0.
    const long long lo = rangeBins_[ri][0], hi = std::min(rangeBins_[ri][1], nb);
    for (long long c = 0; c < nCh_; ++c) {
      double sum = 0.0;
      for (long long k = lo; k < hi; ++k) sum += P(c, k);
      // Channels vary fastest: with 3 channels, range 1 of channel 2 lands at 1 x 3 + 2 = 5.
      features_[static_cast<long long>(ri) * nCh_ + c] = sum;
    }
  }
  return features_;
}

RowMatrix PreprocessEMG::calcPSD(const Eigen::Ref<const RowMatrix>& data) {
  const long long step = nFFT_ - overlap_;
  const long long need = nFFT_ + (fftSegsPerEpoch - 1) * step;
  if (data.cols() < need)
    throw std::invalid_argument("PreprocessEMG.calcPSD: " + num(data.cols()) + " samples, five segments need " +
                                num(need));
  const long long nb = nFFT_ / 2 + 1;
  RowMatrix P = RowMatrix::Zero(data.rows(), nb);
  for (Eigen::Index r = 0; r < data.rows(); ++r)
    fft_.addSegmentPower(data.row(r).data(), window_.data(), step, fftSegsPerEpoch, P.row(r).data());
  P *= scale_;
  P.col(0) *= 0.5;
  P.col(nb - 1) *= 0.5;
  return P;
}

}  // namespace nimbrel
