/*
 * Exercises ReadCSVFile from outside: CSV text goes into a temporary folder, a reader is
 * constructed on it, and its fields, ring data, warnings and refusal reason are compared with
 * expected values. Construction already reads the header and a first chunk of data lines. After
 * that, setTimestamp makes the reader read on and report an epoch, or the end of the recording, to
 * a CollectingOwner. Readers opened in one test share the fixture's dict, so a setting placed
 * there stays in force for later ones.
 */
#include "recordings/ReadCSVFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "config/numtext.h"
#include "config/plantedPipe.h"
#include "config/textUtil.h"
#include "readerTestSupport.h"

namespace nimbrel {
namespace {

using testing::CollectingOwner;
using testing::TempFolder;

// The readers are locals of the test bodies, so they are destroyed before the owner they report to
// and the dict they were given.
class CsvReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ini must exist first, because the dict is built from it.
    ini = testing::readerIni(dir.dir());
    dict = testing::readerDict(*ini);
  }
  std::unique_ptr<ReadCSVFile> open(const std::string& name, const std::string& text, const std::string& node = "HEAD") {
    return std::make_unique<ReadCSVFile>(owner, dir.write(name, text), node, dict, ini);
  }
  TempFolder dir;
  std::shared_ptr<const iniParser> ini;
  std::shared_ptr<ParamDict> dict;
  CollectingOwner owner;
};

// n data lines at 256 Hz: time, Fz, Cz, status, counter.
std::string dataLines(int n, const char* eol = "\n", double timeFactor = 1.0) {
  std::string s;
  for (int k = 0; k < n; ++k)
    s += formatShortest(k / 256.0 * timeFactor) + "," + formatInt(k) + "," + formatInt(-2 * k) + ",0," +
         formatInt(k % 256) + eol;
  return s;
}

// validFile holds either a bool or a reason. For a bool this gives an empty text, so a later
// search for a reason fails the test instead of throwing.
std::string reasonOf(const ReadZFile& r) {
  const auto* s = std::get_if<std::string>(&r.validFile);
  return s ? *s : std::string();
}

// ---- headers and formats --------------------------------------------------------------------

struct HeaderCase {
  const char* name;
  std::string text;
  long long autoDetect;
  // The expected montage starts with the time column, while dtPos lists file columns of channels
  // alone. It is therefore one entry shorter than the montage.
  std::vector<std::string> montage;
  std::vector<long long> dtPos;
  const char* fileFmt;
  // timeScale turns the file's times into seconds, so it is 0.001 for a header in milliseconds.
  double scale, timeScale;
};


// Opening a pipe for reading normally blocks until somebody opens the other end for writing. The
// reader therefore has to notice the kind of file first, and construction runs inside
// endsWithoutWaiting so that a blocked open shows up as a failed expectation.
TEST_F(CsvReader, APipeAtTheRecordingsNameIsRefusedNamingItWithoutWaiting) {
  const std::string pipe = dir.file("planted.csv");
  ASSERT_TRUE(testing::plantPipe(pipe));
  std::unique_ptr<ReadCSVFile> r;
  EXPECT_TRUE(testing::endsWithoutWaiting([&] { r = std::make_unique<ReadCSVFile>(owner, pipe, "HEAD", dict, ini); }, pipe));
  // The pointer is assigned inside the lambda and is still null if construction did not finish, so
  // this guards the accesses below.
  ASSERT_TRUE(r);
  const auto* why = std::get_if<std::string>(&r->validFile);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find(inQuotes(pipe)), std::string::npos) << *why;
  EXPECT_NE(why->find("not a regular file"), std::string::npos) << *why;
}

