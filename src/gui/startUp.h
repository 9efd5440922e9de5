#pragma once
// The program's entry: splash, command-line argument, main window, and the handlers
// for failures outside the main window's own crash chain.
#include <string>
#include <vector>

namespace nimbrel {

// A developer start is a program file named with "-dev" at the end of its base name
// (for example a link "nimbrel-dev" to the program); every other start is the built program.
bool isDeveloperStart(const std::string& programFile);

// The desktop program's usage text.
extern const char* const kNimbrelUsage;
// What the program says, on standard error, when it has no display to open its windows on.
extern const char* const kNoDisplayText;

// What the program's arguments ask for: "-h" or "--help" anywhere asks for the usage;
// one argument that names a data source of the settings is taken; anything else (another
// option, a second argument, an unknown source) is refused with the reason, and nothing
// is written.
struct CommandLine {
  enum Action { Run, Help, Refused } action = Run;
  std::string dataSource;  // Run with a source to write; empty: leave the settings alone
  std::string message;     // Refused: why
};
CommandLine readCommandLine(const std::vector<std::string>& args, const std::vector<std::string>& knownSources);
// The data sources the settings describe: the names of their "channels.<name>" sections.
std::vector<std::string> knownDataSources(const std::vector<std::string>& sectionNames);

// With at least one argument, the first becomes `dataSource` in section
// `runtimeOptions` of `iniFile`. Without one the file is not touched. The caller has
// checked the arguments (readCommandLine).
void applyCommandLine(const std::vector<std::string>& args, const std::string& iniFile = "Nimbrel.ini");

// The toolkit sets the C library's locale from the environment; numbers in text must
// not follow it, so the numeric category goes back to "C".
void keepNumbersInCLocale();

// The whole start-up sequence and the run; returns the process's exit status.
int runNimbrel(int argc, char** argv, const std::string& builtVersion);

}  // namespace nimbrel
