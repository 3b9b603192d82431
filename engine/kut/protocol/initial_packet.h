#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "engine/kut/base/tag_value_map.h"
#include "engine/runtime/commons/mem_slice.h"
#include "engine/utils/tools/string_piece.h"

namespace kelto {
namespace kut {

// Handshake flags of an initial packet.
enum InitialPacketFlags : uint16_t {
  kSyn = 0x01,
  kAck = 0x02,
  kRst = 0x04,
  kHasOptions = 0x08,
  kHasEarlyData = 0x10,
  kHasTags = 0x20,
};

// A handshake datagram: u32 (packet number << 8, bit 0 clear), u64 connection id (header flag 0x02), u16 version,
// u16 handshake flags, u32 acknowledged number, then the option blob (u8 length), early data (u16 length) and tags
// (u8 count, each u32 tag, u16 length, bytes), each only when its flag is set. Nothing may follow.
class InitialPacket {
 public:
  InitialPacket() = default;
  InitialPacket(uint32_t packet_number, uint16_t version, uint32_t acked);

  void set_connection_id(uint64_t id);
  // Ignored for an empty vector.
  void set_opt(std::vector<uint8_t> options);
  void set_early_data(std::vector<uint8_t> early_data);
  void set_flags(uint16_t flags);
  void set_tag(uint32_t tag, uint32_t value);
  void set_tag(uint32_t tag, strings::StringPiece value);
  // True only for a present 4-byte value.
  bool get_tag(uint32_t tag, uint32_t* out) const { return tags_.get_tag(tag, out); }
  bool get_tag(uint32_t tag, strings::StringPiece* out) const { return tags_.get_tag(tag, out); }

  size_t SerializedSize() const;
  // Shares the cached serialisation or writes (and caches) a fresh exactly sized buffer.
  bool SerializeTo(memory::MemSlice* out);
  // On success the received slice becomes the cached serialisation.
  bool SerializeFrom(const memory::MemSlice& slice);

  uint32_t packet_number() const { return header_ >> 8; }
  uint32_t header() const { return header_; }
  uint64_t connection_id() const { return connection_id_; }
  uint16_t version() const { return version_; }
  uint16_t flags() const { return flags_; }
  uint32_t acked() const { return acked_; }
  const std::vector<uint8_t>& options() const { return options_; }
  const std::vector<uint8_t>& early_data() const { return early_data_; }
  const std::map<uint32_t, std::string>& tags() const { return tags_.tags(); }

  // Header, version/flags/acknowledged words, options, early data and the tag count; not tag contents.
  bool operator==(const InitialPacket& o) const;

 private:
  uint32_t header_ = 0;
  uint64_t connection_id_ = 0;
  uint16_t version_ = 0;
  uint16_t flags_ = 0;
  uint32_t acked_ = 0;
  std::vector<uint8_t> options_;
  std::vector<uint8_t> early_data_;
  KutTagValueMap tags_;
  memory::MemSlice serialized_;
};

std::ostream& operator<<(std::ostream& os, const InitialPacket& packet);

}  // namespace kut
}  // namespace kelto
