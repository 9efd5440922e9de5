// The training road: the model name, the low-state and high-state recordings, and the
// training page, which preprocesses what is missing, opens the feature-selection
// window and then runs cross-validation, training, feature reduction and k-fold
// validation. The long steps run on a worker thread; the page shows a busy bar and the
// elapsed time while one runs, and each result is listed on the event-loop thread.
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>

#include "config/failureText.h"
#include "config/fileUtil.h"
#include "config/numtext.h"
#include "config/textUtil.h"
#include "gui/trainingPages.h"

#include "gui/Nimbrel.h"
#include "gui/classifyPages.h"
#include "gui/pageWidgets.h"
#include "models/modelName.h"
#include "models/trainingChecks.h"
#include "models/trainingRoad.h"
#include "models/trainingStop.h"
#include "preprocessing/testPreprocessor.h"
#include "recordings/OpenZEV.h"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

// The index is the step number less one. Only the first text contains a colon, and completedStep
// cuts there; the other two are kept whole when a value is added.
const char* const kStepTexts[3] = {"%s Model Name: ", "%s Select Low State File(s)", "%s Select High State File(s)"};
const char* const kDone = "DONE! Click \"NEXT\" to continue.";

// Puts the mark in place of the first "%s": "%s Select Low State File(s)" with the mark for
// "black" becomes "✓ Select Low State File(s)". The pattern must contain "%s", since
// std::string::replace throws std::out_of_range when find returns npos.
std::string withMark(const char* pattern, const std::string& mark) {
  std::string t = pattern;
  t.replace(t.find("%s"), 2, mark);
  return t;
}

// An epoch vector file that exists and whose reader reports no error.
bool zevIsReadable(const std::string& zev, const std::shared_ptr<ParamDict>& dct) {
  // The error_code overload makes a path that cannot be queried count as not readable instead of
  // throwing. Opening the file replaces the layout in `dct`, so a caller that must keep its layout
  // passes a copy.
  std::error_code ec;
  if (!fs::is_regular_file(zev, ec)) return false;
  try {
    OpenZEV f(zev, dct);
    const bool ok = !f.error();
    f.close();
    return ok;
  } catch (const std::exception&) {
    return false;
  }
}


}  // namespace

// Besides the members, this wires the pages into the GUI's table of named actions, through which
// buttons and the preprocessing queue reach them. `steps` is declared before `reports_`, so at
// this point the address of `reports_` may be stored but not used. The first lambda captures the
// parameter because `gui_` is not initialised yet either, and it reads `gui.ini` when called
// instead of copying it here.
TrainingPages::TrainingPages(GUI& gui)
    : steps(TrainingSteps::standard([&gui] { return gui.ini; }, &reports_)), gui_(gui) {
  // A replaceable function object: checksPass() has to succeed before it is called, because the
  // window works on the road's checked inputs. The window gets this object as its owner and
  // answers through endFL, featureListClosed or featureListsNotWritten.
  openFeatureWindow = [this] {
    featureWindow = std::make_unique<FeatureListGUI>(gui_.root, *this, gui_.dct, gui_.dialogs.warning);
  };
  gui_.registerAction("drawCreateNewModelWindow", [this](const std::string&) { drawCreateNewModelWindow(); });
  gui_.registerAction("drawSelectLowStateWindow", [this](const std::string&) { drawSelectLowStateWindow(); });
  gui_.registerAction("drawSelectHighStateWindow", [this](const std::string&) { drawSelectHighStateWindow(); });
  gui_.registerAction("drawTrainingDialogWindow", [this](const std::string&) { drawTrainingDialogWindow(); });
  gui_.registerAction("setupTraining", [this](const std::string& w) { setupTraining(w); });
  gui_.registerAction("readNewModelName", [this](const std::string& w) { readNewModelName(w); });
  gui_.registerAction("readLowStateFiles", [this](const std::string& w) { readLowStateFiles(w); });
  gui_.registerAction("readHighStateFiles", [this](const std::string& w) { readHighStateFiles(w); });
  gui_.registerAction("openFeatureListGUI", [this](const std::string&) {
    if (checksPass()) openFeatureWindow();
  });
  // The queue stops the road on a recording it cannot preprocess, or when the missing
  // montage is not to be taken from the settings: the road lets go of its name at once.
  gui_.whenRoadStops("trainingDialog", [this] {
    if (building_ && !busy()) {
      releaseRoad();
      gui_.dct->set("modelDir", gui_.modelDir);
    }
  });
  gui_.registerAction("crossValidating", [this](const std::string&) { crossValidating(); });
  gui_.registerAction("trainModel", [this](const std::string&) { trainModel(); });
}

