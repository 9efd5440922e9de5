/*
 * Checks OpenZEV as writer and reader of epoch vector files by writing real files into a folder
 * named after the running test and reading them back. A writer takes its header first, then rows,
 * and publishes on close; a reader takes the layout from the file, puts it into the shared
 * parameter dictionary and hands rows out in pieces sized by a buffer limit. Tests of spilling,
 * abandoning and moving look at which files stand in the folder. Tests of damaged input alter
 * bytes of a good file and compare the error and the rows still delivered. The fixture's
 * dictionary and INI serve both sides, so a change to either must come before the writer or reader
 * it is meant for.
 */
#include "recordings/OpenZEV.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>

#include <unistd.h>

#include "config/fakeFileOps.h"
#include "config/fileUtil.h"
#include "config/folderHold.h"
#include "config/iniParser.h"
#include "config/plantedPipe.h"
#include "config/textUtil.h"

namespace fs = std::filesystem;
using namespace nimbrel;

namespace {

// A small layout: C = 2 values per derived EEG channel, lenEOG 3, lenECG 2, two flags.
// With the montage "EEG_a,EMG_x" and one EMG range: HEAD lenData 8, varlength 1,
// flags at 9..10; CHU data 11..12, flags at 13..14; lenVector 15.
constexpr const char* kIni =
    "[epochVectors]\n"
    "columnsPerEEGFeature = 2\n"
    "lenEOG = 3\n"
    "lenECG = 2\n"
    "lenFlags = 2\n"
    "HEADvarThreshold = 400.0\n"
    "CHUvarThreshold = 1000.0\n";
// Columns of one row in the small layout: HEAD has 8 data + 1 variance + 2 flags = 11, CHU has 2
// data + 2 flags = 4. The other two constants are the last flag column of each node, so all three
// must change together with kIni or the montage.
constexpr long long kC = 15;
constexpr long long kHeadFlag2 = 10;
constexpr long long kChuFlag2 = 14;

// Takes two hex digits per byte, so "5a6f" gives the two bytes 0x5a and 0x6f. A single digit left
// over at the end is dropped by the loop condition.
std::string hexToBytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class OpenZEVTest : public ::testing::Test {
 protected:
  // The folder's name depends only on the test's name, so whatever an earlier run left there is
  // removed first; some tests count or list the files in it. The defaults must be on disk before
  // the parser is made. No test writes Nimbrel.ini itself, so the layout numbers come from the
  // defaults file.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("zev_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    writeFileAtomically(path("Nimbrel_defaults.ini"), kIni);
    ini_ = std::make_shared<const iniParser>(path("Nimbrel.ini"), dir_.string() + "/");
    dct_ = makeDict();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The version given here is what a writer puts into its file and what a reader expects to find.
  // The version test therefore writes with one dictionary and reads with dct_, which stays at 1.0.
  // The single EMG range is part of what makes the row 15 columns wide.
  std::shared_ptr<ParamDict> makeDict(double version = 1.0) const {
    auto d = std::make_shared<ParamDict>();
    d->set("zevVersion", version);
    d->set("saveTextEpochVector", 0LL);
    d->set("EMG_FreqRanges", std::vector<std::string>{"20-40"});
    d->set("EMG_usesEEGchs", 0LL);
    setSkip(*d, 0, 0);
    return d;
  }
  // Replaces the whole record, so both node counts are always set together. Call it before opening
  // the reader that should see them.
  static void setSkip(ParamDict& d, long long head, long long chu) {
    auto r = std::make_shared<Record>();
    r->fields["HEAD"] = head;
    r->fields["CHU"] = chu;
    d.set("nEpochsToSkip", RecordPtr(r));
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Each value tells its own place: row 2, column 3 is 203.125. The fraction 0.125 is exact in
  // binary, so tests can compare with EXPECT_EQ, and no value made here can be mistaken for the
  // flag mark 480.
  static std::vector<double> row(long long r, long long C = kC) {
    std::vector<double> v(static_cast<size_t>(C));
    for (long long c = 0; c < C; ++c) v[static_cast<size_t>(c)] = r * 100.0 + c + 0.125;
    return v;
  }

  // Writes `nRows` rows (times 0.1, 1.1, ...) with the small montage.
  void writeFile(const std::string& name, long long nRows, std::int64_t limit = OpenZEV::kBufferLimit,
                 std::shared_ptr<ParamDict> d = nullptr) {
    // Passing a small limit makes the writer spill to disk; passing d writes with other parameters
    // while dct_ stays as it is for the reader.
    OpenZEV w(path(name), d ? d : dct_, "w", false, ini_, limit);
    w.writeHeader(std::vector<std::string>{"EEG_a", "EMG_x"}, std::nullopt, std::string("V1"), "a,b");
    for (long long r = 0; r < nRows; ++r) w.saveData(0.1 + static_cast<double>(r), row(r));
    w.close();
  }

  // Opening also stores the file's layout in dct_, so a test that looks at evProps() sees what the
  // last opening left there. The limit bounds how many rows one readVectors() call returns, at
  // least one.
  std::unique_ptr<OpenZEV> reader(const std::string& name, bool closeIt = false,
                                  std::int64_t limit = OpenZEV::kBufferLimit) {
    return std::make_unique<OpenZEV>(path(name), dct_, "r", closeIt, ini_, limit);
  }

  fs::path dir_;
  std::shared_ptr<const iniParser> ini_;
  // Shared by the writers and readers of a test; this is how tests observe the layout a reader
  // restores.
  std::shared_ptr<ParamDict> dct_;
};

// Bytes of the golden file below up to and including the column count; generated once
// with Python's struct module ('<f', '<i', '<6i', '<2f').
constexpr const char* kGoldenHead =
    "5a6f727661742045706f636820566563746f722046696c650000803f0b0000004545475f612c454d475f78040000004e6f6e65"
    "02000000563108000000010000000200000002000000000000000200000003000000612c62020000000000003f0000104002"
    "0000000f000000";

// Pins the header byte for byte, so that a change in field order, width or byte order shows even
// if writer and reader change together and still agree with each other.
TEST_F(OpenZEVTest, GoldenHeaderAndFileSize) {
  {
    OpenZEV w(path("g.zev"), dct_, "w", false, ini_);
    w.writeHeader(std::string("EEG_a,EMG_x"), std::nullopt, std::string("V1"), "a,b");
    // The width follows from the montage and the INI, not from the feature names, of which there
    // are only two here.
    EXPECT_EQ(w.columns(), kC);
    w.saveData(0.5, row(0));
    w.saveData(2.25, row(1));
    w.close();
  }
  const std::string bytes = readFileText(path("g.zev"));
  const std::string head = hexToBytes(kGoldenHead);
  ASSERT_GE(bytes.size(), head.size());
  EXPECT_EQ(bytes.substr(0, head.size()), head);
  // 24 + 4 + (4 + L1) + (4 + L2) + (4 + L3) + 24 + (4 + L4) + 4 + 4R + 4 + 4 + 8RC
  const size_t L1 = 11, L2 = 4, L3 = 2, L4 = 3, R = 2;
  // With these lengths the header takes 108 bytes, of which 8 are the two 4-byte times, and the
  // matrix 8 * 2 * 15 = 240, which makes 348 in all.
  EXPECT_EQ(bytes.size(), 24 + 4 + (4 + L1) + (4 + L2) + (4 + L3) + 24 + (4 + L4) + 4 + 4 * R + 4 + 4 + 8 * R * kC);
  double first;
  // The matrix starts right after the column count, so these 8 bytes are row 0, column 0. The copy
  // avoids reading a double from an unaligned address.
  std::memcpy(&first, bytes.data() + head.size(), 8);  // little-endian host
  EXPECT_EQ(first, 0.125);
  // Nothing but the published file is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Nimbrel_defaults.ini", "g.zev"}));
}

TEST_F(OpenZEVTest, RoundTripTimesRowsTextsAndLayout) {
  writeFile("rt.zev", 4);
  // The writer has left its own layout in the shared dictionary; without this reset the checks
  // below could pass on that instead of on what the reader stored.
  dct_->setEvProps(EvProps{});  // the reader must put the file's layout back
  auto r = reader("rt.zev");
  ASSERT_FALSE(r->error()) << r->errorDetail();
  EXPECT_EQ(r->sMontage(), "EEG_a,EMG_x");
  EXPECT_EQ(r->heog(), "None");
  EXPECT_EQ(r->veog(), "V1");
  EXPECT_EQ(r->featureNames(), "a,b");
  EXPECT_EQ(r->nRows(), 4);
  EXPECT_EQ(r->nColumns(), kC);
  EXPECT_EQ(r->remainingRows(), 4);

  auto L = dct_->evProps();
  EXPECT_EQ(L->lenVector, kC);
  EXPECT_EQ(L->lenFlags, 2);
  // End columns are exclusive: the variance part is column 8 alone (8 to 9) and the flags are
  // columns 9 and 10 (9 to 11).
  const auto& h = L->node("HEAD");
  EXPECT_EQ(std::vector<long long>({h.lenData, h.varstart, h.varlength, h.varend, h.flagstart, h.flagend}),
            std::vector<long long>({8, 8, 1, 9, 9, 11}));
  EXPECT_DOUBLE_EQ(h.varThreshold, 400.0);
  // CHU's positions count from the start of the whole row: its two data columns follow HEAD's end
  // at 11, so everything after them starts at 13. It has no variance columns, hence varstart,
  // varend and flagstart coincide.
  const auto& c = L->node("CHU");
  EXPECT_EQ(std::vector<long long>({c.lenData, c.varstart, c.varlength, c.varend, c.flagstart, c.flagend, c.lenVector}),
            std::vector<long long>({2, 13, 0, 13, 13, 15, 15}));
  EXPECT_DOUBLE_EQ(c.varThreshold, 1000.0);

  auto [times, m] = r->readVectors(true);
  ASSERT_EQ(times.size(), 4u);
  ASSERT_EQ(m.rows(), 4);
  ASSERT_EQ(m.cols(), kC);
  for (long long i = 0; i < 4; ++i) {
    // Times are stored as 32-bit floats: 0.1 comes back as the float nearest to it.
    EXPECT_EQ(times[static_cast<size_t>(i)], static_cast<float>(0.1 + static_cast<double>(i)));
    for (long long j = 0; j < kC; ++j) EXPECT_EQ(m(i, j), row(i)[static_cast<size_t>(j)]);
  }
  // Shows that the time really went through 32 bits; a reader returning the double 0.1 would fail
  // here.
  EXPECT_NE(static_cast<double>(times[0]), 0.1);
  EXPECT_EQ(r->remainingRows(), 0);
  // Reading past the end is allowed and gives no rows, but the matrix keeps its column count.
  auto [t2, m2] = r->readVectors();
  EXPECT_TRUE(t2.empty());
  EXPECT_EQ(m2.rows(), 0);
  EXPECT_EQ(m2.cols(), kC);
  r->close();

  // The layout recomputed from the file's montage, or from another one.
  EXPECT_EQ(r->calcEV_Props()->lenVector, kC);
  EXPECT_EQ(dct_->evProps()->node("HEAD").varstart, 8);
  // Two EEG channels give three variance columns where one gave one. The result is stored in the
  // dictionary as well as returned, so this call replaces the layout of the file just read.
  EXPECT_EQ(r->calcEV_Props(std::vector<std::string>{"EEG_a", "EEG_b"})->node("HEAD").varlength, 3);
  EXPECT_EQ(dct_->evProps()->node("HEAD").varlength, 3);
}

// The buffer limit may only affect how the writer works, not what it writes, so files made with
// and without spilling must be equal in every byte.
TEST_F(OpenZEVTest, SpilledFileEqualsUnspilledAndLeavesNoSpillFile) {
  const long long rows = 50;
  writeFile("plain.zev", rows);
  // A stale spill file from an earlier run must not end up in the new file.
  writeFileAtomically(OpenZEV::spillFileName(path("spill.zev")), std::string(4096, 'x'));
  writeFileAtomically(OpenZEV::spillFileName(path("small.zev")), std::string(4096, 'x'));
  // The limit is 361 bytes and a row takes 120, so three rows (360) fit and the fourth goes over.
  // Fifty rows make twelve spills and leave two rows in memory for close() to add.
  writeFile("spill.zev", rows, 8 * kC * 3 + 1);  // spills every four rows
  writeFile("small.zev", rows);                  // never spills
  EXPECT_EQ(OpenZEV::spillFileName(path("spill.zev")), path("spill._temp.bin"));
  const std::string plain = readFileText(path("plain.zev"));
  EXPECT_EQ(readFileText(path("spill.zev")), plain);
  EXPECT_EQ(readFileText(path("small.zev")), plain);
  EXPECT_FALSE(fs::exists(path("spill._temp.bin")));
  EXPECT_FALSE(fs::exists(path("small._temp.bin")));
}

// Names the writer's own files may meanwhile stand for something else (a folder beside
// shared recordings): at the copy of the spill file into the epoch vector file, and at
// the end of a run that is abandoned, each name is swapped for a link to another file.
// The writer uses the files it made, through their descriptors: the published file is
// that of a run alone, the link's target stays as it was, and what is removed is only
// what the writer made.
TEST_F(OpenZEVTest, ItsOwnFilesAreUsedThroughTheirDescriptorsWhateverTheirNamesStandFor) {
  const long long rows = 50;
  writeFile("plain.zev", rows);
  const std::string plain = readFileText(path("plain.zev"));
  const std::string other = path("other.txt");
  writeFileAtomically(other, "another file\n");
  // Keeps the real file under another name, so its descriptor still leads to the same data, and
  // puts a link to the other file where it stood. Anything that opens, writes or deletes by name
  // from then on would hit the link.
  auto swapForLink = [&](const std::string& name) {
    fs::rename(name, name + ".moved");
    fs::create_symlink(other, name);
  };
  struct SwapAtCopy : nimbrel::testing::FakeFileOps {
    std::function<void(const std::string&)> swap;
    int swaps = 0;
    // Runs at the last moment before the spill file is copied. The name is swapped first and the
    // real copy follows with the same descriptors, so it gives the right bytes only if the writer
    // does not go back to the name.
    std::error_code copyData(int from, int to) override {
      char name[4096];
      // On Linux this link gives the path behind an open descriptor, so the test need not know
      // which name the writer chose. readlink adds no terminating zero, hence the length is passed
      // on when the string is made.
      const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(from)).c_str(), name, sizeof name - 1);
      if (n > 0) {
        swap(std::string(name, static_cast<size_t>(n)));
        ++swaps;
      }
      return FakeFileOps::copyData(from, to);
    }
  };
  {
    SwapAtCopy ops;
    ops.swap = swapForLink;
    writeFile("spill.zev", rows, 8 * kC * 3 + 1);
    // Guards against a test that passes for nothing: if the copy no longer went through copyData,
    // no name would be swapped and the comparisons below would prove little.
    EXPECT_EQ(ops.swaps, 1);
  }
  EXPECT_EQ(readFileText(path("spill.zev")), plain);
  EXPECT_EQ(readFileText(other), "another file\n");

