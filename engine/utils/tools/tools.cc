/*
 * Gives the engine its small shared helpers: number and path text, time, thread naming, error
 * text, identifier clean-up and a few facts about the running process. All time readings come from
 * the one clock() object, and the seconds forms divide the millisecond forms, so both round down
 * together. Failed resource queries answer 0 instead of reporting an error, so a caller can't tell
 * a failure from a true zero.
 */
#include "engine/utils/tools/tools.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "engine/utils/tools/clock.h"

namespace kelto {

std::string utos(unsigned int value) { return std::to_string(value); }

namespace base {

int64_t TickInMilliSeconds() { return static_cast<int64_t>(commons::now_ms()); }

std::string MakeString(const std::vector<uint16_t>& values, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += separator;
    out += std::to_string(values[i]);
  }
  return out;
}

}  // namespace base

namespace commons {

uint64_t now_ms() { return clock().wall_ms(); }
uint64_t tick_ms() { return clock().steady_ms(); }
uint32_t now_seconds() { return static_cast<uint32_t>(now_ms() / 1000); }
uint32_t tick_seconds() { return static_cast<uint32_t>(tick_ms() / 1000); }

// Linux refuses a thread name longer than 15 bytes outright, so it is cut first. The zeroed array
// and the copy limit of 15 keep the terminator in place.
void set_thread_name(const char* name) {
  if (!name) return;
  char cut[16] = {};
  std::strncpy(cut, name, sizeof(cut) - 1);
  pthread_setname_np(pthread_self(), cut);
}

int apply_global_thread_priority() { return 0; }

int socket_error() { return errno; }

std::string socket_error_to_string(int error) { return std::strerror(error); }

// Compaction can run during the scan because kept never passes the read position. The argument
// keeps its length and old tail: "a-b" becomes "abb" with kept 2, so only the returned string is
// the result.
std::string uuid_normalize(std::string& text) {
  size_t kept = 0;
  for (char c : text) {
    if (c != '-') text[kept++] = c;
  }
  std::string result;
  result.reserve(kept);
  for (size_t i = 0; i < kept; ++i) {
    char c = text[i];
    result += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  bool hex = result.size() == 32;
  for (char c : result) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) hex = false;
  }
  if (hex) return result;
  // Decimal digits joined by "F" are valid hex, so the replacement also passes the check above;
  // the resize cuts or pads it to exactly 32.
  std::string built = std::to_string(tick_ms()) + "F" + std::to_string(now_ms()) + "F" +
                      std::to_string(reinterpret_cast<uintptr_t>(&result));
  built.resize(32, 'F');
  return built;
}

std::string join_path(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (name.empty()) return directory;
  char last = directory.back();
  if (last == '/' || last == '\\') return directory + name;
  return directory + "/" + name;
}

}  // namespace commons

namespace utils {

uint64_t get_thread_cycles() { return 0; }

uint64_t get_thread_running_time() {
  struct rusage usage {};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  int32_t ms = static_cast<int32_t>((usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                                    usage.ru_utime.tv_usec / 1000 + usage.ru_stime.tv_usec / 1000);
  return static_cast<uint64_t>(static_cast<int64_t>(ms));
}

uint64_t get_process_memory() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  // Both fields count pages, and size is read only to reach resident: 2560 pages of 4096 bytes
  // give 10485760.
  if (!(statm >> size >> resident)) return 0;
  long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? resident * static_cast<uint64_t>(page) : 0;
}

int32_t get_platform_type() { return 2; }
int32_t get_cpu_arch_type() { return 6; }

SystemStatus* SystemStatus::GetCurrent() {
  static SystemStatus status;
  return &status;
}

}  // namespace utils
}  // namespace kelto