// The order matters. The stop hook goes first so it cannot call into a dying object, and `ending_`
// is set before the join so that the worker posts no completion. The private folder is released
// only after the join, because the running step works in it through a plain pointer.
TrainingPages::~TrainingPages() {
  gui_.whenRoadStops("trainingDialog", {});
  ending_ = true;
  const bool stopping = workerBusy_;
  if (stopping) requestTrainingStop();  // the running step ends at its next check
  if (worker_.joinable()) worker_.join();
  // The stop request is shared with later training runs, so it is withdrawn once the worker has
  // ended; it is touched only if this destructor made it.
  if (stopping) clearTrainingStop();
  featureWindow.reset();
  if (building_) releaseRoad();
}

// Handles only commands of the form {"error", text}; anything shorter or with another first word
// is ignored. The text is made ready here and captured by value, so the posted call does not need
// the private folder, which may be gone when it runs.
void TrainingPages::ValidationReports::ExecuteCommand(const std::vector<std::string>& command) {
  if (command.size() < 2 || command[0] != "error") return;
  // Told on the road's own thread, while its private folder stands.
  const std::string text = pages_.building_ ? pages_.building_->shown(command[1]) : command[1];
  pages_.gui_.post("validationReport", [this, text] {
    if (!pages_.ending_) pages_.postError(text);
  });
}

// Dropping `building_` is what gives up the hold on the model's name. Calling this with no road
// open is harmless, as both members are then already empty. It must not run while busy(), since
// the worker still uses the folder.
void TrainingPages::releaseRoad() noexcept {
  building_.reset();
  checkedSources_.clear();  // the inputs stay open no longer than their road
}

// Collects the settings and page choices into one value for the checks. `kFold` stays unset when
// run_kFold is 0; with run_kFold 1 and kFold_k 10 it holds 10 and the name reads "kFold_k 10 of
// the settings". Without files the request covers the name and settings only.
TrainingRequest TrainingPages::trainingRequest(bool withFiles, bool allMade) const {
  TrainingRequest r;
  r.model = newModelName;
  r.modelsDir = gui_.modelDir;
  r.forBox = true;
  r.reusesFeatureLists = gui_.dct->getBool("useLastFL");
  r.crossValidate = gui_.dct->getInt("run_CV") != 0;
  if (gui_.dct->getInt("run_kFold") != 0) {
    r.kFold = gui_.dct->getInt("kFold_k");
    r.kFoldName = "kFold_k " + formatInt(*r.kFold) + " of the settings";
  }
  if (!withFiles) return r;
  auto d = std::make_shared<ParamDict>(*gui_.dct);  // opening a file replaces the layout
  // State 0 is low and state 1 is high. The last field marks a recording whose epoch vector file
  // is still to be made: an unreadable file sets it when `allMade` is false. With `allMade` it is
  // false for every input, so an unreadable file is not excused as still to come.
  for (int state = 0; state < 2; ++state)
    for (const std::string& f : gui_.page(state == 0 ? "selectLowState" : "selectHighState").filenames) {
      const std::string zev = epochVectorPathOf(f);
      r.inputs.push_back({f, zev, state, !allMade && !zevIsReadable(zev, d)});
    }
  return r;
}

std::optional<std::string> TrainingPages::requestProblem(bool withFiles, bool allMade) const {
  // Reading the files replaces the layout: a copy of the dictionary reads them.
  auto d = std::make_shared<ParamDict>(*gui_.dct);
  return checkTrainingRequest(trainingRequest(withFiles, allMade), d).problem;
}

// On success the opened files stay in `checkedSources_` until the road ends. On a problem they are
// dropped and refuseRoad has already finished the road, so a caller only has to stop when this
// returns false.
bool TrainingPages::checksPass() {
  // Reading the files replaces the layout: a copy of the dictionary reads them.
  auto d = std::make_shared<ParamDict>(*gui_.dct);
  TrainingCheck check = checkTrainingRequest(trainingRequest(true, true), d);
  // The road copies the files as opened and read here.
  checkedSources_ = std::move(check.opened);
  if (!check.problem) return true;
  checkedSources_.clear();
  refuseRoad(*check.problem);
  return false;
}

void TrainingPages::refuseRoad(const std::string& problem) {
  TrainingRoadResult refused;
  refused.error = problem;
  endRoad(refused);
}

// Differs from refuseRoad only in `folderFailed`, which makes endRoad repeat the reason in an
// error box after listing it.
void TrainingPages::failRoad(const std::string& reason) {
  TrainingRoadResult failed;
  failed.error = reason;
  failed.folderFailed = true;
  endRoad(failed);
}

