/*
 * Runs the classification pages: the user picks up to three models, then recordings; those not yet
 * preprocessed are worked off one at a time, and a thread then classifies the whole list. The
 * constructor registers the page actions by name, and control passes on through delayed and posted
 * jobs, so worker threads leave the widgets alone. nextFile is the hub of the queue, entered again
 * after each recording, and preproNextStep tells it whether to classify, train or cross validate
 * at the end. The parameter dictionary carries the settings from step to step, which is why one
 * road runs at a time.
 */
#include "gui/classifyPages.h"

#include <QPushButton>
#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "config/failureText.h"
#include "config/fileUtil.h"
#include "config/numtext.h"
#include "config/sharedFiles.h"
#include "gui/pageWidgets.h"
#include "gui/reviewStats.h"
#include "gui/runLog.h"
#include "models/modelMontage.h"
#include "models/trainingRoad.h"
#include "preprocessing/testPreprocessor.h"
#include "recordings/OpenZEV.h"
#include "config/textUtil.h"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

std::string fileNameOf(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

// The registered functions hold `this`, so this object has to outlive their use.
ClassifyPages::ClassifyPages(GUI& gui) : gui_(gui) {
  auto reg = [this](const char* name, auto fn) { gui_.registerAction(name, fn); };
  reg("setupClassify", [this](const std::string& w) { setupClassify(w); });
  reg("drawModelSelectionWindow", [this](const std::string&) { drawModelSelectionWindow(); });
  reg("drawClassifyFilesSelectionWindow", [this](const std::string&) { drawClassifyFilesSelectionWindow(); });
  reg("drawClassifyingWindow", [this](const std::string&) { drawClassifyingWindow(); });
  reg("readSelectedModels", [this](const std::string& w) { readSelectedModels(w); });
  reg("runAsRealtime", [this](const std::string& w) { runAsRealtime(w); });
  reg("classify", [this](const std::string& w) { classify(w); });
}

ClassifyPages::~ClassifyPages() {
  if (handler_) handler_->join();  // a running recording finishes first
  handler_.reset();
  // Destroying a std::thread that is still joinable ends the program.
  if (classifier_.joinable()) classifier_.join();
}

// An unknown key gives null and adds no entry to the table.
QWidget* ClassifyPages::pageOf(const std::string& key) const {
  auto it = gui_.windowDct.find(key);
  return it == gui_.windowDct.end() ? nullptr : it->second.instance.data();
}

// ---- model selection -----------------------------------------------------------------

void ClassifyPages::setupClassify(const std::string& callingWindow) {
  gui_.dct->set("deflated", true);
  gui_.switchWindow(callingWindow, "modelSelection");
  // Choices and labels are reset together: readSelectedModels goes by selectedModels, so a label
  // left over would name a model that is not used.
  gui_.selectedModels = {"None", "None", "None"};
  for (auto& l : slotLabels_)
    if (l) {
      l->setText("None");
      l->adjustSize();
    }
  updateModels();
}

// Builds the page and keeps the widgets the other methods work on. The model list is not filled
// here; updateModels does that, and setupClassify calls it after switching to the page.
void ClassifyPages::drawModelSelectionWindow() {
  PageRecord& rec = gui_.page("modelSelection");
  QWidget* w = gui_.drawNewWindow("modelSelection", rec.geom);
  const PageFonts& f = gui_.fonts;
  const std::string colour = f.headerColor.name().toStdString();
  plainLabel(w, "modelSelection.header", "Select Model", f.header, 50, 150, "", colour);
  plainLabel(w, "modelSelection.databaseHeader", "Model Database", f.header, 400, 80, "", colour);
  folderLabel_ = plainLabel(w, "modelSelection.folder", gui_.modelDir, f.regular10, 400, 116);
  const int ys[3] = {222, 267, 312};
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i + 1);
    plainLabel(w, "modelSelection.slot" + n, "M" + n + ":", f.regular12, 20, ys[i]);
    auto* e = new QLineEdit(w);
    e->setObjectName(q("modelSelection.label" + n));
    e->setFont(f.regular12);
    e->setFixedWidth(charsWide(f.regular12, 11));  // frame included, so it ends before "Select"
    const size_t pi = static_cast<size_t>(i);
    // A slot takes the title of the plot with the same index and falls back to "M1" to "M3" when
    // there are fewer plots.
    e->setText(q(pi < gui_.listOfPlots.size() ? gui_.listOfPlotData.at(gui_.listOfPlots[pi]).plotTitle : "M" + n));
    e->move(58, ys[i]);
    slotEntries_[pi] = e;
    QPushButton* b = makeButton(w, "modelSelection.select" + n, "Select", f.regular10, "light grey", "", 6, 1, 160,
                                ys[i] - 5);
    QObject::connect(b, &QPushButton::clicked, w, [this, i] {
      guarded(gui_, "processModelSelection", [&] { processModelSelection(i); });
    });
    slotLabels_[pi] = plainLabel(w, "modelSelection.model" + n, "None", f.regular12, 230, ys[i]);
  }
  modelList_ = gui_.scrollableListbox(w, 420, 142);
  rec.listBox = modelList_;
  QPushButton* create =
      makeButton(w, "modelSelection.createButton", "Create New Model", f.bold12, "blue", "yellow", 15, 1, 450, 457);
  QObject::connect(create, &QPushButton::clicked, w,
                   [this] { gui_.callNext("modelSelection", "setupTraining"); });
  QPushButton* browse =
      makeButton(w, "modelSelection.browseButton", "Browse", f.bold12, "blue", "yellow", 10, 1, 680, 457);
  QObject::connect(browse, &QPushButton::clicked, w, [this] {
    guarded(gui_, "getNewModelDir", [&] { getNewModelDir("modelSelection"); });
  });
  gui_.drawBottomButtons(w, "modelSelection", false, true);
}

