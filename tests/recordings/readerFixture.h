#pragma once
// The small settings file and dictionary the recording readers are checked with, shared
// by the reader tests and the reader fuzz targets (so it uses no test framework).
#include <memory>
#include <string>
#include <vector>

#include "config/evProps.h"
#include "config/fileUtil.h"
#include "config/getParams.h"
#include "config/iniParser.h"
#include "config/paramDict.h"

namespace nimbrel::testing {

// Writes "readers_defaults.ini" into `dir` (ending in "/") and opens "readers.ini" over it.
inline std::shared_ptr<const iniParser> readerIni(const std::string& dir) {
  writeFileAtomically(dir + "readers_defaults.ini",
                      "[epochVectors]\nlenFlags = 2\ncolumnsPerEEGFeature = 4\nlenEOG = 3\nlenECG = 12\n"
                      "HEADvarThreshold = 1e9\nCHUvarThreshold = 1e9\n"
                      "[Relvanter]\nHEAD_VoltsPerBit = 0.5\nHEAD_AnalogGain = 4.0\n"
                      "CHU_VoltsPerBit = 1.0\nCHU_AnalogGain = 1000.0\n"
                      "[triv]\nHEAD_VoltsPerBit = 3.0\nHEAD_AnalogGain = 2.0\n");
  return std::make_shared<const iniParser>(dir + "readers.ini", dir);
}

// The switches the fuzz targets vary; the defaults are what the tests use.
struct ReaderDictOptions {
  bool interpolate = true;
  double epochLength = 1.0;
  bool emgUsesEEGchs = false;
  bool autoDetectDataSource = true;
  bool warnedDataSource = false;
};

// The keys the readers read, with small values; the head-set layout entry is in place
// so that a "CHU" reader can compute its own.
inline std::shared_ptr<ParamDict> readerDict(const iniParser& ip, const ReaderDictOptions& o = {}) {
  auto d = std::make_shared<ParamDict>();
  d->set("interpolate", o.interpolate ? 1LL : 0LL);
  d->set("lenArray", 8192LL);
  d->set("SampleFreq", 256.0);
  d->set("validSampleFreqs", std::vector<double>{250.0, 256.0, 512.0});
  d->set("epochLength", o.epochLength);
  d->set("possibleDataTypes", std::vector<std::string>{"EEG", "EMG", "EOG", "ECG"});
  d->set("defaultEEGChOrder", std::vector<std::string>{"Fz", "Cz", "Pz", "F3", "F4"});
  d->set("defaultEMGChOrder", std::vector<std::string>{"EMG", "Chin"});
  d->set("defaultEOGChOrder", std::vector<std::string>{"Left", "Right"});
  d->set("defaultECGChOrder", std::vector<std::string>{"ECG"});
  d->set("EMG_usesEEGchs", o.emgUsesEEGchs ? 1LL : 0LL);
  d->set("EMG_FreqRanges", std::vector<std::string>{"20-40", "40-60"});
  d->set("autoDetectDataSource", o.autoDetectDataSource ? 1LL : 0LL);
  d->set("warnedDataSource", o.warnedDataSource);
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

}  // namespace nimbrel::testing
