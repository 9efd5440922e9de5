// Speed and memory of preprocessing a recording into an epoch vector file: a generated
// recording (8 EEG, 2 EOG, 2 EMG channels and ECG at 256 Hz, exported CSV) with 3 s
// epochs and the shipped settings otherwise. Prints times real time, epochs per second
// and peak memory for a 10-minute and a 1-hour recording (the peak should not grow with
// the length), then the time per stage of the 1-hour run: the four preprocessors (the
// standard ones, timed around each call), the EEG filter chain and spectra within the
// EEG stage, reading the CSV recording and writing the epoch vector file (each timed on
// its own over the same recording and rows).
//
//   preprocess_bench [FOLDER] [RUNS]
//
// FOLDER (default: a folder in the system's temporary folder) keeps the generated
// recordings between runs. Each measurement runs RUNS times (default 5), each in a fresh
// process of this program so that its peak memory is its own, and the median is shown.
// NIMBREL_BENCH_SMOKE=1: recordings of 30 s and 60 s, each measured once.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "RecordingWriter.h"
#include "benchSmoke.h"
#include "config/fileUtil.h"
#include "config/getParams.h"
#include "config/numtext.h"
#include "preprocessing/PreprocessEEG.h"
#include "preprocessing/PreprocessorHandler.h"
#include "preprocessing/featureNames.h"
#include "recordings/ReadCSVFile.h"
#include "preprocessing/preprocessorStages.h"

namespace fs = std::filesystem;
using namespace nimbrel;
using Clock = std::chrono::steady_clock;

namespace {

// ---- time per stage -----------------------------------------------------------------------

struct StageTimes {
  double eeg = 0, emg = 0, eog = 0, ecg = 0;
};
StageTimes g_times;

// Runs fn and adds its wall time to `total`.
template <class F>
decltype(auto) timed(double& total, F&& fn) {
  const auto t0 = Clock::now();
  struct Add {
    double& total;
    Clock::time_point t0;
    ~Add() { total += std::chrono::duration<double>(Clock::now() - t0).count(); }
  } add{total, t0};
  return fn();
}

// The standard stages, each call timed.
class TimedEEG final : public EEGStage {
 public:
  explicit TimedEEG(std::unique_ptr<EEGStage> s) : s_(std::move(s)) {}
  EEGEpochFeatures preprocessEpoch_EEG(const Eigen::MatrixXd& data, const PPEpochParams& params) override {
    return timed(g_times.eeg, [&] { return s_->preprocessEpoch_EEG(data, params); });
  }
  long long filterWarmup() const override { return s_->filterWarmup(); }
  long long filterLen() const override { return s_->filterLen(); }
  long long nBins() const override { return s_->nBins(); }
  void closeFiles() override { s_->closeFiles(); }

 private:
  std::unique_ptr<EEGStage> s_;
};

class TimedEMG final : public EMGStage {
 public:
  explicit TimedEMG(std::unique_ptr<EMGStage> s) : s_(std::move(s)) {}
  const Eigen::VectorXd& preprocessEpoch_EMG(const Eigen::MatrixXd& data, const PPEpochParams& params) override {
    return timed(g_times.emg, [&]() -> const Eigen::VectorXd& { return s_->preprocessEpoch_EMG(data, params); });
  }
  long long filterWarmup() const override { return s_->filterWarmup(); }
  long long filterLen() const override { return s_->filterLen(); }

 private:
  std::unique_ptr<EMGStage> s_;
};

class TimedEOG final : public EOGStage {
 public:
  explicit TimedEOG(std::unique_ptr<EOGStage> s) : s_(std::move(s)) {}
  PreprocessEOG::Values preprocessEpoch_EOG(const Eigen::MatrixXd& data, const PPEpochParams& params) override {
    return timed(g_times.eog, [&] { return s_->preprocessEpoch_EOG(data, params); });
  }
  long long filterWarmup() const override { return s_->filterWarmup(); }
  long long filterLen() const override { return s_->filterLen(); }

 private:
  std::unique_ptr<EOGStage> s_;
};

class TimedECG final : public ECGStage {
 public:
  explicit TimedECG(std::unique_ptr<ECGStage> s) : s_(std::move(s)) {}
  ECGEpochResult preprocessEpoch_ECG(const Eigen::MatrixXd& data, const PPEpochParams& params,
                                     Eigen::Index ECGchan) override {
    return timed(g_times.ecg, [&] { return s_->preprocessEpoch_ECG(data, params, ECGchan); });
  }
  long long filterWarmup() const override { return s_->filterWarmup(); }
  long long filterLen() const override { return s_->filterLen(); }

