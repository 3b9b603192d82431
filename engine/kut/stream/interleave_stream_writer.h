/*
 * Declares a stream writer that repeats frames across overlapping groups, together with the window
 * state this takes. It stands between the stream, which hands in frames and acknowledgements, and
 * the session's visitor, which accepts writes and calls back when it can take more. Settings such
 * as expiration and retry limits go straight to cache_, which inner_ shares, so they hold before
 * and after the switch.
 */
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>

#include "engine/kut/stream/simple_stream_writer.h"
#include "engine/utils/tools/timer.h"

namespace kelto {
namespace kut {

// Writer kind 1 (stream type 4): until its first acknowledgement it is a simple writer (which announces the stream);
// afterwards, with an interleave set, it sends sliding windows of group-size frames as one group each, moving on by
// group - overlap frames, so every frame travels in several windows; a frame is resent only when all of its
// transmissions were lost.
class InterleaveStreamWriter : public StreamWriterInterface, public StreamCacheVisitor {
 public:
  static constexpr unsigned kTimerIntervalMs = 10;
  // How long a partly filled window waits for another frame before OnTimer forces it out;
  // SetFecParameter can replace it.
  static constexpr Time::Delta kDefaultHopInterval = Time::Delta::FromMilliseconds(50);

  InterleaveStreamWriter(StreamBase* stream, StreamBaseVisitor* visitor, FlowController* flow_controller,
                         const Clock* clock, StreamWriterVisitor* writer_visitor, SendingQueueType queue_type);
  ~InterleaveStreamWriter() override;

  // False (nothing changes) unless group > overlap.
  bool SetFrameInterleave(uint8_t group, uint8_t overlap);

  bool WillingToWrite(Priority* priority) override;
  // Judged by the entries of the cache, not by the queue or the window.
  bool NothingToWrite() const override { return cache_.entry_count() == 0; }
  void OnCanWrite() override;
  size_t WriteHeadingFrame() override;
  SendResult WriteNewFrame(CachedFrame&& frame) override;
  bool RetransferFrame(uint32_t seq) override;
  bool OnStreamFrameAcked(const StreamFrame& frame, const Time::Delta& delay, Time time) override;
  void OnStreamFrameLost(const StreamFrame& frame) override;
  void OnWindowUpdate(uint64_t offset) override;
  void Clear() override;
  void OnTimer(Time now) override;
  void NotifyRemoteInstantly() override;
  void SetMaxRetryTimes(uint8_t times) override { cache_.set_max_retry_times(times); }
  void SetExpiration(const Time::Delta& expiration) override { cache_.set_expiration(expiration); }
  void SetMaxBufferSize(size_t size) override { cache_.SetMaxBufferSize(size); }
  // Once inner_ is gone this is 0, and first_write_time() below returns an unset time.
  size_t GetReservedFrameSize() const override { return inner_ ? inner_->GetReservedFrameSize() : 0; }
  size_t GetQueueingBytes() const override;
  size_t GetRemainingCacheSize() const override;
  uint64_t GetBufferedBytes() const override { return cache_.buffered_bytes(); }
  Time first_write_time() const override { return inner_ ? inner_->first_write_time() : Time(); }
  void RegisterStatsVisitor(StreamStatsVisitor*) override {}
  void RegisterStreamBaseVisitor(StreamBaseVisitor* visitor) override;
  bool SetFecParameter(const FecParameter& parameter) override;
  bool GetFecParameter(FecParameter* parameter) const override;
  void SetQueueingBytesUpdateWatermark(size_t watermark) override;
  void OnQueueingBytesUpdated(int delta) override;

  // The switch is final: inner_ is created in the constructor alone.
  bool switched() const { return inner_ == nullptr; }
  bool timer_running() const { return timer_ && !timer_->Empty(); }
  size_t window_size() const { return items_.size(); }

 private:
  struct FrameItem {
    uint32_t seq;
    bool retransmission;
    // Set on acknowledgement and also when the item leaves the window, so its size is subtracted
    // once.
    bool acked;
    Priority priority;
    // Serialized size, headers included, unlike the payload size used for flow control.
    size_t size;
    StreamFrame frame;
  };

  // The second condition matters after the group is set back to 1: frames left in the window must
  // go out first.
  bool PlainMode() const { return group_ == 1 && unacked_bytes_ == 0; }
  bool IsSendingQueueReady(Priority* priority);
  size_t WriteFrameBypassSendingQueue();
  void AddToWindow(const CachedFrame& frame);
  void MarkItemAcked(FrameItem* item);
  void PopHop();
  void ClearWindow();
  void ReportQueueingBytes();
  void SwitchFromInner();

  StreamBase* stream_;
  StreamBaseVisitor* visitor_;
  FlowController* flow_controller_;
  const Clock* clock_;
  std::unique_ptr<base::Timer> timer_;
  StreamWriterVisitor* writer_visitor_;
  StreamCache cache_;
  std::list<FrameItem> items_;
  // Finds the window item of an acknowledged or lost frame; an entry has to go before its item
  // does.
  std::map<uint32_t, std::list<FrameItem>::iterator> by_seq_;
  // One entry per unacknowledged item; the smallest becomes the priority of the whole group.
  std::multiset<Priority> priorities_;
  size_t unacked_bytes_ = 0;
  // Transmissions per frame, group_ / hop_.
  double ratio_ = 1.0;
  uint8_t group_ = 1;
  uint8_t overlap_ = 0;
  uint8_t hop_ = 1;
  Time last_new_frame_;
  Time::Delta hop_interval_ = kDefaultHopInterval;
  // Total last told to the visitor, from which the next delta is computed.
  uint32_t last_reported_ = 0;
  // The current window may be sent; cleared after each group.
  bool ready_ = false;
  // Send the window as it is, without filling it, then empty it.
  bool force_ = false;
  bool filling_ = false;
  bool can_write_ = true;
  // Declared last so that it is destroyed before cache_, to which it holds a pointer.
  std::unique_ptr<SimpleStreamWriter> inner_;
};

}  // namespace kut
}  // namespace kelto
