#include "preprocessing/PreprocessorHandler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <stdexcept>
#include <system_error>

#include "config/fileUtil.h"
#include "config/getParams.h"
#include "config/numtext.h"
#include "config/textUtil.h"
#include "preprocessing/EOGderivation.h"
#include "preprocessing/convertRelvantFile.h"
#include "preprocessing/featureNames.h"
#include "recordings/ReadCSVFile.h"
#include "recordings/ReadTRIVFile.h"
#include "recordings/RelvantSocket.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

bool isText(const Validity& v, const char* text) {
  const auto* s = std::get_if<std::string>(&v);
  return s && *s == text;
}


}  // namespace

long long PreprocessorHandler::qualityLimit(double ms, double rate) {
  const double v = ms * rate / 1000.0;
  if (!std::isfinite(v) || std::fabs(v) > 1e15) throw std::invalid_argument("quality limit out of range");
  return std::llround(v);  // halves away from zero
}

std::string PreprocessorHandler::unsupportedRateMessage(double rate) {
  return "Sample Frequency of " + formatF(rate, 1) + " Hz\n" + "is not supported at this time.";
}

namespace {

// A failure of a named step inside a larger one: its label is the one reported, and the
// original failure is nested in it.
class StepFailure : public std::runtime_error {
 public:
  explicit StepFailure(const char* label) : std::runtime_error(std::string(label) + " failed"), label(label) {}
  const char* label;
};

template <class F>
auto asStep(const char* label, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const StepFailure&) {
    throw;
  } catch (const RingTooShort&) {
    throw;  // a message for the user, not a crash
  } catch (...) {
    std::throw_with_nested(StepFailure(label));
  }
}

}  // namespace

template <class F>
bool PreprocessorHandler::guarded(const char* label, F&& fn) noexcept {
  try {
    fn();
    return true;
  } catch (...) {
    const char* reported = label;
    try {
      throw;
    } catch (const StepFailure& step) {
      reported = step.label;
    } catch (...) {
    }
    try {
      crashed(reported);
    } catch (...) {
      // The owner's crash handling failed itself; nothing is left to tell.
    }
    return false;
  }
}

template <class F>
bool PreprocessorHandler::writingOutput(F&& fn) {
  try {
    fn();
    return true;
  } catch (const std::system_error& e) {
    // The writer names its temporary files; the user knows the final name. What was
    // found at a temporary's name instead of the file is told where it stands.
    const auto* named = dynamic_cast<const std::filesystem::filesystem_error*>(&e);
    const std::string why = named && e.code().category() == standingCategory() && !named->path1().empty()
                                ? standingText(named->path1().string(), e.code())
                                : e.code().message();
    outputFailure_ = "Cannot write " + inQuotes(zevDir_ + newFilename_) + ": " + why;
    return false;
  }
}

// ---- construction ------------------------------------------------------------------------

PreprocessorHandler::PreprocessorHandler(PreprocessorHandlerOwner& parent, std::shared_ptr<ParamDict> spip,
                                         std::unique_ptr<PreprocessorFactory> preprocessors)
    : parent_(parent),
      spip_(std::move(spip)),
      factory_(preprocessors ? std::move(preprocessors) : makeStandardPreprocessors()) {
  if (!spip_) throw std::invalid_argument("the preprocessing handler needs the parameter dictionary");
  spip_->set("dataTypesPresent", std::vector<std::string>{});
  const auto name = spip_->find("newFilename");
  const std::string* text = name ? std::get_if<std::string>(&*name) : nullptr;
  live_ = !text || text->empty();
  if (!live_) newFilename_ = *text;
  ip_ = openINI();

  openZFiles();
  if (crashed_ || (!live_ && openFailure_)) return;
  guarded(kSetupLabel, [&] {
    try {
      setupPreprocessor();
      setupDone_ = !openFailure_;
    } catch (const RingTooShort& e) {
      // The settings ask for more margin than the ring holds: a message, not a crash.
      abandonFile();
      if (live_)
        parent_.ExecuteCommand({"error", e.what()});
      else
        openFailure_ = std::string(e.what());
    }
  });
  if (!setupDone_) abandonFile();
}

