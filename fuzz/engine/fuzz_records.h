#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto::fuzzing {

// One record of a fuzz input: a control byte, a little-endian u16 length, then that many bytes (fewer at the end).
struct Record {
  uint8_t control = 0;
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
};

// Takes the next record off the input; false once fewer than its three header bytes are left.
inline bool NextRecord(const uint8_t*& data, size_t& size, Record* record) {
  if (size < 3) return false;
  record->control = data[0];
  uint32_t length = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8;
  data += 3;
  size -= 3;
  if (length > size) length = static_cast<uint32_t>(size);
  record->bytes = data;
  record->length = length;
  data += length;
  size -= length;
  return true;
}

}  // namespace kelto::fuzzing