void ClassifyPages::updateModels() {
  if (!modelList_) return;
  std::vector<std::string> names = GUI::sorter(gui_.getListOfModels(gui_.modelDir));
  // Added after sorting, so it stays last. It is the entry that empties a slot again, and with no
  // models in the folder it is the row selected below.
  names.push_back("None");
  modelList_->clear();
  for (const auto& n : names) modelList_->addItem(q(n));
  modelList_->setCurrentRow(0);
  if (folderLabel_) {
    folderLabel_->setText(q(gui_.modelDir));
    folderLabel_->adjustSize();
  }
}

void ClassifyPages::getNewModelDir(const std::string& window) {
  const std::string chosen =
      gui_.dialogs.chooseFolder(pageOf(window), "Choose new model directory", gui_.modelDir);
  if (chosen.empty()) return;
  // The folder always ends in a slash because processModelSelection simply appends the name:
  // "/models" becomes "/models/", and "A" then gives "/models/A". Slots already filled keep their
  // full paths, so models from different folders can be combined.
  gui_.modelDir = chosen.back() == '/' ? chosen : chosen + "/";
  updateModels();
}

// Puts the list's current row into slot i, both as the label shown and as the path used later.
// Without a list, a current row or a valid slot nothing changes.
void ClassifyPages::processModelSelection(int i) {
  if (!modelList_ || !modelList_->currentItem() || i < 0 || i > 2) return;
  const std::string name = modelList_->currentItem()->text().toStdString();
  const size_t k = static_cast<size_t>(i);
  if (slotLabels_[k]) {
    slotLabels_[k]->setText(q(name));
    slotLabels_[k]->adjustSize();
  }
  // "None" is stored bare, without the folder, because readSelectedModels compares against exactly
  // that word.
  gui_.selectedModels[k] = name == "None" ? "None" : gui_.modelDir + name;
}

void ClassifyPages::runAsRealtime(const std::string& windowName) {
  // Set before the call because readSelectedModels chooses its way by this flag, and clears it
  // again when it refuses.
  gui_.realtime = true;
  gui_.dct->set("newFilename", std::string());
  readSelectedModels(windowName);
}

