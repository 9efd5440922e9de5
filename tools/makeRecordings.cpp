// nimbrel-make-recordings: writes synthetic recordings for trying out and testing the
// program without real data. See RecordingWriter.h for the formats.
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "RecordingWriter.h"
#include "config/failureText.h"
#include "config/numtext.h"
#include "config/programOutput.h"
#include "config/programSignals.h"
#include "config/textUtil.h"

namespace {

using namespace nimbrel;

// Plain text: a default or range named here does not follow the code, so a change to
// RecordingOptions or to the checks has to be repeated by hand.
const char* kUsage = R"(usage: nimbrel-make-recordings [options]

Writes one synthetic recording (EEG with workload-dependent alpha and theta, EOG
blinks and saccades leaking into the EEG, EMG bursts, ECG with heart-rate
variability, mains hum and, optionally, dropped samples).

  -o, --out DIR         output folder, created when missing (default .)
  -f, --format F        relvanter (exported CSV, the default), oldcsv (older
                        12-channel CSV) or triv (big-endian amplifier file)
  -s, --state S         low or high workload (default low)
  -d, --duration SEC    length in seconds (default 180)
  -r, --rate HZ         sample rate (default 256)
      --seed N          random seed, a non-negative integer (default 1)
      --drop-rate R     share of samples dropped, 0 to 0.5 (CSV formats; default 0)
      --mains HZ        mains hum frequency (default 50; 60 for triv)
      --name BASE       file name without extension (default e.g. synth_low_1)
      --ini FILE        settings file (default: the shipped defaults)
  exported CSV only:
      --eeg N           EEG channels (default 9: F3,Fz,F4,C3,Cz,C4,P3,Pz,P4)
      --eog N           0 or 2 EOG channels (default 2: VEOG, HEOG)
      --emg N           0 to 4 EMG channels (default 2)
      --ecg 0|1         an ECG channel (default 1)
      --split-nodes     write <name>_eeg.csv and <name>_chu.csv, the node files
                        the export tool leaves beside a relvant recording
  amplifier format only:
      --source NAME     data source whose orderedHEADChNames is the record
                        layout (default: the settings' dataSource)
  -q, --quiet           print nothing on success
  -h, --help
)";

// What the command line asked for. The folder starts as the current one; an empty name is replaced
// in parse() by a default that depends on the options.
struct Cli {
  RecordingOptions opts;
  std::string folder = ".";
  std::string name;
  std::string ini;
  bool quiet = false;
  // Long names of the options that were typed, since a value alone cannot tell whether it was
  // given or is the default.
  std::set<std::string> given;
};

// Ends the program, so callers may go on as if their check had passed, as number() does when it
// dereferences its result. Status 2 is for a bad command line; main uses 1 for a failure while
// working.
[[noreturn]] void fail(const std::string& why) {
  std::cerr << "nimbrel-make-recordings: " << why << "\n(--help lists the options)\n";
  std::exit(nimbrel::exitStatusAfterOutput(2, "nimbrel-make-recordings"));
}

double number(const std::string& opt, const std::string& text) {
  auto v = parseDouble(text);
  if (!v) fail(opt + " needs a number, not " + inQuotes(text));
  return *v;
}

long long integer(const std::string& opt, const std::string& text) {
  auto v = parseInt(text);
  if (!v) fail(opt + " needs an integer, not " + inQuotes(text));
  return *v;
}

// The bound keeps the cast to int from losing anything; it is far wider than the channel counts
// the usage text allows.
int smallInt(const std::string& opt, const std::string& text) {
  const long long v = integer(opt, text);
  if (v < -1000000 || v > 1000000) fail(opt + " is out of range: " + text);
  return static_cast<int>(v);
}

// Reads the arguments in one loop, then checks the rules that involve several options. Those
// checks wait until the end so that the order of the options does not matter: --eeg may stand
// before or after --format.
Cli parse(int argc, char** argv) {
  static const std::map<std::string, std::string> shortNames = {
      {"-o", "--out"}, {"-f", "--format"}, {"-s", "--state"}, {"-d", "--duration"},
      {"-r", "--rate"}, {"-q", "--quiet"}, {"-h", "--help"}};
  // An option must be in one of these two sets and have a branch in the chain below; a short form
  // also needs an entry above, and is turned into its long name before any lookup.
  static const std::set<std::string> flags = {"--quiet", "--help", "--split-nodes"};
  static const std::set<std::string> valued = {"--out",  "--format", "--state", "--duration", "--rate",
                                               "--seed", "--drop-rate", "--mains", "--name", "--ini",
                                               "--eeg",  "--eog", "--emg", "--ecg", "--source"};
  Cli c;
  SingleValueOptions singles;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    std::string value;
    // "--rate=128" becomes "--rate" and "128", cut at the first '='. Only the long form is split
    // this way: "-r=128" stays whole, matches no option and is refused.
    if (auto eq = opt.find('='); opt.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = opt.substr(eq + 1);
      opt = opt.substr(0, eq);
    } else if (auto s = shortNames.find(opt); s != shortNames.end()) {
      opt = s->second;
    }
    if (!flags.count(opt) && !valued.count(opt)) fail(strayArgumentText(opt));
    if (flags.count(opt)) {
      if (!value.empty()) fail(opt + " takes no value");
    } else if (value.empty()) {
      if (i + 1 >= argc) fail(opt + " needs a value");
      value = argv[++i];
      // A forgotten value would otherwise swallow the next option. The check covers only values
      // taken from the following argument, not those written after '='.
      if (isOptionLike(value)) fail(strayArgumentText(value));
    }
    // A second value for the same option is an error and does not replace the first, while flags
    // may be repeated.
    if (valued.count(opt))
      if (const auto twice = singles.repeated(opt)) fail(*twice);
    c.given.insert(opt);
    auto& o = c.opts;
    // Acts as soon as it is reached: mistakes before it are reported first, those after it are
    // never seen.
    if (opt == "--help") {
      std::cout << kUsage;
      std::exit(nimbrel::exitStatusAfterOutput(0, "nimbrel-make-recordings"));
    } else if (opt == "--quiet") {
      c.quiet = true;
    } else if (opt == "--split-nodes") {
      o.splitNodes = true;
    } else if (opt == "--out") {
      c.folder = value;
    } else if (opt == "--format") {
      if (value == "relvanter") o.format = RecordingFormat::Relvanter;
      else if (value == "oldcsv") o.format = RecordingFormat::OldCSV;
      else if (value == "triv") o.format = RecordingFormat::Triv;
      else fail("unknown format " + inQuotes(value) + " (relvanter, oldcsv or triv)");
    } else if (opt == "--state") {
      if (value == "low") o.state = WorkloadState::Low;
      else if (value == "high") o.state = WorkloadState::High;
      else fail("unknown state " + inQuotes(value) + " (low or high)");
    } else if (opt == "--duration") {
      o.durationSec = number(opt, value);
    } else if (opt == "--rate") {
      o.sampleFreq = number(opt, value);
    } else if (opt == "--seed") {
      const long long s = integer(opt, value);
      // Checked before the cast, which would turn -1 into the largest unsigned value.
      if (s < 0) fail("--seed must not be negative");
      o.seed = static_cast<std::uint64_t>(s);
    } else if (opt == "--drop-rate") {
      o.dropRate = number(opt, value);
    } else if (opt == "--mains") {
      o.mainsFreq = number(opt, value);
    } else if (opt == "--name") {
      c.name = value;
    } else if (opt == "--ini") {
      c.ini = value;
    } else if (opt == "--eeg") {
      o.nEEG = smallInt(opt, value);
    } else if (opt == "--eog") {
      o.nEOG = smallInt(opt, value);
    } else if (opt == "--emg") {
      o.nEMG = smallInt(opt, value);
    } else if (opt == "--ecg") {
      const int e = smallInt(opt, value);
      if (e != 0 && e != 1) fail("--ecg must be 0 or 1");
      o.withECG = e == 1;
    } else if (opt == "--source") {
      o.dataSource = value;
    } else {
      // Reached only by an option that is listed in the sets above but has no branch here.
      fail(strayArgumentText(opt));
    }
  }
  const auto& o = c.opts;
  // Looks at what was typed, not at the values, so "--eeg 9" is refused for the other formats even
  // though 9 is the default.
  if (o.format != RecordingFormat::Relvanter)
    for (const char* only : {"--eeg", "--eog", "--emg", "--ecg", "--split-nodes"})
      if (c.given.count(only)) fail(std::string(only) + " applies to the exported CSV format only");
  if (o.format != RecordingFormat::Triv && c.given.count("--source"))
    fail("--source applies to the amplifier format only");
  const std::string why = checkRecordingOptions(o);
  if (!why.empty()) fail(why);

