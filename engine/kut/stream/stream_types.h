#pragma once

#include <cstdint>
#include <functional>

#include "engine/kut/base/optional.h"
#include "engine/runtime/commons/mem_slice.h"
#include "engine/utils/tools/time.h"

namespace kelto {
namespace kut {

// 0 is the most urgent, 8 the least.
using Priority = uint8_t;
constexpr Priority kLowestPriority = 8;
constexpr Priority kDefaultFramePriority = 4;

enum Direction : uint8_t { kIncomingDirection = 1, kOutgoingDirection = 2, kBothDirections = 3 };

enum EndPoint : uint8_t { kPeerEndPoint = 0, kSelfEndPoint = 1 };

// 0: the outgoing visitor is called on every chance, the incoming visitor on every arrival; 1: only after the stream
// was blocked, or only once the application read what was left.
enum TriggerMode : uint8_t { kTriggerAlways = 0, kTriggerOnce = 1 };

// Who is told when a bidirectional direction closes: 0 the session's visitor; other values nobody.
enum StreamNotifyMode : uint8_t { kNotifyVisitor = 0, kNotifySilently = 1 };

struct DestroyStreamOption {
  uint8_t clear_visitors = 1;
  uint8_t destroy_at_once = 1;
  // The session drops the stream itself; the stream's own destroy sequence does not start.
  uint8_t skip_stream = 0;
  static DestroyStreamOption Normal() { return {1, 1, 0}; }
  static DestroyStreamOption Instant() { return {1, 1, 1}; }
};

// Status byte of a send result.
enum SendStatus : uint8_t {
  kSendTaken = 0,
  kSendNoRoom = 3,
  kSendNotWritable = 4,
  kSendEmpty = 5,      // nothing to send, or the payload cannot be framed
  kSendTruncated = 6,  // taken after cutting the data to the room left
};

// Low byte: the status; upper 32 bits: the bytes taken.
using SendResult = uint64_t;
inline SendResult MakeSendResult(SendStatus status, uint32_t bytes) { return (uint64_t{bytes} << 32) | status; }
inline SendStatus SendStatusOf(SendResult result) { return static_cast<SendStatus>(result & 0xFF); }
inline uint32_t SendBytesOf(SendResult result) { return static_cast<uint32_t>(result >> 32); }

// What the session answers a stream's write.
enum WriteStatus : uint8_t { kWriteTaken = 0, kWriteBlocked = 2 };

// Stream option ids.
enum StreamOptionId : uint64_t { kOptionMaxRetry = 1, kOptionStreamType = 2, kOptionBidirectionalId = 3 };

struct FecParameter {
  struct RedundancyParameter {
    uint16_t first = 0;   // k, or the interleave group size
    uint16_t second = 0;  // m, or the overlap
  };
  Optional<RedundancyParameter> redundancy;
  Optional<time::Time::Delta> hop_interval;
};

// A payload with the application's context value.
struct MemSliceSpanWithCtx {
  MemSliceSpanWithCtx() = default;
  explicit MemSliceSpanWithCtx(const memory::MemSlice& slice) {
    if (!slice.empty()) span.EmplaceBack(slice);
  }
  MemSliceSpanWithCtx(memory::MemSliceSpan s, uint32_t c) : span(std::move(s)), ctx(c) {}
  uint32_t length() const { return span.length(); }
  memory::MemSliceSpan span;
  uint32_t ctx = 0;
};

// Receives one delivered block; false when it did not take it.
struct IncomingStreamVisitor {
  IncomingStreamVisitor() = default;
  explicit IncomingStreamVisitor(std::function<bool(const memory::MemSlice&)> fn) : callback(std::move(fn)) {}
  explicit operator bool() const { return static_cast<bool>(callback); }
  std::function<bool(const memory::MemSlice&)> callback;
};

// Receives the bytes that can be sent now.
using OutgoingStreamVisitor = std::function<void(size_t)>;

// Statistics sink and recording hook handed in from outside; nothing here implements them and they stay null.
class StreamStatsVisitor;
class Tracer;

}  // namespace kut
}  // namespace kelto
