/*
 * Replaces, adds or removes one record by reading the whole file into memory, editing a table of
 * pointers to its keys and values, and writing everything back. Prepare has to run first, outside
 * the handler, because it allocates. The scratch bytes and the record table belong to the object,
 * so two Write calls on it must not overlap.
 */
#include "engine/facilities/tools/signal_safe_record_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelto {
namespace utils {
namespace {

// Byte order of std::string::compare.
int CompareKeys(const char* a, size_t a_length, const char* b, size_t b_length) {
  // When one key is a prefix of the other, the shorter comes first: "ab" before "abc".
  const int common = std::memcmp(a, b, a_length < b_length ? a_length : b_length);
  if (common != 0) return common;
  return a_length < b_length ? -1 : (a_length > b_length ? 1 : 0);
}

// A write may take only part of the bytes, so it goes on from where the last one stopped; an
// interrupted call is repeated.
bool WriteAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void SignalSafeRecordFile::Prepare(const std::string& path, size_t scratch_bytes) {
  path_ = path;
  scratch_.assign(scratch_bytes, '\0');
}

bool SignalSafeRecordFile::Write(const char* key, const char* value) {
  if (key == nullptr || key[0] == '\0' || path_.empty() || scratch_.empty()) return false;
  const size_t key_length = std::strlen(key);
  const size_t value_length = value == nullptr ? 0 : std::strlen(value);

  // Read the whole file; one more byte than the scratch holds tells that it is too large.
  size_t length = 0;
  // A file that cannot be opened counts as empty, so the first Write creates it.
  const int in = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    for (;;) {
      const ssize_t n = ::read(in, scratch_.data() + length, scratch_.size() - length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      length += static_cast<size_t>(n);
      if (length == scratch_.size()) break;
    }
    char extra;
    const bool larger = length == scratch_.size() && ::read(in, &extra, 1) == 1;
    ::close(in);
    if (larger) return false;
  }

  // Records as WriteFile reads them: a key needs its '|', the last value may end with the file.
  size_t count = 0;
  // Records point into the scratch memory instead of copying, so those bytes must stay unchanged
  // until the file is written.
  const char* bytes = scratch_.data();
  size_t at = 0;
  while (at < length) {
    const char* bar = static_cast<const char*>(std::memchr(bytes + at, '|', length - at));
    if (bar == nullptr) break;
    Record record{bytes + at, static_cast<size_t>(bar - (bytes + at)), nullptr, 0};
    at = static_cast<size_t>(bar - bytes) + 1;
    if (at == length) break;
    const char* end = static_cast<const char*>(std::memchr(bytes + at, '|', length - at));
    record.value = bytes + at;
    record.value_length = (end == nullptr ? length : static_cast<size_t>(end - bytes)) - at;
    // Steps past the closing '|'. For "a|1|b|2", a's value ends at 3 and the next key starts at 4;
    // b's value runs to the end, and 8 ends the loop.
    at += record.value_length + 1;
    size_t same = 0;
    while (same < count &&
           CompareKeys(records_[same].key, records_[same].key_length, record.key, record.key_length) != 0) {
      ++same;
    }
    if (same == count) {
      if (count == kMaxRecords) return false;
      ++count;
    }
    records_[same] = record;
  }

  size_t same = 0;
  while (same < count && CompareKeys(records_[same].key, records_[same].key_length, key, key_length) != 0) ++same;
  if (value_length == 0) {
    if (same < count) {
      // The last record fills the gap; the sort below restores the order.
      records_[same] = records_[count - 1];
      --count;
    }
  } else {
    if (same == count) {
      if (count == kMaxRecords) return false;
      ++count;
    }
    // Points at the caller's bytes, which are written unescaped, so neither may contain '|'.
    records_[same] = Record{key, key_length, value, value_length};
  }

  // Insertion sort works in place without allocating.
  for (size_t i = 1; i < count; ++i) {
    const Record moving = records_[i];
    size_t j = i;
    while (j > 0 && CompareKeys(records_[j - 1].key, records_[j - 1].key_length, moving.key, moving.key_length) > 0) {
      records_[j] = records_[j - 1];
      --j;
    }
    records_[j] = moving;
  }

  // Truncation comes only after every size and count check, so those refusals leave the old file
  // intact.
  const int out = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return false;
  bool written = true;
  for (size_t i = 0; i < count && written; ++i) {
    written = WriteAll(out, records_[i].key, records_[i].key_length) && WriteAll(out, "|", 1) &&
              WriteAll(out, records_[i].value, records_[i].value_length) && WriteAll(out, "|", 1);
  }
  ::close(out);
  return written;
}

}  // namespace utils
}  // namespace kelto
