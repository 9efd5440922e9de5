// Smoke checks of the synthetic-recording generator: each format has the structure its
// reader expects, drops show as counter and time gaps, output repeats for a seed, and
// the workload state moves alpha and theta power the intended way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "RecordingWriter.h"
#include "config/numtext.h"

namespace nimbrel {
namespace {

const IniFile& settings() {
  static const IniFile ini = loadRecordingSettings();
  return ini;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto p = line.find(',', start);
    out.push_back(line.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

RecordingOptions shortRecording(RecordingFormat f) {
  RecordingOptions o;
  o.format = f;
  o.durationSec = 20.0;
  o.seed = 7;
  o.dropRate = f == RecordingFormat::Triv ? 0.0 : 0.02;
  return o;
}

TEST(SyntheticRecording, RepeatsForASeedAndChangesWithIt) {
  for (auto f : {RecordingFormat::OldCSV, RecordingFormat::Relvanter, RecordingFormat::Triv}) {
    RecordingOptions o = shortRecording(f);
    const std::string a = formatRecording(o, settings());
    EXPECT_EQ(a, formatRecording(o, settings()));
    o.seed = 8;
    EXPECT_NE(a, formatRecording(o, settings()));
  }
}

// Times and counters of the CSV formats: every gap in the counter is a gap of the same
// size in the time, and the gaps add up to the dropped samples.
TEST(SyntheticRecording, CsvDropsAreCounterAndTimeGaps) {
  struct Case {
    RecordingFormat format;
    size_t headerLine;
    std::string counterName;
    double timeScale;  // file time unit per second
  };
  for (const Case& c : {Case{RecordingFormat::Relvanter, 5, "adc_sequence", 1.0},
                        Case{RecordingFormat::OldCSV, 4, "ADCcntr", 1000.0}}) {
    const RecordingOptions o = shortRecording(c.format);
    const auto ls = lines(formatRecording(o, settings()));
    ASSERT_GT(ls.size(), c.headerLine + 1);
    if (c.format == RecordingFormat::OldCSV) {
      EXPECT_EQ(ls[0], "Zorvat 12 channel data format");
    }
    const std::string& rateLine = ls[c.format == RecordingFormat::OldCSV ? 2 : 0];
    EXPECT_EQ(rateLine.rfind("#sample_frequency=", 0), 0u) << rateLine;
    const auto header = fields(ls[c.headerLine]);
    size_t counterCol = 0;
    for (size_t k = 0; k < header.size(); ++k)
      if (header[k] == c.counterName || header[k] == " " + c.counterName) counterCol = k;
    ASSERT_NE(counterCol, 0u);
    long long prevSample = -1, dropped = 0, rows = 0;
    for (size_t i = c.headerLine + 1; i < ls.size(); ++i) {
      const auto f = fields(ls[i]);
      ASSERT_EQ(f.size(), header.size()) << "line " << i;
      const double t = *parseDouble(f[0]) / c.timeScale;
      const long long sample = std::llround(t * o.sampleFreq);
      EXPECT_EQ(*parseInt(f[counterCol]), sample % 256) << "line " << i;
      if (prevSample < 0) {
        EXPECT_EQ(sample, 0);
      } else {
        dropped += sample - prevSample - 1;
      }
      prevSample = sample;
      ++rows;
    }
    const long long total = std::llround(o.durationSec * o.sampleFreq);
    EXPECT_EQ(rows + dropped, prevSample + 1);
    EXPECT_GT(dropped, total / 200) << "about 2% should be missing";
    EXPECT_LT(dropped, total / 20);
  }
}

// The amplifier record is as wide as the reader's ring: time, the mapped channels, two
// derived EOG columns, two flags and a spare one.
TEST(SyntheticRecording, AmplifierRecordsFollowTheDataSourceLayout) {
  struct Case {
    std::string source;
    long long width;
  };
  for (const Case& c : {Case{"triv", 1 + 12 + 2 + 3}, Case{"Relvanter", 1 + 9 + 2 + 3}}) {
    RecordingOptions o = shortRecording(RecordingFormat::Triv);
    o.dataSource = c.source;
    const std::string b = formatRecording(o, settings());
    auto be32 = [&](size_t at) {
      std::uint32_t u = 0;
      for (int k = 0; k < 4; ++k) u = (u << 8) | static_cast<unsigned char>(b[at + k]);
      return static_cast<std::int32_t>(u);
    };
    ASSERT_EQ(be32(0), -999);
    ASSERT_EQ(be32(4), 26);
    EXPECT_EQ(b.substr(8, 26), "TRIV_KEL_DATA_FILE ver 3.0");
    size_t at = 34;
    const std::int32_t rateLen = be32(at);
    EXPECT_EQ(b.substr(at + 4, static_cast<size_t>(rateLen)), "SamplingRate 256 Hz");
    at += 4 + static_cast<size_t>(rateLen);
    at += 4 + static_cast<size_t>(be32(at));
    const long long samples = std::llround(o.durationSec * o.sampleFreq);
    EXPECT_EQ(static_cast<long long>(b.size() - at), samples * c.width * 8) << c.source;
    // Second record: its time is 1 / rate.
    std::uint64_t u = 0;
    for (int k = 0; k < 8; ++k) u = (u << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(c.width) * 8 + k]);
    double t;
    std::memcpy(&t, &u, 8);
    EXPECT_EQ(t, 1.0 / 256.0);
  }
}

double bandPower(const std::vector<double>& x, double fs, double lo, double hi) {
  // Mean periodogram of 1 s segments (plain DFT at whole-hertz bins).
  const size_t n = static_cast<size_t>(fs);
  double p = 0.0;
  for (size_t s = 0; s + n <= x.size(); s += n)
    for (double f = lo; f <= hi; f += 1.0) {
      double re = 0.0, im = 0.0;
      for (size_t k = 0; k < n; ++k) {
        const double w = 2.0 * 3.14159265358979323846 * f * static_cast<double>(k) / fs;
        re += x[s + k] * std::cos(w);
        im += x[s + k] * std::sin(w);
      }
      p += re * re + im * im;
    }
  return p;
}

// Measured as the program does, after regressing the eye signals out with the
// generator's own leak coefficients.
TEST(SyntheticRecording, WorkloadMovesAlphaAndTheta) {
  auto power = [](WorkloadState st, const std::string& ch, double lo, double hi) {
    SyntheticSignals s({ch, "EOG_VEOG", "EOG_HEOG"}, st, 128.0, 50.0, 3);
    const auto& c = s.channels().front();
    std::vector<double> x(128 * 60);
    double v[3];
    for (auto& e : x) {
      s.nextSample(v);
      e = v[0] - c.veogLeak * v[1] - c.heogLeak * v[2];
    }
    return bandPower(x, 128.0, lo, hi);
  };
  EXPECT_GT(power(WorkloadState::Low, "EEG_Oz", 8, 12), 1.5 * power(WorkloadState::High, "EEG_Oz", 8, 12));
  EXPECT_GT(power(WorkloadState::High, "EEG_Fz", 4, 7), 1.5 * power(WorkloadState::Low, "EEG_Fz", 4, 7));
}

}  // namespace
}  // namespace nimbrel
