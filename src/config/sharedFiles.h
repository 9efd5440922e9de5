#pragma once
// Readers of the small files that several subsystems share: binary array files, the
// head of an epoch vector file, classification output files, the montage line of a
// model folder, and the writer of the real-time diagnostic file.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "config/paramDict.h"

namespace nimbrel {

// ---- binary array files -------------------------------------------------------------
// Little-endian, no padding: int32 rows, int32 columns, then rows x columns doubles
// row by row. Both throw std::runtime_error naming the file.
Eigen::MatrixXd readBinArray(const std::string& filename);
// Creates or replaces `filename` atomically (temporary name, then rename).
void writeBinArray(const std::string& filename, const Eigen::MatrixXd& a);
// A vector is stored as one row (1 x n).
void writeBinVector(const std::string& filename, const Eigen::VectorXd& v);

// ---- epoch vector file head ------------------------------------------------------------
inline constexpr const char* kZevBanner = "Zorvat Epoch Vector File";  // 24 bytes, no terminator
inline constexpr double kZevVersionTolerance = 0.00001;
inline constexpr const char* kZevBadFileType = "bad file type";
inline constexpr const char* kZevWrongVersion = "wrong version";
inline constexpr const char* kZevBadSize = "incorrect file size, possibly corrupt";

// The error state of an epoch vector file: none, the plain failure (times or counts
// missing or unreadable; the file's `error` is then just "true"), or one of the texts
// above.
struct ZevError {
  bool failed = false;
  std::string text;  // empty for none and for the plain failure

  static ZevError none() { return {}; }
  static ZevError plain() { return {true, {}}; }
  static ZevError message(std::string t) { return {true, std::move(t)}; }
  explicit operator bool() const { return failed; }
  bool operator==(const ZevError&) const = default;
};

// True when a stored version is close enough to the expected one (a NaN never is).
bool zevVersionMatches(float stored, double expected);

struct ZevHeadCheck {
  ZevError error;
  std::optional<std::string> montage, heog, veog;  // none after an error
  long long bytesRead = 0;  // 28 after a banner or version error; else where the layout numbers begin
};
// Tests the banner, the version and the three texts of an epoch vector file.
// Throws std::system_error when the file cannot be opened.
ZevHeadCheck checkZEVfile(const std::string& filename, double version);

// ---- classification output files ------------------------------------------------------
// Columns by model name, then model type ("HEADonly", ...), then method ("MVNPDF", ...).
using ClassificationColumns = std::map<std::string, std::map<std::string, std::map<std::string, std::vector<double>>>>;

struct ClassificationValues {
  std::vector<double> timeStamp;      // "Time Stamp"
  std::vector<double> qualityOfData;  // "QualityOfData"
  ClassificationColumns models;
};

struct ClassificationOutput {
  long long nRows = 0;                  // rows read (damaged rows not counted)
  ClassificationValues values;          // every column holds nRows numbers
  std::vector<std::string> modelNames;  // in header order
  long long skippedRows = 0;            // blank lines and rows shorter than the kept columns
};
// Throws std::runtime_error when the file cannot be opened or a kept field is not a
// number (naming the file and line). A short row or blank line is skipped, never fatal.
ClassificationOutput readClassificationOutput(const std::string& filename);

// ---- model folders -----------------------------------------------------------------------
// The line after the first line reading "Montage" in modelDir + "/model files.txt", line
// end included; none without such a line or when it is the last line. Throws when the
// file cannot be read.
std::optional<std::string> getModelMontage(const std::string& modelDir);

// ---- real-time diagnostic file ----------------------------------------------------------
// The one lock under which the real-time diagnostic file and the run logs are written,
// one entry at a time.
std::mutex& logFileMutex();
// Appends "%Y%m%d_%H%M%S.mmm: " + msg + "\n" (local time) to dct's `rtDiagFilename`.
// Throws std::system_error when the file cannot be opened for appending.
void appendRealtimeDiagnosticFile(const ParamDict& dct, const std::string& msg);
// The entry text for a given time (exposed for tests).
std::string realtimeDiagnosticEntry(std::int64_t unixMillis, const std::string& msg);

}  // namespace nimbrel
