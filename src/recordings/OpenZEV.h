#pragma once
// The epoch vector file: one recording's epoch vectors, their start times and what is
// needed to interpret them (montage, the two EOG formulas, the six layout numbers and
// the feature names). One class writes and reads the format.
//
// Format (little-endian, no padding; texts are 8-bit, prefixed by an int32 length):
//   "Zorvat Epoch Vector File" (24 bytes), float32 version, montage, HEOG formula,
//   VEOG formula, int32 x 6 (HEAD lenData, varlength, lenFlags; CHU the same),
//   feature names, int32 T, float32 x T epoch start times, int32 R, int32 C,
//   float64 x R x C rows.
//
// Reading (mode "r"):
//   OpenZEV f(path, dct);                  // header, layout into dct, times, counts, size test
//   if (f.error()) ...                     // any fault; f.error().text is the system's text
//   while (f.remainingRows() > 0) { auto [times, rows] = f.readVectors(); ... }
//   OpenZEV::RowMatrix rows; std::vector<float> times;  // or, rows in file order into
//   while (f.remainingRows() > 0) { f.readRows(rows, times); ... }  // buffers kept by the caller
//   f.close();
//   OpenZEV h(path, dct, "r", true);       // header only: montage, formulas, layout
//
// Writing (mode "w"), as the preprocessing handler does it:
//   OpenZEV w(dir + "temp.zev", dct, "w");
//   w.writeHeader(montage, heog, veog, featureNames);
//   w.saveData(t, row);                    // once per epoch; throws for a row of the wrong length
//   w.close();                             // publishes the file (and its text twin)
//   w.moveTo(dir + "zev_" + base + ".bin"); // the text twin moves along as zev_<base>.csv
// A run that stops or fails calls w.abandon() (the destructor does the same): nothing
// is published and the temporary and spill files are removed.
//
// The file is built under a temporary name beside its final one and renamed into place
// by close(), so a half-written file never stands under the name given.
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "config/evProps.h"
#include "config/fileUtil.h"
#include "config/folderHold.h"
#include "config/getParams.h"
#include "config/largeBuffer.h"
#include "config/paramDict.h"
#include "config/sharedFiles.h"

namespace nimbrel {

class OpenZEV {
 public:
  // Largest piece read at once and largest row buffer kept while writing, in bytes.
  static constexpr std::int64_t kBufferLimit = 10'000'000;
  // A piece size for callers that work on each piece as it is read: small enough to stay
  // in cache from the read to their use of it.
  static constexpr std::int64_t kCachePieceBytes = 512 << 10;
  // Second-flag value written into skipped epochs.
  static constexpr double kSkipMark = 480.0;
  // Rows as the file holds them: row r is C consecutive values.
  using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

  // `mode` is "r" or "w" (anything else throws std::invalid_argument). `closeIt` (reading
  // only) reads the header alone. `ini` supplies the variance thresholds and layout
  // settings (the INI layers are opened anew when absent). `bufferLimit` exists for tests.
  // The dictionary supplies `zevVersion`, `saveTextEpochVector` (writing), `nEpochsToSkip`
  // (a record with "HEAD" and "CHU") and `evProps`. A file that cannot be opened or
  // created throws std::system_error.
  OpenZEV(std::string filename, std::shared_ptr<ParamDict> dct, const std::string& mode = "r",
          bool closeIt = false, IniArg ini = {}, std::int64_t bufferLimit = kBufferLimit);
  // Reads the file the caller opened already as `source` (by the rule: what it checked is
  // what is read), from its start and never by its name; `filename` names it.
  OpenZEV(const FileDescriptor& source, std::string filename, std::shared_ptr<ParamDict> dct, bool closeIt = false,
          IniArg ini = {});
  ~OpenZEV();  // an open writer is abandoned
  OpenZEV(const OpenZEV&) = delete;
  OpenZEV& operator=(const OpenZEV&) = delete;

  const std::string& filename() const { return filename_; }
  bool writing() const { return writing_; }

  // ---- reading ----
  // No error, the plain failure, or "bad file type" / "wrong version" /
  // "incorrect file size, possibly corrupt".
  const ZevError& error() const { return error_; }
  // The error in words, naming the file (empty without an error); a file that is no epoch
  // vector file at all (no banner) is named as such, with "preprocess it first".
  const std::string& errorDetail() const { return errorDetail_; }
  // None after a banner or version error.
  const std::optional<std::string>& sMontage() const { return sMontage_; }
  const std::optional<std::string>& heog() const { return heog_; }
  const std::optional<std::string>& veog() const { return veog_; }
  const std::optional<std::string>& featureNames() const { return featureNames_; }
  const std::vector<float>& timestamps() const { return timestamps_; }
  long long nRows() const { return nRows_; }
  long long nColumns() const { return nColumns_; }
  long long remainingRows() const { return remainingRows_; }
  const std::shared_ptr<ParamDict>& dct() const { return dct_; }

