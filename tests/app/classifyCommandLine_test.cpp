/*
 * Runs the classify command in-process and checks what its user gets: the exit status, the
 * standard output, the messages and the files in the classification folder. The tests fill a
 * ClassifierSetup with small models and epoch vector files, pass a command line through classify()
 * and compare the returned CliRun. In the cases here status 0 means done, 1 that an input, a model
 * or an output failed, and 2 that the command line itself was refused. Successful runs print the
 * finished output paths, so standard output is mostly compared whole, while messages are searched
 * for fragments. Tests that loop over cases either build a new setup per round or must undo what a
 * round changed.
 */
#include "app/classifyCommandLine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "config/fileUtil.h"
#include "config/otherUser.h"
#include "config/plantedPipe.h"
#include "config/sharedFiles.h"
#include "models/classifierFixture.h"
#include "recordings/OpenZEV.h"

namespace nimbrel {
namespace {

using namespace classifiertest;
namespace fs = std::filesystem;

// Fixes the column naming to ColumnNames::fixture, for use with models written straight from
// identityModel(). The damaged-model test calls writeNamedZev without that argument, because there
// the model's columns are named after the montage's own.
void writeZev(const std::shared_ptr<ParamDict>& dct, const std::string& path, const std::string& montage,
              long long nRows) {
  writeNamedZev(dct, path, montage, nRows, ColumnNames::fixture);
}

// Lists files and folders alike, by bare name and in no fixed order. The error code makes a folder
// that cannot be opened give an empty list instead of an exception, so a "nothing written" check
// also holds when the classification folder was never created.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  return out;
}

struct CliRun {
  int status;
  std::string out, err;
};

// Collects both streams in strings, so no process is started. The arguments begin after the
// program name, as in {"--model", "m", file}.
CliRun classify(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = classifyCommandLine(args, out, err);
  return {status, out.str(), err.str()};
}

// One good file among bad ones is still classified, yet the run ends with status 1. Both model
// types are written, so that a missing type plays no part in the messages.
TEST(NimbrelClassify, AFolderWithAGoodADamagedAndAForeignMontageFile) {
  ClassifierSetup s;
  writeModelType(s.models + "m/", "m", "HEADonly", identityModel());  // montage "EEG_Fz"
  writeModelType(s.models + "m/", "m", "HEADCHU", identityModel());
  const std::string data = s.program.dir() + "data/";
  writeZev(s.dct, data + "zev_good.bin", "EEG_Fz", 5);
  writeZev(s.dct, data + "zev_damaged.bin", "EEG_Fz", 5);
  // One byte short is enough: the file's size no longer fits its contents, which is the damage the
  // message must report.
  fs::resize_file(data + "zev_damaged.bin", fs::file_size(data + "zev_damaged.bin") - 1);
  // Two channels against the model's single "EEG_Fz": the file is intact, and is refused for its
  // montage alone.
  writeZev(s.dct, data + "zev_foreign.bin", "EEG_Fz,EEG_Cz", 5);
  writeFileAtomically(data + "notes.txt", "not taken");

  const std::string outDir = s.classificationDir();
  const CliRun r = classify({"--model", "m", data});
  EXPECT_EQ(r.status, 1);
  // The whole output is compared, so a path printed for a failed file or for notes.txt would fail
  // here.
  EXPECT_EQ(r.out, outDir + "classifications_good.csv\n");
  EXPECT_EQ(readClassificationOutput(outDir + "classifications_good.csv").nRows, 5);
  EXPECT_NE(r.err.find("zev_damaged.bin"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("incorrect file size, possibly corrupt"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("zev_foreign.bin\" was made from the montage \"EEG_Fz,EEG_Cz\""), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(outDir + "classifications_damaged.csv"));
  EXPECT_FALSE(fs::exists(outDir + "classifications_foreign.csv"));

  // The good file alone, with the model given by its folder path.
  const CliRun ok = classify({"--model", s.models + "m", data + "zev_good.bin"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, outDir + "classifications_good.csv\n");
}

// Goes through the damages of modelDamages(). Each must give status 1, an empty standard output, a
// message with the damaged file's full path and the reason, and an empty classification folder.
TEST(NimbrelClassify, ADamagedModelIsRefusedNamingItsFileAndNothingIsWritten) {
  ClassifierSetup s;
  const std::string data = s.program.dir() + "data/", outDir = s.classificationDir();
  writeNamedZev(s.dct, data + "zev_fz.bin", "EEG_Fz", 4);
  writeNamedZev(s.dct, data + "zev_cz.bin", "EEG_Cz", 4);  // as many columns, other features
  // Naming the model's columns after EEG_Fz is what sets the two inputs apart: zev_fz.bin fits by
  // name, while zev_cz.bin has the same number of columns under other names.
  const ModelSpec intact = namedAfter(identityModel(), montageColumnNames(*s.dct, "EEG_Fz"));
  writeModelType(s.models + "m/", "m", "HEADonly", intact);
  // The undamaged model must work first; otherwise the refusals below could come from the setup
  // and not from the damage.
  const CliRun ok = classify({"--model", "m", data + "zev_fz.bin"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  // The loop expects an empty folder after each refusal, so the output of the successful run has
  // to go.
  fs::remove(outDir + "classifications_fz.csv");

  for (const ModelDamage& d : modelDamages()) {
    SCOPED_TRACE(d.what);
    writeDamagedModel(s.models + "m/", intact, d);
    // Damages flagged otherMontage are run against the EEG_Cz file, and their message must then
    // quote the input as well as the model's file.
    const std::string input = data + (d.otherMontage ? "zev_cz.bin" : "zev_fz.bin");
    const CliRun r = classify({"--model", "m", input});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(s.models + "m/" + d.namedFile), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(d.reason), std::string::npos) << r.err;
    if (d.otherMontage) {
      EXPECT_NE(r.err.find("\"" + input + "\""), std::string::npos) << r.err;
    }
    EXPECT_EQ(filesIn(outDir), std::vector<std::string>{});
  }
}

TEST(NimbrelClassify, InputsOfOneOutputNameAreRefusedBeforeAnyWork) {
  ClassifierSetup s;
  writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
  const std::string data = s.program.dir() + "data/", outDir = s.classificationDir();
  writeZev(s.dct, data + "a/zev_s.bin", "EEG_Fz", 3);
  writeZev(s.dct, data + "b/zev_s.bin", "EEG_Fz", 3);
  writeZev(s.dct, data + "b/zev_t.bin", "EEG_Fz", 3);
  const CliRun r = classify({"--model", "m", data + "b/zev_t.bin", data + "a/zev_s.bin", data + "b/zev_s.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("\"" + data + "a/zev_s.bin\" and \"" + data + "b/zev_s.bin\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("classifications_s.csv"), std::string::npos) << r.err;
  EXPECT_EQ(filesIn(outDir), std::vector<std::string>{});
}

TEST(NimbrelClassify, AnOutputFileThatCannotBeCompletedIsThatFilesFailure) {
  ClassifierSetup s;
  writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
  const std::string data = s.program.dir() + "data/";
  writeZev(s.dct, data + "zev_a.bin", "EEG_Fz", 3);
  writeZev(s.dct, data + "zev_b.bin", "EEG_Fz", 3);
  const std::string outDir = s.classificationDir();
  const std::string outA = outDir + "classifications_a.csv", outB = outDir + "classifications_b.csv";
  // The path without its trailing slash, so that a regular file can be created in the folder's
  // place.
  const std::string folder = outDir.substr(0, outDir.size() - 1);
  // spoil runs before the command and mend after the checks. The cases share one setup, so mend
  // has to make the classification folder usable again for the next round and for the final run.
  struct Case {
    const char* what;
    std::function<void()> spoil, mend;
    std::vector<std::string> failed;  // output files named in the messages
    std::string printed;              // the standard output
  };
  const Case cases[] = {
      {"the classification folder replaced by a file",
       [&] {
         fs::remove_all(folder);
         writeFileAtomically(folder, "not a folder");
       },
       [&] {
         fs::remove(folder);
         fs::create_directories(folder);
       },
       {outA, outB},
       ""},
      {"one output's name taken by a folder that holds something",
       [&] { fs::create_directories(outB + "/kept"); }, [&] { fs::remove_all(outB); }, {outB}, outA + "\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    k.spoil();
    const CliRun r = classify({"--model", "m", data});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, k.printed);
    for (const auto& f : k.failed) {
      // Finds the quoted path once, then searches again from the next character, so that each
      // failed output is reported exactly once.
      const auto at = r.err.find("\"" + f + "\"");
      ASSERT_NE(at, std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("\"" + f + "\"", at + 1), std::string::npos) << "named twice: " << r.err;
    }
    // False in the first case, where a plain file stands at the folder's path and there is nothing
    // to list.
    if (fs::is_directory(folder)) {
      // Nothing under a failed file's name, and no temporary file left.
      EXPECT_TRUE(handlertest::temporaryFilesIn(outDir).empty());
      // A non-empty expected output means that output a was completed although b failed, so its 3
      // rows must be readable.
      if (!k.printed.empty()) {
        EXPECT_EQ(readClassificationOutput(outA).nRows, 3);
      }
      // Asks for a regular file, not for mere existence: the folder planted under this name is
      // still there until mend removes it.
      EXPECT_FALSE(fs::is_regular_file(outB));
    }
    k.mend();
  }
  // Mended, the same command classifies both files.
  const CliRun ok = classify({"--model", "m", data});
  // classifications_a.csv is still present from the second case, so this run also shows that an
  // earlier output does not stop the same command.
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, outA + "\n" + outB + "\n");
}

// A model with weights for just one of its two types is still used, with status 0 and a warning.
// The table covers both directions, so a message with the types swapped would fail.
TEST(NimbrelClassify, TheModelTypeWarningSaysWhatIsClassified) {
  const std::string montage = "EEG_Fz,ECG_ECG";
  struct Case {
    const char* missing;       // the weights file the model lacks
    const char* kept;          // the type its output holds
    const char* warning;       // in the messages
    const char* notInWarning;  // not in them
  };
  const Case cases[] = {
      {"HEADCHU", "HEADonly", "Some Models do not use CHU data. Continuing with Head Set only model", "HEADCHU"},
      {"HEADonly", "HEADCHU", "Model \"m\" has no HEADonly weights. Continuing with its HEADCHU model only",
       "Head Set only"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.missing);
    // A new setup per round, because each round deletes a different weights file.
    ClassifierSetup s;
    writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
    writeModelType(s.models + "m/", "m", "HEADCHU", identityModel());
    // writeModelType leaves the model with the montage "EEG_Fz". It is replaced by the recording's
    // two-channel montage, since a mismatch would have the file refused as foreign before the
    // types mattered.
    writeFileAtomically(s.models + "m/model files.txt",
                        "Low Files\nl.bin\nHigh Files\nh.bin\nMontage\n" + montage + "\n");
    // Removes the weights file alone; the type's other files, such as its means, stay in the
    // folder.
    fs::remove(s.models + "m/" + k.missing + "_m_Weights.bin");
    const std::string file = s.program.dir() + "data/zev_r.bin";
    writeZev(s.dct, file, montage, 2);

    const CliRun r = classify({"--model", "m", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(k.warning), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(k.notInWarning), std::string::npos) << r.err;
    const auto out = readClassificationOutput(s.classificationDir() + "classifications_r.csv");
    ASSERT_EQ(out.values.models.count("m"), 1u);
    // Exactly one type under the model, and the next line pins which: with HEADCHU missing,
    // HEADonly must be the one kept.
    EXPECT_EQ(out.values.models.at("m").size(), 1u);
    EXPECT_EQ(out.values.models.at("m").count(k.kept), 1u);
  }
}

// The output file of an input whose name holds a line end is named escaped: one line.
TEST(NimbrelClassify, AnOutputPathIsPrintedWithItsControlCharactersEscaped) {
  ClassifierSetup s;
  writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
  const std::string input = s.program.dir() + "data/zev_new\nline.bin";
  writeZev(s.dct, input, "EEG_Fz", 3);
  const CliRun r = classify({"--model", "m", input});
  EXPECT_EQ(r.status, 0) << r.err;
  // The doubled backslash is C++ escaping: the output holds the four characters \x0a where the
  // name has a line end, so one path remains one line for whoever reads the list.
  EXPECT_EQ(r.out, s.classificationDir() + "classifications_new\\x0aline.csv\n");
  // Escaping applies to the printed path only; the file on disk keeps the real line end in its
  // name.
  EXPECT_EQ(readClassificationOutput(s.classificationDir() + "classifications_new\nline.csv").nRows, 3);
}

// What another member plants in a folder the group shares (a pipe at an input's name, a
// link at a model's name) is refused by name at once; the user's own links are followed.
TEST(NimbrelClassify, WhatAnotherMemberPlantsIsRefusedByNameWithoutWaitingAndTheUsersOwnLinksAreFollowed) {
  // Planting as another member needs a second user. Where switching is impossible those cases are
  // skipped, and the two with the user's own links still run.
  const bool twoUsers = testing::canSwitchUsers();
  struct Case {
    const char* what;
    bool needsTwoUsers;
    // Plants into the models folder and the shared recordings' "preprocessedData"; gives
    // the command's model and input.
    std::function<void(const std::string& models, const std::string& shared, const std::string& elsewhere,
                       std::string& model, std::string& input)>
        plant;
    int status;
    std::vector<std::string> named;  // each in quotes in the messages
    std::string reason;
  };
  // The two planted cases expect status 1 and a reason, the two with the user's own links status
  // 0. In the model link case a pipe replaces the means file in the copy outside, so a program
  // that followed the link and opened that file would block instead of refusing.
  const Case cases[] = {
      {"a pipe at the input's name", true,
       [](const std::string&, const std::string& shared, const std::string&, std::string&, std::string& input) {
         input = shared + "zev_planted.bin";
         ASSERT_EQ(testing::runAs(testing::kOtherMember, [&] { return ::mkfifo(input.c_str(), 0666) == 0 ? 0 : 1; }), 0);
       },
       1, {"zev_planted.bin"}, "not a regular file"},
      {"another member's link at the model's name, to a copy outside", true,
       [](const std::string& models, const std::string&, const std::string& elsewhere, std::string&, std::string&) {
         fs::rename(models + "m", elsewhere + "m");
         ASSERT_TRUE(testing::plantPipe(elsewhere + "m/HEADonly_m_Means.bin"));
         testing::giveTo(elsewhere + "m", testing::kOtherMember);
         ASSERT_TRUE(testing::linkAs(testing::kOtherMember, elsewhere + "m", models + "m"));
       },
       1, {"models/m"}, "user " + std::to_string(testing::kOtherMember.uid)},
      {"the user's own link to a recording", false,
       [](const std::string&, const std::string& shared, const std::string&, std::string&, std::string& input) {
         fs::create_symlink(shared + "zev_r.bin", shared + "zev_mine.bin");
         input = shared + "zev_mine.bin";
       },
       0, {}, ""},
      {"the user's own link to a model folder", false,
       [](const std::string& models, const std::string&, const std::string& elsewhere, std::string&, std::string&) {
         fs::rename(models + "m", elsewhere + "m");
         fs::create_directory_symlink(elsewhere + "m", models + "m");
       },
       0, {}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.needsTwoUsers && !twoUsers) continue;
    ClassifierSetup s;
    testing::TempFolder elsewhere;
    writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
    const std::string shared = s.program.dir() + "recordings/preprocessedData/";
    writeZev(s.dct, shared + "zev_r.bin", "EEG_Fz", 3);
    if (twoUsers) {
      testing::shareWithGroup(s.program.dir() + "recordings", testing::kVictim);
      testing::shareWithGroup(withoutTrailingSlash(s.models), testing::kVictim);
    }
    std::string model = "m", input = shared + "zev_r.bin";
    k.plant(s.models, shared, elsewhere.dir(), model, input);
    CliRun r{};
    // The pipe on which a wrong run could hang: the input itself if it is one, otherwise the means
    // file in the moved model. symlink_status looks at the name itself and does not follow a link.
    const std::string pipe = fs::is_fifo(fs::symlink_status(input)) ? input : elsewhere.dir() + "m/HEADonly_m_Means.bin";
    EXPECT_TRUE(testing::endsWithoutWaiting([&] { r = classify({"--model", model, input}); }, pipe));
    EXPECT_EQ(r.status, k.status) << r.err;
    for (const auto& n : k.named) {
      // A name starting with "models/" is resolved in the models folder by cutting those 7
      // characters, so "models/m" becomes s.models + "m"; other names belong to the shared
      // recordings folder.
      const std::string full = n.rfind("models/", 0) == 0 ? s.models + n.substr(7) : shared + n;
      EXPECT_NE(r.err.find(inQuotes(full)), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find(k.reason), std::string::npos) << r.err;
    if (k.status == 0) {
      // Takes the output path from the first printed line, so the check works for whichever name
      // the linked input leads to.
      EXPECT_EQ(readClassificationOutput(r.out.substr(0, r.out.find('\n'))).nRows, 3);
    }
  }
}

// A table of refusals over one shared setup. Faults visible in the arguments alone give 2, such as
// a missing file, an unknown option or two models of one name; those found on looking at models or
// inputs give 1.
TEST(NimbrelClassify, CommandLineAndModelRefusals) {
  ClassifierSetup s;
  writeModelType(s.models + "m/", "m", "HEADonly", identityModel());
  writeModelType(s.models + "other/", "other", "HEADonly", identityModel());
  // Gives this model the montage EEG_Cz while "m" keeps EEG_Fz, so naming both in one command must
  // fail on the montage.
  writeFileAtomically(s.models + "other/model files.txt", "Low Files\nl.bin\nHigh Files\nh.bin\nMontage\nEEG_Cz\n");
  // Column 0 exists in the epoch vector and column 100000 does not, which is the index the message
  // has to quote.
  writeModelType(s.models + "broken/", "broken", "HEADonly", identityModel({0, 100000}));
  const std::string file = s.program.dir() + "data/zev_a.bin";
  writeZev(s.dct, file, "EEG_Fz", 2);
  // A recording where an epoch vector file belongs; a model folder copied under another name.
  const std::string recording = s.program.dir() + "data/rec.csv";
  writeFileAtomically(recording, "Time,EEG_Fz\n0.000,1.5\n0.004,1.6\n");
  const std::string backup = s.program.dir() + "backup/m_backup";
  fs::create_directories(backup);
  // Copies the files under their old names, so the folder is called m_backup while its weights
  // file still says "m": the mismatch the last case expects to be named.
  fs::copy(s.models + "m", backup);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // in the output or the messages
  };
  const Case cases[] = {
      {{"-h"}, 0, "usage: nimbrel-classify"},
      {{}, 2, "usage:"},
      {{file}, 2, "give one to three models"},
      {{"--model", "m"}, 2, "at least one file"},
      {{"--model"}, 2, "--model needs a model"},
      {{"--model", "m", "--fast", file}, 2, "unknown option \"--fast\""},
      {{"--model", "m", "--model", "m", "--model", "x", "--model", "y", file}, 2, "one to three"},
      {{"--model", "m", "--model", s.models + "m", file}, 2, "share the name \"m\""},
      {{"--model", "absent", file}, 1, "\"absent\" is not a model folder"},
      {{"--model", "m", "--model", "other", file}, 1, "same sensor montage"},
      {{"--model", "m", s.program.dir() + "data/zev_none.bin"}, 1, "cannot open"},
      {{"--model", "broken", file}, 1, "column 100000 lies outside the epoch vector"},
      {{"--model", "m", recording}, 1,
       "\"" + recording + "\" is not an epoch vector file; preprocess it first with nimbrel-preprocess"},
      {{"--model", backup, file}, 1,
       "the model folder \"" + backup +
           "\" holds the files of model \"m\" (HEADonly_m_Weights.bin); a model folder must keep its model's name"},
  };
  for (const Case& k : cases) {
    std::string line;
    for (const auto& a : k.args) line += a + " ";
    SCOPED_TRACE(line);
    const CliRun r = classify(k.args);
    EXPECT_EQ(r.status, k.status);
    // Joins both streams because the help case and the refusals share this check; it does not pin
    // which stream carries the text.
    EXPECT_NE((r.out + r.err).find(k.text), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace nimbrel
