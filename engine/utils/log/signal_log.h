#pragma once

// Log lines written from a signal handler. The log's own writers lock, allocate and queue, so a crashing thread
// writes its lines straight into the main log file with one writev(2) each, formatted like the file's other lines,
// from buffers on its stack. The log service publishes the file's path and mask whenever they change.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/utils/log/log_filters.h"

namespace kelto {
namespace commons {

// Text built without allocation: appends are cut at the capacity. Every member is async-signal-safe.
template <size_t kCapacity>
class SignalText {
 public:
  SignalText& Append(const char* text) {
    while (text != nullptr && *text != '\0') Put(*text++);
    return *this;
  }
  SignalText& Append(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) Put(text[i]);
    return *this;
  }
  SignalText& AppendDecimal(uint64_t value) {
    char digits[20];
    size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count != 0) Put(digits[--count]);
    return *this;
  }
  SignalText& AppendSigned(int64_t value) {
    if (value < 0) {
      Put('-');
      return AppendDecimal(0 - static_cast<uint64_t>(value));
    }
    return AppendDecimal(static_cast<uint64_t>(value));
  }
  // Lower-case hexadecimal without leading zeros.
  SignalText& AppendHex(uint64_t value) {
    char digits[16];
    size_t count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    while (count != 0) Put(digits[--count]);
    return *this;
  }
  // As printf's "%p" prints it: "(nil)" for 0, else "0x" and the hexadecimal digits.
  SignalText& AppendPointer(uint64_t value) { return value == 0 ? Append("(nil)") : Append("0x").AppendHex(value); }
  // Two digits with a leading zero.
  SignalText& AppendTwoDigits(unsigned value) {
    Put(static_cast<char>('0' + value / 10 % 10));
    Put(static_cast<char>('0' + value % 10));
    return *this;
  }
  void Clear() {
    size_ = 0;
    data_[0] = '\0';
  }

  const char* data() const { return data_; }
  const char* c_str() const { return data_; }
  size_t size() const { return size_; }
  std::string str() const { return std::string(data_, size_); }

 private:
  void Put(char c) {
    if (size_ == kCapacity) return;
    data_[size_++] = c;
    data_[size_] = '\0';
  }

  char data_[kCapacity + 1] = {};
  size_t size_ = 0;
};

class SignalLog {
 public:
  static constexpr size_t kPathCapacity = 4096;

  // Not signal safe. The main log file and the line kinds it takes; an empty path stops the writing. A path of
  // kPathCapacity bytes or more is not published.
  static void Publish(const std::string& file, log_filters mask);
  // Async-signal-safe. Appends "[date time][thread][level]:", the text and a line end to the published file; nothing
  // when none is published or the mask lacks the filter's bits. True when the line was written.
  static bool Write(log_filters filter, const char* text, size_t length);
  template <size_t kCapacity>
  static bool Write(log_filters filter, const SignalText<kCapacity>& text) {
    return Write(filter, text.data(), text.size());
  }
  // True while a file is published.
  static bool Enabled();
};

}  // namespace commons
}  // namespace kelto
