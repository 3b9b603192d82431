/*
 * Reads and rewrites a '|'-separated key-value file with plain system calls and the object's own
 * tables instead of streams and containers. Prepare stores the path that the later calls open.
 * Read and Write each load the file afresh into content_ and index it in entries_, so calls on one
 * object must not overlap. Write then changes the index, sorts it and writes every entry back.
 */
#include "engine/utils/files/signal_key_value_file.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

namespace kelto {
namespace utils {
namespace {

int Compare(const char* a, size_t a_length, const char* b, size_t b_length) {
  // memcmp orders bytes as unsigned and a prefix sorts first, so "ab" precedes "abc". This is also
  // the order of std::string keys in a std::map.
  int order = std::memcmp(a, b, a_length < b_length ? a_length : b_length);
  if (order != 0) return order;
  return a_length < b_length ? -1 : (a_length > b_length ? 1 : 0);
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    // write may accept fewer bytes than asked, so the loop goes on from where it stopped. A result
    // of 0 counts as failure, which keeps the loop from spinning.
    ssize_t written = write(fd, data, length);
    if (written <= 0) return false;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

bool SignalKeyValueFile::Prepare(const std::string& path) {
  // The >= leaves room for the terminating NUL. A path that is too long is refused, as a shortened
  // one would name another file; the empty path_ then makes Read and Write fail.
  if (path.empty() || path.size() >= kPathCapacity) {
    path_[0] = '\0';
    return false;
  }
  std::memcpy(path_, path.c_str(), path.size() + 1);
  return true;
}

bool SignalKeyValueFile::Load() {
  entry_count_ = 0;
  int fd = open(path_, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // a missing file counts as empty
  size_t length = 0;
  while (true) {
    if (length == kCapacity) {
      char probe;
      ssize_t more = read(fd, &probe, 1);
      close(fd);
      return more <= 0;
    }
    ssize_t got = read(fd, content_ + length, kCapacity - length);
    if (got <= 0) break;
    length += static_cast<size_t>(got);
  }
  close(fd);
  size_t at = 0;
  while (at < length) {
    const char* key = content_ + at;
    const char* key_end = static_cast<const char*>(std::memchr(key, '|', length - at));
    if (key_end == nullptr) break;  // a key without its '|' is a partial entry
    at = static_cast<size_t>(key_end - content_) + 1;
    if (at == length) break;  // no value follows
    const char* value = content_ + at;
    const char* value_end = static_cast<const char*>(std::memchr(value, '|', length - at));
    // Without a closing '|' the value runs to the end: in "a|1|b|22" the last value starts at 6
    // and gets 8 - 6 = 2 bytes. The next step moves at to 9, past the length, and ends the loop.
    size_t value_length = value_end == nullptr ? length - at : static_cast<size_t>(value_end - value);
    at += value_length + 1;
    // The entry points into content_ and is not NUL-terminated, so it holds only until the next
    // Load.
    Entry entry{key, static_cast<size_t>(key_end - key), value, value_length};
    size_t i = 0;
    while (i < entry_count_ && Compare(entries_[i].key, entries_[i].key_length, entry.key, entry.key_length) != 0) ++i;
    if (i == entry_count_) {
      // Only a new key needs a slot; a repeated one overwrites its earlier entry. Failing here
      // makes Write return before it truncates the file, so entries beyond the table are not lost.
      if (entry_count_ == kMaxEntries) return false;
      ++entry_count_;
    }
    entries_[i] = entry;
  }
  return true;
}

bool SignalKeyValueFile::Read(const char* key, char* value, size_t capacity) {
  if (key == nullptr || key[0] == '\0' || path_[0] == '\0' || capacity == 0) return false;
  if (!Load()) return false;
  size_t key_length = std::strlen(key);
  for (size_t i = 0; i < entry_count_; ++i) {
    if (Compare(entries_[i].key, entries_[i].key_length, key, key_length) != 0) continue;
    // One byte is kept for the NUL, and a long value is cut without an error: capacity 4 turns
    // "hello" into "hel" and still returns true.
    size_t count = entries_[i].value_length < capacity - 1 ? entries_[i].value_length : capacity - 1;
    std::memcpy(value, entries_[i].value, count);
    value[count] = '\0';
    return true;
  }
  return false;
}

bool SignalKeyValueFile::Write(const char* key, const char* value) {
  if (key == nullptr || key[0] == '\0' || path_[0] == '\0' || !Load()) return false;
  size_t key_length = std::strlen(key);
  size_t value_length = value == nullptr ? 0 : std::strlen(value);
  size_t i = 0;
  while (i < entry_count_ && Compare(entries_[i].key, entries_[i].key_length, key, key_length) != 0) ++i;
  if (value_length == 0) {
    if (i < entry_count_) {
      // Closes the gap: removing index 1 of 4 moves entries 2 and 3 down by one. Removing an
      // absent key changes nothing in the table.
      for (; i + 1 < entry_count_; ++i) entries_[i] = entries_[i + 1];
      --entry_count_;
    }
  } else {
    if (i == entry_count_) {
      if (entry_count_ == kMaxEntries) return false;
      ++entry_count_;
    }
    // Borrows the caller's key and value, which must stay unchanged until this call has written
    // them.
    entries_[i] = Entry{key, key_length, value, value_length};
  }
  // Insertion sort: the table is small and sorting must not allocate.
  for (size_t j = 1; j < entry_count_; ++j) {
    Entry moving = entries_[j];
    size_t k = j;
    // Shifts larger keys up until the place is free: with b, d and a new a, first d and then b
    // move up and a lands at 0.
    while (k > 0 && Compare(entries_[k - 1].key, entries_[k - 1].key_length, moving.key, moving.key_length) > 0) {
      entries_[k] = entries_[k - 1];
      --k;
    }
    entries_[k] = moving;
  }
  // Truncating is possible only now, when all that will be written lies in content_ or in the
  // caller's memory.
  int fd = open(path_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t j = 0; j < entry_count_ && ok; ++j) {
    ok = WriteAll(fd, entries_[j].key, entries_[j].key_length) && WriteAll(fd, "|", 1) &&
         WriteAll(fd, entries_[j].value, entries_[j].value_length) && WriteAll(fd, "|", 1);
  }
  close(fd);
  return ok;
}

}  // namespace utils
}  // namespace kelto