void ClassifyPages::readSelectedModels(const std::string& callingWindow) {
  // A saved session keeps "label,path" per slot: a comma or a line end in a label
  // would not read back. Refused before anything changes.
  for (size_t i = 0; i < 3; ++i) {
    if (!slotEntries_[i]) continue;
    const std::string label = slotEntries_[i]->text().toStdString();
    if (label.find_first_of(",\r\n") != std::string::npos) {
      gui_.realtime = false;
      return gui_.errorBox("The label " + inQuotes(label) + " of M" + std::to_string(i + 1) +
                           " must not hold \",\" or a line end.");
    }
  }
  std::vector<std::string> models;
  std::vector<std::optional<std::string>> montages;
  std::string failure;
  for (size_t i = 0; i < 3; ++i) {
    if (slotEntries_[i]) {
      const std::string label = slotEntries_[i]->text().toStdString();
      // From here on the labels are kept, even if the models are refused further down.
      gui_.modelLabel[i] = label;
      if (i < gui_.listOfPlots.size()) gui_.listOfPlotData.at(gui_.listOfPlots[i]).plotTitle = label;
    }
    const std::string& m = gui_.selectedModels[i];
    if (m == "None") continue;
    models.push_back(m);
    // A model that fails leaves montages shorter than models. That does no harm, since a failure
    // is refused before the montages are compared. With several failures the first one is
    // reported.
    try {
      montages.push_back(getModelMontage(m));
    } catch (const std::runtime_error& e) {
      if (failure.empty()) failure = failureText(e);
    }
  }
  // Clearing the flag matters: left set, the next ordinary pass through this method would start a
  // realtime run.
  auto refuse = [&](const std::string& text) {
    gui_.realtime = false;
    gui_.errorBox(text);
  };
  if (models.empty()) return refuse("You must select at least one model.");
  if (!failure.empty()) return refuse(failure);  // an unreadable model folder
  for (const auto& m : montages)
    if (m != montages.front()) return refuse("You must select models which\nuse the same sensor montage.");
  // Results are keyed and their columns named by the folder name: two models with one
  // name would mix.
  for (size_t a = 0; a < models.size(); ++a)
    for (size_t b = a + 1; b < models.size(); ++b)
      if (lastPathPart(models[a]) == lastPathPart(models[b]))
        return refuse("You must select models with different names:\n" + models[a] + "\n" + models[b]);
  // Written once the checks have passed, so a refusal leaves the models of the last accepted
  // choice in the dictionary.
  gui_.dct->set("modalities", models);
  if (gui_.realtime) {
    if (auto it = gui_.windowDct.find("realtime"); it != gui_.windowDct.end() && it->second.listBox)
      it->second.listBox->clear();
    gui_.switchWindow(callingWindow, "realtime");
    // "Close RT" within these 200 ms cancels the start.
    const unsigned long long visit = gui_.switches();
    gui_.later(200, "startRealtimeClassification", [this, visit] {
      if (gui_.realtime && gui_.stillOn("realtime", visit))
        gui_.runAction("startRealtimeClassification", "realtime");
    });
    return;
  }
  // nextFile reads this when its queue is empty; if it were true, the feature list page would open
  // in place of the classification.
  noFeatureList = false;
  gui_.switchWindow(callingWindow, gui_.page(callingWindow).nextWindow);
}

// ---- file page and progress page ------------------------------------------------------------

void ClassifyPages::drawClassifyFilesSelectionWindow() {
  PageRecord& rec = gui_.page("selectClassifyFiles");
  QWidget* w = gui_.drawNewWindow("selectClassifyFiles", rec.geom);
  plainLabel(w, "selectClassifyFiles.header", "Select File(s) To Classify", gui_.fonts.header, 30, 130, "",
             gui_.fonts.headerColor.name().toStdString());
  rec.listBox = gui_.scrollableListbox(w, 45, 180, 80, 12, 13);
  gui_.drawBottomButtons(w, "selectClassifyFiles", true);
  // The file dialog opens by itself on the first drawing of this page only. The job is delayed so
  // that drawing can finish, and dropped if the user has left the page by then.
  if (!filePageVisited_) {
    filePageVisited_ = true;
    const unsigned long long visit = gui_.switches();
    gui_.later(20, "getClassifyFiles", [this, visit] {
      if (gui_.stillOn("selectClassifyFiles", visit)) gui_.getFiles("selectClassifyFiles");
    });
  }
}

