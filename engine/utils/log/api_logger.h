#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

namespace kelto {
namespace utils {

// One line per public engine call, written to the API log with a running call number and the
// thread's nesting depth; the nesting deepens for the lifetime of the object.
class ApiLogger {
 public:
  // `function` is the compiler's full signature; the line shows it shortened to class and method.
  ApiLogger(const char* function, const void* self, const char* format, ...);
  // The name is extended by "->" and the sub-name.
  ApiLogger(const char* function, const char* sub_name, const void* self, const char* format, ...);
  ~ApiLogger();
  ApiLogger(const ApiLogger&) = delete;
  ApiLogger& operator=(const ApiLogger&) = delete;

  uint64_t id() const { return id_; }
  const std::string& name() const { return name_; }

 private:
  void Write(const void* self, const char* format, va_list args);

  std::string name_;
  uint64_t id_ = 0;

  static std::atomic<uint64_t> log_id_;
  static thread_local int indent_;
};

class NativeEventListener {
 public:
  virtual ~NativeEventListener() = default;
};

// Empty: this platform has no native event listener.
std::shared_ptr<NativeEventListener> createNativeEventListener();

}  // namespace utils
}  // namespace kelto
