#pragma once
// Recording reader for the amplifier's big-endian binary recordings ("gUSB*.bin").
// The file has no sample times or counters: record k lies at k / rate seconds and
// carries counter k modulo 256.
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/folderHold.h"
#include "recordings/ReadZFile.h"

namespace nimbrel {

class ReadTRIVFile : public ReadZFile {
 public:
  ReadTRIVFile(ReadZFileOwner& parent, const std::string& filename, const std::string& nodeType,
               std::shared_ptr<ParamDict> spip, std::shared_ptr<const iniParser> ip = nullptr);
  ~ReadTRIVFile() override;

  static constexpr std::int32_t kMarker = -999;
  static constexpr const char* kIdentification = "TRIV_KEL_DATA_FILE ver 3.0";
  static constexpr double kSecondsPerRead = 10.0;

  long long adcCounter = 0;  // counter of the next record, wrapping at 256

  // HEAD_VoltsPerBit / HEAD_AnalogGain of INI section "triv"; sets and returns `scale`.
  double initScale();

 protected:
  Validity openFile(const std::string& filename) override;
  long long getLines() override;  // bytes taken from the file (0 at its end)
  void closeFile() override;
  long long chunkRows() const override { return recordsPerRead(); }

 private:
  long long recordsPerRead() const;
  std::string badFile(const std::string& what) const;

  InputFileStream fl;  // by the rule, without waiting, a regular file only
  std::vector<unsigned char> buf_;  // read but not yet stored; never splits a record
  size_t pos_ = 0;
  bool fileDone_ = false;
  std::vector<double> values_;
  long long recordIndex_ = 0;  // records taken from the file, stored or not
  bool partialWarned_ = false;
};

}  // namespace nimbrel
