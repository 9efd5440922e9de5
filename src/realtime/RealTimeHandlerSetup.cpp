// Setting a live run up from what a source sent, and refusing it: the montage and
// sample-rate messages, the start conditions' start, the run's workers.
#include <algorithm>
#include <ctime>

#include "config/getParams.h"
#include "config/numtext.h"
#include "config/runLogText.h"
#include "config/textUtil.h"
#include "realtime/RealTimeHandler.h"
#include "realtime/liveRun.h"

namespace nimbrel {

void RealTimeHandler::parseMontageMessage(const std::string& text, std::uint32_t nodeId) {
  const std::string node = liveNodeType(nodeId);
  if (node.empty()) return;
  DefaultOrders orders;
  for (const auto& type : spip_->getStringList("possibleDataTypes"))
    orders.emplace_back(type, spip_->getStringList("default" + type + "ChOrder"));
  auto parsed = parseMontageText(text, orders);
  if (const auto* why = std::get_if<std::string>(&parsed)) {
    const std::string line = "Montage Message " + node + " refused: " + *why;
    tprint(line);
    if (diagOn()) diag(line);
    refusedMontage_ = "the source's " + node + " montage " + inQuotes(text) + " was refused: " + *why;
    return;
  }
  montageReceived_ = true;
  montageTexts_[node] = text;
  {
    // A running live run gets no more data until a reset.
    std::lock_guard lock(tLock_);
    initComplete_ = false;
    handingOver_ = false;
  }
  montages_[node] = std::get<SocketMontage>(std::move(parsed));
  nodeTypes_.clear();
  for (const char* n : {"HEAD", "CHU"})
    if (montages_.count(n)) nodeTypes_.push_back(n);
  modelTypes_ = liveModelTypes(montages_.count("HEAD") != 0, montages_.count("CHU") != 0, sourceModelTypes());
  // A layout record of its own: workers of an earlier run keep theirs.
  const auto head = montages_.find("HEAD");
  buildEpochVectorLayout(*spip_, head == montages_.end() ? std::vector<std::string>{} : head->second.typed, ip_);
  if (diagOn())
    diag("Montage Message " + node + ": " + text + "\n  " + joinedText(montages_[node].typed) + "\n  " +
         "Model Types: " + joinedText(modelTypes_));
}

void RealTimeHandler::parseSampleFreqMessage(const std::string& text, std::uint32_t) {
  const auto s = parseSampleFreqText(text);
  if (!s) {
    const std::string line = "Sample frequency message refused: " + inQuotes(text);
    tprint(line);
    if (diagOn()) diag(line);
    refusedRate_ = "the source's sample-rate message " + inQuotes(text) +
                   " gives no usable rate (it needs the mains frequency and the sample rate, such as \"50,256\")";
    return;
  }
  sampFreqReceived_ = true;
  sampleRate_ = s->rate;
  rateText_ = text;
  for (const char* node : {"HEAD", "CHU"}) {
    spip_->updateRecord(node, [&](RecordPtr rec) { return rec->with("SampleFreq", s->rate); });
    spip_->set("SampleFreq", s->rate);
    if (diagOn()) diag(std::string("Sample Frequency ") + node + ": " + s->rateText + ", " + s->mainsText);
    spip_->set("MainsFreq", s->mainsFreq);
  }
}

std::vector<std::string> RealTimeHandler::sourceModelTypes() const {
  return everStarted_ ? iniModelTypes_ : spip_->getStringList("modelTypes");
}

// ---- starting a live run -------------------------------------------------------------------------

// What the source sent, for a refusal's line: its head-set montage and its rate.
std::string RealTimeHandler::sentText() const {
  std::string sent;
  for (const auto& [node, text] : montageTexts_) sent += (sent.empty() ? "" : ", ") + node + " montage " + inQuotes(text);
  if (sampFreqReceived_) sent += (sent.empty() ? "" : ", ") + std::string("sample-rate message ") + inQuotes(rateText_);
  return sent.empty() ? std::string("nothing usable") : sent;
}

// Why a run cannot be set up from what the source sent, found before anything is built
// from it; empty when it can be tried.
std::optional<std::string> RealTimeHandler::setupProblem() const {
  const auto rates = spip_->getFloatList("validSampleFreqs");
  std::vector<std::string> rateTexts;
  for (const double r : rates) rateTexts.push_back(formatShortest(r));
  const std::string supported = "the preprocessing supports " + joinedText(rateTexts, ", ") + " Hz";
  if (!sampFreqReceived_ && refusedRate_) return *refusedRate_ + "; " + supported;
  if (!montageReceived_ && refusedMontage_) return *refusedMontage_;
  if (!montageReceived_ || !sampFreqReceived_) return std::nullopt;
  if (modelTypes_ == std::vector<std::string>{"invalid"})
    return std::string("no head-set montage message has arrived; the models classify the head set's channels");
  // The readers take only the rates the preprocessing is made for; a rate outside them
  // would build filters and limits from a number it cannot use.
  if (std::find(rates.begin(), rates.end(), sampleRate_) == rates.end())
    return "the source's sample rate of " + formatShortest(sampleRate_) + " Hz (sample-rate message " +
           inQuotes(rateText_) + ") is not supported; " + supported;
  return std::nullopt;
}

void RealTimeHandler::refuseRun(const std::string& why) {
  tprint(why);
  if (diagOn()) diag(why);
  sendErrorMessage(why);
  std::shared_ptr<LiveRun> ended;
  {
    std::lock_guard lock(runMutex_);
    runId_++;
    ended = std::move(run_);
  }
  retire(std::move(ended));
  classifierStarted_ = false;
  {
    std::lock_guard lock(sendMutex_);
    namesSent_ = false;
  }
  // Its data goes nowhere: dropped until the next data start, never held.
  startPressed_ = 0;
  std::lock_guard lock(tLock_);
  holdingBuff_.clear();
  heldBytes_ = 0;
  handingOver_ = false;
  initComplete_ = false;
}

void RealTimeHandler::endFailedRun() {
  std::string what;
  {
    std::lock_guard lock(runFailureMutex_);
    if (!runFailure_ || runFailure_->first != runId_.load()) {
      runFailure_.reset();
      return;
    }
    what = std::move(runFailure_->second);
    runFailure_.reset();
  }
  std::replace(what.begin(), what.end(), '\n', ' ');
  refuseRun("Live run ended: it could not be run on what the source sent (" + sentText() + "): " + what +
            "; the service waits for the next run");
}

void RealTimeHandler::runFailed(unsigned runId, const std::string& what) noexcept {
  try {
    {
      std::lock_guard lock(runFailureMutex_);
      if (!runFailure_) runFailure_.emplace(runId, what);
    }
    {
      std::lock_guard lock(rxMutex_);
      sktDataRdy_ = true;
    }
    rxCv_.notify_all();
  } catch (...) {
    crashed(what);
  }
}

void RealTimeHandler::startItUp() {
  std::shared_ptr<LiveRun> liveRun;
  try {
    if (classifierStarted_) return;
    if (const auto problem = setupProblem()) {
      refuseRun("Live start refused: " + *problem);
      return;
    }
    if (!montageReceived_ || !sampFreqReceived_) return;
    classifierStarted_ = true;
    if (!everStarted_) {
      iniModelTypes_ = spip_->getStringList("modelTypes");
      everStarted_ = true;
    }
    spip_->set("modelTypes", modelTypes_);
    spip_->set("newFilename", Value{});
    auto fmt = std::make_shared<Record>();
    auto mont = std::make_shared<Record>();
    for (const auto& [node, m] : montages_) {
      fmt->fields[node] = m.dataFmtStr;
      mont->fields[node] = m.typed;
    }
    spip_->set("dataFmtStr", RecordPtr(fmt));
    spip_->set("socketMontages", RecordPtr(mont));

    runHandedOver_ = 0;
    runVectors_ = 0;
    runResults_ = 0;
    liveRun = std::make_shared<LiveRun>();
    liveRun->id = runId_.load();
    liveRun->link = std::make_unique<RunLink>(*this, liveRun->id);
    {
      std::lock_guard lock(runMutex_);
      run_ = liveRun;
    }

    // The classifier first: whether its models fit the stream is known before any
    // preprocessing is built from it, so a refused stream starts nothing.
    if (diagOn()) diag("Initializing Classifier");
    std::optional<std::string> stem;
    if (spip_->getBool("writeRealtimeClassificationOutput"))
      stem = localTimeText(std::time(nullptr), "%Y%m%d_%H%M%S") + ".csv";
    liveRun->setWorkers(runMutex_, nullptr, workers_->classifier(*liveRun->link, spip_, stem));
    liveRun->cl->start();
    if (liveRun->cl->issueWarning() &&
        std::find(modelTypes_.begin(), modelTypes_.end(), "HEADCHU") != modelTypes_.end())
      parent_.modelTypeWarning();
    parent_.registerThread(freshKey(), "socket classifier");

    // Preprocessing, on a shallow copy with the live node list.
    if (diagOn()) diag("Initializing Preprocessor");
    auto copy = std::make_shared<ParamDict>(*spip_);
    copy->set("nodeTypes", nodeTypes_);
    copy->set("floatingData", floatingData_);
    liveRun->setWorkers(runMutex_, workers_->preprocessor(*liveRun->link, copy), nullptr);
    liveRun->pph->start();
    parent_.registerThread(freshKey(), "socket preprocessor");

    // The names of the values, in frame order.
    const auto loaded = liveRun->cl->modelTypes();
    std::vector<ModelTypesOfModel> names;
    std::size_t nValues = 0;
    for (const auto& entry : spip_->getStringList("modalities")) {
      auto it = loaded.find(entry);
      if (it == loaded.end()) continue;
      names.emplace_back(entry, it->second);
      nValues += 2 * it->second.size();
    }
    {
      std::lock_guard lock(sendMutex_);
      modelNames_ = std::move(names);
      sendModelNames();
      namesSent_ = true;
      averager_.setup(spip_->getInt("postClassificationAveraging"), nValues);
    }
    ++runsStarted_;

    // Hand over the held packets, in arrival order, as the readers take them.
    {
      std::lock_guard lock(tLock_);
      handingOver_ = true;
    }
    handOver();
  } catch (const LiveStartRefused& e) {
    // The models cannot classify this stream: say why and wait for the next run.
    refuseRun(e.what());
  } catch (...) {
    failed("NimbrelRealTime.startItUp");
  }
}

}  // namespace nimbrel
