/*
 * Adapts PreprocessorHandler and Classifier to the live worker interfaces and refuses a start
 * whose stream the chosen models cannot classify. Packets go in through the preprocessing adapter,
 * which finds the node's RelvantSocket reader; epoch vectors go in through the classification
 * adapter, which passes them to its Classifier. The classifier factory compares channels first,
 * then the adapter's constructor compares column names, and either mismatch ends in
 * LiveStartRefused. Building a worker does not call its start(); that is left to the caller.
 */
#include "realtime/liveWorkers.h"

#include <algorithm>

#include "config/getParams.h"
#include "config/textUtil.h"
#include "preprocessing/featureNames.h"
#include "recordings/RelvantSocket.h"

namespace nimbrel {
namespace {

// ---- the standard workers --------------------------------------------------------------------

class StandardPreprocessing : public LivePreprocessing {
 public:
  StandardPreprocessing(PreprocessorHandlerOwner& owner, std::shared_ptr<ParamDict> copy)
      : h_(owner, std::move(copy)) {}
  void start() override { h_.start(); }
  void sendKillSignal() override { h_.sendKillSignal(); }
  void join() override { h_.join(); }
  bool appendPacket(const std::string& node, std::vector<std::uint8_t> packet) override {
    // An unknown node and a reader of another class both give false. The packet came by value, so
    // in those cases it is dropped when the call returns.
    auto it = h_.qf.find(node);
    if (it == h_.qf.end()) return false;
    auto* reader = dynamic_cast<RelvantSocket*>(it->second.get());
    if (!reader) return false;
    reader->appendPacket(std::move(packet));
    return true;
  }
  bool offerPacket(const std::string& node, std::vector<std::uint8_t>& packet) override {
    auto it = h_.qf.find(node);
    auto* reader = it == h_.qf.end() ? nullptr : dynamic_cast<RelvantSocket*>(it->second.get());
    // Without a reader the packet can never be taken, so the answer is true, which drops it; false
    // would ask the caller to offer it again.
    return reader ? reader->offerPacket(packet) : true;
  }
  void endOfInput() override { h_.endOfInput(); }
  bool ended() const override { return h_.hasEnded(); }

 private:
  PreprocessorHandler h_;
};

class StandardClassification : public LiveClassification {
 public:
  // The output file is made only once the models are known to fit the stream's columns
  // (`columnNames`), so a refused start writes nothing.
  // A file that cannot be created is said once; the run classifies without it.
  StandardClassification(ClassifierOwner& owner, std::shared_ptr<ParamDict> spip, const std::optional<std::string>& stem,
                         const std::vector<std::string>& columnNames, const OutputSinkOpener& opener)
      : c_(std::move(spip)) {
    // Runs when c_ is already built but before openLogfile; the throw destroys c_ again.
    if (const auto wrong = c_.featureNamesProblem(columnNames, "The stream"))
      throw LiveStartRefused("Live start refused: " + *wrong);
    // An empty opener leaves the Classifier's own in place. This must precede openLogfile, which
    // opens the file.
    if (opener) c_.setOutputOpener(opener);
    try {
      // Only OutputFileError is survivable here; any other exception leaves the constructor and no
      // classifier results.
      c_.openLogfile(stem, OutputWriting::rowByRow);
    } catch (const OutputFileError& e) {
      owner.outputFailed(e.what());
    }
    c_.setupRealTime(owner);
  }
  void start() override { c_.start(); }
  void appendEV(std::span<const double> ev, double timestamp) override { c_.appendEV(ev, timestamp); }
  void sendKillSignal() override { c_.sendKillSignal(); }
  void join() override { c_.join(); }
  bool issueWarning() const override { return c_.issueWarning; }
  std::map<std::string, std::vector<std::string>> modelTypes() const override { return c_.modelTypes; }
  void endOfInput() override { c_.endOfInput(); }
  bool ended() const override { return c_.hasEnded(); }