 private:
  std::unique_ptr<ECGStage> s_;
};

class TimedFactory final : public PreprocessorFactory {
 public:
  std::unique_ptr<EEGStage> makeEEG(const iniParser& ip, std::shared_ptr<ParamDict> spip) override {
    return std::make_unique<TimedEEG>(standard_->makeEEG(ip, std::move(spip)));
  }
  std::unique_ptr<EOGStage> makeEOG(const iniParser& ip, std::shared_ptr<ParamDict> spip) override {
    return std::make_unique<TimedEOG>(standard_->makeEOG(ip, std::move(spip)));
  }
  std::unique_ptr<EMGStage> makeEMG(const iniParser& ip, std::shared_ptr<ParamDict> spip) override {
    return std::make_unique<TimedEMG>(standard_->makeEMG(ip, std::move(spip)));
  }
  std::unique_ptr<ECGStage> makeECG(const iniParser& ip, std::shared_ptr<ParamDict> spip) override {
    return std::make_unique<TimedECG>(standard_->makeECG(ip, std::move(spip)));
  }

 private:
  std::unique_ptr<PreprocessorFactory> standard_ = makeStandardPreprocessors();
};

// The EEG filter chain and spectra of `epochs` windows, cut from the EEG node's ring as
// the run left it, with an EEG preprocessor built from the run's dictionary.
std::pair<double, double> eegSteps(const ReadZFile& head, std::shared_ptr<ParamDict> dict, long long epochs) {
  auto ip = openINI();
  PreprocessEEG p(*ip, std::move(dict));
  double filters = 0, spectra = 0;
  const long long L = head.data.rows();
  for (long long e = 0; e < epochs; ++e) {
    const PPEpochParams at{(p.filterWarmup() + e * p.epochWindowLength()) % L, L};
    Eigen::MatrixXd w = p.epochWindow(head.data, at);
    timed(filters, [&] { p.filterChain(w); });
    const RowMatrix kept = w.block(p.filterWarmup(), p.firstEEGch(), p.epochWindowLength(), p.nEEGch()).transpose();
    timed(spectra, [&] { return p.spectrum().spectralFeatures(kept); });
  }
  return {filters, spectra};
}

// Reading the whole recording through its reader, positioned epoch by epoch.
double csvReading(const std::string& recording, std::shared_ptr<ParamDict> dict, double epochLength) {
  struct Quiet final : ReadZFileOwner {
    bool ended = false;
    void nodeEpochIsReady(const std::string&, double, const EpochRecord& r) override { ended = ended || r.isEOF; }
    void crashed(const std::string&) override { ended = true; }
  } owner;
  double total = 0;
  timed(total, [&] {
    ReadCSVFile r(owner, recording, "HEAD", std::move(dict), openINI());
    double t = r.findFirstEpochTimestamp();
    for (long long guard = 0; !owner.ended && !r.eof && guard < 10000000; ++guard, t += epochLength) r.setTimestamp(t);
  });
  return total;
}

// Writing `rows` vectors of `columns` values, as the run's writer does (spill file and
// final copy included).
double zevWriting(const std::string& folder, std::shared_ptr<ParamDict> dict, long long rows) {
  const std::string names = generateListOfFeatureNames(*dict);
  double total = 0;
  timed(total, [&] {
    OpenZEV w(folder + "bench_write.zev", dict, "w");
    w.writeHeader(std::string("Time (s)"), std::nullopt, std::nullopt, names, 0);
    std::vector<double> v(static_cast<size_t>(w.columns()), 0.5);
    for (long long i = 0; i < rows; ++i) w.saveData(3.0 * static_cast<double>(i), v);
    w.close();
  });
  fs::remove(folder + "bench_write.zev");
  return total;
}

// ---- one run (in a child process) ---------------------------------------------------------

class Owner final : public PreprocessorHandlerOwner {
 public:
  void preprocessNextFile(const PreprocessResult& r) override {
    std::lock_guard lock(m);
    result = r;
    cv.notify_all();
  }
  void crashed(const std::string& label) override {
    std::string what;
    try {
      if (auto e = std::current_exception()) std::rethrow_exception(e);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::lock_guard lock(m);
    result = label + " crashed: " + what;
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  std::optional<PreprocessResult> result;
};

int runChild(const std::string& programFolder, const std::string& recording, bool stages) {
  setHomeDir(programFolder);
  auto dct = initDCTParams();
  const std::string zevDir = fs::path(recording).parent_path().string() + "/preprocessedData/";
  fs::create_directories(zevDir);
  const std::string base = fs::path(recording).stem().string();
  dct->set("ppFilename", recording);
  dct->set("newFilename", "zev_" + base + ".bin");
  dct->set("zevDir", zevDir);

  Owner owner;
  const auto t0 = Clock::now();
  PreprocessorHandler h(owner, dct, stages ? std::make_unique<TimedFactory>() : nullptr);
  h.start();
  {
    std::unique_lock lock(owner.m);
    owner.cv.wait(lock, [&] { return owner.result.has_value(); });
  }
  h.sendKillSignal();  // after a crash the loop would wait for it
  h.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const bool* ok = std::get_if<bool>(&*owner.result);
  if (!ok || !*ok) {
    std::cerr << "  failed: "
              << (std::holds_alternative<std::string>(*owner.result) ? std::get<std::string>(*owner.result) : "false")
              << "\n";
    return 1;
  }
  fs::remove(zevDir + "zev_" + base + ".bin");
  // One line for the parent: wall time, epochs, vector length, then the stage times.
  std::cout << formatE(wall, 9) << ' ' << h.epochsWritten() << ' ' << h.vectorLength();
  if (stages) {
    const auto [filters, spectra] = eegSteps(*h.qf.at("HEAD"), dct, h.epochsWritten());
    const double csv = csvReading(recording, initDCTParams(), dct->getFloat("epochLength"));
    const double writing = zevWriting(zevDir, dct, h.epochsWritten());
    for (double v : {g_times.eeg, filters, spectra, g_times.emg, g_times.eog, g_times.ecg, csv, writing})
      std::cout << ' ' << formatE(v, 9);
  }
  std::cout << "\n";
  return 0;
}

// ---- the parent -----------------------------------------------------------------------------

std::string selfPath(const char* argv0) {
  std::error_code ec;
  const auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(argv0) : p.string();
}

struct Measured {
  std::vector<double> numbers;  // the child's line
  double peakMB = 0, cpu = 0;
  bool ok = false;
};

// Runs one measurement in a fresh process and reads its line.
Measured runOnce(const std::string& self, const std::string& program, const std::string& recording, double seconds,
                 bool stages) {
  Measured m;
  int fds[2];
  if (pipe(fds) != 0) return m;
  std::cout.flush();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    const std::string secs = formatShortest(seconds);
    execl(self.c_str(), self.c_str(), "--run", program.c_str(), recording.c_str(), secs.c_str(),
          stages ? "stages" : "whole", static_cast<char*>(nullptr));
    std::perror("exec");
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  rusage use{};
  if (pid < 0 || wait4(pid, &status, 0, &use) != pid) return m;
  m.cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
          static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  m.peakMB = static_cast<double>(use.ru_maxrss) / 1024.0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find_first_of(" \n", at), text.size());
    if (end > at)
      if (auto v = parseDouble(std::string_view(text).substr(at, end - at))) m.numbers.push_back(*v);
    at = end + 1;
  }
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && m.numbers.size() >= 3;
  return m;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Medians over `runs` fresh processes; nullopt when a run failed.
std::optional<std::vector<Measured>> measure(const std::string& self, const std::string& program,
                                             const std::string& recording, double seconds, bool stages, int runs) {
  std::vector<Measured> all;
  for (int i = 0; i < runs; ++i) {
    Measured m = runOnce(self, program, recording, seconds, stages);
    if (!m.ok) {
      std::cout << "  the measurement failed (see above)\n";
      return std::nullopt;
    }
    all.push_back(std::move(m));
  }
  return all;
}

double medianOf(const std::vector<Measured>& all, size_t index) {
  std::vector<double> v;
  for (const auto& m : all) v.push_back(m.numbers.at(index));
  return median(v);
}

void printWhole(const std::vector<Measured>& all, double seconds) {
  const double wall = medianOf(all, 0);
  std::vector<double> cpus;
  double peak = 0;
  for (const auto& m : all) {
    cpus.push_back(m.cpu);
    peak = std::max(peak, m.peakMB);
  }
  const double cpu = median(cpus);
  const double epochs = all[0].numbers[1];
  std::cout << "  " << formatF(seconds / 60.0, 0) << " min recording: " << formatF(wall, 3) << " s wall, "
            << formatF(seconds / wall, 0) << " x real time, " << formatF(epochs / wall, 0) << " epochs/s ("
            << formatF(epochs, 0) << " epochs of " << formatF(all[0].numbers[2], 0) << " values)\n"
            << "    peak memory " << formatF(peak, 1) << " MB, CPU time " << formatF(cpu, 3) << " s ("
            << formatF(seconds / cpu, 0) << " x real time per core); median of " << all.size() << " runs\n";
}

void printStages(const std::vector<Measured>& all, double seconds) {
  const double wall = medianOf(all, 0);
  auto line = [&](const char* name, double s) {
    std::cout << "    " << name << formatF(s, 3) << " s  " << formatF(100.0 * s / wall, 1) << " %  "
              << formatF(seconds / s, 0) << " x real time\n";
  };
  const double eeg = medianOf(all, 3), filters = medianOf(all, 4), spectra = medianOf(all, 5);
  const double emg = medianOf(all, 6), eog = medianOf(all, 7), ecg = medianOf(all, 8);
  const double csv = medianOf(all, 9), writing = medianOf(all, 10);
  std::cout << "  1 hour, " << formatF(wall, 3) << " s wall with the stages timed (median of " << all.size()
            << " runs):\n";
  line("EEG stage                ", eeg);
  line("  EEG filter chain       ", filters);
  line("  EEG spectra, features  ", spectra);
  line("  EEG window, regression ", std::max(0.0, eeg - filters - spectra));
  line("EMG                      ", emg);
  line("EOG                      ", eog);
  line("ECG                      ", ecg);
  line("CSV reading (on its own) ", csv);
  line("file writing (on its own)", writing);
  line("rest (assembly, handler) ", std::max(0.0, wall - eeg - emg - eog - ecg - csv - writing));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--run")
    return runChild(argv[2], argv[3], std::string(argv[5]) == "stages");
  if (argc > 3 || (argc > 1 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help"))) {
    std::cout << "usage: preprocess_bench [FOLDER] [RUNS]\n";
    return argc > 3 ? 2 : 0;
  }

  // A smoke run takes recordings of 30 s and 60 s in place of 10 minutes and an hour, once.
  const bool smoke = bench::smokeRun();
  const fs::path folder = argc > 1 ? fs::path(argv[1])
                                   : fs::temp_directory_path() /
                                         (smoke ? "nimbrel_preprocess_bench_smoke" : "nimbrel_preprocess_bench");
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : smoke ? 1 : 5;
  const double shortSecs = smoke ? 30.0 : 600.0, longSecs = smoke ? 60.0 : 3600.0;
  fs::create_directories(folder / "program");
  fs::create_directories(folder / "conf");
  // The shipped settings, with their settings folder and data root moved into FOLDER and
  // 3 s epochs (five 1 s segments then overlap by half to fit the epoch).
  std::string defaults = readFileText(std::string(NIMBREL_SOURCE_DIR) + "/resources/Nimbrel_defaults.ini");
  const std::string confLine = "conf = My Documents/Zorvat/Nimbrel/settings";
  const auto at = defaults.find(confLine);
  if (at == std::string::npos) {
    std::cerr << "the shipped defaults no longer name their settings folder\n";
    return 1;
  }
  defaults.replace(at, confLine.size(), "conf = " + (folder / "conf").string());
  writeFileAtomically((folder / "program/Nimbrel_defaults.ini").string(), defaults);
  writeFileAtomically((folder / "conf/Nimbrel.ini").string(),
                      "[dirs]\nrootDir = " + (folder / "root").string() +
                          "\n[fft]\nepochLength = 3.0\nFFToverlapPercentage = 0.5\n");
  const std::string program = (folder / "program").string() + "/";

  const IniFile settings = loadRecordingSettings();
  std::cout << "generating the recordings (once) in " << folder.string() << "\n";
  std::string hour;
  if (smoke) {
    RecordingOptions o = benchRecordingOptions();
    o.durationSec = longSecs;
    hour = (folder / "recordings" / "bench_smoke_long.csv").string();
    if (!fs::exists(hour)) writeRecording(o, settings, (folder / "recordings").string(), "bench_smoke_long");
  } else {
    hour = benchRecordingFile((folder / "recordings").string(), settings);
  }
  RecordingOptions tenMinutes = benchRecordingOptions();
  tenMinutes.durationSec = shortSecs;
  const std::string tenBase = smoke ? "bench_smoke_short" : "bench_10min_8eeg_2eog_2emg_ecg_256Hz";
  const std::string tenPath = (folder / "recordings" / (tenBase + ".csv")).string();
  if (!fs::exists(tenPath)) writeRecording(tenMinutes, settings, (folder / "recordings").string(), tenBase);

  const std::string self = selfPath(argv[0]);
  std::cout << "preprocessing, 8 EEG + 2 EOG + 2 EMG + ECG at 256 Hz, 3 s epochs, one thread:\n";
  int failed = 0;
  for (const auto& [path, secs] : {std::pair{tenPath, shortSecs}, std::pair{hour, longSecs}}) {
    if (auto all = measure(self, program, path, secs, false, runs))
      printWhole(*all, secs);
    else
      failed = 1;
  }
  if (auto all = measure(self, program, hour, longSecs, true, runs))
    printStages(*all, longSecs);
  else
    failed = 1;
  return failed;
}
