#pragma once

// Rewrites one key of a key|value| record file (the format of utils::ReadFile/WriteFile) from inside a signal
// handler: the path and the scratch memory are taken beforehand, and Write uses only open/read/write/close, fixed
// buffers and byte copies. The records come out in ascending key order, a later duplicate replacing an earlier one,
// exactly as WriteFile leaves them.

#include <cstddef>
#include <string>
#include <vector>

namespace kelto {
namespace utils {

class SignalSafeRecordFile {
 public:
  static constexpr size_t kMaxRecords = 32;
  static constexpr size_t kDefaultScratchBytes = 65536;

  // Not signal-safe: copies the path and reserves the scratch memory.
  void Prepare(const std::string& path, size_t scratch_bytes = kDefaultScratchBytes);
  // Sets the key (an empty value removes it) and rewrites the file. False for an empty key, an unprepared file, more
  // than kMaxRecords records or more than the scratch memory holds, or a file that cannot be written.
  bool Write(const char* key, const char* value);

  const std::string& path() const { return path_; }

 private:
  struct Record {
    const char* key;
    size_t key_length;
    const char* value;
    size_t value_length;
  };

  std::string path_;
  std::vector<char> scratch_;
  Record records_[kMaxRecords];
};

}  // namespace utils
}  // namespace kelto
