#pragma once

#include <cstdint>

#include "engine/kut/base/circular_deque.h"
#include "engine/utils/tools/time.h"

namespace kelto {
namespace kut {

// The window of recently seen sequence numbers with which unordered streams drop duplicates and stale frames.
class StreamScreener {
 public:
  explicit StreamScreener(uint32_t seq_mask) : mask_(seq_mask) {}
  // True when seq is new and should be delivered.
  bool AddFrame(time::Time now, uint32_t seq);

 private:
  struct Frame {
    bool received;
    time::Time time;
  };
  void CleanUp(time::Time now);

  uint32_t mask_;
  time::Time last_add_;
  time::Time last_success_;
  time::Time last_cleanup_;
  uint32_t dropped_streak_ = 0;
  CircularDeque<Frame> entries_;
  uint32_t first_ = 0;
};

}  // namespace kut
}  // namespace kelto
