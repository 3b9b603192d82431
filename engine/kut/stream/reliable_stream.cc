/*
 * Carries an ordered byte stream without gaps. Outgoing data passes through slicer_, gets its
 * sequence number from the serializer and goes to the writer. Incoming frames are placed by their
 * distance from expected_seq_, in receive_buffer_ or, when too far ahead, in far_frames_, and
 * leave from the front through Deliver or OnReadStreamData. held_bytes_ counts payload,
 * held_memory_ what is charged to the session. An end may wait in pending_destroy_ until the
 * writer is empty or, after the peer's normal end, the reader has taken all it can.
 */
#include "engine/kut/stream/reliable_stream.h"

#include <algorithm>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/base/kut_types.h"
#include "engine/kut/stream/flow_controller.h"
#include "engine/kut/base/held_memory.h"

namespace kelto {
namespace kut {
namespace {

// Affects logging alone; a frame beyond this gap is still stored.
constexpr uint32_t kLostTooMuchGap = 100;
// Table memory every stream may use whatever it holds: 1024 slots.
constexpr uint64_t kBaseTableBytes = 16384;
constexpr char kBytesMissingReason[] = "ended by the peer with bytes missing";

}  // namespace

// A stream gets a writer or a reader, depending on its direction. Without a retry limit or an
// expiry, the writer does not give a frame up, which the reader needs since it cannot pass a gap.
StreamBase::StreamConfig ReliableStream::MakeStreamConfig(Direction direction, const Config& config) {
  StreamConfig out;
  out.bidirectional_id = config.bidirectional_id;
  if (direction == kOutgoingDirection) {
    WriterConfig writer;
    writer.kind = config.writer_reader_kind;
    writer.queue_type = kOrderFirstQueue;
    writer.max_retry_times = uint16_t{CachedFrame::kNoRetryLimit};
    writer.expiration = Time::Delta::Infinite();
    writer.max_buffer_size =
        uint64_t{config.max_send_buffer_size < kMaxSendBufferSize ? config.max_send_buffer_size : kMaxSendBufferSize};
    writer.writer_parameter = config.writer_parameter;
    out.writer = writer;
  } else {
    ReaderConfig reader;
    reader.kind = config.writer_reader_kind;
    out.reader = reader;
  }
  out.flow_control = config.flow_control;
  return out;
}

ReliableStream::ReliableStream(uint16_t id, StreamBaseVisitor* visitor, StreamSerializerInterface* serializer,
                               uint16_t type_id, const std::vector<uint8_t>& meta, const Clock* clock,
                               Direction direction, Config config)
    : StreamBase(id, visitor, serializer, type_id, meta, clock, MakeStreamConfig(direction, config)),
      slicer_(config.aggregate_small_writes, serializer ? serializer->MaxSerializedOverhead() : 0, writer(), visitor) {}

// Gives back what is still charged to the session for data the reader did not take.
ReliableStream::~ReliableStream() { ReleaseMemory(held_memory_); }

size_t ReliableStream::GetAvailableSendBuffer() const {
  if (writer() == nullptr) return 0;
  size_t remaining = writer()->GetRemainingCacheSize();
  // Bytes held in the slicer are not in the cache yet but will need room there: 5000 remaining
  // with 1200 held leaves 3800.
  return remaining > slicer_.held_bytes() ? remaining - slicer_.held_bytes() : 0;
}

SendResult ReliableStream::OnSendStreamData(memory::MemSliceSpan&& data, uint8_t flags, Priority, uint32_t ctx) {
  // After a normal close has begun, new data would postpone the end that waits for the writer to
  // empty.
  if (closing_) return MakeSendResult(kSendNotWritable, 0);
  slicer_.set_visitor(visitor());
  Fragments fragments;
  SendResult result = slicer_.AddStreamData(std::move(data), ctx, &fragments, Now(), flags & 1);
  if (SendStatusOf(result) == kSendNoRoom) {
    KUT_LOG_FIRST_N(1, 10) << "Reliable(" << stream_id() << ") "
                           << "no buffer left in stream, cache_size_limitation: " << GetAvailableSendBuffer();
    return result;
  }
  if (SendStatusOf(result) == kSendEmpty) return result;
  SendFragments(std::move(fragments), flags & 1);
  return result;
}

void ReliableStream::SendFragments(Fragments&& fragments, bool app_flag) {
  for (MemSliceSpanWithCtx& fragment : fragments) {
    if (writer() == nullptr || serializer() == nullptr) return;
    CachedFrame frame;
    // Taken before serialization, so the size that flow control counts excludes the serializer's
    // header.
    frame.payload_size = static_cast<uint16_t>(fragment.length());
    frame.flags = app_flag ? CachedFrame::kAppFlag0 : 0;
    frame.priority = kDefaultFramePriority;
    memory::MemSliceSpan serialized;
    if (!serializer()->SerializeToAndGetSeq(fragment.span, &serialized, &frame.seq)) return;
    frame.payload = MemSliceSpanWithCtx(std::move(serialized), fragment.ctx);
    writer()->WriteNewFrame(std::move(frame));
  }
}

void ReliableStream::OnFrameAckedInternal(uint32_t, const StreamFrame&, const Time::Delta&, Time time) {
  // An acknowledgement is the moment to send small writes held back so far. This goes before the
  // check below, so that frames just flushed still delay the end.
  if (slicer_.held_bytes() > 0) SendFragments(slicer_.MaybeFlush(time), false);
  CheckPendingDestroy();
}

void ReliableStream::OnFlush() {
  if (writer() != nullptr && slicer_.held_bytes() > 0) SendFragments(slicer_.FlushData(), false);
}

void ReliableStream::OnFrameReceived(uint32_t seq, const StreamFrame& frame) {
  const uint32_t mask = seq_mask();
  // Sequence numbers wrap, so old and new are told apart by half the range. With a mask of 65535
  // and 2 expected, frame 65535 is 3 behind and dropped, while frame 5 gives 65533 and counts as 3
  // ahead.
  uint32_t behind = (expected_seq_ - seq) & mask;
  if (behind != 0 && behind < mask / 2) {
    KUT_LOG(0) << "Reliable(" << stream_id() << ") "
               << "received too old frame " << seq << ", expected " << expected_seq_;
    return;
  }
  memory::MemSlice block;
  if (serializer() == nullptr || !serializer()->SerializeFromToBlock(frame.payload(), &block)) return;
  uint32_t index = (seq - expected_seq_) & mask;
  // An occupied slot or a known far position means a duplicate, which must not be charged or
  // stored again.
  const bool fresh = index < receive_buffer_.size()
                         ? receive_buffer_[index].empty()
                         : far_frames_.empty() || far_frames_.find(front_pos_ + index) == far_frames_.end();
  if (fresh && !StoreBlock(index, seq, frame, block)) return;
  // Also reached for duplicates, so data refused earlier can be offered again. In once mode the
  // reader is not called while data_left_ says that it still has data to fetch.
  if (has_incoming_visitor() && !receive_buffer_.empty() && !receive_buffer_.front().empty() &&
      (incoming_trigger_mode() == kTriggerAlways || (incoming_trigger_mode() == kTriggerOnce && !data_left_))) {
    Deliver();
  }
}

bool ReliableStream::StoreBlock(uint32_t index, uint32_t seq, const StreamFrame& frame, const memory::MemSlice& block) {
  // Offsets are only claims: count the bytes really held, so that no peer makes this side hold more than the flow
  // control ever lets it send.
  if (flow_controller() != nullptr &&
      flow_controller()->bytes_consumed() + held_bytes_ + block.length() > flow_controller()->ReceiveLimit()) {
    KUT_LOG(2) << "Reliable(" << stream_id()
               << ") received more data than the flow control limit, held: " << held_bytes_
               << ", consumed: " << flow_controller()->bytes_consumed();
    EndForFlowControl();
    return false;
  }
  // The session is charged for the memory the kept slice pins, which need not equal its payload
  // length.
  const memory::MemSlice kept = HoldableSlice(block);
  if (!HoldMemory(PinnedBytes(kept))) {
    KUT_LOG(2) << "Reliable(" << stream_id() << ") received data beyond the session's held bytes bound, held: "
               << held_memory_;
    Guard guard(this);
    visitor()->OnUnrecoverableError(kFlowControlSentTooMuchData, "received data beyond the held bytes bound");
    return false;
  }
  if (index >= receive_buffer_.size()) {
    if (index > receive_buffer_.size() + kLostTooMuchGap) {
      KUT_LOG(2) << "Reliable(" << stream_id() << ") "
                 << "Lost too much frames, expected: " << expected_seq_ << ", received: " << seq;
    }
    // Bounds the empty slots a gap may cost: a tiny frame 60000 positions ahead goes into
    // far_frames_ instead of adding 60000 slots to the table.
    if (index <= TableReach(held_bytes_ + block.length())) {
      while (receive_buffer_.size() < index) receive_buffer_.push_back(memory::MemSlice());
      receive_buffer_.push_back(kept);
    } else if (!kept.empty()) {
      // An empty payload would be an empty slot in the table too.
      far_frames_.emplace(front_pos_ + index, kept);
    }
  } else {
    receive_buffer_[index] = kept;
  }
  held_bytes_ += block.length();
  // More held bytes extend the reach, and the table may have just grown past a far frame, which
  // then belongs in its slot.
  if (!far_frames_.empty()) PullNearFrames();
  if (flow_controller() == nullptr) return true;
  uint64_t offset = 0;
  if (!serializer()->ParseSpanOffset(frame.payload(), &offset)) return true;
  // The offset claimed in the frame is checked as well, after the bytes really held.
  flow_controller()->UpdateHighestReceivedOffset(offset + block.length());
  if (!flow_controller()->ExceedsReceiveLimit()) return true;
  KUT_LOG(2) << "Reliable(" << stream_id() << ") received data beyond the flow control limit, offset: "
             << flow_controller()->highest_received_offset();
  EndForFlowControl();
  return false;
}

// Highest index the table may have. It grows with the held bytes, so empty slots take no more
// memory than the larger of the base size and the data: with 16-byte slices, 1023 at first and
// 2047 with 32768 bytes held.
uint64_t ReliableStream::TableReach(uint64_t held) const {
  return std::max(kBaseTableBytes, held) / sizeof(memory::MemSlice) - 1;
}

void ReliableStream::PullNearFrames() {
  const uint64_t reach = TableReach(held_bytes_);
  // The map is ordered by position, so the first entry out of reach ends the search. Keys count
  // from the start of the stream and do not wrap, hence the subtraction of front_pos_.
  while (!far_frames_.empty()) {
    auto first = far_frames_.begin();
    const uint64_t index = first->first - front_pos_;
    if (index >= receive_buffer_.size()) {
      if (index > reach) return;
      while (receive_buffer_.size() < index) receive_buffer_.push_back(memory::MemSlice());
      receive_buffer_.push_back(first->second);
    } else {
      receive_buffer_[index] = first->second;
    }
    far_frames_.erase(first);
  }
}

void ReliableStream::PopFront() {
  receive_buffer_.pop_front();
  // Both positions move with the table before far frames are pulled, as their slots are computed
  // from front_pos_. A far frame that is now next in line lands at the front and becomes readable.
  expected_seq_ = (expected_seq_ + 1) & seq_mask();
  ++front_pos_;
  if (!far_frames_.empty()) PullNearFrames();
}

bool ReliableStream::HoldMemory(uint64_t bytes) {
  if (bytes == 0) return true;
  // The session is asked first, so a refusal leaves held_memory_ unchanged.
  if (visitor() != nullptr && !visitor()->HoldReceivedBytes(bytes)) return false;
  held_memory_ += bytes;
  return true;
}

void ReliableStream::ReleaseMemory(uint64_t bytes) {
  // Capped so that the session does not get back more than this stream has charged.
  bytes = std::min(bytes, held_memory_);
  if (bytes == 0) return;
  held_memory_ -= bytes;
  if (visitor() != nullptr) visitor()->ReleaseReceivedBytes(bytes);
}

// Also cancels the pending end, since nothing is left to drain.
void ReliableStream::OnDropReceived() {
  if (end_alarm_) end_alarm_->Cancel();
  receive_buffer_.clear();
  far_frames_.clear();
  held_bytes_ = 0;
  data_left_ = false;
  ReleaseMemory(held_memory_);
}

void ReliableStream::EndForFlowControl() {
  if (visitor() == nullptr) return;
  Guard guard(this);
  StartDestroying(Source::kSelf, kFlowControlSentTooMuchData, "data beyond the flow control limit",
                  DestroyStreamOption::Normal());
}

void ReliableStream::Deliver() {
  while (has_incoming_visitor() && !receive_buffer_.empty() && !receive_buffer_.front().empty()) {
    memory::MemSlice block = receive_buffer_.front();
    // Measured before the callback. The charge stays until the reader takes the block, so a
    // refusal has just held_bytes_ and the positions to restore.
    const uint64_t pinned = PinnedBytes(block);
    held_bytes_ -= block.length();
    uint32_t taken_seq = expected_seq_;
    // The block leaves the table before the callback, because the reader may call OnReadStreamData
    // inside it and must not get the same block twice.
    PopFront();
    if (!RecvStreamData(block)) {
      // An unmoved position shows that nothing else was read in the callback, so the refused block
      // can go back to the front. Otherwise its place is gone and it counts as taken.
      if (expected_seq_ == ((taken_seq + 1) & seq_mask())) {
        receive_buffer_.push_front(block);
        held_bytes_ += block.length();
        expected_seq_ = taken_seq;
        --front_pos_;
        break;
      }
      KUT_LOG(2) << "Reliable(" << stream_id() << ") "
                 << "Do NOT call |ReadStreamData| and return false in "
                 << "on_stream_frame_received";
    }
    ReleaseMemory(pinned);
    Consumed(block.length());
  }
  data_left_ = Readable();
  MaybeEndDrain();
}

void ReliableStream::Consumed(uint32_t bytes) {
  // While draining, the peer has already ended the stream, so further credit would serve nothing.
  if (flow_controller() != nullptr && !draining_) flow_controller()->AddBytesConsumed(bytes);
}

bool ReliableStream::OnReadStreamData(std::vector<memory::MemSlice>* out, size_t max_bytes) {
  if (out == nullptr || receive_buffer_.empty()) return false;
  out->reserve(out->size() + std::min<size_t>(max_bytes / 1024, receive_buffer_.size()));
  size_t taken = 0;
  while (!receive_buffer_.empty() && !receive_buffer_.front().empty() && taken < max_bytes) {
    memory::MemSlice& front = receive_buffer_.front();
    size_t allowed = max_bytes - taken;
    size_t length = front.length();
    // Splits a block larger than the room left: with 1000 allowed and 1400 in front, 1000 go out
    // and 400 stay. The slot, expected_seq_ and the memory charge remain until the rest is read.
    if (length > allowed) {
      memory::MemSlice part = front;
      part.SetRelativeEndPointer(static_cast<uint32_t>(allowed));
      out->push_back(part);
      front.set_begin(front.begin() + static_cast<uint32_t>(allowed));
      length = allowed;
      held_bytes_ -= length;
    } else {
      out->push_back(front);
      held_bytes_ -= length;
      // front refers into the table, so its size has to be read before PopFront removes it.
      const uint64_t pinned = PinnedBytes(front);
      PopFront();
      ReleaseMemory(pinned);
    }
    taken += length;
    Consumed(static_cast<uint32_t>(length));
  }
  // Lets a reader in once mode be called again, now that it has emptied what was readable.
  if (!Readable()) data_left_ = false;
  MaybeEndDrain();
  return taken > 0;
}

void ReliableStream::OnStartDestroying(Source source, ErrorCode code, const std::string& reason, DestroyStreamOption) {
  if (destroyed_ || draining_) return;
  const bool normal = IsNormalEnd(code);
  // The peer ends normally once it saw every byte acknowledged: what this side still holds is the reader's, and the
  // end reaches the owner after the reader took it all. A peer that ended with bytes missing here (held past a gap)
  // ends the stream as an error once the reader reaches the gap, never as a whole stream.
  if (source == Source::kPeer && normal && Readable()) {
    draining_ = true;
    pending_destroy_ = [this, code, reason] { EndAtPeersEnd(code, reason); };
    return;
  }
  if (source == Source::kPeer && normal) {
    EndAtPeersEnd(code, reason);
    return;
  }
  // An error, or an abnormal end by the peer, does not wait for anything: small writes still held
  // are dropped and the owner is told at once.
  if (source == Source::kPeer || !normal) {
    slicer_.Clear();
    destroyed_ = true;
    DestroyAndCallBack(source, code, reason);
    return;
  }
  // This side's own normal end. Held writes are flushed before closing_ bars new ones, and the
  // owner is told once the writer is empty, which CheckPendingDestroy may find true right away.
  OnFlush();
  closing_ = true;
  pending_destroy_ = [this, source, code, reason] {
    destroyed_ = true;
    DestroyAndCallBack(source, code, reason);
  };
  CheckPendingDestroy();
}

void ReliableStream::EndAtPeersEnd(ErrorCode code, const std::string& reason) {
  destroyed_ = true;
  slicer_.Clear();
  // Frames held past a gap prove that bytes are missing, so the normal code is replaced by
  // kBytesMissing.
  if (!HoldsPastGap()) {
    DestroyAndCallBack(Source::kPeer, code, reason);
    return;
  }
  KUT_LOG(2) << "Reliable(" << stream_id() << ") "
             << "ended by the peer with bytes missing, held past them: " << held_bytes_;
  DestroyAndCallBack(Source::kPeer, kBytesMissing, kBytesMissingReason);
}

// Called from within delivery and reading, so the end goes through an alarm set for now instead of
// running inside the reader's own call.
void ReliableStream::MaybeEndDrain() {
  if (!draining_ || Readable() || !pending_destroy_ || visitor() == nullptr) return;
  if (!end_alarm_) {
    end_alarm_.reset(visitor()->CreateAlarm());
    if (!end_alarm_) return;
    end_alarm_->SetCallback(&ReliableStream::OnEndAlarm, this);
  }
  if (!end_alarm_->IsSet()) end_alarm_->Set(Now());
}

void ReliableStream::OnEndAlarm() {
  if (!draining_ || !pending_destroy_) return;
  Guard guard(this);
  // Moved out before the call, so the end runs once and stays valid even if the callback changes
  // pending_destroy_. The explicit null is needed because a moved-from std::function has an
  // unspecified state.
  auto pending = std::move(pending_destroy_);
  pending_destroy_ = nullptr;
  pending();
}

// Gives up the unread data and the waiting end without calling the owner; false when no drain is
// under way.
bool ReliableStream::AbandonDrain() {
  if (!draining_ || destroyed_) return false;
  pending_destroy_ = nullptr;
  destroyed_ = true;
  OnDropReceived();
  return true;
}

bool ReliableStream::AbandonSend(Source source, ErrorCode code, const std::string& reason) {
  if (destroyed_) return false;
  // Captures copies, as it may be kept and run later. It empties the writer too, so unacknowledged
  // frames are not sent again.
  auto abandon = [this, source, code, reason] {
    pending_destroy_ = nullptr;
    destroyed_ = true;
    slicer_.Clear();
    if (writer() != nullptr) writer()->Clear();
    DestroyAndCallBack(source, code, reason);
  };
  // Before a normal close has begun, the base class decides whether an end is waiting to be
  // replaced. After it, the end waiting in pending_destroy_ is overtaken and this one runs at
  // once.
  if (!closing_) return ReplaceDeferredDestroy(source, std::move(abandon));
  if (pending_destroy_ == nullptr) return false;
  abandon();
  return true;
}

// Runs after each acknowledgement and at the close itself; the end waits until the writer reports
// nothing left.
void ReliableStream::CheckPendingDestroy() {
  if (!closing_ || destroyed_ || !pending_destroy_) return;
  if (writer() != nullptr && !writer()->NothingToWrite()) return;
  auto pending = std::move(pending_destroy_);
  pending_destroy_ = nullptr;
  pending();
}

}  // namespace kut
}  // namespace kelto
