/*
 * Holds early frames per stream id and keeps a running byte total against the session's bounds.
 * AddCache charges a frame, and TakeCache or Remove gives the charge back, so the total has to
 * change with each insertion and removal. Expiry runs from OnTimer, which a destroyed stream also
 * triggers.
 */
#include "engine/kut/network/session/uninitialized_stream_cache.h"

#include "engine/kut/base/held_memory.h"
#include "engine/kut/base/kut_logging.h"

namespace kelto {
namespace kut {
namespace {

constexpr time::Time::Delta kSweepInterval = time::Time::Delta::FromSeconds(1);
constexpr time::Time::Delta kExpiryBase = time::Time::Delta::FromSeconds(5);

// A cached frame costs its header and what its payload keeps alive.
size_t Charge(const StreamFrame& frame) {
  return frame.SerializedHeaderSize() + PinnedBytes(frame.payload());
}

}  // namespace

bool UninitializedStreamCache::AddCache(time::Time now, StreamFrame frame) {
  // Runs before Charge so that the bytes counted belong to the payload as it is stored.
  MakeHoldable(&frame.payload());
  size_t bytes = Charge(frame);
  auto it = caches_.find(frame.stream_id());
  // With 64 ids cached, a frame for one of them still goes in if its bytes fit; a 65th id is
  // refused.
  if ((it == caches_.end() && caches_.size() >= kMaxStreams) || cached_bytes_ + bytes > kMaxBytes) {
    KUT_LOG_FIRST_N(2, 10) << "Drop uninitialized stream frame: " << frame.stream_id()
                           << ", cached streams: " << caches_.size() << ", cached bytes: " << cached_bytes_;
    return false;
  }
  // first_cached is set here once, so later frames don't extend the entry's life.
  if (it == caches_.end()) it = caches_.emplace(frame.stream_id(), Frames{now, {}}).first;
  cached_bytes_ += bytes;
  it->second.frames.push_back(std::move(frame));
  return true;
}

void UninitializedStreamCache::Remove(std::map<uint16_t, Frames>::iterator it) {
  for (const StreamFrame& frame : it->second.frames) cached_bytes_ -= std::min(cached_bytes_, Charge(frame));
  caches_.erase(it);
}

std::vector<StreamFrame> UninitializedStreamCache::TakeCache(uint16_t id) {
  auto it = caches_.find(id);
  if (it == caches_.end()) return {};
  std::vector<StreamFrame> frames = std::move(it->second.frames);
  for (const StreamFrame& frame : frames) cached_bytes_ -= std::min(cached_bytes_, Charge(frame));
  caches_.erase(it);
  return frames;
}

void UninitializedStreamCache::OnIncomingStreamDestroyed(uint16_t id, time::Time now) {
  auto it = caches_.find(id);
  if (it != caches_.end()) Remove(it);
  OnTimer(now);
}

void UninitializedStreamCache::OnTimer(time::Time now) {
  if (last_check_.IsInitialized() && last_check_ + kSweepInterval > now) return;
  last_check_ = now;
  std::vector<uint16_t> expired;
  for (auto it = caches_.begin(); it != caches_.end();) {
    if (now - it->second.first_cached > delegate_->LinkRtt() + kExpiryBase) {
      expired.push_back(it->first);
      auto next = std::next(it);
      Remove(it);
      it = next;
    } else {
      ++it;
    }
  }
  // Reported after the loop, when the entries are gone and no iterator is live, so the delegate
  // may call back into the cache.
  if (!expired.empty()) delegate_->OnUninitializedStreamExpired(expired);
}

}  // namespace kut
}  // namespace kelto
