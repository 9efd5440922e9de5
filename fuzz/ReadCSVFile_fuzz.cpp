// Feeds arbitrary text to the CSV recording reader and positions it to the end. The
// first byte picks settings (detection, agreement, interpolation, offsets); the rest is
// the file. A bad file may only make the reader invalid or end it.
#include <cstddef>
#include <cstdint>

#include "readerFuzzSupport.h"
#include "recordings/ReadCSVFile.h"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::Scratch scratch;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  auto dict = fuzzing::makeDict(*scratch.ini, flags);
  dict->set("lenArray", 4400LL + ((flags & 1) ? 0 : 3000));
  const std::string file = scratch.write("rec.csv", data + 1, size - 1);
  fuzzing::Owner owner;
  ReadCSVFile reader(owner, file, (flags & 16) ? "CHU" : "HEAD", dict, scratch.ini);
  fuzzing::drive(reader, owner, flags);
  return 0;
}
