/*
 * Sends a stream's cached frames one write turn at a time and announces the stream to the peer
 * along the way. New frames enter the cache through WriteNewFrame and usually leave through
 * WriteHeadingFrame, which checks flow control, adds the announcement header while meta_ exists
 * and hands the result to the session visitor. Acknowledgements drop meta_ and mark cache entries,
 * losses may go back through RetransferFrame, and window updates restart writing. can_write_ is
 * the common brake: a refused write clears it and OnCanWrite sets it again.
 */
#include "engine/kut/stream/simple_stream_writer.h"

#include <algorithm>
#include <cmath>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/stream/flow_controller.h"
#include "engine/kut/stream/stream_base.h"

namespace kelto {
namespace kut {
namespace {

// Compared with greater-than: with 4 in flight a fifth may still go, with 5 none.
constexpr uint32_t kMaxMetaOnlyInFlight = 4;
constexpr int64_t kMinMetaIntervalUs = 1000;

}  // namespace

// The template is filled once here, so meta or options changed on the stream later do not reach
// the header frames. The overhead leaves out the fixed frame header and counts what the meta and
// option blocks add.
SimpleMetaFrameWriter::SimpleMetaFrameWriter(StreamBase* stream, StreamBaseVisitor* visitor)
    : visitor_(visitor), template_(stream->stream_id(), 0) {
  template_.set_meta(stream->meta());
  template_.set_opt(stream->options().SerializeTo());
  header_overhead_ = template_.SerializedSize() - sizeof(StreamFrameHeader);
}

bool SimpleMetaFrameWriter::WillingToWriteMetaOnlyFrame(Time now) const {
  if (visitor_ == nullptr || in_flight_ > kMaxMetaOnlyInFlight) return false;
  // Half the link's round trip, but not below 1000 us: an RTT of 50 ms gives 25 ms, while an RTT
  // of 1 ms gives 500 us and is raised to 1000 us.
  int64_t interval = std::max<int64_t>(std::llround(visitor_->LinkRtt().ToMicroseconds() * 0.5), kMinMetaIntervalUs);
  return !last_sent_.IsInitialized() || now - last_sent_ >= Time::Delta(interval);
}

bool SimpleMetaFrameWriter::CanBringPayload(const memory::MemSliceSpan& payload) const {
  return visitor_ != nullptr && payload.length() + header_overhead_ <= visitor_->MaxFrameSize();
}

// A payload that fits carries the header regardless of pacing and the in-flight count; those
// limits hold only for header-only frames.
bool SimpleMetaFrameWriter::WillingToWriteMetaFrame(Time now, const memory::MemSliceSpan* payload) const {
  return (payload != nullptr && CanBringPayload(*payload)) || WillingToWriteMetaOnlyFrame(now);
}

StreamFrame SimpleMetaFrameWriter::ComposeMetaFrame(const CachedFrame* frame) const {
  StreamFrame composed = template_;
  composed.set_flags(composed.flags() & ~StreamFrame::kAppFlag);
  composed.set_payload(memory::MemSliceSpan());
  if (frame != nullptr && CanBringPayload(frame->payload.span)) {
    composed.set_payload(frame->payload.span);
    composed.set_ctx(frame->seq);
    if (frame->Has(CachedFrame::kAppFlag0)) composed.set_flags(composed.flags() | StreamFrame::kAppFlag);
  }
  return composed;
}

void SimpleMetaFrameWriter::OnMetaFrameSent(Time now, const StreamFrame& frame) {
  // Only header-only frames count as in flight, but a header riding on a payload restarts the
  // pacing interval too.
  if (frame.payload().empty()) ++in_flight_;
  last_sent_ = now;
}

bool SimpleMetaFrameWriter::OnMetaFrameLost(const StreamFrame& frame) {
  auto size = [](const std::vector<uint8_t>* block) { return block ? block->size() : 0; };
  if (size(frame.meta()) != size(template_.meta()) || size(frame.opt()) != size(template_.opt())) return false;
  last_sent_ = Time();
  if (frame.payload().empty() && in_flight_ > 0) --in_flight_;
  return true;
}

SimpleStreamWriter::SimpleStreamWriter(StreamBase* stream, StreamBaseVisitor* visitor, FlowController* flow_controller,
                                       const Clock* clock, StreamWriterVisitor* writer_visitor,
                                       SendingQueueType queue_type, StreamCache* shared_cache)
    : stream_(stream),
      visitor_(visitor),
      flow_controller_(flow_controller),
      clock_(clock),
      writer_visitor_(writer_visitor),
      meta_(std::make_unique<SimpleMetaFrameWriter>(stream, visitor)) {
  // Only a cache built here gets this writer as its visitor and is owned by it.
  if (shared_cache == nullptr) {
    own_cache_ = std::make_unique<StreamCache>(stream->seq_mask(), this, queue_type);
    cache_ = own_cache_.get();
  } else {
    cache_ = shared_cache;
  }
}

StreamFrame SimpleStreamWriter::BuildFrame(uint16_t stream_id, const CachedFrame& frame) {
  StreamFrame out(stream_id, frame.Has(CachedFrame::kAppFlag0) ? StreamFrame::kAppFlag : 0);
  out.set_payload(frame.payload.span);
  out.set_ctx(frame.seq);
  return out;
}

// Resent frames pass even when the window is full, since their bytes were charged at the first
// transmission.
bool SimpleStreamWriter::IsFlowControlBlocked(const CachedFrame& frame) const {
  return frame.resend_count == 0 && flow_controller_ != nullptr && flow_controller_->IsBlocked(frame.payload_size);
}

// Until the cache is initialized or NotifyRemoteInstantly clears wait_for_data_, even the header
// is held back. A blocked first frame also ends the search, with no header-only frame offered in
// its place.
bool SimpleStreamWriter::WillingToWrite(Priority* priority) {
  if (!cache_->initialized() && wait_for_data_) return false;
  if (CachedFrame* frame = cache_->GetFirstSendingFrame()) {
    if (IsFlowControlBlocked(*frame)) return false;
    *priority = frame->priority;
    return true;
  }
  if (meta_ && meta_->WillingToWriteMetaOnlyFrame(clock_->Now())) {
    *priority = stream_->priority();
    return true;
  }
  return false;
}

void SimpleStreamWriter::OnCanWrite() {
  can_write_ = true;
  WriteHeadingFrame();
}

void SimpleStreamWriter::OnFirstTransmission(uint32_t seq, const StreamFrame& frame, uint16_t payload_size) {
  // This gate keeps a resend from being reported as sent again or charged to the window twice.
  if (!cache_->MarkAsFirstSent(seq)) return;
  writer_visitor_->OnFrameSent(seq, frame);
  if (flow_controller_) flow_controller_->AddBytesSent(payload_size);
}

// Returns the serialized size written, or 0 when nothing went out, which is what ends the callers'
// loops.
size_t SimpleStreamWriter::WriteHeadingFrame() {
  if (!can_write_ || visitor_ == nullptr) return 0;
  if (!cache_->initialized() && wait_for_data_) return 0;
  Time now = clock_->Now();
  CachedFrame* frame = cache_->GetFirstSendingFrame();
  if (frame != nullptr && IsFlowControlBlocked(*frame)) {
    KUT_LOG(0) << "frame#" << frame->seq << " is blocked by flow control";
    return 0;
  }
  StreamFrame out;
  bool with_header = false;
  // If the payload does not fit beside the header, a header-only frame goes now and the data stays
  // at the head of the queue for another turn. If pacing forbids that, the data goes as a plain
  // frame.
  if (meta_ && meta_->WillingToWriteMetaFrame(now, frame ? &frame->payload.span : nullptr)) {
    out = meta_->ComposeMetaFrame(frame);
    with_header = true;
  } else if (frame == nullptr) {
    KUT_LOG(0) << "no frame to write";
    return 0;
  } else {
    out = BuildFrame(stream_->stream_id(), *frame);
  }
  uint16_t stream_id = stream_->stream_id();
  // Nothing has been popped or counted yet, so a refusal leaves the data queued for the turn after
  // OnCanWrite.
  if (visitor_->WriteData(out) != kWriteTaken) {
    can_write_ = false;
    visitor_->MarkStreamReady(stream_id, 0);
    if (frame != nullptr) KUT_LOG(0) << "frame#" << frame->seq << " is pending in session";
    return 0;
  }
  if (!first_write_time_.IsInitialized()) first_write_time_ = now;
  size_t size = out.SerializedSize();
  if (!out.payload().empty() && frame != nullptr) {
    OnFirstTransmission(frame->seq, out, frame->payload_size);
  }
  if (with_header && meta_) meta_->OnMetaFrameSent(now, out);
  if (!out.payload().empty()) cache_->PopFirstSendingFrame();
  Priority priority;
  if (visitor_ != nullptr && WillingToWrite(&priority)) visitor_->MarkStreamReady(stream_id, size);
  return size;
}

SendResult SimpleStreamWriter::WriteNewFrame(CachedFrame&& frame) {
  if (visitor_ == nullptr) return MakeSendResult(kSendNotWritable, 0);
  Time now = clock_->Now();
  // Decided before AddFrame, which takes the frame over. The queue must be empty so the new frame
  // does not overtake older ones, and meta_ must be gone because the direct path adds no header.
  bool direct =
      can_write_ && !meta_ && cache_->queueing_bytes() == 0 && cache_->queue_empty() && !IsFlowControlBlocked(frame);
  CachedFrame* entry = cache_->AddFrame(now, std::move(frame), false);
  if (entry == nullptr) return MakeSendResult(kSendNoRoom, 0);
  uint16_t payload_size = entry->payload_size;
  if (!direct) {
    cache_->PushIntoSendingQueue(entry);
    WriteHeadingFrame();
    return MakeSendResult(kSendTaken, payload_size);
  }
  StreamFrame out = BuildFrame(stream_->stream_id(), *entry);
  // A refusal here still returns kSendTaken, because the frame is in the cache and now waits in
  // the queue.
  if (visitor_->WriteData(out) != kWriteTaken) {
    cache_->PushIntoSendingQueue(entry);
    can_write_ = false;
    visitor_->MarkStreamReady(stream_->stream_id(), 0);
    return MakeSendResult(kSendTaken, payload_size);
  }
  if (!first_write_time_.IsInitialized()) first_write_time_ = now;
  OnFirstTransmission(out.ctx().value(), out, payload_size);
  return MakeSendResult(kSendTaken, payload_size);
}

bool SimpleStreamWriter::RetransferFrame(uint32_t seq) {
  if (!cache_->MarkAsLost(seq, clock_->Now())) return false;
  WriteHeadingFrame();
  return true;
}

bool SimpleStreamWriter::OnStreamFrameAcked(const StreamFrame& frame, const Time::Delta& delay, Time time) {
  if (meta_ && (frame.meta() != nullptr || frame.opt() != nullptr)) {
    // An acknowledged frame with meta or options shows that the peer knows the stream. The header
    // is dropped before the loop so that what follows goes out as plain frames.
    meta_.reset();
    while (WriteHeadingFrame() > 0) {
    }
  }
  if (frame.payload().empty()) return true;
  if (!frame.ctx()) return false;
  uint32_t seq = frame.ctx().value();
  if (!cache_->MarkAsAcked(seq, time)) return false;
  writer_visitor_->OnFrameAcked(seq, frame, delay, time);
  return true;
}

void SimpleStreamWriter::OnStreamFrameLost(const StreamFrame& frame) {
  if (frame.ctx()) {
    uint32_t seq = frame.ctx().value();
    if (cache_->CheckLost(seq) && writer_visitor_->OnFrameLost(seq, frame)) {
      RetransferFrame(seq);
    } else {
      // A frame given up leaves the cache now, so a draining stream can see it has nothing left.
      cache_->EraseUselessFrames(clock_->Now());
    }
    return;
  }
  if (meta_ && meta_->OnMetaFrameLost(frame)) WriteHeadingFrame();
}

void SimpleStreamWriter::OnWindowUpdate(uint64_t offset) {
  if (flow_controller_ == nullptr) return;
  if (!flow_controller_->OnWindowUpdateFrame(offset)) return;
  // Header-only frames cannot keep this loop going, since each one sent restarts the pacing
  // interval.
  while (WriteHeadingFrame() > 0) {
  }
}

void SimpleStreamWriter::OnTimer(Time now) {
  if (last_cleanup_.IsInitialized() && now - last_cleanup_ < cleanup_interval_) return;
  last_cleanup_ = now;
  cache_->EraseUselessFrames(now);
}

// A negative expiration leaves the cleanup interval alone. Otherwise it becomes half the
// expiration, kept between 100 ms and 1 s: 800 ms gives 400 ms, 100 ms gives 100 ms and 3 s gives
// 1 s.
void SimpleStreamWriter::SetExpiration(const Time::Delta& expiration) {
  cache_->set_expiration(expiration);
  if (expiration.ToMicroseconds() < 0) return;
  int64_t half = std::llround(expiration.ToMicroseconds() * 0.5);
  cleanup_interval_ = Time::Delta(std::max<int64_t>(100000, std::min<int64_t>(half, 1000000)));
}

size_t SimpleStreamWriter::GetRemainingCacheSize() const { return cache_->remaining_size(); }

void SimpleStreamWriter::RegisterStreamBaseVisitor(StreamBaseVisitor* visitor) {
  visitor_ = visitor;
  // The header writer keeps its own copy of the pointer, so both must change together.
  if (meta_) meta_->set_visitor(visitor);
}

void SimpleStreamWriter::SetQueueingBytesUpdateWatermark(size_t watermark) {
  cache_->set_queueing_bytes_watermark(watermark);
}

void SimpleStreamWriter::OnQueueingBytesUpdated(int delta) { writer_visitor_->OnQueueingBytesUpdated(delta); }

}  // namespace kut
}  // namespace kelto
