#pragma once
// The recording reader base: one reader per sensor node keeps the node's samples in a
// ring of fixed length, fills dropped samples (and flags them), positions itself on an
// epoch start time and tells its owner when the ring holds the whole epoch window.
//
// Ring layout (`data`, arrayLength rows x nColumns columns, column-major, all 0 at set-up;
// one row per sample in arrival order, wrapping at the end):
//   column 0                         sample time in seconds
//   dataStartCol (1) .. dataEndCol-1 the node's channels in internal order (see sMontage)
//   ppdVEOGch, ppdHEOGch             derived vertical / horizontal EOG; only when the node
//                                    has EEG channels. The reader never writes them;
//                                    preprocessing fills them.
//   flagStartCol                     flag 1: length of the fill run (gap - 1) on a
//                                    filled-in row, 0 on a received row
//   flagStartCol + 1                 flag 2: 1 on a filled-in row, 0 on a received row
//   flagStartCol + 2 (last)          spare, always 0
// so nColumns == flagStartCol + 3. Because the ring is column-major, data.col(c) is one
// channel's samples; use ringWindow() to copy a window that may wrap past either end.
//
// Epoch window of a report: rows firstDPofEpoch .. firstDPofEpoch + epochWindowLength - 1
// (modulo arrayLength). The reader also keeps the beginOffset rows before it (filter
// warm-up) and the endOffset rows after it in the ring until the next positioning.
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "config/iniParser.h"
#include "config/paramDict.h"

namespace nimbrel {

// A ring pointer: [row, rollover flag]. Its extended position, row + rollover *
// arrayLength, orders pointers; in a record the flags count from the out-pointer's lap,
// so the out-pointer's flag is 0 and the others are 0 or 1.
struct RingPin {
  long long row = 0;
  int rollover = 0;
  bool operator==(const RingPin&) const = default;
};

// The record handed with every epoch report. Preprocessing reads firstDPofEpoch, flags
// and isEOF; the rest describes the reader's state at the report.
struct EpochRecord {
  // Ring row of the epoch's first sample; -1 after the epoch was reported; -2 while
  // waiting for the start time to arrive.
  long long firstDPofEpoch = 0;
  double lastTimestamp = 0.0;             // time of the last stored row
  std::array<double, 2> flags{0.0, 0.0};  // longest fill run, filled-in rows (epoch window only)
  RingPin inPntr{-1, 0};                  // last row written
  RingPin outPntr{0, 0};                  // first row of the current epoch
  long long lastADC = 0;                  // sample counter of the last stored record
  long long sizeofDataArray = 0;          // ring rows (arrayLength)
  bool readMoreData = false;              // file readers: the last positioning read from the file
  bool isEOF = false;                     // the recording's `EOF`: it has ended; no epoch comes with it
  long long nDataCol = 0;                 // ring columns (nColumns)
};

// Who receives a reader's reports: the preprocessing handler, or a test.
class ReadZFileOwner {
 public:
  virtual ~ReadZFileOwner() = default;
  // At most once per positioning, when the epoch window is complete or the recording
  // has ended. File readers call it on the thread that positions them (from inside
  // setTimestamp); the live reader on its own thread. The reader's lock is held, so the
  // receiver copies what it needs and returns; `record` lives only during the call.
  virtual void nodeEpochIsReady(const std::string& nodeType, double epochTime, const EpochRecord& record) = 0;
  // The live reader's thread failed unexpectedly (called once, from that thread).
  virtual void crashed(const std::string& label) = 0;
};

// One stored sample: time in seconds, the 8-bit sample counter, and the values in the
// source's column order, already scaled (indexed by dtPos). `line` is where it stands in
// the source (line, record or packet number, 1-based) for warnings; 0 counts records.
struct SampleRecord {
  double timestamp = 0.0;
  long long ADC = 0;
  std::span<const double> data;
  long long line = 0;
};

// A reader's validity: true, false, or a message text (such as "Warn: Montage missing"
// or the reason a recording cannot be read).
using Validity = std::variant<bool, std::string>;
inline bool isValidTrue(const Validity& v) {
  const bool* b = std::get_if<bool>(&v);
  return b && *b;
}

// The ring cannot hold an epoch window with its filter margins and one read.
class RingTooShort : public std::length_error {
 public:
  using std::length_error::length_error;
};

// Copies `count` rows of column `col` starting at ring row `firstRow`; rows before 0 or
// past the end wrap around (firstRow may be negative, e.g. firstDPofEpoch - warm-up).
Eigen::VectorXd ringWindow(const Eigen::MatrixXd& ring, Eigen::Index col, long long firstRow, long long count);
// The ring row of any (possibly negative or too large) row number.
long long wrapRow(long long row, long long arrayLength);

class ReadZFile {
 public:
  virtual ~ReadZFile();
  ReadZFile(const ReadZFile&) = delete;
  ReadZFile& operator=(const ReadZFile&) = delete;

