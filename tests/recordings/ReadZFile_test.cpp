/*
 * Checks the part of ReadZFile that does not depend on a file format, using FeedReader, which
 * takes its records from memory. Small hand-made streams cover gap filling, the channel map, ring
 * arithmetic, positioning and reports. After them, long random streams are compared with a model
 * that keeps its rows without a ring. Data flows from handlePacket into the ring, setTimestamp
 * chooses the next epoch, and the owner receives a report once the window is complete or the
 * recording has ended.
 */
#include "recordings/ReadZFile.h"

#include <gtest/gtest.h>

#include <random>

#include "readerTestSupport.h"

namespace nimbrel {
namespace {

using testing::CollectingOwner;
using testing::InRecord;
using testing::ModelSettings;
using testing::TempFolder;

// A reader fed from memory. File-like: each read stores a random number of records
// (1 .. maxChunk). Live-like (realtime): the test stores records with feed().
class FeedReader : public ReadZFile {
 public:
  FeedReader(ReadZFileOwner& owner, std::shared_ptr<ParamDict> d, std::shared_ptr<const iniParser> ini,
             std::vector<InRecord> recs, bool live, long long maxChunk = 40, unsigned seed = 1,
             std::vector<std::string> names = {"EEG_Fz", "EEG_Cz"})
      : ReadZFile(owner, "HEAD", std::move(d), std::move(ini), live),
        recs_(std::move(recs)),
        names_(std::move(names)),
        maxChunk_(maxChunk),
        rng_(seed) {
    // Runs in this constructor's body because the opening needs the overrides below and the
    // members they use. From the base class constructor, neither would be ready yet.
    construct("memory");
  }
  // Returns false when the ring has no room for the record. The record is then not stored and has
  // to be offered again.
  bool feed(const InRecord& r) { return handlePacket({r.t, r.adc, r.values}); }
  long long reads = 0;

 protected:
  Validity openFile(const std::string&) override {
    // The map comes first, since the number of columns in the arrays depends on the channels
    // found.
    makeChannelMap(names_);
    setupArrays();
    return true;
  }
  long long getLines() override {
    // A live reader has nothing to fetch here. The nonzero result matters, because a first read
    // that stores nothing makes the reader invalid.
    if (realtime) return 1;
    ++reads;
    const long long want = std::uniform_int_distribution<long long>(1, maxChunk_)(rng_);
    long long stored = 0;
    // The index is checked before the record is touched, and next_ moves on only after a
    // successful feed. A record refused by a full ring is thus the first one of the next read.
    while (stored < want && next_ < recs_.size() && feed(recs_[next_])) {
      ++next_;
      ++stored;
    }
    // Zero once all records are stored, which is how a file-like reader learns of the end.
    return stored;
  }
  // The most rows one read may bring. The ring must keep that much room beyond the window, so the
  // value enters into the required ring length.
  long long chunkRows() const override { return maxChunk_; }

