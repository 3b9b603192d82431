/*
 * Sends each frame in several overlapping groups, so that a lost packet need not cost a
 * retransmission. New frames enter cache_ and its sending queue; IsSendingQueueReady moves them
 * into the window items_, and WriteHeadingFrame sends the unacknowledged part of the window as one
 * group, then slides it by hop_ frames. Until the first acknowledgement the work goes to inner_,
 * which shares the same cache, so frames queued there carry over at the switch. With a group of 1
 * and an empty window, frames skip the window and go out singly.
 */
#include "engine/kut/stream/interleave_stream_writer.h"

#include <algorithm>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/stream/flow_controller.h"
#include "engine/kut/stream/stream_base.h"

namespace kelto {
namespace kut {

// inner_ receives a pointer to cache_, so cache_ has to be declared before it: it is then built
// first and destroyed last.
InterleaveStreamWriter::InterleaveStreamWriter(StreamBase* stream, StreamBaseVisitor* visitor,
                                               FlowController* flow_controller, const Clock* clock,
                                               StreamWriterVisitor* writer_visitor, SendingQueueType queue_type)
    : stream_(stream),
      visitor_(visitor),
      flow_controller_(flow_controller),
      clock_(clock),
      writer_visitor_(writer_visitor),
      cache_(stream->seq_mask(), this, queue_type),
      inner_(std::make_unique<SimpleStreamWriter>(stream, visitor, flow_controller, clock, writer_visitor,
                                                  kPriorityFirstQueue, &cache_)) {
  if (visitor_ != nullptr) timer_.reset(visitor_->CreateTimer());
}

// The timer callback holds this, and timer_ is declared ahead of cache_ and items_, so without the
// reset it would outlive them during destruction.
InterleaveStreamWriter::~InterleaveStreamWriter() { timer_.reset(); }

// Requiring group > overlap keeps hop_ at 1 or more, so the ratio does not divide by zero and the
// window can move. Group 4 with overlap 2 gives hop 2 and ratio 2: a frame travels in two windows.
bool InterleaveStreamWriter::SetFrameInterleave(uint8_t group, uint8_t overlap) {
  if (group <= overlap) return false;
  if (group != group_ || overlap != overlap_) ready_ = false;
  group_ = group;
  overlap_ = overlap;
  hop_ = static_cast<uint8_t>(group - overlap);
  ratio_ = static_cast<double>(group_) / hop_;
  // The timer is needed just for windows that may stay partly filled, and is not set a second time
  // while it runs.
  if (!PlainMode() && timer_ && timer_->Empty()) {
    timer_->UpdateInternal(kTimerIntervalMs, [this] { OnTimer(clock_->Now()); });
  }
  return true;
}

bool InterleaveStreamWriter::SetFecParameter(const FecParameter& parameter) {
  bool result = false;
  if (parameter.redundancy) {
    result = SetFrameInterleave(static_cast<uint8_t>(parameter.redundancy->first & 0xFF),
                                static_cast<uint8_t>(parameter.redundancy->second & 0xFF));
  }
  if (parameter.hop_interval) {
    hop_interval_ = *parameter.hop_interval;
    return true;
  }
  return result;
}

bool InterleaveStreamWriter::GetFecParameter(FecParameter* parameter) const {
  if (parameter == nullptr) return false;
  parameter->redundancy = FecParameter::RedundancyParameter{group_, overlap_};
  parameter->hop_interval = hop_interval_;
  return true;
}

// The built frame is stored, so later windows repeat it with the same sequence number. The list
// keeps the iterators in by_seq_ valid while other items come and go.
void InterleaveStreamWriter::AddToWindow(const CachedFrame& frame) {
  FrameItem item{frame.seq, frame.resend_count != 0,
                 false,     frame.priority,
                 0,         SimpleStreamWriter::BuildFrame(stream_->stream_id(), frame)};
  item.size = item.frame.SerializedSize();
  unacked_bytes_ += item.size;
  priorities_.insert(item.priority);
  items_.push_back(std::move(item));
  by_seq_[frame.seq] = std::prev(items_.end());
}

// Acked here means no longer counted in the window; PopHop also marks items that leave without an
// acknowledgement. The early return keeps size and priority from being taken off twice, and
// erasing by iterator removes one of several equal priorities.
void InterleaveStreamWriter::MarkItemAcked(FrameItem* item) {
  if (item->acked) return;
  item->acked = true;
  unacked_bytes_ -= std::min(unacked_bytes_, item->size);
  auto it = priorities_.find(item->priority);
  if (it != priorities_.end()) priorities_.erase(it);
}

// With group 4 and overlap 2, a window of frames 1 to 4 loses 1 and 2 and can next be filled up to
// 3 to 6. Marking comes first so that the byte count and priorities forget the item before it is
// gone.
void InterleaveStreamWriter::PopHop() {
  for (uint8_t i = 0; i < hop_ && !items_.empty(); ++i) {
    MarkItemAcked(&items_.front());
    by_seq_.erase(items_.front().seq);
    items_.pop_front();
  }
}

void InterleaveStreamWriter::ClearWindow() {
  items_.clear();
  by_seq_.clear();
  priorities_.clear();
  unacked_bytes_ = 0;
}

bool InterleaveStreamWriter::IsSendingQueueReady(Priority* priority) {
  // Reached with a group of 1 when the interleave was reduced while frames were still in the
  // window. Forcing stops the filling and sends the rest as a last group, after which PlainMode
  // holds.
  if (group_ == 1) force_ = true;
  // Nothing in the window awaits sending any more, so its state starts afresh and full windows
  // make room for new frames.
  if (unacked_bytes_ == 0) {
    ready_ = false;
    force_ = false;
    while (items_.size() >= group_) PopHop();
  }
  bool added = false;
  if (!(ready_ && items_.size() >= group_)) {
    // While this is set, OnQueueingBytesUpdated reports nothing: a frame on its way from the queue
    // to the window could be counted in both.
    filling_ = true;
    while (!force_ && items_.size() < group_) {
      CachedFrame* frame = cache_.GetFirstSendingFrame();
      if (frame == nullptr) break;
      // Flow control applies to first transmissions; a resent frame was charged when it first went
      // out.
      if (frame->resend_count == 0 && flow_controller_ != nullptr && flow_controller_->IsBlocked(frame->payload_size)) {
        KUT_LOG(0) << "frame#" << frame->seq << " is blocked by flow control";
        break;
      }
      // Charged on entering the window, before the write, so the next frame in this loop is
      // checked against the reduced credit.
      if (frame->resend_count == 0 && flow_controller_ != nullptr) flow_controller_->AddBytesSent(frame->payload_size);
      AddToWindow(*frame);
      const bool app_flag = frame->Has(CachedFrame::kAppFlag0);
      cache_.PopFirstSendingFrame();
      added = true;
      if (app_flag) break;
    }
    filling_ = false;
    const bool last_flagged =
        !items_.empty() && (items_.back().frame.flags() & StreamFrame::kAppFlag) != 0 && !items_.back().acked;
    // A window is ready when full, closed by a flagged frame, or forced. The last condition covers
    // the start: with group 3 and overlap 2, frames arriving one by one go out as {1}, {1,2},
    // {1,2,3}, {2,3,4}, so the first frame also travels three times.
    if (items_.size() >= group_ || last_flagged || force_ || (added && items_.size() <= overlap_)) ready_ = true;
  }
  if (!ready_ || unacked_bytes_ == 0) return false;
  *priority = priorities_.empty() ? stream_->priority() : *priorities_.begin();
  return true;
}

// More than a query once the window is in use: it can move frames from the queue into the window
// and charge flow control for them.
bool InterleaveStreamWriter::WillingToWrite(Priority* priority) {
  if (inner_) return inner_->WillingToWrite(priority);
  if (PlainMode()) {
    CachedFrame* frame = cache_.GetFirstSendingFrame();
    if (frame == nullptr) return false;
    if (frame->resend_count == 0 && flow_controller_ != nullptr && flow_controller_->IsBlocked(frame->payload_size)) {
      return false;
    }
    *priority = frame->priority;
    return true;
  }
  return IsSendingQueueReady(priority);
}

void InterleaveStreamWriter::OnCanWrite() {
  if (inner_) {
    inner_->OnCanWrite();
    return;
  }
  can_write_ = true;
  WriteHeadingFrame();
}

size_t InterleaveStreamWriter::WriteFrameBypassSendingQueue() {
  CachedFrame* frame = cache_.GetFirstSendingFrame();
  if (frame == nullptr) return 0;
  if (frame->resend_count == 0 && flow_controller_ != nullptr && flow_controller_->IsBlocked(frame->payload_size)) {
    KUT_LOG(0) << "frame#" << frame->seq << " is blocked by flow control";
    return 0;
  }
  const uint16_t id = stream_->stream_id();
  StreamFrame out = SimpleStreamWriter::BuildFrame(id, *frame);
  // A refused write leaves the frame at the head of the queue. Writing stops until OnCanWrite,
  // which the zero-byte MarkStreamReady asks the session for.
  if (visitor_->WriteData(out) != kWriteTaken) {
    can_write_ = false;
    visitor_->MarkStreamReady(id, 0);
    return 0;
  }
  const uint32_t seq = frame->seq;
  const uint16_t payload_size = frame->payload_size;
  cache_.PopFirstSendingFrame();
  // True for a first transmission, so a resend neither tells the visitor again nor uses up credit.
  if (cache_.MarkAsFirstSent(seq)) {
    writer_visitor_->OnFrameSent(seq, out);
    if (flow_controller_ != nullptr) flow_controller_->AddBytesSent(payload_size);
  }
  size_t size = out.SerializedSize();
  Priority priority;
  if (WillingToWrite(&priority)) visitor_->MarkStreamReady(id, size);
  return size;
}

// Returns 0 when nothing could be written; the loops that call it until 0 rely on this to end.
size_t InterleaveStreamWriter::WriteHeadingFrame() {
  if (inner_) return inner_->WriteHeadingFrame();
  if (!can_write_ || visitor_ == nullptr) return 0;
  if (PlainMode()) return WriteFrameBypassSendingQueue();
  Priority priority;
  if (!IsSendingQueueReady(&priority)) return 0;
  std::list<const StreamFrame*> group;
  for (const FrameItem& item : items_) {
    if (!item.acked) group.push_back(&item.frame);
  }
  const uint16_t id = stream_->stream_id();
  if (visitor_->WriteDataGroup(group) != kWriteTaken) {
    can_write_ = false;
    visitor_->MarkStreamReady(id, 0);
    return 0;
  }
  // Read before the window is cleared or moved, which lowers the count.
  const size_t written = unacked_bytes_;
  for (const FrameItem& item : items_) {
    if (!item.acked && cache_.MarkAsFirstSent(item.seq)) writer_visitor_->OnFrameSent(item.seq, item.frame);
  }
  const bool last_flagged = !items_.empty() && (items_.back().frame.flags() & StreamFrame::kAppFlag) != 0;
  // A flagged or forced group closes its window, so the next one starts empty. A full window
  // slides by one hop, and a shorter one at the start stays whole to be filled further.
  if (last_flagged || force_) {
    ClearWindow();
    force_ = false;
  } else if (items_.size() >= group_) {
    PopHop();
  }
  ReportQueueingBytes();
  // Without this the same window would go out again before a new frame joined it.
  ready_ = false;
  if (WillingToWrite(&priority)) visitor_->MarkStreamReady(id, written);
  return written;
}

SendResult InterleaveStreamWriter::WriteNewFrame(CachedFrame&& frame) {
  if (visitor_ == nullptr) return MakeSendResult(kSendNotWritable, 0);
  if (inner_) return inner_->WriteNewFrame(std::move(frame));
  // Worked out before the frame is queued, since queueing it would make queue_empty() false.
  const bool direct = PlainMode() && can_write_ && cache_.queue_empty();
  CachedFrame* entry = cache_.AddFrame(clock_->Now(), std::move(frame), false);
  if (entry == nullptr) return MakeSendResult(kSendNoRoom, 0);
  const uint16_t payload_size = entry->payload_size;
  cache_.PushIntoSendingQueue(entry);
  if (direct) {
    WriteFrameBypassSendingQueue();
  } else {
    last_new_frame_ = clock_->Now();
    WriteHeadingFrame();
  }
  // Taken means the frame is cached; it may still wait for credit or for the session.
  return MakeSendResult(kSendTaken, payload_size);
}

bool InterleaveStreamWriter::RetransferFrame(uint32_t seq) {
  if (!cache_.MarkAsLost(seq, clock_->Now())) return false;
  WriteHeadingFrame();
  return true;
}

void InterleaveStreamWriter::SwitchFromInner() {
  // The writable state has to be copied before inner_ is destroyed, or a blocked session would be
  // written to at once.
  can_write_ = inner_->can_write();
  inner_.reset();
}

bool InterleaveStreamWriter::OnStreamFrameAcked(const StreamFrame& frame, const Time::Delta& delay, Time time) {
  const bool switching = inner_ != nullptr;
  // Any acknowledgement shows that the peer knows the stream, even one for a frame without
  // payload. Switching first lets this writer handle that acknowledgement itself.
  if (switching) SwitchFromInner();
  bool result = true;
  if (!frame.payload().empty()) {
    result = false;
    if (frame.ctx()) {
      const uint32_t seq = frame.ctx().value();
      auto it = by_seq_.find(seq);
      // An acknowledged item stays in its place in the window but is left out of later groups.
      if (it != by_seq_.end()) MarkItemAcked(&*it->second);
      if (cache_.MarkAsAcked(seq, time)) {
        writer_visitor_->OnFrameAcked(seq, frame, delay, time);
        result = true;
      }
    }
  }
  if (switching) {
    // Sends what had been queued behind inner_, until the queue is empty, credit runs out or the
    // session refuses.
    while (WriteHeadingFrame() > 0) {
    }
  }
  ReportQueueingBytes();
  return result;
}

void InterleaveStreamWriter::OnStreamFrameLost(const StreamFrame& frame) {
  if (!frame.ctx()) {
    if (inner_) inner_->OnStreamFrameLost(frame);
    return;
  }
  const uint32_t seq = frame.ctx().value();
  // The order matters: each loss is counted first, even when nothing is resent. A frame still in
  // the window will travel again anyway, and the visitor is asked last whether to resend.
  if (cache_.IncreaseLostTimes(seq) && by_seq_.count(seq) == 0 && cache_.CheckLost(seq) &&
      writer_visitor_->OnFrameLost(seq, frame)) {
    RetransferFrame(seq);
  }
}

void InterleaveStreamWriter::OnWindowUpdate(uint64_t offset) {
  if (flow_controller_ == nullptr) return;
  if (!flow_controller_->OnWindowUpdateFrame(offset)) return;
  while (WriteHeadingFrame() > 0) {
  }
}

void InterleaveStreamWriter::Clear() {
  ready_ = false;
  force_ = false;
  ClearWindow();
  cache_.Clear();
  ReportQueueingBytes();
}

void InterleaveStreamWriter::OnTimer(Time now) {
  if (PlainMode()) {
    if (timer_) timer_->Clear();
    return;
  }
  // Sends a partly filled window once no new frame has come for hop_interval_. With group 3 and
  // overlap 2, after {1,2,3} the frames 2 and 3 remain and get one more trip this way. If the
  // session refuses, force_ stays set for the next attempt.
  if (!inner_ && unacked_bytes_ > 0 && !force_ && last_new_frame_ + hop_interval_ < now) {
    force_ = true;
    WriteHeadingFrame();
  }
}

void InterleaveStreamWriter::NotifyRemoteInstantly() {
  if (inner_) inner_->NotifyRemoteInstantly();
}

size_t InterleaveStreamWriter::GetQueueingBytes() const {
  // Scaled to what will go on the wire: 3000 bytes with group 3 and overlap 2 count as 9000, as
  // each frame travels three times.
  return static_cast<size_t>((cache_.queueing_bytes() + unacked_bytes_) * ratio_);
}

size_t InterleaveStreamWriter::GetRemainingCacheSize() const { return cache_.remaining_size(); }

void InterleaveStreamWriter::RegisterStreamBaseVisitor(StreamBaseVisitor* visitor) {
  visitor_ = visitor;
  if (inner_) inner_->RegisterStreamBaseVisitor(visitor);
}

void InterleaveStreamWriter::SetQueueingBytesUpdateWatermark(size_t watermark) {
  cache_.set_queueing_bytes_watermark(watermark);
}

// The cache's own delta is ignored, because it knows neither the window nor the ratio.
void InterleaveStreamWriter::OnQueueingBytesUpdated(int) {
  if (!filling_) ReportQueueingBytes();
}

void InterleaveStreamWriter::ReportQueueingBytes() {
  uint32_t queued = static_cast<uint32_t>(GetQueueingBytes());
  if (queued == last_reported_) return;
  // Widened to signed 64 bits so that a falling total gives a negative delta: from 9000 to 6000
  // reports -3000.
  int delta = static_cast<int>(static_cast<int64_t>(queued) - last_reported_);
  last_reported_ = queued;
  writer_visitor_->OnQueueingBytesUpdated(delta);
}

}  // namespace kut
}  // namespace kelto
