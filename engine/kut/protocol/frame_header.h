#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto {
namespace kut {

// Every frame starts with one u16: (frame length << 5) | type, the length counting the whole frame.
enum FrameType : uint8_t {
  kAckFrameType = 0,
  kStreamFrameType = 1,
  kPingFrameType = 2,
  kCloseFrameType = 3,
  kCongestionFeedbackFrameType = 4,
  kControlFrameType = 5,
};

constexpr uint8_t kMaxFrameType = 5;
// The length field has 11 bits.
constexpr size_t kMaxFrameLength = 2047;
constexpr uint16_t kReservedStreamId = 65535;

inline uint16_t MakeFrameHeader(size_t length, uint8_t type) {
  return static_cast<uint16_t>((length << 5) | (type & 0x1F));
}
inline uint16_t FrameHeaderLength(uint16_t header) { return header >> 5; }
inline uint8_t FrameHeaderType(uint16_t header) { return header & 0x1F; }

// Packet header 4 + fixed part 4 + stream frame header 6, and the same with an 8-byte connection id and the 4-byte
// header field.
constexpr size_t kMinFrameOverhead() { return 14; }
constexpr size_t kMaxFrameOverhead() { return 26; }

}  // namespace kut
}  // namespace kelto
