/*
 * Maps packet numbers to values through a deque indexed by distance from first_packet_, so a
 * lookup needs no search. Emplace widens the window at either end and fills gaps with absent
 * entries; removal marks entries absent and Cleanup trims the front. Between calls the window is
 * either empty with first_packet_ unset, or starts with a present entry. The back is not trimmed,
 * so last_packet() can name an absent number where last_present_packet() does not.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

#include "engine/kut/base/circular_deque.h"
#include "engine/kut/base/kut_logging.h"
#include "engine/kut/base/packet_number.h"

namespace kelto {
namespace kut {

// One T per packet number over a contiguous window; entry k belongs to first + k (mod 2^24). Missing numbers inside
// the window hold an absent entry built from the stored arguments.
template <typename T, typename... MissingArgs>
class PacketNumberIndexedQueue {
 public:
  // An absent entry still holds a T, either the filler or a removed value, so present has to be
  // checked before value is used.
  struct EntryWrapper {
    T value;
    bool present;
    EntryWrapper(T v, bool p) : value(std::move(v)), present(p) {}
  };

  explicit PacketNumberIndexedQueue(MissingArgs... missing_args) : missing_args_(missing_args...) {}

  // Stores value for p (overwriting a present one). False for an unset p.
  template <typename... Args>
  bool Emplace(PacketNumber p, Args&&... args) {
    if (!p.IsInitialized()) {
      KUT_LOG(2) << "Try to insert an uninitialized packet number";
      return false;
    }
    // With nothing present the window has already been trimmed away, so p starts a new window of
    // one slot.
    if (number_of_present_entries_ == 0) {
      if (!entries_.empty()) KUT_CHECK_FAILED("entries_.empty()");
      if (first_packet_.IsInitialized()) KUT_CHECK_FAILED("!first_packet_.IsInitialized()");
      entries_.clear();
      entries_.emplace_back(T(std::forward<Args>(args)...), true);
      number_of_present_entries_ = 1;
      first_packet_ = p;
      return true;
    }
    PacketNumber last = last_packet();
    if (p.IsNewerThan(last)) {
      // With a window of 10 to 12 and p 15 the gap is 2: absent slots for 13 and 14 go in, then
      // 15.
      uint32_t gap = p.DistanceFrom(last) - 1;
      for (uint32_t i = 0; i < gap; ++i) entries_.emplace_back(MakeMissing(), false);
      entries_.emplace_back(T(std::forward<Args>(args)...), true);
      ++number_of_present_entries_;
      if (p != last_packet()) KUT_CHECK_FAILED("(packet_number) == (last_packet())");
      return true;
    }
    if (p.IsBefore(first_packet_)) {
      uint32_t gap = first_packet_.DistanceFrom(p) - 1;
      first_packet_ = p;
      ++number_of_present_entries_;
      // Slots are pushed from the nearest number outwards: with first 10 and p 7, the fillers
      // stand for 9 and 8, and 7 ends up in front.
      for (uint32_t i = 0; i < gap; ++i) entries_.emplace_front(MakeMissing(), false);
      entries_.emplace_front(T(std::forward<Args>(args)...), true);
      return true;
    }
    EntryWrapper& entry = entries_[p.DistanceFrom(first_packet_)];
    entry.value = T(std::forward<Args>(args)...);
    // The count rises only when an absent slot is filled, not when a present value is overwritten.
    if (!entry.present) {
      entry.present = true;
      ++number_of_present_entries_;
    }
    return true;
  }

  // Null when p is unset, outside the window or absent.
  const EntryWrapper* GetEntryWrapper(PacketNumber p) const {
    if (!p.IsInitialized() || number_of_present_entries_ == 0 || p.IsBefore(first_packet_)) return nullptr;
    // The distance wraps with the numbers: from first 0xFFFFFE, packet 1 is at offset 3.
    size_t offset = p.DistanceFrom(first_packet_);
    if (offset >= entries_.size()) return nullptr;
    const EntryWrapper& e = entries_[offset];
    return e.present ? &e : nullptr;
  }
  EntryWrapper* GetEntryWrapper(PacketNumber p) {
    return const_cast<EntryWrapper*>(static_cast<const PacketNumberIndexedQueue*>(this)->GetEntryWrapper(p));
  }
  T* GetEntry(PacketNumber p) {
    EntryWrapper* e = GetEntryWrapper(p);
    return e ? &e->value : nullptr;
  }
  const T* GetEntry(PacketNumber p) const {
    const EntryWrapper* e = GetEntryWrapper(p);
    return e ? &e->value : nullptr;
  }

  bool Remove(PacketNumber p) {
    EntryWrapper* e = GetEntryWrapper(p);
    if (!e) return false;
    // The T itself stays in its slot until that slot is popped, cleared or overwritten, so
    // whatever it owns can outlive this call.
    e->present = false;
    --number_of_present_entries_;
    // Only the loss of the front entry can break the rule that the window starts with a present
    // one.
    if (p == first_packet_) Cleanup();
    return true;
  }

  // Removes the present entries in [lower, higher), clipped to the window so that the loop does
  // not walk numbers without a slot.
  void RemoveRange(PacketNumber lower, PacketNumber higher) {
    if (!lower.IsInitialized() || !higher.IsInitialized() || number_of_present_entries_ == 0) return;
    // The range covers the whole window, so everything goes at once.
    if (first_packet_.IsAtOrAfter(lower) && higher.IsNewerThan(last_packet())) {
      Clear();
      return;
    }
    // With slots 10 to 14 and the range [8, 12), from is 10 and end is 12. Entries 10 and 11 are
    // marked absent, then Cleanup pops them and first_packet_ becomes 12, or later if 12 was
    // already absent.
    PacketNumber from = first_packet_.IsAtOrAfter(lower) ? first_packet_ : lower;
    PacketNumber end = last_packet().Next().IsBefore(higher) ? last_packet().Next() : higher;
    for (PacketNumber p = from; p.IsBefore(end); p = p.Next()) {
      EntryWrapper* e = GetEntryWrapper(p);
      if (!e) continue;
      e->present = false;
      --number_of_present_entries_;
    }
    // A range that starts past the front leaves the first entry present, so there is nothing to
    // trim.
    if (!from.IsNewerThan(first_packet_) && end.IsNewerThan(first_packet_)) Cleanup();
  }

  // Removes the entries before p.
  void RemoveUpTo(PacketNumber p) {
    if (!p.IsInitialized() || number_of_present_entries_ == 0) return;
    RemoveRange(first_packet_, p);
  }

  void Clear() {
    entries_.clear();
    number_of_present_entries_ = 0;
    first_packet_ = PacketNumber();
  }

  bool IsEmpty() const { return number_of_present_entries_ == 0; }
  size_t number_of_present_entries() const { return number_of_present_entries_; }
  size_t entry_slots_used() const { return entries_.size(); }
  PacketNumber first_packet() const { return first_packet_; }
  PacketNumber last_packet() const {
    if (number_of_present_entries_ == 0) return PacketNumber();
    return first_packet_.Plus(static_cast<uint32_t>(entries_.size() - 1));
  }
  PacketNumber last_present_packet() const {
    if (number_of_present_entries_ == 0) return PacketNumber();
    for (size_t i = entries_.size(); i-- > 0;) {
      if (entries_[i].present) return first_packet_.Plus(static_cast<uint32_t>(i));
    }
    return PacketNumber();
  }

 private:
  T MakeMissing() const { return std::make_from_tuple<T>(missing_args_); }

  // Moves first_packet_ along with each popped slot, which keeps index and number matched. Once no
  // slot is left the number is unset, as Emplace expects of an empty queue.
  void Cleanup() {
    while (!entries_.empty() && !entries_.front().present) {
      entries_.pop_front();
      first_packet_ = first_packet_.Next();
    }
    if (entries_.empty()) first_packet_ = PacketNumber();
  }

  std::tuple<MissingArgs...> missing_args_;
  CircularDeque<EntryWrapper> entries_;
  uint64_t number_of_present_entries_ = 0;
  PacketNumber first_packet_;
};

}  // namespace kut
}  // namespace kelto