// The single exit for refused, failed and successful roads. Notes and errors are listed first,
// then the private folder is released, `modelDir` is put back and Next is enabled; the box comes
// last. The notes must be read before releaseRoad(), because they are taken from `building_` while
// it exists.
void TrainingPages::endRoad(const TrainingRoadResult& r) {
  QListWidget* lb = trainingListbox();
  // listStep sets `errorListed_` when it lists a step's error, so the same failure is not listed
  // twice.
  if (!r.error.empty() && !errorListed_) postError(r.error);
  // The run failed where nimbrel-train exits 1: also told in a box once the road has
  // ended, so the page's buttons work when it closes.
  std::string box = r.folderFailed ? r.error : std::string();
  // Also those of a road refused before its steps (k-fold lists not adopted).
  for (const auto& note : building_ ? building_->notes() : r.notes) GUI::insertStatus(lb, note);
  if (r.modelFolder.empty())
    GUI::insertStatus(lb, "No model created.");
  else
    newModelDir = r.modelFolder;
  // Reports outputs that went wrong although the model itself was published; with no published
  // folder or no lines it does nothing. Each call lists its own text and appends it to `box`, so
  // two kinds of trouble still lead to one box.
  auto failedBeside = [&](const std::vector<std::string>& lines, const char* what) {
    if (r.modelFolder.empty() || lines.empty()) return;
    std::string text = "The model was published to " + inQuotes(r.modelFolder) + ",\n" + what;
    for (const auto& line : lines) text += "\n" + line;
    postError(text);
    box = box.empty() ? text : box + "\n" + text;
  };
  failedBeside(r.unpublished, "but these outputs were not:");
  failedBeside(r.notFlushed, "but not all of it is known to be on the device:");
  releaseRoad();  // its private folder was settled: removed, or kept where the lines say
  gui_.dct->set("modelDir", gui_.modelDir);
  if (kFoldRan_) GUI::insertStatus(lb, "");
  GUI::insertStatus(lb, kDone);
  roadDone();
  if (!box.empty()) gui_.errorBox(box);
}

void TrainingPages::crashed(const std::string& label, const std::string& report) { gui_.crashed(label, report); }

// Looks the classification pages up on each call instead of keeping a pointer. Their absence is a
// wiring error, not a user error, hence std::logic_error.
ClassifyPages& TrainingPages::queue() const {
  ClassifyPages* cp = gui_.family<ClassifyPages>();
  if (!cp) throw std::logic_error("the training pages need the classification pages' preprocessing queue");
  return *cp;
}

std::string TrainingPages::filesSelected(size_t n) {
  return std::to_string(n) + (n == 1 ? " file selected" : " files selected");
}

// ---- step lines ----------------------------------------------------------------------

std::string TrainingPages::stepMark(const std::string& color) {
  // Any colour other than "black" and "red" gets the diamond, including the "grey" that
  // drawTrainSelectionWindow uses for a step without a colour.
  if (color == "black") return "\u2713";
  if (color == "red") return "\u25A1";
  return "\u2666";
}

// "✓ Model Name: " with "abc" gives "✓ Model Name: abc". A line without a colon is kept whole,
// because substr accepts npos as a length. Completing a line twice replaces the first value, since
// the cut is at the first colon; the part before it must therefore contain none.
std::string TrainingPages::completedStep(const std::string& line, const std::string& value) {
  return line.substr(0, line.find(':')) + ": " + value;
}

namespace {

QLabel* pageLabel(QWidget* w, const std::string& name) {
  return w ? w->findChild<QLabel*>(q(name)) : nullptr;
}

// Accepts null, so callers can pass the result of pageLabel unchecked. The labels are placed by
// coordinates, not by a layout, so a longer text would be cut off without adjustSize.
void setLabel(QLabel* l, const std::string& text) {
  if (!l) return;
  l->setText(q(text));
  l->adjustSize();
}

}  // namespace

// Completes step line `i` (0-based) of a built page with a value.
static void completeStepOn(GUI& g, const std::string& windowName, int i, const std::string& value) {
  // A page that has not been built, or lacks the label, is skipped silently. Object names count
  // from 1, so `i` = 0 on "selectLowState" finds "selectLowState.step1".
  auto it = g.windowDct.find(windowName);
  if (it == g.windowDct.end() || !it->second.instance) return;
  QLabel* l = pageLabel(it->second.instance, windowName + ".step" + std::to_string(i + 1));
  if (l) setLabel(l, TrainingPages::completedStep(l->text().toStdString(), value));
}

// ---- pages -----------------------------------------------------------------------------

