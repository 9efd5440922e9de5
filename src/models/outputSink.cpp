#include "models/outputSink.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace nimbrel {
namespace {

std::string errnoText(int e) { return e ? std::string(std::strerror(e)) : std::string(); }

class FileSink : public OutputSink {
 public:
  bool open(const std::string& path, std::string& why) {
    errno = 0;
    out_.open(path, std::ios::binary | std::ios::trunc);
    if (!out_) why = errnoText(errno);
    return static_cast<bool>(out_);
  }
  bool write(std::string_view text) override {
    return check([&] { out_.write(text.data(), static_cast<std::streamsize>(text.size())); });
  }
  bool flush() override {
    return check([&] { out_.flush(); });
  }
  bool close() override {
    const bool before = !out_.fail();
    if (!out_.is_open()) return before;
    errno = 0;
    out_.close();  // closes the file even after an earlier failure
    if (before && out_.fail()) reason_ = errnoText(errno);
    return before && !out_.fail();
  }
  std::string reason() const override { return reason_; }

 private:
  template <class F>
  bool check(F op) {
    if (out_.fail()) return false;
    errno = 0;
    op();
    if (out_.fail()) reason_ = errnoText(errno);
    return !out_.fail();
  }
  std::ofstream out_;
  std::string reason_;
};

}  // namespace

std::unique_ptr<OutputSink> openFileSink(const std::string& path, std::string& why) {
  auto sink = std::make_unique<FileSink>();
  if (!sink->open(path, why)) return nullptr;
  return sink;
}

}  // namespace nimbrel
