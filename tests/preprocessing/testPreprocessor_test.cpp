/*
 * Tests the batch side of preprocessing, from path helpers up to the whole command line, on
 * recordings in temporary folders. makeFileList and collectRecordings decide which paths still
 * need work, testPreprocessor runs a list of them and reports progress to a stream, and
 * preprocessCommandLine joins both and returns the exit status. What links the steps is the epoch
 * vector file beside a recording: a sound one marks the recording as done, so a later run skips
 * it. The checks therefore look at the printed lines, the counts and the files left on disk.
 */
#include "app/preprocessCommandLine.h"
#include "preprocessing/testPreprocessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "RecordingWriter.h"
#include "handlerTestSupport.h"
#include "recordings/OpenZEV.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace handlertest;

// Splits at newlines; a final newline adds no empty entry, so the size is the number of lines
// printed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Compares whole lines, so a message with extra text before or after it does not match.
bool hasLine(const std::string& text, const std::string& line) {
  const auto all = lines(text);
  return std::find(all.begin(), all.end(), line) != all.end();
}

TEST(DriverPaths, FolderBaseAndEpochVectorPath) {
  const struct {
    const char* path;
    const char* folder;
    const char* zev;
  } cases[] = {
      {"x.csv", ".", "./preprocessedData/zev_x.bin"},  // a bare name lies in the working folder
      {"d/x.csv", "d", "d/preprocessedData/zev_x.bin"},
      {"/x.relvant", "/", "/preprocessedData/zev_x.bin"},
      {"a/b\\x.y.csv", "a/b", "a/b/preprocessedData/zev_x.y.bin"},
      {"d/noext", "d", "d/preprocessedData/zev_noext.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recordingFolder(c.path), c.folder) << c.path;
    EXPECT_EQ(epochVectorPathOf(c.path), c.zev) << c.path;
  }
}

// Gives each test its own program folder with recordings under `recs`. Files written through
// pf.tmp use paths relative to that folder, while dir() and at() spell the full path just as the
// messages print it.
class DriverTest : public ::testing::Test {
 protected:
  DriverTest() : pf({{"epochVectors", {{"columnsPerEEGFeature", "4"}}}}) {}
  std::string dir() const { return pf.dir() + "recs"; }
  std::string at(const std::string& name) const { return dir() + "/" + name; }

  ProgramFolder pf;
};

TEST_F(DriverTest, FileListTakesTheKindsByExactExtensionAndSkipsWhatIsDone) {
  auto dict = pf.dictionary();
  for (const char* name : {"a.csv", "g.csv", "b.CSV", "gUSBAmp_1.bin", "gusbamp_2.bin", "c.relvant", "d.txt", "e.bin"})
    pf.tmp.write(std::string("recs/") + name, "x");
  // The name alone would pass as a recording, so this shows that the file type is checked as well.
  fs::create_directories(at("f.csv"));  // a folder is not a recording
  fs::create_directories(at("preprocessedData"));
  {
    // a.csv has a sound epoch vector file; g.csv's is damaged.
    OpenZEV w(at("preprocessedData/zev_a.bin"), dict, "w");
    // A header without a single epoch is enough here, because makeFileList gets only the version
    // to compare. The file is closed before any case reads it.
    w.writeHeader(std::string("Time (s),EEG_Fz"), std::nullopt, std::nullopt, "names");
    w.close();
  }
  pf.tmp.write("recs/preprocessedData/zev_g.bin", "Zorvat Epoch Vector File but damaged");
  const std::string done = at("a.csv") + " already preprocessed";

  const struct {
    const char* name;
    std::vector<std::string> paths;
    bool relvantOnly;
    std::vector<std::string> expected;
    std::vector<std::string> messages;
    // Where the flag is false, the result must keep the order of the given paths, as in the case
    // that puts gUSBAmp_1.bin before g.csv.
    bool sorted;  // folder entries come in file-system order
  } cases[] = {
      {"folder", {dir()}, false, {at("c.relvant"), at("g.csv"), at("gUSBAmp_1.bin")}, {done}, true},
      {"folder with a separator", {dir() + "/"}, false, {at("c.relvant"), at("g.csv"), at("gUSBAmp_1.bin")}, {done},
       true},
      {"relvant only", {dir()}, true, {at("c.relvant")}, {}, true},
      {"files, case-sensitive",
       {at("b.CSV"), at("gusbamp_2.bin"), at("gUSBAmp_1.bin"), at("d.txt"), at("e.bin"), at("a.csv"), at("g.csv")},
       false,
       {at("gUSBAmp_1.bin"), at("g.csv")},
       {done},
       false},
      {"a missing file is not listed (it is a problem, see below)", {at("none.csv")}, false, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    // With relvantOnly set, a.csv is not considered at all, so that case expects no message about
    // it being done.
    auto got = makeFileList(c.paths, dict->getFloat("zevVersion"), c.relvantOnly, out);
    if (c.sorted) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(lines(out.str()), c.messages);
  }
}

TEST_F(DriverTest, PathsThatGiveNothingAreNamedWithTheirReason) {
  auto dict = pf.dictionary();
  pf.tmp.write("recs/random.bin", "x");
  pf.tmp.write("recs/notes.txt", "x");
  pf.tmp.write("empty/readme.txt", "x");
  fs::create_directories(at("sub.csv"));
  // These two names differ only in the extension and so lead to the same epoch vector file; only
  // one of them may be taken.
  pf.tmp.write("recs/gUSBAmp_x.bin", "x");
  pf.tmp.write("recs/gUSBAmp_x.csv", "x");
  std::ostringstream out;
  const FileList list = collectRecordings(
      {at("nothing"), pf.dir() + "empty", at("random.bin"), at("sub.csv"), dir()}, *dict, false, out);
  ASSERT_EQ(list.todo.size(), 1u);
  // Which of the two comes first depends on the order of the folder entries, so the test reads the
  // winner from the result and derives the refused one.
  const std::string taken = list.todo[0];
  const std::string refused = taken == at("gUSBAmp_x.bin") ? at("gUSBAmp_x.csv") : at("gUSBAmp_x.bin");
  // The problems come in the order of the arguments. sub.csv appears twice, once as a folder named
  // directly and once as an entry found in dir(). random.bin appears once, for its direct mention:
  // a scan passes over other kinds of file without a word, as it does with notes.txt.
  const std::vector<std::string> want = {
      "\"" + at("nothing") + "\" does not exist",
      "The folder \"" + pf.dir() + "empty\" holds no recording (\".relvant\", \".csv\" or \"gUSBAmp*.bin\")",
      "\"" + at("random.bin") + "\" is not a recording this program reads (\".relvant\", \".csv\" or \"gUSBAmp*.bin\")",
      "The folder \"" + at("sub.csv") + "\" holds no recording (\".relvant\", \".csv\" or \"gUSBAmp*.bin\")",
      "\"" + at("sub.csv") + "\" is a folder, not a recording",
      "\"" + refused + "\" is refused: its epoch vector file \"" + at("preprocessedData/zev_gUSBAmp_x.bin") +
          "\" is that of \"" + taken + "\"",
  };
  EXPECT_EQ(list.problems, want);
  EXPECT_EQ(out.str(), "");
}

TEST_F(DriverTest, EpochVectorFileCutShortIsPreprocessedAgain) {
  auto dict = pf.dictionary();
  CsvRecording r;
  r.channels = {"EEG_Fz", "EEG_Cz"};
  const std::string path = writeCsv(pf.tmp, "recs/cut.csv", r);
  std::ostringstream out;
  {
    // A real run writes a complete file first, so that the cut below is the only thing wrong with
    // it.
    testPreprocessor driver(out, pf.dictionary(), [] { return fakes(); });
    driver.preprocessFileList({path});
  }
  const std::string zev = at("preprocessedData/zev_cut.bin");
  ASSERT_TRUE(checkZevExists(zev, *dict));
  const std::string whole = readFileText(zev);
  fs::resize_file(zev, whole.size() - 5);  // as a run killed while copying would leave it
  EXPECT_TRUE(checkZevExists(zev, dict->getFloat("zevVersion")));  // the head alone looks sound
  // The overload that takes the dictionary notices the missing 5 bytes. collectRecordings has to
  // judge like this one, or the cut file would count as done and never be made again.
  EXPECT_FALSE(checkZevExists(zev, *dict));
  std::ostringstream again;
  const FileList list = collectRecordings({dir()}, *dict, false, again);
  EXPECT_EQ(list.todo, std::vector<std::string>{path});
  EXPECT_EQ(list.alreadyDone, 0);
}

TEST_F(DriverTest, CommandLineMistakesGiveTheUsageAndStatusTwo) {
  // An option without a path is the same mistake as no arguments at all: status 2, the usage on
  // the error stream and nothing on the output stream.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"-q"}}) {
    std::ostringstream out, err;
    EXPECT_EQ(preprocessCommandLine(args, out, err), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "You must provide either a file name or a directory name to preprocess.\n\n" + preprocessUsage());
  }
  for (const auto& args : {std::vector<std::string>{"-x", dir()}, std::vector<std::string>{"--quiet", dir()}}) {
    std::ostringstream out, err;
    EXPECT_EQ(preprocessCommandLine(args, out, err), 2) << args[0];
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find("unknown option \"" + args[0] + "\""), std::string::npos) << err.str();
    EXPECT_NE(err.str().find(preprocessUsage()), std::string::npos);
  }
  // Help wins over the folder given next to it: the status is 0, the usage goes to the output
  // stream and no recording is started.
  for (const char* help : {"-h", "--help"}) {
    std::ostringstream out, err;
    EXPECT_EQ(preprocessCommandLine({help, dir()}, out, err), 0);
    EXPECT_EQ(out.str(), preprocessUsage());
    EXPECT_EQ(err.str(), "");
  }
  const std::string usage = preprocessUsage();
  for (const char* part : {"-q", "relvant", "gUSBAmp*.bin", ".csv", "preprocessedData/zev_NAME.bin", "Exit status"})
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  EXPECT_FALSE(fs::exists(pf.dir() + "root"));  // the settings were not even read
}

