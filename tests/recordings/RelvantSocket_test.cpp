/*
 * Exercises the live packet reader from raw bytes up to the epochs it reports. Packets built by
 * hand go straight to the decoder or into appendPacket; the reader's own thread then stores them
 * as ring rows and hands finished windows to a collecting owner. Because of that thread, the tests
 * poll or wait for a state before they check it. An epoch's rows are held until setTimestamp moves
 * past it, so data must be looked at before that call. The last test runs one generated recording
 * through the CSV reader as well and requires identical epochs from both.
 */
#include "recordings/RelvantSocket.h"

#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <bit>
#include <random>
#include <thread>

#include "config/fileUtil.h"
#include "config/numtext.h"
#include "readerTestSupport.h"
#include "recordings/ReadCSVFile.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::CollectingOwner;
using testing::TempFolder;

// Appends the four bytes most significant first, matching the ">" of the sample formats used here.
// For example, 1.5 has the bits 0x3fc00000 and is written as 3f c0 00 00.
void putFloat(std::vector<std::uint8_t>& out, float v) {
  const auto u = std::bit_cast<std::uint32_t>(v);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>((u >> s) & 0xff));
}

// Builds a packet body: a 4-byte time, a 1-byte counter, 3 filler bytes (6 for KVO), then 4 bytes
// per sample. Samples therefore start at byte 8 or 11, and four of them give 24 or 27 bytes. Time
// and samples are narrowed to float, so tests that compare with == must use values a float holds
// exactly, such as multiples of 1/256 s.
std::vector<std::uint8_t> packet(double time, int counter, const std::vector<double>& samples, bool kvo = false) {
  std::vector<std::uint8_t> p;
  putFloat(p, static_cast<float>(time));
  p.push_back(static_cast<std::uint8_t>(counter));
  // The filler is not zero, so a decoder that starts reading samples too early yields wrong values
  // instead of harmless zeros.
  p.insert(p.end(), kvo ? 6 : 3, 0xee);
  for (double s : samples) putFloat(p, static_cast<float>(s));
  return p;
}

RecordPtr nodeRecord(const std::string& node, Value v) {
  auto r = std::make_shared<Record>();
  r->fields[node] = std::move(v);
  return r;
}

