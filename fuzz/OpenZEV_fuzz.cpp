// Feeds arbitrary bytes to the epoch vector file reader, whole and in pieces, and to the
// head test. A bad file may only be reported through the reader's error; it must never
// crash, throw, allocate beyond the file or loop without reducing remainingRows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "config/iniParser.h"
#include "config/sharedFiles.h"
#include "recordings/OpenZEV.h"

using namespace nimbrel;

namespace {

std::string g_dir;
std::string g_file;
std::shared_ptr<const iniParser> g_ini;

void removeScratch() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

std::shared_ptr<ParamDict> makeDict() {
  auto d = std::make_shared<ParamDict>();
  d->set("zevVersion", 1.0);
  d->set("saveTextEpochVector", 0LL);
  d->set("EMG_FreqRanges", std::vector<std::string>{"20-40", "40-60"});
  d->set("EMG_usesEEGchs", 1LL);
  auto skip = std::make_shared<Record>();
  skip->fields["HEAD"] = 2LL;
  skip->fields["CHU"] = 3LL;
  d->set("nEpochsToSkip", RecordPtr(skip));
  return d;
}

void drain(OpenZEV& r, bool readAll) {
  for (;;) {
    const long long before = r.remainingRows();
    auto [times, rows] = r.readVectors(readAll);
    if (static_cast<long long>(times.size()) != rows.rows()) std::abort();
    if (rows.cols() != r.nColumns()) std::abort();
    if (before == 0) {
      if (rows.rows() != 0) std::abort();
      return;
    }
    if (r.remainingRows() >= before) std::abort();  // would loop for ever
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Memory-backed when possible: rewriting one disk file per input is slow on ext4.
  const char* scratch = std::getenv("NIMBREL_FUZZ_SCRATCH");
  std::string tmpl = scratch && *scratch ? scratch : std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  tmpl += "/nimbrel_fuzz_zev_XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  g_dir = tmpl;
  g_file = g_dir + "/in.zev";
  std::ofstream(g_dir + "/Nimbrel_defaults.ini")
      << "[epochVectors]\ncolumnsPerEEGFeature = 2\nlenEOG = 3\nlenECG = 2\nlenFlags = 2\n"
         "HEADvarThreshold = 400.0\nCHUvarThreshold = 1000.0\n";
  g_ini = std::make_shared<const iniParser>(g_dir + "/Nimbrel.ini", g_dir + "/");
  std::atexit(removeScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto dct = makeDict();
  {
    // Small pieces exercise the piece arithmetic and the skip marks across pieces.
    OpenZEV r(g_file, dct, "r", false, g_ini, 100);
    drain(r, false);
    if (r.sMontage()) r.calcEV_Props();
    r.close();
  }
  {
    OpenZEV r(g_file, dct, "r", false, g_ini);
    drain(r, true);
  }
  {
    OpenZEV r(g_file, dct, "r", true, g_ini);
    if (r.remainingRows() != 0) std::abort();
  }
  checkZEVfile(g_file, 1.0);
  return 0;
}