TEST_F(DriverTest, AFailedRecordingIsReportedAndTheNextOneStarts) {
  CsvRecording good;
  good.channels = {"EEG_Fz", "EEG_Cz", "ECG_ECG"};
  CsvRecording fast = good;
  // A rate of 300 Hz is not supported, which makes this recording fail in an orderly way, unlike
  // the exception in the crash test.
  fast.sampleFreq = 300.0;
  const std::string bad = writeCsv(pf.tmp, "recs/fast.csv", fast);
  const std::string ok = writeCsv(pf.tmp, "recs/good.csv", good);
  std::ostringstream out;
  {
    testPreprocessor driver(out, pf.dictionary(), [] { return fakes(); });
    driver.preprocessFileList({bad, ok});
    // done() says that the batch has ended, not that it went well; failures() holds that part.
    EXPECT_TRUE(driver.done());
    EXPECT_EQ(driver.failures(), 1);
  }
  const auto all = lines(out.str());
  ASSERT_EQ(all.size(), 8u) << out.str();
  EXPECT_EQ(all[0], "Preprocessing " + bad);
  EXPECT_NE(all[1].find(" seconds"), std::string::npos);
  EXPECT_EQ(all[2], "There was an error processing " + bad);
  EXPECT_EQ(all[3], "Sample Frequency of 300.0 Hz");
  EXPECT_EQ(all[4], "is not supported at this time.");
  EXPECT_EQ(all[5], "Preprocessing " + ok);
  EXPECT_EQ(all[7], "Wrote " + at("preprocessedData/zev_good.bin") + " (3 epochs)");
  EXPECT_TRUE(fs::exists(at("preprocessedData/zev_good.bin")));
  EXPECT_FALSE(fs::exists(at("preprocessedData/zev_fast.bin")));
}