  // A limit of one row makes the second row spill, so the spill file exists by the time the run is
  // abandoned.
  OpenZEV w(path("gone.zev"), dct_, "w", false, ini_, 8 * kC);
  w.writeHeader(std::string("EEG_a,EMG_x"), std::nullopt, std::nullopt, "a,b");
  for (long long r = 0; r < 3; ++r) w.saveData(static_cast<double>(r), row(r));
  ASSERT_TRUE(fs::exists(path("gone._temp.bin")));
  swapForLink(path("gone._temp.bin"));
  w.abandon();
  EXPECT_TRUE(fs::is_symlink(path("gone._temp.bin"))) << "what the writer did not make stays";
  EXPECT_EQ(readFileText(other), "another file\n");
}

// Opening a pipe for reading normally blocks until someone opens it for writing, so the reader has
// to refuse it without such a wait. The second half checks that a reader given a descriptor relies
// on it and uses the name only as a label.
TEST_F(OpenZEVTest, APipeAtItsNameIsRefusedWithoutWaitingAndAnOpenedFileIsReadWhateverItsNameHoldsBy) {
  const std::string pipe = path("zev_planted.bin");
  ASSERT_TRUE(nimbrel::testing::plantPipe(pipe));
  std::string failure;
  EXPECT_TRUE(nimbrel::testing::endsWithoutWaiting(
      [&] {
        try {
          reader("zev_planted.bin");
        } catch (const std::system_error& e) {
          failure = e.what();
        }
      },
      pipe));
  EXPECT_NE(failure.find(inQuotes(pipe)), std::string::npos) << failure;
  EXPECT_NE(failure.find("not a regular file"), std::string::npos) << failure;

  // A file opened (by the rule) and checked is the one read, whatever stands under its
  // name by then.
  writeFile("zev_checked.bin", 3);
  writeFile("zev_other.bin", 5);
  FileDescriptor opened;
  ASSERT_FALSE(openInputByRule(path("zev_checked.bin"), opened));
  // The rename puts the five-row file under the checked name, while the descriptor still refers to
  // the three-row file that was opened.
  fs::rename(path("zev_other.bin"), path("zev_checked.bin"));
  // The second pass uses the same descriptor again, so a reader must neither close the caller's
  // descriptor nor depend on the position where an earlier reader stopped.
  for (int twice = 0; twice < 2; ++twice) {
    OpenZEV f(opened, path("zev_checked.bin"), dct_, false, ini_);
    EXPECT_FALSE(f.error()) << f.errorDetail();
    EXPECT_EQ(f.nRows(), 3);
    EXPECT_EQ(f.filename(), path("zev_checked.bin"));
  }
  EXPECT_EQ(reader("zev_checked.bin")->nRows(), 5);
}