void ClassifyPages::drawClassifyingWindow() {
  PageRecord& rec = gui_.page("classifyingWindow");
  QWidget* w = gui_.drawNewWindow("classifyingWindow", rec.geom);
  plainLabel(w, "classifyingWindow.header", "Classifying Files", gui_.fonts.header, 50, 110, "",
             gui_.fonts.headerColor.name().toStdString());
  rec.listBox = gui_.scrollableListbox(w, 65, 170, 80, 12, 11);
  // Which file is being worked on, and how far.
  progressLabel_ = plainLabel(w, "classifyingWindow.progress", "", gui_.fonts.regular10, 65, 465);
  progressLabel_->setFixedWidth(720);
  progressBar_ = new QProgressBar(w);
  progressBar_->setObjectName("classifyingWindow.progressBar");
  progressBar_->setRange(0, 100);
  progressBar_->setValue(0);
  progressBar_->setFixedSize(720, 18);
  progressBar_->move(65, 490);
  gui_.drawBottomButtons(w, "classifyingWindow");
}

// A negative percent shows a busy bar, used while the number of epochs is not known. Both widgets
// may be missing, as the queue also serves roads that do not start from this page.
void ClassifyPages::showProgress(const std::string& text, int percent) {
  if (progressLabel_) progressLabel_->setText(q(text));
  if (progressBar_) {
    if (percent < 0) {
      progressBar_->setRange(0, 0);  // busy, extent unknown
    } else {
      // Restored before the value is set, because QProgressBar ignores a value outside its range
      // and the busy state has the range 0 to 0.
      progressBar_->setRange(0, 100);
      progressBar_->setValue(percent);
    }
  }
}

std::string ClassifyPages::initStatFile(const std::string& info) {
  // The qualifier is needed because the member function hides the free function of the same name.
  statfilename = nimbrel::initStatFile(*gui_.dct);
  if (!info.empty()) writeFileAtomically(statfilename, info);
  return statfilename;
}

void ClassifyPages::classify(const std::string& callingWindow) {
  // The checks come first and end in an error box with the page unchanged. After them the page
  // switches, the road is marked as started and the queue is filled.
  PageRecord& rec = gui_.page(callingWindow);
  if (rec.filenames.empty()) return gui_.errorBox("You must select at least one file to classify.");
  // One road at a time: a running one reads the dictionary keys set below.
  if (busy() || gui_.anyRoadRunning()) return gui_.errorBox("A classification or a training is still running.");
  const std::vector<std::string> files = rec.filenames;
  std::vector<std::string> zevFiles;
  for (const std::string& f : files) zevFiles.push_back(epochVectorPathOf(f));
  // Recordings of one base name would be classified into one output file.
  if (const auto clash = OfflineClassifier::sharedOutputProblem(zevFiles, files))
    return gui_.errorBox("You must select recordings with different names:\n" + *clash);
  // "Already preprocessed" means what it means to nimbrel-preprocess: a file that opens
  // whole. Any other is made again, as a missing one is.
  std::vector<bool> ready(files.size());
  // Holds positions in files, so that montageRefusals can look up both the preprocessed file and
  // the recording's own name.
  std::vector<std::size_t> readyIndex;
  for (std::size_t i = 0; i < files.size(); ++i) {
    ready[i] = checkZevExists(zevFiles[i], *gui_.dct, *gui_.ini);
    if (ready[i]) readyIndex.push_back(i);
  }
  // Those already made can be refused before any work.
  if (const auto refused = montageRefusals(zevFiles, files, readyIndex)) return gui_.errorBox(*refused);
  gui_.dct->set("statFile", initStatFile(""));
  gui_.switchWindow(callingWindow, rec.nextWindow);
  roadPage = rec.nextWindow;
  gui_.roadStarted(roadPage);
  PageRecord& progress = gui_.page(rec.nextWindow);
  if (progress.listBox) progress.listBox->clear();
  preprocessListbox = progress.listBox;
  ppList.clear();
  ppIndex = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Keeps the source path for reading, the preprocessed name for the dictionary and the plain
    // name for display.
    QueueEntry entry{files[i], fileNameOf(zevFiles[i]), fileNameOf(files[i])};
    if (ready[i])
      GUI::insertStatus(preprocessListbox, escapedText(entry.fileName) + " already preprocessed");
    else
      ppList.push_back(entry);
  }
  // Takes the whole selection, while ppList has just the recordings still to be made. With A, B
  // and C chosen and B ready, the queue is A, C but the classification gets A, B, C. Both lists
  // set here keep the same order, as later steps match them by index.
  gui_.dct->set("classificationFiles", zevFiles);
  gui_.classificationFiles = files;
  preproNextStep = "Classify";
  showProgress(ppList.empty() ? std::string() : "Preprocessing " + formatInt(static_cast<long long>(ppList.size())) +
                                                    " recording(s)",
               0);
  // The `true` stands for a previous step that went well. With an empty queue nextFile goes
  // straight on to the classification.
  gui_.later(200, "preprocessNextFile", [this] { nextFile(true); });
}

