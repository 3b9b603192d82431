/*
 * Holds secret bytes under a single owner and overwrites them before release. Moves hand over the
 * bytes together with the random source that will wipe them, so that source must outlive the
 * buffer.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/kut/crypto/random.h"

namespace kelto {
namespace kut {

// Secret bytes, overwritten with random bytes from the given source before they are freed.
class SensitiveBuffer {
 public:
  SensitiveBuffer() = default;
  // The bytes start out uninitialized; the caller must fill them before reading.
  SensitiveBuffer(Random* random, size_t size)
      : random_(random), size_(size), data_(size ? new uint8_t[size] : nullptr) {}
  // The source is left with size 0 and no random pointer, so its destructor has nothing to wipe.
  SensitiveBuffer(SensitiveBuffer&& o) noexcept : random_(o.random_), size_(o.size_), data_(std::move(o.data_)) {
    o.random_ = nullptr;
    o.size_ = 0;
  }
  SensitiveBuffer& operator=(SensitiveBuffer&& o) noexcept {
    if (this != &o) {
      Wipe();
      random_ = o.random_;
      size_ = o.size_;
      data_ = std::move(o.data_);
      o.random_ = nullptr;
      o.size_ = 0;
    }
    return *this;
  }
  SensitiveBuffer(const SensitiveBuffer&) = delete;
  SensitiveBuffer& operator=(const SensitiveBuffer&) = delete;
  ~SensitiveBuffer() { Wipe(); }

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  // Leaves size_ unchanged, so a caller that keeps the object alive must set it afterwards, as
  // move assignment does.
  void Wipe() {
    if (random_ && size_ && data_) random_->RandBytes(data_.get(), size_);
    data_.reset();
  }

  Random* random_ = nullptr;
  size_t size_ = 0;
  std::unique_ptr<uint8_t[]> data_;
};

}  // namespace kut
}  // namespace kelto
