/*
 * Checks how settings are found, layered and turned into a parameter dictionary, and how the path,
 * file name and epoch vector column helpers behave. The settings tests write small ini files into
 * a temporary program folder, open them with openINI or initDCTParams, and read back values chosen
 * to show which layer supplied them. The layout tests go below the dictionary and hand a montage
 * and a small ini straight to the column calculation. The home folder, the settings source, the
 * folder creation switch, the working folder and XDG_DOCUMENTS_DIR are shared by the whole
 * process, so a test that changes one has to put it back for those that follow.
 */
#include "config/getParams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "config/fileUtil.h"
#include "config/testFolder.h"

using namespace nimbrel;
using nimbrel::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

// Every key the dictionary reads, with small but sensible values.
std::string dictionaryDefaults(const std::string& root, const std::string& conf) {
  // The values are tied to the assertions below. dataDir names a folder under root that is not
  // created, which forces the fallback to root. Three EEG channels, one EMG channel and two EMG
  // ranges give the 63 columns expected of the epoch vector, and nLoops = 10 marks a value that
  // came from this layer.
  return "[dirs]\nconf = " + conf + "\nrootDir = " + root +
         "\nmodels = models\nsplitData = splitData\ndiagnosticData = diagnosticData\n"
         "classificationOutput = classificationOutput\nstatistic = statistic\ndataDir = " +
         root + "/nowhere\n"
         "[runtimeOptions]\ndataSource = test\nautoDetectDataSource = 1\npreClassificationSmoothing = 0\n"
         "postClassificationAveraging = 3\nrealTimeClassification = 1\nnormalizedOutputFromTraining = 0\n"
         "latentVectorSpaceOutputFromTraining = 0\ncompressedDataOutputFromTraining = 0\n"
         "replaceNoisyTrainingData = 1\ntrainingDataStDevLimit = 4.0\nnLatentVectors = 2\ninterpolateInputData = 0\n"
         "renormDeflationWeights = 0\nwriteRealtimeDiagnostic = 0\nwriteRealtimeClassificationOutput = 0\n"
         "minimumNumberOfDeflatedFeatures = 20\nnLoops = 10\ntrainingFraction = 0.7\nkFold_k = 5\n"
         "lenArray = 10000\nrun_kFold = 0\nrun_CV = 0\nmvnpdfNormalize = None\nCenterVector_MeanOfMeans = 0\n"
         "limitFactor = 3.0\npreTrainingSmoothing = 1\nshowFeatureListPage = 1\nuseLastFeatureList = 0\n"
         "nEpochsToSkipHEAD = 2\nnEpochsToSkipCHU = 5\n"
         "[outputfiles]\nappendClassificationOutput = 0\nsaveTextEpochVectors = 0\nsaveTextModels = 0\nzevVersion = 1.0\n"
         "[channels]\nvalidSampleFreqs = 256,512\nmainsFreq = 50\nEMG_usesEEGchs = 0\nEMG_FreqRanges = 20-40,40-60\n"
         "EMG_ref = None\nremoveEOG = 1\npossibleDataTypes = EEG,EOG\ndefaultEEGChOrder = EEG_Fz,EEG_Cz\n"
         "defaultEOGChOrder = EOG_L,EOG_R\n"
         "[channels.test]\nmodelTypes = HEADonly,HEADCHU\nnodeTypes = HEAD,CHU\nSampleFreq = 256\n"
         "orderedHEADChNames = EEG_a,EEG_b,EEG_c,EMG_x\norderedCHUChNames = ECG_ECG\n"
         "[bands]\nbands = delta,theta\n"
         "[Nimbrel]\nsendModelNames = 1\nRelvanterDir = none\nRelvanterDir2 = none\nupdater = none\n"
         "autoDeflateType = None\ndeflateArg = 0.5\n"
         "[fft]\nepochLength = 2.0\ndf = 0.5\nstartFreq = 1.0\nendFreq = 40.0\n"
         "[QualityOfData]\nmaxConsecutiveDroppedPackets_ms = 100\nmaxTotalDroppedPackets_ms = 200\n"
         "maxConsecutiveMissingBeats = 2\nmaxTotalMissingBeats = 3\n"
         "[epochVectors]\nlenFlags = 2\ncolumnsPerEEGFeature = 4\nlenEOG = 3\nlenECG = 12\n"
         "HEADvarThreshold = 1000.5\nCHUvarThreshold = 2000\n";
}

