#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "engine/kut/base/circular_deque.h"
#include "engine/kut/base/kut_logging.h"
#include "engine/kut/base/packet_number.h"

namespace kelto {
namespace kut {

// One T per present packet number, kept in packet-number order; absent numbers take no room, so a gap of a million
// numbers costs what a gap of one does. Appending the newest number, prepending the oldest and removing the front
// are constant time; a lookup checks the dense tail first and otherwise searches; an insertion between present
// numbers moves the shorter side. The numbers held must lie within half the number space of each other, as the
// newer-than rule needs. Single-threaded.
template <typename T>
class SparsePacketNumberQueue {
 public:
  struct Entry {
    PacketNumber number;
    T value;
  };

  // Stores value for p, overwriting the value of a present p. False for an unset p.
  bool Emplace(PacketNumber p, T value) {
    if (!p.IsInitialized()) {
      KUT_LOG(2) << "Try to insert an uninitialized packet number";
      return false;
    }
    if (entries_.empty() || p.IsNewerThan(entries_.back().number)) {
      entries_.push_back(Entry{p, std::move(value)});
      return true;
    }
    if (p.IsBefore(entries_.front().number)) {
      entries_.push_front(Entry{p, std::move(value)});
      return true;
    }
    size_t i = LowerBound(p);
    if (entries_[i].number == p) {
      entries_[i].value = std::move(value);
      return true;
    }
    Insert(i, Entry{p, std::move(value)});
    return true;
  }

  // Null when p is unset or not present.
  const T* Find(PacketNumber p) const {
    if (!p.IsInitialized() || entries_.empty()) return nullptr;
    const PacketNumber front = entries_.front().number;
    const PacketNumber back = entries_.back().number;
    if (p.IsBefore(front) || p.DistanceFrom(front) > back.DistanceFrom(front)) return nullptr;
    // Where p sits when no number after it is absent: the common case of a reordered packet or a walk in order.
    const uint32_t from_back = back.DistanceFrom(p);
    if (from_back < entries_.size()) {
      const Entry& guess = entries_[entries_.size() - 1 - from_back];
      if (guess.number == p) return &guess.value;
    }
    const Entry& found = entries_[LowerBound(p)];
    return found.number == p ? &found.value : nullptr;
  }
  T* Find(PacketNumber p) { return const_cast<T*>(static_cast<const SparsePacketNumberQueue*>(this)->Find(p)); }

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  // The room held, in entries; it grows with the present numbers and is kept for reuse until ReleaseSpareRoom.
  size_t capacity() const { return entries_.capacity(); }
  // The present numbers in order, oldest at 0; only asked of a non-empty queue. A caller may change a value, never
  // its number.
  const Entry& operator[](size_t i) const { return entries_[i]; }
  Entry& operator[](size_t i) { return entries_[i]; }
  const Entry& front() const { return entries_.front(); }
  const Entry& back() const { return entries_.back(); }
  // The oldest and the newest present number; unset for an empty queue.
  PacketNumber first_packet() const { return entries_.empty() ? PacketNumber() : entries_.front().number; }
  PacketNumber last_packet() const { return entries_.empty() ? PacketNumber() : entries_.back().number; }
  void pop_front() { entries_.pop_front(); }
  void clear() { entries_.clear(); }

  // Removes the present numbers from lower up to, not including, higher; the cost follows the entries removed and
  // moved, never the width of the range.
  void RemoveRange(PacketNumber lower, PacketNumber higher) {
    if (!lower.IsInitialized() || !higher.IsInitialized() || !lower.IsBefore(higher)) return;
    const size_t from = IndexAtOrAfter(lower);
    const size_t to = IndexAtOrAfter(higher);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(from),
                   entries_.begin() + static_cast<std::ptrdiff_t>(to));
  }
  // Removes the present numbers before p.
  void RemoveUpTo(PacketNumber p) {
    if (!entries_.empty()) RemoveRange(entries_.front().number, p);
  }

  // Once the entries fill under a quarter of the room, gives the room back down to twice their number, never below
  // `kept` entries: a burst's room is not held for good, and shrinking after each halving keeps the moves amortised.
  void ReleaseSpareRoom(size_t kept) {
    const size_t target = std::max(kept, entries_.size() * 2);
    if (entries_.capacity() <= target || entries_.size() * 4 >= entries_.capacity()) return;
    CircularDeque<Entry> smaller;
    smaller.Reserve(target);
    for (Entry& entry : entries_) smaller.push_back(std::move(entry));
    entries_.swap(smaller);
  }

 private:
  // Index of the first entry at or after p, for p between the front and the back.
  size_t LowerBound(PacketNumber p) const {
    const PacketNumber front = entries_.front().number;
    const uint32_t target = p.DistanceFrom(front);
    size_t low = 0;
    size_t high = entries_.size() - 1;  // the back is at or after p
    while (low < high) {
      size_t mid = low + (high - low) / 2;
      if (entries_[mid].number.DistanceFrom(front) < target) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return low;
  }

  // Index of the first entry at or after p; size() when every entry is before p.
  size_t IndexAtOrAfter(PacketNumber p) const {
    if (entries_.empty() || !p.IsNewerThan(entries_.front().number)) return 0;
    if (p.IsNewerThan(entries_.back().number)) return entries_.size();
    return LowerBound(p);
  }

  // Puts entry at index i, moving the entries on the shorter side by one.
  void Insert(size_t i, Entry entry) {
    if (i > entries_.size() / 2) {
      entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(i), std::move(entry));
      return;
    }
    entries_.push_front(entries_.front());
    for (size_t k = 1; k < i; ++k) entries_[k] = std::move(entries_[k + 1]);
    entries_[i] = std::move(entry);
  }

  CircularDeque<Entry> entries_;
};

}  // namespace kut
}  // namespace kelto