void TrainingPages::drawTrainSelectionWindow(const std::string& windowName) {
  // Draws what the four training pages have in common: header, empty status line and three step
  // lines. The object names built here from the window name are what completeStepOn and
  // setupTraining search for later, so both sides must change together.
  PageRecord& rec = gui_.page(windowName);
  QWidget* w = gui_.drawNewWindow(windowName, {850, 580});
  QPalette headerPal;
  headerPal.setColor(QPalette::WindowText, gui_.fonts.headerColor);
  QLabel* header = plainLabel(w, windowName + ".header", rec.header, gui_.fonts.header, 50, 110);
  header->setPalette(headerPal);
  QLabel* status = plainLabel(w, windowName + ".status", "", gui_.fonts.header, 440, 110);
  status->setPalette(headerPal);
  status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  rec.headerText = rec.header;
  // Step lines stand 28 pixels apart, at heights 164, 192 and 220. A page with fewer than three
  // colours shows the remaining steps in grey.
  for (int i = 0; i < 3; ++i) {
    const std::string color = i < static_cast<int>(rec.textColors.size()) ? rec.textColors[i] : "grey";
    plainLabel(w, windowName + ".step" + std::to_string(i + 1), withMark(kStepTexts[i], stepMark(color)),
               gui_.fonts.regular16, 70, 164 + 28 * i, "", color);
  }
}

void TrainingPages::drawCreateNewModelWindow() {
  drawTrainSelectionWindow("createNewModel");
  QWidget* w = gui_.page("createNewModel").instance;
  auto* entry = new QLineEdit(w);
  entry->setObjectName("createNewModel.entry");
  entry->setFont(gui_.fonts.regular16);
  entry->setFixedWidth(charsWide(gui_.fonts.regular16, 30));
  entry->setFixedHeight(28);  // one step line high: it must not reach into step line 2 below
  entry->move(240, 164);
  gui_.drawBottomButtons(w, "createNewModel");
  entry->setFocus();
}

void TrainingPages::drawSelectLowStateWindow() {
  const std::string name = "selectLowState";
  drawTrainSelectionWindow(name);
  PageRecord& rec = gui_.page(name);
  QWidget* w = rec.instance;
  setLabel(pageLabel(w, name + ".status"), rec.filesText);
  completeStepOn(gui_, name, 0, newModelName);
  rec.listBox = gui_.scrollableListbox(w, 445, 170);
  gui_.drawBottomButtons(w, name, true);
}

void TrainingPages::drawSelectHighStateWindow() {
  const std::string name = "selectHighState";
  drawTrainSelectionWindow(name);
  PageRecord& rec = gui_.page(name);
  QWidget* w = rec.instance;
  // Unlike the low-state page, this one fills in no step values while drawing; readLowStateFiles
  // completes steps 1 and 2 after switching here.
  setLabel(pageLabel(w, name + ".status"), rec.filesText);
  rec.listBox = gui_.scrollableListbox(w, 445, 170);
  gui_.drawBottomButtons(w, name, true);
}

void TrainingPages::drawTrainingDialogWindow() {
  const std::string name = "trainingDialog";
  drawTrainSelectionWindow(name);
  PageRecord& rec = gui_.page(name);
  QWidget* w = rec.instance;
  setLabel(pageLabel(w, name + ".status"), "Training Model");
  rec.listBox = gui_.scrollableListbox(w, 445, 170);
  gui_.drawBottomButtons(w, name);
  // The bar and its label belong to the page widget and are held in QPointers, which turn null
  // when the page is destroyed. That is why showBusy, its timer and hideBusy test them each time.
  busyBar_ = new QProgressBar(w);
  busyBar_->setObjectName("trainingDialog.busyBar");
  busyBar_->setRange(0, 0);  // no known end: the bar only shows that a step is running
  busyBar_->setTextVisible(false);
  busyBar_->setFixedSize(200, 16);
  busyBar_->move(445, 500);
  busyBar_->hide();
  busyLabel_ = plainLabel(w, "trainingDialog.busyLabel", "", gui_.fonts.regular10, 655, 499);
  busyLabel_->hide();
}

// Looks the page up without creating a record. The result is null before the training page exists
// or once its list is gone.
QListWidget* TrainingPages::trainingListbox() const {
  auto it = gui_.windowDct.find("trainingDialog");
  return it == gui_.windowDct.end() ? nullptr : it->second.listBox.data();
}

// Each call restarts the clock, so the seconds count from the start of the current step: after 65
// seconds of training the label reads "Training ... 65 s". The shared start time lives as long as
// the timer's connection.
void TrainingPages::showBusy(const std::string& what) {
  if (!busyBar_ || !busyLabel_) return;
  busyBar_->show();
  busyLabel_->show();
  auto started = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  auto tick = [this, what, started] {
    if (!busyLabel_) return;
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *started).count();
    setLabel(busyLabel_, what + " ... " + std::to_string(s) + " s");
  };
  // Called once by hand, as the timer first fires after a second and the label would show old text
  // until then. The previous timer is discarded so that two of them do not write different steps
  // into the same label.
  tick();
  if (busyTimer_) busyTimer_->deleteLater();
  busyTimer_ = new QTimer(&gui_);
  QObject::connect(busyTimer_, &QTimer::timeout, &gui_, tick);
  busyTimer_->start(1000);
}

