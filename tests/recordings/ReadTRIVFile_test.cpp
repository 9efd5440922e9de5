/*
 * Builds binary amplifier files byte by byte and checks what ReadTRIVFile makes of them. TrivFile
 * describes a file with a marker, three texts with their lengths in front, and records of
 * big-endian doubles. A test changes one of its fields, bytes() turns it into the file content,
 * and the fixture's open() writes that to disk and constructs the reader. Good files are then
 * stepped through by setTimestamp, while spoiled ones must leave the reader invalid and ended.
 */
#include "recordings/ReadTRIVFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

#include "readerTestSupport.h"

namespace nimbrel {
namespace {

using testing::CollectingOwner;
using testing::TempFolder;

// Writes the highest byte first whatever the machine's own order is. The marker -999 becomes FF FF
// FC 19.
void putBE32(std::string& out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((u >> s) & 0xff));
}

// The length counts the bytes of the text alone, and no terminator follows.
void putText(std::string& out, const std::string& text) {
  putBE32(out, static_cast<std::int32_t>(text.size()));
  out += text;
}

// The bit pattern is copied as it stands, so a NaN also reaches the file unchanged.
void putBEDouble(std::string& out, double v) {
  const auto u = std::bit_cast<std::uint64_t>(v);
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((u >> s) & 0xff));
}

// Header fields of an amplifier file; each can be spoiled by a test.
struct TrivFile {
  std::int32_t marker = -999;
  std::string ident = "TRIV_KEL_DATA_FILE ver 3.0";
  std::string rateText = "rate 256 Hz";
  std::string header = "some header text";
  long long records = 0;
  int width = 8;  // doubles per record: time + 2 channels + 2 EOG + 3
  // Bytes put after the last whole record. With the default width a record has 64 bytes, so a
  // shorter tail looks like a recording that was cut off.
  std::string tail;
  std::vector<long long> nanRecords;  // records whose first channel is NaN

  std::string bytes() const {
    std::string out;
    putBE32(out, marker);
    putText(out, ident);
    putText(out, rateText);
    putText(out, header);
    for (long long k = 0; k < records; ++k)
      for (int c = 0; c < width; ++c) {
        const bool nan = c == 1 && std::find(nanRecords.begin(), nanRecords.end(), k) != nanRecords.end();
        // Record k holds k in the first channel and -0.5 * k in the second. The other columns, the
        // time among them, hold 99, so a correct time in the ring can only come from the record's
        // number and the rate.
        putBEDouble(out, nan ? std::nan("") : c == 1 ? static_cast<double>(k) : c == 2 ? -0.5 * k : 99.0);
      }
    return out + tail;
  }
};

class TrivReader : public ::testing::Test {
 protected:
  void SetUp() override {
    ini = testing::readerIni(dir.dir());
    dict = testing::readerDict(*ini);
    // Differs from the value expected after opening a good file, so the test can tell that the
    // reader set it to "60".
    dict->set("MainsFreq", std::string("50"));
  }
  std::unique_ptr<ReadTRIVFile> open(const std::string& bytes) {
    return std::make_unique<ReadTRIVFile>(owner, dir.write("gUSBamp_1.bin", bytes), "HEAD", dict, ini);
  }
  TempFolder dir;
  std::shared_ptr<const iniParser> ini;
  std::shared_ptr<ParamDict> dict;
  CollectingOwner owner;
};

TEST_F(TrivReader, RecordsAreNumberedTimedAndScaled) {
  TrivFile f;
  f.records = 3000;
  f.tail = std::string(5, '\0');  // a partial last record
  auto r = open(f.bytes());
  ASSERT_TRUE(r->isValid());
  EXPECT_EQ(r->nColumns, 8);
  EXPECT_EQ(r->scale, 1.5);  // HEAD_VoltsPerBit / HEAD_AnalogGain of [triv]
  EXPECT_EQ(dict->getString("MainsFreq"), "60");
  EXPECT_EQ(r->lineNumber, 2560);  // ten seconds per read
  // The counter is the record number modulo 256, and 2,559 is the last one read so far: 2,560 is
  // ten times 256.
  EXPECT_EQ(r->epochRecord().lastADC, 255);
  EXPECT_EQ(r->adcCounter, 0);  // record 2,560 wraps to 0, as did record 256
  EXPECT_EQ(r->data(0, 0), 0.0);
  EXPECT_EQ(r->data(256, 0), 1.0);
  EXPECT_EQ(r->data(256, 1), 256 * 1.5);
  EXPECT_EQ(r->data(256, 2), -128 * 1.5);
  double t = r->findFirstEpochTimestamp();
  // 3,000 records hold fewer than 12 epochs, so the limit of 20 turns is reached only by a reader
  // that finds no end.
  for (int i = 0; i < 20 && (owner.count() == 0 || !owner.reports().back().rec.isEOF); ++i) {
    r->setTimestamp(t);
    t = owner.reports().back().time + 1.0;
    EXPECT_EQ(owner.reports().back().rec.flags, (std::array<double, 2>{0.0, 0.0}));  // the counter never jumps
  }
  EXPECT_TRUE(owner.reports().back().rec.isEOF);
  EXPECT_EQ(r->lineNumber, 3000);
  EXPECT_EQ(r->data(2999, 0), 2999 / 256.0);
}