  const std::string ext = recordingExtension(o.format);
  // A name typed with its extension loses it. The strict comparison leaves a name that is nothing
  // but the extension as it is, so stripping never yields an empty name; the check for a leading
  // '.' further down then refuses it.
  if (c.name.size() > ext.size() && c.name.compare(c.name.size() - ext.size(), ext.size(), ext) == 0)
    c.name.resize(c.name.size() - ext.size());
  if (c.name.empty()) c.name = defaultRecordingBase(o);
  for (char ch : c.name)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-' && ch != '.')
      fail("--name may hold only letters, digits, '_', '-' and '.'");
  if (c.name.front() == '.') fail("--name must not start with '.'");
  // Only a note: the recording is still written. It goes to the error stream and appears with
  // --quiet too.
  if (o.format == RecordingFormat::Triv && c.name.rfind("gUSBAmp", 0) != 0)
    std::cerr << "nimbrel-make-recordings: note: the batch preprocessor lists amplifier recordings only when "
                 "their name starts with \"gUSBAmp\"\n";
  return c;
}

// Prints what was written and the values the signals were made with, so that the results of an
// analysis can be compared with them.
void describe(const RecordingResult& r, const RecordingOptions& o) {
  const auto& t = r.truth;
  for (const auto& f : r.files) {
    std::cout << "wrote " << f.path << ": " << f.rowsWritten << " samples";
    if (f.rowsDropped) std::cout << " (" << f.rowsDropped << " dropped)";
    std::cout << ", " << formatShortest(o.durationSec) << " s at " << formatShortest(o.sampleFreq) << " Hz\n  columns:";
    // A column without a header is still listed, which keeps the printed order equal to the order
    // in the file.
    for (const auto& c : f.columns) std::cout << ' ' << (c.header.empty() ? "(padding)" : c.header);
    std::cout << "\n";
  }
  std::cout << "  workload " << (t.state == WorkloadState::Low ? "low" : "high") << ": alpha " << formatF(t.alphaFreq, 2)
            << " Hz " << formatF(t.alphaRms, 2) << " uV rms, theta " << formatF(t.thetaFreq, 2) << " Hz "
            << formatF(t.thetaRms, 2) << " uV rms (at the strongest site), 1/f background "
            << formatF(t.backgroundRms, 2) << " uV rms\n  heart rate " << formatF(t.heartRate, 1)
            << " bpm (RR modulation " << formatF(100 * t.lfModulation, 1) << "% at 0.1 Hz, "
            << formatF(100 * t.hfModulation, 1) << "% at 0.25 Hz), blinks every " << formatF(t.meanBlinkInterval, 1)
            << " s, EMG bursts every " << formatF(t.meanBurstInterval, 1) << " s, mains " << formatShortest(r.mainsFreq)
            << " Hz\n  eye signals in EEG (EEG += veog x VEOG + heog x HEOG):";
  // Each EEG channel shows its two factors as veog/heog; the other channel kinds have none to
  // show.
  for (const auto& c : r.channels)
    if (c.kind == SyntheticChannel::Kind::EEG)
      std::cout << ' ' << c.name << ' ' << formatF(c.veogLeak, 4) << '/' << formatF(c.heogLeak, 4);
  std::cout << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  nimbrel::ignoreClosedPipes();
  // Static, so it lasts as long as the process: a signal may set it at any moment, and the writer
  // reads it through opts.stop.
  static std::atomic<bool> stopRequested{false};
  nimbrel::setFlagOnStopSignals(stopRequested);
  Cli c = parse(argc, argv);
  // Set after parse(), which returns a new Cli. The handlers are installed before it, so a signal
  // during parsing is already recorded in the flag.
  c.opts.stop = &stopRequested;
  try {
    // Inside the try because unreadable settings are reported like a failed write, with status 1.
    const IniFile settings = loadRecordingSettings(c.ini);
    const RecordingResult r = writeRecording(c.opts, settings, c.folder, c.name);
    if (!c.quiet) describe(r, c.opts);
  } catch (const nimbrel::RecordingStopped& e) {
    // Its temporary files are gone; end as a stopped program does.
    std::cerr << "nimbrel-make-recordings: " << e.what() << "\n";
    std::cerr.flush();
    const int sig = nimbrel::flaggedStopSignal();
    // With the default action restored, the raised signal ends the process, and the calling shell
    // sees a program stopped by that signal, not an ordinary exit status. The return below matters
    // only if the signal does not end it.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "nimbrel-make-recordings: " << nimbrel::failureText(e) << "\n";
    return nimbrel::exitStatusAfterOutput(1, "nimbrel-make-recordings");
  }
  return nimbrel::exitStatusAfterOutput(0, "nimbrel-make-recordings");
}