// With room for one row, the first stays in memory and the second causes the spill file to appear.
TEST_F(OpenZEVTest, SpillFileExistsOnlyWhileWriting) {
  OpenZEV w(path("temp.zev"), dct_, "w", false, ini_, 8 * kC);
  w.writeHeader(std::string("EEG_a,EMG_x"), std::nullopt, std::nullopt, "a,b");
  w.saveData(0, row(0));
  EXPECT_FALSE(fs::exists(path("temp._temp.bin")));
  w.saveData(1, row(1));
  EXPECT_TRUE(fs::exists(path("temp._temp.bin")));
  EXPECT_FALSE(fs::exists(path("temp.zev")));  // not published before close
  w.close();
  EXPECT_FALSE(fs::exists(path("temp._temp.bin")));
  EXPECT_TRUE(fs::exists(path("temp.zev")));
}

TEST_F(OpenZEVTest, AbandonPublishesNothingAndRemovesItsFiles) {
  dct_->set("saveTextEpochVector", 1LL);
  writeFileAtomically(path("temp.zev"), "old");  // an abandoned run leaves an older file alone
  // The first pass abandons explicitly, the second just lets the writer go out of scope without
  // close(). Both must leave the folder the same; a writer that is destroyed unclosed must not
  // publish a partial file.
  for (int viaDestructor = 0; viaDestructor < 2; ++viaDestructor) {
    {
      OpenZEV w(path("temp.zev"), dct_, "w", false, ini_, 8 * kC);
      w.writeHeader(std::string("EEG_a,EMG_x"), std::nullopt, std::nullopt, "a,b");
      for (int r = 0; r < 3; ++r) w.saveData(r, row(r));
      EXPECT_TRUE(fs::exists(path("temp._temp.bin")));
      if (!viaDestructor) {
        w.abandon();
        // A second abandon() is harmless, and close() after it publishes nothing, so cleanup code
        // may call them without tracking the state. Adding a row, however, is an error.
        w.abandon();
        EXPECT_THROW(w.saveData(9, row(9)), std::logic_error);
        w.close();  // does nothing after abandon
      }
    }
    EXPECT_EQ(readFileText(path("temp.zev")), "old");
    EXPECT_FALSE(fs::exists(path("temp.csv")));
    EXPECT_FALSE(fs::exists(path("temp._temp.bin")));
    // Counting everything also catches leftovers under names the checks above do not mention.
    long long files = std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
    EXPECT_EQ(files, 2);  // the INI and the old file
  }
}

