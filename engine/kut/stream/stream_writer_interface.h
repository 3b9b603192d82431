#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/kut/base/small_vector.h"
#include "engine/kut/protocol/stream_frame.h"
#include "engine/kut/stream/stream_cache.h"
#include "engine/kut/stream/stream_types.h"
#include "engine/utils/tools/time.h"

namespace kelto {
namespace kut {

class StreamBaseVisitor;
using StreamFrameList = container::SmallVector<const StreamFrame*, 10>;

// What a writer reports to its stream.
class StreamWriterVisitor {
 public:
  virtual ~StreamWriterVisitor() = default;
  virtual void OnFrameSent(uint32_t seq, const StreamFrame& frame) = 0;
  virtual void OnFrameAcked(uint32_t seq, const StreamFrame& frame, const Time::Delta& delay, Time time) = 0;
  virtual void OnBypassFrameAckedInBulk(uint32_t seq, const StreamFrameList& frames, const Time::Delta& delay,
                                        Time time) = 0;
  // True when the frame shall be resent.
  virtual bool OnFrameLost(uint32_t seq, const StreamFrame& frame) = 0;
  virtual void OnQueueingBytesUpdated(int delta) = 0;
};

// The sending half of a stream: turns cached frames into stream frames on the session's write turns and reacts to
// acks, losses and window updates.
class StreamWriterInterface {
 public:
  virtual ~StreamWriterInterface() = default;
  virtual bool WillingToWrite(Priority* priority) = 0;
  virtual bool NothingToWrite() const = 0;
  virtual void OnCanWrite() = 0;
  // The serialized size written, 0 for none.
  virtual size_t WriteHeadingFrame() = 0;
  virtual SendResult WriteNewFrame(CachedFrame&& frame) = 0;
  virtual bool RetransferFrame(uint32_t seq) = 0;
  virtual bool OnStreamFrameAckedInBulk(const StreamFrameList& frames, const Time::Delta& delay, Time time) {
    for (const StreamFrame* frame : frames) OnStreamFrameAcked(*frame, delay, time);
    return true;
  }
  virtual bool OnStreamFrameAcked(const StreamFrame& frame, const Time::Delta& delay, Time time) = 0;
  virtual void OnStreamFrameLost(const StreamFrame& frame) = 0;
  virtual void OnWindowUpdate(uint64_t offset) = 0;
  virtual void Clear() = 0;
  virtual void OnTimer(Time) {}
  virtual void NotifyRemoteInstantly() = 0;
  virtual void SetMaxRetryTimes(uint8_t times) = 0;
  virtual void SetExpiration(const Time::Delta& expiration) = 0;
  virtual void SetMaxBufferSize(size_t size) = 0;
  virtual size_t GetReservedFrameSize() const = 0;
  virtual size_t GetQueueingBytes() const = 0;
  virtual size_t GetRemainingCacheSize() const = 0;
  // Bytes of the frames it keeps until they are acknowledged; 0 for a writer that keeps none.
  virtual uint64_t GetBufferedBytes() const { return 0; }
  virtual Time first_write_time() const = 0;
  virtual void RegisterStatsVisitor(StreamStatsVisitor* visitor) = 0;
  virtual void RegisterStreamBaseVisitor(StreamBaseVisitor* visitor) = 0;
  virtual bool SetFecParameter(const FecParameter&) { return false; }
  virtual bool GetFecParameter(FecParameter*) const { return false; }
  virtual void SetQueueingBytesUpdateWatermark(size_t) {}
};

}  // namespace kut
}  // namespace kelto