PreprocessorHandler::~PreprocessorHandler() {
  sendKillSignal();
  join();
  // Live readers report from their own threads: stop them while everything they call
  // is still here.
  for (auto& [node, reader] : qf)
    if (auto* live = dynamic_cast<RelvantSocket*>(reader.get())) live->sendKillSignal();
  qf.clear();
  abandonFile();
}

void PreprocessorHandler::resetConfiguredFacts() {
  // Every recording starts from the configured facts, not from what an earlier
  // recording or a live run left in the dictionary.
  const std::string source =
      spip_->contains("dataSource") ? spip_->getString("dataSource") : ip_->get("runtimeOptions", "dataSource");
  const std::string section = "channels." + source;
  spip_->set("nodeTypes", ip_->getStringList(section, "nodeTypes"));
  spip_->set("SampleFreq", ip_->getFloat(section, "SampleFreq"));
  spip_->set("MainsFreq", ip_->get("channels", "mainsFreq"));
  spip_->set("removeEOG", ip_->getInt("channels", "removeEOG"));
}

void PreprocessorHandler::openZFiles() {
  qf.clear();
  {
    std::lock_guard lock(m_);
    records_.clear();
    times_.clear();
  }
  if (live_) {
    guarded(kOpenRealTimeLabel, [&] { openRealTimeZFiles(); });
  } else {
    guarded(kOpenStaticFilesLabel, [&] { openFailure_ = openStaticFiles(); });
  }
  std::lock_guard lock(m_);
  for (const auto& node : activeNodes_) {
    records_[node].reset();
    times_[node] = -1.0;
  }
}

std::optional<PreprocessResult> PreprocessorHandler::openStaticFiles() {
  resetConfiguredFacts();
  nodes_ = spip_->getStringList("nodeTypes");
  const std::string ppFilename = spip_->getString("ppFilename");
  const auto [base, ext] = fileExt(ppFilename);
  const std::string kind = lower(ext);
  const std::string head = lower(lastPathPart(base)).substr(0, 4);

  if (kind == "relvant") {
    if (!fs::exists(base + "_eeg.csv")) {
      if (auto message = convertRelvantFile(ppFilename, *spip_)) return PreprocessResult(*message);
    }
  } else {
    nodes_ = {"HEAD"};
    spip_->set("nodeTypes", nodes_);
  }

  const auto rates = spip_->getFloatList("validSampleFreqs");
  std::vector<std::string> removed;
  std::optional<std::string> firstReason;
  for (const auto& node : nodes_) {
    spip_->set(node, RecordPtr(std::make_shared<Record>()));
    std::unique_ptr<ReadZFile> reader;
    if (kind == "relvant") {
      const std::string suffix = node == "HEAD" ? "eeg" : lower(node);
      reader = std::make_unique<ReadCSVFile>(*this, base + "_" + suffix + ".csv", node, spip_, ip_);
    } else if (kind == "csv") {
      reader = std::make_unique<ReadCSVFile>(*this, ppFilename, node, spip_, ip_);
    } else if (kind == "bin" && head == "gusb") {
      reader = std::make_unique<ReadTRIVFile>(*this, ppFilename, node, spip_, ip_);
    } else {
      return PreprocessResult(false);
    }
    if (isText(reader->validFile, kMontageMissing)) return PreprocessResult(std::string(kMontageMissing));
    if (reader->isValid()) {
      qf[node] = std::move(reader);
    } else if (std::find(rates.begin(), rates.end(), reader->sampleFreq) == rates.end()) {
      return PreprocessResult(unsupportedRateMessage(reader->sampleFreq));
    } else {
      removed.push_back(node);
      if (const auto* why = std::get_if<std::string>(&reader->validFile); why && !firstReason) firstReason = *why;
    }
  }
  std::erase_if(nodes_, [&](const std::string& n) {
    return std::find(removed.begin(), removed.end(), n) != removed.end();
  });
  spip_->set("nodeTypes", nodes_);
  // Nothing readable at all: say why instead of writing an empty file.
  if (nodes_.empty())
    return PreprocessResult(firstReason.value_or("No sensor node of " + inQuotes(ppFilename) + " could be read."));

  for (const auto& node : nodes_) addNodeFacts(node, *qf.at(node));
  activeNodes_ = nodes_;
  return std::nullopt;
}

