/*
 * Keeps a sliding window in which entries_[i] stands for sequence number first_ + i, modulo the
 * mask. AddFrame expires old entries, places the number relative to the window, and starts a new
 * window when too many numbers miss it. The mask must be a run of low one bits for the wraparound
 * to work.
 */
#include "engine/kut/stream/stream_screener.h"

namespace kelto {
namespace kut {
namespace {

constexpr uint32_t kLookAheadLimit = 8096;
constexpr uint32_t kMaxDroppedStreak = 128;
constexpr time::Time::Delta kExpiration = time::Time::Delta::FromSeconds(10);
constexpr time::Time::Delta kCleanUpInterval = time::Time::Delta::FromMilliseconds(500);
constexpr time::Time::Delta kDropWindow = time::Time::Delta::FromSeconds(2);

bool InHalf(uint32_t value, uint32_t mask) { return (value & mask) != 0 && (value & mask) < mask / 2; }

}  // namespace

void StreamScreener::CleanUp(time::Time now) {
  if (last_cleanup_.IsInitialized() && last_cleanup_ + kCleanUpInterval > now) return;
  last_cleanup_ = now;
  // One entry is kept even when expired, so the window does not lose its position.
  while (entries_.size() >= 2 && entries_.front().time + kExpiration < now) {
    entries_.pop_front();
    first_ = (first_ + 1) & mask_;
  }
}

bool StreamScreener::AddFrame(time::Time now, uint32_t seq) {
  for (;;) {
    CleanUp(now);
    last_add_ = now;
    bool accepted = false;
    bool in_range = true;
    if (entries_.empty()) {
      // Leaves room for five earlier numbers arriving late: a first seq of 100 opens the window at
      // 95, with 95 to 99 not yet received.
      first_ = (seq - 5) & mask_;
      for (int i = 0; i < 5; ++i) entries_.push_back(Frame{false, now});
      entries_.push_back(Frame{true, now});
      accepted = true;
    } else {
      uint32_t distance = (seq - first_) & mask_;
      // Distance from seq to the window's end; it wraps to a large value when seq lies beyond it.
      // Adding the look-ahead limit below brings back numbers up to 8095 past the end.
      uint32_t end = (((first_ + static_cast<uint32_t>(entries_.size())) & mask_) - seq) & mask_;
      if (seq != first_ && (distance == 0 || distance >= mask_ / 2)) {
        in_range = false;
      } else if (InHalf(end, mask_)) {
        Frame& entry = entries_[distance];
        accepted = !entry.received;
        entry.received = true;
      } else if (InHalf(end + kLookAheadLimit, mask_)) {
        while (entries_.size() < distance) entries_.push_back(Frame{false, now});
        entries_.push_back(Frame{true, now});
        accepted = true;
      } else {
        in_range = false;
      }
    }
    if (in_range) {
      last_success_ = now;
      dropped_streak_ = 0;
      return accepted;
    }
    // Duplicates are in range and reset the streak. After 128 straight misses, or over two seconds
    // without a hit, the window is cleared and the second pass accepts seq as a new start.
    if (last_success_ + kDropWindow >= now && dropped_streak_++ < kMaxDroppedStreak) return false;
    entries_.clear();
    first_ = 0;
    last_success_ = last_add_;
    dropped_streak_ = 0;
    last_cleanup_ = time::Time();
  }
}

}  // namespace kut
}  // namespace kelto
