/*
 * Writes one API log line when the object is built and keeps the thread's nesting depth raised
 * until it is destroyed. Both constructors build the name and hand their arguments to Write, which
 * takes the next process-wide call number. As indent_ is per thread, an object must be destroyed
 * on the thread that built it.
 */
#include "engine/utils/log/api_logger.h"

#include <cstdio>

#include "engine/utils/log/log_service.h"

namespace kelto {
namespace utils {

std::atomic<uint64_t> ApiLogger::log_id_{0};
thread_local int ApiLogger::indent_ = 0;

ApiLogger::ApiLogger(const char* function, const void* self, const char* format, ...)
    : name_(commons::regular_name(function ? function : "")) {
  va_list args;
  va_start(args, format);
  Write(self, format, args);
  va_end(args);
}

ApiLogger::ApiLogger(const char* function, const char* sub_name, const void* self, const char* format, ...)
    : name_(commons::regular_name(function ? function : "") + "->" + (sub_name ? sub_name : "")) {
  va_list args;
  va_start(args, format);
  Write(self, format, args);
  va_end(args);
}

ApiLogger::~ApiLogger() { --indent_; }

void ApiLogger::Write(const void* self, const char* format, va_list args) {
  id_ = log_id_.fetch_add(1);
  std::string arguments;
  bool has_arguments = false;
  if (format) {
    va_list measure;
    // The measuring pass uses up its argument list, so it gets a copy and args stays fresh for the
    // second pass.
    va_copy(measure, args);
    int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n >= 1) {
      arguments.assign(static_cast<size_t>(n) + 1, '\0');
      std::vsnprintf(&arguments[0], arguments.size(), format, args);
      arguments.resize(static_cast<size_t>(n));
      has_arguments = true;
    }
  }
  std::string indent(static_cast<size_t>(indent_ * 2), ' ');
  commons::log(commons::kLogApi, "(%.8llu):%s %s(this:%p, %s)", static_cast<unsigned long long>(id_),
               indent.c_str(), name_.c_str(), self, has_arguments ? arguments.c_str() : "void");
  // Raised only after the line is written, so calls made inside this one are indented two spaces
  // more than it.
  ++indent_;
}

std::shared_ptr<NativeEventListener> createNativeEventListener() { return nullptr; }

}  // namespace utils
}  // namespace kelto