void PreprocessorHandler::openRealTimeZFiles() {
  nodes_ = spip_->getStringList("nodeTypes");
  const auto rates = spip_->getFloatList("validSampleFreqs");
  std::random_device seed;
  std::mt19937_64 gen(seed());
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (const auto& node : nodes_) {
    spip_->set(node, RecordPtr(std::make_shared<Record>()));
    auto owned = std::make_unique<RelvantSocket>(*this, node, spip_, ip_);
    RelvantSocket& reader = *owned;
    qf[node] = std::move(owned);
    if (reader.isValid()) {
      reader.start();
      parent_.registerThread(uniform(gen), reader, node + " reader");
      addNodeFacts(node, reader);
      activeNodes_.push_back(node);
    } else {
      // The reader stays unstarted (it drops what it is handed); the run goes on with
      // the other nodes.
      std::string message;
      if (std::find(rates.begin(), rates.end(), reader.sampleFreq) == rates.end())
        message = unsupportedRateMessage(reader.sampleFreq);
      else if (const auto* why = std::get_if<std::string>(&reader.validFile))
        message = *why;
      else
        message = "The live stream of node " + boundedText(node) + " cannot be read.";
      parent_.ExecuteCommand({"error", message});
    }
  }
}

void PreprocessorHandler::addNodeFacts(const std::string& node, ReadZFile& reader) {
  spip_->updateRecord(node, [&](RecordPtr rec) {
    rec = rec->with("sMontage", reader.sMontage);
    rec = rec->with("ppChPos", RecordPtr(std::make_shared<Record>(reader.ppChPos)));
    if (live_) rec = rec->with("dataTypesPresent", reader.dataTypesPresent);
    return rec;
  });
  spip_->update("dataTypesPresent", [&](Value cur) -> Value {
    std::vector<std::string> types;
    if (auto* p = std::get_if<std::vector<std::string>>(&cur)) types = *p;
    types.insert(types.end(), reader.dataTypesPresent.begin(), reader.dataTypesPresent.end());
    return types;
  });
  for (const auto& type : reader.dataTypesPresent) dataTypeLU_[type] = node;
}

