#pragma once

#include "engine/kut/protocol/frame_header.h"

namespace kelto {
namespace kut {

// The whole frame is the u16 66 (length 2, type 2); a data packet holds at most one.
struct PingFrame {
  static constexpr size_t kSize = 2;
  static constexpr uint16_t kHeader = (2 << 5) | kPingFrameType;
  size_t SerializedSize() const { return kSize; }
};

}  // namespace kut
}  // namespace kelto
