#pragma once
// Writes synthetic recordings (SyntheticSignals) in the three recording formats the
// program reads:
//   - the older 12-channel CSV format (ten EEG channels and the two outer-canthus EOG
//     channels, in volts, time in milliseconds);
//   - the sibling recorder's CSV export (microvolts, ECG of a second-node file in
//     millivolts), optionally split into the per-node files "<base>_eeg.csv" and
//     "<base>_chu.csv" that its export tool leaves beside a relvant recording;
//   - the big-endian amplifier format ("gUSBAmp*.bin"), whose record layout is the
//     data source's configured head-set channel list.
// Dropped samples are rows left out of a CSV file: the 8-bit counter and the time jump
// over them, which is how the readers recognise and fill a gap.
//
// Also the helpers benchmarks call to get a long recording on disk or in memory.
#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "SyntheticSignals.h"
#include "config/iniParser.h"

namespace nimbrel {

enum class RecordingFormat { OldCSV, Relvanter, Triv };

struct RecordingOptions {
  RecordingFormat format = RecordingFormat::Relvanter;
  WorkloadState state = WorkloadState::Low;
  double durationSec = 180.0;
  double sampleFreq = 256.0;
  std::uint64_t seed = 1;
  // Exported CSV only; the other two formats have fixed channel sets.
  int nEEG = 9;          // the first n of F3,Fz,F4,C3,Cz,C4,P3,Pz,P4,Oz,Fp1,Fp2,F7,F8,...
  int nEOG = 2;          // 0, or 2 (EOG_VEOG and EOG_HEOG)
  int nEMG = 2;          // 0 to 4 (EMG_EMG1, EMG_EMG2, EMG_EMG, EMG_Chin)
  bool withECG = true;   // ECG_ECG
  bool splitNodes = false;  // "<base>_eeg.csv" (head set) and "<base>_chu.csv" (ECG node)
  // CSV formats: the share of samples dropped, in runs of mostly 1-8 samples and now and
  // then 20-60. The amplifier format has no counter and cannot carry drops.
  double dropRate = 0.0;
  // Mains hum frequency; by default 50 Hz, and 60 Hz for the amplifier format (its
  // reader assumes 60 Hz mains for every such file).
  std::optional<double> mainsFreq;
  // Amplifier format: the data source whose "orderedHEADChNames" gives the record
  // layout; empty means the settings' runtimeOptions dataSource, the one the program
  // would read the file with.
  std::string dataSource;
  // When set, writing stops (nothing is left, the temporary files go) and writeRecording
  // throws RecordingStopped.
  const std::atomic<bool>* stop = nullptr;
};

struct RecordingStopped : std::runtime_error {
  RecordingStopped() : std::runtime_error("stopped; no recording was written") {}
};

// One column of a written file.
struct RecordingColumn {
  std::string header;  // the name in the file (CSV) or in the configured list (amplifier)
  std::string signal;  // typed signal name ("EEG_Fz"), or "" for time, status, counter, padding
};

struct RecordingFile {
  std::string path;
  std::vector<RecordingColumn> columns;
  long long rowsWritten = 0;
  long long rowsDropped = 0;
};

struct RecordingResult {
  std::vector<RecordingFile> files;
  long long samples = 0;  // samples generated per channel
  double mainsFreq = 0.0;
  std::vector<SyntheticChannel> channels;
  SyntheticTruth truth;
};

// "" when the options can be written, else what is wrong with them.
std::string checkRecordingOptions(const RecordingOptions& opts);
// The settings file the readers use: default the shipped defaults of this source tree.
IniFile loadRecordingSettings(const std::string& path = "");
// ".csv" or ".bin".
std::string recordingExtension(RecordingFormat format);
// "synth_low_1", "synthOld_high_7", "gUSBAmp_synth_low_3": names the batch driver lists.
std::string defaultRecordingBase(const RecordingOptions& opts);

// Writes the recording into `folder` (created when missing) under `base` plus the
// format's extension (or the two node suffixes). Each file is written under a temporary
// name and renamed into place when complete. Throws std::invalid_argument for bad
// options and std::runtime_error for a file that cannot be written.
RecordingResult writeRecording(const RecordingOptions& opts, const IniFile& settings, const std::string& folder,
                               const std::string& base);
// The bytes of the (single-file) recording, as writeRecording would write them.
std::string formatRecording(const RecordingOptions& opts, const IniFile& settings);

// Benchmark recording: one hour, 8 EEG, 2 EOG, 2 EMG channels and ECG at 256 Hz in the
// exported CSV format, seed 1.
RecordingOptions benchRecordingOptions();
// Writes the benchmark recording into `folder` unless it is there already, and returns
// its path.
std::string benchRecordingFile(const std::string& folder, const IniFile& settings);

}  // namespace nimbrel
