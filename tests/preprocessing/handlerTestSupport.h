/*
 * Lets a test drive the handler from a file on disk to the reported epoch vectors without real
 * signal processing. ProgramFolder supplies the settings, and writeCsv turns a CsvRecording into
 * an input file. The stages made by FakeFactory fill each block with its own constant, so a value
 * in a reported vector tells which block it came from. CollectingOwner stores the reports under
 * one mutex, and its waitFor lets the test thread wait for them. A ProgramFolder must outlive the
 * code that looks up settings, since its destructor sets the home folder back.
 */
#pragma once
// Shared pieces of the preprocessing handler and batch driver tests: a program folder
// with the shipped settings (redirected into a temporary folder), a writer of small
// exported-CSV recordings, stand-in preprocessors that return block-identifying
// constants, and an owner that collects what the handler reports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/fileUtil.h"
#include "config/getParams.h"
#include "config/numtext.h"
#include "config/paramDict.h"
#include "config/testFolder.h"
#include "preprocessing/PreprocessorHandler.h"
#include "preprocessing/preprocessorStages.h"

namespace nimbrel::handlertest {

using namespace std::chrono_literals;

// A program folder holding the shipped defaults, whose settings folder and data root lie
// inside a temporary folder; `overrides` go into the per-user settings file.
class ProgramFolder {
 public:
  using Overrides = std::map<std::string, std::map<std::string, std::string>>;

  explicit ProgramFolder(const Overrides& overrides = {}) {
    std::string text = readFileText(std::string(NIMBREL_SOURCE_DIR) + "/resources/Nimbrel_defaults.ini");
    const std::string confLine = "conf = My Documents/Zorvat/Nimbrel/settings";
    const auto at = text.find(confLine);
    // Without the redirection the tests would work in the settings folder that the shipped file
    // names, so a changed line must stop them here.
    if (at == std::string::npos) throw std::runtime_error("the shipped defaults no longer name their settings folder");
    text.replace(at, confLine.size(), "conf = " + tmp.dir() + "conf");
    tmp.write("program/Nimbrel_defaults.ini", text);
    // The overrides are copied and the data root is set last, so an override of rootDir cannot
    // lead out of the temporary folder.
    Overrides all = overrides;
    all["dirs"]["rootDir"] = tmp.dir() + "root";
    std::string user;
    for (const auto& [section, items] : all) {
      user += "[" + section + "]\n";
      for (const auto& [k, v] : items) user += k + " = " + v + "\n";
    }
    tmp.write("conf/Nimbrel.ini", user);
    // Must come after both files are written, and before dictionary() is called, which takes no
    // path and relies on this folder.
    setHomeDir(tmp.dir() + "program/");
  }
  // Puts back a fixed value and not the previous one, so two ProgramFolders must not overlap in
  // time.
  ~ProgramFolder() { setHomeDir("./"); }

  std::shared_ptr<ParamDict> dictionary() const { return initDCTParams(); }
  std::string dir() const { return tmp.dir(); }
  std::string file(const std::string& name) const { return tmp.file(name); }

  testing::TempFolder tmp;
};

// ---- small recordings in the exported CSV format -----------------------------------------

struct CsvRecording {
  std::vector<std::string> channels;  // typed names, e.g. "EEG_Fz"
  double sampleFreq = 256.0;
  // 12.5 s at 256 Hz are 3200 samples; three epochs take 3 * 4 * 256 = 3072, which leaves 128
  // over.
  double seconds = 12.5;  // a little more than three 4 s epochs
  double startTime = 0.0;
  // Later rows keep the time and counter of their own index. Leaving out sample 2 makes the
  // counter go from 1 to 3 and the time jump by two sample steps.
  std::set<long long> droppedRows;  // sample indices left out of the file
  // Value of channel c at sample k (microvolts); default: small deterministic noise.
  std::function<double(size_t c, long long k)> value;
  bool channelNames = true;   // false: "ch1", "ch2", ... (a file without channel names)
  bool counterColumn = true;  // false: no "adc_sequence" column (an unreadable file)
};

// Temporary files of runs in a folder (names with a run tag, or the plain "temp.zev").
inline std::vector<std::string> temporaryFilesIn(const std::string& folder) {
  std::vector<std::string> out;
  // A folder that does not exist sets the error code and gives an empty list, so callers need not
  // check first whether a run created it.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (hasRunTag(name) || name.rfind("temp.", 0) == 0) out.push_back(name);
  }
  return out;
}

// Depends on nothing but channel and sample index, so a recording can be written again with the
// same values, and dropping rows does not change the others. The unsigned products may overflow,
// which is defined to wrap around.
inline double noise(size_t c, long long k) {
  // A fixed pseudo-random sequence per channel in [-10, 10).
  unsigned long long x = (static_cast<unsigned long long>(k) + 1) * 6364136223846793005ULL +
                         (static_cast<unsigned long long>(c) + 1) * 1442695040888963407ULL;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  // The remainder 0 to 19999 becomes 0 to 19.999 and then -10 to 9.999.
  return static_cast<double>(x % 20000ULL) / 1000.0 - 10.0;
}