TEST_F(CsvReader, HeaderFormatsAndColumnNames) {
  const std::string d = dataLines(300);
  const HeaderCase cases[] = {
      {"export: names trimmed, typed",
       "# sample_frequency=256\nTime (s), EEG_Fz , EEG_Cz,adc_status,adc_sequence\n" + d, 1,
       {"Time (s)", "EEG_Fz", "EEG_Cz"}, {1, 2}, "Relvanter", 1.0, 1.0},
      {"export: bare names, times in ms, status and counter in any case",
       "Time (ms),Cz,Fz,ADCstatus,ADCcntr\n" + dataLines(300, "\n", 1000.0), 1,
       {"Time (s)", "EEG_Fz", "EEG_Cz"}, {2, 1}, "Relvanter", 1.0, 0.001},
      {"export with CRLF line ends",
       "# sensor_data_units=mV\r\nTime (s),EEG_Fz,EEG_Cz,adc_status,adc_sequence\r\n" + dataLines(300, "\r\n"), 1,
       {"Time (s)", "EEG_Fz", "EEG_Cz"}, {1, 2}, "Relvanter", 1000.0, 1.0},
      {"old format: ch columns renamed, LEO and REO, fixed scale over a units line",
       "Zorvat 12 channel data format, v2\nsecond line\n# sensor_data_units=mV\n"
       "  Time,ch1:Fz,CH2:Cz:extra,ch3:LEO,Ch4:REO,adcstatus,adccntr  \n" +
           [] {
             std::string s;
             // Each line has the time, the values 1 to 4 for the four ch columns, status 0 and the
             // counter, to match the seven names of the header above.
             for (int k = 0; k < 300; ++k) s += formatShortest(k / 256.0) + ",1,2,3,4,0," + formatInt(k % 256) + "\n";
             return s;
           }(),
       1, {"Time (s)", "EEG_Fz", "EEG_Cz", "EOG_Left", "EOG_Right"}, {1, 2, 3, 4}, "oldCSV", 1.0e6, 1.0},
      {"no channel names, the user agreed: configured list",
       "Time,ch1,ch2,adc_status,adc_sequence\n" + d, 1, {"Time (s)", "EEG_Fz", "EEG_Cz"}, {1, 2}, "Relvanter", 1.0,
       1.0},
      {"detection off: configured list, parameter lines not applied",
       "# sample_frequency=512\n# sensor_data_units=V\nTime (s),A,B,adc_status,adc_sequence\n" + d, 0,
       {"Time (s)", "EEG_Fz", "EEG_Cz"}, {1, 2}, "Relvanter", 1.0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings are written in every turn because the dict outlives the reader. Without the
    // user's agreement in warnedDataSource, the case with bare ch1 and ch2 would end as a missing
    // montage, as the next test shows.
    dict->set("autoDetectDataSource", c.autoDetect);
    dict->set("warnedDataSource", true);
    auto r = open("rec.csv", c.text);
    ASSERT_TRUE(r->isValid()) << reasonOf(*r);
    EXPECT_EQ(r->sMontage, c.montage);
    EXPECT_EQ(r->dtPos(), c.dtPos);
    EXPECT_EQ(r->fileFmt, c.fileFmt);
    EXPECT_EQ(r->scale, c.scale);
    EXPECT_EQ(r->timeScale, c.timeScale);
    // This also covers the case with detection off, whose file announces 512 Hz but must leave the
    // configured 256 in place.
    EXPECT_EQ(r->sampleFreq, 256.0);
    // In the millisecond case the file holds 39.0625 here, and multiplying by 0.001 may round,
    // hence the comparison with a small tolerance.
    EXPECT_DOUBLE_EQ(r->data(10, 0), 10 / 256.0);
  }
}

// This is the same header as in the case where the user agreed, but warnedDataSource is left as
// the fixture's dict has it. The configured list is then not used silently: the reader stops with
// a text starting with "Warn:" and counts as ended.
TEST_F(CsvReader, MontageMissingUntilTheUserAgrees) {
  const std::string text = "Time,ch1,ch2,adc_status,adc_sequence\n" + dataLines(300);
  auto r = open("rec.csv", text);
  EXPECT_EQ(r->validFile, Validity(std::string("Warn: Montage missing")));
  EXPECT_TRUE(r->eof);
}

TEST_F(CsvReader, NinetyNineParameterLinesPassAHundredDoNot) {
  for (const int n : {99, 100}) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "# note " + formatInt(i) + "\n";
    text += "Time (s),EEG_Fz,EEG_Cz,adc_status,adc_sequence\n" + dataLines(300);
    auto r = open("rec.csv", text);
    EXPECT_EQ(r->validFile, n == 99 ? Validity(true) : Validity(false)) << n;
  }
}

