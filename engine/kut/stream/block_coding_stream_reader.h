#pragma once

#include <bitset>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "engine/kut/base/small_vector.h"
#include "engine/kut/network/clock.h"
#include "engine/kut/stream/block_coding_scheme.h"
#include "engine/kut/stream/stream_reader.h"

namespace kelto {
namespace kut {

// Undoes the block-coding writer's groups: source payloads pass on at once, lost ones are rebuilt from their group's
// repairs. Incomplete groups are given up after 5 s or once the peer's group ids moved 20,480 ahead.
class BlockCodingDecoder {
 public:
  static constexpr uint16_t kGroupWindow = 20480;
  static constexpr time::Time::Delta kGroupTimeout = time::Time::Delta::FromSeconds(5);

  explicit BlockCodingDecoder(BlockCodingScheme* scheme) : scheme_(scheme) {}
  container::SmallVector<MemSliceSpanWithCtx, 2> Decode(const memory::MemSliceSpan& coded, time::Time now);

  size_t open_groups() const { return groups_.size(); }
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
  void MaybeExpireGroups(time::Time now);
  void RemoveGroup(uint16_t group);

  BlockCodingScheme* scheme_;
  GroupScreener screener_;
  std::list<uint16_t> order_;  // oldest first
  std::unordered_map<uint16_t, std::pair<CodingBlock, std::list<uint16_t>::iterator>> groups_;
  uint16_t largest_seen_ = 0;
};

// Reader kind 2: decodes coded frames and hands each payload to the stream as an ordinary frame.
class BlockCodingStreamReader : public StreamReaderInterface {
 public:
  BlockCodingStreamReader(StreamBase* stream, StreamReaderVisitor* visitor, const Clock* clock);
  void OnStreamFrameReceived(const StreamFrame& frame) override;

 private:
  StreamBase* stream_;
  StreamReaderVisitor* visitor_;
  const Clock* clock_;
  std::unique_ptr<BlockCodingScheme> scheme_;
  BlockCodingDecoder decoder_;
};

}  // namespace kut
}  // namespace kelto