  // ---- read by preprocessing after construction -------------------------------------
  // A file reader that meets a line it cannot read ends the recording (the EOF report)
  // with the reason here, so check it again when the end is reported.
  Validity validFile = false;
  bool isValid() const { return isValidTrue(validFile); }
  double sampleFreq = 0.0;  // Hz
  Eigen::MatrixXd data;     // the ring (see the layout above); preprocessing writes the EOG columns
  // "Time (s)" then one typed name ("EEG_Fz") per internal channel, in ring column order.
  std::vector<std::string> sMontage;
  // firstppd<type>Ch / lastppd<type>Ch (first column, one past the last) per data type
  // present, ppdVEOGch and ppdHEOGch when EEG is present. An "EMG" computed from the EEG
  // channels has none (std::monostate) for both of its entries.
  Record ppChPos;
  std::vector<std::string> dataTypesPresent;
  // Per internal channel: its index into a record's values (set by makeChannelMap).
  const std::vector<long long>& dtPos() const { return dtPos_; }

  // ---- fixed facts ----------------------------------------------------------------------
  const std::string nodeType;  // "HEAD" or "CHU"
  std::string filename;
  bool realtime = false;
  static constexpr long long ADC_CounterSize = 256;
  double scale = 1.0;  // applied by the subclass to every source value
  bool interpolating = false;
  long long nColumns = 0, dataStartCol = 1, dataEndCol = 1, flagStartCol = 0;
  double maxDeltaTimestamp = 0.0;  // seconds the 8-bit counter can still vouch for
  long long beginOffset = 0, endOffset = 0;
  // The ring's rows ("lenArray"), fixed at construction.
  long long arrayLength() const { return arrayLength_; }
  // Samples of one epoch window, fixed once the rate is known.
  long long epochWindowLength() const { return epochWindowLength_; }
  // epochWindowLength + endOffset: the rows from an epoch's start that must have arrived.
  long long pointsAfterStart() const { return pointsAfterStart_; }

  // ---- progress (written on the storing thread) ----------------------------------------
  bool eof = false;
  long long nEpochs = 0;     // positionings so far
  long long lineNumber = 0;  // records stored so far

  // ---- operations ------------------------------------------------------------------------
  // Maps source column names to internal channels, builds sMontage, ppChPos,
  // dataTypesPresent, the column layout and the node's epoch-vector layout (stored in
  // spip's evProps). `positions` gives each name's index into a record's values
  // (default: the name's own index). Returns dtPos.
  const std::vector<long long>& makeChannelMap(const std::vector<std::string>& sourceNames,
                                               const std::vector<long long>& positions = {});
  // Allocates the ring (zeros) and resets the epoch record.
  void setupArrays();
  // Stores one record, filling a gap before it when needed, then checks readiness.
  // False (nothing stored) when the rows would overwrite the current epoch window or
  // its warm-up; the caller keeps the record and offers it again after the next
  // positioning. A record with a channel value that is not a finite number (or is so
  // large that the spectra would overflow) is taken but not stored: it is a missing
  // sample, which the next record's gap fills and flags; it is counted for warnings().
  bool handlePacket(const SampleRecord& record);
  // Largest channel magnitude stored; beyond it squares and sums of a window overflow.
  static constexpr double kMaxSampleMagnitude = 1.0e100;
  // A filter chain's warm-up and length in samples; keeps the largest of each.
  // Throws RingTooShort (and sets validFile to the reason) when the ring no longer fits.
  void updateOffsets(long long warmup, long long length);
  // Time of ring row 0 + beginOffset / sampleFreq.
  double findFirstEpochTimestamp() const;
  // Positions on epoch start time t; file readers read from the file as needed. True
  // when this call read from the file (always on the first positioning of a file reader).
  bool setTimestamp(double t);
  // 1.0 with floatingData true; otherwise <node>_VoltsPerBit * 1e6 / <node>_AnalogGain of
  // INI section "Relvanter". Sets and returns `scale`.
  double initRelvantScale(std::optional<bool> floatingData = std::nullopt);

