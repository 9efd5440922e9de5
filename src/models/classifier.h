#pragma once
// The epoch classifier: loads one to three model folders and scores epoch vectors
// against them, per model and model type, as MVNPDF (the high state's share of the two
// state densities at the epoch's latent vector) and Linearized (the latent vector's place
// between the two state means along the normal of the equal-density boundary, 0..1).
//
// Data flow of one epoch (classifyEpochVector):
//   epoch vector (1 x lenVector)
//     -> quality of data from the head set's variance block, continuity per node
//     -> per wanted model type: the epoch enters that type's smoothing ring (when the
//        type is continuous), the ring's mean is the smoothed vector
//     -> per chosen model and loaded type: the smoothed vector reduced to the model's
//        feature columns, scored (classify)
//     -> the results record (one object, updated in place) and, with an output file
//        open, one row of the classification output file.
//
// Classification output file "classifications_<stem>" in `classificationDir`:
//   Time Stamp,<type> <model> MVNPDF,<type> <model> Linearized,...,QualityOfData
//   one row per epoch, every value "%f". Markers: -999999 discontinuous epoch, 999999
//   undefined MVNPDF, 999998 a density that cannot be evaluated or an undefined
//   Linearized. Offline the file is written under a temporary name and appears under
//   its own name only when closed complete; a file that fails (write, close or move into
//   place) leaves nothing and closeLogfile says why. The live thread's file stands under
//   its own name from the start, created new (when the name is taken, the first free
//   one with "_2", "_3", ... before the extension), and every row is flushed as
//   written, so a failure or a crash keeps every row classified before it (and no part
//   of a row).
//
// The same object is the live classification thread: setupRealTime(owner), start(),
// appendEV() from the producer, sendKillSignal() from anywhere. The thread classifies
// queued epochs in arrival order and hands each result record to the owner; once it has
// ended, appendEV drops what it is given; endOfInput() lets it classify what is queued
// and end. A live file that fails is told to the owner once (outputFailed) and the
// results keep coming: the file is a record of the run, the results are what the run is
// for.
#include <Eigen/Dense>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/evProps.h"
#include "config/fileUtil.h"
#include "config/folderHold.h"
#include "config/getParams.h"
#include "config/paramDict.h"
#include "models/mvnpdf.h"
#include "models/outputSink.h"

namespace nimbrel {

// A model folder that cannot be used: a missing or damaged model vector or feature list
// file (a value that is not finite, a column used twice, names that do not match the
// columns), a shape that does not fit, a feature index outside the epoch vector, a state
// covariance without a Cholesky factor, or states that do not separate; also two chosen
// models of one name, and no chosen model with weights for any wanted model type. The
// message names the folder (or file) and the reason.
class ModelLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A classification output file that cannot be created; the message names the file.
class OutputFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How an output file is written.
enum class OutputWriting {
  whole,     // under a temporary name, moved to its own name when closed complete
  rowByRow,  // under its own name, every row flushed as written
};

// Markers of the output file and the results record.
inline constexpr double kNotYetClassified = -888888.0;
inline constexpr double kDiscontinuous = -999999.0;
inline constexpr double kUndefinedMVNPDF = 999999.0;
inline constexpr double kFailedScore = 999998.0;

// MVNPDF and Linearized of one model and model type.
struct TypeScores {
  double MVNPDF = kNotYetClassified;
  double Linearized = kNotYetClassified;
};

// The classification results record: owned by the classifier and updated in place.
struct ClassificationResults {
  double timestamp = 0.0;
  std::optional<double> QOD;  // present from the first classified epoch on
  // By model entry (exactly as listed in `modalities`), then by loaded model type.
  std::map<std::string, std::map<std::string, TypeScores>> scores;
};

// One loaded model type of one model; everything that depends only on the model is
// computed at load.
struct LoadedModel {
  Eigen::RowVectorXd centre;  // 1 x k
  Eigen::RowVectorXd norm;    // 1 x k
  Eigen::MatrixXd means;      // 2 x 2, low state first
  MvnParams low, high;        // factor L and den of each state
  Eigen::MatrixXd weights;    // k x 2
  Eigen::Matrix2d R;          // rotation by the boundary normal's angle
  double theta = 0.0;
  double offset = 0.0;        // first coordinate of (low mean) R
  double scale = 1.0;         // 1 / (first coordinate of (high mean) R - offset)
  bool converged = true;      // the boundary search found a boundary
  std::vector<long long> features;  // epoch-vector columns, in the listed order (k)
  std::vector<std::string> featureNames;  // their names (line 2 of the feature list)
  std::string featureListFile;
};

struct ScoreResult {
  double MVNPDF = 0.0;
  Eigen::RowVector2d latent = Eigen::RowVector2d::Zero();
  double Linearized = 0.0;
};

// The owner of a live classifier (the real-time handler). All three are called on the
// classifier's thread.
class ClassifierOwner {
 public:
  virtual ~ClassifierOwner() = default;
  // Once per classified epoch. `results` is the classifier's own record, valid until the
  // next epoch is classified: read or copy it within the call.
  virtual void newClassificationResults(const ClassificationResults& results) = 0;
  // A line for the owner's diagnostic output (the failure's description before a crash).
  virtual void tprint(const std::string& text) { (void)text; }
  // The live output file stopped taking rows (or failed at its close): said once per
  // file, naming it and the reason. The thread goes on classifying without it.
  virtual void outputFailed(const std::string& text) { tprint(text); }
  // An unexpected failure ended the thread. Called from inside the catch block, so
  // std::current_exception() describes the failure during the call.
  virtual void crashed(const std::string& label) = 0;
};

class Classifier {
 public:
  static constexpr const char* kCrashLabel = "classifier is crashing and initiating shut down";
  static constexpr double kWaitSeconds = 1.0;

