// Byte-for-byte regression of the whole preprocessing road: generated recordings (two
// rates, dropped samples, every format) go through the handler with the shipped
// settings and their epoch vector files are compared with checksums of files made
// before the speed work on the readers, filters, spectra and writer. Any change to a
// single bit of the output shows here.
//
// The checksums are FNV-1a 64 of the published file, with its size, recorded by the
// code at commit ad06b8f (before the speed work) from exactly these recordings and the
// shipped settings; a deliberate change of the output or of the shipped settings
// records them again (the failing test prints the values of its build).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "RecordingWriter.h"
#include "handlerTestSupport.h"
#include "preprocessing/FilterClass.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace handlertest;

std::pair<std::uint64_t, std::uint64_t> fnv1a64(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::uint64_t h = 14695981039346656037ULL;
  std::uint64_t size = 0;
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof buf);
    const auto n = in.gcount();
    for (std::streamsize i = 0; i < n; ++i) {
      h ^= static_cast<unsigned char>(buf[i]);
      h *= 1099511628211ULL;
    }
    size += static_cast<std::uint64_t>(n);
  }
  return {h, size};
}

struct Case {
  const char* name;
  RecordingFormat format;
  double rate;
  double dropRate;
  bool split;
  WorkloadState state;
  std::uint64_t seed;
  std::uint64_t hash;
  std::uint64_t size;
};

// One-minute recordings: about a dozen 4 s epochs each after the filter margins.
const Case kCases[] = {
    {"exported CSV 256 Hz", RecordingFormat::Relvanter, 256, 0.0, false, WorkloadState::Low, 1, 0x8a3fc4d495651670ULL, 815387},
    {"exported CSV 512 Hz with drops", RecordingFormat::Relvanter, 512, 0.02, false, WorkloadState::High, 2, 0x1b8fc152dd2f3723ULL, 815387},
    {"exported CSV 250 Hz with drops", RecordingFormat::Relvanter, 250, 0.05, false, WorkloadState::Low, 3, 0xdb8a79f6a810534bULL, 815387},
    {"older CSV 256 Hz with drops", RecordingFormat::OldCSV, 256, 0.02, false, WorkloadState::High, 4, 0x4d6de3ad2d37a633ULL, 980472},
    {"amplifier 256 Hz", RecordingFormat::Triv, 256, 0.0, false, WorkloadState::Low, 5, 0xf1df032a7e92d060ULL, 814889},
    {"node files 256 Hz with drops", RecordingFormat::Relvanter, 256, 0.02, true, WorkloadState::High, 6, 0xfceace2604552db2ULL, 815396},
};

TEST(ByteIdentical, EpochVectorFilesMatchTheStoredChecksums) {
  ProgramFolder pf;
  auto dict = pf.dictionary();
  const IniFile settings = loadRecordingSettings();
  std::string report;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingOptions o;
    o.format = c.format;
    o.durationSec = 60.0;
    o.sampleFreq = c.rate;
    o.dropRate = c.dropRate;
    o.splitNodes = c.split;
    o.state = c.state;
    o.seed = c.seed;
    const std::string base = (c.format == RecordingFormat::Triv ? "gUSBAmp_case" : "case") + std::to_string(c.seed);
    writeRecording(o, settings, pf.dir() + "rec", base);
    std::string path = pf.dir() + "rec/" + base + recordingExtension(c.format);
    if (c.split) path = pf.tmp.write("rec/" + base + ".relvant", "converted already");
    const std::string zevDir = pf.dir() + "rec/preprocessedData/";
    const std::string out = zevDir + "zev_" + base + ".bin";
    dict->set("ppFilename", path);
    dict->set("newFilename", "zev_" + base + ".bin");
    dict->set("zevDir", zevDir);

    // Through each kernel of the filter chains: the wide one where it runs, the portable one.
    for (const bool wide : {true, false}) {
      if (Filtering::useWideChainKernel(wide) != wide) continue;
      SCOPED_TRACE(wide ? "wide filter kernel" : "portable filter kernel");
      fs::remove(out);
      CollectingOwner owner;
      {
        PreprocessorHandler h(owner, dict);
        h.start();
        ASSERT_TRUE(owner.waitForResult());
        h.join();
      }
      ASSERT_TRUE(owner.crashes.empty()) << owner.crashes[0] << ": " << owner.crashWhat[0];
      const bool* ok = std::get_if<bool>(&owner.results[0]);
      ASSERT_TRUE(ok && *ok);
      const auto [hash, size] = fnv1a64(out);
      EXPECT_EQ(size, c.size);
      EXPECT_EQ(hash, c.hash);
      char line[160];
      std::snprintf(line, sizeof line, "    %s (%s): 0x%016llxULL, %llu\n", c.name, wide ? "wide" : "portable",
                    static_cast<unsigned long long>(hash), static_cast<unsigned long long>(size));
      report += line;
    }
    Filtering::useWideChainKernel(true);
  }
  if (HasFailure()) std::cout << "checksums of this build:\n" << report;
}

}  // namespace
}  // namespace nimbrel
