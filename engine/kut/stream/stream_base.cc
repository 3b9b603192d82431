/*
 * Joins an application's callbacks, a writer or reader, and the session visitor into one stream,
 * and sees the stream through to its end. Outgoing data is serialized into a cached frame and
 * given to the writer; acknowledgements and losses come back to the writer and may then trigger
 * the writable callback. Incoming frames go to the reader, and the default frame handler screens
 * them before delivery. Ending starts in StartDestroying, may wait in deferred_destroy_ for the
 * header's acknowledgement, and by default finishes in DestroyAndCallBack, which detaches the
 * visitors before reporting the end.
 */
#include "engine/kut/stream/stream_base.h"

#include "engine/kut/protocol/frame_header.h"
#include "engine/kut/stream/flow_controller.h"
#include "engine/kut/stream/stream_parts.h"

namespace kelto {
namespace kut {
namespace {

constexpr unsigned kStreamTimerIntervalMs = 10;

}  // namespace

// Options and the flow controller are set before the writer is built from `this`. The order
// matters: a header writer copies the meta and serialized options in its constructor, so an option
// set afterwards would be absent from its frames. Limits not given in the config leave the
// writer's own defaults.
StreamBase::StreamBase(uint16_t id, StreamBaseVisitor* visitor, StreamSerializerInterface* serializer, uint16_t type_id,
                       const std::vector<uint8_t>& meta, const Clock* clock, StreamConfig config)
    : clock_(clock),
      visitor_(visitor),
      serializer_(serializer),
      id_(id),
      meta_(meta),
      seq_mask_(serializer ? serializer->SeqMask() : 0) {
  options_.SetOption(kOptionStreamType, type_id);
  if (config.bidirectional_id) options_.SetOption(kOptionBidirectionalId, *config.bidirectional_id);
  if (config.flow_control) {
    const FlowControlConfig& fc = *config.flow_control;
    flow_controller_ = std::make_unique<FlowController>(visitor, clock, id, false, fc.send_window_offset,
                                                        fc.receive_window, fc.receive_window_limit, fc.auto_tune);
  }
  if (config.writer) {
    const WriterConfig& wc = *config.writer;
    writer_ = CreateStreamWriter(this, wc.kind, wc.queue_type);
    if (writer_) {
      if (wc.max_retry_times) writer_->SetMaxRetryTimes(static_cast<uint8_t>(*wc.max_retry_times));
      if (wc.expiration) writer_->SetExpiration(*wc.expiration);
      if (wc.max_buffer_size) writer_->SetMaxBufferSize(*wc.max_buffer_size);
    }
  }
  if (config.reader) reader_ = CreateStreamReader(this, config.reader->kind);
}

StreamBase::~StreamBase() = default;

// The last reference destroys the stream; a call with the count already at zero does nothing.
void StreamBase::Release() {
  if (ref_count_ > 0 && --ref_count_ == 0) DestroyStream();
}

uint16_t StreamBase::type_id() const {
  return static_cast<uint16_t>(options_.GetOption(kOptionStreamType).value_or(0));
}

Optional<uint16_t> StreamBase::GetBidirectionalStreamId() const {
  Optional<uint64_t> id = options_.GetOption(kOptionBidirectionalId);
  if (!id) return Optional<uint16_t>();
  return Optional<uint16_t>(static_cast<uint16_t>(*id));
}

void StreamBase::set_stream_id(uint16_t id) {
  id_ = id;
  if (flow_controller_) flow_controller_->set_id(id);
}

SendResult StreamBase::SendStreamData(memory::MemSliceSpan&& data, uint8_t flags, Priority priority, uint32_t ctx) {
  if (destroying_ || !writer_) return MakeSendResult(kSendNotWritable, 0);
  if (data.empty()) return MakeSendResult(kSendEmpty, 0);
  // Kept from the first attempt, even one that is then refused, as the start of the waiting time
  // MarkHeaderAcked reports.
  if (!first_send_time_.IsInitialized()) first_send_time_ = Now();
  SendResult result = OnSendStreamData(std::move(data), flags, priority, ctx);
  // Set afresh on each attempt that gets this far, so a later accepted write lifts an earlier
  // refusal. UpdateWriteBlocked reads it and must come after.
  refused_for_room_ = SendStatusOf(result) == kSendNoRoom;
  UpdateWriteBlocked();
  return result;
}

// Expects writer_ to be set, which SendStreamData has checked. The priority argument is ignored
// here: the frame takes the stream's own priority_.
SendResult StreamBase::OnSendStreamData(memory::MemSliceSpan&& data, uint8_t flags, Priority, uint32_t ctx) {
  // One payload is one frame: refuse what a frame's 11-bit length cannot carry rather than wrap it.
  if (data.length() + sizeof(StreamFrameHeader) + (writer_ ? writer_->GetReservedFrameSize() : 0) +
          (serializer_ ? serializer_->MaxSerializedOverhead() : 0) >
      kMaxFrameLength) {
    return MakeSendResult(kSendEmpty, 0);
  }
  CachedFrame frame;
  // The length before serialization, which the check above has already bounded, so the cast does
  // not cut it.
  frame.payload_size = static_cast<uint16_t>(data.length());
  memory::MemSliceSpan serialized;
  if (!serializer_ || !serializer_->SerializeToAndGetSeq(data, &serialized, &frame.seq)) {
    return MakeSendResult(kSendEmpty, 0);
  }
  frame.payload = MemSliceSpanWithCtx(std::move(serialized), ctx);
  frame.flags = flags & (CachedFrame::kAppFlag0 | CachedFrame::kAppFlag1);
  frame.priority = priority_;
  return writer_->WriteNewFrame(std::move(frame));
}

// Reading on demand is only for streams without a writer.
bool StreamBase::ReadStreamData(std::vector<memory::MemSlice>* out, size_t max_bytes) {
  if (writer_) return false;
  return OnReadStreamData(out, max_bytes);
}

void StreamBase::RegisterStatsVisitor(StreamStatsVisitor* visitor) {
  if (writer_) writer_->RegisterStatsVisitor(visitor);
  if (reader_) reader_->RegisterStatsVisitor(visitor);
}

void StreamBase::RegisterIncomingStreamVisitor(IncomingStreamVisitor visitor, TriggerMode mode) {
  // An empty visitor only switches delivery off: the old callback stays stored, so code that
  // unregisters from inside its own callback does not destroy the function it is running in.
  incoming_visitor_set_ = static_cast<bool>(visitor);
  if (!incoming_visitor_set_) return;
  incoming_visitor_ = std::move(visitor);
  incoming_mode_ = mode;
}

void StreamBase::RegisterOutgoingStreamVisitor(OutgoingStreamVisitor visitor, TriggerMode mode) {
  outgoing_visitor_set_ = static_cast<bool>(visitor);
  if (outgoing_visitor_set_) {
    outgoing_visitor_ = std::move(visitor);
    outgoing_mode_ = mode;
  }
  // The timer depends on the mode stored just above, and the blocked state must be worked out at
  // once, or a trigger-once visitor would start from a stale value.
  UpdateStreamTimer();
  if (outgoing_visitor_set_) UpdateWriteBlocked();
}

void StreamBase::SetQueueingBytesUpdateWatermark(size_t watermark) {
  if (writer_) writer_->SetQueueingBytesUpdateWatermark(watermark);
}

// Frames already cached keep the priority they were given when sent; later ones take the new
// value.
void StreamBase::SetPriority(Priority priority) {
  priority_ = priority;
  if (visitor_) visitor_->UpdateStreamPriority(id_, priority);
}

bool StreamBase::SetFecParameter(const FecParameter& parameter) {
  return writer_ ? writer_->SetFecParameter(parameter) : false;
}

bool StreamBase::GetFecParameter(FecParameter* parameter) const {
  return writer_ ? writer_->GetFecParameter(parameter) : false;
}

// For the peer's end the limit travels as an option and nothing changes locally.
void StreamBase::SetMaxRetryTimes(uint8_t times, EndPoint end) {
  if (end == kPeerEndPoint) {
    Options options;
    options.SetOption(kOptionMaxRetry, times);
    if (visitor_) visitor_->SendOption(id_, options);
    return;
  }
  OnSetSelfMaxRetryTimes(times);
}

bool StreamBase::NotifyRemoteInstantly() {
  if (!writer_) return false;
  // The header may go out before any data, so the handshake's waiting time starts here if no send
  // came earlier.
  if (!first_send_time_.IsInitialized()) first_send_time_ = Now();
  writer_->NotifyRemoteInstantly();
  return true;
}

size_t StreamBase::GetAvailableSendBuffer() const { return writer_ ? writer_->GetRemainingCacheSize() : 0; }

uint8_t StreamBase::StreamFlowStatus() const {
  if (destroying_) return 0;
  return writer_ ? kOutgoingDirection : kIncomingDirection;
}

void StreamBase::OnClearSendBuffer() {
  if (writer_) writer_->Clear();
}

void StreamBase::OnStreamFrameReceived(const StreamFrame& frame) {
  if (reader_) reader_->OnStreamFrameReceived(frame);
}

void StreamBase::OnFrameReceived(uint32_t seq, const StreamFrame& frame) {
  if (!screener_) screener_ = std::make_unique<StreamScreener>(seq_mask_);
  // AddFrame runs before the visitor check, so a sequence number is recorded even when no visitor
  // is set and the payload is dropped.
  if (!screener_->AddFrame(Now(), seq) || !incoming_visitor_set_) return;
  memory::MemSlice block;
  if (serializer_ && serializer_->SerializeFromToBlock(frame.payload(), &block)) RecvStreamData(block);
}

bool StreamBase::RecvStreamData(const memory::MemSlice& block) {
  // Both tests are needed, because unregistering clears the flag but leaves the callback in place.
  if (!incoming_visitor_set_ || !incoming_visitor_) return false;
  return incoming_visitor_.callback(block);
}

// Callers make sure writer_ exists. The visitor gets the time from first write to acknowledgement,
// then the wait before that write: a send at 100 ms, a write at 130 ms and an acknowledgement at
// 180 ms give 50 ms and 30 ms.
void StreamBase::MarkHeaderAcked(Time receive_time) {
  header_acked_ = true;
  Time first_write = writer_->first_write_time();
  if (visitor_ && first_send_time_.IsInitialized() && first_write.ToMicroseconds() > 0) {
    visitor_->OnHandshakeFinish(id_, receive_time - first_write, first_write - first_send_time_);
  }
}

bool StreamBase::OnStreamFrameAcked(const StreamFrame& frame, const Time::Delta& ack_delay, Time receive_time) {
  Guard guard(this);
  if (!header_acked_ && writer_ && frame.opt() != nullptr && !frame.opt()->empty()) {
    MarkHeaderAcked(receive_time);
    if (deferred_destroy_) {
      // Moved out and cleared before the call, so the end cannot run twice if the call leads back
      // here.
      auto deferred = std::move(deferred_destroy_);
      deferred_destroy_ = nullptr;
      deferred();
    }
  }
  bool result = writer_ ? writer_->OnStreamFrameAcked(frame, ack_delay, receive_time) : false;
  MaybeStreamWritable();
  return result;
}

bool StreamBase::OnStreamFrameAckedInBulk(const StreamFrameList& frames, const Time::Delta& ack_delay,
                                          Time receive_time) {
  Guard guard(this);
  // One frame with a non-empty option block is enough for the whole batch, and the handshake is
  // reported once. The deferred end then runs before the writer handles the batch.
  if (!header_acked_ && writer_) {
    for (const StreamFrame* frame : frames) {
      if (frame->opt() != nullptr && !frame->opt()->empty()) {
        MarkHeaderAcked(receive_time);
        break;
      }
    }
    if (deferred_destroy_ && header_acked_) {
      auto deferred = std::move(deferred_destroy_);
      deferred_destroy_ = nullptr;
      deferred();
    }
  }
  bool result = writer_ ? writer_->OnStreamFrameAckedInBulk(frames, ack_delay, receive_time) : false;
  MaybeStreamWritable();
  return result;
}

void StreamBase::OnStreamFrameLost(const StreamFrame& frame) {
  Guard guard(this);
  if (writer_) writer_->OnStreamFrameLost(frame);
  MaybeStreamWritable();
}

void StreamBase::OnStreamFrameLostInBulk(const StreamFrameList& frames) {
  Guard guard(this);
  for (const StreamFrame* frame : frames) {
    if (writer_) writer_->OnStreamFrameLost(*frame);
  }
  // Asked once after the whole batch, so the callback sees the room left by all the losses
  // together.
  MaybeStreamWritable();
}

void StreamBase::OnFrameAcked(uint32_t seq, const StreamFrame& frame, const Time::Delta& delay, Time time) {
  OnFrameAckedInternal(seq, frame, delay, time);
}

void StreamBase::OnBypassFrameAckedInBulk(uint32_t seq, const StreamFrameList& frames, const Time::Delta& delay,
                                          Time time) {
  OnFrameAckedInBulkInternal(seq, frames, delay, time);
}

void StreamBase::OnQueueingBytesUpdated(int delta) {
  if (visitor_) visitor_->OnQueueingBytesUpdated(delta);
}

void StreamBase::OnCanWrite() {
  if (writer_) writer_->OnCanWrite();
}

void StreamBase::OnWindowUpdate(uint64_t offset) {
  Guard guard(this);
  if (writer_) writer_->OnWindowUpdate(offset);
}

void StreamBase::OnRemoteBlocked(uint64_t offset) {
  Guard guard(this);
  OnRemoteBlockedInternal(offset);
}

void StreamBase::OnRemoteFinished(uint64_t offset) {
  Guard guard(this);
  OnRemoteFinishedInternal(offset);
}

void StreamBase::StartDestroying(Source source, ErrorCode code, const std::string& reason, DestroyStreamOption option) {
  // Taken on the first call only, before the send buffer is cleared; afterwards an empty buffer
  // would look like an acknowledged one.
  if (!destroying_) acknowledged_when_ending_ = unacked_send_bytes() == 0;
  destroying_ = true;
  if (!end_started_.IsInitialized() && clock_ != nullptr) end_started_ = Now();
  if (option.clear_visitors) {
    incoming_visitor_ = IncomingStreamVisitor();
    incoming_visitor_set_ = false;
    outgoing_visitor_ = nullptr;
    outgoing_visitor_set_ = false;
    UpdateStreamTimer();
  }
  // The stream is marked as ending and nothing more, leaving the real end to a later call.
  if (option.skip_stream) return;
  // A bidirectional stream ended from this side before its header is acknowledged waits for that
  // acknowledgement. OnStreamFrameAcked or its bulk form then runs the stored end.
  if (source == Source::kSelf && writer_ && !header_acked_ && GetBidirectionalStreamId()) {
    DestroyStreamOption deferred_option = option;
    deferred_option.skip_stream = 0;
    deferred_destroy_ = [this, code, reason, deferred_option] {
      OnStartDestroying(Source::kSelf, code, reason, deferred_option);
    };
    return;
  }
  OnStartDestroying(source, code, reason, option);
}

bool StreamBase::ReplaceDeferredDestroy(Source source, std::function<void()> end) {
  if (!deferred_destroy_) return false;
  if (source == Source::kSelf) {
    // A close sent before the peer knows the stream would be dropped there, and the header would never follow it.
    deferred_destroy_ = std::move(end);
    return true;
  }
  // Cleared first, so an acknowledgement handled later does not run the old end as well.
  deferred_destroy_ = nullptr;
  end();
  return true;
}

// Returns false when no end is waiting, in which case nothing changes.
bool StreamBase::AbandonSend(Source source, ErrorCode code, const std::string& reason) {
  return ReplaceDeferredDestroy(source, [this, source, code, reason] { DestroyAndCallBack(source, code, reason); });
}

void StreamBase::OnStartDestroying(Source source, ErrorCode code, const std::string& reason, DestroyStreamOption) {
  DestroyAndCallBack(source, code, reason);
}

// The send buffer goes first, while visitor_ can still hear of queueing-byte changes. The pointer
// is then saved because ClearVisitors nulls it, and the end is reported last, once the stream is
// detached.
void StreamBase::DestroyAndCallBack(Source source, ErrorCode code, const std::string& reason) {
  OnClearSendBuffer();
  StreamBaseVisitor* visitor = visitor_;
  ClearVisitors();
  if (visitor) visitor->OnStreamDestroyed(id_, source, code, reason);
}

void StreamBase::ClearVisitors() {
  // Whatever received data the stream still holds goes while the visitor that was charged for it is known.
  OnDropReceived();
  if (reader_) reader_->DropHeld();
  incoming_visitor_ = IncomingStreamVisitor();
  incoming_visitor_set_ = false;
  outgoing_visitor_ = nullptr;
  outgoing_visitor_set_ = false;
  RegisterStreamBaseVisitor(nullptr);
  // With the outgoing visitor gone the timer stops, unless timely calling is on; no new one can be
  // made without visitor_.
  UpdateStreamTimer();
}

void StreamBase::RegisterStreamBaseVisitor(StreamBaseVisitor* visitor) {
  visitor_ = visitor;
  if (writer_) writer_->RegisterStreamBaseVisitor(visitor);
}

void StreamBase::DestroyStream() {
  ClearVisitors();
  // ClearVisitors keeps the timer while timely calling is on, so it is dropped here explicitly.
  timer_.reset();
  Destroy();
}

void StreamBase::SetEnableTimelyCalling(bool enable) {
  timely_calling_ = enable;
  UpdateStreamTimer();
}

// A write refused for want of room blocks the writer whatever room is left: it waits for the writable call, which
// must come once room grows, not only when the buffer was at or below the watermark.
void StreamBase::UpdateWriteBlocked() {
  // Only trigger-once mode uses the blocked state.
  if (!outgoing_visitor_set_ || outgoing_mode_ != kTriggerOnce) return;
  write_blocked_ = refused_for_room_ || GetAvailableSendBuffer() <= outgoing_watermark_ || HeldBackByUnsent();
}

// A mark of zero turns this limit off. With a mark of 65536, 65536 unsent bytes hold the writer
// back and 65535 do not.
bool StreamBase::HeldBackByUnsent() const {
  return outgoing_unsent_mark_ != 0 && unsent_send_bytes() >= outgoing_unsent_mark_;
}

// Room must exceed the watermark: with a watermark of 1000, 1000 free bytes bring no call and 1001
// may. Trigger-once mode also needs an earlier blocked state and unsent bytes below their mark.
void StreamBase::MaybeStreamWritable() {
  if (!outgoing_visitor_set_ || !outgoing_visitor_) return;
  size_t available = GetAvailableSendBuffer();
  if (available == 0 || available <= outgoing_watermark_) return;
  if (outgoing_mode_ == kTriggerOnce && (!write_blocked_ || HeldBackByUnsent())) return;
  if (outgoing_mode_ != kTriggerOnce && outgoing_mode_ != kTriggerAlways) return;
  // Reset before the callback, because a send made inside it may set both again; resetting
  // afterwards would lose that and the next writable call with it.
  write_blocked_ = false;
  refused_for_room_ = false;
  outgoing_visitor_(available);
}

// The timer exists only for timely calling or a trigger-always visitor, which is polled from it.
// Every change to those inputs has to be followed by this call.
void StreamBase::UpdateStreamTimer() {
  bool needed = timely_calling_ || (outgoing_visitor_set_ && outgoing_mode_ == kTriggerAlways);
  if (needed && !timer_ && visitor_ != nullptr) {
    timer_.reset(visitor_->CreateTimer());
    if (timer_) timer_->Update(kStreamTimerIntervalMs, &StreamBase::OnStreamTimer, this);
  } else if (!needed && timer_) {
    timer_.reset();
  }
}

void StreamBase::OnStreamTimer() {
  Guard guard(this);
  // Runs before the writable check, so that any room it frees is offered in the same tick.
  OnInnerTimer(Now());
  MaybeStreamWritable();
}

}  // namespace kut
}  // namespace kelto
