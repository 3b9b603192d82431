#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/kut/base/circular_deque.h"
#include "engine/kut/base/small_vector.h"
#include "engine/kut/stream/block_coding_scheme.h"
#include "engine/kut/stream/simple_stream_writer.h"
#include "engine/utils/tools/timer.h"

namespace kelto {
namespace kut {

// Groups consecutive payloads into coding groups of k sources and adds m repairs when a group fills or 100 ms pass.
class BlockCodingEncoder {
 public:
  static constexpr time::Time::Delta kGroupHold = time::Time::Delta::FromMilliseconds(100);
  using Coded = container::SmallVector<MemSliceSpanWithCtx, 2>;

  BlockCodingEncoder(BlockCodingScheme* scheme, uint16_t k, uint16_t m);
  // Refuses k of 0, m of 0 with k other than 1, k or m above 255 and m above 4k.
  bool SetFECParameters(uint16_t k, uint16_t m);
  // The payload's source frame, then the group's repairs when it closed; serialized. Empty when the source's header
  // had no room: the payload is to be given again, and the group stays open for it.
  Coded Encode(const MemSliceSpanWithCtx& payload, time::Time now);
  // One uncoded symbol forming a group of its own.
  Coded EncodeSingle(const MemSliceSpanWithCtx& payload);
  // The repairs of a group held for 100 ms or more.
  Coded Flush(time::Time now);
  // The groups closed since the last call, oldest first: nothing more of them is coded, whatever repairs they got.
  container::SmallVector<uint16_t, 2> TakeClosedGroups();
  uint16_t next_group_id() const { return next_group_id_; }
  uint16_t k() const { return configured_k_; }
  uint16_t m() const { return configured_m_; }

 private:
  void RefreshGroup();
  void MaybeEncodeCurrentGroupTo(time::Time now, Coded* out);
  void CloseGroup();

  uint16_t next_group_id_ = 0;
  uint16_t current_k_;
  uint16_t current_m_;
  uint16_t configured_k_;
  uint16_t configured_m_;
  std::unique_ptr<CodingBlock> group_;
  container::SmallVector<uint16_t, 2> closed_;
  BlockCodingScheme* scheme_;
};

// Turns acks and losses of coded frames into acks and losses of the payloads: once enough symbols of a group are
// acknowledged to rebuild the rest, every payload of the group counts as delivered.
class BlockCodingSentFrameManager {
 public:
  static constexpr size_t kMaxGroups = 20480;
  static constexpr time::Time::Delta kGroupLifetime = time::Time::Delta::FromSeconds(5);

  class Visitor {
   public:
    virtual ~Visitor() = default;
    virtual void OnSourceSymbolAcked(MemSliceSpanWithCtx payload, time::Time now) = 0;
    virtual void OnSourceSymbolLost(MemSliceSpanWithCtx payload, time::Time now) = 0;
  };

  BlockCodingSentFrameManager(BlockCodingScheme* scheme, Visitor* visitor) : scheme_(scheme), visitor_(visitor) {}
  void OnCodingFrameSent(const StreamFrame& frame, time::Time now);
  void OnCodingFrameAcked(const StreamFrame& frame, time::Time now);
  void OnCodingFrameLost(const StreamFrame& frame, time::Time now);
  // The group will send nothing more: the symbols it never sent (sources it closed without, repairs without room or
  // that the codec could not make) are not waited for, so its lost payloads are reported once the rest is settled.
  void OnCodingGroupClosed(uint16_t group_id, time::Time now);
  size_t group_count() const { return groups_.size(); }

 private:
  enum SentFrameState : uint32_t {
    kNotSent = 0,
    kSentState = 1,
    kAckedState = 2,
    kLostState = 3,
    kReported = 4,
    kNeverSent = 5,  // not sent when its group closed
  };
  struct SentGroup {
    explicit SentGroup(uint16_t id) : group_id(id), acked_symbols(id) {}
    bool MarkAsSent(const CodingFrame& frame, time::Time now);
    bool MarkAsAcked(const CodingFrame& frame, time::Time now);
    bool MarkAsLost(const CodingFrame& frame);
    // True when this finished the group.
    bool Close();
    bool Settled() const { return lost_count + acked_count + never_sent_count >= symbol_count; }
    std::vector<MemSliceSpanWithCtx> TakeAllSourceSymbols();
    std::vector<MemSliceSpanWithCtx> TakeSourceSymbol(const CodingFrame& frame);

