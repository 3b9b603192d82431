#pragma once

#include <map>
#include <unordered_map>

#include "engine/kut/stream/stream_base.h"

namespace kelto {
namespace kut {

// Stream type 3: the simple writer or reader, with resends steered per block through the serializer's block
// information. Serializers without block information leave its lost frames unsent.
class BlockStream : public StreamBase {
 public:
  BlockStream(uint16_t id, StreamBaseVisitor* visitor, StreamSerializerInterface* serializer, uint16_t type_id,
              const std::vector<uint8_t>& meta, const Clock* clock, Direction direction,
              Optional<uint16_t> bidirectional_id, uint16_t retry_limit);

 protected:
  void OnFrameSent(uint32_t seq, const StreamFrame& frame) override;
  void OnFrameAckedInternal(uint32_t seq, const StreamFrame& frame, const Time::Delta& delay, Time time) override;
  bool OnFrameLostInternal(uint32_t seq, const StreamFrame& frame) override;
  void OnInnerTimer(Time now) override;
  void OnSetSelfMaxRetryTimes(uint8_t times) override;

 private:
  struct Block {
    uint16_t sent = 0;
    uint16_t frame_count = 0;
    uint16_t acked = 0;
    uint16_t frames_needed = 0;
    Time last_activity;
  };

  std::unordered_map<uint32_t, Block> blocks_;
  std::multimap<int64_t, std::pair<uint32_t, uint32_t>> schedule_;  // due ms -> (block id, seq)
  int32_t retransmission_delay_ms_ = 50;
  uint32_t largest_acked_block_ = 0;
  bool delay_always_ = true;
};

}  // namespace kut
}  // namespace kelto
