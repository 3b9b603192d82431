/*
 * Fills in, moves and prints the record of where and when a task was posted.
 */
#include "engine/utils/thread/location.h"

#include <cstring>

#include "engine/utils/thread/thread_control_block.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace utils {

// The thread name is looked up here, so a Location must be built on the posting thread.
Location::Location(const char* file, int line, const char* function)
    : function(function),
      file(file),
      thread(CurrentThreadName()),
      line(line),
      created(static_cast<int64_t>(commons::now_ms())) {}

Location::Location(Location&& other) noexcept { *this = std::move(other); }

Location& Location::operator=(Location&& other) noexcept {
  function = other.function;
  file = other.file;
  thread = std::move(other.thread);
  line = other.line;
  created = other.created;
  other.line = -1;
  other.created = -1;
  return *this;
}

std::string Location::toString() const {
  const char* path = file != nullptr ? file : "";
  std::string text;
  // The brackets, parentheses and spaces take 7 characters and a 64-bit line number at most 20, so
  // 28 avoids regrowth.
  text.reserve(thread.size() + strlen(path) + 28);
  text += '[';
  text += thread;
  text += "] ";
  text += path;
  text += " (";
  text += std::to_string(line);
  text += ") ";
  return text;
}

}  // namespace utils
}  // namespace kelto
