// Speed and memory of preprocessing a recording into an epoch vector file: a generated
// recording (8 EEG, 2 EOG, 2 EMG channels and ECG at 256 Hz, exported CSV) with 3 s
// epochs and the shipped settings otherwise. Prints times real time, epochs per second
// and peak memory for a 15-minute and a 1-hour recording (the peak should not grow with
// the length), then the time per block of the 1-hour run.
//
//   preprocess_bench [FOLDER]
//
// FOLDER (default: a folder in the system's temporary folder) keeps the generated
// recordings between runs. Each measurement runs in a fresh process of this program, so
// that its peak memory is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "RecordingWriter.h"
#include "config/fileUtil.h"
#include "config/getParams.h"
#include "config/numtext.h"
#include "preprocessing/PreprocessEEG.h"
#include "preprocessing/PreprocessorHandler.h"
#include "preprocessing/preprocessorStages.h"

namespace fs = std::filesystem;
using namespace nimbrel;
using Clock = std::chrono::steady_clock;

namespace {

// ---- time per block ---------------------------------------------------------------------

struct BlockTimes {
  double eegWindowAndFilters = 0, eogRegression = 0, spectra = 0, emg = 0, eog = 0, ecg = 0;
};
BlockTimes g_times;

double since(Clock::time_point& t) {
  const auto now = Clock::now();
  const double s = std::chrono::duration<double>(now - t).count();
  t = now;
  return s;
}

// The EEG steps of preprocessEpoch_EEG, timed one by one (no diagnostic files).
class TimedEEG final : public EEGStage {
 public:
  TimedEEG(const iniParser& ip, std::shared_ptr<ParamDict> spip) : p_(ip, std::move(spip)) {}
  EEGEpochFeatures preprocessEpoch_EEG(const Eigen::MatrixXd& data, const PPEpochParams& params) override {
    auto t = Clock::now();
    Eigen::MatrixXd w = p_.epochWindow(data, params);
    p_.filterChain(w);
    g_times.eegWindowAndFilters += since(t);
    RowMatrix kept;
    if (p_.removeEOGon()) {
      const Eigen::MatrixXd cleaned = p_.removeEOG(w);
      kept = cleaned.middleRows(p_.filterWarmup(), p_.epochWindowLength()).transpose();
    } else {
      kept = w.block(p_.filterWarmup(), p_.firstEEGch(), p_.epochWindowLength(), p_.nEEGch()).transpose();
    }
    g_times.eogRegression += since(t);
    EEGEpochFeatures f = p_.spectrum().spectralFeatures(kept);
    g_times.spectra += since(t);
    return f;
  }
  long long filterWarmup() const override { return p_.filterWarmup(); }
  long long filterLen() const override { return p_.filterLen(); }
  long long nBins() const override { return p_.nBins(); }
  void closeFiles() override { p_.closeFiles(); }

 private:
  PreprocessEEG p_;
};

class TimedEMG final : public EMGStage {
 public:
  explicit TimedEMG(std::unique_ptr<EMGStage> s) : s_(std::move(s)) {}
  const Eigen::VectorXd& preprocessEpoch_EMG(const Eigen::MatrixXd& data, const PPEpochParams& params) override {
    auto t = Clock::now();
    const Eigen::VectorXd& v = s_->preprocessEpoch_EMG(data, params);
    g_times.emg += since(t);
    return v;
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
    auto t = Clock::now();
    const auto v = s_->preprocessEpoch_EOG(data, params);
    g_times.eog += since(t);
    return v;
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
    auto t = Clock::now();
    const auto r = s_->preprocessEpoch_ECG(data, params, ECGchan);
    g_times.ecg += since(t);
    return r;
  }
  long long filterWarmup() const override { return s_->filterWarmup(); }
  long long filterLen() const override { return s_->filterLen(); }

