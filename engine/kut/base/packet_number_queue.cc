/*
 * Maintains a set of packet numbers as a sorted list of half-open intervals. Additions extend,
 * join or insert intervals so that neighbours never touch; removals trim, split or drop them.
 * Endpoints are ordered by serial arithmetic, so an interval may run across the wrap: [0xFFFFFF,
 * 0) holds just 0xFFFFFF. That ordering only makes sense while the numbers held span less than
 * half the number space.
 */
#include "engine/kut/base/packet_number_queue.h"

namespace kelto {
namespace kut {

void PacketNumberQueue::Add(PacketNumber p) {
  if (!p.IsInitialized()) return;
  if (intervals_.empty()) {
    intervals_.push_front(IntervalType(p, p.Next()));
    return;
  }
  // The ends are tried first, so a number that extends the set in order needs no scan.
  IntervalType& last = intervals_.back();
  if (last.max() == p) {
    last.SetMax(p.Next());
    return;
  }
  if (p.IsNewerThan(last.max())) {
    intervals_.push_back(IntervalType(p, p.Next()));
    return;
  }
  IntervalType& first = intervals_.front();
  if (first.min().IsNewerThan(p.Next())) {
    intervals_.push_front(IntervalType(p, p.Next()));
    return;
  }
  if (first.min() == p.Next()) {
    first.SetMin(p);
    return;
  }
  // Here p lies between the lowest and highest endpoints. The scan runs from the newest interval
  // down, so the one above has already been ruled out as a neighbour when interval i is tested.
  for (size_t i = intervals_.size(); i-- > 0;) {
    IntervalType& interval = intervals_[i];
    if (!interval.max().IsNewerThan(interval.min())) {
      KUT_CHECK_FAILED("packet_interval.min() < packet_interval.max()");
    }
    if (interval.Contains(p)) return;
    if (interval.max() == p) {
      interval.SetMax(p.Next());
      return;
    }
    if (interval.min() == p.Next()) {
      interval.SetMin(p);
      // p may have filled the last hole between two intervals: adding 4 to [1, 4) [5, 8) first
      // gives [4, 8), then joins both into [1, 8).
      if (i > 0 && intervals_[i - 1].max() == p) {
        intervals_[i - 1].SetMax(interval.max());
        intervals_.erase(intervals_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      return;
    }
    // p lies above this interval and touches neither neighbour, so it gets an interval of its own
    // right after it.
    if (p.Next().IsNewerThan(interval.max())) {
      intervals_.insert(intervals_.begin() + static_cast<std::ptrdiff_t>(i + 1), IntervalType(p, p.Next()));
      return;
    }
  }
}

void PacketNumberQueue::AddRange(PacketNumber lower, PacketNumber higher) {
  // The distance is small when lower equals higher or is ahead of it, so empty and reversed ranges
  // are dropped here.
  if (!lower.IsInitialized() || !higher.IsInitialized() || lower.DistanceFrom(higher) < PacketNumber::kNewerBound) {
    return;
  }
  if (intervals_.empty()) {
    intervals_.push_front(IntervalType(lower, higher));
    return;
  }
  IntervalType& last = intervals_.back();
  if (last.max() == lower) {
    last.SetMax(higher);
    return;
  }
  if (lower.IsNewerThan(last.max())) {
    intervals_.push_back(IntervalType(lower, higher));
    return;
  }
  IntervalType& first = intervals_.front();
  if (first.min() == higher) {
    first.SetMin(lower);
    return;
  }
  if (first.min().IsNewerThan(higher)) {
    intervals_.push_front(IntervalType(lower, higher));
    return;
  }
  KUT_LOG(2) << "AddRange only supports adding packets above or below the "
             << "current min:" << Min() << " and max:" << Max() << ", but adding [" << lower << "," << higher << ")";
}

bool PacketNumberQueue::RemoveUpTo(PacketNumber higher) {
  if (!higher.IsInitialized() || intervals_.empty()) return false;
  // Read before the loop, which may leave no interval to ask.
  PacketNumber old_min = Min();
  while (!intervals_.empty()) {
    IntervalType& front = intervals_.front();
    // max is exclusive, so an interval whose max equals higher holds only numbers before it and
    // goes whole. With [1, 4) [6, 9) and higher 7, the first is dropped and the second becomes [7,
    // 9).
    if (!front.max().IsNewerThan(higher) || !front.max().IsNewerThan(front.min())) {
      intervals_.pop_front();
      continue;
    }
    if (higher.IsNewerThan(front.min())) front.SetMin(higher);
    break;
  }
  return intervals_.empty() || old_min != Min();
}

bool PacketNumberQueue::RemoveDownTo(PacketNumber lower) {
  if (!lower.IsInitialized() || intervals_.empty()) return false;
  PacketNumber old_max = Max();
  while (!intervals_.empty()) {
    IntervalType& back = intervals_.back();
    if (back.min().IsNewerThan(lower) || !back.max().IsNewerThan(back.min())) {
      intervals_.pop_back();
      continue;
    }
    // lower itself is kept, hence the exclusive end at lower.Next(). If lower falls in a gap, the
    // interval below it stays as it is.
    if (back.max().IsNewerThan(lower)) back.SetMax(lower.Next());
    break;
  }
  return intervals_.empty() || old_max != Max();
}

// Removes [lower, higher). For [1, 4) [6, 9) [12, 15) and the range [3, 13), the first is cut to
// [1, 3), the second is marked for erasing and the third becomes [13, 15).
void PacketNumberQueue::RemoveRange(PacketNumber lower, PacketNumber higher) {
  if (!lower.IsInitialized() || !higher.IsInitialized() || !higher.IsNewerThan(lower) || intervals_.empty()) return;
  if (Min().IsAtOrAfter(lower) && Max().IsBefore(higher)) {
    intervals_.clear();
    return;
  }
  size_t erase_from = intervals_.size();
  size_t erase_to = intervals_.size();
  for (size_t i = 0; i < intervals_.size(); ++i) {
    IntervalType& interval = intervals_[i];
    if (interval.min().IsBefore(lower)) {
      // The range sits inside one interval and splits it: [1, 10) without [4, 6) becomes [1, 4)
      // [6, 10). The old max is saved because SetMax overwrites it.
      if (interval.max().IsNewerThan(higher)) {
        PacketNumber old_max = interval.max();
        interval.SetMax(lower);
        intervals_.insert(intervals_.begin() + static_cast<std::ptrdiff_t>(i + 1), IntervalType(higher, old_max));
        break;
      }
      if (interval.max().IsNewerThan(lower)) interval.SetMax(lower);
      continue;
    }
    if (interval.min().IsBefore(higher) && interval.max().IsNewerThan(higher)) {
      interval.SetMin(higher);
      break;
    }
    if (!interval.min().IsBefore(higher)) break;
    // Entirely inside [lower, higher).
    if (erase_from == intervals_.size()) erase_from = i;
    erase_to = i + 1;
  }
  // The covered intervals lie side by side, so one erase after the loop is enough and indexes stay
  // valid while it runs. Both bounds still equal the size when none was covered.
  if (erase_from < erase_to) {
    intervals_.erase(intervals_.begin() + static_cast<std::ptrdiff_t>(erase_from),
                     intervals_.begin() + static_cast<std::ptrdiff_t>(erase_to));
  }
}

bool PacketNumberQueue::Contains(PacketNumber p) const {
  for (const auto& interval : intervals_) {
    if (interval.Contains(p)) return true;
  }
  return false;
}

// Comparing interval by interval is enough because touching intervals are merged, so the same
// numbers give the same list.
bool PacketNumberQueue::operator==(const PacketNumberQueue& o) const {
  if (intervals_.size() != o.intervals_.size()) return false;
  for (size_t i = 0; i < intervals_.size(); ++i) {
    if (!(intervals_[i] == o.intervals_[i])) return false;
  }
  return true;
}

// Two intervals print as {[1, 4) [6, 9)}, and an empty queue as {}.
std::ostream& operator<<(std::ostream& os, const PacketNumberQueue& q) {
  os << "{";
  bool first = true;
  for (const auto& interval : q) {
    os << (first ? "" : " ") << interval;
    first = false;
  }
  return os << "}";
}

}  // namespace kut
}  // namespace kelto