void PreprocessorHandler::setupPreprocessor() {
  lenArray_ = spip_->getInt("lenArray");
  epochLength_ = spip_->getFloat("epochLength");
  const auto on = [&](const char* type) -> ReadZFile* {
    auto it = dataTypeLU_.find(type);
    return it == dataTypeLU_.end() ? nullptr : qf.at(it->second).get();
  };

  long long nEEG = 0;
  if (ReadZFile* r = on("EEG")) {
    const std::string node = dataTypeLU_.at("EEG");
    spip_->set("EEG_SampleFreq", r->sampleFreq);
    const EOGFormulas formulas = asStep(kSetupEOGLabel, [&] { return setupEOG(*ip_, *spip_, node); });
    heog_ = formulas.heog;
    veog_ = formulas.veog;
    for (const char* key : {"firstppdEEGCh", "lastppdEEGCh", "ppdVEOGch", "ppdHEOGch"})
      spip_->set(key, r->ppChPos.at(key));
    veogPlus_ = eogColumnsFromDict(*spip_, "VEOGpList");
    veogMinus_ = eogColumnsFromDict(*spip_, "VEOGnList");
    heogPlus_ = eogColumnsFromDict(*spip_, "HEOGpList");
    heogMinus_ = eogColumnsFromDict(*spip_, "HEOGnList");
    eeg_ = factory_->makeEEG(*ip_, spip_);
    r->updateOffsets(eeg_->filterWarmup(), eeg_->filterLen());
    eog_ = factory_->makeEOG(*ip_, spip_);
    nEEG = r->ppChPos.getInt("lastppdEEGCh") - r->ppChPos.getInt("firstppdEEGCh");
    if (nEEG < 0) throw std::logic_error("the EEG columns of the ring end before they start");
    lenEEG_ = (2 * nEEG + nEEG * (nEEG - 1) / 2) * eeg_->nBins();
    lenVar_ = (nEEG * nEEG + nEEG) / 2;
    r->updateOffsets(eog_->filterWarmup(), eog_->filterLen());
  }

  if (ReadZFile* r = on("EMG")) {
    spip_->set("EMG_SampleFreq", r->sampleFreq);
    spip_->set("firstppdEMGCh", r->ppChPos.at("firstppdEMGCh"));
    spip_->set("lastppdEMGCh", r->ppChPos.at("lastppdEMGCh"));
    const auto ranges = asStep(kParseEMGfreqsLabel, [&] { return parseEMGfreqs(spip_->getStringList("EMG_FreqRanges")); });
    std::vector<long long> flat;
    for (const auto& range : ranges) flat.insert(flat.end(), range.begin(), range.end());
    spip_->set("EMGfreqs", flat);
    const std::string refName = spip_->getString("EMGrefName");
    const auto at = std::find(r->sMontage.begin(), r->sMontage.end(), refName);
    if (at != r->sMontage.end())
      spip_->set("EMGref", static_cast<long long>(at - r->sMontage.begin()));
    else
      spip_->set("EMGref", refName);
    long long nEMGch = spip_->getBool("EMG_usesEEGchs") ? nEEG : 0;
    const auto first = r->ppChPos.findInt("firstppdEMGCh");
    const auto last = r->ppChPos.findInt("lastppdEMGCh");
    if (first && last) nEMGch += *last - *first;
    lenEMG_ = nEMGch * static_cast<long long>(ranges.size());
    spip_->set("nEMGch", nEMGch);
    spip_->set("lenEMG", lenEMG_);
    emg_ = factory_->makeEMG(*ip_, spip_);
    r->updateOffsets(emg_->filterWarmup(), emg_->filterLen());
  }

  if (ReadZFile* r = on("ECG")) {
    spip_->set("ECG_SampleFreq", r->sampleFreq);
    ecgChannel_ = r->ppChPos.getInt("firstppdECGCh");
    spip_->set("ppdECGch", ecgChannel_);
    ecg_ = factory_->makeECG(*ip_, spip_);
    r->updateOffsets(ecg_->filterWarmup(), ecg_->filterLen());
  }

  // Head-set limits in samples at the EEG rate; without EEG at the head set's own rate.
  double rate = spip_->getFloat("SampleFreq");
  if (eeg_)
    rate = spip_->getFloat("EEG_SampleFreq");
  else if (auto head = qf.find("HEAD"); head != qf.end() && head->second->isValid())
    rate = head->second->sampleFreq;
  maxConseq_ = static_cast<double>(qualityLimit(spip_->getFloat("maxConsecutiveDroppedPackets_ms"), rate));
  maxTotal_ = static_cast<double>(qualityLimit(spip_->getFloat("maxTotalDroppedPackets_ms"), rate));
  maxConseqBeats_ = spip_->getFloat("maxConsecutiveMissingBeats");
  maxTotalBeats_ = spip_->getFloat("maxTotalMissingBeats");

  lenEOG_ = 3;
  lenECG_ = 12;
  lenFlags_ = spip_->evProps()->lenFlags;
  if (lenFlags_ < 2) throw std::invalid_argument("[epochVectors] lenFlags must be at least 2");
  buffer_.assign(static_cast<size_t>(lenEEG_ + lenEMG_ + lenEOG_ + lenVar_ + lenFlags_ + lenECG_ + lenFlags_), 0.0);
  variance_ = Eigen::VectorXd::Zero(lenVar_);
  {
    std::lock_guard lock(m_);
    counter_ = 0;
    epochReady_ = false;
  }
  if (!live_) setupFile();
}