  // Reads `modelDir`, `classificationDir`, `modalities`, `modelTypes`, `evProps`,
  // `maxTotalDroppedPackets_ms`, `preClassificationSmoothing` and `dataSource` from the
  // dictionary, and the node types of the data source and the per-node noise limits from
  // the INI layers (`ini`; opened anew when absent). The layout the dictionary holds is
  // kept, with the noise limits written into it (the dictionary is rebound to that
  // record). Loads the models (throws ModelLoadError), builds the record and the rings
  // and, with a stem, opens the output file: the live thread's, written row by row
  // (throws OutputFileError when it cannot be created). `runlog` names the run-log file
  // of the live loop (none: no entry is written).
  explicit Classifier(std::shared_ptr<ParamDict> spip, std::optional<std::string> runlog = std::nullopt,
                      std::optional<std::string> logfilename = std::nullopt, IniArg ini = {});
  ~Classifier();  // stops and joins a running thread
  Classifier(const Classifier&) = delete;
  Classifier& operator=(const Classifier&) = delete;

  // ---- classification ----------------------------------------------------------------
  // The loading, called by the constructor.
  void readModels();
  // One model and type; `row` holds the model's k feature values.
  ScoreResult classify(const LoadedModel& model, const Eigen::RowVectorXd& row) const;
  // One epoch (lenVector values; throws std::invalid_argument for another length). A row
  // that cannot be written ends the output file (see outputProblem); the epoch is still
  // classified.
  const ClassificationResults& classifyEpochVector(std::span<const double> ev, double timestamp);
  // Every ring starts empty again (its contents are not read until overwritten).
  void restartSmoothing();
  // Opens "classifications_" + stem in `classificationDir` and writes the header; with
  // none, rows are not written. A file already open is closed first. Throws
  // OutputFileError, naming the file, when it cannot be created.
  void openLogfile(const std::optional<std::string>& logfilename, OutputWriting how = OutputWriting::whole);
  // Closes the output file. Returns why the file is not complete under its name (a
  // failed write, close or move into place, naming the file); none when it is, or when
  // no file was open. Written whole, a failed file leaves nothing; row by row, its whole
  // rows stay. A file that took its name whole but whose folder could not be flushed
  // after is returned as that problem too, and then outputStands() is true.
  std::optional<std::string> closeLogfile() noexcept;
  // The file that the last closeLogfile() returned a problem for stands whole under its name.
  bool outputStands() const { return outputStands_; }
  // Closes the output file and drops it: written whole, nothing of it is left and an
  // older file of its name stays as it was.
  void discardLogfile() noexcept;
  // Why the open output file has stopped taking rows (none while it is well).
  const std::optional<std::string>& outputProblem() const { return outputProblem_; }
  // Where output files are written from the next openLogfile on (a file by default).
  void setOutputOpener(OutputSinkOpener opener) { opener_ = std::move(opener); }

  // Why epoch vectors whose columns carry `columnNames` (one per column) are not what the
  // loaded models were trained on: the first model column whose name differs from the
  // model's feature list, or one beyond the names. `source` (the user's file, or the
  // stream) leads the message. None when every model fits.
  std::optional<std::string> featureNamesProblem(const std::vector<std::string>& columnNames,
                                                 const std::string& source) const;
  // The column names of an epoch vector file's feature-name text.
  static std::vector<std::string> headerColumnNames(const std::string& header, long long columns);

  // The header line (without its line end).
  std::string headerLine() const;
  static Eigen::Matrix2d makeRotationMatrix(double a) { return nimbrel::makeRotationMatrix(a); }

