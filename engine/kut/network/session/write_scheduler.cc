/*
 * Moves streams between registered and ready. The scheduler owns one StreamInfo per id, while the
 * levels queue raw pointers to the ready ones; `ready`, the queue and the `ready_` count have to
 * change together. A pop takes the front of the first non-empty level and makes that stream not
 * ready, so it must be marked ready again to get another turn.
 */
#include "engine/kut/network/session/write_scheduler.h"

#include <algorithm>

#include "engine/kut/base/kut_logging.h"

namespace kelto {
namespace kut {

std::unique_ptr<WriteScheduler> WriteScheduler::Create(uint32_t type) {
  if (type == kFairPackets) return std::make_unique<PriorityWriteScheduler<FairPacketsPriorityInfo>>();
  if (type == kFairBytes) return std::make_unique<PriorityWriteScheduler<FairBytesPriorityInfo>>();
  return nullptr;
}

bool FairPacketsPriorityInfo::Erase(WriteScheduler::StreamInfo* info) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (*it == info) {
      queue_.erase(it);
      return true;
    }
  }
  return false;
}

// Searches by pointer, not by sent_bytes: MarkStreamReady can raise that value while the stream is
// queued, so it may no longer equal the key.
bool FairBytesPriorityInfo::Erase(WriteScheduler::StreamInfo* info) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->second == info) {
      queue_.erase(it);
      return true;
    }
  }
  return false;
}

void FairBytesPriorityInfo::PopFront() {
  if (queue_.empty()) return;
  WriteScheduler::StreamInfo* front = queue_.begin()->second;
  // At virtual time 10000 a stream with 200 bytes is lifted to 8600, so a long idle spell earns at
  // most 1400 bytes of credit; one at 12000 keeps its value and moves the virtual time to 12000.
  // The subtraction can't wrap, since virtual time starts at kMaxLag and never falls.
  front->sent_bytes = std::max(front->sent_bytes, virtual_time_ - kMaxLag);
  virtual_time_ = std::max(virtual_time_, front->sent_bytes);
  queue_.erase(queue_.begin());
}

template <typename Level>
void PriorityWriteScheduler<Level>::RegisterStream(uint16_t id, Priority priority) {
  if (infos_.count(id) != 0) {
    KUT_LOG(4) << "Stream " << id << " already registered";
    return;
  }
  auto info = std::make_unique<StreamInfo>();
  info->priority = Clamp(priority);
  info->stream_id = id;
  infos_.emplace(id, std::move(info));
}

template <typename Level>
void PriorityWriteScheduler<Level>::UnregisterStream(uint16_t id) {
  auto it = infos_.find(id);
  if (it == infos_.end()) return;
  StreamInfo* info = it->second.get();
  // The level's pointer has to go before the info it points to is freed.
  if (info->ready) {
    if (!levels_[info->priority].Erase(info)) KUT_CHECK_FAILED("erased");
    --ready_;
  }
  infos_.erase(it);
}

template <typename Level>
void PriorityWriteScheduler<Level>::UpdateStreamPriority(uint16_t id, Priority priority) {
  // Clamped before the comparison, so 9 for a stream at 8 changes nothing and keeps its place in
  // the queue.
  priority = Clamp(priority);
  auto it = infos_.find(id);
  if (it == infos_.end() || it->second->priority == priority) return;
  StreamInfo* info = it->second.get();
  if (info->ready) {
    // Erase needs the old priority to find the right queue, hence the field is updated last.
    if (!levels_[info->priority].Erase(info)) KUT_CHECK_FAILED("erased");
    levels_[priority].PushBack(info);
  }
  info->priority = priority;
}

template <typename Level>
std::pair<uint16_t, Priority> PriorityWriteScheduler<Level>::PopNextReadyStreamAndPriority() {
  for (int p = 0; p < kLevels; ++p) {
    Level& level = levels_[p];
    if (level.Empty()) continue;
    StreamInfo* info = level.Front();
    level.PopFront();
    --ready_;
    if (infos_.count(info->stream_id) == 0) {
      KUT_CHECK_FAILED("stream_infos_.find(info->stream_id) != stream_infos_.end()");
    }
    info->ready = false;
    return {info->stream_id, info->priority};
  }
  KUT_LOG(4) << "No ready streams available";
  return {0, kLowestPriority};
}

template <typename Level>
void PriorityWriteScheduler<Level>::MarkStreamReady(uint16_t id, size_t bytes, bool add_to_front) {
  auto it = infos_.find(id);
  if (it == infos_.end()) {
    KUT_LOG(4) << "Stream " << id << " not registered";
    return;
  }
  StreamInfo* info = it->second.get();
  // Charged even when already queued, though the place in the level then stays. For a newly queued
  // stream the charge has to precede the push, because the fair bytes level sorts by it.
  info->sent_bytes += bytes;
  if (info->ready) return;
  if (add_to_front) {
    levels_[info->priority].PushFront(info);
  } else {
    levels_[info->priority].PushBack(info);
  }
  ++ready_;
  info->ready = true;
}

template <typename Level>
void PriorityWriteScheduler<Level>::MarkStreamNotReady(uint16_t id) {
  auto it = infos_.find(id);
  if (it == infos_.end()) {
    KUT_LOG(4) << "Stream " << id << " not registered";
    return;
  }
  StreamInfo* info = it->second.get();
  if (!info->ready) return;
  if (!levels_[info->priority].Erase(info)) KUT_CHECK_FAILED("erased");
  --ready_;
  info->ready = false;
}

template <typename Level>
Priority PriorityWriteScheduler<Level>::GetStreamPriority(uint16_t id) const {
  auto it = infos_.find(id);
  return it == infos_.end() ? kLowestPriority : it->second->priority;
}

template <typename Level>
bool PriorityWriteScheduler<Level>::ShouldYield(uint16_t id) const {
  auto it = infos_.find(id);
  if (it == infos_.end()) {
    KUT_LOG(4) << "Stream " << id << " not registered";
    return false;
  }
  Priority priority = it->second->priority;
  // Stream 5 at priority 3 yields to a ready stream at 0, 1 or 2, and within its own level to a
  // front that isn't itself; it need not be ready to ask.
  for (int p = 0; p < priority; ++p) {
    if (!levels_[p].Empty()) return true;
  }
  if (levels_[priority].Empty()) return false;
  return levels_[priority].Front()->stream_id != id;
}

template <typename Level>
bool PriorityWriteScheduler<Level>::IsStreamReady(uint16_t id) const {
  auto it = infos_.find(id);
  return it != infos_.end() && it->second->ready;
}

template <typename Level>
std::string PriorityWriteScheduler<Level>::DebugString() const {
  return "PriorityWriteScheduler {num_streams=" + std::to_string(infos_.size()) +
         " num_ready_streams=" + std::to_string(ready_) + "}";
}

template <typename Level>
void PriorityWriteScheduler<Level>::Clear() {
  ready_ = 0;
  infos_.clear();
  // The levels drop their pointers without reading them, so the infos can be freed first. A fair
  // bytes level keeps its virtual time.
  for (Level& level : levels_) level.Clear();
}

// The member bodies live in this .cc, so a new level type needs a line here and a matching extern
// template in the header.
template class PriorityWriteScheduler<FairPacketsPriorityInfo>;
template class PriorityWriteScheduler<FairBytesPriorityInfo>;

}  // namespace kut
}  // namespace kelto
