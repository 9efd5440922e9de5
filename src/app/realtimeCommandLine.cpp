#include "app/realtimeCommandLine.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "config/failureText.h"
#include "config/getParams.h"
#include "config/numtext.h"
#include "config/sharedFiles.h"
#include "config/textUtil.h"
#include "models/classifier.h"
#include "models/modelName.h"
#include "preprocessing/featureNames.h"
#include "realtime/RealTimeHandler.h"
#include "realtime/liveEvents.h"

namespace nimbrel {
namespace {

constexpr const char* kUsage =
    "usage: nimbrel-realtime --model MODEL [--model MODEL ...] [--seconds N] [--once]\n"
    "  Classifies the live stream of the data-in socket with one to three models and sends\n"
    "  the results to the clients of the results socket (section [Nimbrel] of the settings).\n"
    "  It keeps serving: each data start after a data stop opens a new live run, and the\n"
    "  results clients stay connected. It stops on SIGINT, SIGTERM or SIGHUP.\n"
    "  MODEL     a model folder, or the name of a model in the models folder\n"
    "  --seconds stop after N seconds (more than 0, at most 10000000)\n"
    "  --once    stop at the source's first data stop\n";
constexpr double kMaxSeconds = 1e7;

class ConsoleOwner : public RealTimeHandlerOwner {
 public:
  ConsoleOwner(std::ostream& out, std::ostream& err, std::string version)
      : out_(out), err_(err), version_(std::move(version)) {}
  void crashed(const std::string& label) override {
    {
      std::lock_guard lock(m_);
      err_ << "nimbrel-realtime: the live link failed: " << label << "\n" << std::flush;
      failed = true;
    }
    cv.notify_all();
  }
  std::string swRev() const override { return version_; }
  void addStatusLine(const std::string& text) override { line(text); }
  // Already a status line; standard error too, and the exit status tells it.
  void classificationOutputFailed(const std::string& text) override {
    std::lock_guard lock(m_);
    err_ << "nimbrel-realtime: " << text << "\n" << std::flush;
    outputFailed = true;
  }
  // Already a status line; standard error too, and the exit status tells it.
  void epochsDropped(const std::string& text) override {
    std::lock_guard lock(m_);
    err_ << "nimbrel-realtime: " << text << "\n" << std::flush;
    outputFailed = true;
  }
  // Already a status line; standard error too. The service goes on.
  void dropped(const std::string& text) override {
    std::lock_guard lock(m_);
    err_ << "nimbrel-realtime: " << text << "\n" << std::flush;
  }
  // The source's fault, not the service's: said, and the service goes on.
  void malformedTraffic(const std::string& text) override {
    std::lock_guard lock(m_);
    err_ << "nimbrel-realtime: " << text << "\n" << std::flush;
  }
  // An endpoint that cannot listen ends the service with its reason, not as a crash.
  bool endpointFailed(const std::string& text) override {
    {
      std::lock_guard lock(m_);
      err_ << "nimbrel-realtime: " << text << "\n" << std::flush;
      failed = true;
    }
    cv.notify_all();
    return true;
  }
  void modelTypeWarning() override {
    line("Warning: a model lacks the HEADCHU type; it is classified with its head-set-only type");
  }
  void ExecuteCommand(const std::vector<std::string>& command) override {
    std::lock_guard lock(m_);
    if (command.size() >= 2) err_ << "nimbrel-realtime: " << command[1] << "\n" << std::flush;
  }
  void streamEvent(std::uint32_t id, const std::string&) override {
    if (id != kDataStopEvent) return;
    {
      std::lock_guard lock(m_);
      dataStopped = true;
    }
    cv.notify_all();
  }
  void line(const std::string& text) {
    std::lock_guard lock(m_);
    out_ << text << "\n" << std::flush;
  }

  std::mutex m_;
  std::condition_variable cv;
  bool failed = false, dataStopped = false;
  // A live classification output file failed, or a run's epochs were dropped; the
  // service went on.
  bool outputFailed = false;

