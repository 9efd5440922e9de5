#pragma once
// A scratch folder for targets that hand their input to a file reader: memory-backed
// where possible (NIMBREL_FUZZ_SCRATCH, else /dev/shm), since rewriting a disk file per
// input is slow. Removed at exit.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace nimbrel::fuzzing {

inline std::string makeScratchFolder(const char* tag) {
  const char* scratch = std::getenv("NIMBREL_FUZZ_SCRATCH");
  std::string tmpl = scratch && *scratch ? scratch : std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  tmpl += std::string("/nimbrel_fuzz_") + tag + "_XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl + "/";
}

inline void writeBytes(const std::string& path, const void* data, std::size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace nimbrel::fuzzing
