#pragma once
// Opening the INI layers, the path rules, the parameter dictionary and the
// epoch-vector layout.
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/evProps.h"
#include "config/iniParser.h"
#include "config/paramDict.h"

namespace nimbrel {

// The program folder ("./" until set) and the per-user folder (set by every openINI).
void setHomeDir(const std::string& hd);
std::string homeDir();
std::string userDir();

// The folder whose "Nimbrel.ini" the first pass of openINI reads `conf` from: the
// working folder ("./") until set, as the desktop program has it.
void setConfFolder(const std::string& folder);
std::string confFolder();

// The folder of the running executable followed by "/", or the folder of `argv0` when
// that is not available.
std::string programFolder(const std::string& argv0);

// The command-line programs' settings rule: `folder` is the program folder and also
// where `conf` is read, so a program reads the settings of the programs beside it
// whatever folder it is started from.
void useProgramFolderSettings(const std::string& folder);

// The desktop program's settings rule: the settings of the working folder when it holds
// "Nimbrel_defaults.ini", else those of `programFolder`, so the program starts from any
// folder. Sets the program folder and the folder `conf` is read
// from, and returns the name to open the layers under.
std::string useDesktopSettings(const std::string& programFolder);

// The settings file of `ip` that `conf` of section `dirs` comes from: the user layer's
// when it sets the key, else the defaults layer's.
std::string confSourceFile(const iniParser& ip);
// The per-user folder that `conf` of `ip` names, ending in "/". A relative one is taken
// from the folder of the settings file that sets it (the program folder for the
// command-line programs), never from the working folder of the moment.
std::string confFolderOf(const iniParser& ip);

// The user's documents folder: $XDG_DOCUMENTS_DIR, else $HOME/Documents (the
// profile's Documents folder on Windows), else Documents in the home folder of the
// user's entry in the user database. Throws std::runtime_error naming HOME when there is
// none: never a folder relative to the working folder.
std::string documentsFolder();

std::vector<std::string> splitPath(const std::string& text);
std::string getPath(const std::string& text);
// The folders makeDir tests and creates, in order, each ending in "/": from the first
// part, except that a drive ("C:") is joined with the next part and a network path's
// server and share ("//server/share") are never among them.
std::vector<std::string> makeDirLevels(const std::string& path);
void makeDir(const std::string& path);
std::string checkDir(const std::string& path);

// Whether makeDir, checkDir and openINI may create folders (and the per-user starter
// files). A program that only reports the settings switches it off for its whole run.
void allowFolderCreation(bool allowed);
bool folderCreationAllowed();

// Opens both INI layers; with no name, homeDir() + "Nimbrel.ini".
std::shared_ptr<const iniParser> openINI(const std::string& passedfilename = "");

// The INI argument of the configuration functions: absent (the layers are opened
// anew), a file name (opened under that name) or an open reader.
class IniArg {
 public:
  IniArg() = default;
  IniArg(const char* filename) : name_(filename) {}
  IniArg(std::string filename) : name_(std::move(filename)) {}
  IniArg(const iniParser& reader) : borrowed_(&reader) {}
  IniArg(std::shared_ptr<const iniParser> reader) : owned_(std::move(reader)) {}
  // The reader; an absent or named argument opens the layers on the first call and
  // caches them, so one argument reads one snapshot of the files however often it is
  // asked. The cache is filled without a lock: an IniArg belongs to one call on one thread.
  const iniParser& reader() const;

 private:
  std::optional<std::string> name_;
  const iniParser* borrowed_ = nullptr;
  // A given reader, or the one reader() opened and caches (hence mutable).
  mutable std::shared_ptr<const iniParser> owned_;
};

// Builds the parameter dictionary; `buildTime` names the real-time diagnostic file
// (the current time when absent).
std::shared_ptr<ParamDict> initDCTParams(const IniArg& passedIP = {},
                                         std::optional<std::time_t> buildTime = std::nullopt);

struct PlotParams {
  double sampleFreq = 0, fullScaleVoltage = 0, vOffset = 0;
  std::string unitText;
  double scUnits = 0;
  std::string plotBackgroundColor;
  std::vector<long long> plotCanvasSize;
  std::string gridlineColor;
  long long scaleBarHeight = 0;
  double spanFactor = 96.0, lowerScaleLimit = -1e50, upperScaleLimit = 1e50;
  long long plotLineThickness = 0;
  std::vector<long long> plotSize;
  std::vector<std::string> plotLineColor;
  long long plotPosX = 0, plotPosY = 0;
  std::string timeUnits;
  std::vector<long long> visible;
  bool headonly = false;
  long long timeAxis = 0;
};
PlotParams getPlotParams(const IniArg& passedIP, const std::string& plotName);

// The last data folder, kept in userDir() + "dataDir.txt".
void writeDataDir(const std::string& dir);
std::string getDataDir();

// Base name and extension: the text is cut at its last "." (path included).
std::pair<std::string, std::string> fileExt(const std::string& filename);
// Derived EEG channel names: every name, every name + "-avg", every pair i<j as "a-b".
std::vector<std::string> makeDiffChNameList(const std::vector<std::string>& chNames);

// Montage text cut at every "," (items not trimmed).
std::vector<std::string> splitMontage(const std::string& text);

// One node's layout entry; "CHU" starts after the "HEAD" entry of dct's evProps.
NodeLayout calcEpochVectorLength(const std::string& nodeType, const ParamDict& dct,
                                 const std::vector<std::string>& montage, const IniArg& passedIP = {});
double getVarThreshold(const std::string& nodeType, const IniArg& passedIP = {});
// The whole layout from a head-set montage: "HEAD" entry stored first, then "CHU",
// then lenVector and lenFlags. The new record becomes dct's evProps and is returned.
EvPropsPtr buildEpochVectorLayout(ParamDict& dct, const std::vector<std::string>& headMontage,
                                  const IniArg& passedIP = {});

}  // namespace nimbrel
