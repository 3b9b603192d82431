#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "engine/kut/base/data_reader.h"
#include "engine/runtime/commons/mem_slice.h"
#include "engine/utils/tools/string_piece.h"

namespace kelto {
namespace kut {

// Four bytes, least significant first, usually ASCII: "0" for 0, the characters when printable (a last byte of 0 or
// 0xFF shows as a blank), else the 8 hex digits in memory order.
std::string KutTagToString(uint32_t tag);

// Value text for logs: 4 raw characters for a 4-byte value, the hex of the first 6 bytes and "...(len)" from 7
// bytes, the hex otherwise.
std::string KutTagValueToString(const std::string& value);

// Map from 4-byte tag to bytes. Wire form per entry, ascending tag: u32 tag, u16 length, bytes; no count.
class KutTagValueMap {
 public:
  void set_tag(uint32_t tag, uint32_t value);
  void set_tag(uint32_t tag, strings::StringPiece value);
  void set_tag(uint32_t tag, std::string value);

  // True only for a present 4-byte value; a null out only reports presence.
  bool get_tag(uint32_t tag, uint32_t* out) const;
  bool get_tag(uint32_t tag, strings::StringPiece* out) const;

  size_t SerializedSize() const;
  // Shares the cached serialisation or writes (and caches) a fresh exactly sized buffer. False for a null out.
  bool SerializeTo(memory::MemSlice* out);
  // Reads entries to the end of the input; a truncated entry fails and keeps the entries read before it.
  bool SerializeFrom(DataReader* reader);
  bool SerializeFrom(strings::StringPiece data);

  const std::map<uint32_t, std::string>& tags() const { return tags_; }
  bool empty() const { return tags_.empty(); }

 private:
  std::map<uint32_t, std::string> tags_;
  memory::MemSlice serialized_;
};

std::ostream& operator<<(std::ostream& os, const KutTagValueMap& map);

}  // namespace kut
}  // namespace kelto
