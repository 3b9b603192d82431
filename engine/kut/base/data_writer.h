#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/utils/tools/string_piece.h"

namespace kelto {
namespace kut {

// Cursor over a caller-owned buffer. Every write fails (and writes nothing) for a null buffer or when it would pass
// the capacity. Fixed-width values go out little-endian, VarInt62 big-endian.
class DataWriter {
 public:
  static constexpr uint64_t kVarInt62Limit = uint64_t{1} << 62;

  DataWriter(size_t capacity, char* buffer) : buffer_(buffer), capacity_(capacity) {}
  DataWriter(size_t capacity, uint8_t* buffer) : buffer_(reinterpret_cast<char*>(buffer)), capacity_(capacity) {}

  // Host order is little-endian on every supported target; the packed header words rely on it too.
  template <typename T>
  bool WriteValue(const T& value) {
    static_assert(std::is_trivially_copyable<T>::value, "fixed-width value");
    return WriteBytes(&value, sizeof(T));
  }
  bool WriteBytes(const void* src, size_t n);
  // Bytes without a length; an empty view succeeds.
  bool WriteString(strings::StringPiece s) { return WriteBytes(s.data(), s.size()); }
  // u16 length then the bytes; the view must be shorter than 65536.
  bool WriteStringWithSize(strings::StringPiece s);
  bool WriteVarInt62(uint64_t v) {
    if (v >= kVarInt62Limit) return false;
    size_t n = v < (uint64_t{1} << 6) ? 1 : v < (uint64_t{1} << 14) ? 2 : v < (uint64_t{1} << 30) ? 4 : 8;
    if (!CanWrite(n)) return false;
    // The length code (00, 01, 10, 11 for 1, 2, 4, 8 bytes) goes in the top two bits of the n-byte field.
    uint64_t code = n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3;
    uint64_t big_endian = __builtin_bswap64(v | (code << (8 * n - 2)));
    std::memcpy(buffer_ + length_, reinterpret_cast<const char*>(&big_endian) + 8 - n, n);
    length_ += n;
    return true;
  }
  // 1, 2, 4 or 8; 0 (and a log line) for 2^62 and above.
  static size_t GetVarInt62Len(uint64_t v);

  char* data() const { return buffer_; }
  size_t length() const { return length_; }
  size_t capacity() const { return capacity_; }
  size_t remaining() const { return capacity_ - length_; }

 private:
  bool CanWrite(size_t n) const { return buffer_ != nullptr && n <= capacity_ - length_; }

  char* buffer_;
  uint64_t capacity_;
  uint64_t length_ = 0;
};

}  // namespace kut
}  // namespace kelto
