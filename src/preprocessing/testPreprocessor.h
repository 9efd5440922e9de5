#pragma once
// The batch preprocessing driver behind the `nimbrel-preprocess` program: recordings
// and folders of recordings from the command line, those without a sound epoch vector
// file preprocessed one after another in file mode, progress on an output stream.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "config/paramDict.h"
#include "preprocessing/PreprocessorHandler.h"

namespace nimbrel {

// The folder of a recording path ("." for a bare file name) and its base name (file
// name without extension).
std::string recordingFolder(const std::string& path);
std::string recordingBase(const std::string& path);
// D + "/preprocessedData/zev_" + base + ".bin".
std::string epochVectorPathOf(const std::string& path);

// True when the file exists and its head (banner, version, texts) is sound.
bool checkZevExists(const std::string& path, double zevVersion);

// The recordings still to preprocess. A folder contributes its files, prefixed with the
// folder path (a "/" added unless it ends in "/" or "\"), in the order the file system
// lists them; any other path contributes itself. Candidates by exact extension:
// "relvant"; unless relvantOnly, "csv" and "bin" with a base starting "gUSBAmp".
// Those already preprocessed are left out, each with a line "<path> already
// preprocessed" on `out`.
std::vector<std::string> makeFileList(const std::vector<std::string>& paths, double zevVersion, bool relvantOnly,
                                      std::ostream& out);

class testPreprocessor : public PreprocessorHandlerOwner {
 public:
  using FactoryMaker = std::function<std::unique_ptr<PreprocessorFactory>()>;

  // `dct` defaults to initDCTParams() of the program folder's settings; `makeFactory`
  // gives each handler its preprocessors (the standard ones when empty).
  explicit testPreprocessor(std::ostream& out, std::shared_ptr<ParamDict> dct = nullptr,
                            FactoryMaker makeFactory = {});
  ~testPreprocessor() override;

  // Preprocesses the recordings one after another; returns when the last has ended or
  // a crash has stopped the batch.
  void preprocessFileList(const std::vector<std::string>& list);

  void preprocessNextFile(const PreprocessResult& ok) override;
  void crashed(const std::string& label) override;

  bool done() const;
  long long failures() const;  // recordings that ended in an error, and crashes

  std::shared_ptr<ParamDict> dct;

 private:
  // Sets up and starts one recording; false when a crash stopped it while opening.
  bool preprocessFile(const std::string& path);
  void say(const std::string& line);

  std::ostream& out_;
  FactoryMaker makeFactory_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::mutex outMutex_;
  std::unique_ptr<PreprocessorHandler> handler_;  // the recording in progress
  std::string current_;
  std::chrono::steady_clock::time_point started_;
  bool done_ = false;
  bool ended_ = false;  // the current recording has reported
  long long failures_ = 0;
};

// The whole command line: option and paths (argv[0] excluded). Prints the usage line
// when no path is given. Returns the exit status: 0, or 1 after an error.
int preprocessCommandLine(const std::vector<std::string>& args, std::ostream& out);

// The program folder: the folder of the running executable followed by "/", or the
// folder of `argv0` when that is not available.
std::string programFolder(const std::string& argv0);

}  // namespace nimbrel
