#pragma once
// Offline classification: every epoch vector file of the dictionary's
// `classificationFiles` is classified with the chosen models into one classification
// output file, "classifications_" + the file's base name (a leading "zev_" removed) +
// ".csv" in `classificationDir`.
//
// One classifier (one model load) serves the whole call, with the layout of the first
// readable file. Files are read in chunks of at most 10,000,000 bytes; every file starts
// with empty smoothing rings. A file the reader reports as damaged gets an
// "Incompatible ZEV file" report per chunk and no output file; validations
// (keepFailedOutputs) keep its output, the header alone when no row could be read.
//
// A file that is not classified whole leaves no output file: an older file of its
// output name stays as it was (validations, which score a damaged input's shorter
// output, keep it with keepFailedOutputs).
//
// Outcomes the reader leaves open, and what happens here:
//   - a file that cannot be opened: reported (naming the file), no output file;
//   - a file whose epoch vectors differ in length from the first file's: reported once
//     as "Incompatible ZEV file";
//   - a damaged file that delivers no rows at all: one "Incompatible ZEV file" report;
//   - a file whose feature names at a model's columns are not the model's: refused
//     (naming the file, the model and the column), no output file;
//   - two files whose output files would share a name: every file refused before any
//     work, naming both;
//   - an output file that cannot be created, written, closed or moved into place:
//     reported (naming the output file); an older file of that name stays as it was,
//     and the file's outputFile is empty, so no caller reads it as this run's result;
//   - an output file that took its name whole but whose folder could not be flushed:
//     reported so (the problem), its outputFile kept.
// Each outcome is also returned per file, so a caller can say which file failed.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/paramDict.h"
#include "models/outputSink.h"

namespace nimbrel {

// How far a call has come: file `fileIndex` (0-based) of `fileCount`, and the share of
// that file's epochs already classified (0 when it starts, 1 when it is done).
struct ClassificationProgress {
  std::size_t fileIndex = 0;
  std::size_t fileCount = 0;
  std::string filename;
  double fileFraction = 0.0;
};

// The owner of an offline classification (the main window, a command-line front end).
// Everything is called on the thread that runs classifyFiles.
class OfflineClassifierOwner {
 public:
  virtual ~OfflineClassifierOwner() = default;
  // Some chosen model lacks a wanted model type and a recording carries ECG: the
  // head-set-only warning ("Some Models do not use CHU data", "Continuing with Head Set
  // only model"). At most once per classifyFiles call.
  virtual void modelTypeWarning() {}
  // A message for the user, {"error", text}.
  virtual void ExecuteCommand(const std::vector<std::string>& command) { (void)command; }
  // Once when a file starts, after every chunk, and when it is done.
  virtual void classificationProgress(const ClassificationProgress& progress) { (void)progress; }
};

// What became of one file.
struct ClassifiedFile {
  std::string zevFile;
  std::string outputFile;              // empty when no output file of this run stands complete
  long long epochs = 0;                // rows classified
  std::optional<std::string> problem;  // why the file was not classified (whole), naming it
};

class OfflineClassifier {
 public:
  static constexpr const char* kIncompatible = "Incompatible ZEV file";

  // `parent` gets the warning (none: no warning, as during validations); `reports` gets
  // the "error" commands and the progress, by default the parent.
  explicit OfflineClassifier(OfflineClassifierOwner* parent = nullptr, OfflineClassifierOwner* reports = nullptr);

  // Classifies every file of `classificationFiles`. Model loading failures
  // (ModelLoadError and the like) reach the caller.
  std::vector<ClassifiedFile> classifyFiles(std::shared_ptr<ParamDict> spip);

  // The output stem of an epoch vector file: its name without folder and extension, a
  // leading "zev_" removed, and ".csv" ("zev_rec1.bin" gives "rec1.csv").
  static std::string outputStem(const std::string& zevFile);
  // Two of `zevFiles` whose output files would share a name, named with that name; none
  // when every output name is the file's own. `shown` gives the name to use for each file
  // in the message (the files themselves when empty).
  static std::optional<std::string> sharedOutputProblem(const std::vector<std::string>& zevFiles,
                                                        const std::vector<std::string>& shown = {});

  // Asked between files and between rows; once it says true the call stops: the file
  // being written is dropped (its temporary file removed, an older file of its name kept)
  // and it and every later file get the problem kStopped.
  void setStopRequest(std::function<bool()> stopRequested) { stopRequested_ = std::move(stopRequested); }
  static constexpr const char* kStopped = "the classification was stopped";

  // Where output files are written (a file by default).
  void setOutputOpener(OutputSinkOpener opener) { opener_ = std::move(opener); }
  // The names the messages give the files, in the order of `classificationFiles` (the
  // user's recordings behind the epoch vector files); the files themselves by default.
  void setShownNames(std::vector<std::string> shown) { shown_ = std::move(shown); }
  // A damaged file's partial output is published (and an older one replaced).
  void keepFailedOutputs(bool keep) { keepFailed_ = keep; }

 private:
  void report(const std::string& text);
  void progress(std::size_t index, std::size_t count, const std::string& file, double fraction);

  OfflineClassifierOwner* parent_;
  OfflineClassifierOwner* reports_;
  OutputSinkOpener opener_ = openFileSink;
  std::function<bool()> stopRequested_;
  std::vector<std::string> shown_;
  bool keepFailed_ = false;
};

}  // namespace nimbrel
