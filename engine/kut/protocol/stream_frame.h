#pragma once

#include <cstdint>
#include <vector>

#include "engine/kut/base/data_writer.h"
#include "engine/kut/base/optional.h"
#include "engine/kut/base/scoped_refptr.h"
#include "engine/runtime/commons/mem_slice.h"
#include "engine/utils/tools/ref_counted.h"

namespace kelto {
namespace kut {

#pragma pack(push, 1)
struct StreamFrameHeader {
  uint16_t frame_header = (6 << 5) | 1;
  uint16_t stream_id = 0;
  uint16_t flags = 0;
};
#pragma pack(pop)

// Stream data of one stream: u16 header, u16 stream id, u16 flags, then the opt block (0x01: u8 length + bytes), the
// meta block (0x02: u8 length, or u16 with 0x08, + bytes) and the payload to the frame's end. Payload bytes are never
// copied: they travel as slices.
class StreamFrame {
 public:
  enum Flags : uint16_t { kHasOpt = 0x01, kHasMeta = 0x02, kAppFlag = 0x04, kLongMeta = 0x08 };

  class RefCountedRawBuffer : public base::RefCounted<RefCountedRawBuffer> {
   public:
    explicit RefCountedRawBuffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    const std::vector<uint8_t>& bytes() const { return bytes_; }

   private:
    std::vector<uint8_t> bytes_;
  };

  StreamFrame() = default;
  StreamFrame(uint16_t stream_id, uint16_t flags) {
    header_.stream_id = stream_id;
    header_.flags = flags;
  }

  // An empty vector removes the block; a meta block of 256 bytes or more takes a u16 length.
  void set_opt(std::vector<uint8_t> opt);
  void set_meta(std::vector<uint8_t> meta);
  void set_payload(memory::MemSliceSpan payload) { payload_ = std::move(payload); }
  void set_ctx(uint32_t ctx) { ctx_ = ctx; }

  size_t SerializedHeaderSize() const;
  size_t SerializedSize() const { return SerializedHeaderSize() + payload_.length(); }

  // Rewrites the header word from the size, then writes header, opt and meta blocks (not the payload).
  bool SerializeHeaderTo(DataWriter* writer);
  // Header and every payload slice, copying. Refuses a frame over 2047 bytes, whose length would not fit.
  bool SerializeTo(DataWriter* writer);
  // Appends a fresh header buffer, then the payload slices themselves.
  bool SerializeToBack(memory::MemSliceSpan* out);
  void SerializePayloadToBack(memory::MemSliceSpan* out) const;
  // Copies the blocks; the payload shares the received buffer.
  bool SerializeFrom(const memory::MemSlice& slice);

  uint16_t stream_id() const { return header_.stream_id; }
  void set_stream_id(uint16_t id) { header_.stream_id = id; }
  uint16_t flags() const { return header_.flags; }
  void set_flags(uint16_t flags) { header_.flags = flags; }
  const StreamFrameHeader& header() const { return header_; }
  const std::vector<uint8_t>* opt() const { return opt_ ? &opt_->bytes() : nullptr; }
  const std::vector<uint8_t>* meta() const { return meta_ ? &meta_->bytes() : nullptr; }
  const memory::MemSliceSpan& payload() const { return payload_; }
  memory::MemSliceSpan& payload() { return payload_; }
  const Optional<uint32_t>& ctx() const { return ctx_; }

 private:
  StreamFrameHeader header_;
  scoped_refptr<RefCountedRawBuffer> opt_;
  scoped_refptr<RefCountedRawBuffer> meta_;
  memory::MemSliceSpan payload_;
  Optional<uint32_t> ctx_;
};

}  // namespace kut
}  // namespace kelto