void TrainingPages::hideBusy() {
  if (busyTimer_) {
    busyTimer_->stop();
    busyTimer_->deleteLater();
  }
  if (busyBar_) busyBar_->hide();
  if (busyLabel_) busyLabel_->hide();
}

// ---- the road --------------------------------------------------------------------------

void TrainingPages::setupTraining(const std::string& callingWindow) {
  if (building_ && !busy()) {
    // An earlier road was left unfinished (an error, then "Main Menu"): it made no model.
    releaseRoad();
    gui_.dct->set("modelDir", gui_.modelDir);
  }
  // Marks the road as still waiting for its feature lists. endFL clears it; while it is set,
  // closing the selection window or failing to write the lists ends the road.
  queue().noFeatureList = true;
  newModelName.clear();
  if (QWidget* w = gui_.page("createNewModel").instance)
    if (auto* entry = w->findChild<QLineEdit*>("createNewModel.entry")) entry->clear();

  PageRecord& low = gui_.page("selectLowState");
  low.prevWindow = "createNewModel";
  low.filesText = "Select File(s) to Train Low State";
  low.getFilesText = "Select files to train low state";
  low.filenames.clear();
  PageRecord& high = gui_.page("selectHighState");
  high.nextText = "Train";
  high.filesText = "Select File(s) to Train High State";
  high.getFilesText = "Select files to train high state";
  high.filenames.clear();
  PageRecord& training = gui_.page("trainingDialog");
  training.nextWindow = "modelSelection";
  training.filesText = "Training Model";

  // The records take the texts for pages drawn later, while pages already built need their labels
  // changed directly. The name page is left out of the status update because no status text is set
  // for it.
  const std::vector<std::string> pages = {"createNewModel", "selectLowState", "selectHighState", "trainingDialog"};
  for (size_t i = 0; i < pages.size(); ++i) {
    PageRecord& rec = gui_.page(pages[i]);
    rec.header = "Create New Model";
    rec.headerText = rec.header;
    if (!rec.instance) continue;
    setLabel(pageLabel(rec.instance, pages[i] + ".header"), rec.header);
    if (i > 0) setLabel(pageLabel(rec.instance, pages[i] + ".status"), rec.filesText);
  }
  // Next stays disabled until roadDone() enables it, so the page cannot be left that way in the
  // middle of a road.
  if (training.nextButton) training.nextButton->setEnabled(false);
  gui_.switchWindow(callingWindow, "createNewModel");
}

void TrainingPages::readNewModelName(const std::string& callingWindow) {
  QWidget* w = gui_.page("createNewModel").instance;
  auto* entry = w ? w->findChild<QLineEdit*>("createNewModel.entry") : nullptr;
  // The name is stored before it is checked, because requestProblem reads it through
  // trainingRequest. A refused name is cleared again so that no later page shows or uses it.
  newModelName = entry ? entry->text().toStdString() : std::string();
  if (newModelName.empty()) {
    gui_.dialogs.warning(gui_.window, "Error", "You must enter a name for this model.");
    return;
  }
  if (const auto why = requestProblem(false, false)) {
    newModelName.clear();
    gui_.dialogs.warning(gui_.window, "Error", *why);
    return;
  }
  completeStepOn(gui_, "selectLowState", 0, newModelName);
  gui_.switchWindow(callingWindow, "selectLowState");
  gui_.clearFiles("selectLowState");
  // The file dialog is opened by a delayed call, after the page switch has been handled. The user
  // may leave the page in those 200 ms, which getLowFiles checks for.
  gui_.later(200, "getLowFiles", [this] { getLowFiles(); });
}

// The dialog opens only while its page is still shown (Previous may have been pressed).
void TrainingPages::getLowFiles() {
  if (gui_.windowName == "selectLowState") gui_.getFiles("selectLowState");
}
void TrainingPages::getHighFiles() {
  if (gui_.windowName == "selectHighState") gui_.getFiles("selectHighState");
}

void TrainingPages::readLowStateFiles(const std::string& callingWindow) {
  const size_t n = gui_.page("selectLowState").filenames.size();
  if (n == 0) {
    gui_.dialogs.warning(gui_.window, "Error", "You must select at least one file\nfor each state.");
    return;
  }
  // The switch comes before the step values are filled in, since completeStepOn changes nothing on
  // a page that has no widget yet.
  gui_.switchWindow(callingWindow, "selectHighState");
  gui_.clearFiles("selectHighState");
  completeStepOn(gui_, "selectHighState", 0, newModelName);
  completeStepOn(gui_, "selectHighState", 1, filesSelected(n));
  gui_.later(200, "getHighFiles", [this] { getHighFiles(); });
}

