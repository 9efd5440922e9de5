#pragma once
// Shared set-up of the recording reader fuzz targets: a scratch folder with a small
// settings file, a dictionary, and a driver that positions a file reader epoch after
// epoch, checking what a reader promises on any input.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "config/getParams.h"
#include "config/iniParser.h"
#include "config/paramDict.h"
#include "recordings/ReadZFile.h"

namespace nimbrel::fuzzing {

struct Scratch {
  std::string dir;
  std::shared_ptr<const iniParser> ini;
  Scratch() {
    dir = (std::filesystem::temp_directory_path() / ("nimbrel_fuzz_readers_" + std::to_string(getpid()))).string() + "/";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "fuzz_defaults.ini") << "[epochVectors]\nlenFlags = 2\ncolumnsPerEEGFeature = 4\nlenEOG = 3\n"
                                                "lenECG = 12\nHEADvarThreshold = 1e9\nCHUvarThreshold = 1e9\n"
                                                "[Relvanter]\nHEAD_VoltsPerBit = 0.5\nHEAD_AnalogGain = 4.0\n"
                                                "CHU_VoltsPerBit = 1.0\nCHU_AnalogGain = 1000.0\n"
                                                "[triv]\nHEAD_VoltsPerBit = 3.0\nHEAD_AnalogGain = 2.0\n";
    ini = std::make_shared<const iniParser>(dir + "fuzz.ini", dir);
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

inline std::shared_ptr<ParamDict> makeDict(const iniParser& ip, uint8_t flags) {
  auto d = std::make_shared<ParamDict>();
  d->set("interpolate", static_cast<long long>(flags & 1));
  d->set("SampleFreq", 256.0);
  d->set("validSampleFreqs", std::vector<double>{250.0, 256.0, 512.0});
  d->set("epochLength", (flags & 2) ? 0.25 : 1.0);
  d->set("possibleDataTypes", std::vector<std::string>{"EEG", "EMG", "EOG", "ECG"});
  d->set("defaultEEGChOrder", std::vector<std::string>{"Fz", "Cz", "Pz"});
  d->set("defaultEMGChOrder", std::vector<std::string>{"EMG", "Chin"});
  d->set("defaultEOGChOrder", std::vector<std::string>{"Left", "Right"});
  d->set("defaultECGChOrder", std::vector<std::string>{"ECG"});
  d->set("EMG_usesEEGchs", static_cast<long long>((flags >> 2) & 1));
  d->set("EMG_FreqRanges", std::vector<std::string>{"20-40", "40-60"});
  d->set("autoDetectDataSource", static_cast<long long>((flags >> 3) & 1));
  d->set("warnedDataSource", ((flags >> 4) & 1) != 0);
  d->set("MainsFreq", std::string("60"));
  d->set("orderedHEADChNames", std::vector<std::string>{"Time (s)", "EEG_Fz", "EEG_Cz", "adc_status", "adc_sequence"});
  d->set("orderedCHUChNames", std::vector<std::string>{"Time (s)", "ECG_ECG", "adc_status", "adc_sequence"});
  d->set("HEAD", RecordPtr(std::make_shared<Record>()));
  d->set("CHU", RecordPtr(std::make_shared<Record>()));
  EvProps layout;
  layout.lenFlags = 2;
  d->setEvProps(layout);
  layout.nodes["HEAD"] = calcEpochVectorLength("HEAD", *d, std::vector<std::string>{"EEG_Fz", "EEG_Cz"}, ip);
  d->setEvProps(layout);
  return d;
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
