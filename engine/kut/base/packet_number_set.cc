/*
 * Keeps a sliding bitmap of numbers. A number splits into a block key and a bit, and the key's
 * distance from front_key_ picks the directory slot, so lookup is plain indexing even when keys
 * wrap round. Insert extends the directory at either end, while RemoveBefore, Clear and PopFront
 * consume it from the front. Blocks pass through TakeBlock and GiveBlock, which recycle a few of
 * them. size_ and each block's count must change together, since PopFront subtracts the count of
 * the block it drops.
 */
#include "engine/kut/base/packet_number_set.h"

#include <algorithm>
#include <cstring>

namespace kelto {
namespace kut {

PacketNumberSet::~PacketNumberSet() {
  // Clear moves some blocks into spare_, so the spares can be deleted only after it.
  Clear();
  for (Block* block : spare_) delete block;
}

int32_t PacketNumberSet::Offset(uint32_t key) const {
  // The masked difference is read as a signed distance: a key two before the front gives d =
  // kKeyMask - 1, which is past half the range and becomes -2.
  const uint32_t d = (key - front_key_) & kKeyMask;
  return d <= kKeyMask / 2 ? static_cast<int32_t>(d) : static_cast<int32_t>(d) - static_cast<int32_t>(kKeyMask + 1);
}

const PacketNumberSet::Block* PacketNumberSet::Find(uint32_t key) const {
  if (directory_.empty()) return nullptr;
  const int32_t offset = Offset(key);
  // A slot inside the range may still be null, so callers get the same answer for a gap as for a
  // key outside the directory.
  if (offset < 0 || static_cast<size_t>(offset) >= directory_.size()) return nullptr;
  return directory_[static_cast<size_t>(offset)];
}

bool PacketNumberSet::Insert(PacketNumber p) {
  if (!p.IsInitialized()) return false;
  const uint32_t key = KeyOf(p);
  Block* block;
  if (directory_.empty()) {
    front_key_ = key;
    block = directory_.emplace_back(TakeBlock());
  } else {
    const int32_t offset = Offset(key);
    if (offset < 0) {
      // Older than every block held: empty slots between, then its own in front.
      const size_t missing = static_cast<size_t>(-offset);
      // With offset -3, two null slots and then the new block go in front. front_key_ moves only
      // afterwards, to match the new first slot.
      directory_.Reserve(directory_.size() + missing);
      for (size_t i = 1; i < missing; ++i) directory_.emplace_front(nullptr);
      block = directory_.emplace_front(TakeBlock());
      front_key_ = key;
    } else if (static_cast<size_t>(offset) >= directory_.size()) {
      // With 2 slots held and offset 5 the directory must reach 6 slots: three nulls, then the
      // block.
      const size_t size = static_cast<size_t>(offset) + 1;
      if (size > directory_.capacity()) {
        // Growing by at least half keeps steady appends cheap, while a far jump gets the size it
        // needs at once.
        directory_.Reserve(std::max(size, directory_.capacity() + directory_.capacity() / 2));
      }
      while (directory_.size() + 1 < size) directory_.emplace_back(nullptr);
      block = directory_.emplace_back(TakeBlock());
    } else {
      Block*& slot = directory_[static_cast<size_t>(offset)];
      if (slot == nullptr) slot = TakeBlock();
      block = slot;
    }
  }
  uint64_t& word = block->words[BitOf(p) / kWordBits];
  const uint64_t bit = uint64_t{1} << (BitOf(p) % kWordBits);
  // A block taken above is zeroed, so this return is reached only with an older block, and no
  // block is left without a number.
  if ((word & bit) != 0) return false;
  word |= bit;
  ++block->count;
  ++size_;
  return true;
}

bool PacketNumberSet::Contains(PacketNumber p) const {
  if (!p.IsInitialized()) return false;
  const Block* block = Find(KeyOf(p));
  return block != nullptr && (block->words[BitOf(p) / kWordBits] >> (BitOf(p) % kWordBits) & 1) != 0;
}

void PacketNumberSet::RemoveBefore(PacketNumber p) {
  if (!p.IsInitialized() || directory_.empty()) return;
  const uint32_t key = KeyOf(p);
  const int32_t offset = Offset(key);
  if (offset < 0) return;
  // The newest block lies wholly before p, so nothing can stay.
  if (static_cast<size_t>(offset) >= directory_.size()) {
    Clear();
    return;
  }
  while (!directory_.empty() && Offset(key) > 0) PopFront();
  // Every block before p's is gone; p's own block is now the front one, if it exists.
  if (!directory_.empty() && front_key_ == key) {
    Block* front = directory_.front();
    const uint32_t bit = BitOf(p);
    uint32_t removed = 0;
    for (uint32_t w = 0; w <= bit / kWordBits; ++w) {
      // For bit 130, words 0 and 1 are cleared and word 2 keeps bits 2 and up, so p itself stays.
      const uint64_t keep = w < bit / kWordBits ? 0 : ~uint64_t{0} << (bit % kWordBits);
      removed += static_cast<uint32_t>(__builtin_popcountll(front->words[w] & ~keep));
      front->words[w] &= keep;
    }
    front->count -= removed;
    size_ -= removed;
    // Both counts are already lowered, so PopFront subtracts 0 here and size_ is not reduced
    // twice.
    if (front->count == 0) PopFront();
  }
  MaybeShrink();
}

void PacketNumberSet::Clear() {
  while (!directory_.empty()) PopFront();
  MaybeShrink();
}

PacketNumber PacketNumberSet::LastIn(size_t i, uint32_t end) const {
  const Block* block = directory_[i];
  // For end = 130 the scan starts at word 2 and the mask leaves its bits 0 and 1. end = 0 reads no
  // word.
  for (uint32_t w = (end + kWordBits - 1) / kWordBits; w-- > 0;) {
    uint64_t word = block->words[w];
    const uint32_t first = w * kWordBits;
    // A full word is left unmasked, because a shift by 64 is undefined.
    if (end - first < kWordBits) word &= (uint64_t{1} << (end - first)) - 1;
    if (word != 0) {
      const uint32_t bit = first + static_cast<uint32_t>(63 - __builtin_clzll(word));
      // front_key_ + i can run past the last key; the mask wraps the number back into range.
      return PacketNumber(((front_key_ + static_cast<uint32_t>(i)) * kBlockBits + bit) & PacketNumber::kMask);
    }
  }
  return PacketNumber();
}

PacketNumber PacketNumberSet::LastBefore(PacketNumber p) const {
  if (directory_.empty()) return PacketNumber();
  // Starting one past the last slot makes an unset p, or one beyond the newest block, search from
  // the newest block down.
  size_t i = directory_.size();
  if (p.IsInitialized()) {
    const int32_t offset = Offset(KeyOf(p));
    if (offset < 0) return PacketNumber();
    if (static_cast<size_t>(offset) < directory_.size()) {
      i = static_cast<size_t>(offset);
      if (directory_[i] != nullptr) {
        const PacketNumber found = LastIn(i, BitOf(p));
        if (found.IsInitialized()) return found;
      }
    }
  }
  // The newest block before; the first slot holds one.
  while (i-- > 0) {
    if (directory_[i] != nullptr) return LastIn(i, kBlockBits);
  }
  return PacketNumber();
}

PacketNumber PacketNumberSet::First() const {
  if (directory_.empty()) return PacketNumber();
  const Block* block = directory_.front();
  for (uint32_t w = 0; w < kWords; ++w) {
    if (block->words[w] != 0) {
      const uint32_t bit = w * kWordBits + static_cast<uint32_t>(__builtin_ctzll(block->words[w]));
      return PacketNumber((front_key_ * kBlockBits + bit) & PacketNumber::kMask);
    }
  }
  return PacketNumber();
}

size_t PacketNumberSet::RoomBytes() const {
  size_t blocks = spare_.size();
  for (const Block* block : directory_) blocks += block != nullptr ? 1 : 0;
  return blocks * sizeof(Block) + directory_.capacity() * sizeof(Block*);
}

PacketNumberSet::Block* PacketNumberSet::TakeBlock() {
  Block* block;
  if (spare_.empty()) {
    block = new Block;
  } else {
    block = spare_.back();
    spare_.pop_back();
  }
  // A spare comes back with its old bits and count, so it is zeroed on reuse.
  std::memset(block, 0, sizeof(Block));
  return block;
}

void PacketNumberSet::GiveBlock(Block* block) {
  if (spare_.size() < kSpareBlocks) {
    if (spare_.capacity() < kSpareBlocks) spare_.reserve(kSpareBlocks);
    spare_.push_back(block);
  } else {
    delete block;
  }
}

void PacketNumberSet::PopFront() {
  // Needs a non-empty directory. Skipping the nulls that follow restores the rule that the first
  // slot holds a block, which First relies on.
  if (Block* block = directory_.front()) {
    size_ -= block->count;
    GiveBlock(block);
  }
  directory_.pop_front();
  front_key_ = (front_key_ + 1) & kKeyMask;
  while (!directory_.empty() && directory_.front() == nullptr) {
    directory_.pop_front();
    front_key_ = (front_key_ + 1) & kKeyMask;
  }
}

void PacketNumberSet::MaybeShrink() {
  constexpr size_t kKeptSlots = 64;
  // Shrinking waits until at most a quarter is used and then asks for twice the size: 100 slots in
  // a room of 400 move to 200, which leaves space to grow before the next move.
  if (directory_.capacity() <= kKeptSlots || directory_.size() > directory_.capacity() / 4) return;
  CircularDeque<Block*> smaller;
  smaller.Reserve(directory_.size() * 2);
  for (Block* block : directory_) smaller.push_back(block);
  directory_.swap(smaller);
}

}  // namespace kut
}  // namespace kelto