TEST_F(OpenZEVTest, TextTwinIsWrittenAndMovesWithItsFile) {
  dct_->set("saveTextEpochVector", 1LL);
  {
    OpenZEV w(path("temp.zev"), dct_, "w", false, ini_);
    w.writeHeader(std::string("EEG_a,EMG_x"), std::nullopt, std::nullopt, "a,b");
    // The values cover rounding to six decimals, a three-digit exponent and a value that is not a
    // number.
    std::vector<double> v(kC, 0.0);
    v[0] = 1.5;
    v[1] = -0.000123456789;
    v[2] = 1e100;
    v[3] = std::nan("");
    w.saveData(0.0, v);
    // The text row is the time followed by all 15 values: 3.5, then 1, then fourteen zeros.
    std::string text = "3.5,1";
    for (long long c = 1; c < kC; ++c) text += ",0";
    w.saveDataFromCSV(text);
    w.close();
    EXPECT_EQ(w.rowsWritten(), 2);
    EXPECT_TRUE(fs::exists(path("temp.csv")));
    // Moving comes after close(), once the file has its final content. The twin's new name
    // replaces only the last extension, so zev_rec.1.bin goes with zev_rec.1.csv.
    w.moveTo(path("zev_rec.1.bin"));
  }
  EXPECT_FALSE(fs::exists(path("temp.zev")));
  EXPECT_FALSE(fs::exists(path("temp.csv")));
  ASSERT_TRUE(fs::exists(path("zev_rec.1.bin")));
  std::string expected = "1.500000e+00,-1.234568e-04,1.000000e+100,nan";
  for (long long c = 4; c < kC; ++c) expected += ",0.000000e+00";
  // The row added from text gets no twin line.
  EXPECT_EQ(readFileText(path("zev_rec.1.csv")), expected + "\n");
  auto r = reader("zev_rec.1.bin");
  ASSERT_FALSE(r->error());
  auto [t, m] = r->readVectors(true);
  ASSERT_EQ(m.rows(), 2);
  EXPECT_EQ(t[1], 3.5f);
  EXPECT_EQ(m(1, 0), 1.0);
}

