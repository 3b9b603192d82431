#pragma once

#include <bitset>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "engine/kut/base/held_memory.h"
#include "engine/kut/base/small_vector.h"
#include "engine/kut/network/clock.h"
#include "engine/kut/stream/block_coding_scheme.h"
#include "engine/kut/stream/stream_reader.h"
#include "engine/utils/tools/alarm.h"

namespace kelto {
namespace kut {

// Undoes the block-coding writer's groups: source payloads pass on at once, lost ones are rebuilt from their group's
// repairs. Incomplete groups are given up after 5 s or once the peer's group ids moved 20,480 ahead. What the open
// groups keep (their frames, the blocks their payloads hold, their table entries) is charged to an account; a frame
// whose group would pass the account's bound drops every group and ends the decoder.
class BlockCodingDecoder {
 public:
  static constexpr uint16_t kGroupWindow = 20480;
  static constexpr time::Time::Delta kGroupTimeout = time::Time::Delta::FromSeconds(5);

  // Null charges nothing. The decoder gives nothing back when it goes: its owner calls Clear first.
  explicit BlockCodingDecoder(BlockCodingScheme* scheme, HeldMemoryAccount* account = nullptr)
      : scheme_(scheme), account_(account) {}
  BlockCodingDecoder(const BlockCodingDecoder&) = delete;
  BlockCodingDecoder& operator=(const BlockCodingDecoder&) = delete;

  // Nothing once over_bound().
  container::SmallVector<MemSliceSpanWithCtx, 2> Decode(const memory::MemSliceSpan& coded, time::Time now);
  // Gives up the groups that are 20,480 ids behind or older than 5 s at `now`.
  void MaybeExpireGroups(time::Time now);
  // When the oldest open group will be older than 5 s; unset without open groups.
  time::Time NextExpiry() const;
  // Drops every open group and gives its memory back.
  void Clear();

  size_t open_groups() const { return groups_.size(); }
  // Memory charged for the open groups.
  uint64_t held_memory() const { return held_memory_; }
  // A frame found the account's bound; the decoder holds nothing and takes nothing from then on.
  bool over_bound() const { return over_bound_; }
  // Payloads rebuilt by every decoder of the process.
  static uint64_t TotalRecovered();

 private:
  class GroupScreener {
   public:
    bool Check(uint16_t group) const;
    void Set(uint16_t group);

   private:
    std::bitset<65536> settled_;
    uint16_t newest_ = 0;
  };
  struct Group {
    explicit Group(uint16_t id) : block(id) {}
    CodingBlock block;
    std::list<uint16_t>::iterator order;
    uint64_t charged = 0;
  };
  using Groups = std::unordered_map<uint16_t, Group>;
  // A group's table entry and order node besides what its block keeps.
  static constexpr uint64_t kGroupOverhead = sizeof(Groups::value_type) + 2 * kHeldEntryOverhead;

  // Charges the group for what it keeps now; false (nothing charged) past the bound.
  bool Charge(Group* group);
  void RemoveGroup(Groups::iterator it);

  BlockCodingScheme* scheme_;
  HeldMemoryAccount* account_;
  GroupScreener screener_;
  std::list<uint16_t> order_;  // oldest first
  Groups groups_;
  uint16_t largest_seen_ = 0;
  uint64_t held_memory_ = 0;
  bool over_bound_ = false;
};

// Reader kind 2: decodes coded frames and hands each payload to the stream as an ordinary frame. The open groups are
// charged to the stream's visitor (the session's held-bytes bound) and given up on an alarm once they are 5 s old,
// whether or not more frames come.
class BlockCodingStreamReader : public StreamReaderInterface, private HeldMemoryAccount {
 public:
  BlockCodingStreamReader(StreamBase* stream, StreamReaderVisitor* visitor, const Clock* clock);
  void OnStreamFrameReceived(const StreamFrame& frame) override;
  void DropHeld() override;

 private:
  bool Hold(uint64_t bytes) override;
  void Release(uint64_t bytes) override;
  void ArmExpiry();
  void OnExpiryAlarm();

  StreamBase* stream_;
  StreamReaderVisitor* visitor_;
  const Clock* clock_;
  std::unique_ptr<BlockCodingScheme> scheme_;
  BlockCodingDecoder decoder_;
  std::unique_ptr<base::Alarm> expiry_alarm_;
};

}  // namespace kut
}  // namespace kelto
