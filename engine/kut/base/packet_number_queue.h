#pragma once

#include <cstddef>
#include <ostream>

#include "engine/kut/base/circular_deque.h"
#include "engine/kut/base/packet_number.h"

namespace kelto {
namespace kut {

// Set of 24-bit packet numbers held as ascending, disjoint, non-adjacent half-open intervals.
class PacketNumberQueue {
 public:
  using IntervalType = Interval<PacketNumber>;
  using const_iterator = CircularDeque<IntervalType>::const_iterator;

  void Add(PacketNumber p);
  // Adds [lower, higher) only below the first or above the last interval; anything else is logged and dropped.
  void AddRange(PacketNumber lower, PacketNumber higher);
  // Removes every number before higher; true when the queue became empty or Min() changed.
  bool RemoveUpTo(PacketNumber higher);
  // Removes every number after lower; true when the queue became empty or Max() changed.
  bool RemoveDownTo(PacketNumber lower);
  void RemoveRange(PacketNumber lower, PacketNumber higher);

  bool Contains(PacketNumber p) const;
  // Only asked of a non-empty queue.
  PacketNumber Min() const { return intervals_.front().min(); }
  PacketNumber Max() const { return intervals_.back().max().Prev(); }
  bool Empty() const { return intervals_.empty(); }
  size_t NumIntervals() const { return intervals_.size(); }
  void Clear() { intervals_.clear(); }

  const_iterator begin() const { return intervals_.begin(); }
  const_iterator end() const { return intervals_.end(); }
  const IntervalType& operator[](size_t i) const { return intervals_[i]; }

  bool operator==(const PacketNumberQueue& o) const;

 private:
  CircularDeque<IntervalType> intervals_;
};

std::ostream& operator<<(std::ostream& os, const PacketNumberQueue& q);

}  // namespace kut
}  // namespace kelto
