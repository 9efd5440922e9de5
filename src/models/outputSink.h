#pragma once
// Where the text of a classification output file goes. A file on disk by default; the
// classifier takes another opener so that a test can make a write, a flush or the close
// fail at a chosen point. Every operation says whether it succeeded, so no failure of
// the device goes unnoticed.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nimbrel {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // False when not all of `text` was taken.
  virtual bool write(std::string_view text) = 0;
  // False when what was written so far did not reach the file.
  virtual bool flush() = 0;
  // Flushes and closes; false when the text may not all be in the file.
  virtual bool close() = 0;
  // The system's reason for the last failure (empty when it gave none).
  virtual std::string reason() const = 0;
};

// Writes the file `path`, which the classifier has just created new and holds open at
// `fd`: the sink writes through a descriptor of its own of that open file (the caller's
// stays the caller's), never by opening the name again, which another member of a shared
// folder may meanwhile have pointed elsewhere. Null when it cannot, with the system's
// reason in `why`.
using OutputSinkOpener =
    std::function<std::unique_ptr<OutputSink>(const std::string& path, int fd, std::string& why)>;

// The file on disk.
std::unique_ptr<OutputSink> openFileSink(const std::string& path, int fd, std::string& why);

}  // namespace nimbrel
