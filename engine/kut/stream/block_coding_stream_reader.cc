/*
 * Turns received coded frames back into plain stream frames and rebuilds lost sources from the
 * repairs of their group. The reader hands a frame's payload to the decoder, which parses it,
 * files it under its group id and returns the payloads ready now; those with a readable sequence
 * number go on to the reader's visitor. The group table, the arrival list and the charged memory
 * must agree, so groups leave through RemoveGroup or Clear. The reader is itself the account the
 * decoder charges and forwards to the stream's visitor.
 */
#include "engine/kut/stream/block_coding_stream_reader.h"

#include <atomic>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/base/packet_number.h"
#include "engine/kut/stream/stream_base.h"

namespace kelto {
namespace kut {
namespace {

std::atomic<uint64_t> recovered_total{0};

}  // namespace

uint64_t BlockCodingDecoder::TotalRecovered() { return recovered_total.load(); }

bool BlockCodingDecoder::GroupScreener::Check(uint16_t group) const {
  if (IsGreaterThan(group, newest_)) return false;
  return settled_[group];
}

// Clears the bit of each id it steps over, so an id used again after the 16-bit wrap starts
// unsettled. With newest_ at 10, Set(13) clears 11, 12 and 13, then marks 13; an older id such as
// 8 is marked without moving newest_.
void BlockCodingDecoder::GroupScreener::Set(uint16_t group) {
  while (IsGreaterThan(group, newest_)) {
    ++newest_;
    settled_[newest_] = false;
  }
  settled_[group] = true;
}

void BlockCodingDecoder::RemoveGroup(Groups::iterator it) {
  if (account_ != nullptr) account_->Release(it->second.charged);
  held_memory_ -= it->second.charged;
  order_.erase(it->second.order);
  groups_.erase(it);
}

// Settles only the difference to the last charge: a group charged 400 that now costs 1,000 asks
// for 600 more. When Hold refuses, charged and held_memory_ stay as they were, so Clear gives back
// exactly what was taken.
bool BlockCodingDecoder::Charge(Group* group) {
  const uint64_t cost = kGroupOverhead + group->block.held_memory();
  if (cost > group->charged) {
    if (account_ != nullptr && !account_->Hold(cost - group->charged)) return false;
  } else if (account_ != nullptr) {
    account_->Release(group->charged - cost);
  }
  held_memory_ = held_memory_ - group->charged + cost;
  group->charged = cost;
  return true;
}

void BlockCodingDecoder::Clear() {
  if (account_ != nullptr && held_memory_ > 0) account_->Release(held_memory_);
  held_memory_ = 0;
  groups_.clear();
  order_.clear();
}

container::SmallVector<MemSliceSpanWithCtx, 2> BlockCodingDecoder::Decode(const memory::MemSliceSpan& coded,
                                                                          time::Time now) {
  container::SmallVector<MemSliceSpanWithCtx, 2> out;
  if (over_bound_) return out;
  CodingFrame frame;
  if (!BlockCodingScheme::SerializeFrom(coded, &frame)) return out;
  if (screener_.Check(frame.group_id)) return out;
  if (IsGreaterThan(frame.group_id, largest_seen_)) largest_seen_ = frame.group_id;
  if (frame.type == kSourceSymbol) out.push_back(frame.payload);
  auto it = groups_.find(frame.group_id);
  if (it == groups_.end()) {
    order_.push_back(frame.group_id);
    it = groups_.emplace(frame.group_id, Group(frame.group_id)).first;
    it->second.order = std::prev(order_.end());
  }
  Group& group = it->second;
  // A small symbol must not keep its whole datagram alive while its group waits.
  MakeHoldable(&frame.payload.span);
  group.block.AddFrame(frame, now);
  if (scheme_->CanDecode(group.block)) {
    for (CodingFrame& rebuilt : scheme_->Decode(group.block)) {
      out.push_back(rebuilt.payload);
      recovered_total.fetch_add(1, std::memory_order_relaxed);
    }
    // Marked as settled so that late frames of the group stop at Check instead of opening it anew.
    screener_.Set(frame.group_id);
    RemoveGroup(it);
  } else if (!Charge(&group)) {
    Clear();
    over_bound_ = true;
    out.clear();
    return out;
  }
  MaybeExpireGroups(now);
  return out;
}

// Looks at the group that arrived first and stops at the first one to keep. With largest_seen_ at
// 30000, group 9519 is given up (9519 + 20480 = 29999), while group 9520 stays until it is older
// than 5 s.
void BlockCodingDecoder::MaybeExpireGroups(time::Time now) {
  while (!order_.empty()) {
    auto it = groups_.find(order_.front());
    const CodingBlock& block = it->second.block;
    if (!IsGreaterThan(largest_seen_, static_cast<uint16_t>(block.group_id() + kGroupWindow)) &&
        block.first_time() + kGroupTimeout >= now) {
      return;
    }
    screener_.Set(block.group_id());
    RemoveGroup(it);
  }
}

// The extra microsecond matters: expiry needs an age above 5 s, so an alarm at exactly 5 s would
// find the group still kept.
time::Time BlockCodingDecoder::NextExpiry() const {
  if (order_.empty()) return time::Time();
  return groups_.at(order_.front()).block.first_time() + kGroupTimeout + time::Time::Delta::FromMicroseconds(1);
}

BlockCodingStreamReader::BlockCodingStreamReader(StreamBase* stream, StreamReaderVisitor* visitor, const Clock* clock)
    : stream_(stream),
      visitor_(visitor),
      clock_(clock),
      scheme_(std::make_unique<ReedSolomonFECScheme>()),
      decoder_(scheme_.get(), this) {}

void BlockCodingStreamReader::OnStreamFrameReceived(const StreamFrame& frame) {
  if (frame.payload().empty() || decoder_.over_bound()) return;
  DelayedDestructor::Guard guard(stream_);
  container::SmallVector<MemSliceSpanWithCtx, 2> payloads = decoder_.Decode(frame.payload(), clock_->Now());
  // Reached by the one frame that passes the bound, as the check at the top turns later ones away;
  // its own payload is not delivered either.
  if (decoder_.over_bound()) {
    expiry_alarm_.reset();
    KUT_LOG_FIRST_N(2, 10) << "Coded(" << stream_->stream_id()
                           << ") received data beyond the session's held bytes bound, open groups dropped";
    if (StreamBaseVisitor* visitor = stream_->visitor()) {
      visitor->OnUnrecoverableError(kFlowControlSentTooMuchData, "received data beyond the held bytes bound");
    }
    return;
  }
  ArmExpiry();
  for (MemSliceSpanWithCtx& payload : payloads) {
    StreamFrame plain(stream_->stream_id(), 0);
    plain.set_payload(payload.span);
    uint32_t seq = 0;
    if (stream_->serializer() == nullptr || !stream_->serializer()->ParseSeq(plain.payload(), &seq)) continue;
    visitor_->OnFrameReceived(seq, plain);
  }
}

void BlockCodingStreamReader::DropHeld() {
  expiry_alarm_.reset();
  decoder_.Clear();
}

bool BlockCodingStreamReader::Hold(uint64_t bytes) {
  StreamBaseVisitor* visitor = stream_->visitor();
  return visitor == nullptr || visitor->HoldReceivedBytes(bytes);
}

void BlockCodingStreamReader::Release(uint64_t bytes) {
  if (StreamBaseVisitor* visitor = stream_->visitor()) visitor->ReleaseReceivedBytes(bytes);
}

// One alarm for the oldest group: it may fire early when that group was decoded meanwhile, and is armed again.
void BlockCodingStreamReader::ArmExpiry() {
  if (decoder_.open_groups() == 0) return;
  if (!expiry_alarm_) {
    StreamBaseVisitor* visitor = stream_->visitor();
    if (visitor == nullptr) return;
    expiry_alarm_.reset(visitor->CreateAlarm());
    expiry_alarm_->SetCallback(&BlockCodingStreamReader::OnExpiryAlarm, this);
  }
  // A set alarm needs no move: new groups join at the back of the order, so the front's expiry
  // only gets later.
  if (!expiry_alarm_->IsSet()) expiry_alarm_->Set(decoder_.NextExpiry());
}

void BlockCodingStreamReader::OnExpiryAlarm() {
  decoder_.MaybeExpireGroups(clock_->Now());
  ArmExpiry();
}

}  // namespace kut
}  // namespace kelto