inline std::string csvText(const CsvRecording& r) {
  std::string s = "#sample_frequency=," + formatShortest(r.sampleFreq) + "\n#mains_frequency=,50\n";
  s += "Time (s)";
  for (size_t c = 0; c < r.channels.size(); ++c)
    s += ", " + (r.channelNames ? r.channels[c] : "ch" + std::to_string(c + 1));
  s += ", adc_status";
  if (r.counterColumn) s += ", adc_sequence";
  s += "\n";
  const long long n = std::llround(r.seconds * r.sampleFreq);
  for (long long k = 0; k < n; ++k) {
    if (r.droppedRows.count(k)) continue;
    // Computed from the index and not by adding up steps, so rounding errors do not grow along the
    // file.
    s += formatShortest(r.startTime + static_cast<double>(k) / r.sampleFreq);
    for (size_t c = 0; c < r.channels.size(); ++c)
      s += "," + formatF(r.value ? r.value(c, k) : noise(c, k), 4);
    s += ",0";
    // The counter wraps from 255 to 0. A gap of exactly 256 rows leaves no trace in this column
    // and shows in the time column alone.
    if (r.counterColumn) s += "," + std::to_string(k % 256);
    s += "\n";
  }
  return s;
}

inline std::string writeCsv(const testing::TempFolder& dir, const std::string& name, const CsvRecording& r) {
  return dir.write(name, csvText(r));
}

// ---- stand-in preprocessors -----------------------------------------------------------------

// Block values: EEG 1, EMG 2, EOG 3, variance 4, ECG 5.
struct FakeSettings {
  // The length of the EEG block follows from this value, so a mismatch with the setting would
  // shift the blocks behind it.
  long long nBins = 4;  // must equal [epochVectors] columnsPerEEGFeature
  long long warmup = 0, length = 0;
  std::array<double, 2> ecgFlags{0.0, 0.0};
  bool throwInEEG = false;
  // Called at the start of every EEG epoch (may block, to hold the run in place).
  std::function<void()> onEEGEpoch;
};

// Held through a shared_ptr, so a test can still read the counts after the factory has been given
// away. The counters are atomic because the stages may run on another thread than the test.
struct FakeCalls {
  std::atomic<int> eeg{0}, emg{0}, eog{0}, ecg{0};
};

class FakeFactory : public PreprocessorFactory {
 public:
  FakeFactory(FakeSettings s, std::shared_ptr<FakeCalls> calls) : s_(std::move(s)), calls_(std::move(calls)) {}

  struct EEG : EEGStage {
    FakeSettings s;
    std::shared_ptr<FakeCalls> calls;
    // Number of EEG channels, set by makeEEG; the sizes of both returned blocks depend on it.
    long long n = 0;
    EEGEpochFeatures preprocessEpoch_EEG(const Eigen::MatrixXd&, const PPEpochParams&) override {
      // Counted before the hook and before the exception, so an epoch that is held up or fails is
      // included.
      ++calls->eeg;
      if (s.onEEGEpoch) s.onEEGEpoch();
      if (s.throwInEEG) throw std::runtime_error("stand-in EEG failure");
      // Each channel, each against the average and each pair make 2n + n(n-1)/2 derived channels.
      // With n = 4 and nBins = 4 that is 14 * 4 = 56 values, and the variance block has (16 + 4) /
      // 2 = 10.
      return {Eigen::VectorXd::Constant((2 * n + n * (n - 1) / 2) * s.nBins, 1.0),
              Eigen::VectorXd::Constant((n * n + n) / 2, 4.0)};
    }
    long long filterWarmup() const override { return s.warmup; }
    long long filterLen() const override { return s.length; }
    long long nBins() const override { return s.nBins; }
  };
  struct EMG : EMGStage {
    FakeSettings s;
    std::shared_ptr<FakeCalls> calls;
    // A member because preprocessEpoch_EMG returns a reference; a local vector would be gone when
    // the caller reads it.
    Eigen::VectorXd v;
    const Eigen::VectorXd& preprocessEpoch_EMG(const Eigen::MatrixXd&, const PPEpochParams&) override {
      ++calls->emg;
      return v;
    }
    long long filterWarmup() const override { return s.warmup; }
    long long filterLen() const override { return s.length; }
  };
  struct EOG : EOGStage {
    FakeSettings s;
    std::shared_ptr<FakeCalls> calls;
    PreprocessEOG::Values preprocessEpoch_EOG(const Eigen::MatrixXd&, const PPEpochParams&) override {
      ++calls->eog;
      return {3.0, 3.0, 3.0};
    }
    long long filterWarmup() const override { return s.warmup; }
    long long filterLen() const override { return s.length; }
  };
  struct ECG : ECGStage {
    FakeSettings s;
    std::shared_ptr<FakeCalls> calls;
    ECGEpochResult preprocessEpoch_ECG(const Eigen::MatrixXd&, const PPEpochParams&, Eigen::Index) override {
      ++calls->ecg;
      ECGEpochResult r;
      r.values.fill(5.0);
      r.flags = s.ecgFlags;
      return r;
    }
    long long filterWarmup() const override { return 0; }
    long long filterLen() const override { return s.length; }
  };

