#include "engine/kut/stream/block_coding_stream_reader.h"

#include <atomic>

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

void BlockCodingDecoder::GroupScreener::Set(uint16_t group) {
  while (IsGreaterThan(group, newest_)) {
    ++newest_;
    settled_[newest_] = false;
  }
  settled_[group] = true;
}

void BlockCodingDecoder::RemoveGroup(uint16_t group) {
  auto it = groups_.find(group);
  if (it == groups_.end()) return;
  order_.erase(it->second.second);
  groups_.erase(it);
}

container::SmallVector<MemSliceSpanWithCtx, 2> BlockCodingDecoder::Decode(const memory::MemSliceSpan& coded,
                                                                          time::Time now) {
  container::SmallVector<MemSliceSpanWithCtx, 2> out;
  CodingFrame frame;
  if (!BlockCodingScheme::SerializeFrom(coded, &frame)) return out;
  if (screener_.Check(frame.group_id)) return out;
  if (IsGreaterThan(frame.group_id, largest_seen_)) largest_seen_ = frame.group_id;
  if (frame.type == kSourceSymbol) out.push_back(frame.payload);
  auto it = groups_.find(frame.group_id);
  if (it == groups_.end()) {
    order_.push_back(frame.group_id);
    it = groups_.emplace(frame.group_id, std::make_pair(CodingBlock(frame.group_id), std::prev(order_.end()))).first;
  }
  CodingBlock& block = it->second.first;
  block.AddFrame(frame, now);
  if (scheme_->CanDecode(block)) {
    for (CodingFrame& rebuilt : scheme_->Decode(block)) {
      out.push_back(rebuilt.payload);
      recovered_total.fetch_add(1, std::memory_order_relaxed);
    }
    screener_.Set(frame.group_id);
    RemoveGroup(frame.group_id);
  }
  MaybeExpireGroups(now);
  return out;
}

void BlockCodingDecoder::MaybeExpireGroups(time::Time now) {
  while (!order_.empty()) {
    uint16_t oldest = order_.front();
    const CodingBlock& block = groups_.at(oldest).first;
    if (!IsGreaterThan(largest_seen_, static_cast<uint16_t>(oldest + kGroupWindow)) &&
        block.first_time() + kGroupTimeout >= now) {
      return;
    }
    screener_.Set(oldest);
    RemoveGroup(oldest);
  }
}

BlockCodingStreamReader::BlockCodingStreamReader(StreamBase* stream, StreamReaderVisitor* visitor, const Clock* clock)
    : stream_(stream),
      visitor_(visitor),
      clock_(clock),
      scheme_(std::make_unique<ReedSolomonFECScheme>()),
      decoder_(scheme_.get()) {}

void BlockCodingStreamReader::OnStreamFrameReceived(const StreamFrame& frame) {
  if (frame.payload().empty()) return;
  DelayedDestructor::Guard guard(stream_);
  for (MemSliceSpanWithCtx& payload : decoder_.Decode(frame.payload(), clock_->Now())) {
    StreamFrame plain(stream_->stream_id(), 0);
    plain.set_payload(payload.span);
    uint32_t seq = 0;
    if (stream_->serializer() == nullptr || !stream_->serializer()->ParseSeq(plain.payload(), &seq)) continue;
    visitor_->OnFrameReceived(seq, plain);
  }
}

}  // namespace kut
}  // namespace kelto
