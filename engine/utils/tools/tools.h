#pragma once

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kelto {

// Decimal text of a u32.
std::string utos(unsigned int value);

namespace base {

// Wall-clock milliseconds since the epoch (not monotonic).
int64_t TickInMilliSeconds();

// The arguments as an output stream prints them, concatenated.
template <typename... Args>
std::string CatString(const Args&... args) {
  std::ostringstream os;
  (os << ... << args);
  return os.str();
}

// The elements in decimal joined by the separator.
std::string MakeString(const std::vector<uint16_t>& values, const std::string& separator);

}  // namespace base

namespace commons {

// Wall-clock milliseconds since the epoch.
uint64_t now_ms();
// Steady-clock milliseconds.
uint64_t tick_ms();
// Wall-clock seconds since the epoch.
uint32_t now_seconds();
// Steady-clock seconds (tick_ms() / 1000).
uint32_t tick_seconds();

// Names the calling thread; the name is cut to 15 bytes.
void set_thread_name(const char* name);
int apply_global_thread_priority();
// The calling thread's last system error number.
int socket_error();
std::string socket_error_to_string(int error);

// Removes dashes and upper-cases; text that is not then 32 hex digits is replaced by one built from
// the clocks. Compacts the argument in place.
std::string uuid_normalize(std::string& text);

// The name alone for an empty directory, the directory for an empty name, otherwise both with one
// "/" between them unless the directory ends in "/" or "\".
std::string join_path(const std::string& directory, const std::string& name);

}  // namespace commons

namespace utils {

uint64_t get_thread_cycles();
// CPU time (user plus system) of the calling thread in ms; 0 when the query fails.
uint64_t get_thread_running_time();
// Resident memory of the process in bytes; 0 when the query fails.
uint64_t get_process_memory();
int32_t get_platform_type();
int32_t get_cpu_arch_type();

// Process-wide optional system facts, filled by the platform bridge.
struct SystemStatus {
  std::optional<int32_t> status;
  std::optional<bool> flag;
  std::optional<int32_t> cpu_max_mhz;

  static SystemStatus* GetCurrent();
};

}  // namespace utils
}  // namespace kelto