 private:
  std::unique_ptr<ECGStage> s_;
};

class TimedFactory final : public PreprocessorFactory {
 public:
  std::unique_ptr<EEGStage> makeEEG(const iniParser& ip, std::shared_ptr<ParamDict> spip) override {
    return std::make_unique<TimedEEG>(ip, std::move(spip));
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

int runChild(const std::string& programFolder, const std::string& recording, double seconds, bool blocks) {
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
  PreprocessorHandler h(owner, dct, blocks ? std::make_unique<TimedFactory>() : nullptr);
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
    std::cout << "  failed: "
              << (std::holds_alternative<std::string>(*owner.result) ? std::get<std::string>(*owner.result) : "false")
              << "\n";
    return 1;
  }
  const double epochs = static_cast<double>(h.epochsWritten());
  std::cout << "  " << formatF(seconds / 60.0, 0) << " min recording: " << formatF(wall, 2) << " s wall, "
            << formatF(seconds / wall, 0) << " x real time, " << formatF(epochs / wall, 0) << " epochs/s ("
            << h.epochsWritten() << " epochs of " << h.vectorLength() << " values)\n";
  if (blocks) {
    const BlockTimes& b = g_times;
    const double blocksSum = b.eegWindowAndFilters + b.eogRegression + b.spectra + b.emg + b.eog + b.ecg;
    auto line = [&](const char* name, double s) {
      std::cout << "    " << name << formatF(s, 3) << " s  " << formatF(100.0 * s / wall, 1) << " %  "
                << formatF(seconds / s, 0) << " x real time\n";
    };
    line("EEG window and filters   ", b.eegWindowAndFilters);
    line("EOG regression           ", b.eogRegression);
    line("EEG spectra and features ", b.spectra);
    line("EMG                      ", b.emg);
    line("EOG                      ", b.eog);
    line("ECG                      ", b.ecg);
    line("reading, assembly, file  ", wall - blocksSum);
  }
  fs::remove(zevDir + "zev_" + base + ".bin");
  return 0;
}

// ---- the parent -----------------------------------------------------------------------------

std::string selfPath(const char* argv0) {
  std::error_code ec;
  const auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(argv0) : p.string();
}

// Runs one measurement in a fresh process; prints its peak memory and CPU time.
void measure(const std::string& self, const std::string& program, const std::string& recording, double seconds,
             bool blocks) {
  std::cout.flush();
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string secs = formatShortest(seconds);
    execl(self.c_str(), self.c_str(), "--run", program.c_str(), recording.c_str(), secs.c_str(),
          blocks ? "blocks" : "whole", static_cast<char*>(nullptr));
    std::perror("exec");
    _exit(127);
  }
  int status = 0;
  rusage use{};
  if (pid < 0 || wait4(pid, &status, 0, &use) != pid) {
    std::cout << "  could not run the measurement\n";
    return;
  }
  const double cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                     static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  std::cout << "    peak memory " << formatF(static_cast<double>(use.ru_maxrss) / 1024.0, 1) << " MB, CPU time "
            << formatF(cpu, 2) << " s (" << formatF(seconds / cpu, 0) << " x real time per core)"
            << (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "  [run failed]") << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--run")
    return runChild(argv[2], argv[3], std::atof(argv[4]), std::string(argv[5]) == "blocks");

  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "nimbrel_preprocess_bench";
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
  const std::string hour = benchRecordingFile((folder / "recordings").string(), settings);
  RecordingOptions quarter = benchRecordingOptions();
  quarter.durationSec = 900.0;
  const std::string quarterBase = "bench_15min_8eeg_2eog_2emg_ecg_256Hz";
  const std::string quarterPath = (folder / "recordings" / (quarterBase + ".csv")).string();
  if (!fs::exists(quarterPath)) writeRecording(quarter, settings, (folder / "recordings").string(), quarterBase);

  const std::string self = selfPath(argv[0]);
  std::cout << "preprocessing, 8 EEG + 2 EOG + 2 EMG + ECG at 256 Hz, 3 s epochs, one thread:\n";
  measure(self, program, quarterPath, 900.0, false);
  measure(self, program, hour, 3600.0, false);
  std::cout << "per block (1 hour):\n";
  measure(self, program, hour, 3600.0, true);
  return 0;
}