// ---- the preprocessing queue -------------------------------------------------------------------

void ClassifyPages::preprocessNextFile(const PreprocessResult& ok) {
  // nextFile joins the handler's thread, which that thread cannot do to itself, so the result is
  // posted rather than handled in the caller.
  gui_.post("preprocessNextFile", [this, ok] { nextFile(ok); });
}

void ClassifyPages::finishHandler() {
  // Stopped before the handler goes, as its slot asks the handler for the epochs written. Calling
  // this without a handler is allowed; the first step of each queue does so.
  if (progressTimer_) progressTimer_->stop();
  if (!handler_) return;
  handler_->join();  // it has reported; its thread is at its end
  handler_.reset();
}

// Takes the outcome of the step before: a text is a failure, false a kind of recording that is not
// supported, and true starts the next recording or, with none left, the step named by
// preproNextStep. A failure ends the queue, and the recordings behind it are not tried.
void ClassifyPages::nextFile(const PreprocessResult& ok) {
  finishHandler();
  if (const auto* text = std::get_if<std::string>(&ok)) {
    // This text is a signal rather than a message: the user is asked whether to go on with the
    // montage from the settings. The road stays open until the answer.
    if (*text == PreprocessorHandler::kMontageMissing) {
      const unsigned long long visit = gui_.switches();
      const std::string page = gui_.windowName;
      gui_.later(200, "warnDataSource", [this, visit, page] {
        if (gui_.stillOn(page, visit)) return warnDataSource();
        gui_.roadStopped(roadPage);  // the question has no page left to ask it over
      });
      return;
    }
    warningMsg = "There was an error preprocessing:\n" + current_.path + "\n\n" + *text;
    gui_.roadStopped(roadPage);
    GUI::insertStatus(preprocessListbox, "Error!!");
    showProgress("", 0);
    showWarningLater();
    return;
  }
  if (!std::get<bool>(ok)) {
    // A file kind no reader takes: the same box, so the road can be left.
    warningMsg = "There was an error preprocessing:\n" + current_.path + "\n\nThis kind of recording is not supported.";
    gui_.roadStopped(roadPage);
    GUI::insertStatus(preprocessListbox, "Error!!");
    showProgress("", 0);
    showWarningLater();
    return;
  }
  if (ppIndex >= ppList.size()) {
    GUI::insertStatus(preprocessListbox, " ");
    if (noFeatureList) {
      // Opens the file named by the two keys set below when a recording starts, to take the
      // montage from its header.
      OpenZEV z(gui_.dct->getString("zevDir") + gui_.dct->getString("newFilename"), gui_.dct, "r", true, *gui_.ini);
      const std::string montage(trim(z.sMontage().value_or("")));
      gui_.dct->set("montage", splitMontage(montage));
      gui_.runAction("openFeatureListGUI", gui_.windowName);
      return;
    }
    // Classification runs in this class; training and cross validation are called by action name.
    if (preproNextStep == "Classify") {
      GUI::insertStatus(preprocessListbox, "Classifying");
      gui_.later(200, "classifyFiles", [this] { classifyFiles(); });
    } else if (preproNextStep == "Train") {
      GUI::insertStatus(preprocessListbox, "Training Model");
      gui_.later(200, "trainModel", [this] { gui_.runAction("trainModel", gui_.windowName); });
    } else if (preproNextStep == "Cross") {
      GUI::insertStatus(preprocessListbox, "Cross Validating");
      gui_.later(200, "crossValidating", [this] { gui_.runAction("crossValidating", gui_.windowName); });
    }
    return;
  }
  // Kept as a member because a failure is reported in a later call, which needs the path for its
  // message.
  current_ = ppList[ppIndex];
  // These keys have to be in place before start, since the handler is given this same dictionary.
  gui_.dct->set("ppFilename", current_.path);
  gui_.dct->set("newFilename", current_.zevName);
  const std::string zevDir = recordingFolder(current_.path) + "/preprocessedData/";
  // Made (or refused) by the preprocessing itself, through its hold on the folder.
  gui_.dct->set("zevDir", zevDir);
  handler_ = std::make_unique<PreprocessorHandler>(*this, gui_.dct);
  handler_->start();
  // Moves on as soon as the recording has started, so the index is also the number shown: the
  // first of three reads "recording 1 of 3". warnDataSource has to step back for the same reason.
  ++ppIndex;
  GUI::insertStatus(preprocessListbox, "Preprocessing " + escapedText(current_.fileName));
  const std::string what = "Preprocessing " + escapedText(current_.fileName) + " (recording " + formatInt(static_cast<long long>(ppIndex)) +
                           " of " + formatInt(static_cast<long long>(ppList.size())) + ")";
  showProgress(what, -1);
  if (!progressTimer_) {
    progressTimer_ = new QTimer(&gui_);
    progressTimer_->setInterval(250);
  }
  // The timer is reused for each recording. Without this the slots of earlier ones would stay
  // connected and write their own names over the current one.
  QObject::disconnect(progressTimer_, nullptr, nullptr, nullptr);
  QObject::connect(progressTimer_, &QTimer::timeout, &gui_, [this, what] {
    if (handler_) showProgress(what + ": " + formatInt(handler_->epochsWritten()) + " epochs", -1);
  });
  progressTimer_->start();
}

