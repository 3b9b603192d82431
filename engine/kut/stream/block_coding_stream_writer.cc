/*
 * Sends a stream's payloads in coded groups and turns acks and losses of coded frames back into
 * acks and losses of payloads. A new payload enters the cache, is coded by the encoder, then
 * queued and recorded with the sent-frame manager by Push, and WriteHeadingFrame hands queued
 * frames to the visitor one at a time. On the way back the manager finds the frame's group and
 * reports its sources to the writer, which updates the cache. A reported loss may code and queue
 * frames again before the call returns, so shared state must be settled before reporting.
 */
#include "engine/kut/stream/block_coding_stream_writer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/base/packet_number.h"
#include "engine/kut/stream/flow_controller.h"
#include "engine/kut/stream/stream_base.h"

namespace kelto {
namespace kut {
namespace {

// An acked source may have been recovered through other symbols of its group, so the writer
// visitor gets this fixed delay; the one passed to OnStreamFrameAcked is not used.
constexpr Time::Delta kReportedAckDelay = Time::Delta::FromMilliseconds(30);

MemSliceSpanWithCtx Serialized(const CodingFrame& frame, uint32_t ctx) {
  MemSliceSpanWithCtx out;
  BlockCodingScheme::SerializeTo(frame, &out.span);
  out.ctx = ctx;
  return out;
}

}  // namespace

BlockCodingEncoder::BlockCodingEncoder(BlockCodingScheme* scheme, uint16_t k, uint16_t m)
    : current_k_(k == 0 ? 1 : k), current_m_(m), configured_k_(k == 0 ? 1 : k), configured_m_(m), scheme_(scheme) {}

// A refused pair changes nothing. Repairs are capped at 4 for each source and at 255: k of 10
// allows m up to 40, k of 64 allows 255, and m of 0 goes only with k of 1. An open group keeps the
// sizes its frames announced; the new pair applies when the next one opens.
bool BlockCodingEncoder::SetFECParameters(uint16_t k, uint16_t m) {
  if (k == 0 || (m == 0 && k != 1) || k > CodingFrame::kMaxSymbols || m > CodingFrame::kMaxSymbols || m > 4u * k) {
    return false;
  }
  configured_k_ = k;
  configured_m_ = m;
  if (!group_) {
    current_k_ = k;
    current_m_ = m;
  }
  return true;
}

void BlockCodingEncoder::RefreshGroup() {
  current_k_ = configured_k_;
  current_m_ = configured_m_;
  if (current_m_ == 0) return;
  group_ = std::make_unique<CodingBlock>(next_group_id_++, current_k_, current_m_);
}

// Returns the source frame and, when that source fills the group or finds it past its hold time,
// the repairs as well. With k of 2 and m of 1, the first payload normally gives one frame, the
// second gives two and closes the group.
BlockCodingEncoder::Coded BlockCodingEncoder::Encode(const MemSliceSpanWithCtx& payload, time::Time now) {
  Coded out;
  if (!group_) RefreshGroup();
  if (current_m_ == 0) return EncodeSingle(payload);
  if (payload.length() == 0) return out;
  // The source frame the group will hold, serialized before the group takes it: without room for its header the
  // payload waits for the next turn and the group stays open for it, so no group is left with fewer sources than its
  // frames announce.
  out.push_back(Serialized(group_->NextSourceSymbol(payload), payload.ctx));
  if (out.back().span.empty()) {
    out.clear();
    // A group without a source is not open yet: its id goes to the next one, under the parameters set by then.
    if (group_->source_count() == 0) {
      next_group_id_ = group_->group_id();
      group_.reset();
    }
    return out;
  }
  group_->AppendSourceSymbol(payload, now);
  MaybeEncodeCurrentGroupTo(now, &out);
  return out;
}

// Used for resends as well, so it may take an id while a group is open: with group 7 open, the
// single gets 8 and the next group 9.
BlockCodingEncoder::Coded BlockCodingEncoder::EncodeSingle(const MemSliceSpanWithCtx& payload) {
  // A group of its own: one source, no repairs.
  const CodingBlock single(next_group_id_++, 1, 0);
  Coded out;
  out.push_back(Serialized(single.NextSourceSymbol(payload), payload.ctx));
  if (out.back().span.empty()) out.clear();
  return out;
}

BlockCodingEncoder::Coded BlockCodingEncoder::Flush(time::Time now) {
  Coded out;
  MaybeEncodeCurrentGroupTo(now, &out);
  return out;
}

void BlockCodingEncoder::MaybeEncodeCurrentGroupTo(time::Time now, Coded* out) {
  if (!group_ || !scheme_->CanEncode(*group_)) return;
  if (group_->source_count() < current_k_ && group_->first_time() + kGroupHold >= now) return;
  // Shrinks k to the sources really taken: a group opened for 10 and closed with 4 sends repairs
  // that announce k of 4 and are numbered from 4.
  group_->FinalizeSize(current_m_);
  for (const CodingFrame& repair : scheme_->Encode(*group_)) {
    // A repair without room for its header is left out.
    MemSliceSpanWithCtx serialized = Serialized(repair, 0);
    if (!serialized.span.empty()) out->push_back(std::move(serialized));
  }
  CloseGroup();
}

void BlockCodingEncoder::CloseGroup() {
  closed_.push_back(group_->group_id());
  group_.reset();
}

container::SmallVector<uint16_t, 2> BlockCodingEncoder::TakeClosedGroups() {
  container::SmallVector<uint16_t, 2> out(std::move(closed_));
  closed_.clear();
  return out;
}

bool BlockCodingSentFrameManager::SentGroup::MarkAsSent(const CodingFrame& frame, time::Time now) {
  if (closed) return false;
  uint16_t count = static_cast<uint16_t>(frame.k + frame.m);
  // A count below the known one means the group was closed short, and the tables shrink to it.
  // Sources of a 10 + 3 group announce 13 symbols; when it closes with 4 sources, its repairs
  // announce 4 + 3 = 7, so states goes from 13 to 7 entries and sources from 10 to 4. Indexes 4 to
  // 6, unused until then, become the repairs.
  if (symbol_count == 0 || count < symbol_count) {
    symbol_count = count;
    states.resize(count, kNotSent);
    sources.resize(frame.k);
  }
  if (frame.index >= states.size() || states[frame.index] != kNotSent) return false;
  if (!first_sent.IsInitialized()) first_sent = now;
  states[frame.index] = kSentState;
  if (frame.type == kSourceSymbol && frame.index < sources.size()) sources[frame.index] = frame.payload;
  return true;
}

// An ack after a loss still counts: the symbol moves from lost to acked. A symbol already acked,
// already reported or not sent is refused, so the counts take it once.
bool BlockCodingSentFrameManager::SentGroup::MarkAsAcked(const CodingFrame& frame, time::Time now) {
  if (frame.index >= states.size()) return false;
  SentFrameState& state = states[frame.index];
  if (state == kLostState) {
    --lost_count;
  } else if (state != kSentState) {
    return false;
  }
  ++acked_count;
  state = kAckedState;
  if (Settled()) finished = true;
  acked_symbols.AddFrame(frame, now);
  return true;
}

bool BlockCodingSentFrameManager::SentGroup::MarkAsLost(const CodingFrame& frame) {
  if (frame.index >= states.size() || states[frame.index] != kSentState) return false;
  ++lost_count;
  states[frame.index] = kLostState;
  if (Settled()) finished = true;
  return true;
}

// Symbols that did not go out, such as repairs without room for a header, would keep the group
// waiting for an ack that cannot come. Marking them kNeverSent lets it finish; true means this
// call finished it and its unreported sources are to be taken.
bool BlockCodingSentFrameManager::SentGroup::Close() {
  if (closed || finished) return false;
  closed = true;
  for (SentFrameState& state : states) {
    if (state != kNotSent) continue;
    state = kNeverSent;
    ++never_sent_count;
  }
  finished = Settled();
  return finished;
}

std::vector<MemSliceSpanWithCtx> BlockCodingSentFrameManager::SentGroup::TakeAllSourceSymbols() {
  std::vector<MemSliceSpanWithCtx> out;
  // A source already reported is skipped, so an ack that went out through TakeSourceSymbol is not
  // followed by a loss.
  for (size_t i = 0; i < sources.size() && i < states.size(); ++i) {
    if (states[i] == kSentState || states[i] == kAckedState || states[i] == kLostState) {
      states[i] = kReported;
      out.push_back(std::move(sources[i]));
    }
  }
  finished = true;
  // Nothing asks a finished group about its symbols again; it stays only to keep the ids in order until it expires,
  // so what it held goes now, not when a later ack or loss expires it (an idle stream may see none for long).
  std::vector<MemSliceSpanWithCtx>().swap(sources);
  std::vector<SentFrameState>().swap(states);
  acked_symbols = CodingBlock(group_id);
  return out;
}

std::vector<MemSliceSpanWithCtx> BlockCodingSentFrameManager::SentGroup::TakeSourceSymbol(const CodingFrame& frame) {
  std::vector<MemSliceSpanWithCtx> out;
  if (frame.type != kSourceSymbol || frame.index >= sources.size() || frame.index >= states.size()) return out;
  SentFrameState& state = states[frame.index];
  if (state == kSentState || state == kAckedState || state == kLostState) {
    state = kReported;
    // Reported once: the group needs the payload no more.
    out.push_back(std::exchange(sources[frame.index], MemSliceSpanWithCtx()));
  }
  return out;
}

// groups_ holds consecutive ids, so an id's place is its distance from first_group_id_ modulo
// 65536: with the first at 65534, id 1 is at offset 3. Null stands for an expired, finished or
// unknown group, and callers then leave the frame alone. With create, skipped ids get entries too,
// to keep the places right.
BlockCodingSentFrameManager::SentGroup* BlockCodingSentFrameManager::GetSentGroup(uint16_t group_id, bool create) {
  if (IsGreaterThan(first_group_id_, group_id)) return nullptr;
  uint16_t offset = static_cast<uint16_t>(group_id - first_group_id_);
  if (offset >= groups_.size()) {
    if (!create) return nullptr;
    while (groups_.size() <= offset) {
      groups_.emplace_back(static_cast<uint16_t>(first_group_id_ + groups_.size()));
    }
  }
  SentGroup& group = groups_[offset];
  return group.finished ? nullptr : &group;
}

void BlockCodingSentFrameManager::OnCodingFrameSent(const StreamFrame& frame, time::Time now) {
  CodingFrame coded;
  if (!BlockCodingScheme::SerializeFrom(frame.payload(), &coded)) return;
  if (SentGroup* group = GetSentGroup(coded.group_id, true)) group->MarkAsSent(coded, now);
}

void BlockCodingSentFrameManager::OnCodingFrameAcked(const StreamFrame& frame, time::Time now) {
  CodingFrame coded;
  if (!BlockCodingScheme::SerializeFrom(frame.payload(), &coded)) return;
  std::vector<MemSliceSpanWithCtx> acked;
  std::vector<MemSliceSpanWithCtx> lost;
  SentGroup* group = GetSentGroup(coded.group_id, false);
  // The order decides how a source is reported. When the acked symbols suffice to decode, the
  // sources sent and not yet reported count as acked, lost ones included. Otherwise this frame's
  // own source is taken first as acked, and only then, if the group is finished, the rest as lost.
  if (group != nullptr && group->MarkAsAcked(coded, now)) {
    if (scheme_->CanDecode(group->acked_symbols)) {
      acked = group->TakeAllSourceSymbols();
    } else {
      acked = group->TakeSourceSymbol(coded);
      if (group->finished) lost = group->TakeAllSourceSymbols();
    }
  }
  // The payloads are out of the group by now and group is not used again: a reported loss may
  // reach RetransferFrame, which records new frames in groups_.
  for (auto& payload : acked) visitor_->OnSourceSymbolAcked(std::move(payload), now);
  ReportLost(std::move(lost), now);
  MaybeExpire(now);
}

void BlockCodingSentFrameManager::OnCodingFrameLost(const StreamFrame& frame, time::Time now) {
  CodingFrame coded;
  if (!BlockCodingScheme::SerializeFrom(frame.payload(), &coded)) return;
  std::vector<MemSliceSpanWithCtx> lost;
  SentGroup* group = GetSentGroup(coded.group_id, false);
  if (group != nullptr && group->MarkAsLost(coded) && group->finished) lost = group->TakeAllSourceSymbols();
  ReportLost(std::move(lost), now);
  MaybeExpire(now);
}

void BlockCodingSentFrameManager::OnCodingGroupClosed(uint16_t group_id, time::Time now) {
  std::vector<MemSliceSpanWithCtx> lost;
  SentGroup* group = GetSentGroup(group_id, false);
  if (group != nullptr && group->Close()) lost = group->TakeAllSourceSymbols();
  ReportLost(std::move(lost), now);
}

void BlockCodingSentFrameManager::ReportLost(std::vector<MemSliceSpanWithCtx> payloads, time::Time now) {
  for (auto& payload : payloads) visitor_->OnSourceSymbolLost(std::move(payload), now);
}

// A group goes when it is past its lifetime or more than kMaxGroups are kept; its unreported
// sources count as lost. The first id must advance with each pop, or GetSentGroup would look at
// the wrong group. Losses are reported after the loop because they can add groups.
void BlockCodingSentFrameManager::MaybeExpire(time::Time now) {
  std::vector<MemSliceSpanWithCtx> lost;
  while (!groups_.empty()) {
    SentGroup& front = groups_.front();
    if (groups_.size() <= kMaxGroups && front.first_sent + kGroupLifetime >= now) break;
    if (!front.finished) {
      for (auto& payload : front.TakeAllSourceSymbols()) lost.push_back(std::move(payload));
    }
    groups_.pop_front();
    ++first_group_id_;
  }
  ReportLost(std::move(lost), now);
}

BlockCodingStreamWriter::BlockCodingStreamWriter(StreamBase* stream, StreamBaseVisitor* visitor,
                                                 FlowController* flow_controller, const Clock* clock,
                                                 StreamWriterVisitor* writer_visitor, SendingQueueType queue_type)
    : stream_(stream),
      visitor_(visitor),
      flow_controller_(flow_controller),
      clock_(clock),
      writer_visitor_(writer_visitor),
      scheme_(std::make_unique<ReedSolomonFECScheme>()),
      encoder_(scheme_.get(), kDefaultK, kDefaultM),
      sent_frames_(scheme_.get(), this),
      cache_(std::make_unique<StreamCache>(stream->seq_mask(), this, queue_type)),
      meta_(std::make_unique<SimpleMetaFrameWriter>(stream, visitor)) {
  if (visitor_ != nullptr) timer_.reset(visitor_->CreateTimer());
  if (timer_) timer_->UpdateInternal(kTimerIntervalMs, [this] { OnTimer(clock_->Now()); });
}

BlockCodingStreamWriter::~BlockCodingStreamWriter() { timer_.reset(); }

StreamFrame* BlockCodingStreamWriter::WaitingFront() {
  if (!urgent_.empty()) return &urgent_.front();
  return normal_.empty() ? nullptr : &normal_.front();
}

// Must follow WaitingFront with nothing queued between: a frame added to urgent_ meanwhile would
// be popped in place of the one taken from normal_.
void BlockCodingStreamWriter::WaitingPop() {
  if (!urgent_.empty()) {
    urgent_.pop_front();
  } else if (!normal_.empty()) {
    normal_.pop_front();
  }
}

bool BlockCodingStreamWriter::WillingToWrite(Priority* priority) {
  if (hold_ && !cache_->initialized()) return false;
  if (WaitingFront() != nullptr) {
    *priority = stream_->priority();
    return true;
  }
  if (CachedFrame* frame = cache_->GetFirstSendingFrame()) {
    // Flow control holds back new payloads only; a resend was counted when it first went out.
    if (frame->resend_count == 0 && flow_controller_ != nullptr && flow_controller_->IsBlocked(frame->payload_size)) {
      return false;
    }
    *priority = frame->priority;
    return true;
  }
  if (meta_ && meta_->WillingToWriteMetaOnlyFrame(clock_->Now())) {
    *priority = stream_->priority();
    return true;
  }
  return false;
}

bool BlockCodingStreamWriter::NothingToWrite() const {
  return cache_->entry_count() == 0 && urgent_.empty() && normal_.empty();
}

void BlockCodingStreamWriter::OnCanWrite() {
  can_write_ = true;
  WriteHeadingFrame();
}

// Returns 0 when nothing was taken, which ends BatchWrite. A refused write keeps the frame queued
// and clears can_write_ until OnCanWrite, with the stream marked ready to be called again. The
// size is read before WaitingPop destroys the frame.
size_t BlockCodingStreamWriter::WriteHeadingFrame() {
  if (hold_ && !cache_->initialized()) return 0;
  StreamFrame* frame = WaitingFront();
  if (frame == nullptr || !can_write_ || visitor_ == nullptr) return 0;
  uint16_t id = stream_->stream_id();
  if (visitor_->WriteData(*frame) != kWriteTaken) {
    can_write_ = false;
    visitor_->MarkStreamReady(id, 0);
    return 0;
  }
  if (!first_write_time_.IsInitialized()) first_write_time_ = clock_->Now();
  size_t size = frame->SerializedSize();
  WaitingPop();
  Priority priority;
  if (WillingToWrite(&priority)) visitor_->MarkStreamReady(id, size);
  return size;
}

void BlockCodingStreamWriter::BatchWrite() {
  while (WriteHeadingFrame() > 0) {
  }
}

SendResult BlockCodingStreamWriter::WriteNewFrame(CachedFrame&& frame) {
  if (visitor_ == nullptr) return MakeSendResult(kSendNotWritable, 0);
  CachedFrame* entry = cache_->AddFrame(clock_->Now(), std::move(frame), true);
  if (entry == nullptr) return MakeSendResult(kSendNoRoom, 0);
  uint16_t size = entry->payload_size;
  FetchCachedFramesToWaitingQueue();
  WriteHeadingFrame();
  return MakeSendResult(kSendTaken, size);
}

bool BlockCodingStreamWriter::RetransferFrame(uint32_t seq) {
  if (!cache_->MarkAsLost(seq, clock_->Now())) return false;
  FetchCachedFramesToWaitingQueue();
  WriteHeadingFrame();
  return true;
}

void BlockCodingStreamWriter::FetchCachedFramesToWaitingQueue() {
  Time now = clock_->Now();
  while (CachedFrame* cached = cache_->GetFirstSendingFrame()) {
    const bool resend = cached->resend_count != 0;
    if (!resend && flow_controller_ != nullptr && flow_controller_->IsBlocked(cached->payload_size)) {
      KUT_LOG(0) << "frame#" << cached->seq << " is blocked by flow control";
      break;
    }
    BlockCodingEncoder::Coded coded =
        resend ? encoder_.EncodeSingle(cached->payload) : encoder_.Encode(cached->payload, now);
    // Not coded for want of room: it stays first in the queue for the next write turn.
    if (coded.empty() && cached->payload.length() != 0) break;
    const bool first = cache_->MarkAsFirstSent(cached->seq);
    if (first && flow_controller_ != nullptr) flow_controller_->AddBytesSent(cached->payload_size);
    const bool app_flag = cached->Has(CachedFrame::kAppFlag0);
    for (size_t i = 0; i < coded.size(); ++i) {
      StreamFrame out(stream_->stream_id(), (app_flag || i >= 2) ? StreamFrame::kAppFlag : 0);
      out.set_payload(std::move(coded[i].span));
      Push(std::move(out), i == 0 && first, resend, now);
    }
    // Reached for an empty payload too, even if it coded to nothing; left in place it would be
    // fetched again without end.
    cache_->PopFirstSendingFrame();
  }
  SettleClosedGroups(now);
}

// After the frames a group sent are recorded: what it did not send is not waited for. Its lost payloads may be queued
// again from here, ahead of what the caller fetches next.
void BlockCodingStreamWriter::SettleClosedGroups(Time now) {
  for (uint16_t group : encoder_.TakeClosedGroups()) sent_frames_.OnCodingGroupClosed(group, now);
}

// The meta writer may wrap the coded frame. If the composed frame has no payload, it goes out on
// its own through normal_ and the coded frame follows unchanged; otherwise it takes the coded
// frame's place.
void BlockCodingStreamWriter::Push(StreamFrame frame, bool, bool resend, Time now) {
  if (meta_ && meta_->WillingToWriteMetaFrame(now, &frame.payload())) {
    CachedFrame carrier;
    carrier.payload.span = frame.payload();
    carrier.flags = (frame.flags() & StreamFrame::kAppFlag) ? CachedFrame::kAppFlag0 : 0;
    StreamFrame composed = meta_->ComposeMetaFrame(&carrier);
    meta_->OnMetaFrameSent(now, composed);
    if (composed.payload().empty()) {
      normal_.push_back(std::move(composed));
    } else {
      frame = std::move(composed);
    }
  }
  (resend ? urgent_ : normal_).push_back(frame);
  // Recorded when queued, not when written. This must come before SettleClosedGroups, since a
  // closed group refuses further symbols in MarkAsSent.
  sent_frames_.OnCodingFrameSent(frame, now);
}

// Sends the repairs of a group that stayed short of k past its hold time; if no further payload
// came, nothing else would close it.
void BlockCodingStreamWriter::FlushEncodeFramesToWaitingQueue() {
  Time now = clock_->Now();
  for (MemSliceSpanWithCtx& repair : encoder_.Flush(now)) {
    StreamFrame out(stream_->stream_id(), StreamFrame::kAppFlag);
    out.set_payload(std::move(repair.span));
    Push(std::move(out), false, false, now);
  }
  SettleClosedGroups(now);
}

void BlockCodingStreamWriter::GenerateMetaOnlyFrame() {
  Time now = clock_->Now();
  if (!meta_ || !meta_->WillingToWriteMetaOnlyFrame(now)) return;
  StreamFrame frame = meta_->ComposeMetaFrame(nullptr);
  meta_->OnMetaFrameSent(now, frame);
  urgent_.push_back(std::move(frame));
}

// The first ack ends the meta writer, and later calls find meta_ null. A frame with an empty
// payload carries no coded symbol, so the manager is not asked about it.
bool BlockCodingStreamWriter::OnStreamFrameAcked(const StreamFrame& frame, const Time::Delta&, Time time) {
  if (meta_) meta_.reset();
  if (!frame.payload().empty()) sent_frames_.OnCodingFrameAcked(frame, time);
  BatchWrite();
  return true;
}

void BlockCodingStreamWriter::OnStreamFrameLost(const StreamFrame& frame) {
  if (!frame.payload().empty()) {
    sent_frames_.OnCodingFrameLost(frame, clock_->Now());
    return;
  }
  if (meta_ && meta_->OnMetaFrameLost(frame)) {
    GenerateMetaOnlyFrame();
    WriteHeadingFrame();
  }
}

void BlockCodingStreamWriter::OnWindowUpdate(uint64_t offset) {
  if (flow_controller_ == nullptr) return;
  if (!flow_controller_->OnWindowUpdateFrame(offset)) return;
  FetchCachedFramesToWaitingQueue();
  BatchWrite();
}

// Payloads left in the cache are fetched before the flush, so they can still join the open group
// before it is closed short.
void BlockCodingStreamWriter::OnTimer(Time now) {
  if (!last_cleanup_.IsInitialized() || now - last_cleanup_ >= cleanup_interval_) {
    last_cleanup_ = now;
    cache_->EraseUselessFrames(now);
  }
  // Also what a write turn left in the cache, for want of room to code it.
  FetchCachedFramesToWaitingQueue();
  FlushEncodeFramesToWaitingQueue();
  BatchWrite();
}

void BlockCodingStreamWriter::NotifyRemoteInstantly() {
  hold_ = false;
  GenerateMetaOnlyFrame();
}

void BlockCodingStreamWriter::SetExpiration(const Time::Delta& expiration) {
  cache_->set_expiration(expiration);
  if (expiration.ToMicroseconds() < 0) return;
  int64_t half = std::llround(expiration.ToMicroseconds() / 2.0);
  // Cleanup runs at half the expiration, held between 0.1 s and 1 s: 500 ms gives 250 ms, 100 ms
  // gives 100 ms and 10 s gives 1 s. A negative expiration leaves the interval alone.
  cleanup_interval_ = Time::Delta(std::max<int64_t>(100000, std::min<int64_t>(half, 1000000)));
}

size_t BlockCodingStreamWriter::GetReservedFrameSize() const {
  return kCodingOverhead + (meta_ ? meta_->header_overhead() : 0);
}

size_t BlockCodingStreamWriter::GetRemainingCacheSize() const { return cache_->remaining_size(); }

void BlockCodingStreamWriter::RegisterStreamBaseVisitor(StreamBaseVisitor* visitor) {
  visitor_ = visitor;
  if (meta_) meta_->set_visitor(visitor);
}

bool BlockCodingStreamWriter::SetFecParameter(const FecParameter& parameter) {
  if (!parameter.redundancy) return false;
  return encoder_.SetFECParameters(parameter.redundancy->first, parameter.redundancy->second);
}

bool BlockCodingStreamWriter::GetFecParameter(FecParameter* parameter) const {
  if (parameter == nullptr) return false;
  parameter->redundancy = FecParameter::RedundancyParameter{encoder_.k(), encoder_.m()};
  return true;
}

void BlockCodingStreamWriter::OnSourceSymbolAcked(MemSliceSpanWithCtx payload, time::Time now) {
  uint32_t seq = 0;
  if (stream_->serializer() == nullptr || !stream_->serializer()->ParseSeq(payload.span, &seq)) return;
  // A payload can go out twice, in its group and later alone; the writer visitor hears of an ack
  // only when the cache accepts it.
  if (!cache_->MarkAsAcked(seq, now)) return;
  StreamFrame frame(stream_->stream_id(), 0);
  frame.set_payload(payload.span);
  frame.set_ctx(seq);
  writer_visitor_->OnFrameAcked(seq, frame, kReportedAckDelay, now);
}

void BlockCodingStreamWriter::OnSourceSymbolLost(MemSliceSpanWithCtx payload, time::Time) {
  uint32_t seq = 0;
  if (stream_->serializer() == nullptr || !stream_->serializer()->ParseSeq(payload.span, &seq)) return;
  StreamFrame frame(stream_->stream_id(), 0);
  frame.set_payload(payload.span);
  frame.set_ctx(seq);
  // The writer visitor is asked only if CheckLost agrees, and its refusal means no resend. A
  // resend goes out as a group of its own through urgent_.
  if (cache_->CheckLost(seq) && writer_visitor_->OnFrameLost(seq, frame)) RetransferFrame(seq);
}

}  // namespace kut
}  // namespace kelto
