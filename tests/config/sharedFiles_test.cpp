/*
 * Checks the readers and writers of shared data files: binary arrays, epoch vector heads,
 * classification tables, model montages and the real-time diagnostic log. Most tests write exact
 * bytes into a temporary folder, call the reader and compare the result or the error, so they fix
 * the file formats as well as the functions. A table of readers is then run against a planted pipe
 * and against symbolic links made by another user. The tests with two users need root; their
 * checks run in a forked child, which reports to the parent through its exit status.
 */
#include "config/sharedFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "config/bytes.h"
#include "config/fileUtil.h"
#include "config/otherUser.h"
#include "config/plantedPipe.h"
#include "config/testFolder.h"
#include "config/textUtil.h"

using namespace nimbrel;
using nimbrel::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

// Turns two hex digits at a time into one byte, so "0140" gives the bytes 0x01 and 0x40. An odd
// last digit is dropped, and std::stoi throws on a pair that does not start with a number.
std::string hexToBytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The four bytes of v, lowest first, whatever the host's byte order. The cast to unsigned makes
// negative values well defined: -1 gives FF FF FF FF, and 0x10000 gives 00 00 01 00.
std::string le32(std::int32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xFF));
  return s;
}

// ---- binary array files ---------------------------------------------------------------------

TEST(BinArray, GoldenBytesAndRoundTrips) {
  TempFolder t;
  // 1 x 1 holding 2.5: two int32 ones, then the double (bytes from Python's struct.pack('<2id')).
  writeBinArray(t.file("one.bin"), Eigen::MatrixXd::Constant(1, 1, 2.5));
  EXPECT_EQ(readFileText(t.file("one.bin")), hexToBytes("01000000010000000000000000000440"));

  Eigen::VectorXd v(5);
  v << 1, -2, 3.25, 1e-300, -0.0;
  writeBinVector(t.file("vec.bin"), v);
  // Two int32 sizes and five doubles: 8 + 5 x 8 = 48 bytes. The vector comes back as a single row,
  // hence the transpose in the comparison below.
  EXPECT_EQ(fs::file_size(t.file("vec.bin")), 48u);
  Eigen::MatrixXd back = readBinArray(t.file("vec.bin"));
  ASSERT_EQ(back.rows(), 1);
  ASSERT_EQ(back.cols(), 5);
  EXPECT_EQ(back, v.transpose());
  // -0.0 == 0.0 holds, so the matrix comparison above cannot tell whether the sign survived.
  EXPECT_TRUE(std::signbit(back(0, 4)));

  Eigen::MatrixXd m(3, 2);
  m << 1, 2, 3, 4, 5, std::nan("");
  writeBinArray(t.file("m.bin"), m);
  // Row by row: the second value on disk is m(0, 1).
  const std::string bytes = readFileText(t.file("m.bin"));
  double second;
  // Offset 16 skips the 8-byte shape and m(0, 0). Eigen stores this matrix by columns, so a plain
  // dump of its memory would put m(1, 0) = 3 here instead of 2.
  std::memcpy(&second, bytes.data() + 16, 8);
  EXPECT_EQ(second, 2.0);
  Eigen::MatrixXd mb = readBinArray(t.file("m.bin"));
  // A NaN never equals itself, so the row that holds it is left out of the comparison and checked
  // value by value.
  EXPECT_EQ(mb.topRows(2), m.topRows(2));
  EXPECT_EQ(mb(2, 0), 5.0);
  EXPECT_TRUE(std::isnan(mb(2, 1)));

  writeBinArray(t.file("empty.bin"), Eigen::MatrixXd(0, 4));
  EXPECT_EQ(readBinArray(t.file("empty.bin")).cols(), 4);
  // An empty shape with a huge side is read and written at once, not row by empty row.
  writeFileAtomically(t.file("tall.bin"), le32(0x7fffffff) + le32(0));
  const Eigen::MatrixXd tall = readBinArray(t.file("tall.bin"));
  EXPECT_EQ(tall.rows(), 0x7fffffff);
  writeBinArray(t.file("tall.bin"), tall);
  EXPECT_EQ(readFileText(t.file("tall.bin")), le32(0x7fffffff) + le32(0));

  // Replacing a file leaves no temporary beside it.
  writeBinArray(t.file("one.bin"), m);
  long long n = std::distance(fs::directory_iterator(t.dir()), fs::directory_iterator());
  // The five names written above: one, vec, m, empty and tall. A leftover temporary would make it
  // six.
  EXPECT_EQ(n, 5);
}

