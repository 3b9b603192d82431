#pragma once

#include <cstdint>
#include <string>

#include "engine/kut/base/data_writer.h"
#include "engine/runtime/commons/mem_slice.h"

namespace kelto {
namespace kut {

// u16 header, u16 stream id (0 for the connection's own close), u16 error code, reason bytes to the frame's end.
class CloseFrame {
 public:
  static constexpr size_t kFixedSize = 6;

  CloseFrame() = default;
  CloseFrame(uint16_t stream_id, uint16_t error_code, std::string reason)
      : stream_id_(stream_id), error_code_(error_code), reason_(std::move(reason)) {}

  size_t SerializedSize() const { return kFixedSize + reason_.size(); }
  bool SerializeTo(DataWriter* writer) const;
  // The slice starts at the frame header and runs to the end of the packet.
  bool SerializeFrom(const memory::MemSlice& slice);

  uint16_t stream_id() const { return stream_id_; }
  uint16_t error_code() const { return error_code_; }
  const std::string& reason() const { return reason_; }

 private:
  uint16_t stream_id_ = 0;
  uint16_t error_code_ = 0;
  std::string reason_;
};

}  // namespace kut
}  // namespace kelto