  // ---- facts for callers ---------------------------------------------------------------
  // Some wanted model type lacks its weights file in some chosen model.
  bool issueWarning = false;
  // Per model entry (as listed in `modalities`): the loaded model types, in the order of
  // the wanted list.
  std::map<std::string, std::vector<std::string>> modelTypes;
  const std::vector<std::string>& modalities() const { return modalities_; }
  const std::vector<std::string>& wantedModelTypes() const { return wanted_; }
  const std::vector<std::string>& nodeTypes() const { return nodeTypes_; }
  const EvProps& layout() const { return layout_; }
  const ClassificationResults& results() const { return results_; }
  // Loaded records by model name (the last part of the entry's path), then model type.
  const std::map<std::string, std::map<std::string, LoadedModel>>& models() const { return models_; }
  // The epoch-vector columns classifyEpochVector reads (ascending): the models' features,
  // the head set's variance block and every node's flags. The others may hold anything.
  const std::vector<long long>& columnsRead() const { return columnsRead_; }
  // The open output file's final name (empty when none is open, and after closeLogfile).
  const std::string& outputFilename() const { return outName_; }
  // The model name of an entry: its last path part.
  static std::string modelName(const std::string& entry);
  // The folder of an entry (ends in "/"): the entry's own folder, or `modelDir` for a bare
  // name.
  static std::string modelFolder(const std::string& entry, const std::string& modelDir);
  // Whether the entry's folder holds weights for a model type (the type is then loaded):
  // anything standing under the weights file's name.
  static bool holdsWeights(const std::string& entry, const std::string& modelDir, const std::string& type);
  // Whether `folder` holds a "model files.txt", looked at by the rule: a link another
  // member put at a model's name is no model folder.
  // Opens the entry's model folder `folder` by the rule and holds it in `hold`, so that
  // what is read below it comes from the folder opened now. False when nothing (or no
  // folder) stands there; what the rule refuses (another member's link at the model's
  // name) throws ModelLoadError naming it.
  static bool isModelFolder(const std::string& folder);
  static bool holdModelFolder(const std::string& entry, const std::string& folder, ScopedFolderHold& hold);

  // ---- live classification thread --------------------------------------------------------
  // Before start(): the owner, running, empty queues.
  void setupRealTime(ClassifierOwner& parent);
  // Starts the thread (once; setupRealTime first).
  void start();
  // Producer side: copies the vector and queues it with its time stamp; dropped when the
  // thread is not running (set up and not yet ended).
  void appendEV(std::span<const double> ev, double timestamp);
  // Any thread: asks the loop to stop; queued epochs are then dropped.
  void sendKillSignal();
  // Any thread, once the producer is done: the loop classifies every epoch queued, then
  // ends (its file closed).
  void endOfInput();
  // The thread has ended: every result it gives has been given, its file is closed.
  bool hasEnded() const { return ended_.load(); }
  // Waits for the thread to end (returns at once when it never started).
  void join();
  bool isRunning() const { return running_.load(); }
  // Epochs waiting to be classified.
  std::size_t queuedEpochs() const;

 private:
  struct Ring {
    std::vector<long long> columns;  // the epoch-vector columns any model of this type uses
    Eigen::MatrixXd rows;            // preClassificationSmoothing x columns.size()
    Eigen::RowVectorXd mean;         // the smoothed values of those columns
    long long pos = 0;
    bool full = false;
  };
  struct Scoring {  // one model entry and loaded type, in header order
    std::string entry, type;
    const LoadedModel* model = nullptr;
    std::size_t ring = 0;
    std::vector<Eigen::Index> ringPos;  // the model's features as positions in its ring
    Eigen::RowVectorXd selected;        // scratch: the model's smoothed features
  };

  LoadedModel loadModelType(const std::string& folder, const std::string& name, const std::string& type) const;
  void buildScoring();
  void run();
  void classifyNewData();
  void kill();
  std::string outputFailureText(const std::string& what, const std::string& reason) const;
  void abandonOutput(const std::string& problem) noexcept;

  std::shared_ptr<ParamDict> spip_;
  std::optional<std::string> runlog_;
  std::string modelDir_, classificationDir_;
  std::vector<std::string> modalities_, wanted_, nodeTypes_;
  EvProps layout_;
  double maxTotal_ = 0.0;
  long long smoothing_ = 1;

  std::map<std::string, std::map<std::string, LoadedModel>> models_;
  std::vector<Ring> rings_;  // one per wanted type
  std::vector<Scoring> scoring_;
  std::vector<char> discontinuous_;  // per wanted type, scratch
  std::vector<long long> columnsRead_;
  ClassificationResults results_;
  std::string rowText_;

  OutputSinkOpener opener_ = openFileSink;
  std::unique_ptr<OutputSink> out_;
  OutputWriting writing_ = OutputWriting::whole;
  std::string outName_, outTemp_;      // outTemp_ empty when written row by row
  HeldFile outHold_;                   // on outTemp_, so no clean-up takes it meanwhile
  FileDescriptor outFile_;             // the file written row by row, as it was created
  std::uintmax_t outWhole_ = 0;        // bytes of the header and the whole rows written
  std::optional<std::string> outputProblem_;
  bool outputFailureTold_ = false;  // the live thread has told its owner of outputProblem_
  bool outputStands_ = false;

  // live thread
  ClassifierOwner* parent_ = nullptr;
  struct Queued {
    std::vector<double> ev;
    double timestamp;
  };
  mutable std::mutex queueMutex_;
  std::condition_variable newDataCv_;
  std::deque<Queued> queue_;
  bool newData_ = false;
  std::atomic<bool> running_{false};
  std::atomic<bool> killSig_{false};
  std::atomic<bool> inputEnded_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace nimbrel
