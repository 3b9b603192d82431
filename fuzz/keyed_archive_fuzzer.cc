// Reads arbitrary bytes as a stored keyed archive and writes back what it read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/keyed_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::optional<plat::KeyedArchive> archive = plat::KeyedArchive::fromData(bytes);
  // What reads is exactly one archive, so writing it again gives the same bytes.
  if (archive && archive->data() != bytes) abort();
  return 0;
}
