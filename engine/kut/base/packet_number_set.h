#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/kut/base/circular_deque.h"
#include "engine/kut/base/packet_number.h"

namespace kelto {
namespace kut {

// Which packet numbers are present: one bit per number, in blocks of 4096 consecutive numbers. A block exists only
// while a number in it is present, so a gap of a million numbers costs no more than a gap of one, and blocks are
// kept in number order. Adding, finding and removing a number cost the same whatever the order the numbers come
// in: a block is found among the blocks held by a search (the newest is tried first), never by moving the numbers.
// The numbers held must lie within a quarter of the number space of each other. Single-threaded.
class PacketNumberSet {
 public:
  static constexpr uint32_t kBlockBits = 4096;

  PacketNumberSet() = default;
  PacketNumberSet(const PacketNumberSet&) = delete;
  PacketNumberSet& operator=(const PacketNumberSet&) = delete;
  ~PacketNumberSet();

  // False when p is unset or already present.
  bool Insert(PacketNumber p);
  bool Contains(PacketNumber p) const;
  // Removes the present numbers before p.
  void RemoveBefore(PacketNumber p);
  void Clear();
  // The newest present number before p, or the newest of all for an unset p; unset when there is none.
  PacketNumber LastBefore(PacketNumber p) const;
  // The oldest present number; unset when empty.
  PacketNumber First() const;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // Bytes held for the bits and their index, spare blocks included.
  size_t RoomBytes() const;

 private:
  static constexpr uint32_t kWordBits = 64;
  static constexpr uint32_t kWords = kBlockBits / kWordBits;
  static constexpr uint32_t kKeyMask = PacketNumber::kMask / kBlockBits;
  // Emptied blocks kept for the next ones: a record sliding forward frees one as it needs one.
  static constexpr size_t kSpareBlocks = 2;

  struct Block {
    uint64_t words[kWords];
  };
  struct Slot {
    uint32_t key;    // the block's first number / kBlockBits
    uint32_t count;  // numbers present in it, never 0
    Block* block;
  };

  static uint32_t KeyOf(PacketNumber p) { return p.value() / kBlockBits; }
  static uint32_t BitOf(PacketNumber p) { return p.value() % kBlockBits; }
  // How many blocks key lies after the oldest block (negative: before it).
  int32_t Offset(uint32_t key) const;
  // Index of the first slot whose key is at or after key (slots_.size() when none).
  size_t LowerBound(uint32_t key) const;
  const Slot* Find(uint32_t key) const;
  // The newest number present in slot's block below bit `end`; unset when none.
  static PacketNumber LastIn(const Slot& slot, uint32_t end);
  Block* TakeBlock();
  void GiveBlock(Block* block);
  void PopFront();
  // A directory that held far more blocks than now gives its room back.
  void MaybeShrink();

  CircularDeque<Slot> slots_;
  std::vector<Block*> spare_;
  size_t size_ = 0;
};

}  // namespace kut
}  // namespace kelto
