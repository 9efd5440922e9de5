/*
 * Turns a command line into one batch run: options are read first, the remaining arguments become
 * paths, and the recordings found there go to a single testPreprocessor whose counts decide the
 * summary and the exit status. A stop request can arrive from another thread at any time, so the
 * running driver's address and a pending-stop flag are shared under one mutex. Mistakes in the
 * command line return 2 before a driver exists, while an exception from the run itself ends in 1.
 */
#include "app/preprocessCommandLine.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "config/failureText.h"
#include "config/numtext.h"
#include "config/textUtil.h"
#include "preprocessing/testPreprocessor.h"

namespace nimbrel {

namespace {

// Guards both variables below. It stays locked during the stop() call, so a driver cannot be
// withdrawn and destroyed while a request is still using it.
std::mutex g_batchMutex;
testPreprocessor* g_batch = nullptr;  // the batch that a stop request reaches
// Kept apart from g_batch so that a request made while no batch is registered is not lost.
bool g_stopRequested = false;

// Registers a driver for stop requests while it lives.
class StopRegistration {
 public:
  // Setting the pointer and testing the flag under one lock leaves no gap: an earlier request is
  // seen here, a later one finds g_batch set.
  explicit StopRegistration(testPreprocessor& d) {
    std::lock_guard lock(g_batchMutex);
    g_batch = &d;
    if (g_stopRequested) d.stop();
  }
  ~StopRegistration() {
    std::lock_guard lock(g_batchMutex);
    g_batch = nullptr;
    // Without this reset, another batch in the same process would be stopped as soon as it
    // registered.
    g_stopRequested = false;  // it has been served
  }
  StopRegistration(const StopRegistration&) = delete;
  StopRegistration& operator=(const StopRegistration&) = delete;
};

}  // namespace

// The mutex is not recursive, so nothing that stop() runs on this thread may call back here.
void requestBatchStop() {
  std::lock_guard lock(g_batchMutex);
  g_stopRequested = true;
  if (g_batch) g_batch->stop();
}

std::string preprocessUsage() {
  return "Usage: nimbrel-preprocess [-q] PATH...\n"
         "       nimbrel-preprocess -h | --help\n"
         "\n"
         "Preprocesses recordings into epoch vector files, one recording after another.\n"
         "Each PATH is a recording or a folder of recordings (the files in it; sub-folders\n"
         "are not searched).\n"
         "\n"
         "Recordings taken, by exact extension:\n"
         "  NAME.relvant    relvant recordings (converted with the recorder's export tool,\n"
         "                  found through RelvanterDir in the settings)\n"
         "  NAME.csv        CSV recordings: the older 12-channel format or the recorder's export\n"
         "  gUSBAmp*.bin    amplifier recordings\n"
         "\n"
         "Output: FOLDER/preprocessedData/zev_NAME.bin for each recording FOLDER/NAME.EXT,\n"
         "written under a temporary name and renamed into place when complete. A recording\n"
         "whose epoch vector file is already there and complete is skipped.\n"
         "\n"
         "Options:\n"
         "  -q          relvant recordings only\n"
         "  -h, --help  this text\n"
         "\n"
         "Settings: Nimbrel_defaults.ini in the program's folder and the per-user Nimbrel.ini.\n"
         "SIGINT, SIGTERM or SIGHUP stops the run: the recording in progress publishes\n"
         "nothing. A reader that closes the output pipe early stops nothing.\n"
         "Exit status: 0 when every recording is preprocessed (or was already), 1 after any\n"
         "failure or a stop that left a recording undone, 2 for a bad command line.\n";
}

int preprocessCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  size_t first = 0;
  bool relvantOnly = false;
  bool endOfOptions = false;
  for (; first < args.size(); ++first) {
    const std::string& a = args[first];
    if (a == "--") {
      ++first;
      endOfOptions = true;
      break;
    }
    // An empty argument or a lone "-" ends the options and is kept as a path.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "-h" || a == "--help") {
      out << preprocessUsage();
      return 0;
    }
    if (a[1] == 'q' || a[1] == 'Q') {
      relvantOnly = true;
      continue;
    }
    err << "nimbrel-preprocess: " << strayArgumentText(a) << "\n\n" << preprocessUsage();
    return 2;
  }
  // Here first may equal args.size(), which gives an empty list. For "-q -- -a.csv" it ends at 2,
  // so the only path is "-a.csv", and endOfOptions spares it the check below.
  const std::vector<std::string> paths(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
  // An option after the paths is refused as one too (after "--" every argument is a path).
  for (const auto& p : paths)
    if (!endOfOptions && isOptionLike(p)) {
      err << "nimbrel-preprocess: " << strayArgumentText(p) << "\n\n" << preprocessUsage();
      return 2;
    }
  if (paths.empty()) {
    err << "You must provide either a file name or a directory name to preprocess.\n\n" << preprocessUsage();
    return 2;
  }
  try {
    testPreprocessor driver(out);
    // Declared after the driver so that it is destroyed first, also when an exception unwinds:
    // g_batch never points to a dead driver. Registering before the collection lets a stop during
    // that search reach the driver too.
    StopRegistration registration(driver);
    const FileList list = collectRecordings(paths, *driver.dct, relvantOnly, out);
    for (const auto& problem : list.problems) out << problem << '\n';
    driver.preprocessFileList(list.todo);
    const long long failed = driver.failures() + static_cast<long long>(list.problems.size());
    // Only the driver's own counts are subtracted, as the collection problems are added to failed
    // separately. With 5 to do, 3 succeeded, 1 failed and 1 problem, failed is 2 and notDone is 1,
    // so the status is 1.
    const long long notDone =
        static_cast<long long>(list.todo.size()) - driver.succeeded() - driver.failures();
    std::string summary = "Summary: " + formatInt(driver.succeeded()) + " preprocessed, " +
                          formatInt(list.alreadyDone) + " already preprocessed, " + formatInt(failed) + " failed";
    // A stop that came once every recording was done cut nothing short.
    if (notDone > 0) summary += ", " + formatInt(notDone) + " not done (stopped)";
    out << summary << '\n';
    return failed == 0 && notDone <= 0 ? 0 : 1;
  } catch (const std::exception& e) {
    err << "nimbrel-preprocess: " << failureText(e) << '\n';
    return 1;
  }
}

int preprocessCommandLine(const std::vector<std::string>& args, std::ostream& out) {
  return preprocessCommandLine(args, out, out);
}

}  // namespace nimbrel