TEST_F(CsvReader, FilesThatCannotBeReadGiveAReasonNamingTheFile) {
  const std::string head = "Time (s),EEG_Fz,EEG_Cz,adc_status,adc_sequence\n";
  struct Bad {
    const char* name;
    std::string text;
    // Only a part of the reason is compared, so the wording around it may change.
    const char* reason;
  } cases[] = {
      {"empty file", "", "empty"},
      {"header missing after parameter lines", "# a=1\n# b=2\n", "header is missing"},
      {"no status column", "Time (s),EEG_Fz,EEG_Cz,adc_sequence\n" + dataLines(300), "no status column"},
      {"no counter column", "Time (s),EEG_Fz,EEG_Cz,adc_status\n" + dataLines(300), "no counter column"},
      // A damaged line followed by more lines (a damaged last line is skipped instead).
      {"short line", head + "0,1,2,0,0\n0.00390625,1,2\n0.0078125,1,2,0,2\n", "line 3 has 3 fields, the header has 5"},
      {"time not a number", head + "x,1,2,0,0\n0,1,2,0,1\n", "line 2: the time is not a number"},
      {"counter not an 8-bit integer", head + "0,1,2,0,256\n0,1,2,0,1\n", "sample counter"},
      {"sample rate not a number", "# sample_frequency=fast\n" + head + dataLines(10), "sample frequency"},
      {"line longer than allowed",
       head + "0,1,2,0,0," + std::string(ReadCSVFile::kMaxLineBytes + 10, '7') + "\n", "too long"},
  };
  // The overlong line is refused although it is the last one, so the leniency towards a damaged
  // last line does not extend to the length limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open("bad.csv", c.text);
    const std::string why = reasonOf(*r);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_NE(why.find("bad.csv"), std::string::npos) << why;
  }
}

TEST_F(CsvReader, ConfiguredChannelBeyondTheFileColumnsIsRefused) {
  // With detection off the position in the configured list decides the file column. EEG_Cz is the
  // seventh name, the two x entries being there to push it out, while the file has 4 columns. The
  // reason counts columns from one.
  dict->set("autoDetectDataSource", 0LL);
  dict->set("orderedHEADChNames",
            std::vector<std::string>{"Time (s)", "EEG_Fz", "adc_status", "adc_sequence", "x", "x", "EEG_Cz"});
  auto r = open("rec.csv", "Time (s),a,adc_status,adc_sequence\n0,1,0,0\n");
  EXPECT_NE(reasonOf(*r).find("EEG_Cz"), std::string::npos) << reasonOf(*r);
  EXPECT_NE(reasonOf(*r).find("column 7"), std::string::npos) << reasonOf(*r);
}

TEST_F(CsvReader, WrongExtensionOrNoDataLinesIsInvalid) {
  // A wrong extension and a header followed by nothing but an empty line both give a plain false.
  // The last case shows that the extension's case does not matter and that a single data line is
  // enough.
  EXPECT_EQ(open("rec.txt", "Time (s),EEG_Fz,adc_status,adc_sequence\n0,1,0,0\n")->validFile, Validity(false));
  EXPECT_EQ(open("rec.csv", "Time (s),EEG_Fz,adc_status,adc_sequence\n\n")->validFile, Validity(false));
  EXPECT_TRUE(open("REC.CSV", "Time (s),EEG_Fz,adc_status,adc_sequence\n0,1,0,0\n")->isValid());
}

// ---- parameter lines --------------------------------------------------------------------------