void ClassifyPages::warnDataSource() {
  gui_.dct->set("warnedDataSource", true);
  // Steps back so that the same recording is started again: if the second of three lacked its
  // names, the index goes from 2 to 1 and ppList[1] runs once more, now with warnedDataSource set.
  if (ppIndex > 0) --ppIndex;
  const bool yes = gui_.dialogs.askYesNo(gui_.window ? gui_.window.data() : gui_.root.data(),
                                         "No Channel Names in File",
                                         "There are no channel names in this data file.\n"
                                         "Would you like to proceed with the channel\n"
                                         "name montage from the Nimbrel.ini file?");
  if (yes) {
    nextFile(true);
  } else {
    gui_.roadStopped(roadPage);
    gui_.switchWindow(gui_.windowName, "root");
  }
}

void ClassifyPages::showWarning() { gui_.errorBox(warningMsg); }

void ClassifyPages::showWarningLater() {
  // Page and visit are noted now and compared when the job runs, so the box does not appear over a
  // page the user has gone to since.
  const unsigned long long visit = gui_.switches();
  const std::string page = gui_.windowName;
  gui_.later(200, "showWarning", [this, visit, page] {
    if (gui_.stillOn(page, visit)) showWarning();
  });
}

// ---- classification ----------------------------------------------------------------------------