// Misuse and bad rows are reported by exceptions, unlike damaged files, which the reader reports
// through error(). Calls out of order give logic_error, wrong arguments invalid_argument, and
// paths that cannot be opened system_error.
TEST_F(OpenZEVTest, WriterRefusesBadRowsAndModes) {
  EXPECT_THROW(OpenZEV(path("x.zev"), dct_, "a", false, ini_), std::invalid_argument);
  EXPECT_THROW(OpenZEV(path("missing/folder/x.zev"), dct_, "w", false, ini_), std::system_error);
  EXPECT_THROW(OpenZEV(path("absent.zev"), dct_, "r", false, ini_), std::system_error);
  OpenZEV w(path("x.zev"), dct_, "w", false, ini_);
  EXPECT_THROW(w.saveData(0, row(0)), std::logic_error);  // no header yet
  w.writeHeader(std::string("EEG_a,EMG_x"), std::string(""), std::string(""), "a,b");
  EXPECT_THROW(w.saveData(0, row(0, kC - 1)), std::invalid_argument);
  EXPECT_THROW(w.saveDataFromCSV("1,2,3"), std::invalid_argument);
  // One comma after the 1 and fourteen after the x make 16 fields, the right number, so this row
  // is refused for its content and not for its length.
  EXPECT_THROW(w.saveDataFromCSV("1,x" + std::string(kC - 1, ',')), std::invalid_argument);
  // A refused row does not spoil the writer: it can still be closed and the file reads back
  // without error.
  w.close();
  auto r = reader("x.zev");
  EXPECT_FALSE(r->error());
  EXPECT_EQ(r->heog(), "None");  // an empty formula is stored like an absent one
  EXPECT_EQ(r->veog(), "None");
}

TEST_F(OpenZEVTest, ColumnCountFromFeatureNamesWhenAsked) {
  OpenZEV w(path("n.zev"), dct_, "w", false, ini_);
  // The final 0 asks for the width to be taken from the names, giving 3 for "a,b,c" where this
  // montage's layout would give 15.
  w.writeHeader(std::string("EEG_a,EMG_x"), std::nullopt, std::nullopt, "a,b,c", 0);
  EXPECT_EQ(w.columns(), 3);
  w.abandon();
}

