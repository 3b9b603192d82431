#pragma once

#include <cstdint>
#include <vector>

#include "engine/kut/base/data_writer.h"
#include "engine/kut/base/options.h"
#include "engine/runtime/commons/mem_slice.h"

namespace kelto {
namespace kut {

enum ControlFrameType : uint8_t { kWindowUpdate = 0, kBlocked = 1, kFinish = 2, kOptions = 3 };

// u16 header, u8 control type, u16 control frame id, u16 stream id, payload to the frame's end.
class ControlFrame {
 public:
  static constexpr size_t kFixedSize = 7;

  ControlFrame() = default;
  // Types 0 to 2: the payload is the byte offset as its shortest VarInt62.
  ControlFrame(ControlFrameType type, uint16_t frame_id, uint16_t stream_id, uint64_t byte_offset);
  // Type 3 with frame id 0 and the serialised options.
  ControlFrame(const Options& options, uint16_t stream_id);

  size_t SerializedSize() const { return kFixedSize + payload_.size(); }
  bool SerializeTo(DataWriter* writer) const;
  bool SerializeFrom(const memory::MemSlice& slice);

  // 0 when the payload holds no VarInt62.
  uint64_t byte_offset() const;
  // Pairs before a damaged one are kept.
  Options option() const;

  ControlFrameType type() const { return type_; }
  uint16_t frame_id() const { return frame_id_; }
  void set_frame_id(uint16_t id) { frame_id_ = id; }
  uint16_t stream_id() const { return stream_id_; }
  const std::vector<uint8_t>& payload() const { return payload_; }

 private:
  ControlFrameType type_ = kWindowUpdate;
  uint16_t frame_id_ = 0;
  uint16_t stream_id_ = 0;
  std::vector<uint8_t> payload_;
};

}  // namespace kut
}  // namespace kelto