  // The next piece of rows (at most kBufferLimit bytes, at least one row), or all the
  // rest with readAll: their start times and a rows x C matrix. Rows whose file index
  // lies below a node's `nEpochsToSkip` get kSkipMark in that node's second flag column.
  // When the file ends inside the piece, the whole rows found are returned, the error is
  // set and remainingRows() drops to 0.
  std::pair<std::vector<float>, Eigen::MatrixXd> readVectors(bool readAll = false);
  // The same piece, checks and skip marks as readVectors, into the caller's buffers: `rows`
  // becomes n x C in file order, `times` holds the n start times, and n is returned. The
  // bytes go straight into `rows` (byte-swapped only on a big-endian host), and buffers
  // handed in again are reused: no allocation while the piece size stays the same.
  long long readRows(RowMatrix& rows, std::vector<float>& times, bool readAll = false);

  // The whole layout computed from a montage (the file's montage when none is given),
  // stored as the dictionary's `evProps` and returned.
  EvPropsPtr calcEV_Props();
  EvPropsPtr calcEV_Props(const std::vector<std::string>& montage);
  EvPropsPtr calcEV_Props(const std::string& montageText);

  // ---- writing ----
  // Writes the header and fixes the column count C to the layout's `lenVector` (or, with
  // nCol, to the number of ","-separated feature names). An absent or empty formula is
  // written as "None". The layout computed from the montage becomes the dictionary's.
  void writeHeader(const std::vector<std::string>& montage, const std::optional<std::string>& heog,
                   const std::optional<std::string>& veog, const std::string& featureNames,
                   std::optional<long long> nCol = std::nullopt);
  void writeHeader(const std::string& montageText, const std::optional<std::string>& heog,
                   const std::optional<std::string>& veog, const std::string& featureNames,
                   std::optional<long long> nCol = std::nullopt);
  // Adds one row; throws std::invalid_argument when it does not hold C values.
  void saveData(double timestamp, std::span<const double> epochVector);
  // Adds one row given as "time,v1,...,vC" (no text twin line).
  void saveDataFromCSV(const std::string& line);
  // Columns fixed by writeHeader, rows added so far.
  long long columns() const { return nColumns_; }
  long long rowsWritten() const { return static_cast<long long>(times_.size()); }

  // Reading: closes the file. Writing: writes times, counts and rows, closes, and renames
  // the file (and the text twin) into place; on failure everything is removed and the
  // error thrown. A second call does nothing. Named but with a folder that could not be
  // flushed after, the file stands (closed) and NamedButNotFlushed is thrown.
  void close();
  // Writing only: closes without publishing and removes the temporary, spill and text
  // twin files. Safe to call more than once and after close() (then it does nothing).
  void abandon() noexcept;
  // After close() of a writer: moves the file to `finalPath`, replacing a file there, and
  // the text twin written with it to textTwinName(finalPath). NamedButNotFlushed as
  // close() gives it, the file then at `finalPath`.
  void moveTo(const std::string& finalPath);

  // The name without its last three characters + "_temp.bin" (temp.zev: temp._temp.bin).
  static std::string spillFileName(const std::string& filename);
  // The name without its last three characters + "csv" (temp.zev: temp.csv).
  static std::string textTwinName(const std::string& filename);

 private:
  void openForReading(bool closeIt);
  void setError(ZevError e, const std::string& why);
  // A file without the banner: the error stays as the format names it, the words say
  // what to do.
  void setNotAnEpochVectorFile(ZevError e);
  EvPropsPtr layoutFromNumbers(const long long numbers[6]) const;
  void appendRow(float time, std::span<const double> values, bool toTwin);
  void spill();
  void publish();

  std::string filename_;
  std::shared_ptr<ParamDict> dct_;
  IniArg ini_;
  std::int64_t bufferLimit_;
  bool writing_ = false;

  // reading: by the rule, without waiting, a regular file only
  const FileDescriptor* source_ = nullptr;
  InputFileStream in_;
  long long fileSize_ = 0;
  long long rowPointer_ = 0;
  long long dataStart_ = 0;  // byte offset of row 0
  ZevError error_;
  std::string errorDetail_;
  std::optional<std::string> sMontage_, heog_, veog_, featureNames_;
  std::vector<float> timestamps_;
  long long nRows_ = 0;
  long long nColumns_ = 0;
  long long remainingRows_ = 0;
  RowMatrix pieceBuffer_;  // readVectors' staging rows, kept from piece to piece

  // writing
  std::string tempName_;
  DescriptorWriter out_;
  HeldFile tempHold_, spillHold_, twinHold_;  // the temporary files are this live run's
  bool headerWritten_ = false;
  bool finished_ = false;  // closed or abandoned
  bool published_ = false;
  std::vector<float> times_;
  // Rows not yet in the spill file: allocated once, at the first row, for the buffer
  // limit and one row more, never zero-filled; also the piece of the final copy.
  LargeBuffer rows_;  // filled once per file, so on huge pages where there are any
  std::size_t rowsUsed_ = 0, rowsCapacity_ = 0;
  std::string spillName_;
  DescriptorWriter spill_;
  bool spilled_ = false;
  bool twinEnabled_ = false;
  std::string twinTempName_;
  DescriptorWriter twin_;
  std::string twinLine_;
};

}  // namespace nimbrel