void PreprocessorHandler::setupFile() {
  saving_ = true;
  zevDir_ = spip_->getString("zevDir");
  if (zevDir_.empty()) throw std::invalid_argument("zevDir is empty");
  if (zevDir_.back() != '/' && zevDir_.back() != '\\') zevDir_ += '/';
  std::string montage;
  for (const auto& node : nodes_)
    for (const auto& name : qf.at(node)->sMontage) montage += (montage.empty() ? "" : ",") + name;
  const std::string names = generateListOfFeatureNames(*spip_);
  // Beside shared recordings, another member's link would have this run write (and clear
  // dead runs' files) wherever that member chose; the user's own link is their choice.
  if (RuleRefusal r = zevHold_.open(zevDir_, true)) {
    openFailure_ = "Cannot write " + inQuotes(zevDir_ + newFilename_) + ": " + r.text();
    return;
  }
  const bool written = writingOutput([&] {
    // Runs that died (killed, crashed, powered off) left their temporary files behind.
    removeStaleTemporaryFiles(zevDir_);
    if (const auto diag = spip_->find("diagDir"))
      if (const auto* d = std::get_if<std::string>(&*diag); d && !d->empty()) removeStaleTemporaryFiles(*d);
    // Named for this run, so that runs writing into one folder never mix their files.
    const std::string temp = zevDir_ + "temp." + runUniqueTag() + ".";
    tempPath_ = temp + "zev";
    // Only the move to the final name puts the file on the device.
    tempNames_ = ScratchPaths(temp);
    writer_ = std::make_unique<OpenZEV>(tempPath_, spip_, "w", false, IniArg(ip_));
    if (eeg_)
      writer_->writeHeader(montage, heog_, veog_, names);
    else
      writer_->writeHeader(montage, std::string(), std::string(), names);
  });
  if (!written) {
    abandonFile();
    openFailure_ = *outputFailure_;
  }
}

// ---- thread ---------------------------------------------------------------------------

void PreprocessorHandler::start() {
  if (thread_.joinable() || started_.exchange(true)) return;
  thread_ = std::thread([this] { run(); });
}

void PreprocessorHandler::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PreprocessorHandler::sendKillSignal() {
  killSig_ = true;
  std::lock_guard lock(m_);
  cv_.notify_all();
}

void PreprocessorHandler::kill() {
  running_ = false;
  for (auto& [node, reader] : qf)
    if (auto* live = dynamic_cast<RelvantSocket*>(reader.get())) live->sendKillSignal();
  std::lock_guard lock(m_);
  cv_.notify_all();
}

void PreprocessorHandler::endOfInput() {
  inputEnded_ = true;
  std::lock_guard lock(m_);
  cv_.notify_all();
}

bool PreprocessorHandler::inputUsedUp() {
  // The readers first: one whose queue is empty has made every report its packets allow
  // (a packet leaves the queue only once stored), so the records read next are final.
  std::vector<std::string> drained;
  for (const auto& node : activeNodes_) {
    const auto* live = dynamic_cast<const RelvantSocket*>(qf.at(node).get());
    if (!live || live->queuedPackets() == 0) drained.push_back(node);
  }
  std::lock_guard lock(m_);
  if (epochReady_) return false;
  if (activeNodes_.empty()) return true;
  for (const auto& node : drained)
    if (!records_[node]) return true;
  return false;
}

void PreprocessorHandler::crashed(const std::string& label) {
  crashed_ = true;
  parent_.crashed(label);
}

void PreprocessorHandler::run() {
  guarded(kRunLabel, [&] { runLoop(); });
  running_ = false;
  closeDiagnostics();  // kept whatever the end: they tell what happened
  abandonFile();       // nothing is left behind unless the file was published
  ended_ = true;
}

void PreprocessorHandler::closeDiagnostics() noexcept {
  try {
    if (eeg_) eeg_->closeFiles();
  } catch (const NamedButNotFlushed& e) {
    try {
      parent_.warning(e.what());
    } catch (...) {
    }
  } catch (...) {
    // Diagnostics never change how a run ends.
  }
}

