#pragma once

#include <cstdint>
#include <string>

namespace kelto {
namespace utils {

// Where a task was posted from: function, file, line, the posting thread's name and the posting time.
struct Location {
  // An empty slot (no file, no thread, line 0), for places that keep Locations by value.
  Location() : function(nullptr), file(nullptr), line(0), created(0) {}
  Location(const char* file, int line, const char* function);
  Location(const Location& other) = default;
  Location& operator=(const Location& other) = default;
  // A moved-from Location has line and created set to -1.
  Location(Location&& other) noexcept;
  Location& operator=(Location&& other) noexcept;

  // "[thread] file (line) ".
  std::string toString() const;

  const char* function;
  const char* file;
  std::string thread;
  int64_t line;
  int64_t created;
};

}  // namespace utils
}  // namespace kelto

#define KL_FROM_HERE ::kelto::utils::Location(__FILE__, __LINE__, __func__)
