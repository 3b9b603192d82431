#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto::utils::crypto {

// The crypto layer needs no start-up: always true.
bool IsCryptoReady();

namespace internal {

// Fills the buffer from the library's secure generator; false when it fails.
bool SecureRandom(uint8_t* buffer, size_t len);

}  // namespace internal
}  // namespace kelto::utils::crypto