void PreprocessorHandler::reportWarnings() {
  for (const auto& node : activeNodes_)
    for (const auto& w : qf.at(node)->warnings()) parent_.warning(w);
}

void PreprocessorHandler::runLoop() {
  if (!live_ && openFailure_) {
    parent_.preprocessNextFile(*openFailure_);
    return;
  }
  bool stalled = !setupDone_;
  if (!live_ && !stalled) stalled = !guarded(kPreprocessFileLabel, [&] { preprocessFile(); });
  const auto wait = std::chrono::duration<double>(kWaitSeconds);
  const auto poll = std::chrono::duration<double>(kInputEndPollSeconds);
  bool toldEnd = false;
  while (running_) {
    std::unique_lock lock(m_);
    // Told of the end of input, it looks again soon whether the readers are done (they
    // say nothing when their queues run dry).
    cv_.wait_for(lock, toldEnd ? poll : wait,
                 [&] { return epochReady_ || killSig_ || !running_ || (inputEnded_ && !toldEnd); });
    if (killSig_) {
      lock.unlock();
      kill();
      continue;
    }
    if (!epochReady_) {
      toldEnd = toldEnd || inputEnded_;
      lock.unlock();
      // A failed epoch stops the readers' advance: nothing more can complete.
      if (live_ && toldEnd && (stalled || inputUsedUp())) kill();
      continue;
    }
    epochReady_ = false;
    counter_ = 0;
    lock.unlock();
    // After a failure the readers are not advanced: no further epoch comes, and the
    // loop waits until it is stopped.
    if (!stalled) stalled = !guarded(kPreprocessLabel, [&] { preprocess(); });
  }
  if (live_)
    reportWarnings();
  else
    finishFile();
}

void PreprocessorHandler::preprocessFile() {
  double first = -std::numeric_limits<double>::infinity();
  for (const auto& node : activeNodes_) first = std::max(first, qf.at(node)->findFirstEpochTimestamp());
  for (const auto& node : activeNodes_) {
    {
      std::lock_guard lock(m_);
      records_[node].reset();
      times_[node] = -1.0;
    }
    qf.at(node)->setTimestamp(first);
  }
}

void PreprocessorHandler::finishFile() {
  reportWarnings();
  closeDiagnostics();
  // A stopped or failed run publishes nothing and does not report the recording done.
  if (killSig_ || crashed_ || !setupDone_) {
    abandonFile();
    return;
  }
  if (outputFailure_) {
    abandonFile();
    parent_.preprocessNextFile(PreprocessResult(*outputFailure_));
    return;
  }
  // A reader that met a damaged part of the recording stopped there: the file would
  // be cut short, so it is not published as if complete.
  for (const auto& node : activeNodes_) {
    const ReadZFile& reader = *qf.at(node);
    if (reader.isValid()) continue;
    abandonFile();
    const auto* why = std::get_if<std::string>(&reader.validFile);
    parent_.preprocessNextFile(PreprocessResult(
        why ? *why : "The recording " + inQuotes(reader.filename) + " could not be read to its end."));
    return;
  }
  const std::string finalPath = zevDir_ + newFilename_;
  std::optional<std::string> notFlushed;
  if (!writingOutput([&] {
        // The temporary name is no final one: only the move to the final name counts.
        try {
          writer_->close();
        } catch (const NamedButNotFlushed&) {
        }
        try {
          writer_->moveTo(finalPath);
        } catch (const NamedButNotFlushed& e) {
          notFlushed = e.what();
        }
      })) {
    abandonFile();  // a failed close removes its own files; a failed move leaves the closed one
    (void)fileOps().unlink(tempPath_);
    (void)fileOps().unlink(OpenZEV::textTwinName(tempPath_));
    parent_.preprocessNextFile(PreprocessResult(*outputFailure_));
    return;
  }
  writer_.reset();
  // The file stands whole under its name: the recording is done, and the user hears why
  // a power cut could still take the name back.
  if (notFlushed) parent_.warning(*notFlushed);
  parent_.preprocessNextFile(PreprocessResult(true));
}

