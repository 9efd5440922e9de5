// Feeds arbitrary bytes to the amplifier recording reader and positions it to the end.
// The first byte picks settings; the rest is the file.
#include <cstddef>
#include <cstdint>

#include "readerFuzzSupport.h"
#include "recordings/ReadTRIVFile.h"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::Scratch scratch;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  auto dict = fuzzing::makeDict(*scratch.ini, flags);
  dict->set("lenArray", 6200LL);  // ten seconds at 512 Hz + a window and margins
  const std::string file = scratch.write("gUSBfuzz.bin", data + 1, size - 1);
  fuzzing::Owner owner;
  ReadTRIVFile reader(owner, file, "HEAD", dict, scratch.ini);
  fuzzing::drive(reader, owner, flags);
  return 0;
}
