// Feeds arbitrary bytes to the binary array reader: it either returns a matrix whose
// shape accounts for every byte, or raises; it never crashes or over-allocates.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "config/sharedFiles.h"

namespace {

std::string g_dir;
std::string g_file;

void removeScratch() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Memory-backed when possible: rewriting one disk file per input is slow on ext4.
  const char* scratch = std::getenv("NIMBREL_FUZZ_SCRATCH");
  std::string tmpl = scratch && *scratch ? scratch : std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  tmpl += "/nimbrel_fuzz_bin_XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  g_dir = tmpl;
  g_file = g_dir + "/in.bin";
  std::atexit(removeScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const Eigen::MatrixXd a = nimbrel::readBinArray(g_file);
    if (8 + 8 * static_cast<std::size_t>(a.size()) != size) std::abort();
    // A good file survives a round trip byte for byte.
    nimbrel::writeBinArray(g_dir + "/out.bin", a);
    std::ifstream back(g_dir + "/out.bin", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
    if (bytes.size() != size || bytes.compare(0, size, reinterpret_cast<const char*>(data), size) != 0) std::abort();
  } catch (const std::runtime_error&) {
    // refused: the expected outcome for a bad file
  }
  return 0;
}
