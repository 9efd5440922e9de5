#pragma once
// The workers of one live run, behind small interfaces so tests can stand in for them:
// the live preprocessing handler (packets in, epoch vectors out) and the live classifier
// (epoch vectors in, results out). The standard ones are PreprocessorHandler and
// Classifier; the classifier's factory refuses a stream whose columns its models cannot
// classify (LiveStartRefused) before it writes anything.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/paramDict.h"
#include "models/classifier.h"
#include "preprocessing/PreprocessorHandler.h"

namespace nimbrel {

class LivePreprocessing {
 public:
  virtual ~LivePreprocessing() = default;
  virtual void start() = 0;
  virtual void sendKillSignal() = 0;
  virtual void join() = 0;
  // Hands one data packet body to the node's reader; false when the node has none.
  virtual bool appendPacket(const std::string& node, std::vector<std::uint8_t> packet) = 0;
  // The hand-over of held packets: false when the node's reader has no room now (the
  // packet is left as it is, to be offered again); true when the reader took it or
  // dropped it for good.
  virtual bool offerPacket(const std::string& node, std::vector<std::uint8_t>& packet) {
    appendPacket(node, std::move(packet));
    return true;
  }
  // No more packets come: every epoch that those given complete is still turned into a
  // vector, then the thread ends. ended() tells when it has.
  virtual void endOfInput() {}
  virtual bool ended() const { return true; }
};

// Thrown by a worker factory when the chosen models cannot classify this stream (its
// montage gives other columns than a model needs): the live start is refused with the
// message as a status line, and the handler waits for the next run.
class LiveStartRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LiveClassification {
 public:
  virtual ~LiveClassification() = default;
  virtual void start() = 0;
  virtual void appendEV(std::span<const double> ev, double timestamp) = 0;
  virtual void sendKillSignal() = 0;
  virtual void join() = 0;
  virtual bool issueWarning() const = 0;
  // Per model entry, the model types loaded for it, in wanted order.
  virtual std::map<std::string, std::vector<std::string>> modelTypes() const = 0;
  // No more vectors come: those queued are still classified, then the thread ends.
  virtual void endOfInput() {}
  virtual bool ended() const { return true; }
};

class LiveWorkers {
 public:
  virtual ~LiveWorkers() = default;
  // Builds (does not start) the live preprocessing handler on the dictionary copy.
  virtual std::unique_ptr<LivePreprocessing> preprocessor(PreprocessorHandlerOwner& owner,
                                                          std::shared_ptr<ParamDict> copy) = 0;
  // Builds the classifier on the dictionary and sets it up for `owner` (not started);
  // with a stem it writes a classification output file. Throws LiveStartRefused when
  // the models do not fit the stream.
  virtual std::unique_ptr<LiveClassification> classifier(ClassifierOwner& owner, std::shared_ptr<ParamDict> spip,
                                                         const std::optional<std::string>& stem) = 0;
};
// PreprocessorHandler and Classifier; the classifiers write their output files through
// `opener` (files on disk by default; a test makes the device fail).
std::unique_ptr<LiveWorkers> makeStandardLiveWorkers(OutputSinkOpener opener = {});

}  // namespace nimbrel