// Gives a test its own program folder "prog/" with a defaults file and a starter file, and a conf
// that points at a "user/" folder not yet there. A test that wants its own user layer writes
// user/Nimbrel.ini before the first opening; the folder then exists and the starter is not copied
// over it.
class Settings : public ::testing::Test {
 protected:
  // No prog/Nimbrel.ini is written here, so conf comes from the defaults until a test adds that
  // file and selects the program folder's settings.
  void SetUp() override {
    setHomeDir(t.dir() + "prog/");
    t.write("prog/Nimbrel_defaults.ini", dictionaryDefaults(t.dir() + "root", t.dir() + "user"));
    // nLoops is 7 here and 10 in the defaults, so reading it back tells whether the starter copy
    // or the defaults answered.
    t.write("prog/Nimbrel.def", "[runtimeOptions]\nnLoops = 7\n");
  }
  // The settings source outlives the fixture, so it goes back to the working folder; otherwise the
  // next test would look for conf in this test's temporary folder.
  void TearDown() override { useProgramFolderSettings("./"); }
  // GoogleTest builds a new fixture object for each test, so files written by one test are not
  // seen by another. dir() ends in a slash, which is why paths are made by plain concatenation.
  TempFolder t;
};

TEST_F(Settings, FirstOpeningCreatesUserFolderWithStarterCopies) {
  // "user/" does not exist yet, so this opening has to create it and fill it from the program
  // folder before the values are read.
  auto ip = openINI();
  EXPECT_EQ(userDir(), t.dir() + "user/");
  EXPECT_TRUE(fs::exists(t.file("user/Nimbrel.ini")));
  EXPECT_TRUE(fs::exists(t.file("user/Nimbrel_template.ini")));
  EXPECT_EQ(ip->getInt("runtimeOptions", "nLoops"), 7);  // the starter file is the user layer
  // A later opening leaves an existing folder alone, even without its files.
  fs::remove(t.file("user/Nimbrel.ini"));
  auto again = openINI();
  EXPECT_FALSE(fs::exists(t.file("user/Nimbrel.ini")));
  // With the user file gone, the defaults' 10 shows through in place of the starter's 7.
  EXPECT_EQ(again->getInt("runtimeOptions", "nLoops"), 10);
}

TEST_F(Settings, ProgramFolderSettingsTakeConfFromTheProgramFolder) {
  // Names a different conf from the defaults' one, so userDir() tells which file was asked. It has
  // no effect until useProgramFolderSettings selects this folder.
  t.write("prog/Nimbrel.ini", "[dirs]\nconf = " + t.dir() + "other\n");
  // Written in advance so that "other/" already exists: the 3 read at the end then comes from this
  // file and not from a starter copy, which would give 7.
  t.write("other/Nimbrel.ini", "[runtimeOptions]\nnLoops = 3\n");
  // By default conf comes from the working folder's Nimbrel.ini (none here): the defaults'.
  openINI();
  EXPECT_EQ(userDir(), t.dir() + "user/");
  useProgramFolderSettings(t.dir() + "prog/");
  EXPECT_EQ(homeDir(), t.dir() + "prog/");
  // userDir() follows the most recent opening, so the switch made above is observed after opening
  // again.
  auto ip = openINI();
  EXPECT_EQ(userDir(), t.dir() + "other/");
  EXPECT_EQ(ip->configFilename, t.dir() + "other/Nimbrel.ini");
  EXPECT_EQ(ip->getInt("runtimeOptions", "nLoops"), 3);
}

// A relative conf names a folder beside the settings file that sets it, whatever the
// working folder; an absolute one and the documents form are taken as they are.
TEST_F(Settings, RelativeConfIsTakenFromItsSettingsFile) {
  const std::string prog = t.dir() + "prog/";
  // Fixes the documents folder, so that the "My Documents/" case has a known result whatever the
  // machine's own setting is.
  setenv("XDG_DOCUMENTS_DIR", (t.dir() + "docs").c_str(), 1);
  // A relative conf is joined to the program folder: "./a\b/" loses its "./", has its backslash
  // turned and becomes prog/a/b/. The ".." of "../shared" is kept, not resolved. A drive path such
  // as C:\conf counts as absolute on any platform and is not joined.
  const struct {
    const char* conf;
    std::string folder;
  } cases[] = {
      {".", prog},
      {"settings", prog + "settings/"},
      {"./a\\b/", prog + "a/b/"},
      {"../shared", prog + "../shared/"},
      {"/abs/conf", "/abs/conf/"},
      {"C:\\conf", "C:/conf/"},
      {"My Documents/Zorvat/x", t.dir() + "docs/Zorvat/x/"},
  };
  useProgramFolderSettings(prog);
  allowFolderCreation(false);  // the folders are only named here
  // The same file is rewritten for each case, and the folder is asked for in two ways, through a
  // full opening and straight from a parser on that file, which must agree.
  for (const auto& c : cases) {
    t.write("prog/Nimbrel.ini", std::string("[dirs]\nconf = ") + c.conf + "\n");
    openINI();
    EXPECT_EQ(userDir(), c.folder) << c.conf;
    EXPECT_EQ(confFolderOf(iniParser(prog + "Nimbrel.ini", prog)), c.folder) << c.conf;
  }
  // The switch is process-wide; left off, later tests that expect folders to be created would
  // fail.
  allowFolderCreation(true);
  unsetenv("XDG_DOCUMENTS_DIR");
  // The settings of the working folder, named as the desktop program names them there.
  t.write("prog/Nimbrel.ini", "[dirs]\nconf = settings\n");
  const fs::path cwd = fs::current_path();
  // Once inside the program folder the parser gets a bare file name with no folder in front, so
  // the relative conf stays relative: "settings/" and not a full path.
  fs::current_path(t.dir() + "prog");
  EXPECT_EQ(confFolderOf(iniParser("Nimbrel.ini")), "settings/");
  fs::current_path(cwd);
  // Folder creation is on again by now, so this shows that confFolderOf names the folder without
  // making it.
  EXPECT_FALSE(fs::exists(prog + "settings"));
}

