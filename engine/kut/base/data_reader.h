#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "engine/utils/tools/string_piece.h"

namespace kelto {
namespace kut {

// Cursor over bytes it does not own. Fixed-width integers are little-endian, VarInt62 big-endian. On a shortage every
// reader except ReadVarInt62 moves to the end (so later reads fail too) and returns false.
class DataReader {
 public:
  DataReader(const char* data, size_t len) : data_(data), len_(len) {}
  DataReader(const uint8_t* data, size_t len) : data_(reinterpret_cast<const char*>(data)), len_(len) {}
  explicit DataReader(strings::StringPiece s) : data_(s.data()), len_(s.size()) {}

  template <typename T>
  bool ReadValue(T* out) {
    static_assert(std::is_trivially_copyable<T>::value, "fixed-width value");
    return ReadBytes(out, sizeof(T));
  }
  bool ReadBytes(void* dst, size_t n);
  // Views the next n bytes without copying; fails for a null view.
  bool ReadString(strings::StringPiece* out, size_t n);
  // u16 length, then that many bytes.
  bool ReadStringWithSize(std::string* out);
  bool Seek(size_t n);
  // Leaves the position unchanged on failure.
  bool ReadVarInt62(uint64_t* out) {
    if (pos_ >= len_) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(data_ + pos_);
    size_t n = size_t{1} << (p[0] >> 6);
    if (!CanRead(n)) return false;
    uint64_t v = p[0] & 0x3F;
    for (size_t i = 1; i < n; ++i) v = (v << 8) | p[i];
    *out = v;
    pos_ += n;
    return true;
  }

  size_t BytesRemaining() const { return len_ - pos_; }
  bool IsDoneReading() const { return pos_ == len_; }
  size_t position() const { return pos_; }
  const char* data() const { return data_; }
  size_t length() const { return len_; }
  const char* PeekRemaining() const { return data_ + pos_; }

 private:
  bool CanRead(size_t n) const { return n <= len_ - pos_; }
  void OnFailure() { pos_ = len_; }

  const char* data_;
  uint64_t len_;
  uint64_t pos_ = 0;
};

}  // namespace kut
}  // namespace kelto