// A control character in a recording's name is written escaped in every progress line,
// so the line stays one line.
TEST_F(DriverTest, ProgressLinesEscapeControlCharactersInNames) {
  CsvRecording r;
  r.channels = {"EEG_Fz", "EEG_Cz", "ECG_ECG"};
  const std::string rec = writeCsv(pf.tmp, "recs/new\nline.csv", r);
  // The shown names hold a backslash followed by x0a, four visible characters in place of the
  // newline.
  const std::string shown = at("new\\x0aline.csv"), zevShown = at("preprocessedData/zev_new\\x0aline.bin");
  std::ostringstream out;
  {
    testPreprocessor driver(out, pf.dictionary(), [] { return fakes(); });
    driver.preprocessFileList({rec});
    EXPECT_EQ(driver.succeeded(), 1);
  }
  EXPECT_TRUE(hasLine(out.str(), "Preprocessing " + shown)) << out.str();
  EXPECT_TRUE(hasLine(out.str(), "Wrote " + zevShown + " (3 epochs)")) << out.str();
  // Only the display is escaped; the file on disk keeps the raw newline in its name.
  EXPECT_TRUE(fs::exists(at("preprocessedData/zev_new\nline.bin")));
  std::ostringstream again;
  // The message for a finished recording must escape the name too, and finding the file again
  // shows that the lookup uses the raw name.
  collectRecordings({rec}, *pf.dictionary(), false, again);
  EXPECT_EQ(again.str(), shown + " already preprocessed\n");
}

