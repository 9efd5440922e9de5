#pragma once
// Inside the real-time handler only: one live run (its number and workers) and what its
// workers report, tagged with that number, so a run that was reset is told apart.
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "config/failureText.h"
#include "realtime/RealTimeHandler.h"

namespace nimbrel {

// What the workers of one run report, tagged with the run's number.
class RealTimeHandler::RunLink : public PreprocessorHandlerOwner, public ClassifierOwner {
 public:
  RunLink(RealTimeHandler& h, unsigned id) : h_(h), id_(id) {}
  void ppdEpochVector(double timestamp, std::span<const double> vector) override {
    h_.ppdEpochVector(id_, timestamp, vector);
  }
  void newClassificationResults(const ClassificationResults& results) override {
    h_.newClassificationResults(id_, results);
  }
  // What the source sent can make a worker fail: that ends the run, not the service.
  void crashed(const std::string& label) override { h_.runFailed(id_, label + "\n" + describeCurrentFailure()); }
  void tprint(const std::string& text) override { h_.tprint(text); }
  void outputFailed(const std::string& text) override { h_.classificationOutputFailed(text); }
  void ExecuteCommand(const std::vector<std::string>& command) override {
    try {
      h_.parent_.ExecuteCommand(command);
    } catch (...) {
    }
  }
  void registerThread(double key, ReadZFile&, const std::string& label) override {
    try {
      h_.parent_.registerThread(key, label);
    } catch (...) {
    }
  }

 private:
  RealTimeHandler& h_;
  const unsigned id_;
};

struct RealTimeHandler::LiveRun {
  unsigned id = 0;
  std::unique_ptr<RunLink> link;
  std::unique_ptr<LivePreprocessing> pph;
  std::unique_ptr<LiveClassification> cl;

  // startItUp sets pph and cl under both this lock and the handler's runMutex_, so
  // either lock makes reading them safe. The signals go out with no lock held: a worker
  // may still report from inside them.
  std::mutex m;
  void setWorkers(std::mutex& runMutex, std::unique_ptr<LivePreprocessing> p, std::unique_ptr<LiveClassification> c) {
    std::scoped_lock lock(runMutex, m);
    if (p) pph = std::move(p);
    if (c) cl = std::move(c);
  }
  std::pair<LivePreprocessing*, LiveClassification*> workers() {
    std::lock_guard lock(m);
    return {pph.get(), cl.get()};
  }
  void sendKillSignals() {
    const auto [p, c] = workers();
    if (p) p->sendKillSignal();
    if (c) c->sendKillSignal();
  }
  void join() {
    if (pph) pph->join();
    if (cl) cl->join();
  }
};

}  // namespace nimbrel
