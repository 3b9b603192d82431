#pragma once

#include <cstddef>
#include <string>

namespace kelto {
namespace commons {

// Fills `out` from the kernel's random source. It opens no descriptor, so it works in a process out of them.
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

}  // namespace commons
}  // namespace kelto
