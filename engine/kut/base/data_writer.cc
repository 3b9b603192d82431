/*
 * Appends raw or length-prefixed bytes at the shared write position, and sizes VarInt62 values
 * without writing them.
 */
#include "engine/kut/base/data_writer.h"

#include "engine/kut/base/kut_logging.h"

namespace kelto {
namespace kut {

bool DataWriter::WriteBytes(const void* src, size_t n) {
  if (!CanWrite(n)) return false;
  if (n) std::memcpy(buffer_ + length_, src, n);
  length_ += n;
  return true;
}

bool DataWriter::WriteStringWithSize(strings::StringPiece s) {
  // Room for length and bytes is checked together, so a failure never leaves a length without its
  // bytes.
  if (s.size() > 0xFFFF || !CanWrite(2 + s.size())) return false;
  uint16_t size = static_cast<uint16_t>(s.size());
  WriteValue(size);
  return WriteBytes(s.data(), s.size());
}

size_t DataWriter::GetVarInt62Len(uint64_t v) {
  // 63 takes one byte, 64 takes two, 16384 takes four.
  if (v < (uint64_t{1} << 6)) return 1;
  if (v < (uint64_t{1} << 14)) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  if (v < kVarInt62Limit) return 8;
  KUT_LOG(4) << "Attempted to encode a value, " << v << ", that is too big for VarInt62";
  return 0;
}

}  // namespace kut
}  // namespace kelto
