// nimbrel-settings: loads the settings layers of a program folder the way the programs in
// it load them and prints what they configure: the files read, the folders, the data
// source and the epoch-vector layout of its montage. It only reads: no folder and no
// starter file is created.
#include <iostream>
#include <string>

#include "config/failureText.h"
#include "config/getParams.h"
#include "config/programOutput.h"
#include "config/programSignals.h"
#include "config/textUtil.h"

namespace {

const char* kUsage =
    "Usage: nimbrel-settings [PROGRAM_FOLDER]\n"
    "       nimbrel-settings -h | --help\n"
    "\n"
    "Prints what the settings configure: the settings files read, the data source, the\n"
    "data root, the epoch length, the head-set montage and the epoch-vector layout.\n"
    "These are the settings of the command-line programs in PROGRAM_FOLDER (default: the\n"
    "folder of this program, so the settings the programs beside it use, from any working\n"
    "folder): its Nimbrel_defaults.ini, overridden by the per-user Nimbrel.ini in the folder\n"
    "that [dirs] conf names (read from PROGRAM_FOLDER's Nimbrel.ini when there is one; a\n"
    "relative folder is taken from PROGRAM_FOLDER).\n"
    "Nothing is created or changed.\n"
    "Exit status: 0 on success, 1 when the settings cannot be read, 2 for a bad command line.\n";

// Reads the arguments completely before touching any settings, so help and a bad command line give
// their answer even where the settings cannot be loaded. Returns the exit status and leaves the
// check of the output itself to main.
int run(int argc, char** argv) {
  using namespace nimbrel;
  // The default when no folder is given; an argument replaces it below.
  std::string folder = programFolder(argc > 0 ? argv[0] : "");
  int given = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    // Tested for each argument, so an option after the folder is refused too. A lone "-" passes as
    // a folder name.
    if (a.size() > 1 && a[0] == '-') {
      std::cerr << "nimbrel-settings: " << strayArgumentText(a) << "\n\n" << kUsage;
      return 2;
    }
    // Counts arguments, not distinct folders: the same folder given twice is refused as well.
    if (++given > 1) {
      std::cerr << "nimbrel-settings: only one program folder can be given\n\n" << kUsage;
      return 2;
    }
    folder = a;
  }
  // Comes before the back() call, which is undefined on an empty string. An empty folder thus
  // means the working folder.
  if (folder.empty()) folder = "./";
  // File names are appended by plain concatenation below, so the slash must be there: "/opt/n"
  // becomes "/opt/n/" and then "/opt/n/Nimbrel.ini".
  if (folder.back() != '/') folder += '/';
  try {
    // Set ahead of every loading call, since this program promises to create nothing. The folder
    // is chosen next, before openINI, so that the settings opened are those of the requested
    // folder and not of this program's own.
    allowFolderCreation(false);
    useProgramFolderSettings(folder);
    const auto ip = openINI();
    auto dct = initDCTParams(ip);
    auto ev = dct->evProps();
    std::cout << "settings:      " << ip->defaultFilename;
    if (ip->config) std::cout << " + " << ip->configFilename;
    std::cout << "\n";
    // A missing per-user file is no failure: the report says so, goes on with the defaults and
    // still returns 0.
    if (!ip->config)
      std::cout << "               (" << userDir() << "Nimbrel.ini is not there: the defaults are read alone)\n";
    // Parses the program folder's own Nimbrel.ini separately, because ip holds the layers already
    // loaded and this line is about where the conf folder was named.
    std::cout << "conf from:     " << confSourceFile(nimbrel::iniParser(folder + "Nimbrel.ini", folder)) << "\n"
              << "data source:   " << dct->getString("dataSource") << "\n"
              << "data root:     " << dct->getString("rootDir") << "\n"
              << "epoch length:  " << dct->getFloat("epochLength") << " s\n"
              << "head montage: ";
    for (const auto& n : dct->getStringList("orderedHEADChNames")) std::cout << ' ' << n;
    std::cout << "\nepoch-vector layout (" << ev->lenVector << " columns, " << ev->lenFlags
              << " flags per node):\n";
    for (const auto& [name, e] : ev->nodes)
      std::cout << "  " << name << ": lenData " << e.lenData << ", variance " << e.varstart << ".." << e.varend
                << ", flags " << e.flagstart << ".." << e.flagend << ", varThreshold " << e.varThreshold << "\n";
  } catch (const std::exception& e) {
    // The report is written piece by piece, so a failure late in the block can follow lines
    // already printed; the status 1 tells a caller not to rely on them.
    std::cerr << "nimbrel-settings: " << failureText(e) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Must precede run, which does all the printing. The status of run is then passed on together
  // with the program's name, so the final status can take the state of the output into account.
  nimbrel::ignoreClosedPipes();
  return nimbrel::exitStatusAfterOutput(run(argc, argv), "nimbrel-settings");
}