 private:
  Classifier c_;
};

// The channels that decide a layout's columns: every typed channel but the ECG ones (the
// second node's block has the same columns whatever its montage), without "Time (s)"
// and "NU_" entries, sorted.
std::vector<std::string> columnChannels(const std::vector<std::string>& typed) {
  // For example "F3", "C3", "ECG_1", "F3" becomes "C3", "F3". Prefixes count only at the very
  // start of a name.
  std::vector<std::string> out;
  for (const auto& t : typed) {
    const std::string n(trim(t));
    if (n.empty() || n == "Time (s)" || n.rfind("NU_", 0) == 0 || n.rfind("ECG_", 0) == 0) continue;
    out.push_back(n);
  }
  // Sorting makes the later comparison independent of channel order, and it puts equal names side
  // by side, which std::unique needs to drop them.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

class StandardWorkers : public LiveWorkers {
 public:
  explicit StandardWorkers(OutputSinkOpener opener) : opener_(std::move(opener)) {}
  std::unique_ptr<LivePreprocessing> preprocessor(PreprocessorHandlerOwner& owner,
                                                  std::shared_ptr<ParamDict> copy) override {
    return std::make_unique<StandardPreprocessing>(owner, std::move(copy));
  }
  std::unique_ptr<LiveClassification> classifier(ClassifierOwner& owner, std::shared_ptr<ParamDict> spip,
                                                 const std::optional<std::string>& stem) override {
    // A model classifies only epoch vectors of the channels it was trained on.
    std::vector<std::string> live;
    // Joins the channel lists of all nodes. A missing or differently typed entry adds nothing; if
    // the list ends up empty, a model that needs columns is refused with "none".
    if (const auto mont = spip->find("socketMontages"))
      if (const auto* rec = std::get_if<RecordPtr>(&*mont); rec && *rec)
        for (const auto& [node, names] : (*rec)->fields)
          if (const auto* list = std::get_if<std::vector<std::string>>(&names))
            live.insert(live.end(), list->begin(), list->end());
    const auto given = columnChannels(live);
    const std::string modelDir = spip->getString("modelDir");
    for (const auto& entry : spip->getStringList("modalities")) {
      std::optional<std::string> montage;
      try {
        montage = getModelMontage(Classifier::modelFolder(entry, modelDir));
      } catch (const std::exception&) {
        // an unreadable "model files.txt" is the loader's to report
      }
      // A model without a known montage skips this check; the column name check in the adapter's
      // constructor still applies to it.
      if (!montage) continue;
      const auto needed = columnChannels(splitMontage(std::string(trim(*montage))));
      // The lists must be equal, not merely overlap: a stream with C3, F3 and O1 is refused for a
      // model that needs C3 and F3. An empty needed list passes.
      if (!needed.empty() && needed != given)
        throw LiveStartRefused("Live start refused: the stream's montage does not fit model " + inQuotes(entry) +
                               ": the model needs the columns " + joinedText(needed) + ", the stream gives " +
                               (given.empty() ? std::string("none") : joinedText(given)));
    }
    // The names of the live layout's columns, as preprocessing writes them.
    std::vector<std::string> headMontage;
    // Only the HEAD node's list goes into the column names, unlike the check above, which joins
    // all nodes. Without it headMontage stays empty.
    if (const auto mont = spip->find("socketMontages"))
      if (const auto* rec = std::get_if<RecordPtr>(&*mont); rec && *rec)
        if (const auto head = (*rec)->fields.find("HEAD"); head != (*rec)->fields.end())
          if (const auto* list = std::get_if<std::vector<std::string>>(&head->second)) headMontage = *list;
    // Must be worked out before the call below, which moves spip away.
    const std::vector<std::string> columnNames = featureNameList(featureNameSettings(*spip, headMontage));
    try {
      // opener_ is lent, not moved, so the same factory can build the classifiers of later runs
      // too.
      return std::make_unique<StandardClassification>(owner, std::move(spip), stem, columnNames, opener_);
    } catch (const ModelLoadError& e) {
      // A model that fails to load becomes a refusal like a misfit. A LiveStartRefused from the
      // constructor passes through unchanged.
      throw LiveStartRefused(std::string("Live start refused: ") + e.what());
    }
  }

 private:
  OutputSinkOpener opener_;
};

}  // namespace

std::unique_ptr<LiveWorkers> makeStandardLiveWorkers(OutputSinkOpener opener) {
  return std::make_unique<StandardWorkers>(std::move(opener));
}

}  // namespace nimbrel
