/*
 * Packs one stream's data and its optional opt and meta blocks into a frame, and parses it back.
 * The flag bits in header_ decide which blocks are sized and written, so set_opt and set_meta
 * change flag and buffer together. Writing goes through SerializeHeaderTo, after which the payload
 * is either copied (SerializeTo) or appended as slices (SerializeToBack). SerializeFrom copies the
 * blocks out and leaves the payload in the received buffer.
 */
#include "engine/kut/protocol/stream_frame.h"

#include <cstring>

#include "engine/kut/base/data_reader.h"
#include "engine/kut/protocol/frame_header.h"

namespace kelto {
namespace kut {

void StreamFrame::set_opt(std::vector<uint8_t> opt) {
  if (opt.empty()) {
    opt_.reset();
    header_.flags &= ~kHasOpt;
    return;
  }
  // A new buffer is made instead of changing the old one, so copies of this frame that share the
  // old one keep their bytes. A block over 255 bytes is accepted here and refused when the header
  // is written.
  opt_ = scoped_refptr<RefCountedRawBuffer>(new RefCountedRawBuffer(std::move(opt)));
  header_.flags |= kHasOpt;
}

void StreamFrame::set_meta(std::vector<uint8_t> meta) {
  if (meta.empty()) {
    meta_.reset();
    header_.flags &= ~(kHasMeta | kLongMeta);
    return;
  }
  // Measured before the move below takes the bytes away. 255 bytes still fit the u8 length, 256
  // need the u16 one.
  bool long_meta = meta.size() >= 256;
  meta_ = scoped_refptr<RefCountedRawBuffer>(new RefCountedRawBuffer(std::move(meta)));
  header_.flags |= kHasMeta;
  if (long_meta) {
    header_.flags |= kLongMeta;
  } else {
    header_.flags &= ~kLongMeta;
  }
}

// Everything in front of the payload. A 3-byte opt and a 300-byte meta give 6 + (1 + 3) + (2 +
// 300) = 312.
size_t StreamFrame::SerializedHeaderSize() const {
  size_t size = sizeof(StreamFrameHeader);
  if (header_.flags & kHasOpt) size += 1 + (opt_ ? opt_->bytes().size() : 0);
  if (header_.flags & kHasMeta) size += 1 + ((header_.flags & kLongMeta) ? 1 : 0) + (meta_ ? meta_->bytes().size() : 0);
  return size;
}

bool StreamFrame::SerializeHeaderTo(DataWriter* writer) {
  size_t size = SerializedSize();
  size_t header_size = SerializedHeaderSize();
  // Only the header has to fit the writer, because the payload may travel as separate slices; the
  // length limit covers both. With the room checked here, the writes below need no checks of their
  // own.
  if (writer == nullptr || size > kMaxFrameLength || writer->remaining() < header_size) return false;
  if (opt_ && opt_->bytes().size() > 0xFF) return false;
  // The length includes the payload: 6 header bytes and 100 of payload give 106 << 5 | 1 = 3393.
  header_.frame_header = MakeFrameHeader(size, FrameHeaderType(header_.frame_header));
  writer->WriteValue(header_);
  if (header_.flags & kHasOpt) {
    const auto& opt = opt_->bytes();
    writer->WriteValue(static_cast<uint8_t>(opt.size()));
    writer->WriteBytes(opt.data(), opt.size());
  }
  if (header_.flags & kHasMeta) {
    const auto& meta = meta_->bytes();
    if (header_.flags & kLongMeta) {
      writer->WriteValue(static_cast<uint16_t>(meta.size()));
    } else {
      writer->WriteValue(static_cast<uint8_t>(meta.size()));
    }
    writer->WriteBytes(meta.data(), meta.size());
  }
  return true;
}

bool StreamFrame::SerializeTo(DataWriter* writer) {
  // Checked for the whole frame up front, so a short writer does not end up with a header and only
  // part of its payload.
  if (writer == nullptr || writer->remaining() < SerializedSize()) return false;
  if (!SerializeHeaderTo(writer)) return false;
  for (const auto& slice : payload_) writer->WriteBytes(slice.data(), slice.length());
  return true;
}

bool StreamFrame::SerializeToBack(memory::MemSliceSpan* out) {
  size_t header_size = SerializedHeaderSize();
  memory::MemSlice header(memory::MemBuf::Create(static_cast<uint32_t>(header_size)));
  DataWriter writer(header_size, header.data());
  if (!SerializeHeaderTo(&writer)) return false;
  out->EmplaceBack(std::move(header));
  SerializePayloadToBack(out);
  return true;
}

void StreamFrame::SerializePayloadToBack(memory::MemSliceSpan* out) const {
  for (const auto& slice : payload_) out->EmplaceBack(slice);
}

bool StreamFrame::SerializeFrom(const memory::MemSlice& slice) {
  DataReader reader(slice.data(), slice.length());
  StreamFrameHeader header;
  if (!reader.ReadValue(&header)) return false;
  size_t length = FrameHeaderLength(header.frame_header);
  // The slice may run on into later frames, so the length may be smaller than the slice but not
  // larger. The second reader stops at this frame's end, which keeps a block length from reaching
  // into the next frame.
  if (length < sizeof(StreamFrameHeader) || length > slice.length()) return false;
  DataReader frame(slice.data(), length);
  frame.Seek(sizeof(StreamFrameHeader));
  opt_.reset();
  meta_.reset();
  if (header.flags & kHasOpt) {
    uint8_t opt_length = 0;
    std::vector<uint8_t> opt;
    if (!frame.ReadValue(&opt_length)) return false;
    opt.resize(opt_length);
    if (!frame.ReadBytes(opt.data(), opt_length)) return false;
    opt_ = scoped_refptr<RefCountedRawBuffer>(new RefCountedRawBuffer(std::move(opt)));
  }
  if (header.flags & kHasMeta) {
    size_t meta_length = 0;
    if (header.flags & kLongMeta) {
      uint16_t v = 0;
      if (!frame.ReadValue(&v)) return false;
      meta_length = v;
    } else {
      uint8_t v = 0;
      if (!frame.ReadValue(&v)) return false;
      meta_length = v;
    }
    std::vector<uint8_t> meta(meta_length);
    if (!frame.ReadBytes(meta.data(), meta_length)) return false;
    meta_ = scoped_refptr<RefCountedRawBuffer>(new RefCountedRawBuffer(std::move(meta)));
  }
  header_ = header;
  memory::MemSlice payload = slice;
  // The payload is what the blocks leave over: in a frame of 106 bytes with a 3-byte opt, the
  // position is 10 and 96 bytes remain.
  payload.set_begin(payload.begin() + static_cast<uint32_t>(frame.position()));
  payload.SetRelativeEndPointer(static_cast<uint32_t>(length - frame.position()));
  payload_.Reset();
  if (payload.length() > 0) payload_.EmplaceBack(std::move(payload));
  return true;
}

}  // namespace kut
}  // namespace kelto
