#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace kelto {
namespace commons {

// Fills `out` from the kernel's random call; where the kernel lacks it, from a keyed hash of a counter and the clocks,
// keyed by the random bytes the kernel gave the process at its start. Neither opens a descriptor, so it works in a
// process out of them, and it never fails.
void random_bytes(void* out, size_t size);
// A new random UUID as 32 upper-case hex digits without dashes.
std::string uuid();
// The application's documents directory.
std::string get_config_dir();
// The application's caches directory; also the default log directory.
std::string get_data_dir();
// "model/machine/system/version", at most 255 characters.
std::string device_id();
// "model/machine".
std::string device_info();
// "system/version".
std::string system_info();

namespace internal {

// Test seam: the kernel's random call (getrandom's shape), replaced by one that fails as a kernel without it would.
// Null puts the kernel's back. Any thread.
using RandomCall = ssize_t (*)(void* out, size_t size, unsigned int flags);
void SetRandomCallForTesting(RandomCall call);

}  // namespace internal

}  // namespace commons
}  // namespace kelto