// The desktop program takes the working folder's settings only when they are whole (a
// defaults file); a lone "Nimbrel.ini", such as the per-user folder holds, is not.
TEST_F(Settings, DesktopSettingsOfTheWorkingFolderNeedItsDefaultsFile) {
  const std::string prog = t.dir() + "prog/";
  const fs::path cwd = fs::current_path();
  fs::create_directories(t.dir() + "work");
  fs::current_path(t.dir() + "work");
  // name is the settings file useDesktopSettings returns and confFrom the folder conf is then read
  // from. The presence of Nimbrel_defaults.ini decides both; Nimbrel.ini makes no difference, with
  // or without it.
  const struct {
    std::vector<const char*> files;  // in the working folder
    std::string name, confFrom;
  } cases[] = {
      {{}, prog + "Nimbrel.ini", prog},
      {{"Nimbrel.ini"}, prog + "Nimbrel.ini", prog},
      {{"Nimbrel_defaults.ini"}, "Nimbrel.ini", "./"},
      {{"Nimbrel_defaults.ini", "Nimbrel.ini"}, "Nimbrel.ini", "./"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, since the cases share one folder. fs::remove returns
    // false for a file that is not there, so the first round needs no check.
    for (const char* f : {"Nimbrel.ini", "Nimbrel_defaults.ini"}) fs::remove(t.file(std::string("work/") + f));
    std::string label;
    for (const char* f : c.files) {
      t.write(std::string("work/") + f, "[dirs]\nconf = .\n");
      label += std::string(f) + " ";
    }
    EXPECT_EQ(useDesktopSettings(prog), c.name) << label;
    EXPECT_EQ(confFolder(), c.confFrom) << label;
    // The home folder stays the program folder even when the working folder supplies the settings.
    EXPECT_EQ(homeDir(), prog) << label;
  }
  // Started in the per-user folder itself, it opens the program folder's layers over that folder's file.
  fs::remove(t.file("work/Nimbrel_defaults.ini"));
  t.write("work/Nimbrel.ini", "[runtimeOptions]\nnLoops = 4\n");
  // conf now names the working folder itself, so the same lone Nimbrel.ini that was passed over as
  // a source of program settings is picked up as the user layer.
  t.write("prog/Nimbrel_defaults.ini", dictionaryDefaults(t.dir() + "root", t.dir() + "work"));
  const auto ip = openINI(useDesktopSettings(prog));
  EXPECT_EQ(ip->defaultFilename, prog + "Nimbrel_defaults.ini");
  EXPECT_EQ(ip->configFilename, t.dir() + "work/Nimbrel.ini");
  // 4 comes from the working folder's file; the defaults would give 10 and the starter 7.
  EXPECT_EQ(ip->getInt("runtimeOptions", "nLoops"), 4);
  fs::current_path(cwd);
}

TEST_F(Settings, DictionaryFromLayers) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so this is 31 January 2024, 23:59:59. The last
  // second of a month would expose a slip in either the date or the time part of the file name.
  tm.tm_year = 124, tm.tm_mon = 0, tm.tm_mday = 31, tm.tm_hour = 23, tm.tm_min = 59, tm.tm_sec = 59;
  // A negative value lets mktime work out whether daylight saving applies, so the time survives
  // the trip back to local time in any zone.
  tm.tm_isdst = -1;
  std::time_t when = std::mktime(&tm);  // local time, as the file name uses
  auto d = initDCTParams({}, when);
  const std::string root = t.dir() + "root/";
  EXPECT_EQ(d->getString("rootDir"), root);
  // Building the dictionary creates these folders under the root, and their names carry a trailing
  // slash so that callers can append a file name directly.
  for (const char* key : {"modelDir", "splitDir", "diagDir", "classificationDir", "statisticDir"}) {
    EXPECT_TRUE(fs::is_directory(d->getString(key))) << key;
    EXPECT_EQ(d->getString(key).back(), '/') << key;
  }
  EXPECT_EQ(d->getString("rtDiagFilename"), root + "diagnosticData/rt_20240131_235959.txt");
  EXPECT_EQ(d->getString("dataDir"), root);  // the configured data folder does not exist
  // 7 comes from the starter file copied to the user folder, while averaging below has no user
  // value and keeps the defaults' 3.
  EXPECT_EQ(d->getInt("nLoops"), 7);
  EXPECT_EQ(d->getInt("averaging"), 3);
  EXPECT_FALSE(d->getBool("deflated"));
  EXPECT_EQ(d->getStringList("defaultEOGChOrder"), (std::vector<std::string>{"EOG_L", "EOG_R"}));
  EXPECT_EQ(d->getRecord("nEpochsToSkip")->getInt("CHU"), 5);
  EXPECT_EQ(d->getFloatList("validSampleFreqs"), (std::vector<double>{256, 512}));
  // The mains frequency is held as text, not as a number.
  EXPECT_EQ(d->getString("MainsFreq"), "50");
  EXPECT_EQ(d->getInt("meanOfMeans"), 0);
  auto ev = d->evProps();
  // HEAD takes 36 EEG, 2 EMG, 3 EOG, 6 variance and 2 flag columns, which makes 49; CHU adds 12
  // data and 2 flag columns, 63 in all.
  EXPECT_EQ(ev->lenVector, 63);
  EXPECT_EQ(ev->node("HEAD").varThreshold, 1000.5);
  EXPECT_EQ(d->getStringList("orderedCHUChNames"), std::vector<std::string>{"ECG_ECG"});
}

