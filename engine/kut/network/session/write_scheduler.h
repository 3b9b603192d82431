/*
 * Ranks ready streams by priority first and by a per-level policy second. WriteScheduler is the
 * interface that Create returns, PriorityWriteScheduler implements it over an array of levels, and
 * its Level parameter supplies the queue. Callers register an id, mark it ready, pop it, and mark
 * it ready again with the bytes to charge while it has more to send.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "engine/kut/base/circular_deque.h"
#include "engine/kut/base/transport_enums.h"
#include "engine/kut/stream/stream_types.h"

namespace kelto {
namespace kut {

// Picks the outgoing stream that writes next: nine priority levels, and inside a level turns (fair packets) or the
// fewest bytes charged (fair bytes). Priorities above 8 are kept at 8.
class WriteScheduler {
 public:
  struct StreamInfo {
    Priority priority = kLowestPriority;
    // True while a pointer to this info sits in its level's queue.
    bool ready = false;
    uint16_t stream_id = 0;
    // Running charge from MarkStreamReady, kept while the stream is not ready; the fair bytes
    // level may raise it on a pop.
    uint64_t sent_bytes = 0;
  };

  // 0 fair packets, 1 fair bytes; null for other types.
  static std::unique_ptr<WriteScheduler> Create(uint32_t type);

  virtual ~WriteScheduler() = default;
  virtual void RegisterStream(uint16_t id, Priority priority) = 0;
  virtual void UnregisterStream(uint16_t id) = 0;
  virtual void UpdateStreamPriority(uint16_t id, Priority priority) = 0;
  uint16_t PopNextReadyStream() { return PopNextReadyStreamAndPriority().first; }
  // Id 0 and priority 8, with a log line, when nothing is ready.
  virtual std::pair<uint16_t, Priority> PopNextReadyStreamAndPriority() = 0;
  // `bytes` is added to the stream's charge even if it is ready already. `add_to_front` matters
  // for fair packets; fair bytes orders by charge regardless.
  virtual void MarkStreamReady(uint16_t id, size_t bytes, bool add_to_front) = 0;
  virtual void MarkStreamNotReady(uint16_t id) = 0;
  virtual bool StreamRegistered(uint16_t id) const = 0;
  virtual Priority GetStreamPriority(uint16_t id) const = 0;
  // True when another ready stream should write before `id`; false for an unknown id.
  virtual bool ShouldYield(uint16_t id) const = 0;
  virtual bool HasReadyStreams() const = 0;
  virtual size_t NumReadyStreams() const = 0;
  virtual bool IsStreamReady(uint16_t id) const = 0;
  virtual size_t NumRegisteredStreams() const = 0;
  virtual std::string DebugString() const = 0;
  virtual void Clear() = 0;
};

// One level of turns.
class FairPacketsPriorityInfo {
 public:
  bool Erase(WriteScheduler::StreamInfo* info);
  bool Empty() const { return queue_.empty(); }
  void PushBack(WriteScheduler::StreamInfo* info) { queue_.push_back(info); }
  void PushFront(WriteScheduler::StreamInfo* info) { queue_.push_front(info); }
  // Needs a non-empty level; the scheduler tests Empty() first.
  WriteScheduler::StreamInfo* Front() const { return queue_.front(); }
  void PopFront() { queue_.pop_front(); }
  void Clear() { queue_.clear(); }

 private:
  CircularDeque<WriteScheduler::StreamInfo*> queue_;
};

// One level ordered by bytes charged; an idle stream is charged as if at most 1400 bytes behind the level.
class FairBytesPriorityInfo {
 public:
  static constexpr uint64_t kMaxLag = 1400;
  bool Erase(WriteScheduler::StreamInfo* info);
  bool Empty() const { return queue_.empty(); }
  // Keyed by the charge at this moment. Equal keys keep insertion order, so streams with the same
  // charge are served first come, first served.
  void PushBack(WriteScheduler::StreamInfo* info) { queue_.emplace(info->sent_bytes, info); }
  void PushFront(WriteScheduler::StreamInfo* info) { PushBack(info); }
  WriteScheduler::StreamInfo* Front() const { return queue_.begin()->second; }
  void PopFront();
  void Clear() { queue_.clear(); }
  uint64_t virtual_time() const { return virtual_time_; }

 private:
  std::multimap<uint64_t, WriteScheduler::StreamInfo*> queue_;
  // Highest charge seen at a pop, starting at kMaxLag so that subtracting kMaxLag never goes below
  // zero.
  uint64_t virtual_time_ = kMaxLag;
};

// `Level` must offer Erase, Empty, PushBack, PushFront, Front, PopFront and Clear for StreamInfo
// pointers.
template <typename Level>
class PriorityWriteScheduler : public WriteScheduler {
 public:
  static constexpr int kLevels = 9;

  void RegisterStream(uint16_t id, Priority priority) override;
  void UnregisterStream(uint16_t id) override;
  void UpdateStreamPriority(uint16_t id, Priority priority) override;
  std::pair<uint16_t, Priority> PopNextReadyStreamAndPriority() override;
  void MarkStreamReady(uint16_t id, size_t bytes, bool add_to_front) override;
  void MarkStreamNotReady(uint16_t id) override;
  bool StreamRegistered(uint16_t id) const override { return infos_.count(id) != 0; }
  Priority GetStreamPriority(uint16_t id) const override;
  bool ShouldYield(uint16_t id) const override;
  bool HasReadyStreams() const override { return ready_ != 0; }
  size_t NumReadyStreams() const override { return ready_; }
  bool IsStreamReady(uint16_t id) const override;
  size_t NumRegisteredStreams() const override { return infos_.size(); }
  std::string DebugString() const override;
  void Clear() override;
  // Indexes without clamping, so `priority` must be at most 8.
  const Level& level(Priority priority) const { return levels_[priority]; }

 private:
  static Priority Clamp(Priority priority) { return priority > kLowestPriority ? kLowestPriority : priority; }

  uint64_t ready_ = 0;
  // Index 0 is served first. A level points at infos owned by infos_, so an info has to leave its
  // level before it is erased.
  Level levels_[kLevels];
  std::unordered_map<uint16_t, std::unique_ptr<StreamInfo>> infos_;
};

// Keeps users of this header from instantiating the templates, whose larger bodies are in the .cc.
extern template class PriorityWriteScheduler<FairPacketsPriorityInfo>;
extern template class PriorityWriteScheduler<FairBytesPriorityInfo>;

}  // namespace kut
}  // namespace kelto