TEST(BinArray, BadFilesRaiseNamingTheFile) {
  TempFolder t;
  // A sound 48-byte file that the length cases cut or extend: 40 bytes leave four of the five
  // values, and 47 break the last one. The shape cases aim at the size arithmetic: -1 x -5 gives
  // 5, which matches the 40 data bytes unless signs are checked first, and 0x10000 x 0x10000 is
  // 2^32, which becomes 0 in 32 bits.
  const std::string oneByFive = le32(1) + le32(5) + std::string(40, '\0');
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"seven bytes", std::string(7, '\0')},
      {"one byte too many", oneByFive + "x"},
      {"one value short", oneByFive.substr(0, 40)},
      {"one byte short", oneByFive.substr(0, 47)},
      {"negative rows", le32(-1) + le32(5) + std::string(40, '\0')},
      {"negative columns", le32(1) + le32(-5) + std::string(40, '\0')},
      {"both negative", le32(-1) + le32(-5) + std::string(40, '\0')},
      {"huge shape", le32(0x7fffffff) + le32(0x7fffffff) + std::string(16, '\0')},
      {"shape product wraps", le32(0x10000) + le32(0x10000) + std::string(16, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string f = t.write("bad.bin", c.bytes);
    try {
      readBinArray(f);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      // The message must contain the path, so that a user with many files can tell which one is
      // damaged.
      EXPECT_NE(std::string(e.what()).find(f), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(readBinArray(t.file("absent.bin")), std::system_error);
  EXPECT_THROW(writeBinArray(t.file("no/such/folder/x.bin"), Eigen::MatrixXd(1, 1)), std::runtime_error);
}

// ---- epoch vector file head ----------------------------------------------------------------

std::string zevHead(const std::string& banner, float version, const std::vector<std::string>& texts) {
  // Builds a head as banner, version, then each text behind its int32 length. The banner is
  // neither padded nor cut, so a short one shifts the version and what follows to earlier offsets.
  std::string s = banner;
  std::uint32_t bits;
  // Copies the float's bit pattern, not its value, so that le32 can write it: a conversion would
  // turn 2.5 into 2.
  std::memcpy(&bits, &version, 4);
  s += le32(static_cast<std::int32_t>(bits));
  for (const auto& x : texts) s += le32(static_cast<std::int32_t>(x.size())) + x;
  return s;
}

TEST(CheckZevFile, HeadTests) {
  TempFolder t;
  const std::string banner = kZevBanner;
  // The 24 bytes after the last text stand beyond the head, and bytesRead must not count them.
  const std::string good = zevHead(banner, 2.5f, {"EEG_a,EEG_b", "H", "None"}) + std::string(24, '\0');
  const struct {
    const char* what;
    std::string bytes;
    ZevError error;
    // How far the reader is expected to have got. The banner (24) and version (4) make 28, and a
    // text adds 4 plus its length: "EEG_a,EEG_b" adds 15. On a bad length the count stops just
    // after that length: 28 + 5 + 4 = 37 for the negative one. A file shorter than 28 bytes still
    // reports 28.
    long long bytesRead;
  } cases[] = {
      {"good head", good, ZevError::none(), 28 + 15 + 5 + 8},
      {"version 0.000005 off", zevHead(banner, 2.500005f, {"a", "b", "c"}), ZevError::none(), 28 + 15},
      {"version 0.00002 off", zevHead(banner, 2.50002f, {"a", "b", "c"}), ZevError::message(kZevWrongVersion), 28},
      {"bad banner", zevHead("Zorvat Epoch Vector Filx", 2.5f, {"a", "b", "c"}), ZevError::message(kZevBadFileType), 28},
      {"bad banner and version", zevHead("x", 1.0f, {}) + std::string(40, 'y'), ZevError::message(kZevWrongVersion), 28},
      {"shorter than banner and version", banner + "ab", ZevError::message(kZevBadFileType), 28},
      {"montage longer than the file", zevHead(banner, 2.5f, {}) + le32(1000) + "abc",
       ZevError::message(kZevBadSize), 32},
      {"negative formula length", zevHead(banner, 2.5f, {"a"}) + le32(-4) + "None",
       ZevError::message(kZevBadSize), 37},
      {"ends before the last length", zevHead(banner, 2.5f, {"a", "b"}), ZevError::message(kZevBadSize), 38},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The version is compared with a tolerance: 0.000005 off passes and 0.00002 off fails. When
    // banner and version are both wrong, the version error is the one reported.
    const auto r = checkZEVfile(t.write("z.bin", c.bytes), 2.5);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.bytesRead, c.bytesRead);
    EXPECT_EQ(r.montage.has_value(), !c.error);
    if (!c.error && std::string(c.what) == "good head") {
      EXPECT_EQ(r.montage, "EEG_a,EEG_b");
      EXPECT_EQ(r.heog, "H");
      EXPECT_EQ(r.veog, "None");
    }
  }
  EXPECT_THROW(checkZEVfile(t.file("absent.bin"), 1.0), std::system_error);
}

// ---- classification output files -----------------------------------------------------------

TEST(ClassificationOutput, ColumnsModelsAndDamagedRows) {
  TempFolder t;
  const std::string f = t.write(
      "classifications_rec.csv",
      "  Time Stamp,HEADonly my model MVNPDF,HEADonly my model Linearized,HEADCHU m2 MVNPDF,two words,Other,"
      "HEADonly my model MVNPDF,QualityOfData \r\n"
      "0.0,0.25,0.5,nan,x,y,9,1.0\r\n"
      " 2.0 , -888888 ,0.75, 1e3 ,,,9,0.5\n"
      "4.0,0.1\n"  // short row
      "\n"         // blank line
      "6.0,1,2,3,,,9,0\n");
  const auto r = readClassificationOutput(f);
  EXPECT_EQ(r.nRows, 3);
  // The short row and the blank line are skipped and counted; neither stops the reading nor leaves
  // a gap in the columns.
  EXPECT_EQ(r.skippedRows, 2);
  // A model column reads as a first word, the model name and a last word, so the name may itself
  // hold spaces. Names come in header order; sorted, "m2" would stand before "my model".
  EXPECT_EQ(r.modelNames, (std::vector<std::string>{"my model", "m2"}));
  EXPECT_EQ(r.values.timeStamp, (std::vector<double>{0.0, 2.0, 6.0}));
  EXPECT_EQ(r.values.qualityOfData, (std::vector<double>{1.0, 0.5, 0.0}));
  ASSERT_EQ(r.values.models.size(), 2u);
  const auto& mine = r.values.models.at("my model").at("HEADonly");
  // A repeated column name keeps its first column.
  EXPECT_EQ(mine.at("MVNPDF"), (std::vector<double>{0.25, -888888, 1}));
  EXPECT_EQ(mine.at("Linearized"), (std::vector<double>{0.5, 0.75, 2}));
  const auto& m2 = r.values.models.at("m2").at("HEADCHU").at("MVNPDF");
  ASSERT_EQ(m2.size(), 3u);
  // The text "nan" is a value, not damage: its row is kept, and the column stays as long as
  // timeStamp.
  EXPECT_TRUE(std::isnan(m2[0]));
  EXPECT_EQ(m2[1], 1000.0);
  EXPECT_EQ(m2[2], 3.0);
}

TEST(ClassificationOutput, HeaderOnlyAndFailures) {
  TempFolder t;
  const auto r = readClassificationOutput(t.write("h.csv", "Time Stamp,HEADonly m MVNPDF,QualityOfData\n"));
  EXPECT_EQ(r.nRows, 0);
  EXPECT_TRUE(r.values.timeStamp.empty());
  // The model maps are built from the header, so a caller finds the columns, empty, even when
  // there are no rows.
  EXPECT_TRUE(r.values.models.at("m").at("HEADonly").at("MVNPDF").empty());
  EXPECT_EQ(readClassificationOutput(t.write("e.csv", "")).nRows, 0);

  const std::string bad = t.write("bad.csv", "Time Stamp,HEADonly m MVNPDF\n1,0.5\n2,oops\n");
  try {
    readClassificationOutput(bad);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(bad), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos);
  }
  // Fields of skipped columns are never parsed.
  EXPECT_EQ(readClassificationOutput(t.write("skip.csv", "Time Stamp,note\n1,oops\n")).nRows, 1);
  EXPECT_THROW(readClassificationOutput(t.file("absent.csv")), std::system_error);
}

// ---- model montage ---------------------------------------------------------------------------

TEST(ModelMontage, LineAfterTheFirstMontageLine) {
  // The heading must be the whole line: "Montage:" and " Montage" do not match, though a carriage
  // return at its end is accepted. The first heading wins, and the result keeps its own line
  // ending. A heading with nothing after it gives no value.
  const struct {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"Low Files\na\nHigh Files\nb\nMontage\nEEG_a,EEG_b\nHEOG removal formula\n", "EEG_a,EEG_b\n"},
      {"Montage\nfirst\nMontage\nsecond\n", "first\n"},
      {"Montage\r\nEEG_a\r\n", "EEG_a\r\n"},
      {"Montage\nlast without end", "last without end"},
      {"x\nMontage\n", std::nullopt},
      {"x\nMontage", std::nullopt},
      {"Montage:\nEEG_a\n Montage\nEEG_b\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempFolder t;
    t.write("model files.txt", c.text);
    // The folder is passed without its final character, the separator, so the function has to add
    // one itself when it forms the file's path.
    EXPECT_EQ(getModelMontage(t.dir().substr(0, t.dir().size() - 1)), c.want);
  }
  TempFolder empty;
  // A folder without the model file is an error, whereas a file without a montage gives an empty
  // optional.
  EXPECT_THROW(getModelMontage(empty.dir()), std::runtime_error);
}

// ---- real-time diagnostic file ----------------------------------------------------------------

// ---- readers of outside files -------------------------------------------------------------

// Each reader of a file from outside, with a sound file of its kind: what it reads,
// condensed to a text, or an exception naming the file.
struct OutsideReader {
  const char* what;
  std::function<std::string(const std::string&)> make;  // the bytes of a sound file
  std::function<std::string(const std::string&)> read;
};

// The table behind both tests below: a reader added here is tried against pipes and foreign links
// alike. Its make() must give bytes that its read() accepts, since the link test takes the result
// for a sound file as its reference.
std::vector<OutsideReader> outsideReaders() {
  return {
      {"whole file", [](const std::string&) { return std::string("some text\n"); },
       [](const std::string& p) { return readFileText(p); }},
      {"binary array file", [](const std::string&) { return le32(1) + le32(1) + std::string(8, '\0'); },
       [](const std::string& p) { return std::to_string(readBinArray(p).size()); }},
      {"epoch vector file head",
       [](const std::string&) {
         // The smallest sound head: banner, version and three texts of length zero.
         std::string b = kZevBanner;
         appendLE(b, 2.5f);
         for (int i = 0; i < 3; ++i) b += le32(0);
         return b;
       },
       [](const std::string& p) { return std::string(checkZEVfile(p, 2.5).error ? "damaged" : "sound"); }},
      {"classification output file", [](const std::string&) { return std::string("Time Stamp,QualityOfData\n1,1\n"); },
       [](const std::string& p) { return std::to_string(readClassificationOutput(p).nRows); }},
  };
}

// The reader's failure text, or "" when it read the file.
std::string failureOf(const OutsideReader& r, const std::string& path) {
  try {
    r.read(path);
    return "";
  } catch (const std::exception& e) {
    // The prefix keeps the result from being empty even if the exception has no text, since ""
    // means success.
    return std::string("failed: ") + e.what();
  }
}

TEST(OutsideReaders, APipeAtTheNameIsRefusedNamingItWithoutWaiting) {
  TempFolder t;
  for (const OutsideReader& r : outsideReaders()) {
    SCOPED_TRACE(r.what);
    const std::string pipe = t.file("planted.bin");
    ASSERT_TRUE(nimbrel::testing::plantPipe(pipe));
    std::string failure;
    // The reader runs on another thread, but endsWithoutWaiting() collects that thread's result
    // before it returns, so failure can then be read without a lock.
    EXPECT_TRUE(nimbrel::testing::endsWithoutWaiting([&] { failure = failureOf(r, pipe); }, pipe));
    EXPECT_NE(failure.find(inQuotes(pipe)), std::string::npos) << failure;
    EXPECT_NE(failure.find("not a regular file"), std::string::npos) << failure;
  }
}

TEST(OutsideReaders, AnotherMembersLinkIsRefusedNamingItAndItsOwnerAndTheUsersOwnIsFollowed) {
  using namespace nimbrel::testing;
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root to act as two members of a group";
  TempFolder root, home;
  fs::create_directories(root.file("shared"));
  shareWithGroup(root.file("shared"), kVictim);
  for (const OutsideReader& r : outsideReaders()) {
    SCOPED_TRACE(r.what);
    const std::string own = home.write("own.bin", r.make("own.bin"));
    // The test process, which is root, wrote the file, so it must be handed over in each round for
    // the link's target to belong to kVictim.
    giveTo(home.dir(), kVictim);
    const std::string planted = root.file("shared/planted.bin"), mine = root.file("shared/mine.bin");
    // Removes the links of the previous round, not their target. symlink() fails on a name that
    // exists, so linkAs() would otherwise return false for the second reader.
    fs::remove(planted);
    fs::remove(mine);
    ASSERT_TRUE(linkAs(kOtherMember, own, planted));
    ASSERT_TRUE(linkAs(kVictim, own, mine));
    // Read directly by the parent, as the reference for what the child must get through its own
    // link.
    const std::string expected = r.read(own);
    // 0: refused, naming the link and its owner; the victim's own link is read.
    const int status = runAs(kVictim, [&] {
      // A gtest failure in the forked child would not reach the parent, so the checks return
      // numbers: 2 the link is not named, 3 its owner is not, 4 the own link reads differently, 5
      // it is refused. runAs() adds 125 for an escaped exception and 126 when the ids could not be
      // taken.
      const std::string failure = failureOf(r, planted);
      std::fprintf(stderr, "%s\n", failure.c_str());
      if (failure.find(inQuotes(planted)) == std::string::npos) return 2;
      if (failure.find("user " + std::to_string(kOtherMember.uid)) == std::string::npos) return 3;
      try {
        return r.read(mine) == expected ? 0 : 4;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "own link: %s\n", e.what());
        return 5;
      }
    });
    EXPECT_EQ(status, 0);
  }
}

