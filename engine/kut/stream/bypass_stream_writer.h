/*
 * Declares a stream writer that keeps unsent payloads in memory queues and settles
 * acknowledgements in bulk. Many interface calls are fixed answers or do nothing, because there is
 * no cache, expiry or window to act on.
 */
#pragma once

#include <memory>

#include "engine/kut/base/circular_deque.h"
#include "engine/kut/stream/simple_stream_writer.h"

namespace kelto {
namespace kut {

// Writer kind 3 (stream type 7): no send cache; its own queues of new frames and frames to resend, each lost frame
// resent up to the retry count, counted in the frame's context field. Not flow controlled.
class BypassStreamWriter : public StreamWriterInterface {
 public:
  // Reported whatever is queued, so callers get no back pressure from this value.
  static constexpr size_t kRemainingCacheSize = 10485760;

  BypassStreamWriter(StreamBase* stream, StreamBaseVisitor* visitor, const Clock* clock,
                     StreamWriterVisitor* writer_visitor);

  bool WillingToWrite(Priority* priority) override;
  bool NothingToWrite() const override;
  void OnCanWrite() override;
  size_t WriteHeadingFrame() override;
  SendResult WriteNewFrame(CachedFrame&& frame) override;
  // Reports success without resending anything; resends start only from OnStreamFrameLost.
  bool RetransferFrame(uint32_t) override { return true; }
  bool OnStreamFrameAckedInBulk(const StreamFrameList& frames, const Time::Delta& delay, Time time) override;
  // Does no accounting; in_flight_ is lowered by the bulk variant.
  bool OnStreamFrameAcked(const StreamFrame&, const Time::Delta&, Time) override { return true; }
  void OnStreamFrameLost(const StreamFrame& frame) override;
  void OnWindowUpdate(uint64_t) override {}
  void Clear() override;
  // Lets metadata go out before the first payload; the next write opportunity sends it.
  void NotifyRemoteInstantly() override { wait_for_data_ = false; }
  void SetMaxRetryTimes(uint8_t times) override { max_retry_times_ = times; }
  void SetExpiration(const Time::Delta&) override {}
  void SetMaxBufferSize(size_t) override {}
  // Falls to 0 once the metadata is acknowledged and meta_ is released.
  size_t GetReservedFrameSize() const override { return meta_ ? meta_->header_overhead() : 0; }
  size_t GetQueueingBytes() const override { return queued_bytes_; }
  size_t GetRemainingCacheSize() const override { return kRemainingCacheSize; }
  Time first_write_time() const override { return first_write_time_; }
  void RegisterStatsVisitor(StreamStatsVisitor*) override {}
  void RegisterStreamBaseVisitor(StreamBaseVisitor* visitor) override;

 private:
  void Queue(StreamFrame frame, bool resend);

  StreamBase* stream_;
  StreamBaseVisitor* visitor_;
  const Clock* clock_;
  StreamWriterVisitor* writer_visitor_;
  bool can_write_ = true;
  bool wait_for_data_ = true;
  bool started_ = false;
  // Payloads accepted but neither acknowledged nor given up, queued ones included; resends are not
  // counted again.
  uint16_t in_flight_ = 0;
  uint8_t max_retry_times_ = 8;
  std::unique_ptr<SimpleMetaFrameWriter> meta_;
  Time first_write_time_;
  CircularDeque<StreamFrame> new_frames_;
  CircularDeque<StreamFrame> resend_frames_;
  // Payload bytes in both queues, without headers or metadata.
  uint64_t queued_bytes_ = 0;
};

}  // namespace kut
}  // namespace kelto