TEST_F(CsvReader, ParameterLinesSetRateMainsAndUnits) {
  // The line is given without its leading "#". A comma straight after the equals sign is skipped,
  // and text after a later comma is ignored. The mains frequency is cut and not rounded, so 59.94
  // becomes "59". For units given in pairs the node picks its own: HEAD takes eeg, so mV gives
  // 1000, and CHU takes ecg, so uV gives 0.001.
  struct Case {
    const char* line;
    const char* node;
    double scale, rate;
    const char* mains;
  } cases[] = {
      {"sample_frequency=512", "HEAD", 1.0, 512.0, "60"},
      {" Sample_Frequency = ,256", "HEAD", 1.0, 256.0, "60"},
      {"mains_frequency=50.0", "HEAD", 1.0, 256.0, "50"},
      {"device_mains_frequency=,59.94", "HEAD", 1.0, 256.0, "59"},
      {"sensor data=,units of mV", "HEAD", 1000.0, 256.0, "60"},
      {"Sensor_Data_Units=V", "HEAD", 1.0e6, 256.0, "60"},
      {"sensor_data_units=uV,ignored", "HEAD", 1.0, 256.0, "60"},
      {"sensor_data_units=analog to digital counts", "HEAD", 0.5e6 / 4.0, 256.0, "60"},
      {"sensor_data_units=analog to digital counts", "CHU", 1.0e6 / 1000.0, 256.0, "60"},
      {"sensor_data_units=units: eeg=mV ecg=uV", "HEAD", 1000.0, 256.0, "60"},
      {"sensor_data_units=units: eeg=mV ecg=uV", "CHU", 0.001, 256.0, "60"},
      {"sensor_data_units=units: ecg=V", "HEAD", 1.0, 256.0, "60"},  // no eeg pair: unchanged
      {"sensor_data_units=units: eeg", "HEAD", 1.0, 256.0, "60"},
      {"sensor_data_units=furlongs", "HEAD", 1.0, 256.0, "60"},
      {"just a comment", "HEAD", 1.0, 256.0, "60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // setParam writes into the shared dict, so the mains value is put back for each case. The rate
    // is not: the first case leaves 512 in HEAD's record and the second one sets 256 again, which
    // the later HEAD cases expect. Keep that order when adding cases.
    dict->set("MainsFreq", std::string("60"));
    auto r = open("p.csv", "Time (s),EEG_Fz,ECG,adc_status,adc_sequence\n0,1,2,0,0\n", c.node);
    ASSERT_TRUE(r->isValid()) << reasonOf(*r);
    // The file has no parameter lines, so the scale starts at 1.0 and the rate at 256. Lines that
    // are not understood must leave exactly these values.
    r->setParam(c.line);
    EXPECT_EQ(r->scale, c.scale);
    EXPECT_EQ(r->sampleFreq, c.rate);
    EXPECT_EQ(dict->getRecord(c.node)->getFloat("SampleFreq"), c.rate);
    EXPECT_EQ(dict->getString("MainsFreq"), c.mains);
  }
}

TEST_F(CsvReader, LaterUnitsLineReplacesAnEarlierOne) {
  auto r = open("u.csv", "# sensor_data_units=mV\n# sensor_data_units=V\nTime (s),EEG_Fz,adc_status,adc_sequence\n"
                         "0,2,0,0\n");
  ASSERT_TRUE(r->isValid());
  // The factors are not multiplied together: mV followed by V gives 1.0e6 and not 1.0e9. The
  // stored value 2 then becomes 2.0e6.
  EXPECT_EQ(r->scale, 1.0e6);
  EXPECT_EQ(r->data(0, 1), 2.0e6);
}

// ---- data lines and chunks ----------------------------------------------------------------------

TEST_F(CsvReader, LongRecordingIsReadWholeAcrossBatchAndChunkBoundaries) {
  // Lines of varying length, so that 20,000-byte batches end inside lines; a 30 s window
  // (7,680 rows) needs two chunks of 4,000 lines and more.
  dict->set("epochLength", 30.0);
  // The ring is longer than the 9,000 lines, so nothing is overwritten and row k still holds line
  // k when the whole recording is compared at the end.
  dict->set("lenArray", 16384LL);
  const int n = 9000;
  std::mt19937 rng(5);
  std::string text = "Time (s),EEG_Fz,EEG_Cz,adc_status,adc_sequence\n";
  std::vector<double> fz(n), cz(n);
  for (int k = 0; k < n; ++k) {
    // The division gives values with very different numbers of digits, which varies the line
    // length. The value is kept so that the comparison can be exact.
    fz[k] = static_cast<double>(rng() % 100000) / (1 + rng() % 1000);
    cz[k] = -static_cast<double>(k);
    text += formatShortest(k / 256.0) + "," + formatShortest(fz[k]) + "," + formatShortest(cz[k]) + ",0," +
            formatInt(k % 256) + "\n";
  }
  text += "\n";  // an empty last line carries no sample
  auto r = open("long.csv", text);
  ASSERT_TRUE(r->isValid()) << reasonOf(*r);
  // Opening stores exactly one chunk and no more.
  EXPECT_EQ(r->lineNumber, ReadCSVFile::kChunkLines);
  r->setTimestamp(r->findFirstEpochTimestamp());
  ASSERT_EQ(owner.count(), 1u);
  EXPECT_FALSE(owner.reports()[0].rec.isEOF);
  EXPECT_EQ(owner.reports()[0].rec.flags, (std::array<double, 2>{0.0, 0.0}));
  EXPECT_EQ(r->lineNumber, 2 * ReadCSVFile::kChunkLines);  // reading stops once the window is complete
  // The second window would need rows 7,680 to 15,359, but the file ends after 9,000 samples. The
  // reader reads the rest and reports the end without an epoch.
  r->setTimestamp(owner.reports()[0].time + 30.0);
  ASSERT_EQ(owner.count(), 2u);
  EXPECT_TRUE(owner.reports()[1].rec.isEOF);
  EXPECT_EQ(r->lineNumber, n);
  for (int k = 0; k < n; ++k) {
    ASSERT_EQ(r->data(k, 0), k / 256.0) << k;
    ASSERT_EQ(r->data(k, 1), fz[k]) << k;
    ASSERT_EQ(r->data(k, 2), cz[k]) << k;
  }
}

TEST_F(CsvReader, FieldsAreReadExactlyWhereverTheyLieInTheLine) {
  // Filler columns of random length move the channel fields across the 8- and 64-byte
  // blocks the line is scanned in; the values have 1 to 17 digits (15 and 16 often), a
  // sign or not, a point anywhere or none, or an exponent. Lines end in LF or CRLF, and the
  // last one ends the file without a line end. Expected values: strtod of the text.
  std::mt19937_64 rng(21);
  // pick(n) gives 0 to n - 1, so n must be at least 1.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  auto number = [&]() {
    std::string v;
    if (pick(3) == 0) v += pick(2) ? '-' : '+';
    const int digits = pick(4) == 0 ? 15 + pick(2) : 1 + pick(17);
    // The point stands before digit pointAt. Position 0 gives a number such as ".5", position
    // digits gives "5." through the line after the loop, and -1 means no point.
    const int pointAt = pick(4) ? pick(digits + 1) : -1;
    for (int k = 0; k < digits; ++k) {
      if (k == pointAt) v += '.';
      v += static_cast<char>('0' + pick(10));
    }
    if (pointAt == digits) v += '.';
    // The exponent runs from -3 to 3.
    if (pick(10) == 0) v += "e" + formatInt(pick(7) - 3);
    return v;
  };
  // The length is 0 to 69, so a filler may be empty. That is no missing value, because f1 and f2
  // are not channels of the montage.
  auto filler = [&]() { return std::string(static_cast<size_t>(pick(70)), static_cast<char>('0' + pick(10))); };
  const int n = 500;
  std::string text = "Time (s),f1,EEG_Fz,f2,EEG_Cz,adc_status,adc_sequence\n";
  std::vector<double> fz(n), cz(n);
  for (int k = 0; k < n; ++k) {
    const std::string a = number(), b = number();
    fz[k] = std::strtod(a.c_str(), nullptr);
    cz[k] = std::strtod(b.c_str(), nullptr);
    // Every third line, starting with the first, ends in CRLF and the others in LF. The very last
    // one has no line end at all.
    text += formatShortest(k / 256.0) + "," + filler() + "," + a + "," + filler() + "," + b + ",0," +
            formatInt(k % 256) + (k + 1 == n ? "" : k % 3 ? "\n" : "\r\n");
  }
  auto r = open("blocks.csv", text);
  ASSERT_TRUE(r->isValid()) << reasonOf(*r);
  // 500 lines fit into the first chunk, so the whole file is stored without any positioning.
  ASSERT_EQ(r->lineNumber, n);
  EXPECT_TRUE(r->warnings().empty());
  for (int k = 0; k < n; ++k) {
    // Exact comparison: the reader must round each text to the same double as strtod, wherever the
    // field lies.
    ASSERT_EQ(r->data(k, 0), k / 256.0) << k;
    ASSERT_EQ(r->data(k, 1), fz[k]) << k;
    ASSERT_EQ(r->data(k, 2), cz[k]) << k;
    // A zero here means the row was received and not filled, so no line was dropped and replaced
    // on the way.
    ASSERT_EQ(r->data(k, r->flagStartCol + 1), 0.0) << k;
  }
}