TEST_F(Settings, EveryKeyLandsUnderItsOwnName) {
  // Each setting gets a value no other has, in the user layer, so that two keys read
  // into each other's place cannot pass.
  enum Kind { Int, Float, Text };
  // The dictionary name and the ini name often differ, as with rtGauge, which is read from
  // realTimeClassification. A new setting belongs here with its kind, which picks both the value
  // written and the getter used to read it.
  const struct {
    const char* dictKey;
    const char* section;
    const char* iniKey;
    Kind kind;
  } keys[] = {
      {"autoDetectDataSource", "runtimeOptions", "autoDetectDataSource", Int},
      {"preClassificationSmoothing", "runtimeOptions", "preClassificationSmoothing", Int},
      {"postClassificationAveraging", "runtimeOptions", "postClassificationAveraging", Int},
      {"rtGauge", "runtimeOptions", "realTimeClassification", Int},
      {"normalizedOutput", "runtimeOptions", "normalizedOutputFromTraining", Int},
      {"latentVectorSpaceOutput", "runtimeOptions", "latentVectorSpaceOutputFromTraining", Int},
      {"compressedDataOutput", "runtimeOptions", "compressedDataOutputFromTraining", Int},
      {"replaceNoisyTrainingData", "runtimeOptions", "replaceNoisyTrainingData", Int},
      {"trainingDataStDevLimit", "runtimeOptions", "trainingDataStDevLimit", Float},
      {"nLatentVectors", "runtimeOptions", "nLatentVectors", Int},
      {"interpolate", "runtimeOptions", "interpolateInputData", Int},
      {"renormDeflationWeights", "runtimeOptions", "renormDeflationWeights", Int},
      {"writeRealtimeDiagnostic", "runtimeOptions", "writeRealtimeDiagnostic", Int},
      {"writeRealtimeClassificationOutput", "runtimeOptions", "writeRealtimeClassificationOutput", Int},
      {"minNumFeatures", "runtimeOptions", "minimumNumberOfDeflatedFeatures", Int},
      {"nLoops", "runtimeOptions", "nLoops", Int},
      {"trainingFraction", "runtimeOptions", "trainingFraction", Float},
      {"kFold_k", "runtimeOptions", "kFold_k", Int},
      {"lenArray", "runtimeOptions", "lenArray", Int},
      {"run_kFold", "runtimeOptions", "run_kFold", Int},
      {"run_CV", "runtimeOptions", "run_CV", Int},
      {"mvnpdfNormalize", "runtimeOptions", "mvnpdfNormalize", Text},
      {"meanOfMeans", "runtimeOptions", "CenterVector_MeanOfMeans", Int},
      {"limitFactor", "runtimeOptions", "limitFactor", Float},
      {"smoothingLen", "runtimeOptions", "preTrainingSmoothing", Int},
      {"showFeatureListPage", "runtimeOptions", "showFeatureListPage", Int},
      {"useLastFL", "runtimeOptions", "useLastFeatureList", Int},
      {"appendLogfile", "outputfiles", "appendClassificationOutput", Int},
      {"saveTextEpochVector", "outputfiles", "saveTextEpochVectors", Int},
      {"saveTextModels", "outputfiles", "saveTextModels", Int},
      {"zevVersion", "outputfiles", "zevVersion", Float},
      {"SampleFreq", "channels.test", "SampleFreq", Float},
      {"MainsFreq", "channels", "mainsFreq", Text},
      {"EMG_usesEEGchs", "channels", "EMG_usesEEGchs", Int},
      {"EMGrefName", "channels", "EMG_ref", Text},
      {"removeEOG", "channels", "removeEOG", Int},
      {"sendingModelNames", "Nimbrel", "sendModelNames", Int},
      {"RelvanterDir", "Nimbrel", "RelvanterDir", Text},
      {"RelvanterDir2", "Nimbrel", "RelvanterDir2", Text},
      {"updater", "Nimbrel", "updater", Text},
      {"autoDeflateType", "Nimbrel", "autoDeflateType", Text},
      {"deflateArg", "Nimbrel", "deflateArg", Float},
      {"maxConsecutiveDroppedPackets_ms", "QualityOfData", "maxConsecutiveDroppedPackets_ms", Int},
      {"maxTotalDroppedPackets_ms", "QualityOfData", "maxTotalDroppedPackets_ms", Float},
      {"maxConsecutiveMissingBeats", "QualityOfData", "maxConsecutiveMissingBeats", Float},
      {"maxTotalMissingBeats", "QualityOfData", "maxTotalMissingBeats", Int},
  };
  std::map<std::string, std::string> bySection;
  // The value depends on the row's position: row 8, a Float, gets 1009.25 and row 21, a Text, gets
  // text1022. On/off settings get such numbers too, so a read that squeezed them to 0 or 1 would
  // be caught.
  auto valueOf = [](size_t i, Kind k) {
    if (k == Int) return std::to_string(1001 + i);
    if (k == Float) return std::to_string(1001 + i) + ".25";
    return "text" + std::to_string(1001 + i);
  };
  // Lines are gathered by section first, because the table does not keep a section's rows together
  // and each section is to be written under a single header.
  for (size_t i = 0; i < std::size(keys); ++i)
    bySection[keys[i].section] += std::string(keys[i].iniKey) + " = " + valueOf(i, keys[i].kind) + "\n";
  // These two end up inside the nEpochsToSkip record, so the table's plain lookup does not fit
  // them. 2001 and 2002 lie outside the range the rows use.
  bySection["runtimeOptions"] += "nEpochsToSkipHEAD = 2001\nnEpochsToSkipCHU = 2002\n";
  std::string user;
  for (const auto& [section, lines] : bySection) user += "[" + section + "]\n" + lines;
  t.write("user/Nimbrel.ini", user);
  auto d = initDCTParams();
  for (size_t i = 0; i < std::size(keys); ++i) {
    const auto& k = keys[i];
    SCOPED_TRACE(k.dictKey);
    if (k.kind == Int) {
      EXPECT_EQ(d->getInt(k.dictKey), 1001 + static_cast<long long>(i));
    } else if (k.kind == Float) {
      // Exact comparison is sound here: a quarter and these small whole numbers have exact binary
      // forms.
      EXPECT_EQ(d->getFloat(k.dictKey), 1001.25 + static_cast<double>(i));
    } else {
      EXPECT_EQ(d->getString(k.dictKey), valueOf(i, Text));
    }
  }
  // averaging and realTimeClassification are second names for settings the table already covers,
  // so both names must give the same value.
  EXPECT_EQ(d->getInt("averaging"), d->getInt("postClassificationAveraging"));
  EXPECT_EQ(d->getInt("realTimeClassification"), d->getInt("rtGauge"));
  EXPECT_EQ(d->getRecord("nEpochsToSkip")->getInt("HEAD"), 2001);
  EXPECT_EQ(d->getRecord("nEpochsToSkip")->getInt("CHU"), 2002);
}