// The last gate before a road starts. Everything that can be refused is checked before the page
// switches, so a refusal leaves the user on the file page with the selection intact. Vector files
// still to be made are accepted here and checked by checksPass() once preprocessing is done.
void TrainingPages::readHighStateFiles(const std::string& callingWindow) {
  const std::vector<std::string>& lowFiles = gui_.page("selectLowState").filenames;
  const std::vector<std::string>& highFiles = gui_.page("selectHighState").filenames;
  if (highFiles.empty()) {
    gui_.dialogs.warning(gui_.window, "Error", "You must select at least one file\nfor each state of the model.");
    return;
  }
  // A road already running reads the model folder and the dictionary keys set below.
  if (busy() || queue().busy() || gui_.anyRoadRunning()) {
    gui_.dialogs.warning(gui_.window, "Error", "A classification or a training is still running.");
    return;
  }
  // Made again on "Train": a model may have been published since the name was read.
  if (const auto why = requestProblem(true, false)) {
    gui_.dialogs.warning(gui_.window, "Error", *why);
    return;
  }
  gui_.switchWindow(callingWindow, "trainingDialog");
  completeStepOn(gui_, "trainingDialog", 0, newModelName);
  completeStepOn(gui_, "trainingDialog", 1, filesSelected(lowFiles.size()));
  completeStepOn(gui_, "trainingDialog", 2, filesSelected(highFiles.size()));
  readCrossValidation("trainingDialog");
}

// Starts the road: sorts the recordings into ready and still to be preprocessed, records the
// training copies in the dictionary, takes the model's name and private folder, then opens feature
// selection or starts the queue. Every early return goes through refuseRoad or failRoad, so the
// page always gets its closing lines and Next button.
void TrainingPages::readCrossValidation(const std::string& /*callingWindow*/) {
  ClassifyPages& q = queue();
  q.roadPage = "trainingDialog";
  gui_.roadStarted(q.roadPage);
  q.preproNextStep = gui_.dct->getInt("run_CV") != 0 ? "Cross" : "Train";
  if (QListWidget* lb = trainingListbox()) lb->clear();
  // The queue is shared with classification, so entries and position from an earlier run are
  // cleared, and its messages are pointed at this page's list.
  q.ppList.clear();
  q.ppIndex = 0;
  q.preprocessListbox = trainingListbox();
  checkedSources_.clear();
  std::map<std::string, Value> raw;
  std::vector<std::string> trainingFiles;
  std::string lastHighZev;
  // Low-state files come first, then high-state ones, and `trainingFiles` keeps that order. `raw`
  // maps each training copy's name back to its vector file; two recordings giving the same copy
  // name would share one entry there.
  for (int state = 0; state < 2; ++state) {
    for (const std::string& f : gui_.page(state == 0 ? "selectLowState" : "selectHighState").filenames) {
      const std::string zev = epochVectorPathOf(f);
      const std::string copyName = trainingCopyName(zev, state);
      raw[copyName] = zev;
      trainingFiles.push_back(copyName);
      if (state == 1) lastHighZev = zev;
      const std::string fileName = fs::path(f).filename().string();
      if (!zevIsReadable(zev, gui_.dct))
        q.ppList.push_back({f, fs::path(zev).filename().string(), fileName});
      else
        GUI::insertStatus(trainingListbox(), escapedText(fileName) + " already preprocessed");
    }
  }
  gui_.dct->set("rawZevTrainingFiles", std::make_shared<const Record>(Record{std::move(raw)}));
  gui_.dct->set("trainingDataFiles", trainingFiles);
  gui_.dct->set("classificationFiles", trainingFiles);
  gui_.dct->set("modalities", std::vector<std::string>{newModelName});
  // The model is built out of sight and published whole when the road has worked.
  if (building_) releaseRoad();
  // A stop request still standing from before would end the first step of this road at its next
  // check.
  clearTrainingStop();
  errorListed_ = false;
  kFoldRan_ = false;
  // A name held by another run is a refusal and is only listed; any other failure to set up the
  // folder is also told in a box.
  try {
    building_ = std::make_unique<PrivateModelFolder>(gui_.modelDir, newModelName, gui_.dct.get());
  } catch (const ModelNameInUse& e) {
    refuseRoad(e.what());  // another run builds this model now
    return;
  } catch (const std::runtime_error& e) {
    failRoad(failureText(e));  // its folder or its locks refused
    return;
  }
  // Outputs of a killed run found on the way in are kept, and said once.
  for (const auto& line : building_->cleanUpLines()) GUI::insertStatus(trainingListbox(), line);
  // Another run may have published the model between "Train" and taking its name.
  if (const auto why = modelPresentProblem(trainingRequest(false, false))) {
    refuseRoad(*why);
    return;
  }
  // std::filesystem::filesystem_error derives from std::runtime_error, so a failing
  // create_directory ends in the same handler as lists that cannot be adopted.
  try {
    // The lists the road reuses; those of "kFoldTemp" only when it validates k-fold.
    if (gui_.dct->getBool("useLastFL")) building_->adoptFeatureLists(gui_.dct->getInt("run_kFold") != 0);
    newModelDir = building_->folder();
    fs::create_directory(newModelDir);
  } catch (const std::runtime_error& e) {
    failRoad(building_->shown(failureText(e)));
    return;
  }
  // From here on, code that reads `modelDir` works in the private folder. endRoad, setupTraining
  // and the stop hook set it back.
  gui_.dct->set("modelDir", building_->modelsDir());
  // An empty queue means every vector file was readable, so the montage can come from the last
  // high-state file; readHighStateFiles has made sure there is at least one. Otherwise the queue
  // runs first and comes back through "openFeatureListGUI", which makes the same checks.
  if (q.ppList.empty()) {
    takeMontageFrom(lastHighZev);
    if (checksPass()) openFeatureWindow();
  } else {
    gui_.later(200, "preprocessNextFile", [this] { queue().preprocessNextFile(true); });
  }
}

