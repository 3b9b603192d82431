#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "engine/kut/base/kut_types.h"
#include "engine/kut/base/options.h"
#include "engine/kut/protocol/stream_frame.h"
#include "engine/kut/stream/stream_types.h"
#include "engine/utils/tools/alarm.h"
#include "engine/utils/tools/timer.h"

namespace kelto {
namespace kut {

struct ConnectionStats;

// One direction of data (or a bidirectional pair) as the transport framework holds it.
class StreamInterface {
 public:
  // Takes the data as one or more payloads; see SendStatus for the result.
  virtual SendResult SendStreamData(memory::MemSliceSpan&& data, uint8_t flags, Priority priority, uint32_t ctx) = 0;
  // Appends up to max_bytes of ordered data; false when nothing was taken.
  virtual bool ReadStreamData(std::vector<memory::MemSlice>* out, size_t max_bytes) = 0;
  virtual void RegisterStatsVisitor(StreamStatsVisitor* visitor) = 0;
  virtual void RegisterIncomingStreamVisitor(IncomingStreamVisitor visitor, TriggerMode mode) = 0;
  virtual void RegisterOutgoingStreamVisitor(OutgoingStreamVisitor visitor, TriggerMode mode) = 0;
  virtual void SetOutgoingStreamVisitorWatermark(size_t watermark) = 0;
  // While not 0, an outgoing visitor registered with kTriggerOnce also waits until fewer than `mark` bytes are unsent
  // (unsent_send_bytes), so a writer held back by what the stream has not sent yet hears of room once a good part of
  // it went out, not at its first frame.
  virtual void SetOutgoingStreamVisitorUnsentMark(size_t mark) = 0;
  virtual void SetQueueingBytesUpdateWatermark(size_t watermark) = 0;
  virtual const std::vector<uint8_t>& meta() const = 0;
  virtual uint16_t stream_id() const = 0;
  virtual uint16_t type_id() const = 0;
  virtual void SetContext(uint64_t context) = 0;
  virtual uint64_t GetContext() const = 0;
  virtual void SetPriority(Priority priority) = 0;
  virtual Priority priority() const = 0;
  virtual bool SetFecParameter(const FecParameter& parameter) = 0;
  virtual bool GetFecParameter(FecParameter* parameter) const = 0;
  virtual void SetMaxRetryTimes(uint8_t times, EndPoint end) = 0;
  virtual bool NotifyRemoteInstantly() = 0;
  virtual void Clear() = 0;
  virtual size_t GetAvailableSendBuffer() const = 0;
  virtual Direction StreamDirection() const = 0;
  // Bit 0: incoming open; bit 1: outgoing open.
  virtual uint8_t StreamFlowStatus() const = 0;
  virtual void Flush() = 0;
  virtual void EnablePayloadTruncation(bool enable) = 0;
  // Bytes given to the sending direction that the peer has not acknowledged yet, those still waiting to be sent
  // included.
  virtual uint64_t unacked_send_bytes() const = 0;
  // Of those, the bytes that have not gone out yet: waiting for their first send (for the session's turn, the
  // congestion window or the peer's flow control window) or, lost, to be sent again.
  virtual uint64_t unsent_send_bytes() const = 0;
  // The peer ended the receiving direction normally and every byte before that end is here, still being handed to the
  // reader.
  virtual bool draining_received() const = 0;
  virtual ~StreamInterface() = default;
};

// What a stream calls on its session.
class StreamBaseVisitor {
 public:
  virtual WriteStatus WriteData(const StreamFrame& frame) = 0;
  virtual WriteStatus WriteDataGroup(const std::list<const StreamFrame*>& frames) = 0;
  virtual void SendBlocked(uint16_t id, uint64_t offset) = 0;
  virtual void SendWindowUpdate(uint16_t id, uint64_t offset) = 0;
  virtual void SendFinish(uint16_t id, uint64_t offset) = 0;
  virtual void SendOption(uint16_t id, const Options& options) = 0;
  // Owned by the caller.
  virtual base::Timer* CreateTimer() = 0;
  virtual base::Alarm* CreateAlarm() = 0;
  virtual void OnStreamDestroyed(uint16_t id, Source source, ErrorCode code, const std::string& reason) = 0;
  virtual void OnUnrecoverableError(ErrorCode code, const std::string& reason) = 0;
  virtual void OnQueueingBytesUpdated(int delta) = 0;
  virtual void OnHandshakeFinish(uint16_t id, const time::Time::Delta& network_delay,
                                 const time::Time::Delta& write_delay) = 0;
  virtual void UpdateStreamPriority(uint16_t id, Priority priority) = 0;
  virtual void MarkStreamReady(uint16_t id, size_t bytes) = 0;
  virtual size_t MaxFrameSize() const = 0;
  virtual time::Time::Delta LinkRtt() const = 0;
  virtual const ConnectionStats& GetStats() const = 0;
  virtual std::string Descriptor() const = 0;
  // Asks to hold `bytes` more of received memory for a stream; false when that would pass the holder's bound, and
  // nothing is taken then.
  virtual bool HoldReceivedBytes(uint64_t) { return true; }
  // Gives back bytes taken with HoldReceivedBytes.
  virtual void ReleaseReceivedBytes(uint64_t) {}
  virtual ~StreamBaseVisitor() = default;
};

}  // namespace kut
}  // namespace kelto
