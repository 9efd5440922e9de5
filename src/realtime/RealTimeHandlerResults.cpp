// The results side: epoch vectors to the classifier, its results averaged into results
// frames, and every frame through the results stream (greeting, names, errors).
#include "config/failureText.h"
#include "realtime/RealTimeHandler.h"
#include "realtime/liveRun.h"

namespace nimbrel {

// ---- epoch vectors and results ------------------------------------------------------------------

void RealTimeHandler::ppdEpochVector(unsigned runId, double timestamp, std::span<const double> vector) {
  std::lock_guard lock(runMutex_);
  if (runId != runId_.load() || !run_ || !run_->cl) return;  // a run that was reset
  run_->cl->appendEV(vector, timestamp);
  lastVectorTime_ = timestamp;
  ++runVectors_;
}

void RealTimeHandler::newClassificationResults(unsigned runId, const ClassificationResults& results) {
  try {
    std::lock_guard lock(sendMutex_);
    // Under the send lock: a reset advances the number before it restarts the averaging
    // under this lock, so a late result never enters the next run.
    if (runId != runId_.load()) return;
    lastResultTime_ = results.timestamp;
    ++runResults_;
    std::vector<double> values;
    for (const auto& [entry, types] : modelNames_) {
      const auto m = results.scores.find(entry);
      for (const auto& type : types) {
        TypeScores s;
        if (m != results.scores.end())
          if (auto t = m->second.find(type); t != m->second.end()) s = t->second;
        values.push_back(s.MVNPDF);
        values.push_back(s.Linearized);
      }
    }
    const auto out = averager_.apply(values);
    // Without a head-set variance block there is no quality of data: send 0 (unusable).
    if (out) sendPacket(kResultsFrame, resultsPayload(results.timestamp, *out, results.QOD.value_or(0.0)));
    if (diagOn()) diag("Sending Classification Results");
  } catch (...) {
    failed("NimbrelRealTime.newClassificationResults");
  }
}

// A run's output file failed: the run and the service go on. Also reported for a run
// that was reset since, for its file is as incomplete.
void RealTimeHandler::classificationOutputFailed(const std::string& text) noexcept {
  const std::string line = text + "; the live run goes on without it";
  tprint(line);
  try {
    if (diagOn()) diag(line);
  } catch (...) {
  }
  try {
    parent_.classificationOutputFailed(text);
  } catch (...) {
  }
}

// ---- sending --------------------------------------------------------------------------------------

void RealTimeHandler::sendPacket(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
  stream_->send(type, payload);
}

void RealTimeHandler::sendModelNames() {
  try {
    sendPacket(kModelNamesFrame, modelNamesPayload(modelNames_));
  } catch (...) {
    failed("NimbrelRealTime.sendModelNames");
  }
}

// The greeting to every client, then the kept frames to the newcomer, then (with
// sendModelNames, once a run is under way) the names frame to every client.
void RealTimeHandler::sendGreeting(PeerId newcomer) {
  try {
    // Once a run has sent its names, during its hand-over too.
    const bool withNames = namesSent_ && spip_->getBool("sendingModelNames");
    const auto names = withNames ? modelNamesPayload(modelNames_) : std::vector<std::uint8_t>{};
    stream_->clientArrived(clientOf(newcomer), greetingPayload(parent_.swRev()),
                           withNames ? std::optional(std::span<const std::uint8_t>(names)) : std::nullopt);
  } catch (...) {
    failed("NimbrelRealTime.sendGreeting");
  }
}

// An error frame that names why, to every results client (kept like a result).
void RealTimeHandler::sendErrorMessage(const std::string& why) {
  try {
    std::lock_guard lock(sendMutex_);
    sendPacket(kErrorFrame, errorPayload(why));
  } catch (...) {
    failed("NimbrelRealTime.sendErrorMessage");
  }
}

}  // namespace nimbrel