void TrainingPages::endFL() {
  // Posted because the caller may be on another thread. The flag has to be cleared before the
  // queue is called again: it tells that the lists now exist and the road can move on to its long
  // steps.
  gui_.post("endFL", [this] {
    queue().noFeatureList = false;
    gui_.later(200, "preprocessNextFile", [this] { queue().preprocessNextFile(true); });
  });
}

void TrainingPages::featureListClosed() {
  gui_.post("featureListClosed", [this] {
    // Only a road waiting for its feature lists ends here.
    if (!building_ || busy() || !queue().noFeatureList) return;
    featureWindow.reset();
    refuseRoad("The feature selection window was closed before the features were chosen.");
  });
}

void TrainingPages::featureListsNotWritten(const std::string& reason) {
  gui_.post("featureListsNotWritten", [this, reason] {
    // The same guard as in featureListClosed: a late message, arriving after the road has ended or
    // gone on, must not end anything. It also ensures `building_` exists for shown().
    if (!building_ || busy() || !queue().noFeatureList) return;
    featureWindow.reset();
    failRoad(building_->shown(reason));
  });
}

void TrainingPages::crossValidating() { startRoad("Cross Validating"); }
void TrainingPages::trainModel() { startRoad("Training"); }

// Gathers copies of everything the worker reads, then starts it. `what` is only the first text on
// the busy bar; stepStarted replaces it as the road moves on.
void TrainingPages::startRoad(const std::string& what) {
  if (refusedWhileBusy(what)) return;
  if (!building_) return;
  TrainingRoadOptions o;
  o.kFoldAfterTrainingError = true;
  // Copying the map copies shared pointers, so the worker reads the very files that checksPass()
  // opened, not files reopened by path.
  o.openedSources = checkedSources_;
  o.steps = steps;
  // Called from the worker, so the widget work is posted. A step name missing from the table
  // leaves the bar as it is.
  o.stepStarted = [this](const std::string& step) {
    static const std::map<std::string, std::string> shown = {
        {"cross-validation", "Cross Validating"}, {"training", "Training"},
        {"reduction", "Reducing features"}, {"k-fold", "K-fold validating"}};
    if (auto it = shown.find(step); it != shown.end())
      gui_.post("trainingStep", [this, text = it->second] {
        if (!ending_) showBusy(text);
      });
  };
  o.stepEnded = [this](const TrainingRoadStep& step) {
    gui_.post("trainingStep", [this, step] {
      if (!ending_) listStep(step);
    });
  };
  // Shared by the two callbacks below: the worker fills it in, and the event-loop thread reads it
  // only after the worker has posted its completion, so no lock is needed.
  auto result = std::make_shared<TrainingRoadResult>();
  // The road gets its own copy of the settings; the pages' dictionary stays theirs.
  auto dct = std::make_shared<ParamDict>(*gui_.dct);
  runInBackground(
      "trainModel", what,
      [result, dct, o, building = building_.get()] { *result = runTrainingRoad(dct, *building, o); },
      [this, result] {
        hideBusy();
        endRoad(*result);
      });
}

