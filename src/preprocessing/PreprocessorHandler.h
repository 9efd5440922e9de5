#pragma once
// The preprocessing worker: one recording (file mode) or one live run (live mode)
// turned into a sequence of epoch vectors. The constructor opens one recording reader
// per sensor node and builds the preprocessors for the data types found; the thread
// then waits until every node's reader has reported a complete epoch window, assembles
// one epoch vector from the per-modality blocks with quality gating, and appends it to
// the epoch vector file (file mode) or hands it to its owner (live mode).
//
// Column order of a vector (n EEG channels):
//   EEG       (2n + n(n-1)/2) x nBins   spectral bins and band features per derived channel
//   EMG       nEMGch x ranges          EMG band sums
//   EOG       3                         VEOG RMS, HEOG RMS, blink index
//   variance  (n^2 + n)/2               EEG variance block
//   flags     lenFlags                  head-set flags (longest fill run, filled samples)
//   ECG       12                        ECG and heart-rate-variability values
//   flags     lenFlags                  second-node flags (0 and 480 without ECG)
// A block that is not computed, or whose node's flags reach the quality limits, holds
// zeros.
//
// The dictionary's `newFilename` selects the mode: a file name selects file mode. A file
// run writes a temporary epoch vector file named for the run ("temp.tmp<pid>@<host>_<n>.zev",
// so runs sharing `zevDir` never mix) and moves it to `zevDir` + `newFilename` when the
// recording has ended; it first removes what dead runs left there. A run that is
// stopped, fails or meets a damaged recording publishes no epoch vector file: its
// temporary files are removed and the owner is not told the recording is done. Its
// diagnostic files are closed and kept in every case.
#include <Eigen/Core>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "config/fileUtil.h"
#include "config/folderHold.h"
#include "config/iniParser.h"
#include "config/paramDict.h"
#include "preprocessing/preprocessorStages.h"
#include "recordings/OpenZEV.h"
#include "recordings/ReadZFile.h"

namespace nimbrel {

// What a file run reports: true after the recording, "Warn: Montage missing", a message
// for the user, or false for a file kind that no reader takes.
using PreprocessResult = std::variant<bool, std::string>;

// The owner of a handler: the main window, the batch driver or the real-time handler.
// Every call may come from the handler's thread (and crashed also from a live reader's
// thread); the owner moves any interface work to its own thread.
class PreprocessorHandlerOwner {
 public:
  virtual ~PreprocessorHandlerOwner() = default;
  // File mode: at most once per handler, from the handler's thread.
  virtual void preprocessNextFile(const PreprocessResult& result) { (void)result; }
  // Live mode: once per epoch, from the handler's thread. `vector` is the handler's
  // buffer and lives only during the call; the receiver copies it.
  virtual void ppdEpochVector(double timestamp, std::span<const double> vector) {
    (void)timestamp;
    (void)vector;
  }
  // An unexpected failure. Called from inside the handler that caught it, so
  // std::current_exception() describes the failure during the call.
  virtual void crashed(const std::string& label) = 0;
  // What the user should know about a recording that was read (values that are not
  // numbers, a cut-off last line, a time going back): one text per kind and reader, at
  // the end of the run, before preprocessNextFile.
  virtual void warning(const std::string& text) { (void)text; }
  // Live mode: a message for the user, {"error", text} (the main window shows it).
  virtual void ExecuteCommand(const std::vector<std::string>& command) { (void)command; }
  // Live mode: a started live reader, for the owner's thread tables.
  virtual void registerThread(double key, ReadZFile& reader, const std::string& label) {
    (void)key;
    (void)reader;
    (void)label;
  }
};

class PreprocessorHandler : public ReadZFileOwner {
 public:
  static constexpr const char* kMontageMissing = "Warn: Montage missing";
  static constexpr double kWaitSeconds = 0.2;
  // How often a live run told of the end of its input looks whether its readers are done.
  static constexpr double kInputEndPollSeconds = 0.005;
  static constexpr double kNoECGFlag = 480.0;  // second flag of an epoch without ECG
  static constexpr const char* kOpenStaticFilesLabel = "PreprocessHandler.openStaticFiles";
  static constexpr const char* kOpenRealTimeLabel = "PreprocessHandler.openRealTimeZFiles";
  static constexpr const char* kSetupLabel = "PreprocessHandler.setupPreprocessor";
  static constexpr const char* kRunLabel = "PreprocessHandler.run";
  static constexpr const char* kPreprocessFileLabel = "PreprocessHandler.preprocessFile";
  static constexpr const char* kPreprocessLabel = "PreprocessHandler.preprocess";
  static constexpr const char* kSetupEOGLabel = "PreprocessHandler.setupEOG";
  static constexpr const char* kParseEMGfreqsLabel = "PreprocessHandler.parseEMGfreqs";
  static constexpr const char* kCompositeEOGLabel = "PreprocessHandler.generateCompositeEOG";