// A recording without a single epoch still makes a valid file, and the reader must keep the width
// although there is no row to take it from.
TEST_F(OpenZEVTest, ZeroRows) {
  writeFile("empty.zev", 0);
  auto r = reader("empty.zev");
  EXPECT_FALSE(r->error()) << r->errorDetail();
  EXPECT_EQ(r->nRows(), 0);
  EXPECT_EQ(r->nColumns(), kC);
  EXPECT_EQ(r->remainingRows(), 0);
  auto [t, m] = r->readVectors();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(m.rows(), 0);
  EXPECT_EQ(m.cols(), kC);
}

TEST_F(OpenZEVTest, HeaderOnlyOpening) {
  writeFile("h.zev", 3);
  dct_->setEvProps(EvProps{});
  // With closeIt set, the reader takes the texts and the layout but offers no times and no rows;
  // closing it once more is harmless.
  auto r = reader("h.zev", true);
  EXPECT_FALSE(r->error());
  EXPECT_EQ(r->sMontage(), "EEG_a,EMG_x");
  EXPECT_EQ(r->featureNames(), "a,b");
  EXPECT_EQ(dct_->evProps()->lenVector, kC);
  EXPECT_TRUE(r->timestamps().empty());
  EXPECT_EQ(r->remainingRows(), 0);
  EXPECT_EQ(r->readVectors().second.rows(), 0);
  r->close();
  // A header-only opening does no size test: a file cut after its header passes.
  std::string bytes = readFileText(path("h.zev"));
  // 88 is where the time count starts: 24 + 4 + 15 + 8 + 6 + 24 + 7. The header-only opening ends
  // before it, while the full opening needs that count and fails.
  writeFileAtomically(path("cut.zev"), bytes.substr(0, 88));  // header only
  EXPECT_FALSE(reader("cut.zev", true)->error());
  EXPECT_EQ(reader("cut.zev")->error(), ZevError::plain());
}

TEST_F(OpenZEVTest, VersionAndBannerChecks) {
  const std::string kNotZev = " is not an epoch vector file; preprocess it first with nimbrel-preprocess";
  // Versions 0.000005 away from the expected one pass and those 0.00002 away fail; NaN, for which
  // every ordered comparison is false, must fail too. When banner and version are both wrong, the
  // error code is that of the version, but the words still say it is another kind of file. Text
  // shorter than the 28 bytes of banner and version gives the bad file type instead.
  struct Case {
    double fileVersion;
    bool badBanner;
    size_t keepBytes;  // 0: whole file
    ZevError expected;
    std::string detail = {};  // in the words, after the quoted file name
    const char* text = nullptr;  // the file's bytes in place of an epoch vector file
  } cases[] = {
      {1.0, false, 0, ZevError::none()},
      {1.000005, false, 0, ZevError::none()},
      {0.999995, false, 0, ZevError::none()},
      {1.00002, false, 0, ZevError::message(kZevWrongVersion), ": wrong version (version 1.00002"},
      {0.99998, false, 0, ZevError::message(kZevWrongVersion)},
      {std::nan(""), false, 0, ZevError::message(kZevWrongVersion)},
      // Without the banner it is another kind of file, whatever its version bytes say.
      {1.0, true, 0, ZevError::message(kZevBadFileType), kNotZev},
      {1.00002, true, 0, ZevError::message(kZevWrongVersion), kNotZev},
      {1.0, false, 0, ZevError::message(kZevWrongVersion), kNotZev, "Time,EEG_Fz,EEG_Cz\n0.000,1.5,2.5\n0.004,1.6,2.4\n"},
      {1.0, false, 0, ZevError::message(kZevBadFileType), kNotZev, "Time,EEG_Fz\n"},
      // A start of the banner is an epoch vector file cut short.
      {1.0, false, 27, ZevError::message(kZevBadFileType), ": bad file type (shorter than its banner and version)"},
      {1.0, false, 3, ZevError::message(kZevBadFileType), ": bad file type (shorter than its banner and version)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fileVersion << " banner " << c.badBanner << " keep " << c.keepBytes << " "
                                    << (c.text ? c.text : ""));
    // Writes a fresh file for every case, since the case before left its altered bytes under the
    // same name.
    writeFile("v.zev", 2, OpenZEV::kBufferLimit, makeDict(c.fileVersion));
    std::string bytes = c.text ? std::string(c.text) : readFileText(path("v.zev"));
    if (c.badBanner) bytes[0] = 'z';
    if (c.keepBytes) bytes.resize(c.keepBytes);
    writeFileAtomically(path("v.zev"), bytes);
    auto r = reader("v.zev");
    EXPECT_EQ(r->error(), c.expected) << r->errorDetail();
    if (!c.detail.empty()) {
      EXPECT_NE(r->errorDetail().find("\"" + path("v.zev") + "\"" + c.detail), std::string::npos) << r->errorDetail();
    }
    if (c.expected) {
      EXPECT_FALSE(r->sMontage());
      EXPECT_FALSE(r->heog());
      EXPECT_FALSE(r->veog());
      EXPECT_EQ(r->remainingRows(), 0);
      EXPECT_NE(r->errorDetail().find(path("v.zev")), std::string::npos);
    }
    // The separate header check must reach the same verdict as the reader for every case.
    const auto head = checkZEVfile(path("v.zev"), 1.0);
    EXPECT_EQ(head.error, c.expected);
    if (!c.expected) {
      EXPECT_EQ(head.montage, "EEG_a,EMG_x");
      EXPECT_EQ(head.veog, "V1");
      // Banner, version, montage, HEOG and VEOG with their length fields: 57 bytes, so this check
      // stops before the layout numbers.
      EXPECT_EQ(head.bytesRead, 24 + 4 + 15 + 8 + 6);
    } else {
      // The count stays 28 even for the file cut to 3 bytes: it stands for the banner and version
      // asked for, not for what the file held.
      EXPECT_EQ(head.bytesRead, 28);
      EXPECT_FALSE(head.montage);
    }
  }
}