  // Snapshots under the reader's lock.
  EpochRecord epochRecord() const;
  double timestamp() const;
  bool epochReadySent() const;
  RingPin epochFinalPin() const;
  long long linesStored() const;  // lineNumber, read under the lock
  // What the user should know about the source once it has been read: records taken
  // as missing, a time going back, a cut-off last line. One text per kind, each naming
  // the source, the first line concerned and the count.
  std::vector<std::string> warnings() const;
  // Rows the ring must hold: largest warm-up + pointsAfterStart + one read (at least a
  // window's worth of rows).
  long long requiredArrayLength() const;

 protected:
  ReadZFile(ReadZFileOwner& parent, std::string nodeType, std::shared_ptr<ParamDict> spip,
            std::shared_ptr<const iniParser> ip, bool realtime);
  // Opens the source and reads the first chunk; subclasses call it at the end of their
  // constructor.
  void construct(const std::string& filename);

  // Opens the source; before returning true it has called makeChannelMap and setupArrays.
  virtual Validity openFile(const std::string& filename) = 0;
  // Reads the next chunk through handlePacket; 0 means the recording has ended.
  virtual long long getLines() = 0;
  virtual void closeFile() {}
  // The most records one getLines call stores (the live reader: one epoch of packets).
  virtual long long chunkRows() const = 0;
  // After every positioning (the live reader wakes its thread: rows may be free again).
  virtual void onPositioned() {}

  // The reader's rate, also written to spip[nodeType]["SampleFreq"].
  void setSampleFreq(double f);
  // Marks the reader invalid with a reason (a bad line met while reading).
  void invalidate(std::string reason);
  // Rows that may be written before the current epoch (or its warm-up) would be hit.
  long long freeRows() const;
  // A warning of the subclass (such as a skipped last line), added to warnings().
  void addWarning(std::string text);
  // How warnings name the source: the file, or the live stream of the node.
  std::string sourceName() const;

  ReadZFileOwner& parent;
  std::shared_ptr<ParamDict> spip;
  std::shared_ptr<const iniParser> ip;
  // Guards the epoch record, the pointers, the time and the report; re-entrant so that
  // a report or a read from inside a positioning can take it again.
  mutable std::recursive_mutex tLock;

 private:
  void findStartPoint(double t);
  void checkEpochReady();
  void sendEpochReady();
  std::array<double, 2> checkFlags() const;
  void startEpochAt(long long absRow);
  long long protectedStart() const;
  RingPin pinOf(long long absPos) const;
  std::optional<std::string> ringTooShortReason() const;
  long long rowOf(long long absPos) const { return absPos % arrayLength_; }

  // Written only here, so the ring's size and the window it was checked against stay in step.
  long long arrayLength_ = 0;
  long long epochWindowLength_ = 0;
  long long pointsAfterStart_ = 0;
  std::vector<long long> dtPos_;

  EpochRecord params_;
  double timestamp_ = 0.0;
  bool epochReadySent_ = true;
  bool positioned_ = false;
  // Absolute (never wrapping) row counts; ring row = position % arrayLength.
  long long inAbs_ = -1, outAbs_ = 0, finalAbs_ = 0;
  long long reportedStart_ = -1;  // start of the last reported epoch
  long long maxDtPos_ = -1;
  std::vector<double> prevRow_, stepRow_;  // fill scratch
  // Warning tallies (under tLock).
  long long offered_ = 0;  // records offered and taken, stored or not
  long long badValueRecords_ = 0, firstBadValueLine_ = 0;
  long long backwardsTimes_ = 0, firstBackwardsLine_ = 0;
  double largestBackStep_ = 0.0;
  std::vector<std::string> extraWarnings_;
};

}  // namespace nimbrel