  // Opens the readers and sets up the preprocessors in the caller's thread (readers of a
  // live run are started). `preprocessors` builds the per-modality stages; by default
  // the standard ones. Failures while opening are kept and reported by the thread; an
  // unexpected failure goes to the owner's crashed and leaves the handler idle.
  PreprocessorHandler(PreprocessorHandlerOwner& parent, std::shared_ptr<ParamDict> spip,
                      std::unique_ptr<PreprocessorFactory> preprocessors = nullptr);
  // Stops the thread and joins it before anything it uses goes away.
  ~PreprocessorHandler() override;
  PreprocessorHandler(const PreprocessorHandler&) = delete;
  PreprocessorHandler& operator=(const PreprocessorHandler&) = delete;

  // Starts the thread (once).
  void start();
  // Waits until the thread has ended (returns at once when it was never started).
  void join();
  // Asks the loop to stop; it calls kill() within kWaitSeconds.
  void sendKillSignal();
  // Ends the loop and stops the live readers.
  void kill();
  // Live mode: no more packets come. The loop preprocesses every epoch that the packets
  // already given to the readers complete, then ends as after a kill signal.
  void endOfInput();

  // Reader reports (ReadZFileOwner): file readers call from inside setTimestamp on the
  // handler's thread, live readers from their own threads.
  void nodeEpochIsReady(const std::string& nodeType, double epochTime, const EpochRecord& record) override;
  void crashed(const std::string& label) override;

  // The readers by node type. Built by the constructor and not changed afterwards; the
  // real-time handler hands live packets to them.
  std::map<std::string, std::unique_ptr<ReadZFile>> qf;

  // ---- facts for owners and tests ----------------------------------------------------
  bool isLive() const { return live_; }
  bool isRunning() const { return running_.load(); }
  // The thread has run to its end (everything it reports has been reported).
  bool hasEnded() const { return ended_.load(); }
  // The failure reason of a file run that could not open its recording.
  const std::optional<PreprocessResult>& openFailure() const { return openFailure_; }
  // The node list in use (invalid file-mode nodes removed).
  const std::vector<std::string>& nodes() const { return nodes_; }
  const std::map<std::string, std::string>& dataTypeLU() const { return dataTypeLU_; }
  long long lenEEG() const { return lenEEG_; }
  long long lenEMG() const { return lenEMG_; }
  long long lenEOG() const { return lenEOG_; }
  long long lenVar() const { return lenVar_; }
  long long lenECG() const { return lenECG_; }
  long long lenFlags() const { return lenFlags_; }
  long long vectorLength() const { return static_cast<long long>(buffer_.size()); }
  long long epochsWritten() const { return epochs_.load(); }
  const std::optional<std::string>& heogFormula() const { return heog_; }
  const std::optional<std::string>& veogFormula() const { return veog_; }