 private:
  std::vector<InRecord> recs_;
  std::vector<std::string> names_;
  long long maxChunk_;
  std::mt19937 rng_;
  size_t next_ = 0;
};

class ReaderBase : public ::testing::Test {
 protected:
  void SetUp() override {
    ini = testing::readerIni(dir.dir());
    dict = testing::readerDict(*ini);
  }
  // The records passed in are not read in live mode. Tests hand them over one by one with feed().
  std::unique_ptr<FeedReader> liveReader(std::vector<InRecord> recs = {}) {
    return std::make_unique<FeedReader>(owner, dict, ini, std::move(recs), true, 1);
  }
  TempFolder dir;
  std::shared_ptr<const iniParser> ini;
  std::shared_ptr<ParamDict> dict;
  CollectingOwner owner;
};

InRecord rec(double t, long long adc, std::vector<double> v = {0.0, 0.0}) { return {t, adc, std::move(v)}; }

// ---- storing one record -----------------------------------------------------------------

struct StoreCase {
  const char* name;
  std::vector<InRecord> before;
  InRecord record;
  long long newRows;   // filled rows + the received row
  double storedTime;   // time of the received row
};

TEST_F(ReaderBase, HandlePacketFillsGapsByCounterAndTime) {
  // 256 Hz, 2 s epochs: epochWindowLength 512, maxDeltaTimestamp 0.9 s.
  const double s = 1.0 / 256.0;
  // The limits can be read off pairs of cases. Counter 5 against time 2 differ by 3 and the
  // counter wins; 5 against 1 differ by 4 and nothing is filled. A step of 0.95 s exceeds
  // maxDeltaTimestamp, so the time decides: 0.95 * 256 = 243.2 gives 243 new rows, although the
  // counter says 245. A gap of 511 is filled and one of 512 is not.
  const StoreCase cases[] = {
      {"first record: never filled", {}, rec(5.0, 200), 1, 5.0},
      {"counter wraps 255 to 0: gap 1", {rec(10.0, 255)}, rec(10.0 + s, 0), 1, 10.0 + s},
      {"counter did not advance: gap 0, a new row", {rec(10.0, 100)}, rec(10.0 + s, 100), 1, 10.0 + s},
      {"time backwards, counter +1", {rec(10.0, 100)}, rec(9.0, 101), 1, 10.0005},
      {"time backwards: time gives 0 samples, the counter decides", {rec(10.0, 100)}, rec(9.0, 102), 2, 10.0005},
      {"step over maxDeltaTimestamp: the time decides although the counter agrees",
       {rec(10.0, 100)}, rec(10.95, (100 + 245) % 256), 243, 10.95},
      {"counter gap 5, time 2 samples: the counter wins", {rec(10.0, 100)}, rec(10.0 + 2 * s, 105), 5, 10.0 + 2 * s},
      {"counter gap 5, time 1 sample: they differ by 4, no fill", {rec(10.0, 100)}, rec(10.0 + s, 105), 1, 10.0 + s},
      {"gap of epochWindowLength - 1 is filled", {rec(10.0, 100)}, rec(10.0 + 511 * s, (100 + 511) % 256), 511,
       10.0 + 511 * s},
      {"gap of epochWindowLength is not filled", {rec(10.0, 100)}, rec(12.0, 100), 1, 12.0},
      {"gap beyond the epoch is capped and not filled", {rec(10.0, 100)}, rec(30.0, 7), 1, 30.0},
  };
  // Has to precede the construction of the readers, which take their window length from it.
  dict->set("epochLength", 2.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = liveReader();
    ASSERT_TRUE(r->isValid());
    for (const auto& b : c.before) ASSERT_TRUE(r->feed(b));
    // The earlier records fill rows from 0 on without gaps, so their number is also the index of
    // the first new row.
    const long long firstNew = static_cast<long long>(c.before.size());
    const double prevT = c.before.empty() ? 0.0 : r->data(firstNew - 1, 0);
    ASSERT_TRUE(r->feed(c.record));
    EXPECT_EQ(r->epochRecord().inPntr.row, firstNew + c.newRows - 1);
    const long long fills = c.newRows - 1;
    // The fills divide the step evenly. For a gap of 5 there are 4 of them, at 1/5 to 4/5 of the
    // way from the previous row to the received one, and each carries the gap's fill count 4 in
    // its first flag column.
    for (long long p = 1; p <= fills; ++p) {
      const long long row = firstNew + p - 1;
      EXPECT_EQ(r->data(row, r->flagStartCol), static_cast<double>(fills)) << "fill " << p;
      EXPECT_EQ(r->data(row, r->flagStartCol + 1), 1.0) << "fill " << p;
      EXPECT_NEAR(r->data(row, 0), prevT + static_cast<double>(p) * (c.storedTime - prevT) / static_cast<double>(c.newRows),
                  1e-9);
    }
    const long long got = firstNew + fills;
    EXPECT_DOUBLE_EQ(r->data(got, 0), c.storedTime);
    EXPECT_EQ(r->data(got, r->flagStartCol), 0.0);
    EXPECT_EQ(r->data(got, r->flagStartCol + 1), 0.0);
    EXPECT_EQ(r->epochRecord().lastADC, c.record.adc);
    // This is the time as stored and not as received. After a record at 9.0 that follows 10.0 it
    // is 10.0005, so the next step is measured from there.
    EXPECT_DOUBLE_EQ(r->epochRecord().lastTimestamp, c.storedTime);
  }
}

TEST_F(ReaderBase, FilledRowsInterpolateOrHoldThePreviousValues) {
  const double s = 1.0 / 256.0;
  for (const bool interp : {true, false}) {
    SCOPED_TRACE(interp ? "interpolating" : "holding");
    dict->set("interpolate", interp ? 1LL : 0LL);
    auto r = liveReader();
    ASSERT_TRUE(r->feed(rec(1.0, 10, {0.0, 10.0})));
    // The counter goes from 10 to 13, which leaves two rows to fill. Interpolated, the first
    // channel runs 0, 1, 2, 3 and the second 10, 20, 30, 40; when holding, both rows repeat 0 and
    // 10.
    ASSERT_TRUE(r->feed(rec(1.0 + 3 * s, 13, {3.0, 40.0})));
    const double want[2][2] = {{interp ? 1.0 : 0.0, interp ? 20.0 : 10.0}, {interp ? 2.0 : 0.0, interp ? 30.0 : 10.0}};
    for (int p = 0; p < 2; ++p) {
      EXPECT_DOUBLE_EQ(r->data(1 + p, 1), want[p][0]);
      EXPECT_DOUBLE_EQ(r->data(1 + p, 2), want[p][1]);
    }
    EXPECT_DOUBLE_EQ(r->data(3, 1), 3.0);
    EXPECT_DOUBLE_EQ(r->data(3, 2), 40.0);
  }
}

TEST_F(ReaderBase, RecordWithTooFewValuesIsRefused) {
  auto r = liveReader();
  // The montage has two channels and the record one value. A time that is not a number is refused
  // in the same way, and neither record may count as a line.
  EXPECT_THROW(r->feed(rec(1.0, 1, {1.0})), std::invalid_argument);
  EXPECT_THROW(r->feed(rec(std::nan(""), 1)), std::invalid_argument);
  EXPECT_EQ(r->lineNumber, 0);
}

// ---- channel map --------------------------------------------------------------------------

TEST_F(ReaderBase, ChannelMapFollowsTheDefaultOrdersAndBuildsTheLayout) {
  auto r = std::make_unique<FeedReader>(owner, dict, ini, std::vector<InRecord>{}, true, 1, 1,
                                        std::vector<std::string>{"Time", "EEG_Cz", "Fz", "EMG_Chin", "ECG", "Left",
                                                                 "junk", "Fz"});
  EXPECT_EQ(r->sMontage,
            (std::vector<std::string>{"Time (s)", "EEG_Fz", "EEG_Cz", "EMG_Chin", "EOG_Left", "ECG_ECG"}));
  // Each entry is an index into the names given above: Fz is at 2, Cz at 1, the chin EMG at 3,
  // Left at 5 and ECG at 4. The order follows the configured channel orders and not the file, and
  // the unknown "junk" is left out.
  EXPECT_EQ(r->dtPos(), (std::vector<long long>{2, 1, 3, 5, 4}));  // first occurrence of "Fz"
  EXPECT_EQ(r->dataTypesPresent, (std::vector<std::string>{"EEG", "EMG", "EOG", "ECG"}));
  const auto& pos = r->ppChPos;
  EXPECT_EQ(pos.getInt("firstppdEEGCh"), 1);
  // The last position is one past the end: the EEG channels occupy columns 1 and 2, and the EMG
  // starts at 3.
  EXPECT_EQ(pos.getInt("lastppdEEGCh"), 3);
  EXPECT_EQ(pos.getInt("firstppdEMGCh"), 3);
  EXPECT_EQ(pos.getInt("lastppdEMGCh"), 4);
  EXPECT_EQ(pos.getInt("firstppdEOGCh"), 4);
  EXPECT_EQ(pos.getInt("firstppdECGCh"), 5);
  EXPECT_EQ(pos.getInt("lastppdECGCh"), 6);
  // Time plus five channels. The two derived EOG columns follow at 6 and 7, which puts the flags
  // at 8.
  EXPECT_EQ(r->dataEndCol, 6);
  EXPECT_EQ(pos.getInt("ppdVEOGch"), 6);
  EXPECT_EQ(pos.getInt("ppdHEOGch"), 7);
  EXPECT_EQ(r->flagStartCol, 8);
  EXPECT_EQ(r->nColumns, 11);
  EXPECT_EQ(r->data.rows(), 8192);
  EXPECT_EQ(r->data.cols(), 11);
  // The node's layout: 2 EEG channels (C = 4 -> (4 + 1) * 4 = 20), one EMG channel with
  // 2 ranges, 3 EOG values; 3 variance columns; 2 flags.
  const auto& head = dict->evProps()->node("HEAD");
  // 20 for EEG, 2 for EMG and 3 for EOG make 25. The 3 variance columns and 2 flags bring flagend
  // to 30.
  EXPECT_EQ(head.lenData, 25);
  EXPECT_EQ(head.varlength, 3);
  EXPECT_EQ(head.flagend, 30);
}

TEST_F(ReaderBase, EmgFromEegChannelsAndNamesSharedByTwoTypes) {
  dict->set("EMG_usesEEGchs", 1LL);
  {
    auto r = std::make_unique<FeedReader>(owner, dict, ini, std::vector<InRecord>{}, true, 1, 1,
                                          std::vector<std::string>{"EEG_Fz", "EEG_Cz"});
    EXPECT_EQ(r->dataTypesPresent, (std::vector<std::string>{"EEG", "EMG"}));
    // EMG counts as present, but it has no columns of its own when it is taken from the EEG
    // channels, so its positions hold no number.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r->ppChPos.at("firstppdEMGCh")));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r->ppChPos.at("lastppdEMGCh")));
  }
  dict->set("EMG_usesEEGchs", 0LL);
  dict->set("defaultEMGChOrder", std::vector<std::string>{"Fz"});
  auto r = std::make_unique<FeedReader>(owner, dict, ini, std::vector<InRecord>{}, true, 1, 1,
                                        std::vector<std::string>{"x", "Fz"});
  EXPECT_EQ(r->sMontage, (std::vector<std::string>{"Time (s)", "EEG_Fz", "EMG_Fz"}));
  // The one file column "Fz" serves both types. Its value is stored twice, once in the EEG column
  // and once in the EMG column.
  EXPECT_EQ(r->dtPos(), (std::vector<long long>{1, 1}));
  ASSERT_TRUE(r->feed(rec(0.5, 0, {7.0, 9.0})));
  EXPECT_EQ(r->data(0, 1), 9.0);
  EXPECT_EQ(r->data(0, 2), 9.0);
}

TEST(RingWindow, WrapsPastBothEnds) {
  Eigen::MatrixXd ring(5, 2);
  ring.col(0) << 0, 1, 2, 3, 4;
  ring.col(1) << 10, 11, 12, 13, 14;
  // Row -2 of a ring of 5 is row 3, so the window runs 3, 4, 0, 1. A start beyond the end wraps as
  // well: 12 becomes 2. A window longer than the ring would repeat rows and is refused.
  EXPECT_EQ(ringWindow(ring, 0, -2, 4), (Eigen::VectorXd(4) << 3, 4, 0, 1).finished());
  EXPECT_EQ(ringWindow(ring, 1, 3, 3), (Eigen::VectorXd(3) << 13, 14, 10).finished());
  EXPECT_EQ(ringWindow(ring, 1, 12, 2), (Eigen::VectorXd(2) << 12, 13).finished());
  EXPECT_THROW(ringWindow(ring, 0, 0, 6), std::out_of_range);
  // The % operator of C++ would give -1 here, so wrapping needs more than the plain remainder.
  EXPECT_EQ(wrapRow(-1, 5), 4);
}

// ---- positioning and reports --------------------------------------------------------------

std::vector<InRecord> regular(double t0, long long n, long long adc0 = 0) {
  // Sample k has the value k in the first channel and -k in the second, so a stored row shows
  // which sample it came from.
  std::vector<InRecord> out;
  for (long long k = 0; k < n; ++k)
    out.push_back(rec(t0 + static_cast<double>(k) / 256.0, (adc0 + k) % 256,
                      {static_cast<double>(k), static_cast<double>(-k)}));
  return out;
}

TEST_F(ReaderBase, EpochAtRingRowZeroIsReportedWhenItsWindowCompletes) {
  auto r = liveReader();
  // The 3 extra rows after the window mean that 256 + 3 = 259 rows must follow the start row. An
  // epoch starting at row 0 is complete with row 259, the 260th record.
  r->updateOffsets(0, 3);  // pointsAfterStart 259
  r->setTimestamp(2.0);
  EXPECT_EQ(r->epochRecord().firstDPofEpoch, -2);  // waiting for the time to arrive
  const auto recs = regular(2.0, 260);
  for (size_t k = 0; k < recs.size(); ++k) {
    ASSERT_TRUE(r->feed(recs[k]));
    // The report must come from within the feed that completes the window, neither earlier nor
    // later.
    EXPECT_EQ(owner.count(), k + 1 == recs.size() ? 1u : 0u) << k;
  }
  const auto rep = owner.reports().at(0);
  EXPECT_EQ(rep.node, "HEAD");
  EXPECT_EQ(rep.time, 2.0);
  EXPECT_EQ(rep.rec.firstDPofEpoch, 0);
  EXPECT_EQ(rep.rec.inPntr, (RingPin{259, 0}));
  EXPECT_EQ(rep.rec.sizeofDataArray, 8192);
  EXPECT_EQ(rep.rec.nDataCol, r->nColumns);
  // Reporting clears the start of the epoch, so further records cannot trigger the same report
  // again.
  EXPECT_EQ(r->epochRecord().firstDPofEpoch, -1);
  EXPECT_TRUE(r->epochReadySent());
  // More rows bring no second report until the next positioning.
  ASSERT_TRUE(r->feed(rec(2.0 + 260.0 / 256.0, 4)));
  EXPECT_EQ(owner.count(), 1u);
}

TEST_F(ReaderBase, FileReaderReadsSmallChunksUntilTheWindowIsComplete) {
  // Reads of at most 5 records against a 256-row window: one positioning needs many.
  FeedReader r(owner, dict, ini, regular(0.0, 1000), false, 5, 3);
  ASSERT_TRUE(r.isValid());
  EXPECT_DOUBLE_EQ(r.findFirstEpochTimestamp(), 0.0);
  const long long readsBefore = r.reads;
  EXPECT_TRUE(r.setTimestamp(0.0));
  ASSERT_EQ(owner.count(), 1u);
  EXPECT_FALSE(owner.reports()[0].rec.isEOF);
  // At five rows or fewer per read, 256 rows take at least 52 reads. The limit of 40 leaves room
  // for what was read on opening.
  EXPECT_GT(r.reads - readsBefore, 40);
  EXPECT_TRUE(r.epochRecord().readMoreData);
}

TEST_F(ReaderBase, EarlyRequestMovesTheEpochTimeToTheFirstRow) {
  FeedReader r(owner, dict, ini, regular(5.0, 600), false, 40);
  r.setTimestamp(4.0);
  ASSERT_EQ(owner.count(), 1u);
  // No data exists for 4.0, so the epoch starts on the first row and takes that row's time. The
  // caller continues from the reported time and not from the requested one.
  EXPECT_EQ(owner.reports()[0].time, 5.0);
  EXPECT_EQ(owner.reports()[0].rec.firstDPofEpoch, 0);
}

TEST_F(ReaderBase, EndOfRecordingIsReportedOnceWithoutAnEpoch) {
  FeedReader r(owner, dict, ini, regular(0.0, 400), false, 40);
  r.setTimestamp(0.0);
  ASSERT_EQ(owner.count(), 1u);
  // The window at 1.0 needs rows 256 to 511, but the recording has only 400.
  EXPECT_TRUE(r.setTimestamp(1.0));  // it read, and found the end
  ASSERT_EQ(owner.count(), 2u);
  const auto last = owner.reports()[1];
  EXPECT_TRUE(last.rec.isEOF);
  EXPECT_TRUE(r.eof);
  EXPECT_EQ(owner.reports()[0].rec.flags, last.rec.flags);  // flags left as they stood
}

TEST_F(ReaderBase, ForwardJumpOfMoreThanAnEpochIsNotReportedTwice) {
  // 3 s of samples, a jump of 5 epochs, 3 s more.
  auto recs = regular(0.0, 768);
  // 77 is not the counter that would follow. The step of about 5 s is longer than the window, so
  // it is left unfilled.
  const auto after = regular(3.0 + 5.0, 768, 77);
  recs.insert(recs.end(), after.begin(), after.end());
  FeedReader r(owner, dict, ini, recs, false, 40);
  double t = r.findFirstEpochTimestamp();
  for (int i = 0; i < 10; ++i) {
    r.setTimestamp(t);
    const auto rep = owner.reports().back();
    if (rep.rec.isEOF) break;
    t = rep.time + 1.0;
  }
  const auto reps = owner.reports();
  std::vector<double> times;
  std::vector<long long> starts;
  for (const auto& rep : reps)
    if (!rep.rec.isEOF) {
      times.push_back(rep.time);
      starts.push_back(rep.rec.firstDPofEpoch);
    }
  // Without taking the found row's time, 3.0 and 4.0 would both report the window at 8.0.
  EXPECT_EQ(times, (std::vector<double>{0.0, 1.0, 2.0, 8.0, 9.0}));
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_NE(starts[i], starts[i - 1]);
}

TEST_F(ReaderBase, EveryPositioningMovesOnEvenWhenTimesStandStill) {
  // Times so large that adding the epoch length changes nothing: each epoch still starts
  // on a new row, and the recording ends.
  std::vector<InRecord> recs;
  // Doubles near 1e17 are 16 apart, so adding 1.0 changes nothing. The counter still advances by
  // one each time, so no rows are filled.
  for (int k = 0; k < 400; ++k) recs.push_back(rec(1e17, k % 256));
  FeedReader r(owner, dict, ini, recs, false, 40);
  double t = r.findFirstEpochTimestamp();
  for (int i = 0; i < 500 && (owner.count() == 0 || !owner.reports().back().rec.isEOF); ++i) {
    r.setTimestamp(t);
    t = owner.reports().back().time + 1.0;
  }
  const auto reps = owner.reports();
  ASSERT_TRUE(reps.back().rec.isEOF);
  // An epoch needs the row after its window as well. Start 143 needs row 399, which is the last
  // one, so there are 144 epochs and one report of the end.
  EXPECT_EQ(reps.size(), 400u - 256u + 1u);  // starts 0 .. 143, then the end
  for (size_t i = 0; i + 1 < reps.size(); ++i) EXPECT_EQ(reps[i].rec.firstDPofEpoch, static_cast<long long>(i));
}

TEST_F(ReaderBase, RingTooShortIsRefused) {
  // Window 256 + one read (at least a window's worth of rows): 512; one row short.
  dict->set("lenArray", 511LL);
  FeedReader small(owner, dict, ini, regular(0.0, 400), false, 40);
  ASSERT_TRUE(std::holds_alternative<std::string>(small.validFile));
  EXPECT_NE(std::get<std::string>(small.validFile).find("too short"), std::string::npos);

  dict->set("lenArray", 512LL);
  FeedReader fits(owner, dict, ini, regular(0.0, 400), false, 40);
  ASSERT_TRUE(fits.isValid());
  EXPECT_EQ(fits.requiredArrayLength(), 512);
  // Ten warm-up rows raise the need to 10 + 256 + 256 = 522. The call throws and also leaves the
  // reader invalid with a reason, so a caller that swallows the exception can still see it.
  EXPECT_THROW(fits.updateOffsets(10, 0), RingTooShort);
  EXPECT_FALSE(fits.isValid());
  EXPECT_NE(std::get<std::string>(fits.validFile).find("lenArray is 512 rows"), std::string::npos);
}

TEST_F(ReaderBase, RateOutsideTheValidRatesMakesTheReaderInvalid) {
  dict->set("SampleFreq", 300.0);
  FeedReader r(owner, dict, ini, regular(0.0, 400), false, 40);
  EXPECT_EQ(r.validFile, Validity(false));
  EXPECT_TRUE(r.eof);
  EXPECT_EQ(dict->getRecord("HEAD")->getFloat("SampleFreq"), 300.0);
}

TEST_F(ReaderBase, EmptyFirstChunkMakesTheReaderInvalid) {
  FeedReader r(owner, dict, ini, {}, false, 40);
  EXPECT_EQ(r.validFile, Validity(false));
}

// ---- long random streams against the unbounded model ---------------------------------------

std::vector<InRecord> randomStream(unsigned seed, int n) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // Both limits are included.
  auto between = [&](long long a, long long b) { return std::uniform_int_distribution<long long>(a, b)(rng); };
  std::vector<InRecord> out;
  long long k = 768 + between(0, 255);  // time in samples
  long long adc = between(0, 255);
  for (int i = 0; i < n; ++i) {
    const double r = u(rng);
    // The limits are cumulative: 80% regular steps, 8% dropped packets, 3% disagreement, 2%
    // backwards, 2% long jumps and 5% with a counter that stands still. Dropping up to 80 samples
    // crosses the 64-row window, so filled and unfilled gaps both occur.
    if (r < 0.80) {
      k += 1, adc += 1;
    } else if (r < 0.88) {  // dropped packets, some gaps longer than the window
      const long long d = between(2, 80);
      k += d, adc += d;
    } else if (r < 0.91) {  // counter and time disagree
      k += 1, adc += between(2, 10);
    } else if (r < 0.93) {  // time goes backwards
      k -= between(1, 50), adc += 1;
    } else if (r < 0.95) {  // forward jump of more than an epoch
      k += between(100, 600), adc = between(0, 255);
    } else {  // counter stands still
      k += 1;
    }
    adc %= 256;
    out.push_back(rec(static_cast<double>(k) / 256.0, adc,
                      {static_cast<double>(between(-500, 500)), static_cast<double>(between(-500, 500))}));
  }
  return out;
}

class RandomStreams : public ReaderBase, public ::testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override {
    // Must run first, since the lines below write into the dict it creates.
    ReaderBase::SetUp();
    seed = GetParam();
    recs = randomStream(seed, 3000);
    st.rate = 256.0;
    st.epochLength = 0.25;  // 64 samples
    st.ewl = 64;
    // Even seeds interpolate and odd ones hold the previous values.
    st.interpolate = seed % 2 == 0;
    st.beginOffset = 10;
    st.endOffset = 5;
    dict->set("epochLength", st.epochLength);
    dict->set("interpolate", st.interpolate ? 1LL : 0LL);
    // The smallest ring allowed: warm-up + window + end margin + one read.
    dict->set("lenArray", st.beginOffset + st.P() + 64);
    rows = testing::modelRows(recs, st, &starts);
  }
  // Positions the reader on t and notes what the model expects of that positioning.
  void position(ReadZFile& r, double t) {
    const long long stored = r.linesStored();
    // The search starts at row 0 the first time and at the previous epoch's start afterwards. If
    // the previous expectation was the end, -1 makes the next line fail.
    const long long from = expected.empty() ? 0 : (expected.back() ? expected.back()->start : -1);
    ASSERT_GE(from, 0) << "positioned after the recording ended";
    // The model's answer is worked out before the reader moves, from the number of rows stored at
    // that moment, because setTimestamp may read more. A failed ASSERT only leaves this helper,
    // which is why callers ask HasFatalFailure afterwards.
    expected.push_back(testing::modelPosition(rows, starts, st, t, from, reported, stored));
    r.setTimestamp(t);
  }
  void check(const ReadZFile& r, const testing::Report& rep, size_t i) {
    ASSERT_LT(i, expected.size()) << "a report without a positioning";
    ASSERT_TRUE(expected[i].has_value()) << "epoch " << i << " should have been the end";
    const auto& want = *expected[i];
    ASSERT_FALSE(rep.rec.isEOF) << "epoch " << i;
    EXPECT_EQ(rep.time, want.time) << "epoch " << i;
    EXPECT_EQ(rep.rec.flags, want.flags) << "epoch " << i;
    // The model counts rows without limit and the ring wraps them: with 143 rows, start 150 is
    // ring row 7.
    EXPECT_EQ(rep.rec.firstDPofEpoch, want.start % r.arrayLength()) << "epoch " << i;
    testing::expectSameWindow(testing::copyWindow(r, rep.rec, want.start), testing::modelWindow(rows, r, want.start),
                              r.dataEndCol, r.flagStartCol, "epoch " + std::to_string(i));
    // Remembered for the next positioning, where the model needs to know which epoch was reported
    // last.
    reported = want.start;
  }
  unsigned seed = 0;
  std::vector<InRecord> recs;
  ModelSettings st;
  std::vector<testing::ModelRow> rows;
  std::vector<long long> starts;
  // One entry per positioning, in the order of the reports. An empty entry means that the
  // recording's end is expected.
  std::vector<std::optional<testing::ModelEpoch>> expected;
  long long reported = -1;
};

