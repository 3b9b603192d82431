/*
 * Tracks, per block, how many frames were sent and acknowledged, and uses that to decide whether a
 * lost frame is resent at once, later or not at all. Sending creates the block's entry, acks erase
 * it once enough frames have arrived, and the timer releases delayed resends only for blocks that
 * still have an entry.
 */
#include "engine/kut/stream/block_stream.h"

namespace kelto {
namespace kut {
namespace {

constexpr Time::Delta kBlockIdleTimeout = Time::Delta::FromSeconds(3);

StreamBase::StreamConfig BlockConfig(Direction direction, Optional<uint16_t> bidirectional_id, uint16_t retry) {
  StreamBase::StreamConfig out;
  out.bidirectional_id = bidirectional_id;
  if (direction == kOutgoingDirection) {
    StreamBase::WriterConfig writer;
    writer.max_retry_times = retry;
    out.writer = writer;
  } else {
    out.reader = StreamBase::ReaderConfig();
  }
  return out;
}

// Serial comparison that survives wraparound: with largest 0xFFFFFFFF and id 2 the unsigned
// difference is 3, so 2 < 0x7FFFFFFE holds. An equal id gives 0xFFFFFFFF and is not newer.
bool IsNewer(uint32_t id, uint32_t largest) { return id - largest - 1 < 0x7FFFFFFEu; }

}  // namespace

BlockStream::BlockStream(uint16_t id, StreamBaseVisitor* visitor, StreamSerializerInterface* serializer,
                         uint16_t type_id, const std::vector<uint8_t>& meta, const Clock* clock, Direction direction,
                         Optional<uint16_t> bidirectional_id, uint16_t retry_limit)
    : StreamBase(id, visitor, serializer, type_id, meta, clock, BlockConfig(direction, bidirectional_id, retry_limit)) {
  SetEnableTimelyCalling(true);
}

void BlockStream::OnFrameSent(uint32_t, const StreamFrame& frame) {
  StreamSerializerInterface::BlockInfo info;
  if (serializer() == nullptr || !serializer()->ParseSpanBlockInfo(frame.payload(), &info)) return;
  auto it = blocks_.find(info.block_id);
  if (it == blocks_.end()) {
    blocks_[info.block_id] = Block{1, info.frame_count, 0, info.frames_needed, Now()};
    return;
  }
  it->second.last_activity = Now();
  // Capped at frame_count, because the ack path tests for equality to learn that the whole block
  // has gone out.
  if (it->second.sent != it->second.frame_count) ++it->second.sent;
}

void BlockStream::OnFrameAckedInternal(uint32_t, const StreamFrame& frame, const Time::Delta&, Time) {
  StreamSerializerInterface::BlockInfo info;
  if (serializer() == nullptr || !serializer()->ParseSpanBlockInfo(frame.payload(), &info)) return;
  auto it = blocks_.find(info.block_id);
  if (it != blocks_.end()) {
    ++it->second.acked;
    it->second.last_activity = Now();
    // Erasing the entry is what cancels pending resends: later losses and due schedule entries
    // find no block and are dropped.
    if (it->second.sent == it->second.frame_count && it->second.acked >= it->second.frames_needed) blocks_.erase(it);
  }
  if (IsNewer(info.block_id, largest_acked_block_)) largest_acked_block_ = info.block_id;
}

bool BlockStream::OnFrameLostInternal(uint32_t seq, const StreamFrame& frame) {
  StreamSerializerInterface::BlockInfo info;
  if (serializer() == nullptr || !serializer()->ParseSpanBlockInfo(frame.payload(), &info)) return false;
  if (!delay_always_ && info.third_count >= info.frames_needed) return false;
  auto it = blocks_.find(info.block_id);
  if (it == blocks_.end()) return false;
  // Blocks up to the largest acknowledged one are resent without delay; only newer ones may wait.
  if (info.block_id != largest_acked_block_ && !IsNewer(info.block_id, largest_acked_block_)) return true;
  if (retransmission_delay_ms_ <= 0) return true;
  if (info.kind != 2 && info.kind != 4 && info.kind != 5) return true;
  if (info.frames_needed >= info.frame_count) return true;
  // Waits for acks that could make the resend needless. With 6 frames of which 4 are needed, 4
  // acks within the 50 ms erase the block once all 6 were sent, and the timer then skips this seq.
  schedule_.emplace(Now().ToMilliseconds() + retransmission_delay_ms_, std::make_pair(info.block_id, seq));
  return false;
}

// Idle blocks go first, so a resend that falls due in the same tick for an expired block is
// dropped. The schedule is ordered by due time, so the loop can stop at the first entry still in
// the future.
void BlockStream::OnInnerTimer(Time now) {
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    it = it->second.last_activity + kBlockIdleTimeout < now ? blocks_.erase(it) : std::next(it);
  }
  while (!schedule_.empty() && schedule_.begin()->first <= now.ToMilliseconds()) {
    auto [block_id, seq] = schedule_.begin()->second;
    schedule_.erase(schedule_.begin());
    if (blocks_.count(block_id) != 0 && writer() != nullptr) writer()->RetransferFrame(seq);
  }
}

void BlockStream::OnSetSelfMaxRetryTimes(uint8_t times) {
  if (writer() != nullptr) writer()->SetMaxRetryTimes(times);
}

}  // namespace kut
}  // namespace kelto
