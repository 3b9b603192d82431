#pragma once

#include <functional>
#include <map>
#include <memory>

#include "engine/kut/base/circular_deque.h"
#include "engine/kut/stream/stream_base.h"
#include "engine/kut/stream/stream_data_slicer.h"
#include "engine/utils/tools/alarm.h"

namespace kelto {
namespace kut {

// Stream types 2, 4 and 6: every byte once and in order, flow controlled, resent without limit.
class ReliableStream : public StreamBase {
 public:
  static constexpr uint32_t kMaxSendBufferSize = 10485760;

  struct Config {
    Optional<uint16_t> bidirectional_id;
    uint32_t writer_reader_kind = kSimpleWriter;
    FlowControlConfig flow_control;
    uint32_t max_send_buffer_size = kMaxSendBufferSize;
    bool aggregate_small_writes = false;
    uint16_t writer_parameter = 0;
  };

  // Takes the serializer over.
  ReliableStream(uint16_t id, StreamBaseVisitor* visitor, StreamSerializerInterface* serializer, uint16_t type_id,
                 const std::vector<uint8_t>& meta, const Clock* clock, Direction direction, Config config);
  ~ReliableStream() override;

  size_t GetAvailableSendBuffer() const override;

  // Bytes of payload held in the receive buffer, waiting for delivery or a read.
  uint64_t held_bytes() const { return held_bytes_; }
  // Memory those payloads keep alive (their blocks and bookkeeping), as charged to the visitor.
  uint64_t held_memory() const { return held_memory_; }
  // Slots of the in-order table (used and allocated) and payloads waiting beyond its reach.
  size_t receive_slots() const { return receive_buffer_.size(); }
  size_t receive_slot_capacity() const { return receive_buffer_.capacity(); }
  size_t far_frame_count() const { return far_frames_.size(); }
  bool AbandonDrain() override;
  bool draining_received() const override { return draining_ && !destroyed_; }
  bool send_draining() const override { return (closing_ && !destroyed_) || StreamBase::send_draining(); }
  uint64_t unacked_send_bytes() const override { return StreamBase::unacked_send_bytes() + slicer_.held_bytes(); }
  uint64_t unsent_send_bytes() const override { return StreamBase::unsent_send_bytes() + slicer_.held_bytes(); }
  bool AbandonSend(Source source, ErrorCode code, const std::string& reason) override;

 protected:
  void OnFrameReceived(uint32_t seq, const StreamFrame& frame) override;
  void OnFrameAckedInternal(uint32_t seq, const StreamFrame& frame, const Time::Delta& delay, Time time) override;
  void OnStartDestroying(Source source, ErrorCode code, const std::string& reason, DestroyStreamOption option) override;
  SendResult OnSendStreamData(memory::MemSliceSpan&& data, uint8_t flags, Priority priority, uint32_t ctx) override;
  bool OnReadStreamData(std::vector<memory::MemSlice>* out, size_t max_bytes) override;
  void OnClearSendBuffer() override {}
  void OnFlush() override;
  void OnEnablePayloadTruncation(bool enable) override { slicer_.set_truncation(enable); }
  void OnDropReceived() override;

 private:
  static StreamConfig MakeStreamConfig(Direction direction, const Config& config);
  void SendFragments(Fragments&& fragments, bool app_flag);
  void Deliver();
  void CheckPendingDestroy();
  bool Readable() const { return !receive_buffer_.empty() && !receive_buffer_.front().empty(); }
  // Bytes are held past a missing one: what the reader can take ends before bytes the peer sent.
  bool HoldsPastGap() const { return !Readable() && (held_bytes_ > 0 || !far_frames_.empty()); }
  // Ends the stream for the peer's end: as an error when bytes before it are missing, else as the peer ended it.
  void EndAtPeersEnd(ErrorCode code, const std::string& reason);
  // Counts bytes the reader took; a drained stream has no peer left to offer more room to.
  void Consumed(uint32_t bytes);
  // Once a draining stream has handed everything over, its end is reported on the next turn of the loop, outside the
  // reader's own call.
  void MaybeEndDrain();
  void OnEndAlarm();
  // Stores a new payload at `index`; false when it ended the stream instead.
  bool StoreBlock(uint32_t index, uint32_t seq, const StreamFrame& frame, const memory::MemSlice& block);
  void EndForFlowControl();
  // Charges the visitor for `bytes` more held memory; false when it refuses.
  bool HoldMemory(uint64_t bytes);
  void ReleaseMemory(uint64_t bytes);
  // Highest table index the slots may cost memory for: a far claim costs no more than the bytes really held.
  uint64_t TableReach(uint64_t held) const;
  void PopFront();
  // Moves far payloads that came within reach into the table.
  void PullNearFrames();

  CircularDeque<memory::MemSlice> receive_buffer_;
  uint32_t expected_seq_ = 0;
  // Unwrapped sequence number of the table's front; keys of `far_frames_` count from the same origin.
  uint64_t front_pos_ = 0;
  std::map<uint64_t, memory::MemSlice> far_frames_;
  uint64_t held_bytes_ = 0;
  uint64_t held_memory_ = 0;
  bool data_left_ = false;
  bool destroyed_ = false;
  bool closing_ = false;
  bool draining_ = false;
  std::function<void()> pending_destroy_;
  std::unique_ptr<base::Alarm> end_alarm_;
  StreamDataSlicer slicer_;
};

}  // namespace kut
}  // namespace kelto
