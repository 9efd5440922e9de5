#pragma once
// A CSV diagnostic file of preprocessing, kept open across epochs. It is written under
// a temporary name in the diagnostic folder and takes its final name on close(); a run
// that never closes it leaves no file under the final name.
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "config/fileUtil.h"

namespace nimbrel {

// A file name made from channel or recording names, kept inside its folder: path
// separators, drive colons, control characters and ".." become "_".
std::string safeFileNamePart(const std::string& name);

class DiagnosticFile {
 public:
  DiagnosticFile() = default;
  // Creates the folder when missing; `name` passes through safeFileNamePart.
  // Throws std::runtime_error naming the file when it cannot be created.
  DiagnosticFile(const std::string& folder, const std::string& name);
  DiagnosticFile(const DiagnosticFile&) = delete;
  DiagnosticFile& operator=(const DiagnosticFile&) = delete;
  DiagnosticFile(DiagnosticFile&& other) noexcept;
  DiagnosticFile& operator=(DiagnosticFile&& other) noexcept;
  // Without close() the temporary file is removed.
  ~DiagnosticFile();

  bool isOpen() const { return out_.isOpen(); }
  const std::string& path() const { return path_; }

  void writeLine(const std::string& line);  // adds the line end
  // Values written with "%f", joined by ",".
  void writeRow(const double* values, long long count);
  void writeRow(const std::vector<double>& values) { writeRow(values.data(), static_cast<long long>(values.size())); }

  // Flushes and moves the file to its final name; failures are ignored, as the
  // diagnostics must never stop a run at its end. A file that took its name but whose
  // folder could not be flushed after throws NamedButNotFlushed, to be told.
  void close();

 private:
  void discard();
  std::string path_, tempPath_;
  DescriptorWriter out_;
  HeldFile hold_;  // tells clean-ups that the temporary file is this live run's
};

// Runs every closing step; then throws the first NamedButNotFlushed that one of them threw.
void closeEach(std::initializer_list<std::function<void()>> closing);

}  // namespace nimbrel