TEST_F(DriverTest, ACrashStopsTheBatchWithoutPublishing) {
  CsvRecording r;
  r.channels = {"EEG_Fz", "EEG_Cz"};
  const std::string first = writeCsv(pf.tmp, "recs/crash.csv", r);
  const std::string second = writeCsv(pf.tmp, "recs/next.csv", r);
  std::ostringstream out;
  {
    FakeSettings s;
    // An exception from the EEG step counts as a crash. Where an unsupported recording lets the
    // batch go on, this ends it, so the second recording is never announced.
    s.throwInEEG = true;
    testPreprocessor driver(out, pf.dictionary(), [s] { return fakes(s); });
    driver.preprocessFileList({first, second});
    EXPECT_TRUE(driver.done());
  }
  EXPECT_TRUE(hasLine(out.str(), "PreprocessHandler.preprocess has crashed")) << out.str();
  EXPECT_TRUE(hasLine(out.str(), "stand-in EEG failure")) << out.str();
  EXPECT_FALSE(hasLine(out.str(), "Preprocessing " + second)) << out.str();
  EXPECT_FALSE(fs::exists(at("preprocessedData/zev_crash.bin")));
  // Neither a finished file nor a temporary one may stay behind, or a later run could mistake it
  // for a result.
  EXPECT_EQ(temporaryFilesIn(at("preprocessedData")), std::vector<std::string>{});
}

TEST(DriverCommandLine, PreprocessesAFolderOnceWithTheShippedSettings) {
  ProgramFolder pf;
  RecordingOptions o;
  o.durationSec = 20.0;
  writeRecording(o, loadRecordingSettings(), pf.dir() + "recs", "synth_low_1");
  // The folder is passed with its final separator, and the expected messages show that it is not
  // doubled when names are joined to it.
  const std::string folder = pf.dir() + "recs/";
  std::ostringstream first, second;
  EXPECT_EQ(preprocessCommandLine({folder}, first), 0) << first.str();
  EXPECT_TRUE(hasLine(first.str(), "Preprocessing " + folder + "synth_low_1.csv")) << first.str();
  ASSERT_TRUE(fs::exists(folder + "preprocessedData/zev_synth_low_1.bin"));
  EXPECT_TRUE(hasLine(first.str(), "Wrote " + folder + "preprocessedData/zev_synth_low_1.bin (4 epochs)")) << first.str();
  EXPECT_TRUE(hasLine(first.str(), "Summary: 1 preprocessed, 0 already preprocessed, 0 failed")) << first.str();
  // Status 1 stands for a run that met a problem, apart from the 2 given for mistakes on the
  // command line.
  EXPECT_EQ(preprocessCommandLine({"-q", folder}, second), 1);  // relvant only: the folder holds none
  EXPECT_TRUE(hasLine(second.str(), "The folder \"" + folder + "\" holds no recording (\".relvant\")")) << second.str();
  std::ostringstream third;
  // Finding everything done already is a success, so a repeated run returns 0 and prints just
  // these two lines.
  EXPECT_EQ(preprocessCommandLine({folder}, third), 0);
  EXPECT_EQ(third.str(), folder + "synth_low_1.csv already preprocessed\n"
                                  "Summary: 0 preprocessed, 1 already preprocessed, 0 failed\n");
}

// A stop that comes once the last recording is done cuts nothing short: a success.
TEST(DriverCommandLine, AStopAfterTheLastRecordingIsNoFailure) {
  ProgramFolder pf;
  RecordingOptions o;
  o.durationSec = 20.0;
  writeRecording(o, loadRecordingSettings(), pf.dir() + "recs", "synth_low_1");
  // Stops the batch as soon as the recording's file is reported written.
  class StopOnWrote : public std::stringbuf {
    // A flush of the stream calls sync, and str() then holds everything printed so far. That lets
    // the stop request come from inside the running batch, right after the report and without a
    // second thread.
    int sync() override {
      // "Wrote " stays in the buffer, so without the flag each later flush would request the stop
      // again.
      if (!stopped_ && str().find("Wrote ") != std::string::npos) {
        stopped_ = true;
        requestBatchStop();
      }
      // 0 reports success; -1 would set the stream's badbit, and the summary after it would be
      // lost.
      return 0;
    }
    bool stopped_ = false;
  } buffer;
  // The stream only points to the buffer, so the buffer has to be declared first and outlive it.
  std::ostream out(&buffer);
  std::ostringstream err;
  EXPECT_EQ(preprocessCommandLine({pf.dir() + "recs"}, out, err), 0) << buffer.str() << err.str();
  EXPECT_TRUE(hasLine(buffer.str(), "Summary: 1 preprocessed, 0 already preprocessed, 0 failed")) << buffer.str();
  EXPECT_TRUE(fs::exists(pf.dir() + "recs/preprocessedData/zev_synth_low_1.bin"));
}

}  // namespace
}  // namespace nimbrel