  std::unique_ptr<EEGStage> makeEEG(const iniParser&, std::shared_ptr<ParamDict> spip) override {
    auto p = std::make_unique<EEG>();
    p->s = s_;
    p->calls = calls_;
    // lastppdEEGCh is one past the last channel, so the difference is the count without adding 1.
    p->n = spip->getInt("lastppdEEGCh") - spip->getInt("firstppdEEGCh");
    return p;
  }
  std::unique_ptr<EOGStage> makeEOG(const iniParser&, std::shared_ptr<ParamDict>) override {
    auto p = std::make_unique<EOG>();
    p->s = s_;
    p->calls = calls_;
    return p;
  }
  std::unique_ptr<EMGStage> makeEMG(const iniParser&, std::shared_ptr<ParamDict> spip) override {
    auto p = std::make_unique<EMG>();
    p->s = s_;
    p->calls = calls_;
    // lenEMG must be in the dictionary before this stage is made, as the vector gets its size here
    // once and for all.
    p->v = Eigen::VectorXd::Constant(spip->getInt("lenEMG"), 2.0);
    return p;
  }
  std::unique_ptr<ECGStage> makeECG(const iniParser&, std::shared_ptr<ParamDict>) override {
    auto p = std::make_unique<ECG>();
    p->s = s_;
    p->calls = calls_;
    return p;
  }

 private:
  FakeSettings s_;
  std::shared_ptr<FakeCalls> calls_;
};

// Without a second argument each call gets fresh counters of its own, which suits tests that do
// not look at the counts.
inline std::unique_ptr<PreprocessorFactory> fakes(FakeSettings s = {},
                                                  std::shared_ptr<FakeCalls> calls = std::make_shared<FakeCalls>()) {
  return std::make_unique<FakeFactory>(std::move(s), std::move(calls));
}

// ---- an owner that collects reports ---------------------------------------------------------

class CollectingOwner : public PreprocessorHandlerOwner {
 public:
  struct Vector {
    double time;
    std::vector<double> values;
  };

  void preprocessNextFile(const PreprocessResult& result) override {
    std::lock_guard lock(m_);
    results.push_back(result);
    cv_.notify_all();
  }
  void ppdEpochVector(double timestamp, std::span<const double> vector) override {
    std::lock_guard lock(m_);
    // A span does not own its values, so they are copied while the caller's data is still there.
    vectors.push_back({timestamp, std::vector<double>(vector.begin(), vector.end())});
    cv_.notify_all();
  }
  // Expects to be called while an exception is being handled; otherwise there is none to read and
  // the text stays "?". crashes and crashWhat grow together, so equal indexes belong to the same
  // crash.
  void crashed(const std::string& label) override {
    std::string what = "?";
    try {
      if (auto e = std::current_exception()) std::rethrow_exception(e);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::lock_guard lock(m_);
    crashes.push_back(label);
    crashWhat.push_back(what);
    cv_.notify_all();
  }
  // Commands, warnings and registered threads do not wake waitFor. Wait for a result, vector or
  // crash and then look at these lists.
  void ExecuteCommand(const std::vector<std::string>& command) override {
    std::lock_guard lock(m_);
    commands.push_back(command);
  }
  void warning(const std::string& text) override {
    std::lock_guard lock(m_);
    warnings.push_back(text);
    // Stored at the same index as the warning; true when no result had been reported by then,
    // which lets a test check the order of the two.
    warnedBeforeResult.push_back(results.empty());
  }
  void registerThread(double key, ReadZFile&, const std::string& label) override {
    std::lock_guard lock(m_);
    threads[key] = label;
  }

  // Waits until `done` holds; false after the deadline (never hangs).
  template <class F>
  bool waitFor(F done, std::chrono::milliseconds deadline = 10000ms) {
    // done runs with m_ held, so it can read the lists directly but must not lock m_ itself. It is
    // also checked before waiting, so a report that came earlier is not missed.
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, deadline, [&] { return done(); });
  }
  // Results are never cleared here, so this returns at once after the first one. To wait for a
  // second file, use waitFor with the expected count.
  bool waitForResult() {
    return waitFor([&] { return !results.empty(); });
  }

  // Guards the lists below. A test that reads them while a run may still report has to hold it or
  // go through waitFor.
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<PreprocessResult> results;
  std::vector<Vector> vectors;
  std::vector<std::string> crashes, crashWhat;
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> warnings;
  std::vector<bool> warnedBeforeResult;
  std::map<double, std::string> threads;
};

// Polls until `done` holds; false after the deadline.
template <class F>
bool eventually(F done, std::chrono::milliseconds deadline = 10000ms) {
  // For conditions that no report announces, such as a file appearing. The condition is tested
  // before the clock, so one that already holds succeeds whatever the deadline.
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace nimbrel::handlertest