TEST_F(Settings, DataFolderRule) {
  // Opening the settings first establishes the user folder, which is where dataDir.txt is kept.
  openINI();
  fs::create_directories(t.file("stored"));
  // The file rec.csv need not exist: its folder is what gets stored, with a trailing slash and no
  // line end.
  writeDataDir(t.dir() + "stored/rec.csv");
  EXPECT_EQ(readFileText(t.file("user/dataDir.txt")), t.dir() + "stored/");
  EXPECT_EQ(initDCTParams()->getString("dataDir"), t.dir() + "stored/");
  // A stored line end is stripped before the folder test.
  t.write("user/dataDir.txt", t.dir() + "stored/\r\n");
  // getDataDir hands back the text as stored, line end included; the stripping takes place while
  // the dictionary is built.
  EXPECT_EQ(getDataDir(), t.dir() + "stored/\r\n");
  EXPECT_EQ(initDCTParams()->getString("dataDir"), t.dir() + "stored/");
  // A stored folder that has gone falls back to the data root.
  fs::remove_all(t.file("stored"));
  // The result is rootDir and not the configured dataDir, since that "nowhere" folder does not
  // exist either.
  EXPECT_EQ(initDCTParams()->getString("dataDir"), t.dir() + "root/");
}

TEST_F(Settings, MissingKeyStopsTheBuildNamingSectionAndKey) {
  std::string text = dictionaryDefaults(t.dir() + "root", t.dir() + "user");
  // The starter file sets nothing but nLoops, so taking this line out of the defaults leaves
  // lenArray without a value in any layer. Should the line's spelling in the defaults change, find
  // returns npos and erase throws, so the test cannot pass by accident.
  auto at = text.find("lenArray = 10000\n");
  text.erase(at, std::string("lenArray = 10000\n").size());
  t.write("prog/Nimbrel_defaults.ini", text);
  try {
    initDCTParams();
    // FAIL returns from the test, so reaching it means the build went through without the key.
    FAIL() << "no error";
  } catch (const IniError& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("lenArray"), std::string::npos) << msg;
    EXPECT_NE(msg.find("runtimeOptions"), std::string::npos) << msg;
  }
}