TEST(RealtimeDiagnostic, EntryFormat) {
  const char* oldTz = std::getenv("TZ");
  // Copied because setenv() may invalidate the pointer that getenv() gave. The pointer itself is
  // later used only to tell an unset variable from an empty one.
  const std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the changed TZ; the expected texts below hold for UTC alone.
  tzset();
  // 1706745600 is 2024-02-01 00:00:00 UTC.
  EXPECT_EQ(realtimeDiagnosticEntry(1706745599123, "hello"), "20240131_235959.123: hello\n");
  EXPECT_EQ(realtimeDiagnosticEntry(1706745600000, "a\nb"), "20240201_000000.000: a\nb\n");
  // Milliseconds are padded to three digits, and an empty message still gives a complete entry
  // with its line end.
  EXPECT_EQ(realtimeDiagnosticEntry(1706745600007, ""), "20240201_000000.007: \n");
  if (oldTz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(RealtimeDiagnostic, ConcurrentEntriesStayWhole) {
  TempFolder t;
  ParamDict d;
  d.set("rtDiagFilename", t.file("rt_20240101_000000.txt"));
  constexpr int kThreads = 8, kEach = 100;
  {
    // The jthreads join when this block ends, so the file is read only after the last entry is
    // written.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        for (int k = 0; k < kEach; ++k)
          appendRealtimeDiagnosticFile(d, "thread " + std::to_string(i) + " entry " + std::to_string(k) +
                                              "\n  " + std::string(200, static_cast<char>('a' + i)));
      });
  }
  const std::string text = readFileText(t.file("rt_20240101_000000.txt"));
  std::set<std::string> seen;
  size_t pos = 0, entries = 0;
  while (pos < text.size()) {
    // "%Y%m%d_%H%M%S.mmm: " then the two-line message.
    ASSERT_GE(text.size() - pos, 21u);
    // The stamp is 8 date digits, '_', 6 time digits, '.', 3 millisecond digits and ": ", which
    // makes 21 characters. These fixed places show that an entry starts exactly where the one
    // before it ended.
    EXPECT_EQ(text[pos + 8], '_');
    EXPECT_EQ(text[pos + 15], '.');
    EXPECT_EQ(text.substr(pos + 19, 2), ": ");
    const size_t nl1 = text.find('\n', pos);
    const size_t nl2 = text.find('\n', nl1 + 1);
    ASSERT_NE(nl2, std::string::npos);
    const std::string first = text.substr(pos + 21, nl1 - pos - 21);
    const std::string second = text.substr(nl1 + 1, nl2 - nl1 - 1);
    // Skips the 7 characters of "thread "; stoi stops at the next space. "thread 3 entry 42" gives
    // 3, so the second line must be 200 times 'd', and text mixed in from another thread would
    // show.
    const int who = std::stoi(first.substr(7));
    EXPECT_EQ(second, "  " + std::string(200, static_cast<char>('a' + who)));
    seen.insert(first);
    ++entries;
    pos = nl2 + 1;
  }
  // 8 x 100 = 800 entries. The total rules out extra ones, and the same number of distinct first
  // lines rules out one lost and another written twice.
  EXPECT_EQ(entries, static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));

  d.set("rtDiagFilename", t.file("no/such/folder/rt.txt"));
  EXPECT_THROW(appendRealtimeDiagnosticFile(d, "x"), std::system_error);
}