void PreprocessorHandler::abandonFile() noexcept {
  if (writer_) writer_->abandon();
}

void PreprocessorHandler::nodeEpochIsReady(const std::string& nodeType, double epochTime, const EpochRecord& record) {
  std::lock_guard lock(m_);
  if (record.isEOF) {
    running_ = false;
    cv_.notify_all();
    return;
  }
  auto it = records_.find(nodeType);
  if (it == records_.end() || it->second) return;  // not a reporting node, or already counted
  it->second = record;
  times_[nodeType] = epochTime;
  if (++counter_ >= static_cast<long long>(activeNodes_.size())) {
    epochReady_ = true;
    cv_.notify_all();
  }
}

// ---- one epoch ---------------------------------------------------------------------------

void PreprocessorHandler::refreshDerivedEOG(ReadZFile& reader, const PPEpochParams& params) {
  Eigen::MatrixXd& ring = reader.data;
  const auto V = static_cast<Eigen::Index>(spip_->getInt("ppdVEOGch"));
  const auto H = static_cast<Eigen::Index>(spip_->getInt("ppdHEOGch"));
  if (V < 0 || V >= ring.cols() || H < 0 || H >= ring.cols())
    throw std::out_of_range("the derived EOG columns lie outside the ring");
  auto fill = [&](Eigen::Index from, Eigen::Index count) {
    const auto rows = ring.middleRows(from, count);
    ring.col(V).segment(from, count) = generateCompositeEOG(rows, veogPlus_, veogMinus_);
    ring.col(H).segment(from, count) = generateCompositeEOG(rows, heogPlus_, heogMinus_);
  };
  // Live readers keep appending rows: only the reported window's rows are touched.
  const long long L = ring.rows();
  const long long count = std::min(L, reader.beginOffset + reader.epochWindowLength() + reader.endOffset);
  const long long start = wrapRow(params.firstDPofEpoch - reader.beginOffset, L);
  const long long first = std::min(count, L - start);
  fill(start, first);
  if (first < count) fill(0, count - first);
}

