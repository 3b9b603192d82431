/*
 * Writes and reads a close frame. The writer checks size and room before its first field, so a
 * frame that doesn't fit leaves the writer untouched.
 */
#include "engine/kut/protocol/close_frame.h"

#include "engine/kut/base/data_reader.h"
#include "engine/kut/protocol/frame_header.h"

namespace kelto {
namespace kut {

bool CloseFrame::SerializeTo(DataWriter* writer) const {
  size_t size = SerializedSize();
  if (writer == nullptr || size > kMaxFrameLength || writer->remaining() < size) return false;
  writer->WriteValue(MakeFrameHeader(size, kCloseFrameType));
  writer->WriteValue(stream_id_);
  writer->WriteValue(error_code_);
  return writer->WriteBytes(reason_.data(), reason_.size());
}

bool CloseFrame::SerializeFrom(const memory::MemSlice& slice) {
  DataReader reader(slice.data(), slice.length());
  uint16_t header = 0;
  if (!reader.ReadValue(&header)) return false;
  size_t length = FrameHeaderLength(header);
  // A length below 6 would wrap length - kFixedSize, and one past the slice would read beyond it.
  // Exactly 6 gives an empty reason.
  if (length < kFixedSize || length > slice.length()) return false;
  reader.ReadValue(&stream_id_);
  reader.ReadValue(&error_code_);
  reason_.assign(reinterpret_cast<const char*>(slice.data()) + kFixedSize, length - kFixedSize);
  return true;
}

}  // namespace kut
}  // namespace kelto
