#pragma once
// Recording reader for comma-separated recordings: the older 12-channel format and the
// sibling recorder's CSV export (also the per-node files of a converted relvant
// recording).
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/folderHold.h"
#include "recordings/ReadZFile.h"

namespace nimbrel {

class ReadCSVFile : public ReadZFile {
 public:
  // Opens `filename` and reads its first chunk; check validFile afterwards.
  ReadCSVFile(ReadZFileOwner& parent, const std::string& filename, const std::string& nodeType,
              std::shared_ptr<ParamDict> spip, std::shared_ptr<const iniParser> ip = nullptr);
  ~ReadCSVFile() override;

  static constexpr const char* kOldFormatBanner = "Zorvat 12 channel data format";
  static constexpr long long kChunkLines = 4000;       // lines stored per read at most
  static constexpr size_t kBatchBytes = 20000;         // bytes taken from the file at a time
  static constexpr size_t kMaxLineBytes = 1u << 20;    // a longer line makes the file invalid
  static constexpr int kMaxParameterLines = 99;
  // Zeros kept after the data read: a line's fields are scanned 64 bytes at a time
  // (byteMask64) and read 8 bytes at a time (the decimal scanners).
  static constexpr size_t kPadBytes = 64;

  std::string fileFmt;            // "oldCSV" or "Relvanter"
  long long timeCol = 0;          // the time is always the first column
  long long adcStatusCol = -1, adcSeqCol = -1;
  std::vector<std::string> dataCols;  // every header name, in order
  double timeScale = 1.0;             // 0.001 for a time column in "(ms)"
  std::vector<double> lineData;       // one value per column, reused for every line

  // True, false, "Warn: Montage missing", or the reason the file cannot be read.
  Validity readHeaders();
  // Applies one parameter line (the text after "#").
  void setParam(const std::string& line);
  std::vector<std::string> readOldCsvHeaders(const std::string& line);
  std::vector<std::string> readRelvantHeaders(const std::string& line);
  void initOldCSVScale() { scale = 1.0e6; }

 protected:
  Validity openFile(const std::string& filename) override;
  long long getLines() override;
  void closeFile() override;
  long long chunkRows() const override { return kChunkLines; }

 private:
  enum class LineResult { Line, End, TooLong, ReadError };
  // The next whole line (CR/LF stripped) without consuming it; `next` is where the
  // line after it begins.
  LineResult peekLine(std::string_view& line, size_t& next);
  LineResult takeLine(std::string& line);  // header reading: peek and consume
  // Why the next line could not be taken: "line N is too long ..." or "... cannot be
  // read", or `atEnd` when the file ended.
  std::string lineProblem(LineResult got, const std::string& atEnd) const;
  // True when only blanks follow `next` to the end of the file.
  bool nothingAfter(size_t next);
  // Appends up to kBatchBytes from the file (false on a read error).
  bool readBatch();
  void findStatusAndCounter();
  std::string badFile(const std::string& what) const;
  void applyUnits(const std::string& units);

  InputFileStream fl;  // by the rule, without waiting, a regular file only
  std::vector<double> fieldDen_;          // per column: the power of ten its value is divided by
  std::vector<char> buf_;  // len_ bytes read, then zeros for the number scanner
  size_t len_ = 0;
  size_t pos_ = 0;
  bool fileDone_ = false;
  bool badData_ = false;
  long long fileLine_ = 0;  // lines consumed so far (1-based number of the last one)
  std::string paramError_;  // a parameter line whose number cannot be read
};

}  // namespace nimbrel
