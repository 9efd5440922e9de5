#pragma once
// The review pages' arithmetic and files, without any widget: result smoothing, the
// per-recording statistics and the summary table text, the cross-validation score of
// a model folder, and the saved session folder.
//
// An epoch is good when |value| < 8000 and its quality of data is at least 0.5; only
// good epochs enter smoothing and statistics.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/sharedFiles.h"
#include "config/textUtil.h"
#include "preprocessing/testPreprocessor.h"  // recordingBase

namespace nimbrel {

inline bool goodEpoch(double value, double quality) { return std::abs(value) < 8000.0 && quality >= 0.5; }

// One trace as the graph page shows it: good epochs replaced by the mean of the last
// min(L, good so far) good values (ring of L = min(N, E) slots); other epochs raw.
struct SmoothedTrace {
  std::vector<double> shown;
  long long nGood = 0;
  long long ringLength = 0;
};
SmoothedTrace smoothTrace(const std::vector<double>& values, const std::vector<double>& quality, long long N);

// ---- summary --------------------------------------------------------------------------
inline const std::array<const char*, 2> kSummaryTypes = {"HEADCHU", "HEADonly"};  // block order
const char* blockTitle(const std::string& modelType);

// One model slot as the summary sees it.
struct SummarySlot {
  std::string title;      // the slot chart's plotTitle
  std::string modelPath;  // "None" or the model folder path
  std::string score;      // cross-validation score, empty for "None"
  std::string modelName() const;  // the path's last part, or "None"
};

// The four cells of one slot in one block: MVNPDF share, dropped share, mean, st.dev.
using SummaryCells = std::array<std::string, 4>;

struct RecordingSummary {
  std::string baseName;
  double quality = 0;  // the mean of the quality column (0 without epochs)
  long long epochs = 0;
  std::vector<std::string> typesPresent;  // model types any model of the file holds
  std::map<std::string, std::array<SummaryCells, 3>> cells;  // by model type
};

// The statistics of one recording's classification output, with smoothing length N.
RecordingSummary summarizeRecording(const ClassificationOutput& file, const std::string& baseName,
                                    const std::array<SummarySlot, 3>& slotList, long long N);
// The shown blocks: wanted by `modelTypes` and present in at least one recording.
std::vector<std::string> shownBlocks(const std::vector<std::string>& modelTypes,
                                     const std::vector<RecordingSummary>& recordings);
std::string slotCell(const SummarySlot& slot);
std::string summaryTableText(const std::vector<std::string>& blocks, const std::array<SummarySlot, 3>& slotList,
                             const std::vector<RecordingSummary>& recordings);

// The last "Cross Validation Score" of modelPath + "/model files.txt"; empty without one.
// Throws std::runtime_error when the file cannot be read.
std::string getModelQ(const std::string& modelPath);

// ---- names -----------------------------------------------------------------------------
// Where the review pages read a recording's results.
std::string classificationOutputPath(const std::string& dir, const std::string& recording);

// ---- saved sessions ----------------------------------------------------------------------
struct SessionSlot {
  std::string label, modelPath;
};
// "modelLabels.txt": three lines "label,path\n".
std::string modelLabelsText(const std::array<SessionSlot, 3>& slotList);
// The saved files of a session: the labels, the table and a copy of each recording's
// classification output file from `sourceDir` (a base name beginning "zev_" loses it in
// the copy's name). Files are replaced; other files stay. Throws on failure.
void writeSession(const std::string& folder, const std::array<SessionSlot, 3>& slotList, const std::string& tableText,
                  const std::string& sourceDir, const std::vector<std::string>& recordings);

// Why a classification output file cannot be shown whole (it cannot be read, is empty,
// is no text, is cut off inside a row, lacks its header, or has a row of another field
// count or a field that is no number), naming the file; none for a sound one.
std::optional<std::string> resultsFileProblem(const std::string& path);

struct Session {
  std::array<SessionSlot, 3> slotList;
  std::vector<std::string> recordings;  // text after "classifications_", e.g. "rec1.csv", sorted
  // Results left out, each named with its reason: a file that cannot be shown whole, and
  // one that "summaryTable.csv" names and the folder does not hold.
  std::vector<std::string> leftOut;
};
// A saved session, or the reason why `folder` is none: no "modelLabels.txt" gives
// kNoSession; a damaged one, one that is no text, or a session without any results that
// can be shown names the problem.
inline constexpr const char* kNoSession = "This directory does not contain\na saved Nimbrel session.";
struct SessionOrError {
  std::optional<Session> session;
  std::string error;
};
SessionOrError readSession(const std::string& folder);
// The one message naming a session's left-out results.
std::string leftOutText(const std::vector<std::string>& leftOut);

}  // namespace nimbrel
