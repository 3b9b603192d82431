/*
 * Sends frames straight from two queues, resends before new frames, and attaches the stream's
 * metadata until a frame carrying it is acknowledged. New payloads and losses feed the queues, and
 * WriteHeadingFrame takes one frame off per call. A refused write clears can_write_ and marks the
 * stream ready; OnCanWrite sets it again and resumes.
 */
#include "engine/kut/stream/bypass_stream_writer.h"

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/stream/stream_base.h"

namespace kelto {
namespace kut {

BypassStreamWriter::BypassStreamWriter(StreamBase* stream, StreamBaseVisitor* visitor, const Clock* clock,
                                       StreamWriterVisitor* writer_visitor)
    : stream_(stream),
      visitor_(visitor),
      clock_(clock),
      writer_visitor_(writer_visitor),
      meta_(std::make_unique<SimpleMetaFrameWriter>(stream, visitor)) {}

// Until a payload arrives or NotifyRemoteInstantly is called, even pending metadata is held back.
bool BypassStreamWriter::WillingToWrite(Priority* priority) {
  if (!started_ && wait_for_data_) return false;
  *priority = stream_->priority();
  if (!new_frames_.empty() || !resend_frames_.empty()) return true;
  return meta_ && meta_->WillingToWriteMetaOnlyFrame(clock_->Now());
}

bool BypassStreamWriter::NothingToWrite() const {
  return new_frames_.empty() && resend_frames_.empty() && in_flight_ == 0;
}

void BypassStreamWriter::OnCanWrite() {
  can_write_ = true;
  WriteHeadingFrame();
}

void BypassStreamWriter::Queue(StreamFrame frame, bool resend) {
  queued_bytes_ += frame.payload().length();
  // Taken before the move below, after which the frame's payload must not be read.
  int delta = static_cast<int>(frame.payload().length());
  (resend ? resend_frames_ : new_frames_).push_back(std::move(frame));
  writer_visitor_->OnQueueingBytesUpdated(delta);
}

SendResult BypassStreamWriter::WriteNewFrame(CachedFrame&& cached) {
  if (visitor_ == nullptr) return MakeSendResult(kSendNotWritable, 0);
  started_ = true;
  StreamFrame frame(stream_->stream_id(), cached.Has(CachedFrame::kAppFlag0) ? StreamFrame::kAppFlag : 0);
  frame.set_payload(cached.payload.span);
  ++in_flight_;
  uint32_t size = cached.payload_size;
  // The direct path needs both queues empty, or this frame would overtake earlier ones, and no
  // meta_, since metadata is attached only in WriteHeadingFrame. A refused frame is queued and
  // still reported as taken.
  if (can_write_ && !meta_ && new_frames_.empty() && resend_frames_.empty()) {
    if (visitor_->WriteData(frame) != kWriteTaken) {
      Queue(std::move(frame), false);
      can_write_ = false;
      visitor_->MarkStreamReady(stream_->stream_id(), 0);
    } else {
      if (!first_write_time_.IsInitialized()) first_write_time_ = clock_->Now();
      writer_visitor_->OnFrameSent(0, frame);
    }
    return MakeSendResult(kSendTaken, size);
  }
  Queue(std::move(frame), false);
  WriteHeadingFrame();
  return MakeSendResult(kSendTaken, size);
}

size_t BypassStreamWriter::WriteHeadingFrame() {
  if (!can_write_ || visitor_ == nullptr) return 0;
  bool empty = new_frames_.empty() && resend_frames_.empty();
  if (empty && wait_for_data_ && !started_) return 0;
  bool from_resend = !resend_frames_.empty();
  StreamFrame* front = from_resend ? &resend_frames_.front() : (empty ? nullptr : &new_frames_.front());
  Time now = clock_->Now();
  StreamFrame out;
  bool with_header = false;
  // Metadata rides on the front frame when there is one and otherwise goes out alone.
  if (meta_ && meta_->WillingToWriteMetaFrame(now, front ? &front->payload() : nullptr)) {
    CachedFrame carrier;
    if (front != nullptr) {
      carrier.payload.span = front->payload();
      carrier.flags = (front->flags() & StreamFrame::kAppFlag) ? CachedFrame::kAppFlag0 : 0;
    }
    out = meta_->ComposeMetaFrame(front ? &carrier : nullptr);
    // The composed frame is a new object, so the resend count is carried over; without it a resent
    // frame would count as a first send and its retries would start again from 0.
    if (front != nullptr && front->ctx()) out.set_ctx(front->ctx().value());
    if (front != nullptr && !front->ctx() && !out.payload().empty()) out.set_ctx(0);
    with_header = true;
  } else if (front == nullptr) {
    KUT_LOG(0) << "no frame to write";
    return 0;
  } else {
    out = *front;
  }
  // The front frame is still in its queue here, so a refused write loses nothing.
  if (visitor_->WriteData(out) != kWriteTaken) {
    can_write_ = false;
    visitor_->MarkStreamReady(stream_->stream_id(), 0);
    return 0;
  }
  if (!first_write_time_.IsInitialized()) first_write_time_ = now;
  if (with_header && meta_) meta_->OnMetaFrameSent(now, out);
  size_t size = out.SerializedSize();
  // A frame with metadata alone took nothing from the queues, so there is nothing to pop or
  // subtract.
  if (!out.payload().empty()) {
    uint32_t resends = out.ctx() ? out.ctx().value() : 0;
    // Only the first send is reported; resends carry a count of 1 or more.
    if (resends == 0) writer_visitor_->OnFrameSent(0, out);
    uint32_t payload = out.payload().length();
    (from_resend ? resend_frames_ : new_frames_).pop_front();
    queued_bytes_ -= std::min<uint64_t>(queued_bytes_, payload);
    writer_visitor_->OnQueueingBytesUpdated(-static_cast<int>(payload));
    Priority priority;
    if (WillingToWrite(&priority)) visitor_->MarkStreamReady(stream_->stream_id(), size);
  }
  return size;
}

bool BypassStreamWriter::OnStreamFrameAckedInBulk(const StreamFrameList& frames, const Time::Delta& delay, Time time) {
  if (meta_) {
    for (const StreamFrame* frame : frames) {
      if (frame->meta() != nullptr || frame->opt() != nullptr) {
        // One acknowledged frame with metadata shows that the peer has it, so it is no longer
        // attached. The loop then sends what is queued until the queues are empty or a write is
        // refused.
        meta_.reset();
        while (WriteHeadingFrame() > 0) {
        }
        break;
      }
    }
  }
  for (const StreamFrame* frame : frames) {
    // Frames with metadata alone were never counted in in_flight_, so they are left out here.
    if (!frame->payload().empty() && in_flight_ > 0) --in_flight_;
  }
  writer_visitor_->OnBypassFrameAckedInBulk(0, frames, delay, time);
  return true;
}

// A lost payload is queued again with its count raised by one, and in_flight_ stays as it is
// because the payload is still unsettled. With the default limit of 8, the original and resends 1
// to 8 may be sent; losing the one with count 8 gives 8 >= 8, and only then is the loss reported.
void BypassStreamWriter::OnStreamFrameLost(const StreamFrame& frame) {
  if (frame.payload().empty()) {
    if (meta_ && meta_->OnMetaFrameLost(frame)) WriteHeadingFrame();
    return;
  }
  uint32_t resends = frame.ctx() ? frame.ctx().value() : 0;
  if (resends >= max_retry_times_) {
    if (in_flight_ > 0) --in_flight_;
    writer_visitor_->OnFrameLost(0, frame);
    return;
  }
  // Copies only the payload and the app flag; metadata is attached anew by WriteHeadingFrame if it
  // is still wanted.
  StreamFrame copy(frame.stream_id(), frame.flags() & StreamFrame::kAppFlag);
  copy.set_payload(frame.payload());
  copy.set_ctx(resends + 1);
  Queue(std::move(copy), true);
  WriteHeadingFrame();
}

void BypassStreamWriter::Clear() {
  new_frames_.clear();
  resend_frames_.clear();
  queued_bytes_ = 0;
}

// The metadata writer keeps its own visitor pointer, so both are changed together. While the
// visitor is null, new frames are refused and nothing is written.
void BypassStreamWriter::RegisterStreamBaseVisitor(StreamBaseVisitor* visitor) {
  visitor_ = visitor;
  if (meta_) meta_->set_visitor(visitor);
}

}  // namespace kut
}  // namespace kelto