// In a data root shared by a group, the live diagnostic file another member made is
// appended to; a link another member put under its name is refused by name and its
// target (a file of the member's own that the program could write) stays as it was.
TEST(RealtimeDiagnostic, AnotherMembersFileIsAppendedToButTheirLinkIsRefusedByName) {
  using namespace nimbrel::testing;
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root to act as two members of a group";
  TempFolder root, home;
  fs::create_directories(root.file("diagnosticData"));
  shareWithGroup(root.dir(), kVictim);
  const std::string bashrc = home.write(".bashrc", "# the victim's own\n");
  giveTo(home.dir(), kVictim);
  const std::string theirs = root.file("diagnosticData/rt_20240101_000000.txt");
  const std::string planted = root.file("diagnosticData/rt_20240101_000001.txt");
  // The stream is a temporary, closed at the end of the return expression; this matters because
  // the child leaves through _exit(), which flushes nothing. Its umask of 002 leaves the file
  // group writable, which lets kVictim append to it.
  ASSERT_EQ(runAs(kOtherMember, [&] { return std::ofstream(theirs) << "their entry\n" ? 0 : 1; }), 0);
  ASSERT_TRUE(linkAs(kOtherMember, bashrc, planted));

  auto appendAsVictim = [&](const std::string& file) {
    // Gives 0 when appended, 2 when refused in the expected way and 3 for another system error. An
    // exception of a different type comes back from runAs() as 125.
    return runAs(kVictim, [&] {
      ParamDict d;
      d.set("rtDiagFilename", file);
      try {
        appendRealtimeDiagnosticFile(d, "Montage Message HEAD: Fz,Cz");
        return 0;
      } catch (const std::system_error& e) {
        const std::string what = e.what();
        std::fprintf(stderr, "%s\n", what.c_str());
        const bool named = what.find(inQuotes(file)) != std::string::npos;
        // This condition is ELOOP, which open() gives when O_NOFOLLOW meets a link. Asking for it,
        // and for the words in the message, keeps a plain permission error from passing as the
        // refusal.
        return named && e.code() == std::errc::too_many_symbolic_link_levels &&
                       what.find("symbolic link") != std::string::npos
                   ? 2
                   : 3;
      }
    });
  };
  EXPECT_EQ(appendAsVictim(theirs), 0);
  const std::string text = readFileText(theirs);
  // rfind() with position 0 tests only the start of the text: the other member's entry must still
  // come first, so the file was neither truncated nor replaced.
  EXPECT_EQ(text.rfind("their entry\n", 0), 0u) << text;
  EXPECT_NE(text.find(": Montage Message HEAD: Fz,Cz\n"), std::string::npos) << text;

  EXPECT_EQ(appendAsVictim(planted), 2) << "refused, naming the file and what it is";
  // The target belongs to kVictim, so file permissions would not have stopped the write; only
  // refusing the link keeps the text unchanged.
  EXPECT_EQ(readFileText(bashrc), "# the victim's own\n");
}

}  // namespace
