/*
 * Stores a sender's frames for sending and resending, and picks the next one to go out. AddFrame
 * puts a frame into a gapless run of entries and may queue its sequence number;
 * GetFirstSendingFrame and then PopFirstSendingFrame hand it out, and later calls mark it sent,
 * acked or lost by that number. Queue and run are separate: EraseUselessFrames removes entries
 * from the front without touching the queue, so the queue may name frames already gone.
 */
#include "engine/kut/stream/stream_cache.h"

#include <algorithm>

#include "engine/kut/base/kut_logging.h"

namespace kelto {
namespace kut {
namespace {

constexpr uint32_t kLookAheadLimit = 8096;
constexpr uint32_t kMaxDroppedStreak = 128;
constexpr Time::Delta kDropWindow = Time::Delta::FromSeconds(2);

// True for a step forward of less than half the number space, false for zero or a step back. With
// mask 65535, 5 passes, while 0 and -5 (65531 once masked) fail.
bool InHalf(uint32_t value, uint32_t mask) { return (value & mask) != 0 && (value & mask) < mask / 2; }

}  // namespace

std::unique_ptr<SendingQueue> SendingQueue::Create(SendingQueueType type) {
  if (type == kOrderFirstQueue) return std::make_unique<OrderFirstSendingQueue>();
  if (type == kPriorityFirstQueue) return std::make_unique<PriorityFirstSendingQueue>();
  return nullptr;
}

void OrderFirstSendingQueue::Push(uint32_t seq, size_t bytes, bool retransmission, Priority) {
  Item item{seq, static_cast<uint16_t>(bytes)};
  (retransmission ? retransmissions_ : new_frames_).push_back(item);
  bytes_ += bytes;
}

// Needs a non-empty queue. Pop chooses its list by the same test, so a resend pushed between Front
// and Pop would be the one removed.
uint32_t OrderFirstSendingQueue::Front() const {
  return retransmissions_.empty() ? new_frames_.front().seq : retransmissions_.front().seq;
}

void OrderFirstSendingQueue::Pop() {
  auto& queue = retransmissions_.empty() ? new_frames_ : retransmissions_;
  if (queue.empty()) return;
  bytes_ -= std::min<uint64_t>(bytes_, queue.front().size);
  queue.pop_front();
}

void OrderFirstSendingQueue::Clear() {
  retransmissions_.clear();
  new_frames_.clear();
  bytes_ = 0;
}

// The heap keeps the "largest" item on top: a resend, then the smaller priority value, then the earlier push.
bool PriorityFirstSendingQueue::Less(const Item& a, const Item& b) {
  if (a.retransmission != b.retransmission) return !a.retransmission;
  if (a.priority != b.priority) return a.priority > b.priority;
  return a.order > b.order;
}

void PriorityFirstSendingQueue::Push(uint32_t seq, size_t bytes, bool retransmission, Priority priority) {
  // The push number keeps equal items in push order, which a heap alone does not ensure.
  heap_.push_back(Item{seq, static_cast<uint16_t>(bytes), priority, pushes_++, retransmission});
  std::push_heap(heap_.begin(), heap_.end(), Less);
  bytes_ += bytes;
}

void PriorityFirstSendingQueue::Pop() {
  if (heap_.empty()) return;
  std::pop_heap(heap_.begin(), heap_.end(), Less);
  bytes_ -= std::min<uint64_t>(bytes_, heap_.back().size);
  heap_.pop_back();
}

void PriorityFirstSendingQueue::Clear() {
  heap_.clear();
  bytes_ = 0;
}

StreamCache::StreamCache(uint32_t seq_mask, StreamCacheVisitor* visitor, SendingQueueType type)
    : mask_(seq_mask), visitor_(visitor), queue_(SendingQueue::Create(type)) {
  if (!queue_) queue_ = SendingQueue::Create(kOrderFirstQueue);
}

// With the default 6 s, a frame stored at 10 s expires just after 16 s. An infinite expiration, or
// a now of zero, expires nothing.
bool StreamCache::Expired(const CachedFrame& frame, Time now) const {
  return !expiration_.IsInfinite() && now.ToMicroseconds() > 0 && frame.enqueue_time + expiration_ < now;
}

// Unsigned subtraction and the mask carry the index over the wrap: with mask 65535 and first_seq_
// 65534, seq 1 is entry 3. Placeholders are returned too, so callers test kPresent.
CachedFrame* StreamCache::Find(uint32_t seq) {
  if (entries_.empty()) return nullptr;
  uint32_t index = (seq - first_seq_) & mask_;
  if (index >= entries_.size()) return nullptr;
  return &entries_[index];
}

CachedFrame* StreamCache::Initialize(Time now, CachedFrame&& frame, bool push) {
  initialized_ = true;
  first_seq_ = frame.seq;
  buffered_bytes_ += frame.payload_size;
  frame.enqueue_time = now;
  frame.flags |= CachedFrame::kPresent;
  CachedFrame* entry = &entries_.emplace_back(std::move(frame));
  if (push) PushIntoSendingQueue(entry);
  last_success_ = now;
  dropped_streak_ = 0;
  return entry;
}

CachedFrame* StreamCache::AddFrame(Time now, CachedFrame&& frame, bool push) {
  if (!entries_.empty() && Expired(entries_.front(), now)) EraseUselessFrames(now);
  if (max_buffer_size_ != 0 && max_buffer_size_ < buffered_bytes_ + frame.payload_size) {
    KUT_LOG(2) << "Cache failed: add new frame will exceed max buffer size";
    return nullptr;
  }
  last_add_ = now;
  if (!initialized_) return Initialize(now, std::move(frame), push);

  uint32_t behind = (frame.seq - first_seq_) & mask_;
  if (behind == 0 || behind < mask_ / 2) {
    // Distance from the frame to the end of the run. With first_seq_ 10 and 5 entries, seq 12
    // gives 3 and lies inside; seq 20 gives -5, which only the look-ahead test accepts.
    uint32_t end = ((first_seq_ + static_cast<uint32_t>(entries_.size())) & mask_) - frame.seq;
    if (InHalf(end, mask_)) {
      last_success_ = now;
      dropped_streak_ = 0;
      CachedFrame& entry = entries_[(frame.seq - first_seq_) & mask_];
      if (entry.Has(CachedFrame::kPresent)) return nullptr;
      buffered_bytes_ += frame.payload_size;
      // Keeping the placeholder's time leaves enqueue times in entry order, so a late frame
      // expires with its neighbours.
      Time enqueued = entry.enqueue_time;
      entry = std::move(frame);
      entry.enqueue_time = enqueued;
      entry.flags |= CachedFrame::kPresent;
      if (push) PushIntoSendingQueue(&entry);
      return &entry;
    }
    if (InHalf(end + kLookAheadLimit, mask_)) {
      last_success_ = now;
      dropped_streak_ = 0;
      uint32_t target = (frame.seq - first_seq_) & mask_;
      // Fills the gap so that index and sequence number stay matched: seq 20 after 14 adds
      // placeholders for 15 to 19. The limit allows at most 8095 of them.
      while (entries_.size() < target) {
        CachedFrame placeholder;
        placeholder.seq = (first_seq_ + static_cast<uint32_t>(entries_.size())) & mask_;
        placeholder.enqueue_time = now;
        entries_.push_back(std::move(placeholder));
      }
      buffered_bytes_ += frame.payload_size;
      frame.enqueue_time = now;
      frame.flags |= CachedFrame::kPresent;
      CachedFrame* entry = &entries_.emplace_back(std::move(frame));
      if (push) PushIntoSendingQueue(entry);
      return entry;
    }
  }
  if (max_retry_times_ == CachedFrame::kNoRetryLimit) return nullptr;
  // Within 2 s of the last frame that fitted the range, 128 misfits in a row are refused and the
  // 129th resets the cache; later than that, the first one does.
  if (last_success_ + kDropWindow >= now) {
    if (dropped_streak_++ < kMaxDroppedStreak) return nullptr;
  }
  KUT_LOG(2) << "Lost too much, reset cache, last_success_time_: " << last_success_.ToMilliseconds()
             << ", now: " << now.ToMilliseconds() << ", dropped_streak_count_: " << dropped_streak_;
  Clear();
  return Initialize(now, std::move(frame), push);
}

CachedFrame* StreamCache::GetFirstSendingFrame() {
  while (!queue_->Empty() && !entries_.empty()) {
    CachedFrame* entry = Find(queue_->Front());
    // A queued resend may be acked late or expire before its turn; such items are dropped here.
    if (entry != nullptr && entry->Has(CachedFrame::kPresent) && !entry->Has(CachedFrame::kAcked)) return entry;
    if (entry != nullptr) entry->flags &= ~CachedFrame::kInSendingQueue;
    queue_->Pop();
    ReportQueueingBytes();
  }
  return nullptr;
}

CachedFrame* StreamCache::PopFirstSendingFrame() {
  // Returned instead of null, with no flags set. Every such call shares this object, so a write to
  // it would show in later ones.
  static CachedFrame& empty = *new CachedFrame();  // never destroyed: used while the process exits
  if (queue_->Empty() || entries_.empty()) return &empty;
  CachedFrame* entry = Find(queue_->Front());
  queue_->Pop();
  ReportQueueingBytes();
  if (entry == nullptr) return &empty;
  entry->flags &= ~CachedFrame::kInSendingQueue;
  return entry;
}

bool StreamCache::MarkAsFirstSent(uint32_t seq) {
  CachedFrame* entry = Find(seq);
  if (entry == nullptr || !entry->Has(CachedFrame::kPresent)) return false;
  ++entry->transmission_count;
  bool first = !entry->Has(CachedFrame::kSent);
  entry->flags |= CachedFrame::kSent;
  return first;
}

bool StreamCache::MarkAsAcked(uint32_t seq, Time now) {
  CachedFrame* entry = Find(seq);
  if (entry == nullptr || !entry->Has(CachedFrame::kPresent) || !entry->Has(CachedFrame::kSent) ||
      entry->Has(CachedFrame::kAcked)) {
    return false;
  }
  entry->flags |= CachedFrame::kAcked;
  // The data goes at once, the entry only from the front: with 5, 6 and 7 kept, an ack of 6
  // removes nothing, and one of 5 then removes both.
  entry->payload.span.Reset();
  if (seq == first_seq_) EraseUselessFrames(now);
  return true;
}

bool StreamCache::MarkAsLost(uint32_t seq, Time now) {
  CachedFrame* entry = Find(seq);
  if (entry == nullptr || !entry->Has(CachedFrame::kPresent) || entry->Has(CachedFrame::kAcked) ||
      entry->Has(CachedFrame::kInSendingQueue)) {
    return false;
  }
  if (entry->IsRetryEnough(max_retry_times_) || Expired(*entry, now)) {
    if (seq == first_seq_) EraseUselessFrames(now);
    return false;
  }
  // Must precede the push, which treats a non-zero count as a resend.
  ++entry->resend_count;
  PushIntoSendingQueue(entry);
  return true;
}

// The test of MarkAsLost without its changes and without the expiry check.
bool StreamCache::CheckLost(uint32_t seq) const {
  CachedFrame* entry = const_cast<StreamCache*>(this)->Find(seq);
  if (entry == nullptr || !entry->Has(CachedFrame::kPresent) || entry->Has(CachedFrame::kAcked) ||
      entry->Has(CachedFrame::kInSendingQueue)) {
    return false;
  }
  return !entry->IsRetryEnough(max_retry_times_);
}

bool StreamCache::IncreaseLostTimes(uint32_t seq) {
  CachedFrame* entry = Find(seq);
  if (entry == nullptr || !entry->Has(CachedFrame::kPresent)) return false;
  ++entry->loss_count;
  // A frame sent twice is still on its way after one loss; the second loss returns true.
  return entry->loss_count >= entry->transmission_count;
}

void StreamCache::EraseUselessFrames(Time now) {
  while (!entries_.empty()) {
    const CachedFrame& front = entries_.front();
    // A placeholder is neither sent nor acked, so only expiry removes it; until then it holds back
    // the entries behind it.
    if (!front.Has(CachedFrame::kAcked) && !front.IsRetryEnough(max_retry_times_) && !Expired(front, now)) break;
    buffered_bytes_ -= std::min<uint64_t>(buffered_bytes_, front.Has(CachedFrame::kPresent) ? front.payload_size : 0);
    entries_.pop_front();
    first_seq_ = (first_seq_ + 1) & mask_;
  }
}

void StreamCache::PushIntoSendingQueue(CachedFrame* frame) {
  queue_->Push(frame->seq, frame->payload.length(), frame->resend_count != 0, frame->priority);
  frame->flags |= CachedFrame::kInSendingQueue;
  ReportQueueingBytes();
}

void StreamCache::ClearSendingQueue() {
  queue_->Clear();
  ReportQueueingBytes();
}

void StreamCache::Clear() {
  last_success_ = last_add_;
  initialized_ = false;
  dropped_streak_ = 0;
  first_seq_ = 0;
  buffered_bytes_ = 0;
  entries_.clear();
  ClearSendingQueue();
}

// A size of 0 means no limit.
void StreamCache::SetMaxBufferSize(size_t size) { max_buffer_size_ = std::min<uint64_t>(size, kMaxBufferSizeLimit); }

void StreamCache::ReportQueueingBytes() {
  if (visitor_ == nullptr) return;
  uint32_t queued = static_cast<uint32_t>(queue_->queueing_bytes());
  int64_t delta = static_cast<int64_t>(queued) - last_reported_;
  // Small changes add up until they pass the watermark: with 1000 and a last report of 4000, 5000
  // queued bytes stay silent and 5001 reports +1001.
  if ((delta < 0 ? -delta : delta) <= watermark_) return;
  last_reported_ = queued;
  visitor_->OnQueueingBytesUpdated(static_cast<int>(delta));
}

}  // namespace kut
}  // namespace kelto
