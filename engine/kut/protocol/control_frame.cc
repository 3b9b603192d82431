/*
 * Builds, writes and reads control frames, whose payload is either a byte offset or serialised
 * options. The payload is kept as raw bytes and decoded only when byte_offset() or option() is
 * called, so parsing succeeds even if the payload is malformed, and the caller must look at type()
 * to know which accessor applies.
 */
#include "engine/kut/protocol/control_frame.h"

#include "engine/kut/base/data_reader.h"
#include "engine/kut/protocol/frame_header.h"

namespace kelto {
namespace kut {

ControlFrame::ControlFrame(ControlFrameType type, uint16_t frame_id, uint16_t stream_id, uint64_t byte_offset)
    : type_(type), frame_id_(frame_id), stream_id_(stream_id) {
  size_t len = DataWriter::GetVarInt62Len(byte_offset);
  payload_.resize(len);
  DataWriter writer(len, payload_.data());
  // An offset that can't be encoded leaves an empty payload, which byte_offset() reports as 0.
  if (!writer.WriteVarInt62(byte_offset)) payload_.clear();
}

ControlFrame::ControlFrame(const Options& options, uint16_t stream_id)
    : type_(kOptions), frame_id_(0), stream_id_(stream_id), payload_(options.SerializeTo()) {}

bool ControlFrame::SerializeTo(DataWriter* writer) const {
  size_t size = SerializedSize();
  if (writer == nullptr || size > kMaxFrameLength || writer->remaining() < size) return false;
  writer->WriteValue(MakeFrameHeader(size, kControlFrameType));
  writer->WriteValue(static_cast<uint8_t>(type_));
  writer->WriteValue(frame_id_);
  writer->WriteValue(stream_id_);
  return writer->WriteBytes(payload_.data(), payload_.size());
}

bool ControlFrame::SerializeFrom(const memory::MemSlice& slice) {
  DataReader reader(slice.data(), slice.length());
  uint16_t header = 0;
  if (!reader.ReadValue(&header)) return false;
  size_t length = FrameHeaderLength(header);
  if (length > slice.length()) return false;
  // This reader ends with the frame, not with the slice, so the payload can't take in the next
  // frame's bytes. A length of 9 leaves 7 bytes: 5 for the fields and 2 of payload. A length below
  // 2 would wrap and is turned into an empty reader, which fails on the first field.
  DataReader frame(slice.data() + 2, length < 2 ? 0 : length - 2);
  uint8_t type = 0;
  uint16_t frame_id = 0;
  uint16_t stream_id = 0;
  if (!frame.ReadValue(&type) || !frame.ReadValue(&frame_id) || !frame.ReadValue(&stream_id)) return false;
  // Refused before the cast, and before any member is assigned, so a failed parse leaves the frame
  // as it was.
  if (type > kOptions) return false;
  type_ = static_cast<ControlFrameType>(type);
  frame_id_ = frame_id;
  stream_id_ = stream_id;
  const auto* payload = reinterpret_cast<const uint8_t*>(frame.PeekRemaining());
  payload_.assign(payload, payload + frame.BytesRemaining());
  return true;
}

uint64_t ControlFrame::byte_offset() const {
  DataReader reader(payload_.data(), payload_.size());
  uint64_t offset = 0;
  return reader.ReadVarInt62(&offset) ? offset : 0;
}

Options ControlFrame::option() const {
  Options options;
  options.SerializeFrom(payload_);
  return options;
}

}  // namespace kut
}  // namespace kelto