void PreprocessorHandler::preprocess() {
  std::map<std::string, std::optional<EpochRecord>> recs;
  std::map<std::string, double> times;
  {
    std::lock_guard lock(m_);
    recs = records_;
    times = times_;
  }
  auto recordOf = [&](const std::string& type) -> std::pair<ReadZFile&, const EpochRecord&> {
    const std::string& node = dataTypeLU_.at(type);
    const auto& rec = recs.at(node);
    if (!rec) throw std::logic_error("node " + node + " has not reported the epoch");
    return {*qf.at(node), *rec};
  };
  auto passes = [&](const EpochRecord& r) { return r.flags[0] < maxConseq_ && r.flags[1] < maxTotal_; };
  auto paramsOf = [&](const EpochRecord& r) { return PPEpochParams{r.firstDPofEpoch, lenArray_}; };

  double* out = buffer_.data();
  long long cur = 0;
  auto zeros = [&](long long n) {
    std::fill(out + cur, out + cur + n, 0.0);
    cur += n;
  };
  auto put = [&](const double* src, long long n, long long expected, const char* what) {
    if (n != expected)
      throw std::length_error(std::string(what) + " block holds " + formatInt(n) + " values, the layout " +
                              formatInt(expected));
    std::copy(src, src + n, out + cur);
    cur += n;
  };

  double time = 0.0;
  if (auto h = times.find("HEAD"); h != times.end() && recs.count("HEAD") && recs.at("HEAD")) {
    time = h->second;
  } else {
    time = -std::numeric_limits<double>::infinity();
    for (const auto& [node, t] : times) time = std::max(time, t);
  }

  double flag0 = 0.0, flag1 = 0.0;
  variance_.setZero();

  // EEG
  if (eeg_) {
    auto [reader, rec] = recordOf("EEG");
    const PPEpochParams p = paramsOf(rec);
    flag0 = std::max(flag0, rec.flags[0]);
    flag1 = std::max(flag1, rec.flags[1]);
    // The EEG and EOG preprocessors derive both signals from the window rows they read,
    // with the same arithmetic, so each stands on its own and never reads a row a live
    // reader may be writing. The live ring's derived columns are still refreshed over
    // the reported window before every epoch; in file mode nothing reads them, so they
    // are not computed at all.
    ReadZFile& eegReader = reader;  // a structured binding cannot be captured everywhere
    if (live_) asStep(kCompositeEOGLabel, [&] { refreshDerivedEOG(eegReader, p); });
    if (passes(rec)) {
      const EEGEpochFeatures f = eeg_->preprocessEpoch_EEG(reader.data, p);
      put(f.features.data(), f.features.size(), lenEEG_, "EEG");
      if (f.variance.size() != lenVar_)
        throw std::length_error("the EEG variance block holds " + formatInt(f.variance.size()) + " values, the layout " +
                                formatInt(lenVar_));
      variance_ = f.variance;
    } else {
      zeros(lenEEG_);
    }
  }

  // EMG
  if (emg_) {
    auto [reader, rec] = recordOf("EMG");
    flag0 = std::max(flag0, rec.flags[0]);
    flag1 = std::max(flag1, rec.flags[1]);
    if (passes(rec)) {
      const Eigen::VectorXd& v = emg_->preprocessEpoch_EMG(reader.data, paramsOf(rec));
      put(v.data(), v.size(), lenEMG_, "EMG");
    } else {
      zeros(lenEMG_);
    }
  }

  // EOG and variance
  if (dataTypeLU_.count("EOG")) {
    if (eog_) {
      auto [reader, rec] = recordOf("EEG");
      if (passes(rec)) {
        const PreprocessEOG::Values v = eog_->preprocessEpoch_EOG(reader.data, paramsOf(rec));
        put(v.data(), static_cast<long long>(v.size()), lenEOG_, "EOG");
      } else {
        zeros(lenEOG_);
      }
    } else {
      zeros(lenEOG_);
    }
    put(variance_.data(), variance_.size(), lenVar_, "variance");
  } else {
    zeros(lenEOG_ + lenVar_);
  }

  // Head-set flags
  out[cur] = flag0;
  out[cur + 1] = flag1;
  cur += 2;
  zeros(lenFlags_ - 2);

  // ECG
  std::array<double, 2> flags2{0.0, kNoECGFlag};
  if (ecg_) {
    auto [reader, rec] = recordOf("ECG");
    const ECGEpochResult r =
        ecg_->preprocessEpoch_ECG(reader.data, paramsOf(rec), static_cast<Eigen::Index>(ecgChannel_));
    if (r.flags[0] < maxConseqBeats_ && r.flags[1] < maxTotalBeats_) {
      put(r.values.data(), static_cast<long long>(r.values.size()), lenECG_, "ECG");
      flags2 = r.flags;
    } else {
      zeros(lenECG_);
    }
  } else {
    zeros(lenECG_);
  }

  // Second-node flags
  out[cur] = flags2[0];
  out[cur + 1] = flags2[1];
  cur += 2;
  zeros(lenFlags_ - 2);
  if (cur != static_cast<long long>(buffer_.size())) throw std::logic_error("epoch vector assembled to the wrong length");

  if (live_)
    parent_.ppdEpochVector(time, buffer_);
  else if (!writingOutput([&] { writer_->saveData(time, buffer_); })) {
    running_ = false;  // the recording has failed: the loop ends and finishFile reports it
    return;
  }
  ++epochs_;
  advanceReaders(time + epochLength_);
}

void PreprocessorHandler::advanceReaders(double nextTime) {
  for (const auto& node : activeNodes_) {
    {
      std::lock_guard lock(m_);
      records_[node].reset();
      times_[node] = -1.0;
    }
    qf.at(node)->setTimestamp(nextTime);
  }
}

}  // namespace nimbrel