std::optional<std::string> ClassifyPages::montageRefusals(const std::vector<std::string>& zevFiles,
                                                          const std::vector<std::string>& recordings,
                                                          const std::vector<std::size_t>& which) const {
  // An empty result means there is no objection, which includes the cases where nothing could be
  // compared.
  if (which.empty() || !gui_.dct->contains("modalities")) return std::nullopt;
  const std::vector<std::string> models = gui_.dct->getStringList("modalities");
  if (models.empty()) return std::nullopt;
  std::optional<std::string> modelsMontage;
  try {
    // The first model speaks for the rest, because readSelectedModels refuses models with
    // differing montages.
    modelsMontage = getModelMontage(models.front());
  } catch (const std::exception&) {
    return std::nullopt;  // a model folder gone meanwhile: loading it names it
  }
  std::vector<std::string> reasons;
  for (const std::size_t i : which) {
    std::optional<std::string> montage;
    try {
      // The header alone, into a copy: the classification takes its layout itself.
      OpenZEV head(zevFiles.at(i), std::make_shared<ParamDict>(*gui_.dct), "r", true, *gui_.ini);
      if (head.error()) continue;  // the classification names a damaged file
      montage = head.sMontage();
    } catch (const std::exception&) {
      continue;
    }
    const std::string shown = i < recordings.size() ? recordings[i] : zevFiles[i];
    // Reasons are collected over the whole list, so the user sees each unsuitable recording at
    // once.
    if (const auto wrong = montageProblem(shown, montage, modelsMontage)) reasons.push_back(*wrong);
  }
  if (reasons.empty()) return std::nullopt;
  std::string text = "These recordings cannot be classified with the chosen models:\n";
  for (const auto& r : reasons) text += "\n" + r;
  return text;
}

void ClassifyPages::classifyFiles() {
  // A second call during a run is ignored. A finished thread still has to be joined, as assigning
  // to a joinable std::thread ends the program.
  if (classifying_.load()) return;
  if (classifier_.joinable()) classifier_.join();
  // A recording of another montage is refused before any output file opens.
  {
    const std::vector<std::string> zevFiles = gui_.dct->getStringList("classificationFiles");
    // classify could test only the files that already existed; by now the rest have been made, so
    // the whole list is tested.
    std::vector<std::size_t> all(zevFiles.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    if (const auto refused = montageRefusals(zevFiles, gui_.classificationFiles, all)) {
      gui_.roadStopped("classifyingWindow");
      GUI::insertStatus(preprocessListbox, "Error!!");
      showProgress("", 0);
      gui_.errorBox(*refused);
      return;
    }
  }
  {
    std::lock_guard lock(reportsMutex_);
    classifyReports_.clear();
  }
  // Set before the thread starts, because ExecuteCommand goes by it to collect errors instead of
  // passing them on.
  classifying_ = true;
  showProgress("Classifying", 0);
  const std::vector<std::string> shown = gui_.classificationFiles;
  classifyingShown_ = shown;  // set before the thread starts, read by its progress reports
  // The window stays responsive: the classifier reports through posted jobs.
  classifier_ = std::thread([this, shown] {
    std::vector<ClassifiedFile> result;
    std::exception_ptr failure;
    // An exception leaving a thread's function would end the program. It is carried to the posted
    // job and thrown again there.
    try {
      OfflineClassifier oc(this, this);
      oc.setShownNames(shown);
      result = oc.classifyFiles(gui_.dct);
    } catch (...) {
      failure = std::current_exception();
    }
    gui_.post("classifyFiles", [this, result = std::move(result), failure] {
      // Posting is the last thing the thread does, so this wait is short. The flag is cleared
      // after it, when no more reports can come from the run.
      if (classifier_.joinable()) classifier_.join();
      classifying_ = false;
      lastClassification = result;
      gui_.roadStopped("classifyingWindow");
      // Everything this attempt has to say goes into one box.
      std::vector<std::string> reasons;
      {
        std::lock_guard lock(reportsMutex_);
        reasons.swap(classifyReports_);
      }
      const auto add = [&](const std::string& r) {
        // The same problem can arrive both as a report and in a file's result; it is listed once.
        if (std::find(reasons.begin(), reasons.end(), r) == reasons.end()) reasons.push_back(r);
      };
      const auto boxText = [&] {
        std::string text = "There was an error classifying:\n";
        for (const auto& r : reasons) text += "\n" + r;
        return text;
      };
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::runtime_error& e) {
          // A model folder that cannot be loaded: the page stays usable.
          GUI::insertStatus(preprocessListbox, "Error!!");
          showProgress("", 0);
          add(failureText(e));
          gui_.errorBox(boxText());
          return;
        }
      }
      // Only recordings whose output file is this run's go on to review: a failed one
      // may have an older file of its name, which must not be shown or saved as new.
      std::vector<std::string> classified;
      for (std::size_t i = 0; i < result.size(); ++i) {
        // Results are matched to recordings by index. If B of A, B and C has a problem, its text
        // joins the box and A and C go on.
        if (result[i].problem) {
          GUI::insertStatus(preprocessListbox, *result[i].problem);
          add(*result[i].problem);
        }
        if (!result[i].problem && !result[i].outputFile.empty() && i < gui_.classificationFiles.size())
          classified.push_back(gui_.classificationFiles[i]);
      }
      // Replaced after the loop, which still reads the old list by index.
      gui_.classificationFiles = classified;
      gui_.classificationOutputDir = gui_.dct->getString("classificationDir");
      if (classified.empty()) {
        GUI::insertStatus(preprocessListbox, "Error!!");
        showProgress("", 0);
        if (reasons.empty()) add("no recording was classified");
        gui_.errorBox(boxText());
        return;
      }
      // Some recordings failed but not the whole list: the box tells which, and the run still ends
      // as done.
      if (!reasons.empty()) gui_.errorBox(boxText());
      showProgress("Done", 100);
      // The graph opens from its own page only, never beside another one.
      if (gui_.windowName == "classifyingWindow")
        gui_.switchWindow("classifyingWindow", gui_.page("classifyingWindow").nextWindow);
    });
  });
}

