/*
 * Reads that copy, view or skip the next bytes, each checking its whole amount before it advances
 * the shared position.
 */
#include "engine/kut/base/data_reader.h"

namespace kelto {
namespace kut {

bool DataReader::ReadBytes(void* dst, size_t n) {
  if (!CanRead(n)) {
    OnFailure();
    return false;
  }
  // memcpy must not be given null pointers even for zero bytes.
  if (n) std::memcpy(dst, data_ + pos_, n);
  pos_ += n;
  return true;
}

bool DataReader::ReadString(strings::StringPiece* out, size_t n) {
  if (out == nullptr || !CanRead(n)) {
    OnFailure();
    return false;
  }
  *out = strings::StringPiece(data_ + pos_, n);
  pos_ += n;
  return true;
}

bool DataReader::ReadStringWithSize(std::string* out) {
  uint16_t size = 0;
  if (!ReadValue(&size)) return false;
  // Fails with the two length bytes already consumed and the output string untouched.
  if (!CanRead(size)) {
    OnFailure();
    return false;
  }
  out->assign(data_ + pos_, size);
  pos_ += size;
  return true;
}

bool DataReader::Seek(size_t n) {
  if (!CanRead(n)) {
    OnFailure();
    return false;
  }
  pos_ += n;
  return true;
}

}  // namespace kut
}  // namespace kelto
