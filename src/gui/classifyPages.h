#pragma once
// The classification road's pages and the preprocessing queue behind them: model
// selection (shared with the training and live roads), the file page, the progress
// page, and offline classification on a worker thread.
//
// The queue preprocesses, one at a time on a PreprocessorHandler thread, the recordings
// that lack a readable epoch vector file; each handler reports back through
// preprocessNextFile from its own thread, and the work continues on the event-loop
// thread. When the queue is empty the road goes on by `preproNextStep`: "Classify"
// (classifyFiles), "Train" and "Cross" (the operations "trainModel" and
// "crossValidating"), or, while `noFeatureList` is set, the feature-selection window
// (the operation "openFeatureListGUI"), all provided by the training pages.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui/Nimbrel.h"
#include "models/OfflineClassifier.h"
#include "preprocessing/PreprocessorHandler.h"

namespace nimbrel {

// Creates `tempDir` (one level) when missing and copies each pair's first file to its
// second, replacing an older copy. Touches no page, so a worker thread may run it.
void copyTrainingFiles(const std::string& tempDir, const std::vector<std::pair<std::string, std::string>>& copyList);

class ClassifyPages : public PageFamily, public PreprocessorHandlerOwner, public OfflineClassifierOwner {
 public:
  explicit ClassifyPages(GUI& gui);
  ~ClassifyPages() override;  // joins the running preprocessing and classification

  // One queued recording.
  struct QueueEntry {
    std::string path;         // the recording
    std::string zevName;      // "zev_" + base name + ".bin"
    std::string fileName;     // the recording's file name without folder
  };

  void setupClassify(const std::string& callingWindow);
  void drawModelSelectionWindow();
  void updateModels();
  void getNewModelDir(const std::string& window);
  void processModelSelection(int i);
  void runAsRealtime(const std::string& windowName);
  void readSelectedModels(const std::string& callingWindow);
  void drawClassifyFilesSelectionWindow();
  void drawClassifyingWindow();
  void classify(const std::string& callingWindow);
  std::string initStatFile(const std::string& info);
  // The queue's step; any thread. Its work runs on the event-loop thread.
  void preprocessNextFile(const PreprocessResult& ok) override;
  void warnDataSource();
  void showWarning();
  void classifyFiles();
  // The preprocessing error box, 200 ms later, only while the page it belongs to is shown.
  void showWarningLater();
  void copyTrainingFilesToTempDir();

  // Worker reports (any thread).
  void crashed(const std::string& label) override;
  // A reader's warning about a recording: listed on the road's page and kept in the run log.
  void warning(const std::string& text) override;
  void ExecuteCommand(const std::vector<std::string>& command) override;
  void modelTypeWarning() override;
  void classificationProgress(const ClassificationProgress& progress) override;

  // Queue state, shared with the training pages.
  std::vector<QueueEntry> ppList;
  size_t ppIndex = 0;
  std::string preproNextStep = "Classify";
  QPointer<QListWidget> preprocessListbox;
  std::string roadPage = "classifyingWindow";  // the page whose road the queue serves
  bool noFeatureList = false;
  std::string warningMsg;
  std::string statfilename;
  std::vector<std::pair<std::string, std::string>> copyList;  // training copies: from, to

  // Facts for the progress page and tests.
  bool busy() const { return handler_ != nullptr || classifying_.load(); }
  QLabel* progressLabel() const { return progressLabel_; }
  QProgressBar* progressBar() const { return progressBar_; }
  std::vector<ClassifiedFile> lastClassification;

 private:
  void nextFile(const PreprocessResult& ok);
  // The box text refusing the recordings at `which` whose epoch vector files were made
  // from another montage than the chosen models', each named by its recording; none
  // when every one fits.
  std::optional<std::string> montageRefusals(const std::vector<std::string>& zevFiles,
                                             const std::vector<std::string>& recordings,
                                             const std::vector<std::size_t>& which) const;
  void finishHandler();
  void showProgress(const std::string& text, int percent);
  QWidget* pageOf(const std::string& key) const;

  GUI& gui_;
  std::array<QPointer<QLineEdit>, 3> slotEntries_{};
  std::array<QPointer<QLabel>, 3> slotLabels_{};
  QPointer<QLabel> folderLabel_, progressLabel_;
  QPointer<QProgressBar> progressBar_;
  QPointer<QListWidget> modelList_;
  bool filePageVisited_ = false;
  std::unique_ptr<PreprocessorHandler> handler_;
  QueueEntry current_;
  QTimer* progressTimer_ = nullptr;
  std::thread classifier_;
  std::atomic<bool> classifying_{false};
  std::mutex reportsMutex_;
  std::vector<std::string> classifyReports_;  // the running classification's reports
  std::vector<std::string> classifyingShown_;  // its recordings, as the progress names them
};

}  // namespace nimbrel
