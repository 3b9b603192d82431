/*
 * Keeps byte strings under 4-byte tags and turns them into a flat byte form and back, with text
 * helpers for logs. The three setters end in the std::string overload, which stores the value and
 * drops the cached serialisation, so the next SerializeTo rebuilds it from the map. Parsing stores
 * through the same setter: parsed entries merge into those already present, and a repeated tag
 * keeps its last value.
 */
#include "engine/kut/base/tag_value_map.h"

#include <cctype>

#include "engine/kut/base/data_writer.h"
#include "engine/utils/tools/hex.h"

namespace kelto {
namespace kut {

std::string KutTagToString(uint32_t tag) {
  if (tag == 0) return "0";
  char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((tag >> (8 * i)) & 0xFF);
  char shown[4] = {bytes[0], bytes[1], bytes[2], bytes[3]};
  // The blank goes only into the display copy, so the hex fallback still shows the real last byte.
  // Tag 0x00434241 has the bytes 41 42 43 00 and prints as "ABC ".
  if (shown[3] == 0 || static_cast<uint8_t>(shown[3]) == 0xFF) shown[3] = ' ';
  bool printable = true;
  for (char c : shown) printable = printable && std::isprint(static_cast<unsigned char>(c));
  if (printable) return std::string(shown, 4);
  return base::BinaryToHexString(reinterpret_cast<const uint8_t*>(bytes), 4);
}

std::string KutTagValueToString(const std::string& value) {
  if (value.size() == 4) return value;
  if (value.size() >= 7) {
    return base::BinaryToHexString(reinterpret_cast<const uint8_t*>(value.data()), 6) + "...(" +
           std::to_string(value.size()) + ")";
  }
  return base::BinaryToHexString(reinterpret_cast<const uint8_t*>(value.data()), value.size());
}

void KutTagValueMap::set_tag(uint32_t tag, uint32_t value) {
  // Stores the integer's four bytes in host memory order; the uint32_t get_tag copies them back
  // the same way.
  set_tag(tag, std::string(reinterpret_cast<const char*>(&value), sizeof(value)));
}

void KutTagValueMap::set_tag(uint32_t tag, strings::StringPiece value) { set_tag(tag, value.as_string()); }

void KutTagValueMap::set_tag(uint32_t tag, std::string value) {
  tags_[tag] = std::move(value);
  // A zero length marks the cache as stale for SerializedSize and SerializeTo.
  serialized_ = memory::MemSlice();
}

bool KutTagValueMap::get_tag(uint32_t tag, uint32_t* out) const {
  auto it = tags_.find(tag);
  if (it == tags_.end() || it->second.size() != sizeof(uint32_t)) return false;
  if (out) std::memcpy(out, it->second.data(), sizeof(uint32_t));
  return true;
}

bool KutTagValueMap::get_tag(uint32_t tag, strings::StringPiece* out) const {
  auto it = tags_.find(tag);
  if (it == tags_.end()) return false;
  // The view points into the map's own string, so it must not be used after this tag is set again
  // or the map is destroyed.
  if (out) *out = strings::StringPiece(it->second.data(), it->second.size());
  return true;
}

size_t KutTagValueMap::SerializedSize() const {
  if (serialized_.length() > 0) return serialized_.length();
  size_t size = 0;
  // Six bytes of tag and length precede each value, so a 4-byte value takes 10.
  for (const auto& entry : tags_) size += 6 + entry.second.size();
  return size;
}

bool KutTagValueMap::SerializeTo(memory::MemSlice* out) {
  if (out == nullptr) return false;
  if (serialized_.length() > 0) {
    *out = serialized_;
    return true;
  }
  size_t size = SerializedSize();
  memory::MemSlice slice(memory::MemBuf::Create(static_cast<uint32_t>(size)));
  DataWriter writer(size, slice.data());
  for (const auto& entry : tags_) {
    if (!writer.WriteValue(entry.first) ||
        !writer.WriteStringWithSize(strings::StringPiece(entry.second.data(), entry.second.size()))) {
      // Returns before the cache or the caller's slice is assigned, so a partial buffer never gets
      // out.
      return false;
    }
  }
  serialized_ = slice;
  *out = std::move(slice);
  return true;
}

bool KutTagValueMap::SerializeFrom(DataReader* reader) {
  while (!reader->IsDoneReading()) {
    uint32_t tag = 0;
    std::string value;
    if (!reader->ReadValue(&tag) || !reader->ReadStringWithSize(&value)) return false;
    set_tag(tag, std::move(value));
  }
  return true;
}

bool KutTagValueMap::SerializeFrom(strings::StringPiece data) {
  DataReader reader(data.data(), data.size());
  return SerializeFrom(&reader);
}

std::ostream& operator<<(std::ostream& os, const KutTagValueMap& map) {
  bool first = true;
  for (const auto& entry : map.tags()) {
    os << (first ? "" : ", ") << KutTagToString(entry.first) << ":" << KutTagValueToString(entry.second);
    first = false;
  }
  return os;
}

}  // namespace kut
}  // namespace kelto
