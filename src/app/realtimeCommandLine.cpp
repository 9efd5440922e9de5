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
#include "realtime/RealTimeHandler.h"

namespace nimbrel {
namespace {

constexpr const char* kUsage =
    "usage: nimbrel-realtime --model MODEL [--model MODEL ...] [--seconds N] [--once]\n"
    "  Classifies the live stream of the data-in socket with one to three models and sends\n"
    "  the results to the clients of the results socket (section [Nimbrel] of the settings).\n"
    "  It keeps serving: each data start after a data stop opens a new live run, and the\n"
    "  results clients stay connected. It stops on SIGINT or SIGTERM.\n"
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

 private:
  std::ostream& out_;
  std::ostream& err_;
  const std::string version_;
};

// Why a chosen model cannot classify, found by loading it as a live run would, on the
// layout of the montage it was trained on (the settings' layout when it names none).
std::optional<std::string> modelProblem(const ParamDict& dict, const std::shared_ptr<const iniParser>& ip,
                                        const std::string& entry, const std::string& folder) {
  try {
    auto copy = std::make_shared<ParamDict>(dict);
    copy->set("modalities", std::vector<std::string>{entry});
    if (const auto montage = getModelMontage(folder); montage && !trim(*montage).empty())
      buildEpochVectorLayout(*copy, splitMontage(std::string(trim(*montage))), ip);
    Classifier check(copy, std::nullopt, std::nullopt, IniArg(ip));
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::string endpointText(const iniParser& ip, const std::string& key, int boundPort) {
  const std::string mode = ip.get("Nimbrel", key + "Mode");
  const std::string addr = ip.get("Nimbrel", key + "Addr");
  if (mode == "server")
    return "listening on " + addr + ":" + (boundPort > 0 ? formatInt(boundPort) : std::string("(bind failed)"));
  return "connecting to " + addr + ":" + ip.get("Nimbrel", key + "Port");
}

}  // namespace

int realtimeCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                        const std::atomic<bool>& stop, const std::string& version) {
  std::vector<std::string> models;
  std::optional<double> seconds;
  bool once = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      out << kUsage;
      return 0;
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
    for (const char* key : {"dataInSocketAddr", "classificationResultsSocketAddr"})
      if (trim(ip->get("Nimbrel", key)).empty()) {
        err << "nimbrel-realtime: the setting " << key
            << " of section [Nimbrel] is empty; give the address to listen on or to connect to, such as 127.0.0.1\n";
        return 1;
      }
    auto dict = initDCTParams(ip);
    const std::string modelDir = dict->getString("modelDir");
    for (const auto& m : models) {
      const std::string folder = Classifier::modelFolder(m, modelDir);
      if (!std::filesystem::exists(std::filesystem::path(folder) / "model files.txt")) {
        err << "nimbrel-realtime: " << inQuotes(m) << " is not a model folder (no \"model files.txt\" in " << inQuotes(folder)
            << ")\n";
        return 1;
      }
      // Loaded once now, before anything listens, so a broken model is refused with its
      // reason instead of failing when a source connects.
      if (const auto problem = modelProblem(*dict, ip, m, folder)) {
        err << "nimbrel-realtime: model " << inQuotes(m) << " cannot be used: " << *problem << "\n";
        return 1;
      }
    }
    dict->set("modalities", models);

    ConsoleOwner owner(out, err, version);
    RealTimeHandler handler(owner, dict, nullptr, ip);
    owner.line("Data In " + endpointText(*ip, "dataInSocket", handler.dataInPort()));
    owner.line("Classification Results " + endpointText(*ip, "classificationResultsSocket", handler.resultsPort()));
    handler.start();

    const auto end = seconds ? std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                      std::chrono::duration<double>(*seconds))
                             : std::chrono::steady_clock::time_point::max();
    bool open = false;  // a "started" line waits for its "ended"
    long long runs = 0;
    std::string why = "stopped";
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
        // A run that started and ended between two looks still gets both lines; a
        // refused start gets neither.
        const long long nowRuns = handler.runsStarted();
        const bool started = handler.liveRunStarted();
        if (nowRuns != runs || (open && !started)) {
          lock.unlock();
          if (open) owner.line("Live run ended");
          open = false;
          for (long long r = runs + 1; r <= nowRuns; ++r) {
            owner.line("Live run " + formatInt(r) + " started");
            open = r == nowRuns && started;
            if (!open) owner.line("Live run ended");
          }
          lock.lock();
          runs = nowRuns;
        }
        owner.cv.wait_for(lock, std::chrono::milliseconds(50));
      }
    }
    handler.kill();
    owner.line(owner.failed ? "stopped after a failure" : why);
    return owner.failed ? 1 : 0;
  } catch (...) {
    err << "nimbrel-realtime: " << describeCurrentFailure() << "\n";
    return 1;
  }
}

}  // namespace nimbrel