TEST_F(CsvReader, LinesLongerThanABatchAreRead) {
  std::string header = "Time (s),EEG_Fz";
  // The filler names make the header 25,930 bytes long, and the filler values add 24,000 bytes to
  // each data line. Both exceed a batch, so a line has to be put together from several of them.
  for (int j = 0; j < 3000; ++j) header += ",junk" + formatInt(j);
  header += ",adc_status,adc_sequence\n";
  std::string text = header;
  for (int k = 0; k < 300; ++k) {
    text += formatShortest(k / 256.0) + "," + formatInt(k);
    for (int j = 0; j < 3000; ++j) text += ",1234567";
    text += ",0," + formatInt(k % 256) + "\n";
  }
  // Keeps the test meaningful: if the batch size were raised beyond this sum, the test would pass
  // without touching the case it is for.
  ASSERT_GT(header.size() + 8 * 3000, ReadCSVFile::kBatchBytes);
  auto r = open("wide.csv", text);
  ASSERT_TRUE(r->isValid()) << reasonOf(*r);
  r->setTimestamp(0.0);
  ASSERT_EQ(owner.count(), 1u);
  EXPECT_FALSE(owner.reports()[0].rec.isEOF);
  // The last line of the file must arrive whole too, although the epoch needs only the rows before
  // it.
  EXPECT_EQ(r->data(299, 1), 299.0);
}

