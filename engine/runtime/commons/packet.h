#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace kelto {
namespace commons {

// Frame: u16 total length (itself included), u16 server type, u16 uri, then the message's fields.
// Integers are little-endian; strings, vectors and maps carry a u16 length or count.
constexpr size_t kFrameHeaderSize = 6;
constexpr size_t kMaxFrameSize = 0xFFFF;

// Little-endian writer over a growable buffer; position starts at 2, after the total length.
// A write that cannot be encoded (a count over 65535, a frame over 65535 bytes) is refused: nothing
// is written and the packer is marked failed.
class packer {
 public:
  static constexpr size_t kInitialSize = 1024;

  packer() : buffer_(kInitialSize, 0) {}

  template <typename T, typename = std::enable_if_t<std::is_integral<T>::value>>
  packer& push(T value) {
    return push_raw(&value, sizeof(T));
  }
  packer& push(const std::string& value) { return push(value.data(), value.size()); }
  packer& push(const char* data, size_t length);
  // A u16 count; false (and the packer failed) when it does not fit.
  bool push_count(size_t count);

  // Writes the position as the total length at offset 0; the position stays.
  packer& pack();
  // The frame (valid after pack()).
  const char* data() const { return buffer_.data(); }
  uint16_t length() const { return saved_length_; }
  // The bytes from offset 2 up to the saved length.
  std::string body() const;
  uint16_t position() const { return position_; }
  bool failed() const { return failed_; }

 private:
  packer& push_raw(const void* data, size_t length);
  bool reserve(size_t n);

  std::vector<char> buffer_;
  uint16_t saved_length_ = 0;
  uint16_t position_ = 2;
  bool failed_ = false;
};

// Reader over one frame, starting at offset 2 (the server type). Every read stays within the
// frame: a read past its end returns zero or empty, reads nothing and marks the unpacker failed.
class unpacker {
 public:
  // With copy the unpacker owns a copy of the bytes.
  unpacker(const char* data, size_t length, bool copy = false);
  ~unpacker();
  unpacker(const unpacker&) = delete;
  unpacker& operator=(const unpacker&) = delete;

  template <typename T, typename = std::enable_if_t<std::is_integral<T>::value>>
  T pop() {
    T value = 0;
    pop_raw(&value, sizeof(T));
    return value;
  }
  std::string pop_string();
  // A u16 count that the remaining bytes can hold at min_element_size each; 0 and failed otherwise.
  uint16_t pop_count(size_t min_element_size);

  bool failed() const { return failed_; }
  uint16_t position() const { return position_; }
  uint16_t length() const { return length_; }
  size_t remaining() const { return failed_ ? 0 : length_ - position_; }

 private:
  bool pop_raw(void* out, size_t n);

  const char* data_;
  uint16_t length_;
  uint16_t position_ = 2;
  bool owner_;
  bool failed_ = false;
};

template <typename T, typename = std::enable_if_t<std::is_integral<T>::value>>
packer& operator<<(packer& p, T value) {
  return p.push(value);
}
inline packer& operator<<(packer& p, const std::string& value) { return p.push(value); }

template <typename T>
packer& operator<<(packer& p, const std::vector<T>& values) {
  if (!p.push_count(values.size())) return p;
  for (const auto& value : values) p << value;
  return p;
}

template <typename K, typename V>
packer& operator<<(packer& p, const std::map<K, V>& values) {
  if (!p.push_count(values.size())) return p;
  for (const auto& entry : values) p << entry.first << entry.second;
  return p;
}

template <typename T, typename = std::enable_if_t<std::is_integral<T>::value>>
unpacker& operator>>(unpacker& u, T& value) {
  value = u.pop<T>();
  return u;
}
inline unpacker& operator>>(unpacker& u, std::string& value) {
  value = u.pop_string();
  return u;
}

template <typename T>
unpacker& operator>>(unpacker& u, std::vector<T>& values) {
  values.clear();
  uint16_t count = u.pop_count(std::is_integral<T>::value ? sizeof(T) : 1);
  for (uint16_t i = 0; i < count && !u.failed(); ++i) {
    T value{};
    u >> value;
    if (!u.failed()) values.push_back(std::move(value));
  }
  return u;
}

// A key read again keeps its first value.
template <typename K, typename V>
unpacker& operator>>(unpacker& u, std::map<K, V>& values) {
  values.clear();
  uint16_t count = u.pop_count(1);
  for (uint16_t i = 0; i < count && !u.failed(); ++i) {
    K key{};
    V value{};
    u >> key >> value;
    if (!u.failed()) values.emplace(std::move(key), std::move(value));
  }
  return u;
}

// Base of every framed message: server type and uri, then the fields of the derived class.
class packet {
 public:
  static constexpr uint16_t kNoUri = 65535;

  packet(uint16_t server_type, uint16_t uri) : server_type_(server_type), uri_(uri) {}
  packet(const packet&) = default;
  virtual ~packet() = default;
  virtual void unmarshall(unpacker& u);
  virtual void marshall(packer& p) const;
  // marshall, then the packer's pack().
  virtual void pack(packer& p) const;
  virtual uint16_t get_uri() const { return kNoUri; }

  uint16_t server_type() const { return server_type_; }
  uint16_t uri() const { return uri_; }

 protected:
  uint16_t server_type_;
  uint16_t uri_;
};

inline unpacker& operator>>(unpacker& u, packet& message) {
  message.unmarshall(u);
  return u;
}

// The slicer of a framed stream: the u16 total length when the whole frame is present, 0 while
// incomplete, -1 for a total length below the 6-byte header. Inline: it runs once per frame in the
// slicer callbacks, where a call costs as much as the length read itself.
inline int slice_frame(const char* data, size_t length) {
  if (length < 2) return 0;
  uint16_t total;
  std::memcpy(&total, data, sizeof(total));
  if (total < kFrameHeaderSize) return -1;
  return length >= total ? total : 0;
}

}  // namespace commons
}  // namespace kelto
