#pragma once

#include <cstdint>
#include <memory>

#include "engine/kut/crypto/random.h"
#include "engine/runtime/commons/mem_slice.h"

namespace kelto {
namespace kut {

// Disguise of data packets on the wire: 1 SOCKS5, 2 RTP, 3 random bytes; anything else means none.
enum ForgedProtocolType : uint8_t { kNoDisguise = 0, kSocks5 = 1, kRtp = 2, kRandomBytes = 3 };

// Puts a small header in front of every outgoing datagram and strips it from incoming ones. Every header's first
// byte has bit 0 set and bit 1 clear, so a disguised datagram routes like a data packet without connection id.
class ForgedProtocolSerializer {
 public:
  virtual ~ForgedProtocolSerializer() = default;

  // Null for a type other than 1 to 3. The random source is not owned.
  static std::unique_ptr<ForgedProtocolSerializer> Create(ForgedProtocolType type, Random* random);

  // Adds the header in front without copying the datagram.
  virtual bool SerializeTo(memory::MemSliceSpan* span) = 0;
  // Moves the slice's start past the header (never past its end); the header is not checked.
  virtual bool SerializeFrom(memory::MemSlice* slice) = 0;
};

// The fixed 10-byte header of a SOCKS5 UDP request, one shared buffer.
class Socks5Serializer : public ForgedProtocolSerializer {
 public:
  static constexpr uint32_t kHeaderSize = 10;
  Socks5Serializer();
  bool SerializeTo(memory::MemSliceSpan* span) override;
  bool SerializeFrom(memory::MemSlice* slice) override;

 private:
  memory::MemSlice header_;
};

// A 12-byte RTP header: version 2, CSRC count 1, payload type 96, the sequence number (and the same timestamp)
// counting from 1, and a random value drawn once.
class RTPSerializer : public ForgedProtocolSerializer {
 public:
  static constexpr uint32_t kHeaderSize = 12;
  explicit RTPSerializer(Random* random);
  bool SerializeTo(memory::MemSliceSpan* span) override;
  bool SerializeFrom(memory::MemSlice* slice) override;

 private:
  uint16_t sequence_ = 0;
  uint8_t header_[kHeaderSize];
};

// 12 random bytes with the first byte's two low bits forced to 01.
class RandomSerializer : public ForgedProtocolSerializer {
 public:
  static constexpr uint32_t kHeaderSize = 12;
  explicit RandomSerializer(Random* random) : random_(random) {}
  bool SerializeTo(memory::MemSliceSpan* span) override;
  bool SerializeFrom(memory::MemSlice* slice) override;

 private:
  Random* random_;
};

}  // namespace kut
}  // namespace kelto
