#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/kut/base/circular_deque.h"
#include "engine/kut/base/packet_number.h"

namespace kelto {
namespace kut {

// Which packet numbers are present: one bit per number, in blocks of 4096 consecutive numbers. A block exists only
// while a number in it is present, so a gap of a million numbers costs a directory slot per 4096 numbers, not a bit
// per number. Adding, finding and removing a number take constant time whatever order the numbers come in: the
// directory is indexed by block, from the oldest block held to the newest. The numbers held must lie within a
// quarter of the number space of each other. Single-threaded.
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
    uint32_t count;  // numbers present
  };

  static uint32_t KeyOf(PacketNumber p) { return p.value() / kBlockBits; }
  static uint32_t BitOf(PacketNumber p) { return p.value() % kBlockBits; }
  // Blocks from the oldest held to key's (negative: key is before it).
  int32_t Offset(uint32_t key) const;
  const Block* Find(uint32_t key) const;
  // The newest number present in the block at directory slot i below bit `end`; unset when none.
  PacketNumber LastIn(size_t i, uint32_t end) const;
  Block* TakeBlock();
  void GiveBlock(Block* block);
  // Drops the oldest block, then any empty slots after it.
  void PopFront();
  // A directory that spanned far more blocks than now gives its room back.
  void MaybeShrink();

  // One slot per block from front_key_ on; null where no number is present. The first and last slots hold blocks.
  CircularDeque<Block*> directory_;
  uint32_t front_key_ = 0;
  std::vector<Block*> spare_;
  size_t size_ = 0;
};

}  // namespace kut
}  // namespace kelto
