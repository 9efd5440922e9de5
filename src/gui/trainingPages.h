#pragma once
// The training road: the model name page, the low-state and high-state file pages and
// the training page. Behind the last page the recordings' epoch vector files are paired
// with training copies whose names carry the state, missing files are preprocessed by
// the classification pages' queue (ClassifyPages), the feature-selection window writes
// the feature lists, and then cross-validation, training, feature reduction and k-fold
// validation run in turn. The queue comes back through the operations
// "openFeatureListGUI", "crossValidating" and "trainModel" registered here.
//
// The model is built in a folder private to the road (PrivateModelFolder), which stands
// in for the models folder in the dictionary's `modelDir`, and is published under its
// name only when every step asked for has worked. A failed road, or one ended by the
// shut-down (which stops a running step), leaves no folder under the model's name, no
// training copy and no statistic file of its own.
//
// The long steps run on one worker thread so the window stays responsive; the training
// page shows a busy bar with the step and its elapsed time, and each result is listed
// on the event-loop thread. The worker is joined when the pages end (the main window's
// shut-down).
#include <QPointer>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui/FeatureListGUI.h"
#include "gui/Nimbrel.h"
#include "models/OfflineClassifier.h"
#include "models/PrivateModelFolder.h"
#include "models/trainingChecks.h"
#include "models/trainingRoad.h"

class QLabel;
class QListWidget;
class QProgressBar;
class QTimer;

namespace nimbrel {


class ClassifyPages;

class TrainingPages : public PageFamily, public FeatureListOwner {
 public:
  explicit TrainingPages(GUI& gui);
  ~TrainingPages() override;
  TrainingPages(const TrainingPages&) = delete;
  TrainingPages& operator=(const TrainingPages&) = delete;

  void setupTraining(const std::string& callingWindow);
  void drawTrainSelectionWindow(const std::string& windowName);
  void drawCreateNewModelWindow();
  void drawSelectLowStateWindow();
  void drawSelectHighStateWindow();
  void drawTrainingDialogWindow();
  void readNewModelName(const std::string& callingWindow);
  void readLowStateFiles(const std::string& callingWindow);
  void readHighStateFiles(const std::string& callingWindow);
  void readCrossValidation(const std::string& callingWindow);
  // Any thread: the feature lists are written (or kept); the road goes on.
  void endFL() override;
  // The feature-selection window was closed without writing: the road ends as refused.
  void featureListClosed() override;
  // The feature lists could not be written into the private folder: the road fails.
  void featureListsNotWritten(const std::string& reason) override;
  // Both start the one training road (cross-validation first when run_CV is set).
  void crossValidating();
  void trainModel();
  void postError(const std::string& error);
  void returnToClassify();
  void getLowFiles();
  void getHighFiles();

  // The mark a step line starts with for its colour.
  static std::string stepMark(const std::string& color);
  // A step line's text up to its first ":", then ": " and the value.
  static std::string completedStep(const std::string& line, const std::string& value);
  // "%i file selected" for one, "%i files selected" otherwise.
  static std::string filesSelected(size_t n);

  QListWidget* trainingListbox() const;
  // A long step is running on the worker thread.
  bool busy() const { return workerBusy_.load(); }

  std::string newModelName, newModelDir;
  TrainingSteps steps;
  std::unique_ptr<FeatureListGUI> featureWindow;
  // Builds the feature-selection window (replaceable for tests).
  std::function<void()> openFeatureWindow;

  // FeatureListOwner.
  void crashed(const std::string& label, const std::string& report) override;

 private:
  // The validations' reports ("Incompatible ZEV file"), listed on the training page.
  class ValidationReports : public OfflineClassifierOwner {
   public:
    explicit ValidationReports(TrainingPages& pages) : pages_(pages) {}
    void ExecuteCommand(const std::vector<std::string>& command) override;

   private:
    TrainingPages& pages_;
  };
  // The road's up-front checks: the name alone, or with the chosen recordings
  // (`allMade`: every epoch vector file is there now; otherwise those that
  // preprocessing makes are checked once made).
  TrainingRequest trainingRequest(bool withFiles, bool allMade) const;
  std::optional<std::string> requestProblem(bool withFiles, bool allMade) const;
  // Every check with every epoch vector file made; otherwise the road ends here with the
  // problem listed.
  bool checksPass();
  // What checksPass() opened and read, for the road to copy from.
  std::map<std::string, std::shared_ptr<const FileDescriptor>> checkedSources_;
  // Runs the shared training road on the worker thread; `what` names it on the busy bar.
  void startRoad(const std::string& what);
  // Lists what a step of the road came to (event-loop thread).
  void listStep(const TrainingRoadStep& step);
  // The road has ended: lists its outcome, "DONE!" and enables Next; a failure of the
  // private folder, or outputs left unpublished, is also told in an "Error" box.
  void endRoad(const TrainingRoadResult& result);
  // Ends the road before its steps with the problem listed.
  void refuseRoad(const std::string& problem);
  // Ends the road before its steps on a failure of its private folder: listed and boxed.
  void failRoad(const std::string& reason);
  // Ends the road's hold on its private folder, which goes with everything the road wrote
  // there unless publishing kept some of it (as the list says).
  void releaseRoad() noexcept;
  ClassifyPages& queue() const;
  void takeMontageFrom(const std::string& zevFile);
  // Only one step at a time: a second one would race the first over the copies, the
  // statistic file and the model folder. Lists the refusal and returns true while a
  // step runs.
  bool refusedWhileBusy(const std::string& what);
  // Runs `work` on the worker thread with the busy bar showing `what`, then `then` on
  // the event-loop thread. Refused (listed, false) while another step runs.
  bool runInBackground(const char* label, const std::string& what, std::function<void()> work,
                       std::function<void()> then);
  // The road has ended: Next leads on.
  void roadDone();
  void showBusy(const std::string& what);
  void hideBusy();

  GUI& gui_;
  ValidationReports reports_{*this};
  std::unique_ptr<PrivateModelFolder> building_;  // while the road runs
  // The road's state is only touched on the event-loop thread; the worker gets copies of
  // what it reads and hands its results back through GUI::post.
  bool errorListed_ = false;  // a step's error is listed already
  bool kFoldRan_ = false;
  std::thread worker_;
  // Read on both threads: the worker clears it when it posts nothing (stopped or failed).
  std::atomic<bool> workerBusy_{false};
  std::atomic<bool> ending_{false};
  QPointer<QProgressBar> busyBar_;
  QPointer<QLabel> busyLabel_;
  QPointer<QTimer> busyTimer_;
};

}  // namespace nimbrel
