#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/kut/base/circular_deque.h"
#include "engine/kut/stream/stream_types.h"
#include "engine/utils/tools/time.h"

namespace kelto {
namespace kut {

using time::Time;

// One frame a writer keeps until it is acknowledged, given up or expired.
struct CachedFrame {
  enum Flags : uint8_t {
    kAppFlag0 = 0x01,  // sent as stream frame flag 0x04
    kAppFlag1 = 0x02,  // resent without limit
    kPresent = 0x04,   // a real frame, not a placeholder
    kSent = 0x08,
    kAcked = 0x10,
    kInSendingQueue = 0x20,
  };
  static constexpr uint8_t kNoRetryLimit = 255;

  bool Has(uint8_t flag) const { return (flags & flag) != 0; }
  // Sent, not waiting, not marked for endless resends, and resent max times already.
  bool IsRetryEnough(uint8_t max) const {
    return Has(kSent) && !Has(kInSendingQueue) && !Has(kAppFlag1) && max != kNoRetryLimit && resend_count >= max;
  }

  uint32_t seq = 0;
  uint16_t payload_size = 0;  // before the serializer's header
  uint8_t resend_count = 0;
  uint8_t transmission_count = 0;
  uint8_t loss_count = 0;
  uint8_t flags = 0;
  Priority priority = kDefaultFramePriority;
  Time enqueue_time;
  MemSliceSpanWithCtx payload;  // serialized
};

enum SendingQueueType : uint32_t { kOrderFirstQueue = 0, kPriorityFirstQueue = 1 };

// Which cached frame goes out next.
class SendingQueue {
 public:
  virtual ~SendingQueue() = default;
  virtual void Push(uint32_t seq, size_t bytes, bool retransmission, Priority priority) = 0;
  virtual bool Empty() const = 0;
  virtual uint32_t Front() const = 0;
  virtual void Pop() = 0;
  virtual uint64_t queueing_bytes() const = 0;
  virtual void Clear() = 0;

  // Type 0 or 1; null for other types.
  static std::unique_ptr<SendingQueue> Create(SendingQueueType type);
};

// Resends first, then new frames, each in push order.
class OrderFirstSendingQueue : public SendingQueue {
 public:
  void Push(uint32_t seq, size_t bytes, bool retransmission, Priority priority) override;
  bool Empty() const override { return retransmissions_.empty() && new_frames_.empty(); }
  uint32_t Front() const override;
  void Pop() override;
  uint64_t queueing_bytes() const override { return bytes_; }
  void Clear() override;

 private:
  struct Item {
    uint32_t seq;
    uint16_t size;
  };
  CircularDeque<Item> retransmissions_;
  CircularDeque<Item> new_frames_;
  uint64_t bytes_ = 0;
};

// Resends first, then the smaller priority value, then push order.
class PriorityFirstSendingQueue : public SendingQueue {
 public:
  void Push(uint32_t seq, size_t bytes, bool retransmission, Priority priority) override;
  bool Empty() const override { return heap_.empty(); }
  uint32_t Front() const override { return heap_.front().seq; }
  void Pop() override;
  uint64_t queueing_bytes() const override { return bytes_; }
  void Clear() override;

 private:
  struct Item {
    uint32_t seq;
    uint16_t size;
    Priority priority;
    uint64_t order;
    bool retransmission;
  };
  static bool Less(const Item& a, const Item& b);
  std::vector<Item> heap_;
  uint64_t bytes_ = 0;
  uint64_t pushes_ = 0;
};

class StreamCacheVisitor {
 public:
  virtual void OnQueueingBytesUpdated(int delta) = 0;
  virtual ~StreamCacheVisitor() = default;
};

// The frames of one writer by sequence number (modulo the serializer's mask) from the oldest kept one, with the queue
// of those waiting to be sent.
class StreamCache {
 public:
  static constexpr uint64_t kMaxBufferSizeLimit = 16777216;
  static constexpr Time::Delta kDefaultExpiration = Time::Delta::FromSeconds(6);

  StreamCache(uint32_t seq_mask, StreamCacheVisitor* visitor, SendingQueueType type);

  // The stored entry, or null (full, duplicate, or out of range).
  CachedFrame* AddFrame(Time now, CachedFrame&& frame, bool push);
  // The first queued frame that is still wanted; null when none.
  CachedFrame* GetFirstSendingFrame();
  // Takes the front of the queue out; call GetFirstSendingFrame first.
  CachedFrame* PopFirstSendingFrame();
  // True on the frame's first transmission.
  bool MarkAsFirstSent(uint32_t seq);
  bool MarkAsAcked(uint32_t seq, Time now);
  // True when the frame was queued again.
  bool MarkAsLost(uint32_t seq, Time now);
  bool CheckLost(uint32_t seq) const;
  // True when every transmission of the frame is now lost.
  bool IncreaseLostTimes(uint32_t seq);
  void EraseUselessFrames(Time now);
  void PushIntoSendingQueue(CachedFrame* frame);
  void ClearSendingQueue();
  void Clear();
  void SetMaxBufferSize(size_t size);

  CachedFrame* Find(uint32_t seq);
  void set_expiration(Time::Delta expiration) { expiration_ = expiration; }
  void set_max_retry_times(uint8_t times) { max_retry_times_ = times; }
  // Capped at 2,000,000,000.
  void set_queueing_bytes_watermark(size_t watermark) {
    watermark_ = static_cast<uint32_t>(watermark < 2000000000 ? watermark : 2000000000);
  }
  // Room left under the buffer limit; 0 without a limit.
  size_t remaining_size() const { return max_buffer_size_ > buffered_bytes_ ? max_buffer_size_ - buffered_bytes_ : 0; }
  uint8_t max_retry_times() const { return max_retry_times_; }
  uint64_t max_buffer_size() const { return max_buffer_size_; }
  uint64_t buffered_bytes() const { return buffered_bytes_; }
  uint32_t first_seq() const { return first_seq_; }
  size_t entry_count() const { return entries_.size(); }
  bool initialized() const { return initialized_; }
  uint64_t queueing_bytes() const { return queue_->queueing_bytes(); }
  bool queue_empty() const { return queue_->Empty(); }
  const CachedFrame& entry(size_t i) const { return entries_[i]; }

 private:
  bool Expired(const CachedFrame& frame, Time now) const;
  CachedFrame* Initialize(Time now, CachedFrame&& frame, bool push);
  void ReportQueueingBytes();

  uint32_t mask_;
  StreamCacheVisitor* visitor_;
  Time last_add_;
  Time last_success_;
  uint32_t dropped_streak_ = 0;
  uint32_t first_seq_ = 0;
  Time::Delta expiration_ = kDefaultExpiration;
  uint64_t max_buffer_size_ = 0;
  uint64_t buffered_bytes_ = 0;
  CircularDeque<CachedFrame> entries_;
  std::unique_ptr<SendingQueue> queue_;
  uint32_t last_reported_ = 0;
  uint32_t watermark_ = 0;
  bool initialized_ = false;
  uint8_t max_retry_times_ = CachedFrame::kNoRetryLimit;
};

}  // namespace kut
}  // namespace kelto
