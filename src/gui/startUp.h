#pragma once
// The program's entry: splash, command-line argument, main window, and the handlers
// for failures outside the main window's own crash chain.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace nimbrel {

// A developer start is a program file named with "-dev" at the end of its base name
// (for example a link "nimbrel-dev" to the program); every other start is the built program.
bool isDeveloperStart(const std::string& programFile);

// The desktop program's usage text.
extern const char* const kNimbrelUsage;

// What the program's arguments ask for. Only the first counts: "-h" or "--help" asks
// for the usage; a data source of the settings is taken; anything else is refused with
// the reason (another option as an unknown option), and nothing is written.
struct CommandLine {
  enum Action { Run, Help, Refused } action = Run;
  std::string dataSource;  // Run with a source to write; empty: leave the settings alone
  std::string message;     // Refused: why
};
CommandLine readCommandLine(const std::vector<std::string>& args, const std::vector<std::string>& knownSources);
// The data sources the settings describe: the names of their "channels.<name>" sections.
std::vector<std::string> knownDataSources(const std::vector<std::string>& sectionNames);

// With at least one argument, the first becomes `dataSource` in section
// `runtimeOptions` of `iniFile`; further arguments are ignored. Without one the file
// is not touched. The caller has checked the argument (readCommandLine).
void applyCommandLine(const std::vector<std::string>& args, const std::string& iniFile = "Nimbrel.ini");

// The desktop program's command line, checked before anything starts and before
// anything is written: -h or --help prints the usage (status 0); a first argument that
// is an option, or a data source that no "channels.NAME" section of the settings in
// `iniFile`'s folder names, is refused with the usage (status 2). Returns the status to
// end with, or nothing when the program is to run.
std::optional<int> checkCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                                    const std::string& iniFile = "Nimbrel.ini");

// The toolkit sets the C library's locale from the environment; numbers in text must
// not follow it, so the numeric category goes back to "C".
void keepNumbersInCLocale();

// The whole start-up sequence and the run; returns the process's exit status.
int runNimbrel(int argc, char** argv, const std::string& builtVersion);

}  // namespace nimbrel