    uint16_t group_id;
    uint16_t symbol_count = 0;
    uint16_t lost_count = 0;
    uint16_t acked_count = 0;
    uint16_t never_sent_count = 0;
    bool closed = false;
    bool finished = false;
    time::Time first_sent;
    std::vector<SentFrameState> states;
    std::vector<MemSliceSpanWithCtx> sources;
    CodingBlock acked_symbols;
  };
  SentGroup* GetSentGroup(uint16_t group_id, bool create);
  void MaybeExpire(time::Time now);
  void ReportLost(std::vector<MemSliceSpanWithCtx> payloads, time::Time now);

  BlockCodingScheme* scheme_;
  Visitor* visitor_;
  CircularDeque<SentGroup> groups_;
  uint16_t first_group_id_ = 0;
};

// Writer kind 2 (stream types 5 and 6): codes each cached payload into a coding group and sends the coded frames in
// order, resends going uncoded and first.
class BlockCodingStreamWriter : public StreamWriterInterface,
                                public StreamCacheVisitor,
                                public BlockCodingSentFrameManager::Visitor {
 public:
  static constexpr uint16_t kDefaultK = 2;
  static constexpr uint16_t kDefaultM = 2;
  static constexpr unsigned kTimerIntervalMs = 10;
  static constexpr size_t kCodingOverhead = CodingFrame::kHeaderSize + 2;

  BlockCodingStreamWriter(StreamBase* stream, StreamBaseVisitor* visitor, FlowController* flow_controller,
                          const Clock* clock, StreamWriterVisitor* writer_visitor, SendingQueueType queue_type);
  ~BlockCodingStreamWriter() override;

  bool WillingToWrite(Priority* priority) override;
  bool NothingToWrite() const override;
  void OnCanWrite() override;
  size_t WriteHeadingFrame() override;
  SendResult WriteNewFrame(CachedFrame&& frame) override;
  bool RetransferFrame(uint32_t seq) override;
  bool OnStreamFrameAcked(const StreamFrame& frame, const Time::Delta& delay, Time time) override;
  void OnStreamFrameLost(const StreamFrame& frame) override;
  void OnWindowUpdate(uint64_t offset) override;
  void Clear() override { cache_->Clear(); }
  void OnTimer(Time now) override;
  void NotifyRemoteInstantly() override;
  void SetMaxRetryTimes(uint8_t times) override { cache_->set_max_retry_times(times); }
  void SetExpiration(const Time::Delta& expiration) override;
  void SetMaxBufferSize(size_t size) override { cache_->SetMaxBufferSize(size); }
  size_t GetReservedFrameSize() const override;
  size_t GetQueueingBytes() const override { return cache_->queueing_bytes(); }
  size_t GetRemainingCacheSize() const override;
  uint64_t GetBufferedBytes() const override { return cache_->buffered_bytes(); }
  Time first_write_time() const override { return first_write_time_; }
  void RegisterStatsVisitor(StreamStatsVisitor*) override {}
  void RegisterStreamBaseVisitor(StreamBaseVisitor* visitor) override;
  bool SetFecParameter(const FecParameter& parameter) override;
  bool GetFecParameter(FecParameter* parameter) const override;

  void OnQueueingBytesUpdated(int delta) override { writer_visitor_->OnQueueingBytesUpdated(delta); }
  void OnSourceSymbolAcked(MemSliceSpanWithCtx payload, time::Time now) override;
  void OnSourceSymbolLost(MemSliceSpanWithCtx payload, time::Time now) override;

  BlockCodingEncoder& encoder() { return encoder_; }
  Time::Delta cleanup_interval() const { return cleanup_interval_; }

 private:
  void FetchCachedFramesToWaitingQueue();
  void SettleClosedGroups(Time now);
  void Push(StreamFrame frame, bool first, bool resend, Time now);
  void FlushEncodeFramesToWaitingQueue();
  void GenerateMetaOnlyFrame();
  void BatchWrite();
  StreamFrame* WaitingFront();
  void WaitingPop();

  StreamBase* stream_;
  StreamBaseVisitor* visitor_;
  FlowController* flow_controller_;
  const Clock* clock_;
  StreamWriterVisitor* writer_visitor_;
  std::unique_ptr<BlockCodingScheme> scheme_;
  BlockCodingEncoder encoder_;
  BlockCodingSentFrameManager sent_frames_;
  CircularDeque<StreamFrame> urgent_;
  CircularDeque<StreamFrame> normal_;
  Time first_write_time_;
  Time::Delta cleanup_interval_ = Time::Delta::FromMilliseconds(500);
  Time last_cleanup_;
  std::unique_ptr<base::Timer> timer_;
  bool can_write_ = true;
  bool hold_ = true;
  std::unique_ptr<StreamCache> cache_;
  std::unique_ptr<SimpleMetaFrameWriter> meta_;
};

}  // namespace kut
}  // namespace kelto