// A wrong size is an error that still lets the caller read. Extra bytes are ignored and a row cut
// short is dropped: the matrix takes 360 bytes, so one byte less leaves two whole rows, and 121
// less leaves one.
TEST_F(OpenZEVTest, WrongSizeGivesWholeRowsAndEnds) {
  writeFile("s.zev", 3);
  const std::string good = readFileText(path("s.zev"));
  struct Case {
    long long delta;
    long long rowsBack;
  } cases[] = {{+1, 3}, {+8 * kC, 3}, {-1, 2}, {-8 * kC, 2}, {-8 * kC - 1, 1}, {-3 * 8 * kC, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delta);
    std::string bytes = good;
    if (c.delta > 0) bytes += std::string(static_cast<size_t>(c.delta), '\0');
    else bytes.resize(bytes.size() - static_cast<size_t>(-c.delta));
    writeFileAtomically(path("bad.zev"), bytes);
    for (bool all : {false, true}) {
      auto r = reader("bad.zev", false, 8 * kC);  // one row per piece unless all
      EXPECT_EQ(r->error(), ZevError::message(kZevBadSize));
      // At first the count is the header's, whatever the file really holds; it has to fall to 0
      // once the data run out, or a caller looping on it would never end. The guard below turns
      // such a hang into a failure.
      EXPECT_EQ(r->remainingRows(), 3);
      long long got = 0;
      for (int guard = 0; r->remainingRows() > 0 && guard < 10; ++guard) {
        auto [t, m] = r->readVectors(all);
        EXPECT_EQ(static_cast<long long>(t.size()), m.rows());
        for (long long i = 0; i < m.rows(); ++i) EXPECT_EQ(m(i, 0), row(got + i)[0]);
        got += m.rows();
      }
      EXPECT_EQ(r->remainingRows(), 0);
      EXPECT_EQ(got, c.rowsBack);
      EXPECT_EQ(r->error(), ZevError::message(kZevBadSize));
    }
  }
}

// The first rows of a recording get 480 in the second flag column of a node, as many as
// nEpochsToSkip says for that node. The count runs over the whole file, not per piece: with 7
// rows, a skip of 5 and two rows per piece, the marks end after the first row of the third piece.
// A negative count marks nothing, and one beyond the last row marks them all.
TEST_F(OpenZEVTest, SkipMarksPerNodeAcrossPieces) {
  struct Case {
    long long rows, skipHead, skipChu;
    std::int64_t limit;
  } cases[] = {
      {5, 2, 0, OpenZEV::kBufferLimit}, {1, 2, 0, OpenZEV::kBufferLimit}, {5, 2, 0, 8 * kC},
      {7, 5, 1, 8 * kC * 2},            {4, 0, 3, 8 * kC * 3},            {3, -1, 9, 8 * kC - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, skip " << c.skipHead << "/" << c.skipChu << ", limit "
                                    << c.limit);
    writeFile("k.zev", c.rows);
    setSkip(*dct_, c.skipHead, c.skipChu);
    auto r = reader("k.zev", false, c.limit);
    // The limit of 119 bytes is less than one row and would divide to 0; a piece then still holds
    // one row, otherwise reading would never advance.
    const long long perPiece = std::max<long long>(1, c.limit / (8 * kC));
    long long at = 0;
    while (r->remainingRows() > 0) {
      auto [t, m] = r->readVectors();
      // Fatal on purpose: a piece without rows would keep this loop running forever.
      ASSERT_GT(m.rows(), 0);
      EXPECT_LE(m.rows(), perPiece);
      for (long long i = 0; i < m.rows(); ++i, ++at) {
        for (long long j = 0; j < kC; ++j) {
          double want = row(at)[static_cast<size_t>(j)];
          if (j == kHeadFlag2 && at < c.skipHead) want = 480.0;
          if (j == kChuFlag2 && at < c.skipChu) want = 480.0;
          EXPECT_EQ(m(i, j), want) << "row " << at << " column " << j;
        }
      }
    }
    EXPECT_EQ(at, c.rows);
  }
}

