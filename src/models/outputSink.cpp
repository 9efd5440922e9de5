/*
 * Sends output text to an already open file. openFileSink hands out a FileSink only once open has
 * duplicated the given descriptor; text then passes through a DescriptorWriter, and close finishes
 * that writer before closing the descriptor beneath it.
 */
#include "models/outputSink.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "config/fileUtil.h"

namespace nimbrel {
namespace {

class FileSink : public OutputSink {
 public:
  bool open(int fd, std::string& why) {
    // The duplicate refers to the same open file but closes separately, so the caller's fd stays
    // usable; it is not inherited across exec.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
      why = std::strerror(errno);
      return false;
    }
    file_ = FileDescriptor(own);
    out_ = DescriptorWriter(own);
    return true;
  }
  bool write(std::string_view text) override { return noted(out_.write(text)); }
  bool flush() override { return noted(out_.flush()); }
  bool close() override {
    if (!file_.isOpen()) return !failed_;
    const bool before = noted(out_.finish());
    // Closes the file even after an earlier failure.
    const std::error_code ec = file_.close();
    if (before && ec) reason_ = ec.message();
    return before && !ec;
  }
  std::string reason() const override { return reason_; }

 private:
  bool noted(bool ok) {
    // Keeps the text of the first failed write, flush or finish; later ones still return false.
    if (!ok && !failed_) {
      failed_ = true;
      reason_ = out_.error().message();
    }
    return ok;
  }
  FileDescriptor file_;
  DescriptorWriter out_;
  bool failed_ = false;
  std::string reason_;
};

}  // namespace

std::unique_ptr<OutputSink> openFileSink(const std::string& path, int fd, std::string& why) {
  (void)path;  // the name is for other sinks (tests) to tell files apart
  auto sink = std::make_unique<FileSink>();
  if (!sink->open(fd, why)) return nullptr;
  return sink;
}

}  // namespace nimbrel