TEST_F(Settings, WithoutChuNodeTypeItsColumnsAreStillReserved) {
  // This layer replaces nodeTypes alone; orderedCHUChNames is still set in the defaults, yet must
  // not reach the dictionary.
  t.write("user/Nimbrel.ini", "[channels.test]\nnodeTypes = HEAD\n");
  auto d = initDCTParams();
  EXPECT_FALSE(d->contains("orderedCHUChNames"));
  // The same 63 as with both nodes: 49 for HEAD and 14 for CHU, so column positions do not depend
  // on whether CHU is in use.
  EXPECT_EQ(d->evProps()->lenVector, 63);
}

TEST_F(Settings, PlotParamsFallbacks) {
  // spanFactor, upperScaleLimit and headonly are left out and lowerScaleLimit is a word instead of
  // a number, so the checks below see the fallback values. The unit text None is read as an empty
  // string.
  t.write("user/Nimbrel.ini",
          "[eeg.plot]\nsampleFreq = 256\nfullScaleVoltage = 100\nvOffset = 0\nunitText = None\nscUnits = 1\n"
          "plotBackgroundColor = black\nplotCanvasSize = 800,200\ngridlineColor = grey\nscaleBarHeight = 20\n"
          "lowerScaleLimit = low\nplotLineThickness = 1\nplotSize = 800,200\nplotLineColor = red,blue\n"
          "plotPos = 10,20\ntimeUnits = s\nvisible = 1,1\ntimeAxis = 1\n");
  auto p = getPlotParams({}, "eeg");
  EXPECT_EQ(p.unitText, "");
  EXPECT_EQ(p.spanFactor, 96.0);
  EXPECT_EQ(p.lowerScaleLimit, -1e50);
  EXPECT_EQ(p.upperScaleLimit, 1e50);
  EXPECT_EQ(p.plotPosY, 20);
  EXPECT_FALSE(p.headonly);
  // A plotPos of three numbers has to be refused, not cut down to a pair.
  t.write("user/Nimbrel.ini", readFileText(t.file("user/Nimbrel.ini")) + "[eeg.plot]\nplotPos = 1,2,3\n");
  EXPECT_THROW(getPlotParams({}, "eeg"), IniError);
}

struct PathCase {
  const char* in;
  const char* out;
};

