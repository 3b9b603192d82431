/*
 * Builds, writes and parses the handshake datagram. Setters fill the fields, mark optional parts
 * in the flag words and drop serialized_, the cached wire form. SerializeTo then measures the
 * packet with SerializedSize, writes one buffer of exactly that size and caches it. SerializeFrom
 * walks the same layout in reverse and keeps the received slice as the cache, so a parsed packet
 * that nobody changes goes out again with the bytes it came in. A new setter for a written field
 * must drop the cache too, or the old bytes would be sent.
 */
#include "engine/kut/protocol/initial_packet.h"

#include <cstring>

#include "engine/kut/base/data_reader.h"
#include "engine/kut/base/data_writer.h"
#include "engine/kut/base/tag_value_map.h"
#include "engine/kut/crypto/encrypter_interface.h"
#include "engine/kut/protocol/data_packet.h"
#include "engine/utils/tools/hex.h"

namespace kelto {
namespace kut {
namespace {

// The parts present in each packet: header 4, version 2, flags 2 and acknowledged number 4 bytes.
constexpr size_t kFixedSize = 12;
constexpr uint32_t kPeerIdTag = MakeKutTag('P', 'E', 'I', 'D');

}  // namespace

// The shift leaves the low byte of header_ free for flags, so packet number 5 becomes 0x500. It
// also drops the number's top 8 bits, and acked is masked to the same 24-bit range.
InitialPacket::InitialPacket(uint32_t packet_number, uint16_t version, uint32_t acked)
    : header_(packet_number << 8), version_(version), acked_(acked & 0xFFFFFF) {}

void InitialPacket::set_connection_id(uint64_t id) {
  connection_id_ = id;
  header_ |= kConnectionIdFlag;
  serialized_.Reset();
}

void InitialPacket::set_opt(std::vector<uint8_t> options) {
  // Returning here keeps options set earlier: an empty vector does not clear them. set_early_data
  // works the same way.
  if (options.empty()) return;
  options_ = std::move(options);
  flags_ |= kHasOptions;
  serialized_.Reset();
}

void InitialPacket::set_early_data(std::vector<uint8_t> early_data) {
  if (early_data.empty()) return;
  early_data_ = std::move(early_data);
  flags_ |= kHasEarlyData;
  serialized_.Reset();
}

// Flags are only added. The OR keeps the bits the other setters raised for their blocks, and a bit
// cannot be taken back through this call.
void InitialPacket::set_flags(uint16_t flags) {
  flags_ |= flags;
  serialized_.Reset();
}

void InitialPacket::set_tag(uint32_t tag, uint32_t value) {
  tags_.set_tag(tag, value);
  flags_ |= kHasTags;
  serialized_.Reset();
}

void InitialPacket::set_tag(uint32_t tag, strings::StringPiece value) {
  tags_.set_tag(tag, value);
  flags_ |= kHasTags;
  serialized_.Reset();
}

// Must count the same parts that SerializeTo writes, since the buffer is created from this number.
// With a connection id and 3 option bytes it is 12 + 8 + 1 + 3 = 24.
size_t InitialPacket::SerializedSize() const {
  if (!serialized_.empty()) return serialized_.length();
  size_t size = kFixedSize + ((header_ & kConnectionIdFlag) ? 8 : 0);
  if (!options_.empty()) size += 1 + options_.size();
  if (!early_data_.empty()) size += 2 + early_data_.size();
  if (!tags_.empty()) size += 1 + tags_.SerializedSize();
  return size;
}

bool InitialPacket::SerializeTo(memory::MemSlice* out) {
  if (out == nullptr) return false;
  if (!serialized_.empty()) {
    *out = serialized_;
    return true;
  }
  // The casts below would cut a larger size to its low bits, and a receiver would then lose its
  // place in the datagram.
  if (options_.size() > 0xFF || early_data_.size() > 0xFFFF || tags().size() > 0xFF) return false;
  size_t size = SerializedSize();
  memory::MemSlice slice(memory::MemBuf::Create(static_cast<uint32_t>(size)));
  DataWriter writer(size, slice.data());
  bool ok = writer.WriteValue(header_);
  if (header_ & kConnectionIdFlag) ok = ok && writer.WriteValue(connection_id_);
  ok = ok && writer.WriteValue(version_) && writer.WriteValue(flags_) && writer.WriteValue(acked_);
  if (!options_.empty()) {
    ok = ok && writer.WriteValue(static_cast<uint8_t>(options_.size())) &&
         writer.WriteBytes(options_.data(), options_.size());
  }
  if (!early_data_.empty()) {
    ok = ok && writer.WriteValue(static_cast<uint16_t>(early_data_.size())) &&
         writer.WriteBytes(early_data_.data(), early_data_.size());
  }
  if (!tags_.empty()) {
    ok = ok && writer.WriteValue(static_cast<uint8_t>(tags().size()));
    for (const auto& tag : tags()) {
      ok = ok && writer.WriteValue(tag.first) &&
           writer.WriteStringWithSize(strings::StringPiece(tag.second.data(), tag.second.size()));
    }
  }
  // The bytes written must fill the buffer exactly. If this method and SerializedSize ever
  // disagree, the call fails here, before anything is cached or handed out.
  if (!ok || writer.length() != size) return false;
  serialized_ = slice;
  *out = std::move(slice);
  return true;
}

// Everything is read into locals and the members are assigned only after the last check, so a
// false return leaves the packet as it was.
bool InitialPacket::SerializeFrom(const memory::MemSlice& slice) {
  DataReader reader(slice.data(), slice.length());
  uint32_t header = 0;
  uint64_t connection_id = 0;
  uint16_t version = 0;
  uint16_t flags = 0;
  uint32_t acked = 0;
  if (!reader.ReadValue(&header)) return false;
  if ((header & kConnectionIdFlag) && !reader.ReadValue(&connection_id)) return false;
  if (!reader.ReadValue(&version) || !reader.ReadValue(&flags) || !reader.ReadValue(&acked)) return false;
  std::vector<uint8_t> options;
  std::vector<uint8_t> early_data;
  KutTagValueMap tags;
  if (flags & kHasOptions) {
    uint8_t length = 0;
    if (!reader.ReadValue(&length)) return false;
    options.resize(length);
    if (!reader.ReadBytes(options.data(), length)) return false;
  }
  if (flags & kHasEarlyData) {
    uint16_t length = 0;
    if (!reader.ReadValue(&length)) return false;
    early_data.resize(length);
    if (!reader.ReadBytes(early_data.data(), length)) return false;
  }
  if (flags & kHasTags) {
    uint8_t count = 0;
    if (!reader.ReadValue(&count)) return false;
    for (uint8_t i = 0; i < count; ++i) {
      uint32_t tag = 0;
      std::string value;
      if (!reader.ReadValue(&tag) || !reader.ReadStringWithSize(&value)) return false;
      tags.set_tag(tag, std::move(value));
    }
  }
  if (!reader.IsDoneReading()) return false;
  header_ = header;
  connection_id_ = connection_id;
  version_ = version;
  flags_ = flags;
  acked_ = acked;
  options_ = std::move(options);
  early_data_ = std::move(early_data);
  tags_ = std::move(tags);
  serialized_ = slice;
  return true;
}

// The connection id takes part only through its flag in header_, not its value. The cached bytes
// are not compared, so a parsed packet can equal one built by setters.
bool InitialPacket::operator==(const InitialPacket& o) const {
  return header_ == o.header_ && version_ == o.version_ && flags_ == o.flags_ && acked_ == o.acked_ &&
         options_ == o.options_ && early_data_ == o.early_data_ && tags().size() == o.tags().size();
}

std::ostream& operator<<(std::ostream& os, const InitialPacket& packet) {
  os << packet.packet_number();
  if (packet.flags() & kSyn) os << "|syn";
  if (packet.flags() & kAck) os << "|ack:" << packet.acked();
  if (packet.flags() & kRst) os << "|rst";
  os << ", early data: " << packet.early_data().size() << ", tags: ";
  bool first = true;
  for (const auto& tag : packet.tags()) {
    os << (first ? "" : ", ") << KutTagToString(tag.first) << ":"
       << (tag.first == kPeerIdTag ? base::BinaryToHexString(tag.second) : KutTagValueToString(tag.second));
    first = false;
  }
  if (packet.header() & kConnectionIdFlag) os << ", CID: " << packet.connection_id();
  return os;
}

}  // namespace kut
}  // namespace kelto
