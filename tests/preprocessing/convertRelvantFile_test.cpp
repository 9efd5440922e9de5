/*
 * Runs convertRelvantFile against two generated shell scripts that stand in for the external
 * updater and export tool, so the tests need a POSIX shell. The fixture points the settings at the
 * scripts, installTools writes them to behave as a FakeTools value says, and each test then
 * creates a recording and converts it. What happened is judged from the returned optional, from
 * the order of lines in a shared call log and from the files left in the temporary folder. Tools
 * must be installed before the conversion, because the scripts are looked up there.
 */
#include "preprocessing/convertRelvantFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/testFolder.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// A recording that starts like this goes through the updater unless its _v5 copy exists; one that
// starts with kNewHead goes straight to the export tool.
const std::string kOldHead = std::string("\x01\x02\x03\x04\x05", 5) + "relvant" + "rest";
const std::string kNewHead = std::string("\x89", 1) + "HDF\r\n\x1a\n" + "rest";

// The defaults describe two tools that succeed, so installTools({}) gives the normal case and a
// test names just the field that goes wrong.
struct FakeTools {
  std::vector<std::string> exportSuffixes{"eeg", "chu", "triggers"};
  int exportExit = 0;
  // False together with exit status 0 imitates an updater that reports success without producing
  // its file.
  bool updaterWritesCopy = true;
  int updaterExit = 0;
};

// A temp folder with a fake export tool and updater that log each call (program and
// arguments, one field a line) and write the files the real ones would.
class RelvantConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    dct.set("RelvanterDir", tmp.dir() + "tool/");
    dct.set("RelvanterDir2", tmp.dir() + "upd/");
    // The setting carries no extension, while the script is installed as RelvanterUpdate.exe.
    dct.set("updater", std::string("RelvanterUpdate"));
  }

  void installTools(const FakeTools& t) {
    std::string suffixes;
    for (const auto& s : t.exportSuffixes) suffixes += s + " ";
    // The script logs its call first, so even a refused call shows up, and exits with 9 unless the
    // first argument is --combine-chu. "${2%.*}" cuts the last extension: an input x_v5.relvant
    // yields x_v5_eeg.csv and so on. The exports are written before the chosen exit status is
    // returned, so a failing tool still leaves files.
    writeScript("tool/Korrivan.exe", "printf 'export\\n%s\\n%s\\n' \"$1\" \"$2\" >> '" + log() +
                                         "'\n"
                                         "[ \"$1\" = --combine-chu ] || exit 9\n"
                                         "base=\"${2%.*}\"\n"
                                         "for s in " +
                                         suffixes +
                                         "; do echo data > \"${base}_$s.csv\"; done\n"
                                         "exit " +
                                         std::to_string(t.exportExit) + "\n");
    // The copy of x.relvant is named x_v5.relvant. It is made before the exit, so a nonzero
    // updaterExit leaves a copy behind and the status alone has to stop the conversion.
    writeScript("upd/RelvanterUpdate.exe", "printf 'update\\n%s\\n' \"$1\" >> '" + log() + "'\n" +
                                               (t.updaterWritesCopy ? "cp \"$1\" \"${1%.*}_v5.relvant\"\n" : "") +
                                               "exit " + std::to_string(t.updaterExit) + "\n");
  }

  void writeScript(const std::string& name, const std::string& body) {
    const std::string path = tmp.write(name, "#!/bin/sh\n" + body);
    // A freshly written file has no execute permission, and without it the script could not be
    // started.
    fs::permissions(path, fs::perms::owner_all);
  }

  std::string log() const { return tmp.file("calls.log"); }
  // Gives an empty list when no tool ran, since the log does not exist then. An argument split at
  // its blanks would appear as several lines and break the comparisons.
  std::vector<std::string> calls() const {
    std::ifstream in(log());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool has(const std::string& name) const { return fs::exists(tmp.file(name)); }

  testing::TempFolder tmp;
  ParamDict dct;
  // Blanks, quotes and shell syntax in the name must reach the tools untouched.
  const std::string base = "rec 1 $(touch pwned) 'q'";
};

TEST_F(RelvantConversion, OldRecordingWithoutCopyIsUpdatedExportedAndRenamed) {
  installTools({});
  const std::string rec = tmp.write(base + ".relvant", kOldHead);
  // An empty optional means success; a failure comes back as the message text.
  EXPECT_EQ(convertRelvantFile(rec, dct), std::nullopt);
  const std::string copy = tmp.file(base + "_v5.relvant");
  EXPECT_EQ(calls(), (std::vector<std::string>{"update", rec, "export", "--combine-chu", copy}));
  for (const char* s : {"eeg", "chu", "triggers"}) {
    EXPECT_TRUE(has(base + "_" + s + ".csv")) << s;
    // The tool names its exports after the _v5 copy, so the final names prove that they were
    // renamed and not just copied.
    EXPECT_FALSE(has(base + "_v5_" + s + ".csv")) << s;
  }
  EXPECT_FALSE(has("pwned"));
}

