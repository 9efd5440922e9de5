/*
 * Stores the samples a derived reader delivers in a ring of rows and reports each epoch window to
 * the owner once it is complete. A reader's getLines passes records to handlePacket, which repairs
 * gaps and writes rows; setTimestamp picks the next window and, for files, reads on until it is
 * full. Row positions are absolute counts that keep growing and are reduced to ring rows on
 * access, so comparing them needs no wrap-around logic. The sample state is guarded by one lock,
 * taken again in nested calls and so necessarily recursive. The channel map must come before the
 * ring, and the ring before any record.
 */
#include "recordings/ReadZFile.h"

#include <algorithm>
#include <cmath>

#include "config/evProps.h"
#include "config/getParams.h"
#include "config/largeBuffer.h"
#include "config/numtext.h"
#include "config/textUtil.h"

namespace nimbrel {
namespace {

// Time correction for a record older than its predecessor.
constexpr double kBackwardsStep = 0.0005;

}  // namespace

// The remainder of a negative number is negative in C++, so -1 in a ring of 10 gives -1 and is
// lifted to 9; 12 gives 2.
long long wrapRow(long long row, long long arrayLength) {
  if (arrayLength <= 0) throw std::invalid_argument("ring length must be positive");
  long long r = row % arrayLength;
  return r < 0 ? r + arrayLength : r;
}

// Copies the window in at most two pieces. In a ring of 10 rows, 5 rows from row 8 are rows 8 and
// 9 followed by rows 0 to 2.
Eigen::VectorXd ringWindow(const Eigen::MatrixXd& ring, Eigen::Index col, long long firstRow, long long count) {
  const long long L = ring.rows();
  if (count < 0 || count > L) throw std::out_of_range("ring window longer than the ring");
  if (col < 0 || col >= ring.cols()) throw std::out_of_range("ring column out of range");
  Eigen::VectorXd out(count);
  // Must come before wrapRow, which throws for a ring without rows.
  if (count == 0) return out;
  const long long start = wrapRow(firstRow, L);
  const long long first = std::min(count, L - start);
  out.head(first) = ring.col(col).segment(start, first);
  if (first < count) out.tail(count - first) = ring.col(col).head(count - first);
  return out;
}

ReadZFile::ReadZFile(ReadZFileOwner& owner, std::string node, std::shared_ptr<ParamDict> dict,
                     std::shared_ptr<const iniParser> reader, bool live)
    : nodeType(std::move(node)), realtime(live), parent(owner), spip(std::move(dict)), ip(std::move(reader)) {
  if (!spip) throw std::invalid_argument("a recording reader needs the parameter dictionary");
  if (!ip) ip = openINI();
  interpolating = spip->getBool("interpolate");
  arrayLength_ = spip->getInt("lenArray");
  // Also writes to the parameter dictionary, so it has to follow the null check. A file that
  // states its own rate replaces this value in openFile.
  setSampleFreq(spip->getFloat("SampleFreq"));
}

ReadZFile::~ReadZFile() = default;

// Meant for the body of a derived constructor, since it calls the virtual openFile and getLines.
// Whatever goes wrong ends up in validFile, and the file is then closed.
void ReadZFile::construct(const std::string& name) {
  filename = name;
  validFile = openFile(name);
  const auto rates = spip->getFloatList("validSampleFreqs");
  // Done after openFile, which may have changed the rate. The comparison is exact, so 300.1 does
  // not match a listed 300.
  if (std::find(rates.begin(), rates.end(), sampleFreq) == rates.end()) validFile = false;
  if (isValid()) {
    std::lock_guard lock(tLock);
    nEpochs = 0;
    lineNumber = 0;
    // The counter wraps after ADC_CounterSize samples, and a longer pause cannot be measured with
    // it. With 256 values at 300 Hz the limit is 0.9 * 256 / 300 = 0.768 s.
    maxDeltaTimestamp = 0.9 * static_cast<double>(ADC_CounterSize) / sampleFreq;
    // The fraction is cut off; 0.5 s at 300 Hz gives 150 rows. The ring length check below depends
    // on this value.
    epochWindowLength_ = static_cast<long long>(spip->getFloat("epochLength") * sampleFreq);
    beginOffset = endOffset = 0;
    pointsAfterStart_ = epochWindowLength_ + endOffset;
    if (epochWindowLength_ < 1) {
      validFile = "The epoch length gives no samples at " + formatShortest(sampleFreq) + " Hz";
    } else if (auto reason = ringTooShortReason()) {
      validFile = *reason;
    } else {
      // A file whose first read stores no sample (only a partial record, say) has
      // nothing to give either; a bad first line keeps its reason.
      const long long got = getLines();
      if ((got == 0 || (!realtime && lineNumber == 0)) && isValid()) validFile = false;
    }
  }
  if (!isValid()) {
    eof = true;
    closeFile();
  }
}

void ReadZFile::setSampleFreq(double f) {
  sampleFreq = f;
  spip->updateRecord(nodeType, [&](RecordPtr rec) { return rec->with("SampleFreq", f); });
}

void ReadZFile::invalidate(std::string reason) { validFile = std::move(reason); }

// Room for the margins and the window plus one full read, so that a chunk can be stored without
// overwriting rows still needed. With no margins, 600 rows per epoch and 4000 per read, the ring
// needs 4600 rows.
long long ReadZFile::requiredArrayLength() const {
  return beginOffset + pointsAfterStart_ + std::max(chunkRows(), epochWindowLength_);
}

std::optional<std::string> ReadZFile::ringTooShortReason() const {
  const long long need = requiredArrayLength();
  if (arrayLength_ >= need) return std::nullopt;
  std::string where = "node " + nodeType;
  if (!filename.empty()) where += " of " + inQuotes(filename);
  std::string msg = "The sample ring is too short for " + where + ": lenArray is " + formatInt(arrayLength_) +
                    " rows, but the epoch window with its filter margins and one read need " + formatInt(need) +
                    " rows";
  return msg;
}

// Decides the ring's columns. Channels follow the configured order of each data type, not the
// order of the source; dtPos_[i] is the source position of channel i, and sMontage[i + 1] its
// name, as entry 0 is the time.
const std::vector<long long>& ReadZFile::makeChannelMap(const std::vector<std::string>& sourceNames,
                                                        const std::vector<long long>& positions) {
  if (!positions.empty() && positions.size() != sourceNames.size())
    throw std::invalid_argument("channel map: one position per source name is needed");
  for (long long p : positions)
    if (p < 0) throw std::invalid_argument("channel map: negative source position");

  sMontage.assign(1, "Time (s)");
  dtPos_.clear();
  ppChPos = Record{};
  dataTypesPresent.clear();
  long long col = dataStartCol;

  auto indexOf = [&](const std::string& n) -> std::optional<size_t> {
    auto it = std::find(sourceNames.begin(), sourceNames.end(), n);
    if (it == sourceNames.end()) return std::nullopt;
    return static_cast<size_t>(it - sourceNames.begin());
  };

  const auto types = spip->getStringList("possibleDataTypes");
  for (const auto& type : types) {
    const auto order = spip->getStringList("default" + type + "ChOrder");
    bool present = false;
    for (const auto& name : order) {
      // The name with its type prefix is tried first, so "EEG_Cz" wins over a plain "Cz". Channels
      // found under neither name get no column, and source names in no list are dropped.
      const std::string typed = type + "_" + name;
      auto idx = indexOf(typed);
      if (!idx) idx = indexOf(name);
      if (!idx) continue;
      dtPos_.push_back(positions.empty() ? static_cast<long long>(*idx) : positions[*idx]);
      sMontage.push_back(typed);
      if (!present) {
        present = true;
        ppChPos.fields["firstppd" + type + "Ch"] = col;
        dataTypesPresent.push_back(type);
      }
      ++col;
    }
    // One past the last channel, because col has already moved on: three channels starting at
    // column 1 give first 1 and last 4.
    if (present) ppChPos.fields["lastppd" + type + "Ch"] = col;
  }
  // Taken before the derived columns are added, so handlePacket copies source channels alone and
  // leaves the derived columns untouched.
  dataEndCol = col;

  const auto has = [&](const char* t) {
    return std::find(dataTypesPresent.begin(), dataTypesPresent.end(), t) != dataTypesPresent.end();
  };
  if (has("EEG")) {
    ppChPos.fields["ppdVEOGch"] = col++;
    ppChPos.fields["ppdHEOGch"] = col++;
    // EMG can be listed as present without columns of its own; its first and last entries are then
    // empty values, not numbers.
    if (spip->getInt("EMG_usesEEGchs") != 0 && !has("EMG")) {
      dataTypesPresent.push_back("EMG");
      ppChPos.fields["firstppdEMGCh"] = std::monostate{};
      ppChPos.fields["lastppdEMGCh"] = std::monostate{};
    }
  }

  const NodeLayout entry = calcEpochVectorLength(nodeType, *spip, sMontage, *ip);
  // Copies the current layout, replaces this node's entry and publishes the copy. Other nodes keep
  // their entries, and whoever holds the old object sees no change.
  spip->update("evProps", [&](Value cur) -> Value {
    EvProps layout;
    if (auto p = std::get_if<EvPropsPtr>(&cur); p && *p) layout = **p;
    layout.nodes[nodeType] = entry;
    return EvPropsPtr(std::make_shared<const EvProps>(std::move(layout)));
  });

  flagStartCol = col;
  nColumns = flagStartCol + 3;
  // With no channels the -1 lets a record of any size pass the length check in handlePacket.
  maxDtPos_ = dtPos_.empty() ? -1 : *std::max_element(dtPos_.begin(), dtPos_.end());
  return dtPos_;
}

// Resets the ring and its positions; stored samples are lost.
void ReadZFile::setupArrays() {
  std::lock_guard lock(tLock);
  if (nColumns < 4) throw std::logic_error("the channel map must be built before the ring");
  data.resize(std::max<long long>(arrayLength_, 0), nColumns);
  adviseHugePages(data.data(), static_cast<size_t>(data.size()) * sizeof(double));  // before the zeros touch it
  data.setZero();
  params_ = EpochRecord{};
  params_.sizeofDataArray = arrayLength_;
  params_.nDataCol = nColumns;
  // Means that no row is written yet, so the first record goes to row 0.
  inAbs_ = -1;
  outAbs_ = 0;
  finalAbs_ = 0;
  // Keeps the first chunk quiet: no epoch is reported until setTimestamp clears this.
  epochReadySent_ = true;
  positioned_ = false;
  reportedStart_ = -1;
  // Scratch space for gap filling, sized once here so that storing a record allocates nothing for
  // it.
  prevRow_.assign(static_cast<size_t>(dataEndCol - dataStartCol), 0.0);
  stepRow_.assign(prevRow_.size(), 0.0);
}

// The oldest row that must not be overwritten. While an epoch waits for its start, the next row
// may become that start, so the margin is kept before it: with the last row at 999 and a margin of
// 100, row 900.
long long ReadZFile::protectedStart() const {
  if (!positioned_) return 0;  // row 0 gives the first epoch time
  if (params_.firstDPofEpoch == -2) return std::max(0LL, inAbs_ + 1 - beginOffset);
  return std::max(0LL, outAbs_ - beginOffset);
}

// With a ring of 5000 rows, protected row 900 and last row 999, this gives 900 + 5000 - 1000 =
// 4900.
long long ReadZFile::freeRows() const {
  std::lock_guard lock(tLock);
  return std::max(0LL, protectedStart() + arrayLength_ - (inAbs_ + 1));
}

// The row must already hold its time, which is read below. finalAbs_ is the row just after the
// window with its end margin, and the epoch is ready once that row has been written too.
void ReadZFile::startEpochAt(long long absRow) {
  outAbs_ = absRow;
  params_.firstDPofEpoch = rowOf(absRow);
  finalAbs_ = absRow + pointsAfterStart_;
  // A start row more than the counter can vouch for after the requested time means the
  // recording jumped forward: the epoch takes that row's time, so that the next
  // positioning cannot land on the same row again. Ordinary jitter moves nothing.
  const double found = data(rowOf(absRow), 0);
  if (found - timestamp_ > maxDeltaTimestamp) timestamp_ = found;
}

// False means the ring lacks room and nothing was changed, so the caller must offer the same
// record again. True means the record was stored or counted as missing.
bool ReadZFile::handlePacket(const SampleRecord& record) {
  std::lock_guard lock(tLock);
  if (arrayLength_ < 1 || data.rows() != arrayLength_ || nColumns == 0)
    throw std::logic_error("handlePacket before the ring was set up");
  // Testing against the largest mapped position covers the whole channel map.
  if (static_cast<long long>(record.data.size()) <= maxDtPos_)
    throw std::invalid_argument("a record with " + formatInt(static_cast<long long>(record.data.size())) +
                                " values cannot fill source position " + formatInt(maxDtPos_));
  if (!std::isfinite(record.timestamp)) throw std::invalid_argument("a record without a finite time");

  const long long line = record.line > 0 ? record.line : offered_ + 1;
  for (long long pos : dtPos_) {
    const double v = record.data[static_cast<size_t>(pos)];
    if (std::isfinite(v) && std::fabs(v) <= kMaxSampleMagnitude) continue;
    // Not a sample: the record counts as missing, and the next one's gap fills it.
    if (badValueRecords_++ == 0) firstBadValueLine_ = line;
    ++offered_;
    return true;
  }

  const bool first = lineNumber == 0;
  const double prevT = params_.lastTimestamp;
  double t = record.timestamp;
  const bool backwards = !first && t < prevT;
  if (backwards) t = prevT + kBackwardsStep;

  const double elapsed = t - prevT;
  // The distance in samples according to the time; 0.01 s at 300 Hz gives 3.
  const double byTime = std::round(elapsed * sampleFreq);  // halves away from zero
  long long gap = record.ADC - params_.lastADC;
  // Undoes the counter's wrap: from 254 to 1 the difference is -253, and with 256 added it is 3.
  if (gap < 0) gap += ADC_CounterSize;
  // The counter is preferred because times may jitter. It gives way to the time after a long
  // pause, or when the two differ by more than 3 samples.
  if (elapsed > maxDeltaTimestamp || std::fabs(byTime - static_cast<double>(gap)) > 3.0)
    gap = static_cast<long long>(std::clamp(byTime, -1.0, static_cast<double>(epochWindowLength_)));

  // A gap of 3 means 2 missing rows. A gap as long as the epoch window or longer is not filled: at
  // a window of 600, a jump of 1500 samples is clamped to 600 and gives 0 rows.
  const long long nFill = (!first && gap > 1 && gap < epochWindowLength_) ? gap - 1 : 0;
  // Filled rows and the record must fit together, and this is asked before anything is changed.
  // The counts further down would otherwise include a refused record twice.
  if (nFill + 1 > freeRows()) return false;

  ++offered_;
  if (backwards) {
    if (backwardsTimes_++ == 0) firstBackwardsLine_ = line;
    largestBackStep_ = std::max(largestBackStep_, prevT - record.timestamp);
  }

  const long long nCh = dataEndCol - dataStartCol;
  const long long f1 = flagStartCol, f2 = flagStartCol + 1;
  long long pos = inAbs_;
  // A waiting epoch starts at the first row this record writes, filled rows included,
  // once the record's time has reached the epoch time.
  const long long waitingStart = positioned_ && params_.firstDPofEpoch == -2 && t >= timestamp_ ? pos + 1 : -1;

  auto value = [&](long long c) { return record.data[static_cast<size_t>(dtPos_[static_cast<size_t>(c)])]; };
  if (nFill > 0) {
    const long long prevRow = rowOf(inAbs_);
    const double g = static_cast<double>(gap);
    for (long long c = 0; c < nCh; ++c) {
      const double prev = data(prevRow, dataStartCol + c);
      prevRow_[static_cast<size_t>(c)] = prev;
      // The slope per row: from 10 to 16 over a gap of 3 it is 2, so the filled rows get 12 and
      // 14. Without interpolation the slope is 0 and the previous value is repeated.
      stepRow_[static_cast<size_t>(c)] = interpolating ? (value(c) - prev) / g : 0.0;
    }
    const double dt = elapsed / g;
    double ft = prevT;
    for (long long p = 1; p <= nFill; ++p) {
      ft += dt;
      const long long r = rowOf(++pos);
      data(r, 0) = ft;
      for (long long c = 0; c < nCh; ++c)
        data(r, dataStartCol + c) = prevRow_[static_cast<size_t>(c)] + static_cast<double>(p) * stepRow_[static_cast<size_t>(c)];
      // Each filled row carries the length of its gap and a mark of 1; checkFlags later takes the
      // maximum of the first and the sum of the second.
      data(r, f1) = static_cast<double>(gap - 1);
      data(r, f2) = 1.0;
    }
  }

  const long long r = rowOf(++pos);
  data(r, 0) = t;
  for (long long c = 0; c < nCh; ++c) data(r, dataStartCol + c) = value(c);
  // Rows are reused, so flags from the previous lap have to be cleared.
  data(r, f1) = 0.0;
  data(r, f2) = 0.0;
  // Has to follow the writing of the rows, because startEpochAt reads the start row's time from
  // the ring.
  if (waitingStart >= 0) startEpochAt(waitingStart);

  inAbs_ = pos;
  params_.lastADC = record.ADC;
  params_.lastTimestamp = t;
  ++lineNumber;
  checkEpochReady();
  return true;
}

// The margins can only grow. If the ring becomes too short, the new margins stay in place, the
// reason is kept in validFile and the exception carries it to the caller.
void ReadZFile::updateOffsets(long long warmup, long long length) {
  std::lock_guard lock(tLock);
  beginOffset = std::max(beginOffset, warmup);
  endOffset = std::max(endOffset, length);
  pointsAfterStart_ = epochWindowLength_ + endOffset;
  if (auto reason = ringTooShortReason()) {
    validFile = *reason;
    throw RingTooShort(*reason);
  }
}

double ReadZFile::findFirstEpochTimestamp() const {
  std::lock_guard lock(tLock);
  const double t0 = data.rows() > 0 ? data(0, 0) : 0.0;
  // Leaves room for the warm-up rows before the first epoch: 150 rows at 300 Hz put it 0.5 s after
  // row 0. That row stays protected until the first positioning.
  return t0 + static_cast<double>(beginOffset) / sampleFreq;
}

// Searches forward from the current start row and does not go back. If that row is already later
// than t, the epoch takes the row's time; otherwise the first row at or after t is chosen.
void ReadZFile::findStartPoint(double t) {
  bool found = false;
  long long o = outAbs_;
  if (inAbs_ >= o) {
    const double outTime = data(rowOf(o), 0);
    if (outTime > t) {
      timestamp_ = outTime;
      found = true;
    } else {
      while (o < inAbs_ && data(rowOf(o), 0) < t) ++o;
      found = data(rowOf(o), 0) >= t;
    }
    outAbs_ = o;
  }
  if (found)
    startEpochAt(o);
  else
    params_.firstDPofEpoch = -2;  // storing finds it

  // A live reader cannot fetch samples, so its window fills as packets arrive.
  if (realtime) return;
  // File readers read until the window is complete or the file ends.
  bool readAny = false;
  auto needRows = [&] {
    // Storing may complete and report the window during getLines, which sets the start to -1 and
    // so ends the loop.
    const long long s = params_.firstDPofEpoch;
    return s == -2 || (s >= 0 && inAbs_ - outAbs_ < pointsAfterStart_);
  };
  while (!eof && needRows()) {
    if (freeRows() < epochWindowLength_) break;  // cannot happen with a ring of the required length
    if (getLines() == 0) {
      // With this set, checkEpochReady reports to the owner even though the window is incomplete.
      params_.isEOF = true;
      eof = true;
      closeFile();
      break;
    }
    readAny = true;
  }
  params_.readMoreData = readAny || nEpochs == 0;
  ++nEpochs;
}

// Starts the search for the epoch at t. Returns true when a file reader had to read for it, and at
// the first positioning of a file in any case.
bool ReadZFile::setTimestamp(double t) {
  std::lock_guard lock(tLock);
  if (arrayLength_ < 1 || data.rows() != arrayLength_) throw std::logic_error("setTimestamp before the ring was set up");
  // A window is reported once: when the next time would pick the last reported start row
  // again (times so large that adding the epoch length changes nothing, one-sample
  // epochs), the search starts after it, so every positioning moves on.
  if (reportedStart_ >= 0 && outAbs_ == reportedStart_ && outAbs_ < inAbs_ && !(data(rowOf(outAbs_), 0) < t))
    ++outAbs_;
  // Cleared before the search, since storing rows inside findStartPoint can already complete the
  // epoch.
  epochReadySent_ = false;
  timestamp_ = t;
  positioned_ = true;
  findStartPoint(t);
  // Taken before the report, from which the owner may position again and change params_.
  const bool result = !realtime && params_.readMoreData;
  // Needed when the window already lies in the ring and no new record triggers the check.
  checkEpochReady();
  onPositioned();
  return result;
}

// Gives the longest gap and the number of filled rows within the epoch, margins excluded. A single
// gap of 2 missing rows lying inside it gives {2, 2}.
std::array<double, 2> ReadZFile::checkFlags() const {
  double longest = 0.0, filled = 0.0;
  for (long long k = 0; k < epochWindowLength_; ++k) {
    const long long r = rowOf(outAbs_ + k);
    longest = std::max(longest, data(r, flagStartCol));
    filled += data(r, flagStartCol + 1);
  }
  return {longest, filled};
}

void ReadZFile::checkEpochReady() {
  if (epochReadySent_) return;
  if (params_.isEOF) {
    sendEpochReady();
    return;
  }
  if (params_.firstDPofEpoch >= 0 && inAbs_ >= finalAbs_) {
    params_.flags = checkFlags();
    sendEpochReady();
  }
}

void ReadZFile::sendEpochReady() {
  std::lock_guard lock(tLock);
  if (epochReadySent_) return;
  // Taken before the start is reset below, so the owner still receives the start row.
  const EpochRecord snapshot = epochRecord();
  const double t = timestamp_;
  // State changes first, so that an owner that positions again from inside the report
  // is not undone afterwards.
  epochReadySent_ = true;
  if (!snapshot.isEOF && snapshot.firstDPofEpoch >= 0) {
    params_.firstDPofEpoch = -1;
    // Lets setTimestamp notice that it would pick the same start row again.
    reportedStart_ = outAbs_;
  }
  // Called with the lock held, so other threads that need it wait until the owner returns.
  parent.nodeEpochIsReady(nodeType, t, snapshot);
}

RingPin ReadZFile::pinOf(long long absPos) const {
  if (absPos < 0) return {-1, 0};
  // The second number tells whether a position lies in a later lap than the window's start. With
  // 1000 rows and a start at 2950 the lap begins at 2000, so position 3050 gives row 50 and lap 1.
  const long long lapBase = (outAbs_ / arrayLength_) * arrayLength_;
  return {rowOf(absPos), absPos - lapBase >= arrayLength_ ? 1 : 0};
}

EpochRecord ReadZFile::epochRecord() const {
  std::lock_guard lock(tLock);
  EpochRecord r = params_;
  if (arrayLength_ > 0) {
    r.inPntr = pinOf(inAbs_);
    r.outPntr = pinOf(outAbs_);
  }
  return r;
}

double ReadZFile::timestamp() const {
  std::lock_guard lock(tLock);
  return timestamp_;
}

bool ReadZFile::epochReadySent() const {
  std::lock_guard lock(tLock);
  return epochReadySent_;
}

void ReadZFile::addWarning(std::string text) {
  std::lock_guard lock(tLock);
  extraWarnings_.push_back(std::move(text));
}

std::string ReadZFile::sourceName() const {
  if (realtime || filename.empty()) return "the live stream of node " + nodeType;
  return inQuotes(filename);
}

// Builds the texts anew from the counters at each call, so they show the state reached so far, and
// calling it changes nothing.
std::vector<std::string> ReadZFile::warnings() const {
  std::lock_guard lock(tLock);
  std::vector<std::string> out;
  const std::string unit = realtime ? "packet" : "line";
  auto counted = [&](long long n) { return formatInt(n) + " " + unit + (n == 1 ? "" : "s"); };
  if (badValueRecords_ > 0)
    out.push_back("Warning: " + sourceName() + ": " + counted(badValueRecords_) +
                  " with a channel value that is not a finite number, from " + unit + " " +
                  formatInt(firstBadValueLine_) + " on; they are treated as missing samples");
  if (backwardsTimes_ > 0)
    out.push_back("Warning: " + sourceName() + ": the time goes back at " + unit + " " +
                  formatInt(firstBackwardsLine_) + " (" + counted(backwardsTimes_) + " in all, by up to " +
                  formatShortest(largestBackStep_) +
                  " s); such samples are placed 0.0005 s after the one before, so epochs there may be lost");
  out.insert(out.end(), extraWarnings_.begin(), extraWarnings_.end());
  return out;
}

long long ReadZFile::linesStored() const {
  std::lock_guard lock(tLock);
  return lineNumber;
}

RingPin ReadZFile::epochFinalPin() const {
  std::lock_guard lock(tLock);
  if (arrayLength_ < 1) return {0, 0};
  return pinOf(finalAbs_);
}

// Floating-point data keep their values. For counts the factor is microvolts per bit: 0.00002 V
// per bit at a gain of 4 gives 5.
double ReadZFile::initRelvantScale(std::optional<bool> floatingData) {
  if (floatingData && *floatingData) {
    scale = 1.0;
  } else {
    const double vpb = ip->getFloat("Relvanter", nodeType + "_VoltsPerBit");
    const double gain = ip->getFloat("Relvanter", nodeType + "_AnalogGain");
    const double s = vpb * 1.0e6 / gain;
    // A gain of 0 ends up here, as the division gives infinity or NaN; the old scale is then kept.
    if (!std::isfinite(s))
      throw IniError(IniError::Kind::BadValue,
                     "section 'Relvanter': " + nodeType + "_VoltsPerBit / " + nodeType + "_AnalogGain is not a number");
    scale = s;
  }
  return scale;
}

}  // namespace nimbrel