TEST_F(OpenZEVTest, PieceHoldsAtMostTheBufferLimit) {
  // With 1,000 columns a piece of the default limit holds 1,250 rows.
  writeFileAtomically(path("Nimbrel_defaults.ini"),
                      "[epochVectors]\ncolumnsPerEEGFeature = 1\nlenEOG = 985\nlenECG = 8\nlenFlags = 2\n"
                      "HEADvarThreshold = 1\nCHUvarThreshold = 1\n");
  // The parser made in SetUp belongs to the small layout, so a new one is needed after the
  // defaults are rewritten, before writer and reader are made.
  ini_ = std::make_shared<const iniParser>(path("Nimbrel.ini"), dir_.string() + "/");
  OpenZEV w(path("wide.zev"), dct_, "w", false, ini_);
  w.writeHeader(std::string("EEG_a"), std::nullopt, std::nullopt, "x");
  // HEAD has 985 + 8 + 1 data columns, 1 variance and 2 flags, CHU 1 data column and 2 flags. A
  // row is thus 8,000 bytes, and 1,250 of them make 10,000,000; the other 50 of the 1,300 rows
  // come in the second piece.
  ASSERT_EQ(w.columns(), 1000);
  std::vector<double> v(1000, 1.0);
  for (int i = 0; i < 1300; ++i) w.saveData(i, v);
  w.close();
  auto r = reader("wide.zev");
  ASSERT_FALSE(r->error());
  EXPECT_EQ(r->readVectors().second.rows(), 1250);
  EXPECT_EQ(r->readVectors().second.rows(), 50);
  EXPECT_EQ(r->remainingRows(), 0);
}

// Patches one little-endian int32 of a good file and checks the reader's verdict.
TEST_F(OpenZEVTest, DamagedSizesAreRefusedBeforeAllocation) {
  // Sizes in a file decide how much is read and allocated, so each is tested with values that are
  // negative, too large or at odds with the others. The six layout numbers are 4 bytes each:
  // offset 65 is the third and 77 the sixth. A wrong time count also moves all that follows: with
  // 3 instead of 2, the row count is looked for at 104, where the column count 15 stands.
  writeFile("d.zev", 2);
  const std::string good = readFileText(path("d.zev"));
  // Offsets in the golden layout: montage length 28, HEOG length 43, VEOG length 51,
  // layout numbers 57..80, feature names length 81, T 88, R 100, C 104.
  struct Case {
    const char* what;
    size_t offset;
    std::int32_t value;
    ZevError expected;
  } cases[] = {
      {"negative montage length", 28, -1, ZevError::message(kZevBadSize)},
      {"montage beyond the file", 28, 0x7fffffff, ZevError::message(kZevBadSize)},
      {"VEOG beyond the file", 51, 100000, ZevError::message(kZevBadSize)},
      {"negative lenData", 57, -5, ZevError::message(kZevBadSize)},
      {"one head flag", 65, 1, ZevError::message(kZevBadSize)},
      {"no second-node flags", 77, 0, ZevError::message(kZevBadSize)},
      {"feature names beyond the file", 81, 1 << 30, ZevError::message(kZevBadSize)},
      {"time count beyond the file", 88, 0x7fffffff, ZevError::plain()},
      {"negative time count", 88, -2, ZevError::plain()},
      {"more times than rows", 88, 3, ZevError::message(kZevBadSize)},
      {"fewer times than rows", 88, 1, ZevError::message(kZevBadSize)},
      {"huge row count", 100, 0x7fffffff, ZevError::message(kZevBadSize)},
      {"negative row count", 100, -1, ZevError::plain()},
      {"column count off the layout", 104, 14, ZevError::message(kZevBadSize)},
      {"huge column count", 104, 0x7fffffff, ZevError::message(kZevBadSize)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    ASSERT_LE(c.offset + 4, bytes.size());
    // Writes the lowest byte first, so 14 becomes 0e 00 00 00. The value is made unsigned before
    // shifting, so that negative ones such as -2 give their plain bit pattern, fe ff ff ff.
    for (int i = 0; i < 4; ++i)
      bytes[c.offset + static_cast<size_t>(i)] =
          static_cast<char>((static_cast<std::uint32_t>(c.value) >> (8 * i)) & 0xFF);
    writeFileAtomically(path("bad.zev"), bytes);
    auto r = reader("bad.zev");
    EXPECT_EQ(r->error(), c.expected) << r->errorDetail();
    EXPECT_FALSE(r->errorDetail().empty());
    long long total = 0;
    // A caller may go on reading in spite of the error; that must come to an end and never give
    // more than the two rows the file really has.
    for (int guard = 0; r->remainingRows() > 0 && guard < 5; ++guard) total += r->readVectors().second.rows();
    EXPECT_EQ(r->remainingRows(), 0);
    EXPECT_LE(total, 2);
    // The header check looks at the same damaged lengths on its own path and must report trouble
    // in its result, not by throwing.
    EXPECT_NO_THROW(checkZEVfile(path("bad.zev"), 1.0));
  }
}

}  // namespace