// A step's error is listed whichever step it was; the branches below add texts for particular
// steps. "reduction" has no branch, so it shows up here only when it fails.
void TrainingPages::listStep(const TrainingRoadStep& step) {
  QListWidget* lb = trainingListbox();
  if (!step.error.empty()) {
    postError(step.error);
    errorListed_ = true;
  }
  if (step.step == "cross-validation" && step.error.empty()) {
    if (!step.estimate) {
      // No block written: there is no estimate to show, training still follows.
      gui_.modelQ.clear();
      GUI::insertStatus(lb, "No cross validation estimate.");
      gui_.dialogs.warning(gui_.window, "Error", "The cross validation wrote no estimate\ninto its statistic file.");
    } else {
      gui_.modelQ = *step.estimate;
      // An estimate of magnitude above 100 cannot be a percentage and is told as too few epochs:
      // "250" gives that message, while "87.5" and exactly "100" are shown as accuracies. Text
      // that does not parse as a number is shown as it stands.
      const std::optional<double> v = parseDouble(gui_.modelQ);
      if (v && std::fabs(*v) > 100) {
        GUI::insertStatus(lb, "calculate cross validation accuracy.");
        GUI::insertStatus(lb, "Insufficient number of epochs to accurately");
      } else {
        GUI::insertStatus(lb, "with an accruacy of " + gui_.modelQ + "%");
        GUI::insertStatus(lb, "Model: " + newModelName + " cross validated");
      }
    }
    GUI::insertStatus(lb, "");
    GUI::insertStatus(lb, "Training");
  } else if (step.step == "training") {
    if (step.insufficientSeparation)
      gui_.dialogs.warning(gui_.page("trainingDialog").instance, "Notice",
                           "This model does not exibit sufficient seperation.");
    if (gui_.dct->getInt("run_kFold") != 0)
      GUI::insertStatus(lb, std::to_string(gui_.dct->getInt("kFold_k")) + "-Fold Cross Validating");
  } else if (step.step == "k-fold") {
    // Set even when there is no score, so that endRoad puts an empty line between the k-fold part
    // and its closing lines.
    kFoldRan_ = true;
    if (step.kFoldScore) {
      GUI::insertStatus(lb, "Accuracy of " + formatF(*step.kFoldScore, 2) + "%");
      GUI::insertStatus(lb, "Model: " + newModelName);
    }
  }
}

// Runs for refused and failed roads too, so the user can always leave the page with Next.
void TrainingPages::roadDone() {
  gui_.roadStopped("trainingDialog");
  if (QPushButton* next = gui_.page("trainingDialog").nextButton) next->setEnabled(true);
}

// Splits at line breaks and inserts the last line first, so "a\nb" goes in as "b" and then "a". An
// empty text still inserts one empty line.
void TrainingPages::postError(const std::string& error) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = error.find('\n', start);
    lines.push_back(error.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  QListWidget* lb = trainingListbox();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) GUI::insertStatus(lb, *it);
}

// Takes the montage for the dictionary from a recording that is already preprocessed. A file
// without a montage is treated as having empty text; an unreadable header throws before the
// dictionary's `montage` is set.
void TrainingPages::takeMontageFrom(const std::string& zevFile) {
  OpenZEV f(zevFile, gui_.dct, "r", true);
  if (f.error()) throw std::runtime_error("cannot read the header of " + zevFile);
  std::vector<std::string> montage;
  for (const std::string& m : splitMontage(trimmed(f.sMontage().value_or("")))) montage.push_back(m);
  gui_.dct->set("montage", montage);
  f.close();
}

// ---- the worker thread ------------------------------------------------------------------

bool TrainingPages::runInBackground(const char* label, const std::string& what, std::function<void()> work,
                                    std::function<void()> then) {
  if (refusedWhileBusy(what)) return false;
  workerBusy_ = true;  // only this thread starts steps
  // A finished thread stays joinable until joined, and assigning to a joinable std::thread calls
  // std::terminate. The wait is short, because a cleared `workerBusy_` means the work itself is
  // over.
  if (worker_.joinable()) worker_.join();  // the previous step has ended
  showBusy(what);
  worker_ = std::thread([this, label, work = std::move(work), then = std::move(then)]() mutable {
    bool stopped = false;
    // An exception other than TrainingStopped is left to guarded(), while a requested stop is
    // caught here so it is not reported as a crash.
    const bool ok = guarded(gui_, label, [&] {
      try {
        work();
      } catch (const TrainingStopped&) {
        stopped = true;  // the shut-down stopped the step; the pages take back what it made
      }
    });
    // After success the busy flag stays set until the posted call runs, so nothing can release the
    // road or start another step in between. It is cleared before `then`, which may itself need
    // the pages to be idle.
    if (ok && !stopped && !ending_)
      gui_.post(label, [this, then = std::move(then)] {
        workerBusy_ = false;
        if (!ending_) then();
      });
    else
      workerBusy_ = false;
  });
  return true;
}

// To be called on the event-loop thread, as it writes to the page's list. The running step is not
// affected by the refusal.
bool TrainingPages::refusedWhileBusy(const std::string& what) {
  if (!workerBusy_) return false;
  postError(what + " was not started: another step of the training is still running.");
  return true;
}

void TrainingPages::returnToClassify() { gui_.callNext("trainingDialog", "setupClassify"); }

}  // namespace nimbrel