// ---- worker reports ------------------------------------------------------------------------------

void ClassifyPages::crashed(const std::string& label) { gui_.crashed(label); }

void ClassifyPages::warning(const std::string& text) {
  // The text is copied into the job, since the caller's string may be gone by the time it runs.
  gui_.post("warning", [this, text] {
    GUI::insertStatus(preprocessListbox, text);
    appendRunLog(text, gui_.swRev, gui_.dct->getString("rootDir"));
  });
}

// During a classification, "error" commands are stored, each text once, and other commands are
// dropped. Otherwise the command goes on to the GUI.
void ClassifyPages::ExecuteCommand(const std::vector<std::string>& command) {
  if (classifying_.load()) {
    // The classifier's reports wait for its end, to be listed in one box.
    if (command.size() >= 2 && command[0] == "error") {
      std::lock_guard lock(reportsMutex_);
      if (std::find(classifyReports_.begin(), classifyReports_.end(), command[1]) == classifyReports_.end())
        classifyReports_.push_back(command[1]);
    }
    return;
  }
  gui_.ExecuteCommand(command);
}

void ClassifyPages::modelTypeWarning() { gui_.modelTypeWarning(); }

void ClassifyPages::classificationProgress(const ClassificationProgress& p) {
  const std::string text = "Classifying " +
                           escapedText(fileNameOf(p.fileIndex < classifyingShown_.size() ? classifyingShown_[p.fileIndex] : p.filename)) +
                           " (file " +
                           formatInt(static_cast<long long>(p.fileIndex + 1)) + " of " +
                           formatInt(static_cast<long long>(p.fileCount)) + ")";
  // Counts finished files plus the part done of the current one: index 1, half done, of 4 files
  // gives 1.5 / 4, shown as 37 percent. No files at all counts as complete, which also avoids
  // dividing by zero.
  const double done = p.fileCount ? (static_cast<double>(p.fileIndex) + p.fileFraction) /
                                        static_cast<double>(p.fileCount)
                                  : 1.0;
  const int percent = static_cast<int>(done * 100);
  gui_.post("classificationProgress", [this, text, percent] { showProgress(text, percent); });
}

}  // namespace nimbrel
