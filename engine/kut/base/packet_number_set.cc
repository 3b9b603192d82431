#include "engine/kut/base/packet_number_set.h"

#include <cstring>

namespace kelto {
namespace kut {

PacketNumberSet::~PacketNumberSet() {
  Clear();
  for (Block* block : spare_) delete block;
}

int32_t PacketNumberSet::Offset(uint32_t key) const {
  const uint32_t d = (key - slots_.front().key) & kKeyMask;
  return d <= kKeyMask / 2 ? static_cast<int32_t>(d) : static_cast<int32_t>(d) - static_cast<int32_t>(kKeyMask + 1);
}

size_t PacketNumberSet::LowerBound(uint32_t key) const {
  const int32_t target = Offset(key);
  size_t low = 0;
  size_t high = slots_.size();
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (Offset(slots_[mid].key) < target) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

const PacketNumberSet::Slot* PacketNumberSet::Find(uint32_t key) const {
  if (slots_.empty()) return nullptr;
  if (slots_.back().key == key) return &slots_.back();
  const size_t i = LowerBound(key);
  return i < slots_.size() && slots_[i].key == key ? &slots_[i] : nullptr;
}

bool PacketNumberSet::Insert(PacketNumber p) {
  if (!p.IsInitialized()) return false;
  const uint32_t key = KeyOf(p);
  Slot* slot = nullptr;
  if (slots_.empty() || Offset(key) > Offset(slots_.back().key)) {
    slot = &slots_.emplace_back(Slot{key, 0, TakeBlock()});
  } else if (slots_.back().key == key) {
    slot = &slots_.back();
  } else if (Offset(key) < 0) {
    slot = &slots_.emplace_front(Slot{key, 0, TakeBlock()});
  } else {
    const size_t i = LowerBound(key);
    if (slots_[i].key != key) {
      // A new block between held ones: the directory moves by one slot, at most a few hundred slots for a
      // window of a million numbers.
      slots_.emplace(slots_.begin() + static_cast<std::ptrdiff_t>(i), Slot{key, 0, TakeBlock()});
    }
    slot = &slots_[i];
  }
  uint64_t& word = slot->block->words[BitOf(p) / kWordBits];
  const uint64_t bit = uint64_t{1} << (BitOf(p) % kWordBits);
  if ((word & bit) != 0) return false;
  word |= bit;
  ++slot->count;
  ++size_;
  return true;
}

bool PacketNumberSet::Contains(PacketNumber p) const {
  if (!p.IsInitialized()) return false;
  const Slot* slot = Find(KeyOf(p));
  if (slot == nullptr) return false;
  return (slot->block->words[BitOf(p) / kWordBits] >> (BitOf(p) % kWordBits) & 1) != 0;
}

void PacketNumberSet::RemoveBefore(PacketNumber p) {
  if (!p.IsInitialized()) return;
  const uint32_t key = KeyOf(p);
  while (!slots_.empty()) {
    const int32_t offset = Offset(key);
    if (offset < 0) break;
    if (offset > 0) {
      PopFront();
      continue;
    }
    Slot& front = slots_.front();
    const uint32_t bit = BitOf(p);
    uint32_t removed = 0;
    for (uint32_t w = 0; w <= bit / kWordBits && w < kWords; ++w) {
      uint64_t& word = front.block->words[w];
      const uint64_t keep = w < bit / kWordBits ? 0 : ~uint64_t{0} << (bit % kWordBits);
      removed += static_cast<uint32_t>(__builtin_popcountll(word & ~keep));
      word &= keep;
    }
    front.count -= removed;
    size_ -= removed;
    if (front.count == 0) {
      GiveBlock(front.block);
      slots_.pop_front();
    }
    break;
  }
  MaybeShrink();
}

void PacketNumberSet::Clear() {
  while (!slots_.empty()) PopFront();
  MaybeShrink();
}

PacketNumber PacketNumberSet::LastIn(const Slot& slot, uint32_t end) {
  for (uint32_t w = (end + kWordBits - 1) / kWordBits; w-- > 0;) {
    uint64_t word = slot.block->words[w];
    const uint32_t first = w * kWordBits;
    if (end - first < kWordBits) word &= (uint64_t{1} << (end - first)) - 1;
    if (word != 0) {
      const uint32_t bit = first + static_cast<uint32_t>(63 - __builtin_clzll(word));
      return PacketNumber((slot.key * kBlockBits + bit) & PacketNumber::kMask);
    }
  }
  return PacketNumber();
}

PacketNumber PacketNumberSet::LastBefore(PacketNumber p) const {
  if (slots_.empty()) return PacketNumber();
  if (!p.IsInitialized()) return LastIn(slots_.back(), kBlockBits);
  const uint32_t key = KeyOf(p);
  // The slot of p's block, or the first one after it; every block held has a number, so the answer is in that
  // block below p or at the top of the block before.
  size_t i = Offset(key) > Offset(slots_.back().key) ? slots_.size() : LowerBound(key);
  if (i < slots_.size() && slots_[i].key == key) {
    const PacketNumber found = LastIn(slots_[i], BitOf(p));
    if (found.IsInitialized()) return found;
  }
  return i == 0 ? PacketNumber() : LastIn(slots_[i - 1], kBlockBits);
}

PacketNumber PacketNumberSet::First() const {
  if (slots_.empty()) return PacketNumber();
  const Slot& slot = slots_.front();
  for (uint32_t w = 0; w < kWords; ++w) {
    if (slot.block->words[w] != 0) {
      const uint32_t bit = w * kWordBits + static_cast<uint32_t>(__builtin_ctzll(slot.block->words[w]));
      return PacketNumber((slot.key * kBlockBits + bit) & PacketNumber::kMask);
    }
  }
  return PacketNumber();
}

size_t PacketNumberSet::RoomBytes() const {
  return (slots_.size() + spare_.size()) * sizeof(Block) + slots_.capacity() * sizeof(Slot);
}

PacketNumberSet::Block* PacketNumberSet::TakeBlock() {
  Block* block;
  if (spare_.empty()) {
    block = new Block;
  } else {
    block = spare_.back();
    spare_.pop_back();
  }
  std::memset(block->words, 0, sizeof(block->words));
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
  size_ -= slots_.front().count;
  GiveBlock(slots_.front().block);
  slots_.pop_front();
}

void PacketNumberSet::MaybeShrink() {
  constexpr size_t kKeptSlots = 64;
  if (slots_.capacity() <= kKeptSlots || slots_.size() > slots_.capacity() / 4) return;
  CircularDeque<Slot> smaller;
  smaller.Reserve(slots_.size() * 2);
  for (const Slot& slot : slots_) smaller.push_back(slot);
  slots_.swap(smaller);
}

}  // namespace kut
}  // namespace kelto