TEST_F(TrivReader, RecordsThatAreNotNumbersAreMissingSamplesAndACutLastRecordIsWarned) {
  TrivFile f;
  f.records = 600;
  f.nanRecords = {10, 11, 300};
  f.tail = std::string(13, '\0');
  auto r = open(f.bytes());
  ASSERT_TRUE(r->isValid());
  r->setTimestamp(r->findFirstEpochTimestamp());
  EXPECT_EQ(r->lineNumber, 597);  // the bad records are not stored ...
  for (long long row : {10, 11, 300}) {  // ... but filled at their place, flagged
    EXPECT_EQ(r->data(row, 0), row / 256.0) << row;
    // The first channel is linear in the record number, so interpolation gives back exactly what
    // the bad record would have held, times the scale of 1.5.
    EXPECT_DOUBLE_EQ(r->data(row, 1), row * 1.5) << row;
    EXPECT_EQ(r->data(row, r->flagStartCol + 1), 1.0) << row;
  }
  EXPECT_EQ(r->data(12, r->flagStartCol + 1), 0.0);
  EXPECT_EQ(r->data(599, 0), 599 / 256.0);
  const auto w = r->warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_NE(w[0].find("3 lines"), std::string::npos) << w[0];
  EXPECT_NE(w[0].find("line 11 on"), std::string::npos) << w[0];
  EXPECT_NE(w[1].find("record 601"), std::string::npos) << w[1];
  // The cut record would be number 601, and 13 of its 8 * 8 = 64 bytes are there.
  EXPECT_NE(w[1].find("13 of 64 bytes"), std::string::npos) << w[1];
  EXPECT_NE(w[1].find("gUSBamp_1.bin"), std::string::npos) << w[1];
}

TEST_F(TrivReader, RateComesFromTheSecondWord) {
  TrivFile f;
  f.rateText = "SampleRate: 512";
  f.records = 600;
  auto r = open(f.bytes());
  ASSERT_TRUE(r->isValid());
  EXPECT_EQ(r->sampleFreq, 512.0);
  EXPECT_EQ(dict->getRecord("HEAD")->getFloat("SampleFreq"), 512.0);
  // The record times follow the rate from the file and not the configured 256.
  EXPECT_EQ(r->data(100, 0), 100 / 512.0);
}

TEST_F(TrivReader, BadFilesAreInvalid) {
  struct Case {
    const char* name;
    TrivFile file;
    // Left empty, it means that the bytes of file are used. The empty file is an engaged optional
    // holding an empty text, which is something different.
    std::optional<std::string> raw;  // bytes written instead of the file's
  };
  TrivFile base;
  base.records = 300;
  auto with = [&](auto change) {
    TrivFile f = base;
    change(f);
    return f;
  };
  std::string truncatedIdent;
  putBE32(truncatedIdent, -999);
  // Announces the full 26 bytes of the identification, but only 8 follow.
  putBE32(truncatedIdent, 26);
  truncatedIdent += "TRIV_KEL";
  // Keeps a correct beginning: marker, length and 26 bytes of identification, then length and 11
  // bytes of rate text. The length of the header text that comes next claims 2^30 bytes, which the
  // file does not have.
  std::string hugeHeader = with([](TrivFile&) {}).bytes().substr(0, 4 + 4 + 26 + 4 + 11);
  putBE32(hugeHeader, 1 << 30);
  const Case cases[] = {
      {"marker is not -999", with([](TrivFile& f) { f.marker = 999; }), {}},
      {"another identification (its rate is not taken)", with([](TrivFile& f) {
         f.ident = "TRIV_KEL_DATA_FILE ver 2.0";
         f.rateText = "rate 512";
       }),
       {}},
      {"identification cut short", base, truncatedIdent},
      {"rate text without a second word", with([](TrivFile& f) { f.rateText = "256"; }), {}},
      {"rate text that is no number", with([](TrivFile& f) { f.rateText = "rate fast"; }), {}},
      {"rate outside the valid rates", with([](TrivFile& f) { f.rateText = "rate 300"; }), {}},
      {"header length beyond the file", base, hugeHeader},
      {"no record after the header", with([](TrivFile& f) { f.records = 0; }), {}},
      {"only a partial record", with([](TrivFile& f) {
         f.records = 0;
         // 40 bytes are less than the 64 of one record, so there is no sample to start from.
         f.tail = std::string(40, '\1');
       }),
       {}},
      {"empty file", base, std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open(c.raw ? *c.raw : c.file.bytes());
    EXPECT_FALSE(r->isValid());
    EXPECT_TRUE(r->eof);
    // A rate outside the valid ones is stored in the dict before the reader refuses the file,
    // hence 300. The file with another identification must leave 256 although its text says 512.
    // The dict is shared, and the case after the 300 has a file that says 256 again.
    EXPECT_EQ(dict->getRecord("HEAD")->getFloat("SampleFreq"),
              std::string(c.name) == "rate outside the valid rates" ? 300.0 : 256.0);
  }
}

TEST_F(TrivReader, ConfiguredChannelBeyondTheRecordWidthIsRefused) {
  // EEG_Fz is the ninth name and would be read from the ninth column, but a record has only 7
  // doubles. The reason has to name both the channel and the file.
  dict->set("orderedHEADChNames", std::vector<std::string>{"Time (s)", "a", "b", "c", "d", "e", "f", "g", "EEG_Fz"});
  TrivFile f;
  f.width = 7;  // time + 1 channel + 2 EOG + 3
  f.records = 300;
  auto r = open(f.bytes());
  const auto* why = std::get_if<std::string>(&r->validFile);
  ASSERT_NE(why, nullptr);
  EXPECT_NE(why->find("EEG_Fz"), std::string::npos) << *why;
  EXPECT_NE(why->find("gUSBamp_1.bin"), std::string::npos) << *why;
}

}  // namespace
}  // namespace nimbrel
