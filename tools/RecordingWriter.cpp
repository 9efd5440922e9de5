/*
 * Turns a set of options into synthetic recording files in three layouts. planRecording fixes the
 * columns, header text and loss pattern of the output files and collects the signal channels they
 * need. generate then draws one sample of those channels at a time and appends it as a row to each
 * file whose link did not lose it. writeRecording runs this over temporary files and moves them
 * into place at the end, while formatRecording runs it over a string stream. The plan must be
 * complete and the output streams attached before generate starts, because the signal generator is
 * built from the plan's channel list.
 */
#include "RecordingWriter.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "config/bytes.h"
#include "config/failureText.h"
#include "config/fileUtil.h"
#include "config/numtext.h"
#include "config/textUtil.h"

#ifndef NIMBREL_SYNTH_SETTINGS
// A relative path, so unless the build defines its own value the settings are looked up from the
// working directory.
#define NIMBREL_SYNTH_SETTINGS "resources/Nimbrel_defaults.ini"
#endif

namespace nimbrel {
namespace {

constexpr const char* kOldBanner = "Zorvat 12 channel data format";
constexpr const char* kTrivId = "TRIV_KEL_DATA_FILE ver 3.0";
constexpr double kMaxDuration = 86400.0;
constexpr double kMaxRate = 20000.0;

// Channels of the older 12-channel format, in its column order (names as its header
// writes them after "ch<k>:").
const std::vector<std::string> kOldChannels = {"F3", "Fz", "F4", "C3", "Cz", "C4",
                                               "P3", "Pz", "P4", "Oz", "LEO", "REO"};
// EEG channels of an exported recording are taken in this order, then in the settings'
// default order.
const std::vector<std::string> kEEGPreference = {"F3", "Fz", "F4", "C3", "Cz", "C4", "P3", "Pz", "P4", "Oz",
                                                 "Fp1", "Fp2", "F7", "F8", "T7", "T8", "P7", "P8", "O1", "O2"};
// nEMG takes the first n of these. checkRecordingOptions limits nEMG to this list's size, which
// keeps the indexing in planRecording in range; its message spells the limit out as 4, so change
// both together.
const std::vector<std::string> kEMGNames = {"EMG1", "EMG2", "EMG", "Chin"};

std::vector<std::string> settingList(const IniFile& ini, const std::string& section, const std::string& key) {
  return iniParser::splitList(ini.value(section, key));
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* stateName(WorkloadState s) { return s == WorkloadState::Low ? "low" : "high"; }

// An explicit value wins even when it is 0, because the test is on the optional and not on the
// number.
double mainsOf(const RecordingOptions& o) {
  if (o.mainsFreq) return *o.mainsFreq;
  return o.format == RecordingFormat::Triv ? 60.0 : 50.0;
}

long long sampleCount(const RecordingOptions& o) { return std::llround(o.durationSec * o.sampleFreq); }

// Which samples a node's link loses: runs of mostly 1-8 samples, one run in twenty of
// 20-60 samples (long enough for the quality limits to act). The first sample always
// arrives, so a reader never starts inside a gap.
class DropTrain {
 public:
  // Converts the wanted share of lost samples into the chance that a run starts at a sample
  // outside a run. The mean run is 0.95 * 4.5 + 0.05 * 40 = 6.275 samples, so a rate of 0.1 gives
  // 0.1 / (6.275 * 0.9), about 0.018. The resulting share is close to the rate, not exact. A rate
  // of 1 would divide by zero; the accepted maximum of 0.5 keeps well clear of that.
  DropTrain(std::uint64_t seed, double rate) : eng_(seed) {
    constexpr double meanRun = 0.95 * 4.5 + 0.05 * 40.0;
    pStart_ = rate > 0.0 ? rate / (meanRun * (1.0 - rate)) : 0.0;
  }
  // Must be called once per sample in rising order, since a running gap is counted down by calls
  // and not by n.
  bool dropped(long long n) {
    if (left_ > 0) {
      --left_;
      return true;
    }
    if (n == 0 || pStart_ <= 0.0 || uniform() >= pStart_) return false;
    // Truncation makes the ranges inclusive: 1 + (0 to 7) gives 1 to 8, and 20 + (0 to 40) gives
    // 20 to 60.
    const long long run = uniform() < 0.95 ? 1 + static_cast<long long>(uniform() * 8.0)
                                           : 20 + static_cast<long long>(uniform() * 41.0);
    // This call already loses the first sample of the run, so a run of 3 leaves 2 for the
    // following calls.
    left_ = run - 1;
    return true;
  }

 private:
  // Keeps the top 53 bits and scales them by 2^-53, which gives a value in [0, 1) without
  // rounding. The standard fixes the engine's output but not that of its distributions, so doing
  // this by hand keeps the losses for a seed the same across standard libraries.
  double uniform() { return static_cast<double>(eng_() >> 11) * 0x1.0p-53; }
  std::mt19937_64 eng_;
  double pStart_;
  long long left_ = 0;
};

// Zero marks a column that exists only to keep the record layout and is written as 0.
enum class Role { Time, Status, Counter, Signal, Zero };
enum class Layout { OldCSV, ExportCSV, Triv };

// One output file: its layout, its loss pattern and its pending bytes. info.columns, roles and
// signalIndex run in parallel, one entry per column, so extend them only through addColumn.
// valueFactor and precision do not affect the Triv layout, and OldCSV ignores precision.
struct OutFile {
  RecordingFile info;
  Layout layout = Layout::ExportCSV;
  std::vector<Role> roles;
  std::vector<size_t> signalIndex;  // per column, into the generated channels
  double valueFactor = 1.0;         // uV to the file's unit
  int precision = 3;
  std::string head;                 // everything before the first data row
  // Null means that no row of this file is lost.
  std::unique_ptr<DropTrain> drops;
  // Borrowed: the caller sets it after planning and keeps the stream alive until generate returns.
  std::ostream* out = nullptr;
  std::string buf;
};

// Writes a 4-byte length and then the bytes without a terminator: "abc" becomes 00 00 00 03
// followed by the three letters.
void putText(std::string& b, const std::string& t) {
  appendBE<std::int32_t>(b, static_cast<std::int32_t>(t.size()));
  b += t;
}

// Resolves a configured name to a typed signal name the way the channel map finds it:
// the typed form when its type is a data type, else the first data type whose default
// order lists the bare name.
std::string resolveSignal(const IniFile& ini, const std::string& name, const std::vector<std::string>& types) {
  // Only a known type before the first underscore counts: "EEG_Fz" is returned unchanged when EEG
  // is a data type, while "adc_status" falls through to the search by bare name.
  const auto us = name.find('_');
  if (us != std::string::npos && contains(types, name.substr(0, us))) return name;
  // The order of the types decides when two default orders list the same bare name.
  for (const auto& t : types)
    if (contains(settingList(ini, "channels", "default" + t + "ChOrder"), name)) return t + "_" + name;
  // An empty result tells planRecording that the name carries no signal.
  return "";
}

struct Plan {
  std::vector<std::string> signals;  // generated channels, typed
  std::vector<OutFile> files;
};

// Returns the channel's index and adds the channel at its first use. Columns that name the same
// signal therefore share one generated channel, and indexes handed out earlier stay valid because
// the list only grows at its end.
size_t signalSlot(Plan& p, const std::string& typed) {
  auto it = std::find(p.signals.begin(), p.signals.end(), typed);
  if (it != p.signals.end()) return static_cast<size_t>(it - p.signals.begin());
  p.signals.push_back(typed);
  return p.signals.size() - 1;
}

// Adds one column to the three parallel lists. For a column without a signal the index 0 is only a
// filler, which appendRow does not read.
void addColumn(Plan& p, OutFile& f, std::string header, Role role, const std::string& typed = "") {
  f.info.columns.push_back({std::move(header), role == Role::Signal ? typed : ""});
  f.roles.push_back(role);
  f.signalIndex.push_back(role == Role::Signal ? signalSlot(p, typed) : 0);
}

std::string exportParameterLines(const RecordingOptions& o) {
  return "#sample_frequency=," + formatShortest(o.sampleFreq) + "\n#mains_frequency=," +
         formatShortest(mainsOf(o)) + "\n#sensor_data_units=units: eeg=uV ecg=mV\n#synthetic_workload=" +
         stateName(o.state) + "\n#synthetic_seed=" + std::to_string(o.seed) + "\n";
}

std::string joinHeaders(const OutFile& f, const char* sep) {
  std::string s;
  for (size_t k = 0; k < f.info.columns.size(); ++k) s += (k ? sep : "") + f.info.columns[k].header;
  return s;
}

// Decides the layout without touching the disk. The options must have passed
// checkRecordingOptions, because nEEG and nEMG are used here without a check for negative values.
// Limits that depend on the settings can only be tested here, so this can still throw
// std::invalid_argument.
Plan planRecording(const RecordingOptions& o, const IniFile& ini, const std::string& folder, const std::string& base) {
  Plan p;
  const auto stem = (std::filesystem::path(folder) / base).string();
  const std::uint64_t dropSeed = o.seed;
  switch (o.format) {
    case RecordingFormat::OldCSV: {
      OutFile f;
      f.layout = Layout::OldCSV;
      f.info.path = stem + ".csv";
      // The generated values are microvolts, so 25 uV is written as 2.5e-05 V.
      f.valueFactor = 1e-6;  // volts
      addColumn(p, f, "Time (ms)", Role::Time);
      for (size_t k = 0; k < kOldChannels.size(); ++k) {
        const std::string& n = kOldChannels[k];
        // The header keeps the format's own electrode names; only the signal behind the column
        // gets the typed name.
        const std::string typed = n == "LEO" ? "EOG_Left" : n == "REO" ? "EOG_Right" : "EEG_" + n;
        addColumn(p, f, "ch" + std::to_string(k + 1) + ":" + n + ":V", Role::Signal, typed);
      }
      addColumn(p, f, "ADCstatus", Role::Status);
      addColumn(p, f, "ADCcntr", Role::Counter);
      // These lines end in CR LF like the data rows from appendRow, and the column names come last
      // so that the first row follows them directly.
      f.head = std::string(kOldBanner) + "\r\nSynthetic recording: workload " + stateName(o.state) + ", seed " +
               std::to_string(o.seed) + ", " + formatShortest(o.sampleFreq) + " Hz\r\n#sample_frequency=" +
               formatShortest(o.sampleFreq) + "\r\n#mains_frequency=" + formatShortest(mainsOf(o)) + "\r\n" +
               joinHeaders(f, ",") + "\r\n";
      f.drops = std::make_unique<DropTrain>(deriveSeed(dropSeed, "drops:head"), o.dropRate);
      p.files.push_back(std::move(f));
      break;
    }
    case RecordingFormat::Relvanter: {
      std::vector<std::string> eeg;
      // Default-order names not yet in the preference list are appended to it. T3, T4, T5 and T6
      // are left out because they are the older 10-20 names of T7, T8, P7 and P8, which the list
      // already has; adding them would offer the same electrode position twice.
      std::vector<std::string> pool = kEEGPreference;
      for (const auto& n : settingList(ini, "channels", "defaultEEGChOrder"))
        if (!contains(pool, n) && n != "T3" && n != "T4" && n != "T5" && n != "T6") pool.push_back(n);
      if (static_cast<size_t>(o.nEEG) > pool.size())
        throw std::invalid_argument("at most " + std::to_string(pool.size()) + " EEG channels");
      eeg.assign(pool.begin(), pool.begin() + o.nEEG);

      OutFile h;
      // The suffix depends on splitNodes alone, so a split recording without ECG is a single
      // "_eeg.csv" file.
      h.info.path = stem + (o.splitNodes ? "_eeg.csv" : ".csv");
      addColumn(p, h, "Time (s)", Role::Time);
      for (const auto& n : eeg) addColumn(p, h, "EEG_" + n, Role::Signal, "EEG_" + n);
      // Status and counter right after the EEG channels, as the configured list of the
      // default data source has them; the channels it does not list follow.
      addColumn(p, h, "adc_status", Role::Status);
      addColumn(p, h, "adc_sequence", Role::Counter);
      if (o.nEOG == 2) {
        addColumn(p, h, "EOG_VEOG", Role::Signal, "EOG_VEOG");
        addColumn(p, h, "EOG_HEOG", Role::Signal, "EOG_HEOG");
      }
      for (int k = 0; k < o.nEMG; ++k) addColumn(p, h, "EMG_" + kEMGNames[k], Role::Signal, "EMG_" + kEMGNames[k]);
      if (o.withECG && !o.splitNodes) addColumn(p, h, "ECG_ECG", Role::Signal, "ECG_ECG");
      h.head = exportParameterLines(o) + joinHeaders(h, ", ") + "\n";
      h.drops = std::make_unique<DropTrain>(deriveSeed(dropSeed, "drops:head"), o.dropRate);
      p.files.push_back(std::move(h));
      if (o.splitNodes && o.withECG) {
        OutFile c;
        c.info.path = stem + "_chu.csv";
        c.valueFactor = 1e-3;  // the ECG node's values are millivolts
        // Six decimals of a millivolt resolve 1 nV, the same step as three decimals of a microvolt
        // in the head-set file.
        c.precision = 6;
        addColumn(p, c, "Time (s)", Role::Time);
        addColumn(p, c, "ECG_ECG", Role::Signal, "ECG_ECG");
        addColumn(p, c, "adc_status", Role::Status);
        addColumn(p, c, "adc_sequence", Role::Counter);
        c.head = exportParameterLines(o) + joinHeaders(c, ", ") + "\n";
        // The label differs from the head set's, so the two nodes get separate loss patterns
        // although their rows count the same samples.
        c.drops = std::make_unique<DropTrain>(deriveSeed(dropSeed, "drops:chu"), o.dropRate);
        p.files.push_back(std::move(c));
      }
      break;
    }
    case RecordingFormat::Triv: {
      std::string source = o.dataSource;
      if (source.empty()) source = ini.value("runtimeOptions", "dataSource");
      const auto list = settingList(ini, "channels." + source, "orderedHEADChNames");
      const auto types = settingList(ini, "channels", "possibleDataTypes");
      // The reader's record width is its ring width: time, the mapped channels, two
      // derived EOG columns when there is EEG, two flags and a spare column.
      long long mapped = 0;
      bool hasEEG = false;
      for (const auto& t : types)
        for (const auto& n : settingList(ini, "channels", "default" + t + "ChOrder"))
          if (contains(list, t + "_" + n) || contains(list, n)) {
            // A channel listed in both its typed and its bare form counts once, because the two
            // tests are joined by "or".
            ++mapped;
            hasEEG = hasEEG || t == "EEG";
          }
      // For a list of time, three EEG channels, status and counter this gives 1 + 3 + 2 + 3 = 9
      // columns, so the six listed names are followed by three zero columns. With a single ECG
      // channel and no EEG it is 1 + 1 + 0 + 3 = 5.
      const long long nColumns = 1 + mapped + (hasEEG ? 2 : 0) + 3;
      if (static_cast<long long>(list.size()) > nColumns)
        throw std::invalid_argument("the channel list of data source " + inQuotes(source) +
                                    " names more positions than an amplifier record holds");
      OutFile f;
      f.layout = Layout::Triv;
      f.info.path = stem + ".bin";
      std::string names;
      for (long long k = 0; k < nColumns; ++k) {
        // Positions past the end of the list get an empty name and so become zero columns, which
        // pads the record to its full width.
        const std::string n = k < static_cast<long long>(list.size()) ? list[static_cast<size_t>(k)] : "";
        // Lower case is used only to recognise status and counter; the time column must match
        // exactly. A name that fits no role keeps its header but is written as zeros.
        const std::string ln = lower(n);
        std::string typed = n.empty() ? "" : resolveSignal(ini, n, types);
        if (n == "Time (s)")
          addColumn(p, f, n, Role::Time);
        else if (ln == "adc_status" || ln == "adcstatus")
          addColumn(p, f, n, Role::Status);
        else if (ln == "adc_sequence" || ln == "adccntr")
          addColumn(p, f, n, Role::Counter);
        else if (!typed.empty())
          addColumn(p, f, n, Role::Signal, typed);
        else
          addColumn(p, f, n, Role::Zero);
        if (!n.empty()) names += (names.empty() ? "" : " ") + n;
      }
      appendBE<std::int32_t>(f.head, -999);
      putText(f.head, kTrivId);
      putText(f.head, "SamplingRate " + formatShortest(o.sampleFreq) + " Hz");
      putText(f.head, "Synthetic amplifier recording; workload " + std::string(stateName(o.state)) + "; seed " +
                          std::to_string(o.seed) + "; data source " + source + "; channels " + names);
      // drops stays null here, in line with checkRecordingOptions, which refuses a drop rate for
      // this format.
      p.files.push_back(std::move(f));
      break;
    }
  }
  return p;
}

// Appends sample n to the file's buffer only; generate moves the buffer to the stream. Time and
// counter come from n and not from the number of rows written, so a lost sample shows up as a jump
// in both.
void appendRow(OutFile& f, long long n, double fs, const std::vector<double>& values) {
  std::string& b = f.buf;
  if (f.layout == Layout::Triv) {
    for (size_t k = 0; k < f.roles.size(); ++k) {
      double v = 0.0;
      switch (f.roles[k]) {
        case Role::Time: v = static_cast<double>(n) / fs; break;
        case Role::Counter: v = static_cast<double>(n % 256); break;
        // Written in microvolts as generated.
        case Role::Signal: v = values[f.signalIndex[k]]; break;
        case Role::Status:
        case Role::Zero: v = 0.0; break;
      }
      // Each value takes 8 bytes and nothing separates rows, so a record of 9 columns is exactly
      // 72 bytes.
      appendBE<double>(b, v);
    }
    return;
  }
  const bool old = f.layout == Layout::OldCSV;
  for (size_t k = 0; k < f.roles.size(); ++k) {
    if (k) b += ',';
    switch (f.roles[k]) {
      case Role::Time:
        // Computed afresh from n, so rounding errors do not add up over a long recording. At 256
        // Hz sample 1 is 3.90625 in milliseconds or 0.00390625 in seconds.
        b += formatShortest(old ? static_cast<double>(n) * 1000.0 / fs : static_cast<double>(n) / fs);
        break;
      case Role::Status:
      case Role::Zero: b += '0'; break;
      // If samples 254 to 257 are lost, the counter goes from 253 to 2. The difference modulo 256
      // is 5, which reveals the four missing rows across the wrap.
      case Role::Counter: b += formatInt(n % 256); break;
      case Role::Signal: {
        const double v = values[f.signalIndex[k]] * f.valueFactor;
        b += old ? formatE(v, 6) : formatF(v, f.precision);
        break;
      }
    }
  }
  b += old ? "\r\n" : "\n";
}

// Needs every file's out pointer set. All files are fed from one pass over the samples, which
// keeps the node files of a split recording on the same signals and the same clock.
RecordingResult generate(const RecordingOptions& o, Plan& plan) {
  const double mains = mainsOf(o);
  SyntheticSignals sig(plan.signals, o.state, o.sampleFreq, mains, o.seed);
  RecordingResult r;
  r.mainsFreq = mains;
  r.truth = sig.truth();
  r.channels = sig.channels();
  r.samples = sampleCount(o);
  std::vector<double> values(plan.signals.size());
  for (auto& f : plan.files) {
    *f.out << f.head;
    f.buf.reserve(1 << 20);
  }
  for (long long n = 0; n < r.samples; ++n) {
    // Polled once per 1024 samples to keep the check cheap. Sample 0 is included, so a flag set
    // beforehand stops the run before any row. The headers have reached the streams by then, and
    // discarding them is the caller's task.
    if (o.stop && (n & 1023) == 0 && o.stop->load()) throw RecordingStopped();
    // Drawn before the loss test, so lost samples still advance the signals and the rows after a
    // gap continue where time really is.
    sig.nextSample(values);
    for (auto& f : plan.files) {
      if (f.drops && f.drops->dropped(n)) {
        ++f.info.rowsDropped;
        continue;
      }
      appendRow(f, n, o.sampleFreq, values);
      ++f.info.rowsWritten;
      // The buffer is handed over once it reaches 1 MiB, which it can exceed by less than one row.
      if (f.buf.size() >= (1u << 20)) {
        f.out->write(f.buf.data(), static_cast<std::streamsize>(f.buf.size()));
        f.buf.clear();
      }
    }
  }
  for (auto& f : plan.files) {
    // Writes the remainder below the threshold. Stream errors are not looked at here;
    // writeRecording tests the streams after closing them.
    f.out->write(f.buf.data(), static_cast<std::streamsize>(f.buf.size()));
    f.buf.clear();
    // Copied only now, when the row counts are final.
    r.files.push_back(f.info);
  }
  return r;
}

void requireValid(const RecordingOptions& o) {
  const std::string why = checkRecordingOptions(o);
  if (!why.empty()) throw std::invalid_argument(why);
}

}  // namespace

// Returns the first problem found. The negated comparisons also refuse NaN, which a plain "<= 0"
// test would let through.
std::string checkRecordingOptions(const RecordingOptions& o) {
  if (!(o.durationSec > 0.0) || o.durationSec > kMaxDuration)
    return "the duration must be above 0 and at most " + formatShortest(kMaxDuration) + " s";
  if (!(o.sampleFreq > 0.0) || o.sampleFreq > kMaxRate)
    return "the sample rate must be above 0 and at most " + formatShortest(kMaxRate) + " Hz";
  // Must follow the two range checks, which keep the product finite and within the range of the
  // rounding.
  if (sampleCount(o) < 1) return "the recording would hold no sample";
  if (!(o.dropRate >= 0.0) || o.dropRate > 0.5) return "the drop rate must lie between 0 and 0.5";
  if (o.format == RecordingFormat::Triv && o.dropRate > 0.0)
    return "the amplifier format has no sample counter, so it cannot carry dropped samples";
  if (o.mainsFreq && (!(*o.mainsFreq >= 0.0) || *o.mainsFreq > 1000.0))
    return "the mains frequency must lie between 0 and 1000 Hz";
  if (o.format == RecordingFormat::Relvanter) {
    if (o.nEEG < 1) return "an exported recording needs at least one EEG channel";
    if (o.nEOG != 0 && o.nEOG != 2) return "the number of EOG channels must be 0 or 2";
    if (o.nEMG < 0 || o.nEMG > static_cast<int>(kEMGNames.size())) return "the number of EMG channels must be 0 to 4";
  }
  // Checked for all formats; an empty name passes and later selects the data source from the
  // settings. The name becomes part of a section name.
  for (char c : o.dataSource)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
      return "the data source name may hold only letters, digits, '_' and '-'";
  return "";
}

IniFile loadRecordingSettings(const std::string& path) {
  return IniFile::parseFile(path.empty() ? std::string(NIMBREL_SYNTH_SETTINGS) : path);
}

std::string recordingExtension(RecordingFormat format) { return format == RecordingFormat::Triv ? ".bin" : ".csv"; }

std::string defaultRecordingBase(const RecordingOptions& o) {
  const std::string tail = std::string(stateName(o.state)) + "_" + std::to_string(o.seed);
  switch (o.format) {
    case RecordingFormat::OldCSV: return "synthOld_" + tail;
    case RecordingFormat::Triv: return "gUSBAmp_synth_" + tail;
    case RecordingFormat::Relvanter: break;
  }
  return "synth_" + tail;
}

// Validation comes before the first directory or file is created, so bad options leave the disk
// untouched.
RecordingResult writeRecording(const RecordingOptions& opts, const IniFile& settings, const std::string& folder,
                               const std::string& base) {
  requireValid(opts);
  // Refusing separators and the dot names keeps the output inside the given folder.
  if (base.empty() || base == "." || base == ".." || base.find_first_of("/\\") != std::string::npos)
    throw std::invalid_argument("the recording name must be a plain file name: " + inQuotes(base));
  std::filesystem::create_directories(folder.empty() ? "." : folder);
  Plan plan = planRecording(opts, settings, folder.empty() ? "." : folder, base);
  std::vector<std::string> temps;
  std::vector<HeldFile> holds;  // so that no clean-up of the folder takes them meanwhile
  std::vector<std::unique_ptr<std::ofstream>> streams;
  auto removeTemps = [&] {
    for (size_t k = 0; k < holds.size(); ++k) holds[k].removeAndRelease(temps[k]);
  };
  RecordingResult result;
  try {
    for (auto& f : plan.files) {
      std::string tmp;
      holds.push_back(createHeldSibling(f.info.path, tmp));
      temps.push_back(tmp);
      // Binary mode keeps line ends and the big-endian records as generated on platforms that
      // translate text.
      streams.push_back(std::make_unique<std::ofstream>(temps.back(), std::ios::binary | std::ios::trunc));
      if (!*streams.back()) throw std::runtime_error("cannot write " + inQuotes(temps.back()) + ": " + errnoReason(errno));
      // The stream is held by a unique_ptr, so this address stays valid when the vector grows.
      f.out = streams.back().get();
    }
    result = generate(opts, plan);
    for (size_t k = 0; k < streams.size(); ++k) {
      // Closing flushes the last bytes, so a full disk may show only here. Testing afterwards also
      // catches an earlier failed write, because the error state persists.
      streams[k]->close();
      if (!*streams[k])
        throw std::runtime_error("cannot write " + inQuotes(plan.files[k].info.path) + ": " + errnoReason(errno));
    }
    // Starts only after every stream has closed without error, so a failed write replaces no
    // existing recording.
    for (size_t k = 0; k < temps.size(); ++k) {
      try {
        moveIntoPlace(temps[k], plan.files[k].info.path);
      } catch (const FileError& e) {
        throw std::runtime_error("cannot replace " + inQuotes(plan.files[k].info.path) + ": " + e.code().message());
      }
    }
  } catch (...) {
    removeTemps();
    // Rethrown unchanged, so a caller can still tell RecordingStopped from a write error.
    throw;
  }
  return result;
}

std::string formatRecording(const RecordingOptions& opts, const IniFile& settings) {
  requireValid(opts);
  // Refused even when ECG is off and the split would give one file.
  if (opts.splitNodes) throw std::invalid_argument("a recording split into node files is more than one file");
  // The base name affects only the planned path, not the bytes returned.
  Plan plan = planRecording(opts, settings, ".", defaultRecordingBase(opts));
  std::ostringstream out;
  plan.files.front().out = &out;
  generate(opts, plan);
  return std::move(out).str();
}

// Gives 3600 * 256 = 921600 samples. Values that equal the current defaults are set as well, so a
// changed default does not alter the benchmark.
RecordingOptions benchRecordingOptions() {
  RecordingOptions o;
  o.format = RecordingFormat::Relvanter;
  o.durationSec = 3600.0;
  o.sampleFreq = 256.0;
  o.seed = 1;
  o.nEEG = 8;
  o.nEOG = 2;
  o.nEMG = 2;
  o.withECG = true;
  return o;
}

std::string benchRecordingFile(const std::string& folder, const IniFile& settings) {
  const RecordingOptions o = benchRecordingOptions();
  // Spelled out by hand, so it must be kept in step with benchRecordingOptions.
  const std::string base = "bench_1h_8eeg_2eog_2emg_ecg_256Hz";
  const std::string path = (std::filesystem::path(folder) / (base + ".csv")).string();
  // Only the name is tested, so a file already there is reused whatever it contains. After a
  // change to the options or the generated signals, delete it or change the base name.
  if (!std::filesystem::exists(path)) writeRecording(o, settings, folder, base);
  return path;
}

}  // namespace nimbrel