TEST_F(CsvReader, BadLineLaterInTheFileEndsTheRecordingWithAReason) {
  std::string text = "Time (s),EEG_Fz,EEG_Cz,adc_status,adc_sequence\n" + dataLines(5000) + "1,2\n" + dataLines(10);
  auto r = open("late.csv", text);
  // Still valid, since opening reads 4,000 lines and the damage lies beyond them.
  ASSERT_TRUE(r->isValid());
  double t = r->findFirstEpochTimestamp();
  // The count is checked before back() is called on the reports, and the limit of 40 turns makes a
  // reader that never ends fail instead of hanging.
  for (int i = 0; i < 40 && (owner.count() == 0 || !owner.reports().back().rec.isEOF); ++i) {
    r->setTimestamp(t);
    t = owner.reports().back().time + 1.0;
  }
  ASSERT_TRUE(owner.reports().back().rec.isEOF);
  // 5000 rows hold 19 epochs of 256 rows that each need the row after their window.
  EXPECT_EQ(owner.count(), 20u);
  EXPECT_NE(reasonOf(*r).find("line 5002"), std::string::npos) << reasonOf(*r);
}

TEST_F(CsvReader, CounterGapsAreFilledFromTheFile) {
  // Counter and time skip 3 samples after line 3: 3 filled rows, flagged.
  std::string text = "Time (s),EEG_Fz,adc_status,adc_sequence\n";
  // The step from counter 2 to 6 leaves out samples 3, 4 and 5. The value is 10 times the sample
  // number, so a straight line between 20 and 60 gives 30, 40 and 50.
  for (int k : {0, 1, 2, 6, 7}) text += formatShortest(k / 256.0) + "," + formatInt(10 * k) + ",0," + formatInt(k) + "\n";
  auto r = open("gap.csv", text);
  ASSERT_TRUE(r->isValid());
  // Five lines became eight rows, and inPntr stands on the last row written.
  EXPECT_EQ(r->epochRecord().inPntr.row, 7);
  for (int row = 3; row <= 5; ++row) {
    // The first flag column holds the length of the gap on each filled row, and the second one
    // marks the row as filled.
    EXPECT_EQ(r->data(row, r->flagStartCol), 3.0);
    EXPECT_EQ(r->data(row, r->flagStartCol + 1), 1.0);
    EXPECT_DOUBLE_EQ(r->data(row, 1), 10.0 * row);  // interpolated
  }
  EXPECT_EQ(r->data(6, r->flagStartCol + 1), 0.0);
}

