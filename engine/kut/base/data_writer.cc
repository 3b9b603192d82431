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
  if (s.size() > 0xFFFF || !CanWrite(2 + s.size())) return false;
  uint16_t size = static_cast<uint16_t>(s.size());
  WriteValue(size);
  return WriteBytes(s.data(), s.size());
}

size_t DataWriter::GetVarInt62Len(uint64_t v) {
  if (v < (uint64_t{1} << 6)) return 1;
  if (v < (uint64_t{1} << 14)) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  if (v < kVarInt62Limit) return 8;
  KUT_LOG(4) << "Attempted to encode a value, " << v << ", that is too big for VarInt62";
  return 0;
}

bool DataWriter::WriteVarInt62(uint64_t v) {
  if (v >= kVarInt62Limit) return false;
  size_t n = v < (uint64_t{1} << 6) ? 1 : v < (uint64_t{1} << 14) ? 2 : v < (uint64_t{1} << 30) ? 4 : 8;
  if (!CanWrite(n)) return false;
  auto* p = reinterpret_cast<uint8_t*>(buffer_ + length_);
  for (size_t i = n; i-- > 0;) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  static const uint8_t kLengthCode[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xC0};
  p[0] |= kLengthCode[n];
  length_ += n;
  return true;
}

}  // namespace kut
}  // namespace kelto