  // A quality limit in samples: ms x rate / 1000 to the nearest integer, halves away
  // from zero.
  static long long qualityLimit(double ms, double rate);
  // "Sample Frequency of %0.1f Hz\n" "is not supported at this time."
  static std::string unsupportedRateMessage(double rate);

 private:
  void openZFiles();
  std::optional<PreprocessResult> openStaticFiles();
  void openRealTimeZFiles();
  void addNodeFacts(const std::string& node, ReadZFile& reader);
  void setupPreprocessor();
  void setupFile();
  void resetConfiguredFacts();

  void run();
  void runLoop();
  void preprocessFile();
  void preprocess();
  void finishFile();
  void abandonFile() noexcept;
  void closeDiagnostics() noexcept;
  void reportWarnings();
  void advanceReaders(double nextTime);
  // After endOfInput: no epoch can complete any more (a node that has not reported the
  // current one has decoded every packet it was given).
  bool inputUsedUp();
  void refreshDerivedEOG(ReadZFile& reader, const PPEpochParams& params);

  // Runs fn; an escaping failure goes to crashed(label). False when fn failed.
  template <class F>
  bool guarded(const char* label, F&& fn) noexcept;
  // Runs fn, which writes the epoch vector file. A failure to write (a full device, a
  // folder in the way) is the recording's failure, not a crash: it is kept in
  // outputFailure_, naming the user's file and the reason, and false is returned.
  template <class F>
  bool writingOutput(F&& fn);

  PreprocessorHandlerOwner& parent_;
  std::shared_ptr<ParamDict> spip_;
  std::shared_ptr<const iniParser> ip_;
  std::unique_ptr<PreprocessorFactory> factory_;
  bool live_ = false;

  std::vector<std::string> nodes_;        // the node list
  std::vector<std::string> activeNodes_;  // nodes whose reader is valid, in list order
  std::map<std::string, std::string> dataTypeLU_;
  std::optional<PreprocessResult> openFailure_;
  bool setupDone_ = false;

  std::unique_ptr<EEGStage> eeg_;
  std::unique_ptr<EOGStage> eog_;
  std::unique_ptr<EMGStage> emg_;
  std::unique_ptr<ECGStage> ecg_;
  std::optional<std::string> heog_, veog_;
  std::optional<EOGColumns> veogPlus_, veogMinus_, heogPlus_, heogMinus_;
  long long lenEEG_ = 0, lenEMG_ = 0, lenEOG_ = 3, lenVar_ = 0, lenECG_ = 12, lenFlags_ = 2;
  long long lenArray_ = 0;
  long long ecgChannel_ = 0;
  double maxConseq_ = 0.0, maxTotal_ = 0.0;            // head-set limits in samples
  double maxConseqBeats_ = 0.0, maxTotalBeats_ = 0.0;  // ECG limits
  double epochLength_ = 0.0;
  std::vector<double> buffer_;
  Eigen::VectorXd variance_;

  std::unique_ptr<OpenZEV> writer_;
  std::string zevDir_, newFilename_;
  // The output folder, held while the recording is written: a folder beside shared
  // recordings that another member renames or links elsewhere meanwhile redirects nothing.
  ScopedFolderHold zevHold_;
  std::string tempPath_;                     // the writer's file while the run lasts
  ScratchPaths tempNames_;                   // it and its twin take no final name as they are
  std::optional<std::string> outputFailure_;  // handler's thread (constructor before it)
  bool saving_ = false;

  // Guarded by m_: the reports of the current epoch and the epoch-ready event.
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::optional<EpochRecord>> records_;
  std::map<std::string, double> times_;
  long long counter_ = 0;
  bool epochReady_ = false;

  std::atomic<bool> killSig_{false};
  std::atomic<bool> inputEnded_{false};
  std::atomic<bool> running_{true};
  std::atomic<bool> crashed_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> ended_{false};
  std::atomic<long long> epochs_{0};
  std::thread thread_;
};

}  // namespace nimbrel
