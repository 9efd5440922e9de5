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

#include "config/getParams.h"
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
// True when the file exists and is a finished epoch vector file: a sound head and
// sizes that agree with its length (a file cut short is not finished) and a column count
// that is its layout's. `dct` supplies the version and layout settings; it is not
// changed. `ini` gives the settings layers (opened anew when absent). Whatever else
// this says, the recording is preprocessed again: `nimbrel-preprocess` and the pages
// both decide "already preprocessed" by it.
bool checkZevExists(const std::string& path, const ParamDict& dct, const IniArg& ini = {});

// What the batch driver found on its command line.
struct FileList {
  std::vector<std::string> todo;      // recordings to preprocess, in order
  std::vector<std::string> problems;  // paths that cannot be taken, each with the reason
  long long alreadyDone = 0;          // recordings with a finished epoch vector file
};
// As makeFileList, but also says why a path gives nothing: a path that does not exist,
// a folder without any recording, a file that no reader takes, a folder named like a
// recording, and a second recording whose epoch vector file would replace the first's
// (both named). `dct` decides what counts as finished (checkZevExists).
FileList collectRecordings(const std::vector<std::string>& paths, const ParamDict& dct, bool relvantOnly,
                           std::ostream& out);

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
  void warning(const std::string& text) override;

  // Stops the batch as a stop does: the recording in progress publishes nothing and
  // its temporary files are removed; no further recording starts. Any thread.
  void stop();

  bool done() const;
  long long failures() const;   // recordings that ended in an error, and crashes
  long long succeeded() const;  // recordings whose epoch vector file was published
  bool stopped() const;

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
  bool stopped_ = false;
  long long failures_ = 0;
  long long succeeded_ = 0;
};

}  // namespace nimbrel