 private:
  std::ostream& out_;
  std::ostream& err_;
  const std::string version_;
};

// Why the chosen models cannot serve a live run, found before anything listens by making
// the checks a live start makes: the models load together (no two of one name, weights of
// the head-set type that every live run wants, no damaged file), as for a head-set-only
// stream and, when the data source has it, one with the second node; they share one
// montage; and on the layout of that montage (the settings' layout when it names none)
// their features are the columns preprocessing gives.
std::optional<std::string> liveStartProblem(const ParamDict& dict, const std::shared_ptr<const iniParser>& ip,
                                            const std::vector<std::string>& models) {
  const std::string modelDir = dict.getString("modelDir");
  std::optional<std::string> montage;
  for (std::size_t i = 0; i < models.size(); ++i) {
    std::optional<std::string> m;
    try {
      m = getModelMontage(Classifier::modelFolder(models[i], modelDir));
    } catch (const std::exception& e) {
      return "model " + inQuotes(models[i]) + " cannot be used: " + failureText(e);
    }
    if (m) m = std::string(trim(*m));
    if (i == 0)
      montage = m;
    else if (m != montage)
      return inQuotes(models[0]) + " and " + inQuotes(models[i]) +
             " use different sensor montages; a live run classifies with models of one montage";
  }
  const auto chosen = [&] { return models.size() == 1 ? "model " + inQuotes(models[0]) : std::string("the chosen models"); };
  try {
    auto copy = std::make_shared<ParamDict>(dict);
    copy->set("modalities", models);
    std::vector<std::string> headMontage;
    if (montage && !montage->empty()) {
      headMontage = splitMontage(*montage);
      buildEpochVectorLayout(*copy, headMontage, ip);
    }
    std::vector<std::vector<std::string>> typeSets{liveModelTypes(true, false, dict.getStringList("modelTypes"))};
    if (auto both = liveModelTypes(true, true, dict.getStringList("modelTypes")); both != typeSets.front())
      typeSets.push_back(std::move(both));
    for (const auto& types : typeSets) {
      copy->set("modelTypes", types);
      Classifier check(copy, std::nullopt, std::nullopt, IniArg(ip));
      if (!headMontage.empty())
        if (const auto wrong = check.featureNamesProblem(featureNameList(featureNameSettings(*copy, headMontage)),
                                                         "The montage " + inQuotes(*montage)))
          return chosen() + " cannot be used: " + *wrong;
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    return chosen() + " cannot be used: " + failureText(e);
  }
}

// Where an endpoint listens or connects; nothing for a server that could not listen
// (its reason is on the error output).
std::optional<std::string> endpointText(const iniParser& ip, const std::string& key, int boundPort) {
  const std::string mode = ip.get("Nimbrel", key + "Mode");
  const std::string addr = ip.get("Nimbrel", key + "Addr");
  if (mode == "server") {
    if (boundPort <= 0) return std::nullopt;
    return "listening on " + boundedText(addr) + ":" + formatInt(boundPort);
  }
  return "connecting to " + boundedText(addr) + ":" + boundedText(ip.get("Nimbrel", key + "Port"));
}

}  // namespace

int realtimeCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                        const std::atomic<bool>& stop, const std::string& version) {
  std::vector<std::string> models;
  std::optional<double> seconds;
  bool once = false;
  SingleValueOptions singles;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      out << kUsage;
      return 0;
    }
    if (a == "--seconds")
      if (const auto twice = singles.repeated(a)) {
        err << "nimbrel-realtime: " << *twice << "\n" << kUsage;
        return 2;
      }
    if (a == "--once") {
      once = true;
      continue;
    }
    if ((a == "--model" || a == "--seconds") && i + 1 < args.size() && !isOptionLike(args[i + 1])) {
      const std::string& v = args[++i];
      if (a == "--model") {
        models.push_back(v);
        continue;
      }
      const auto n = parseDouble(v);
      if (!n || !std::isfinite(*n) || *n <= 0.0 || *n > kMaxSeconds) {
        err << "nimbrel-realtime: --seconds needs a number above 0 and at most 10000000, not " << inQuotes(v) << "\n"
            << kUsage;
        return 2;
      }
      seconds = *n;
      continue;
    }
    const bool valueMissing = (a == "--model" || a == "--seconds") && i + 1 >= args.size();
    const std::string& stray = (a == "--model" || a == "--seconds") ? args[std::min(i + 1, args.size() - 1)] : a;
    err << "nimbrel-realtime: " << (valueMissing ? a + " needs a value" : strayArgumentText(stray)) << "\n" << kUsage;
    return 2;
  }
  if (models.empty() || models.size() > 3) {
    err << "nimbrel-realtime: give one to three models\n" << kUsage;
    return 2;
  }

  try {
    const auto ip = openINI();
    if (const auto problems = socketSettingsProblems(*ip); !problems.empty()) {
      for (const auto& p : problems) err << "nimbrel-realtime: " << p << "\n";
      return 1;
    }
    auto dict = initDCTParams(ip);
    const std::string modelDir = dict->getString("modelDir");
    for (const auto& m : models) {
      const std::string folder = Classifier::modelFolder(m, modelDir);
      if (const auto why = nameLengthProblem(Classifier::modelName(m), folder)) {
        err << "nimbrel-realtime: the model name " << inQuotes(Classifier::modelName(m)) << " " << *why << "\n";
        return 1;
      }
      if (const auto why = pathLengthProblem(folder)) {
        err << "nimbrel-realtime: the model " << inQuotes(m) << " cannot be used: " << *why << "\n";
        return 1;
      }
      // By the rule: another member's link at a model's name is refused, naming it.
      bool isModel = false;
      try {
        ScopedFolderHold held;
        isModel = Classifier::holdModelFolder(m, folder, held) && Classifier::isModelFolder(folder);
      } catch (const ModelLoadError& e) {
        err << "nimbrel-realtime: " << e.what() << "\n";
        return 1;
      }
      if (!isModel) {
        err << "nimbrel-realtime: " << inQuotes(m) << " is not a model folder (no \"model files.txt\" in " << inQuotes(folder)
            << ")\n";
        return 1;
      }
    }
    // Loaded now, before anything listens, so a model that every live start would refuse
    // is refused with its reason instead of when a source connects.
    if (const auto problem = liveStartProblem(*dict, ip, models)) {
      err << "nimbrel-realtime: " << *problem << "\n";
      return 1;
    }
    dict->set("modalities", models);

    ConsoleOwner owner(out, err, version);
    RealTimeHandler handler(owner, dict, nullptr, ip);
    if (const auto at = endpointText(*ip, "dataInSocket", handler.dataInPort())) owner.line("Data In " + *at);
    if (const auto at = endpointText(*ip, "classificationResultsSocket", handler.resultsPort()))
      owner.line("Classification Results " + *at);
    handler.start();

    const auto end = seconds ? std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                      std::chrono::duration<double>(*seconds))
                             : std::chrono::steady_clock::time_point::max();
    bool open = false;  // a "started" line waits for its "ended"
    long long runs = 0;
    std::string why = "stopped";
    // A run that started and ended between two looks still gets both lines; a refused
    // start gets neither. At the end every run that was started is also ended.
    const auto reportRuns = [&](bool ending) {
      const long long nowRuns = handler.runsStarted();
      const bool started = !ending && handler.liveRunStarted();
      if (nowRuns == runs && (!open || started)) return;
      if (open) owner.line("Live run ended");
      open = false;
      for (long long r = runs + 1; r <= nowRuns; ++r) {
        owner.line("Live run " + formatInt(r) + " started");
        open = r == nowRuns && started;
        if (!open) owner.line("Live run ended");
      }
      runs = nowRuns;
    };
    {
      std::unique_lock lock(owner.m_);
      for (;;) {
        if (owner.failed) break;
        if (once && owner.dataStopped) {
          why = "stopped: the source sent a data stop";
          break;
        }
        if (stop) {
          why = "stopped: signal";
          break;
        }
        if (std::chrono::steady_clock::now() >= end) {
          why = "stopped: time is up";
          break;
        }
        lock.unlock();
        reportRuns(false);
        lock.lock();
        owner.cv.wait_for(lock, std::chrono::milliseconds(50));
      }
    }
    handler.kill();
    reportRuns(true);
    owner.line(owner.failed ? "stopped after a failure" : why);
    std::lock_guard lock(owner.m_);
    return owner.failed || owner.outputFailed ? 1 : 0;
  } catch (...) {
    err << "nimbrel-realtime: " << describeCurrentFailure() << "\n";
    return 1;
  }
}

}  // namespace nimbrel