TEST_P(RandomStreams, FileReaderInRandomChunksMatchesTheModel) {
  FeedReader r(owner, dict, ini, recs, false, 40, seed);
  ASSERT_TRUE(r.isValid());
  r.updateOffsets(st.beginOffset, st.endOffset);
  ASSERT_EQ(r.arrayLength(), 143);
  double t = r.findFirstEpochTimestamp();
  size_t i = 0;
  for (;; ++i) {
    const size_t before = owner.count();
    position(r, t);
    if (HasFatalFailure()) return;
    ASSERT_EQ(owner.count(), before + 1) << "every positioning of a file reader reports once";
    const auto rep = owner.reports().back();
    if (rep.rec.isEOF) {
      EXPECT_FALSE(expected.back().has_value()) << "the recording ended early, at epoch " << i;
      break;
    }
    check(r, rep, i);
    if (HasFatalFailure()) return;
    // Continues from the reported time, since an epoch may have been moved to a later row than
    // requested.
    t = rep.time + st.epochLength;
  }
  // Guards against a stream that ends so early that hardly anything was compared.
  EXPECT_GT(i, 50u);
}

TEST_P(RandomStreams, LiveFeedingWithLateProcessingMatchesTheModel) {
  auto r = liveReader();
  r->updateOffsets(st.beginOffset, st.endOffset);
  std::mt19937 rng(seed * 7919u);
  size_t done = 0;
  // Plays the part of the preprocessing: it checks the oldest waiting epoch and then moves the
  // reader on. Moving on is what releases the rows of that epoch for new records.
  auto processOne = [&] {
    const auto rep = owner.reports().at(done);
    check(*r, rep, done);
    ++done;
    position(*r, rep.time + st.epochLength);
  };
  // No record has been stored yet. The first epoch is requested after the 10 warm-up rows, about
  // 0.04 s into the stream.
  position(*r, recs[0].t + static_cast<double>(st.beginOffset) / st.rate);
  for (const auto& x : recs) {
    // The same record is offered until it is accepted. Each refusal must be resolved by processing
    // an epoch, and the assertion keeps the loop from running forever when none is waiting.
    while (!r->feed(x)) {
      ASSERT_GT(owner.count(), done) << "the ring is full only while a reported epoch waits";
      processOne();
      if (HasFatalFailure()) return;
    }
    // Preprocessing takes a while: keep storing for a few records before it moves on.
    if (owner.count() > done && rng() % 8 == 0) processOne();
    if (HasFatalFailure()) return;
  }
  // Processing one epoch may complete the next from rows already stored, so the number of reports
  // can grow inside this loop.
  while (owner.count() > done) {
    processOne();
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(done, 50u);
  EXPECT_FALSE(expected.back().has_value()) << "the last positioning should find the recording's end";
}

// The upper end is not included, so the seeds are 1 to 12, half of them interpolating.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomStreams, ::testing::Range(1u, 13u));

}  // namespace
}  // namespace nimbrel
