/*
 * Serves outgoing stream ids from a queue with fresh ids in front and retired ones behind, and
 * remembers destroyed incoming ids until late frames and early reuse are past. A request looks at
 * the front of the queue and first grows it when that id is missing or was retired too recently.
 * Destroyed ids sit in one map under two deadlines, and the queries and the timer sweep drop
 * entries through MaybeForget.
 */
#include "engine/kut/network/session/stream_id_manager.h"

#include <algorithm>

#include "engine/kut/base/kut_logging.h"

namespace kelto {
namespace kut {
namespace {

constexpr uint16_t kReservedStreamId = 0xFFFF;
constexpr uint16_t kExpandCeiling = 59999;
constexpr uint32_t kIdsPerSide = 30000;
constexpr uint32_t kBatch = 50;
constexpr time::Time::Delta kReuseDelay = time::Time::Delta::FromSeconds(10);
constexpr time::Time::Delta kTimeWaitBase = time::Time::Delta::FromSeconds(2);
constexpr time::Time::Delta kSweepInterval = time::Time::Delta::FromSeconds(1);

}  // namespace

StreamIdManager::StreamIdManager(Perspective perspective) : max_stream_id_(perspective == kServer ? 1 : 2) {
  available_.push_back({max_stream_id_, time::Time()});
}

bool StreamIdManager::GetAvailableStreamId(uint16_t* id, time::Time now) {
  MaybeExpandMaxStreamId(now);
  if (available_.empty()) {
    KUT_LOG(2) << "no available outgoing stream to create, "
               << "max stream id: " << max_stream_id_ << " available stream id count: " << available_.size();
    return false;
  }
  *id = available_.front().first;
  available_.pop_front();
  return true;
}

void StreamIdManager::OnStreamIdRetired(uint16_t id, time::Time now) { available_.push_back({id, now}); }

uint16_t StreamIdManager::LastFreshId(Perspective perspective) {
  return static_cast<uint16_t>(2 * kIdsPerSide - (perspective == kServer ? 1 : 0));
}

void StreamIdManager::MaybeExpandMaxStreamId(time::Time now) {
  if (!available_.empty()) {
    // Retired ids are appended with their time, so the front is the oldest and checking it alone
    // is enough; an uninitialized time marks a fresh id. Once no fresh ids remain, the front is
    // handed out even inside the delay.
    time::Time retired = available_.front().second;
    if (!retired.IsInitialized() || retired + kReuseDelay <= now) return;
  }
  DoExpandMaxStreamId(kBatch);
}

void StreamIdManager::DoExpandMaxStreamId(uint32_t count) {
  if (max_stream_id_ >= kExpandCeiling) {
    KUT_LOG(2) << "Fail to expand because created stream too much: "
               << "max stream id: " << max_stream_id_ << " available stream id count: " << available_.size();
    return;
  }
  // A server at 1 can add 30000 - 1 = 29999 more ids and ends at 59999, a client at 2 ends at
  // 60000; the last batch is therefore 49, not 50.
  uint32_t n = std::min<uint32_t>(kIdsPerSide - (max_stream_id_ + 1u) / 2, count);
  // Pushing the highest first leaves the lowest in front: a server's first batch goes in as 101
  // down to 3.
  for (uint32_t i = n; i >= 1; --i) {
    uint16_t id = static_cast<uint16_t>(max_stream_id_ + 2 * i);
    if (id != kReservedStreamId) available_.push_front({id, time::Time()});
  }
  max_stream_id_ = static_cast<uint16_t>(max_stream_id_ + 2 * n);
}

time::Time TimeWaitStreams::Deadline(time::Time destroyed) const {
  return destroyed + delegate_->LinkRtt() * 5 + kTimeWaitBase;
}

void TimeWaitStreams::OnIncomingStreamDestroyed(uint16_t id, time::Time ended, time::Time now) {
  ended_[id] = Ended{std::min(ended, now), now};
  OnTimer(now);
}

bool TimeWaitStreams::MaybeForget(std::map<uint16_t, Ended>::iterator it, time::Time now) {
  // With a 100 ms RTT, a stream that ended at 0 s and was destroyed at 3 s is in time wait until
  // 5.5 s but stays in the map until 10 s.
  if (now < Deadline(it->second.destroyed) || now < it->second.ended + kReuseDelay) return false;
  ended_.erase(it);
  return true;
}

bool TimeWaitStreams::IsTimeWaitStream(uint16_t id) {
  auto it = ended_.find(id);
  if (it == ended_.end()) return false;
  const time::Time now = clock_->Now();
  if (now < Deadline(it->second.destroyed)) return true;
  MaybeForget(it, now);
  return false;
}

bool TimeWaitStreams::IsReuseWaitStream(uint16_t id) {
  auto it = ended_.find(id);
  if (it == ended_.end()) return false;
  const time::Time now = clock_->Now();
  if (now < it->second.ended + kReuseDelay) return true;
  MaybeForget(it, now);
  return false;
}

void TimeWaitStreams::OnTimer(time::Time now) {
  if (last_sweep_.IsInitialized() && last_sweep_ + kSweepInterval > now) return;
  last_sweep_ = now;
  for (auto it = ended_.begin(); it != ended_.end();) {
    // Taken first because erasing invalidates `it`.
    auto next = std::next(it);
    MaybeForget(it, now);
    it = next;
  }
}

}  // namespace kut
}  // namespace kelto
