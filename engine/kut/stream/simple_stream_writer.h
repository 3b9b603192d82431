#pragma once

#include <cstdint>
#include <memory>

#include "engine/kut/network/clock.h"
#include "engine/kut/protocol/stream_frame.h"
#include "engine/kut/stream/stream_cache.h"
#include "engine/kut/stream/stream_writer_interface.h"

namespace kelto {
namespace kut {

class FlowController;
class StreamBase;

// Announces a stream to the peer: its type, options and meta bytes ride on its frames (or on header-only frames,
// paced by RTT/2 and at most 5 in flight) until one of them is acknowledged.
class SimpleMetaFrameWriter {
 public:
  SimpleMetaFrameWriter(StreamBase* stream, StreamBaseVisitor* visitor);

  bool WillingToWriteMetaFrame(Time now, const memory::MemSliceSpan* payload) const;
  bool WillingToWriteMetaOnlyFrame(Time now) const;
  bool CanBringPayload(const memory::MemSliceSpan& payload) const;
  // With a fitting payload the header rides on it; otherwise a header-only frame.
  StreamFrame ComposeMetaFrame(const CachedFrame* frame) const;
  void OnMetaFrameSent(Time now, const StreamFrame& frame);
  // True for a header frame: the next one may go at once.
  bool OnMetaFrameLost(const StreamFrame& frame);
  size_t header_overhead() const { return header_overhead_; }
  void set_visitor(StreamBaseVisitor* visitor) { visitor_ = visitor; }

 private:
  StreamBaseVisitor* visitor_;
  StreamFrame template_;
  size_t header_overhead_;
  Time last_sent_;
  uint32_t in_flight_ = 0;
};

// Writer kind 0: one frame per write turn from a send cache, resending per the cache's retry count and expiration.
class SimpleStreamWriter : public StreamWriterInterface, public StreamCacheVisitor {
 public:
  // Without a shared cache it builds its own.
  SimpleStreamWriter(StreamBase* stream, StreamBaseVisitor* visitor, FlowController* flow_controller,
                     const Clock* clock, StreamWriterVisitor* writer_visitor, SendingQueueType queue_type,
                     StreamCache* shared_cache = nullptr);

  bool WillingToWrite(Priority* priority) override;
  bool NothingToWrite() const override { return cache_->entry_count() == 0; }
  void OnCanWrite() override;
  size_t WriteHeadingFrame() override;
  SendResult WriteNewFrame(CachedFrame&& frame) override;
  bool RetransferFrame(uint32_t seq) override;
  bool OnStreamFrameAcked(const StreamFrame& frame, const Time::Delta& delay, Time time) override;
  void OnStreamFrameLost(const StreamFrame& frame) override;
  void OnWindowUpdate(uint64_t offset) override;
  void Clear() override { cache_->Clear(); }
  void OnTimer(Time now) override;
  void NotifyRemoteInstantly() override { wait_for_data_ = false; }
  void SetMaxRetryTimes(uint8_t times) override { cache_->set_max_retry_times(times); }
  void SetExpiration(const Time::Delta& expiration) override;
  void SetMaxBufferSize(size_t size) override { cache_->SetMaxBufferSize(size); }
  size_t GetReservedFrameSize() const override { return meta_ ? meta_->header_overhead() : 0; }
  size_t GetQueueingBytes() const override { return cache_->queueing_bytes(); }
  size_t GetRemainingCacheSize() const override;
  uint64_t GetBufferedBytes() const override { return cache_->buffered_bytes(); }
  Time first_write_time() const override { return first_write_time_; }
  void RegisterStatsVisitor(StreamStatsVisitor*) override {}
  void RegisterStreamBaseVisitor(StreamBaseVisitor* visitor) override;
  void SetQueueingBytesUpdateWatermark(size_t watermark) override;
  void OnQueueingBytesUpdated(int delta) override;

  bool can_write() const { return can_write_; }
  void set_can_write(bool can_write) { can_write_ = can_write; }
  bool has_meta_writer() const { return meta_ != nullptr; }
  StreamCache* cache() const { return cache_; }

  // A plain frame of the stream carrying the cached frame's payload and, as context, its sequence number.
  static StreamFrame BuildFrame(uint16_t stream_id, const CachedFrame& frame);
  bool IsFlowControlBlocked(const CachedFrame& frame) const;

 private:
  void OnFirstTransmission(uint32_t seq, const StreamFrame& frame, uint16_t payload_size);

  StreamBase* stream_;
  StreamBaseVisitor* visitor_;
  FlowController* flow_controller_;
  const Clock* clock_;
  StreamWriterVisitor* writer_visitor_;
  Time first_write_time_;
  Time::Delta cleanup_interval_ = Time::Delta::FromMilliseconds(500);
  Time last_cleanup_;
  bool can_write_ = true;
  bool wait_for_data_ = true;
  std::unique_ptr<SimpleMetaFrameWriter> meta_;
  std::unique_ptr<StreamCache> own_cache_;
  StreamCache* cache_;
};

}  // namespace kut
}  // namespace kelto
