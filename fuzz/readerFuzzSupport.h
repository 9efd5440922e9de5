#pragma once
// Shared set-up of the recording reader fuzz targets: a scratch folder with the reader
// fixture's settings file and dictionary, and a driver that positions a file reader
// epoch after epoch, checking what a reader promises on any input.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "config/iniParser.h"
#include "fuzzScratch.h"
#include "config/paramDict.h"
#include "recordings/ReadZFile.h"
#include "recordings/readerFixture.h"

namespace nimbrel::fuzzing {

struct Scratch {
  std::string dir;
  std::shared_ptr<const iniParser> ini;
  Scratch() {
    dir = makeScratchFolder("readers");
    ini = testing::readerIni(dir);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string write(const std::string& name, const uint8_t* data, size_t size) const {
    std::ofstream(dir + name, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return dir + name;
  }
};

// The reader fixture with the switches the first input byte picks.
inline std::shared_ptr<ParamDict> makeDict(const iniParser& ip, uint8_t flags) {
  testing::ReaderDictOptions o;
  o.interpolate = (flags & 1) != 0;
  o.epochLength = (flags & 2) ? 0.25 : 1.0;
  o.emgUsesEEGchs = ((flags >> 2) & 1) != 0;
  o.autoDetectDataSource = ((flags >> 3) & 1) != 0;
  o.warnedDataSource = ((flags >> 4) & 1) != 0;
  return testing::readerDict(ip, o);
}

class Owner : public ReadZFileOwner {
 public:
  void nodeEpochIsReady(const std::string&, double t, const EpochRecord& r) override {
    ++reports;
    time = t;
    last = r;
  }
  void crashed(const std::string&) override { std::abort(); }
  long long reports = 0;
  double time = 0.0;
  EpochRecord last;
};

// Positions a file reader epoch after epoch until the recording ends. Every positioning
// must report exactly once, with a start row inside the ring and flags the window can
// hold; each epoch starts on a new row, so there are never more epochs than rows.
inline void drive(ReadZFile& r, Owner& o, uint8_t flags) {
  if (!r.isValid()) return;
  if (flags & 32) r.updateOffsets(flags & 64 ? 40 : 3, flags & 128 ? 20 : 0);
  const double epoch = (flags & 2) ? 0.25 : 1.0;
  double t = r.findFirstEpochTimestamp();
  for (long long i = 0;; ++i) {
    const long long before = o.reports;
    r.setTimestamp(t);
    if (o.reports != before + 1) std::abort();
    if (o.last.isEOF) return;
    if (o.last.firstDPofEpoch < 0 || o.last.firstDPofEpoch >= r.arrayLength()) std::abort();
    const double w = static_cast<double>(r.epochWindowLength());
    if (!(o.last.flags[0] >= 0 && o.last.flags[0] <= w && o.last.flags[1] >= 0 && o.last.flags[1] <= w)) std::abort();
    if (i > r.linesStored() * r.epochWindowLength() + 1) std::abort();
    t = o.time + epoch;
  }
}

}  // namespace nimbrel::fuzzing