TEST_F(RelvantConversion, OldRecordingWithCopySkipsTheUpdater) {
  installTools({});
  const std::string rec = tmp.write(base + ".relvant", kOldHead);
  const std::string copy = tmp.write(base + "_v5.relvant", kNewHead);
  EXPECT_EQ(convertRelvantFile(rec, dct), std::nullopt);
  EXPECT_EQ(calls(), (std::vector<std::string>{"export", "--combine-chu", copy}));
  for (const char* s : {"eeg", "chu", "triggers"}) EXPECT_TRUE(has(base + "_" + s + ".csv")) << s;
}

TEST_F(RelvantConversion, NewRecordingIsExportedInPlace) {
  installTools({});
  const std::string rec = tmp.write(base + ".relvant", kNewHead);
  EXPECT_EQ(convertRelvantFile(rec, dct), std::nullopt);
  EXPECT_EQ(calls(), (std::vector<std::string>{"export", "--combine-chu", rec}));
  for (const char* s : {"eeg", "chu", "triggers"}) EXPECT_TRUE(has(base + "_" + s + ".csv")) << s;
  // The exports already carry their final names here, because the recording's own name has no _v5
  // part.
  EXPECT_FALSE(has(base + "_v5.relvant"));
}

TEST_F(RelvantConversion, UnknownBytesStartNothing) {
  installTools({});
  // The heads include one of two bytes and an empty file, so a recording too short to hold a
  // signature must give the same message and not a read error.
  for (const std::string& head : {std::string("just some text file"), std::string("ab"), std::string()}) {
    const std::string rec = tmp.write(base + ".relvant", head);
    EXPECT_EQ(convertRelvantFile(rec, dct), std::optional<std::string>("Unknown file type"));
  }
  // The first script to run would create the log, so its absence shows that neither was started.
  EXPECT_FALSE(fs::exists(log()));
}

// Each row breaks one step and lists the exports that still end up with final names. When triggers
// is missing for an old recording, eeg and chu are renamed all the same and the call still fails.
// An export tool that fails on an old recording leaves its files under their _v5 names, so that
// list is empty.
TEST_F(RelvantConversion, FailuresGiveTheConverterMessage) {
  const struct {
    const char* what;
    FakeTools tools;
    std::string head;
    bool toolMissing;
    std::vector<std::string> finalExports;  // exports that carry their final names afterwards
  } cases[] = {
      {"no triggers export (old)", {.exportSuffixes = {"eeg", "chu"}}, kOldHead, false, {"eeg", "chu"}},
      {"no eeg export (new)", {.exportSuffixes = {"chu", "triggers"}}, kNewHead, false, {"chu", "triggers"}},
      {"export tool fails (new)", {.exportExit = 3}, kNewHead, false, {"eeg", "chu", "triggers"}},
      {"export tool fails (old)", {.exportExit = 1}, kOldHead, false, {}},
      {"updater fails", {.updaterExit = 1}, kOldHead, false, {}},
      {"updater writes no copy", {.updaterWritesCopy = false}, kOldHead, false, {}},
      {"no export tool", {}, kNewHead, true, {}},
  };
  for (const auto& c : cases) {
    // An empty folder to name as the tool folder when the case wants the export tool to be
    // missing.
    testing::TempFolder scratch;
    dct.set("RelvanterDir", c.toolMissing ? scratch.dir() : tmp.dir() + "tool/");
    // Clears the exports, the _v5 copy and the scripts of the previous case; a leftover would
    // satisfy or spoil the checks of the next one.
    fs::remove_all(tmp.dir());
    fs::create_directories(tmp.dir());
    installTools(c.tools);
    const std::string rec = tmp.write(base + ".relvant", c.head);
    EXPECT_EQ(convertRelvantFile(rec, dct), std::optional<std::string>(relvantConverterMissing)) << c.what;
    for (const char* s : {"eeg", "chu", "triggers"}) {
      const bool expected = std::find(c.finalExports.begin(), c.finalExports.end(), s) != c.finalExports.end();
      EXPECT_EQ(has(base + "_" + s + ".csv"), expected) << c.what << " " << s;
    }
  }
}

// The renames go in the order eeg, chu, triggers. The existing chu file stops them at the second,
// so eeg has its final name while chu and triggers keep their _v5 names.
TEST_F(RelvantConversion, ExistingTargetStopsTheRenames) {
  installTools({});
  const std::string rec = tmp.write(base + ".relvant", kOldHead);
  tmp.write(base + "_chu.csv", "older export");
  EXPECT_EQ(convertRelvantFile(rec, dct), std::optional<std::string>(relvantConverterMissing));
  EXPECT_TRUE(has(base + "_eeg.csv"));
  std::ifstream kept(tmp.file(base + "_chu.csv"));
  std::stringstream text;
  text << kept.rdbuf();
  EXPECT_EQ(text.str(), "older export");  // never overwritten
  EXPECT_TRUE(has(base + "_v5_chu.csv"));
  EXPECT_TRUE(has(base + "_v5_triggers.csv"));
}

TEST_F(RelvantConversion, UnreadableRecordingThrows) {
  // A recording that cannot be opened is reported by an exception, unlike the failures of the
  // tools, which are returned as text.
  EXPECT_THROW(convertRelvantFile(tmp.file("absent.relvant"), dct), std::runtime_error);
}

}  // namespace
}  // namespace nimbrel