// Polls until `done` holds; false after the deadline.
template <class F>
bool eventually(F done, std::chrono::milliseconds deadline = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The default setup is node HEAD with two float channels. make() builds a reader from the
// dictionary as it stands, so a test changes its settings first. Readers are locals of the test
// body and are destroyed before the fixture's owner and folder.
class LiveReader : public ::testing::Test {
 protected:
  void SetUp() override {
    ini = testing::readerIni(dir.dir());
    dict = testing::readerDict(*ini);
    dict->set("dataFmtStr", nodeRecord("HEAD", std::string(">ff")));
    dict->set("socketMontages", nodeRecord("HEAD", std::vector<std::string>{"EEG_Fz", "EEG_Cz"}));
    dict->set("floatingData", true);
  }
  std::unique_ptr<RelvantSocket> make() { return std::make_unique<RelvantSocket>(owner, "HEAD", dict, ini); }
  TempFolder dir;
  std::shared_ptr<const iniParser> ini;
  std::shared_ptr<ParamDict> dict;
  CollectingOwner owner;
};

TEST(RelvantSocketDecode, BothSourceLayouts) {
  RelvantSocket::DecodedPacket d;
  const std::vector<double> four{1.5, -2.0, 3.25, 1e6};
  for (const bool kvo : {false, true}) {
    SCOPED_TRACE(kvo ? "KVO" : "Relvanter");
    const auto p = packet(12.5, 200, four, kvo);
    EXPECT_EQ(p.size(), kvo ? 27u : 24u);
    // The scale of 2.0 shows that it multiplies every sample while time and counter stay as sent:
    // -2.0 becomes -4.0, and 12.5 remains 12.5.
    ASSERT_TRUE(RelvantSocket::decodePacket(p, kvo, 4, 2.0, d));
    EXPECT_EQ(d.time, 12.5);
    EXPECT_EQ(d.counter, 200);
    EXPECT_EQ(d.samples, (std::vector<double>{3.0, -4.0, 6.5, 2e6}));
    // A body of any other length is refused.
    for (const size_t n : {p.size() - 1, p.size() + 1, p.size() + 3, size_t{0}}) {
      std::vector<std::uint8_t> q(p.begin(), p.end());
      q.resize(n, 0);
      EXPECT_FALSE(RelvantSocket::decodePacket(q, kvo, 4, 1.0, d)) << n;
    }
    EXPECT_FALSE(RelvantSocket::decodePacket(p, !kvo, 4, 1.0, d));
  }
}

TEST_F(LiveReader, MontageEntriesKeepTheirSamplePositions) {
  dict->set("defaultEEGChOrder", std::vector<std::string>{"Fz", "Cz", "X"});
  dict->set("defaultEMGChOrder", std::vector<std::string>{"X"});
  // Samples: Fz, Foo (no type), X (EEG and EMG), Cz.
  dict->set("socketMontages",
            nodeRecord("HEAD", std::vector<std::string>{"EEG_Fz", "NU_Foo", "EEG_X", "EMG_X", "EEG_Cz"}));
  dict->set("dataFmtStr", nodeRecord("HEAD", std::string(">ffff")));
  auto r = make();
  ASSERT_TRUE(r->isValid());
  EXPECT_EQ(r->nSamples, 4);
  EXPECT_EQ(r->sMontage, (std::vector<std::string>{"Time (s)", "EEG_Fz", "EEG_Cz", "EEG_X", "EMG_X"}));
  // Positions refer to the packet, not to the montage order. EEG_X and EMG_X share sample 2, and
  // NU_Foo gets no column but still occupies sample 1, which is why Cz is read from 3. Five names
  // thus describe four samples.
  EXPECT_EQ(r->dtPos(), (std::vector<long long>{0, 3, 2, 2}));
  EXPECT_EQ(r->scale, 1.0);  // floatingData

  dict->set("socketMontages", nodeRecord("HEAD", std::vector<std::string>{"EEG_Fz", "EEG_Cz"}));
  const auto bad = make();
  // validFile holds a message when the setup contradicts itself, here two montage names against
  // four floats in the format.
  const auto* why = std::get_if<std::string>(&bad->validFile);
  ASSERT_NE(why, nullptr);
  EXPECT_NE(why->find("the montage names 2 samples, the sample format 4"), std::string::npos) << *why;
}

TEST_F(LiveReader, SetUpFailuresAndScale) {
  dict->set("floatingData", false);
  // Without floatingData the scale is 125000, not 1.0.
  EXPECT_EQ(make()->scale, 0.5e6 / 4.0);  // [Relvanter] HEAD counts to microvolts
  // A plain number is accepted in place of a format string; the cases below show that a mixed
  // format, or a record with no entry for this node, is refused.
  dict->set("dataFmtStr", nodeRecord("HEAD", 2LL));
  EXPECT_TRUE(make()->isValid());
  dict->set("dataFmtStr", nodeRecord("HEAD", std::string(">fi")));
  EXPECT_FALSE(make()->isValid());
  dict->set("dataFmtStr", nodeRecord("CHU", std::string(">ff")));
  EXPECT_FALSE(make()->isValid());
  dict->set("dataFmtStr", nodeRecord("HEAD", std::string(">ff")));
  dict->set("sktSource", std::string("Other"));
  EXPECT_FALSE(make()->isValid());
  dict->set("sktSource", std::string("KVO"));
  dict->set("SampleFreq", 300.0);
  auto r = make();
  // An unsuitable sampling rate gives a plain false instead of a message. Such a reader refuses to
  // start, and packets sent to it count as notRunning.
  EXPECT_EQ(r->validFile, Validity(false));
  EXPECT_FALSE(r->start());
  r->appendPacket(packet(1.0, 1, {1, 2}, true));
  EXPECT_EQ(r->droppedPackets().notRunning, 1);
}

TEST_F(LiveReader, FirstPacketPositionsTheFirstEpochAfterTheWarmUp) {
  auto r = make();
  ASSERT_TRUE(r->isValid());
  // The offsets are set before start(), because the first stored packet already fixes where the
  // first epoch begins: 64 rows later.
  r->updateOffsets(64, 0);
  ASSERT_TRUE(r->start());
  // 256 Hz, 1 s epochs: the first epoch starts at 10.0 + 64 / 256 s.
  for (int k = 0; k < 64 + 256; ++k) r->appendPacket(packet(10.0 + k / 256.0, k % 256, {double(k), double(-k)}));
  // Rows 0 to 319 are in, but the window of the epoch at row 64 runs through row 64 + 256 = 320,
  // so nothing may be reported until one more packet arrives.
  ASSERT_TRUE(eventually([&] { return r->linesStored() == 320; }));
  EXPECT_EQ(owner.count(), 0u);  // the window still lacks its last row
  r->appendPacket(packet(10.0 + 320 / 256.0, 320 % 256, {320, -320}));
  ASSERT_TRUE(owner.waitForReports(1));
  const auto rep = owner.reports()[0];
  EXPECT_EQ(rep.time, 10.25);
  EXPECT_EQ(rep.rec.firstDPofEpoch, 64);
  EXPECT_EQ(rep.rec.flags, (std::array<double, 2>{0.0, 0.0}));
  EXPECT_FALSE(r->setTimestamp(rep.time + 1.0));  // the live reader never reads
}

TEST_F(LiveReader, KvoSamplesStartAtByteEleven) {
  dict->set("sktSource", std::string("KVO"));
  auto r = make();
  ASSERT_TRUE(r->start());
  // With two samples a KVO body is 11 + 2 * 4 = 19 bytes; the other layout gives 16, so this one
  // counts as badBody and row 0 goes to the next packet.
  r->appendPacket(packet(1.0, 7, {4.5, -1.0}, false));  // 24 bytes: not a KVO packet
  r->appendPacket(packet(1.0, 7, {4.5, -1.0}, true));
  ASSERT_TRUE(eventually([&] { return r->epochRecord().inPntr.row == 0; }));
  EXPECT_EQ(r->data(0, 1), 4.5);
  EXPECT_EQ(r->data(0, 2), -1.0);
  EXPECT_EQ(r->epochRecord().lastADC, 7);
  EXPECT_EQ(r->droppedPackets().badBody, 1);
}

TEST_F(LiveReader, PacketsThatDoNotFitAreDroppedCountedAndLogged) {
  dict->set("writeRealtimeDiagnostic", 1LL);
  dict->set("rtDiagFilename", dir.file("rt_test.txt"));
  auto r = make();
  r->appendPacket(packet(1.0, 1, {1, 2}));  // not started yet
  ASSERT_TRUE(r->start());
  r->appendPacket(packet(1.0, 1, {1, 2, 3}));  // one sample too many
  r->appendPacket(std::vector<std::uint8_t>(3, 0));
  r->appendPacket(packet(std::nan(""), 1, {1, 2}));  // no usable time
  r->appendPacket(packet(1.0, 1, {1, 2}));
  // Waiting on both counters makes sure that all four packets have been dealt with before the kill
  // signal; otherwise one could still be pending when the reader stops.
  ASSERT_TRUE(eventually([&] { return r->linesStored() == 1 && r->droppedPackets().badBody == 3; }));
  r->sendKillSignal();
  ASSERT_TRUE(eventually([&] { return !r->isRunning(); }, 1500ms));
  r->appendPacket(packet(2.0, 2, {1, 2}));
  const auto drops = r->droppedPackets();
  // One packet came before start() and one after the stop; both land in the same counter.
  EXPECT_EQ(drops.notRunning, 2);
  EXPECT_EQ(drops.badBody, 3);
  EXPECT_EQ(r->linesStored(), 1);
  const std::string log = readFileText(dir.file("rt_test.txt"));
  EXPECT_NE(log.find("HEAD reader dropped a data packet: 20 bytes, the sample format needs 16 (1 so far)"),
            std::string::npos)
      << log;
  EXPECT_TRUE(owner.crashes().empty());
}

TEST_F(LiveReader, FullRingHoldsPacketsAndTheQueueIsBounded) {
  dict->set("lenArray", 256LL + 256LL);  // window + one epoch of packets
  auto r = make();
  ASSERT_TRUE(r->isValid());
  ASSERT_TRUE(r->start());
  // 512 packets fill the ring and the queue takes at most maxQueuedPackets, so at least 300 must
  // be dropped.
  const long long total = 512 + static_cast<long long>(r->maxQueuedPackets) + 300;
  for (long long k = 0; k < total; ++k) r->appendPacket(packet(k / 256.0, static_cast<int>(k % 256), {1, 2}));
  // The first epoch is reported and waits for preprocessing: the ring keeps it and fills
  // up to it, later packets wait in the queue, and what does not fit there is dropped.
  ASSERT_TRUE(owner.waitForReports(1));
  ASSERT_TRUE(eventually([&] { return r->linesStored() == 512; }));
  // Gives the thread time to go wrong: if it overwrote rows of the unreleased epoch, linesStored()
  // would climb past 512.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r->linesStored(), 512);
  const auto queued = static_cast<long long>(r->queuedPackets());
  const auto max = static_cast<long long>(r->maxQueuedPackets);
  EXPECT_LE(queued, max);
  // This is a lower bound because the sender may outrun the thread and overflow the queue before
  // the ring is full. More is then dropped and less stays queued, but the sum below still accounts
  // for every packet.
  EXPECT_GE(r->droppedPackets().queueFull, total - 512 - max);
  EXPECT_EQ(512 + queued + r->droppedPackets().queueFull, total);
  // Moving on frees the rows of the first epoch, and the thread goes on storing.
  r->setTimestamp(owner.reports()[0].time + 1.0);
  ASSERT_TRUE(owner.waitForReports(2));
  EXPECT_EQ(owner.reports()[1].time, 1.0);
  EXPECT_EQ(owner.reports()[1].rec.firstDPofEpoch, 256);
}

TEST_F(LiveReader, OwnerFailureIsReportedOnceAndStopsTheReader) {
  owner.throwOnReport = true;
  // Epochs of 64 samples let the 200 packets cover several of them, so a reader that carried on
  // after the first failure would have more epochs to fail on.
  dict->set("epochLength", 0.25);
  auto r = make();
  ASSERT_TRUE(r->start());
  for (int k = 0; k < 200; ++k) r->appendPacket(packet(k / 256.0, k % 256, {1, 2}));
  ASSERT_TRUE(owner.waitForCrash());
  ASSERT_TRUE(eventually([&] { return !r->isRunning(); }, 1500ms));
  for (int k = 0; k < 10; ++k) r->appendPacket(packet(1.0 + k / 256.0, k, {1, 2}));
  EXPECT_EQ(owner.crashes(), (std::vector<std::string>{"ReadZFile.RelvantSocket.parsePacket"}));
  // Neither the packets left over from the failure nor the ten late ones may remain in the queue.
  EXPECT_EQ(r->queuedPackets(), 0u);
}

TEST_F(LiveReader, IdleThreadStopsSoonAfterAKillSignal) {
  auto r = make();
  ASSERT_TRUE(r->start());
  // Lets the thread reach its wait on an empty queue, so that the signal has to end an idle wait
  // and not a busy loop.
  std::this_thread::sleep_for(20ms);
  const auto t0 = std::chrono::steady_clock::now();
  r->sendKillSignal();
  ASSERT_TRUE(eventually([&] { return !r->isRunning(); }, 1500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1100ms);
}

// ---- the same recording through the file reader and the live reader --------------------------

struct Sample {
  long long k;  // time in samples
  int counter;
  double fz, cz;
};

// Generates the same recording for a given seed. Times are whole sample numbers and values are
// small integers, so k / 256.0 and the samples survive the packet's float unchanged and can be
// compared exactly with those from the CSV text.
std::vector<Sample> recordingWithGaps(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Sample> out;
  long long k = 256, counter = 17;
  for (int i = 0; i < 6000; ++i) {
    const unsigned r = rng() % 100;
    long long step = 1;
    // No gap at the first epoch's start: the live reader waits for it, the file reader
    // finds it among rows already read, which differ at a filled gap.
    if (i < 50) {
    } else if (r < 6) step = 2 + rng() % 60;   // dropped packets, filled
    else if (r < 7) step = 300 + rng() % 400;  // longer than an epoch, not filled
    k += step;
    // The counter moves by the full step, as if the skipped packets had been sent. It wraps at
    // 256, so a gap of 300 shows up as a change of only 44 and the length of a long gap can be
    // told only from the time.
    counter = (counter + step) % 256;
    out.push_back({k, static_cast<int>(counter), double(rng() % 2000) - 1000.0, double(rng() % 64)});
  }
  return out;
}

TEST_F(LiveReader, PacketWithASampleThatIsNotANumberIsAMissingSample) {
  auto r = make();
  ASSERT_TRUE(r->start());
  const double nan = std::nan("");
  // One NaN in either channel discards the whole packet, so 18 of 20 are stored.
  for (int k = 0; k < 20; ++k) r->appendPacket(packet(k / 256.0, k, {k == 7 ? nan : 2.0 * k, k == 9 ? nan : 1.0}));
  ASSERT_TRUE(eventually([&] { return r->linesStored() == 18; }));
  ASSERT_TRUE(eventually([&] { return r->queuedPackets() == 0; }));
  for (int row : {7, 9}) {
    // The missing rows are filled from their neighbours: row 7 lies between 12 and 16 and becomes
    // 14. Row 9 gets 18 in the same way, although its own Fz value was valid.
    EXPECT_FLOAT_EQ(static_cast<float>(r->data(row, 1)), 2.0f * row) << row;
    EXPECT_EQ(r->data(row, r->flagStartCol + 1), 1.0) << row;
  }
  const auto w = r->warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("live stream of node HEAD"), std::string::npos) << w[0];
  EXPECT_NE(w[0].find("2 packets"), std::string::npos) << w[0];
  // Packets are counted from one in the message, so k == 7 is packet 8. Both losses share a single
  // warning.
  EXPECT_NE(w[0].find("packet 8 on"), std::string::npos) << w[0];
}

TEST_F(LiveReader, SameRecordingGivesTheSameEpochsAsTheFileReader) {
  const auto samples = recordingWithGaps(11);
  std::string csv = "Time (s),EEG_Fz,EEG_Cz,adc_status,adc_sequence\n";
  for (const auto& s : samples)
    csv += formatShortest(s.k / 256.0) + "," + formatShortest(s.fz) + "," + formatShortest(s.cz) + ",0," +
           formatInt(s.counter) + "\n";
  const long long B = 10, endOff = 5;
  dict->set("lenArray", B + 256 + endOff + ReadCSVFile::kChunkLines);

  struct Epoch {
    double time;
    std::array<double, 2> flags;
    long long first;
    Eigen::MatrixXd window;
  };
  // Copies the rows from B before the epoch to the end of its window, with time and both channels.
  // A copy is needed because the reader may reuse those ring rows once it moves on.
  auto window = [&](const ReadZFile& r, const EpochRecord& rec) {
    Eigen::MatrixXd w(B + r.pointsAfterStart() + 1, 3);
    for (Eigen::Index c = 0; c < 3; ++c) w.col(c) = ringWindow(r.data, c, rec.firstDPofEpoch - B, w.rows());
    return w;
  };

  // File reader, driven the way preprocessing drives it.
  std::vector<Epoch> fromFile;
  {
    CollectingOwner fileOwner;
    ReadCSVFile f(fileOwner, dir.write("same.csv", csv), "HEAD", dict, ini);
    ASSERT_TRUE(f.isValid());
    f.updateOffsets(B, endOff);
    double t = f.findFirstEpochTimestamp();
    for (;;) {
      f.setTimestamp(t);
      const auto rep = fileOwner.reports().back();
      if (rep.rec.isEOF) break;
      fromFile.push_back({rep.time, rep.rec.flags, rep.rec.firstDPofEpoch, window(f, rep.rec)});
      // The next request starts from the time that was reported, not the one asked for, and the
      // live side advances by the same rule.
      t = rep.time + 1.0;
    }
  }
  // Guards against an empty comparison: there must be enough epochs, and at least one must contain
  // filled samples.
  ASSERT_GT(fromFile.size(), 10u);
  ASSERT_TRUE(std::any_of(fromFile.begin(), fromFile.end(), [](const Epoch& e) { return e.flags[1] > 0; }));

  // Live reader: packets in bursts of random sizes; epochs taken when they come.
  auto live = make();
  ASSERT_TRUE(live->isValid());
  live->updateOffsets(B, endOff);
  ASSERT_TRUE(live->start());
  std::mt19937 rng(3);
  size_t sent = 0, done = 0;
  // Compares the next live epoch with its file counterpart and then releases it. The caller must
  // know that report number `done` exists, and the window has to be read before setTimestamp. A
  // failed ASSERT leaves only this lambda, hence the HasFatalFailure() checks after each call.
  auto takeEpoch = [&] {
    const auto rep = owner.reports().at(done);
    ASSERT_LT(done, fromFile.size());
    const Epoch& want = fromFile[done];
    EXPECT_EQ(rep.time, want.time) << done;
    EXPECT_EQ(rep.rec.flags, want.flags) << done;
    EXPECT_EQ(rep.rec.firstDPofEpoch, want.first) << done;
    EXPECT_TRUE(window(*live, rep.rec) == want.window) << "window of epoch " << done;
    ++done;
    live->setTimestamp(rep.time + 1.0);
  };
  while (sent < samples.size()) {
    const size_t burst = std::min<size_t>(1 + rng() % 64, samples.size() - sent);
    for (size_t i = 0; i < burst; ++i, ++sent) {
      const auto& s = samples[sent];
      live->appendPacket(packet(s.k / 256.0, s.counter, {s.fz, s.cz}));
    }
    if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Taking epochs while still sending keeps the ring moving, so the queue does not fill up. A
    // dropped packet would look like an extra gap and make the two readers differ, which is why
    // queueFull must be 0 at the end.
    while (owner.count() > done) {
      takeEpoch();
      if (HasFatalFailure()) return;
    }
  }
  while (done < fromFile.size()) {
    ASSERT_TRUE(owner.waitForReports(done + 1)) << "epoch " << done << " never came";
    takeEpoch();
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(live->droppedPackets().queueFull, 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(owner.count(), fromFile.size());  // the last, incomplete window is never reported
}

}  // namespace
}  // namespace nimbrel