TEST(PathRules, GetPath) {
  setenv("XDG_DOCUMENTS_DIR", "/home/u/Docs", 1);
  // Backslashes become slashes, repeated slashes shrink to one and a single slash ends the result.
  // A leading pair is kept, because it marks a server path: \\server\share gives //server/share/.
  const PathCase cases[] = {
      {"My Documents/Zorvat/Nimbrel", "/home/u/Docs/Zorvat/Nimbrel/"},
      {"C:\\data\\run", "C:/data/run/"},
      {"data//run/", "data/run/"},
      {"/abs/path", "/abs/path/"},
      {"//server/share\\x", "//server/share/x/"},
      {"\\\\server\\share", "//server/share/"},
      {"rel", "rel/"},
  };
  for (const auto& c : cases) EXPECT_EQ(getPath(c.in), c.out) << c.in;
  EXPECT_THROW(getPath(""), std::invalid_argument);
  // Slashes alone name no folder, so this is refused just as the empty string is.
  EXPECT_THROW(getPath("//"), std::invalid_argument);
  unsetenv("XDG_DOCUMENTS_DIR");
}

TEST(PathRules, MakeDirAndCheckDir) {
  TempFolder t;
  // Neither "a" nor "b" exists, and the separators are mixed, so all levels must be created from
  // one call.
  makeDir(t.dir() + "a/b\\c");
  EXPECT_TRUE(fs::is_directory(t.file("a/b/c")));
  EXPECT_EQ(checkDir(t.dir() + "a"), t.dir() + "a/");
  EXPECT_EQ(checkDir(t.dir() + "x/y/"), t.dir() + "x/y/");
  EXPECT_TRUE(fs::is_directory(t.file("x/y")));
  EXPECT_EQ(splitPath("C:/a/b"), (std::vector<std::string>{"C:", "a", "b"}));
  // The levels are the folders to create one after another, outermost first. A drive, or a server
  // with its share, cannot be created and is no level of its own, so "//server/share" alone gives
  // an empty list.
  const struct {
    const char* path;
    std::vector<std::string> levels;
  } cases[] = {
      {"C:/a/b", {"C:/a/", "C:/a/b/"}},
      {"//server/share/a/b", {"//server/share/a/", "//server/share/a/b/"}},
      {"\\\\server\\share\\a", {"//server/share/a/"}},
      {"//server/share", {}},
      {"/tmp/x", {"/tmp/", "/tmp/x/"}},
      {"rel/x", {"rel/", "rel/x/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(makeDirLevels(c.path), c.levels) << c.path;
}

TEST(PathRules, FolderCreationCanBeSwitchedOff) {
  TempFolder t;
  // While the switch is off, makeDir does nothing and reports no error, and checkDir still returns
  // the path with its slash.
  allowFolderCreation(false);
  makeDir(t.dir() + "a/b");
  EXPECT_EQ(checkDir(t.dir() + "c"), t.dir() + "c/");
  // Turned on again before the remaining checks. The check above is an EXPECT, which does not
  // leave the test on failure, so this line is still reached.
  allowFolderCreation(true);
  EXPECT_FALSE(fs::exists(t.dir() + "a"));
  EXPECT_FALSE(fs::exists(t.dir() + "c"));
}

TEST(SmallHelpers, FileExtAndDerivedNames) {
  // The split is at the last dot, and the dot belongs to neither part: "a.b.c" gives "a.b" and
  // "c". Without a dot the extension is empty, and a dot in a folder name does not disturb a later
  // one.
  const std::pair<const char*, std::pair<const char*, const char*>> cases[] = {
      {"rec.csv", {"rec", "csv"}}, {"a.b.c", {"a.b", "c"}}, {"gUSB001", {"gUSB001", ""}},
      {".bin", {"", "bin"}},       {"name.", {"name", ""}}, {"d.x/zev_a.b.bin", {"d.x/zev_a.b", "bin"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fileExt(in), std::make_pair(std::string(want.first), std::string(want.second))) << in;
  // The order is the names, then each name against the average, then the pairs with the earlier
  // name first. Three channels give 3 + 3 + 3 = 9 names, and at 4 columns each those are the 36
  // EEG columns of the layout below.
  EXPECT_EQ(makeDiffChNameList({"Fz", "Cz", "Pz"}),
            (std::vector<std::string>{"Fz", "Cz", "Pz", "Fz-avg", "Cz-avg", "Pz-avg", "Fz-Cz", "Fz-Pz", "Cz-Pz"}));
  EXPECT_EQ(makeDiffChNameList({"Fz"}), (std::vector<std::string>{"Fz", "Fz-avg"}));
  EXPECT_TRUE(makeDiffChNameList({}).empty());
}

// The layout of a head montage: HEAD then CHU, with the counts of the montage.
struct LayoutCase {
  const char* name;
  const char* montage;
  long long usesEEG;
  // Ends are exclusive, so headFlagend is also the number of HEAD columns. lenVector is 14 more in
  // each case, for CHU's 12 data and 2 flag columns.
  long long headFlagend, varlength, lenVector;
};

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, Columns) {
  const auto& c = GetParam();
  TempFolder t;
  // N.ini itself is never written; the parser opened on that name finds its values in
  // N_defaults.ini beside it.
  t.write("N_defaults.ini",
          "[epochVectors]\nlenFlags = 2\ncolumnsPerEEGFeature = 4\nlenEOG = 3\nlenECG = 12\n"
          "HEADvarThreshold = 10\nCHUvarThreshold = 20\n");
  iniParser ip(t.file("N.ini"), t.dir());
  ParamDict d;
  // One column per range gives 2 EMG columns. With EMG_usesEEGchs set and three EEG channels there
  // are 8, which accounts for 55 against 49 in the table.
  d.set("EMG_FreqRanges", std::vector<std::string>{"20-40", "40-60"});
  d.set("EMG_usesEEGchs", c.usesEEG);
  auto ev = buildEpochVectorLayout(d, splitMontage(c.montage), ip);
  const auto& head = ev->node("HEAD");
  const auto& chu = ev->node("CHU");
  EXPECT_EQ(head.flagend, c.headFlagend);
  EXPECT_EQ(head.varlength, c.varlength);
  // HEAD's blocks follow one another without gaps: data, variance, flags. A column added to one
  // block shifts all that come after it.
  EXPECT_EQ(head.varstart, head.lenData);
  EXPECT_EQ(head.flagstart, head.varend);
  EXPECT_EQ(chu.lenData, 12);
  // CHU begins where HEAD ends. Its 12 data columns and 2 flags already fill the 14 up to
  // lenVector, so its variance block is empty.
  EXPECT_EQ(chu.varstart, head.flagend + 12);
  EXPECT_EQ(chu.flagend, c.lenVector);
  EXPECT_EQ(ev->lenVector, c.lenVector);
  EXPECT_EQ(ev->lenFlags, 2);
  EXPECT_EQ(head.varThreshold, 10.0);
  EXPECT_EQ(chu.varThreshold, 20.0);
}

// One EEG channel gives 2 names of 4 columns, so 8, and 1 variance column. A name with a blank in
// front is not recognised, so the montage with blanks counts one EEG and no EMG: 8 + 3 + 1 + 2 =
// 14. "EMG" counts as an EMG channel but "EMGx" does not. Without EEG the variance block is empty
// while the EOG columns remain.
const LayoutCase kLayouts[] = {
    // 36 EEG + 2 EMG + 3 EOG = 41 data columns, 6 variance, 2 flags; CHU 12 + 2.
    {"worked", "EEG_a,EEG_b,EEG_c,EMG_x", 0, 49, 6, 63},
    {"emgUsesEeg", "EEG_a,EEG_b,EEG_c,EMG_x", 1, 55, 6, 69},
    {"blanksAfterCommas", "EEG_a, EEG_b, EEG_c, EMG_x", 0, 2 * 4 + 3 + 1 + 2, 1, 2 * 4 + 3 + 1 + 2 + 14},
    {"plainEmgCountsEmgxNot", "EEG_a,EMG,EMGx", 0, 8 + 2 + 3 + 1 + 2, 1, 16 + 14},
    {"noEeg", "EMG_x,ECG_ECG", 0, 2 + 3 + 2, 0, 7 + 14},
    {"oneEeg", "EEG_a", 0, 8 + 3 + 1 + 2, 1, 14 + 14},
};

// The case name becomes part of the test name, so it must be unique and made of letters and
// digits; GoogleTest rejects blanks in it.
INSTANTIATE_TEST_SUITE_P(Montages, Layout, ::testing::ValuesIn(kLayouts),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST(LayoutErrors, ChuNeedsHeadAndOtherNodesHoldOnlyFlags) {
  TempFolder t;
  // The keys for EEG and EOG columns are left out on purpose, so that the HEAD call at the end
  // runs into a missing one.
  t.write("N_defaults.ini", "[epochVectors]\nlenFlags = 2\nlenECG = 12\nCHUvarThreshold = 1\n");
  iniParser ip(t.file("N.ini"), t.dir());
  ParamDict d;
  // The dictionary is empty, so there is no HEAD layout for CHU's columns to follow.
  EXPECT_THROW(calcEpochVectorLength("CHU", d, {}, ip), std::exception);
  // A node name that is neither HEAD nor CHU is no error: it gets the 2 flag columns and is marked
  // as not full.
  auto other = calcEpochVectorLength("XYZ", d, {}, ip);
  EXPECT_FALSE(other.full);
  EXPECT_EQ(other.lenFlags, 2);
  EXPECT_THROW(calcEpochVectorLength("HEAD", d, {"EEG_a"}, ip), IniError);  // columnsPerEEGFeature missing
}

}  // namespace