TEST_F(CsvReader, ValuesThatAreNotFiniteNumbersMakeMissingLines) {
  // Each bad line is a missing sample: the next line's counter gap fills it, flagged.
  const std::string head = "Time (s),EEG_Fz,EEG_Cz,adc_status,adc_sequence\n";
  // 1e308 still fits into a double, yet it must be treated like the others. The empty text stands
  // for a field with nothing between its commas.
  const char* bad[] = {"nan", "inf", "-inf", "1e308", "1e999", "abc", ""};
  for (const char* v : bad) {
    SCOPED_TRACE(std::string("value \"") + v + "\"");
    std::string text = head;
    for (int k = 0; k < 300; ++k) {
      const bool broken = k == 5 || k == 6 || k == 40;
      // Samples 5 and 6 have the bad value in the first channel and sample 40 in the second. One
      // bad channel makes the whole line missing, so both channels are interpolated in each of the
      // three rows.
      text += formatShortest(k / 256.0) + "," + (broken && k != 40 ? std::string(v) : formatInt(k)) + "," +
              (k == 40 ? std::string(v) : formatInt(-k)) + ",0," + formatInt(k % 256) + "\n";
    }
    auto r = open("values.csv", text);
    ASSERT_TRUE(r->isValid()) << reasonOf(*r);
    for (int row : {5, 6, 40}) {
      EXPECT_EQ(r->data(row, r->flagStartCol + 1), 1.0) << "row " << row;
      EXPECT_DOUBLE_EQ(r->data(row, 1), row) << "row " << row;  // interpolated between its neighbours
      EXPECT_DOUBLE_EQ(r->data(row, 2), -row) << "row " << row;
    }
    // Samples 5 and 6 form one gap of two rows, and sample 40 a gap of its own.
    EXPECT_EQ(r->data(5, r->flagStartCol), 2.0);
    EXPECT_EQ(r->data(40, r->flagStartCol), 1.0);
    EXPECT_EQ(r->data(7, r->flagStartCol + 1), 0.0);
    const auto w = r->warnings();
    // The three bad lines share one warning, which gives their number and the first of them.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("values.csv"), std::string::npos) << w[0];
    EXPECT_NE(w[0].find("3 lines"), std::string::npos) << w[0];
    EXPECT_NE(w[0].find("line 7 on"), std::string::npos) << w[0];  // file line 7 holds sample 5
  }
}

TEST_F(CsvReader, DamagedLastLineIsSkippedWithAWarning) {
  const std::string head = "Time (s),EEG_Fz,EEG_Cz,adc_status,adc_sequence\n";
  // The endings are a line cut inside its third field, one with an empty counter, one cut inside
  // the time, and a counter that is no number. Blank lines follow the last of these, and it must
  // still count as the last line.
  const char* endings[] = {"1.171875,300,-6", "1.171875,300,-600,0,", "1.17", "1.171875,300,-600,0,44x\n\n  \n"};
  for (const char* last : endings) {
    SCOPED_TRACE(last);
    // Every turn needs its own owner, so that reports start from none, which is why open() is not
    // used here. It is declared before the reader and so outlives it.
    CollectingOwner mine;
    auto r = std::make_unique<ReadCSVFile>(mine, dir.write("cut.csv", head + dataLines(300) + last), "HEAD", dict, ini);
    ASSERT_TRUE(r->isValid()) << reasonOf(*r);
    double t = r->findFirstEpochTimestamp();
    r->setTimestamp(t);
    ASSERT_EQ(mine.reports().size(), 1u);
    EXPECT_FALSE(mine.reports().back().rec.isEOF);  // the complete epoch before it is kept
    EXPECT_EQ(r->linesStored(), 300);
    r->setTimestamp(t + 1.0);
    EXPECT_TRUE(mine.reports().back().rec.isEOF);
    // In contrast to a bad line in the middle of the file, the recording ends normally and keeps
    // no refusal reason.
    EXPECT_TRUE(r->isValid()) << reasonOf(*r);
    const auto w = r->warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("cut.csv"), std::string::npos) << w[0];
    EXPECT_NE(w[0].find("line 302"), std::string::npos) << w[0];
  }
}

TEST_F(CsvReader, TimeGoingBackIsKeptAsDescribedAndWarnedOnce) {
  std::string text = "Time (s),EEG_Fz,EEG_Cz,adc_status,adc_sequence\n";
  for (int k = 0; k < 600; ++k) {
    // From sample 300 on, the times are negative and stay behind sample 299 up to the end of the
    // file, so all 300 remaining lines are affected.
    const double t = k < 300 ? k / 256.0 : k / 256.0 - 10.0;  // back by 10 s after line 301
    text += formatShortest(t) + "," + formatInt(k) + ",0,0," + formatInt(k % 256) + "\n";
  }
  auto r = open("back.csv", text);
  ASSERT_TRUE(r->isValid());
  // Each late line gets the previous row's time plus 0.0005 s, so stored times keep rising. The
  // counter advances by one throughout, so no rows are filled and row 300 is still sample 300.
  EXPECT_DOUBLE_EQ(r->data(300, 0), r->data(299, 0) + 0.0005);
  EXPECT_DOUBLE_EQ(r->data(301, 0), r->data(299, 0) + 0.0010);
  const auto w = r->warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("back.csv"), std::string::npos) << w[0];
  EXPECT_NE(w[0].find("line 302"), std::string::npos) << w[0];
  EXPECT_NE(w[0].find("300 lines"), std::string::npos) << w[0];
}

}  // namespace
}  // namespace nimbrel
