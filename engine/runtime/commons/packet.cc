/*
 * Encodes messages into length-prefixed frames and reads them back. The packer appends after two
 * bytes kept for the total, which pack() fills in last; the unpacker starts behind them. Failure
 * is never cleared on either side, so calls can be chained and failed() tested at the end. A
 * failed unpacker refuses further reads, but a packer still accepts later writes that fit.
 */
#include "engine/runtime/commons/packet.h"

namespace kelto {
namespace commons {

bool packer::reserve(size_t n) {
  size_t p = position_;
  if (p + n > kMaxFrameSize) {
    failed_ = true;
    return false;
  }
  size_t size = buffer_.size();
  // Grows fourfold, or to the exact need if that is more: at position 1000 of 1024, 100 bytes give
  // 4096 and 5000 bytes give 6000.
  if (size - p < n) buffer_.resize(4 * size - p < n ? p + n : 4 * size, 0);
  return true;
}

packer& packer::push_raw(const void* data, size_t length) {
  if (!reserve(length)) return *this;
  std::memcpy(buffer_.data() + position_, data, length);
  position_ = static_cast<uint16_t>(position_ + length);
  return *this;
}

bool packer::push_count(size_t count) {
  if (count > 0xFFFF) {
    failed_ = true;
    return false;
  }
  uint16_t value = static_cast<uint16_t>(count);
  size_t before = position_;
  push_raw(&value, sizeof(value));
  return position_ != before;
}

packer& packer::push(const char* data, size_t length) {
  // Room for prefix and text is checked together, so a refused string leaves no lone length
  // behind.
  if (length > 0xFFFF || !reserve(2 + length)) {
    failed_ = true;
    return *this;
  }
  push_count(length);
  if (length) push_raw(data, length);
  return *this;
}

packer& packer::pack() {
  saved_length_ = position_;
  std::memcpy(buffer_.data(), &saved_length_, sizeof(saved_length_));
  return *this;
}

std::string packer::body() const {
  return saved_length_ > 2 ? std::string(buffer_.data() + 2, saved_length_ - 2) : std::string();
}

unpacker::unpacker(const char* data, size_t length, bool copy)
    : data_(data), length_(static_cast<uint16_t>(length > kMaxFrameSize ? kMaxFrameSize : length)), owner_(copy) {
  if (copy) {
    char* owned = new char[length_ ? length_ : 1];
    if (length_) std::memcpy(owned, data, length_);
    data_ = owned;
  }
  // Position starts at 2, so a shorter frame would make the remaining length negative.
  if (!data || length_ < 2) failed_ = true;
}

unpacker::~unpacker() {
  if (owner_) delete[] data_;
}

bool unpacker::pop_raw(void* out, size_t n) {
  if (failed_ || n > static_cast<size_t>(length_ - position_)) {
    // `out` stays untouched, so pop() returns its initial zero.
    failed_ = true;
    return false;
  }
  std::memcpy(out, data_ + position_, n);
  position_ = static_cast<uint16_t>(position_ + n);
  return true;
}

std::string unpacker::pop_string() {
  uint16_t length = pop<uint16_t>();
  if (failed_ || length > length_ - position_) {
    failed_ = true;
    return std::string();
  }
  std::string value(data_ + position_, length);
  position_ = static_cast<uint16_t>(position_ + length);
  return value;
}

uint16_t unpacker::pop_count(size_t min_element_size) {
  uint16_t count = pop<uint16_t>();
  if (failed_) return 0;
  // A count of 1000 four-byte elements with 100 bytes left fails here, before a caller loops over
  // it.
  if (static_cast<size_t>(count) * min_element_size > static_cast<size_t>(length_ - position_)) {
    failed_ = true;
    return 0;
  }
  return count;
}

void packet::unmarshall(unpacker& u) { u >> server_type_ >> uri_; }

void packet::marshall(packer& p) const { p << server_type_ << uri_; }

void packet::pack(packer& p) const {
  // The virtual call writes a derived class's fields too; the length must be taken after them.
  marshall(p);
  p.pack();
}

}  // namespace commons
}  // namespace kelto
