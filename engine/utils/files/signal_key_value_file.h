#pragma once

// The key-value file of ReadFile and WriteFile, read and rewritten from a signal handler: the path is copied ahead,
// the file is read into a fixed buffer and written back with write(2); nothing allocates. The same object must not be
// used by two threads at once.

#include <cstddef>
#include <string>

namespace kelto {
namespace utils {

class SignalKeyValueFile {
 public:
  static constexpr size_t kCapacity = 32768;
  static constexpr size_t kMaxEntries = 64;
  static constexpr size_t kPathCapacity = 4096;

  // Not signal safe. False (and no file) for an empty path or one of kPathCapacity bytes or more.
  bool Prepare(const std::string& path);
  // Async-signal-safe. Copies the key's value, NUL-terminated and cut to capacity - 1 bytes; false when there is no
  // file, no such key or no room at all.
  bool Read(const char* key, char* value, size_t capacity);
  // Async-signal-safe, as WriteFile: an empty value removes the key; the file is rewritten whole in key order. False
  // for an empty key, a file beyond kCapacity bytes or kMaxEntries entries, or one that cannot be written.
  bool Write(const char* key, const char* value);

  const char* path() const { return path_; }

 private:
  struct Entry {
    const char* key;
    size_t key_length;
    const char* value;
    size_t value_length;
  };

  // Loads the file and splits it into entries, a later duplicate replacing the earlier; false when it is too large.
  bool Load();

  char path_[kPathCapacity] = {};
  char content_[kCapacity];
  Entry entries_[kMaxEntries];
  size_t entry_count_ = 0;
};

}  // namespace utils
}  // namespace kelto
