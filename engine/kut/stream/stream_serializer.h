#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/runtime/commons/mem_slice.h"

namespace kelto {
namespace kut {

// The small header in front of every stream payload: it numbers the payloads and, for reliable streams, carries the
// byte offset of the payload's first byte.
class StreamSerializerInterface {
 public:
  struct BlockInfo {
    uint32_t block_id = 0;
    uint16_t frame_count = 0;
    uint16_t frames_needed = 0;
    uint16_t third_count = 0;
    uint32_t kind = 0;
  };

  virtual size_t SerializedSize(const memory::MemSlice& payload) const = 0;
  virtual bool SerializeTo(const memory::MemSliceSpan& in, memory::MemSliceSpan* out) = 0;
  // Strips the header; false when it cannot be read or nothing follows it.
  virtual bool SerializeFrom(const memory::MemSliceSpan& in, memory::MemSliceSpan* out) const = 0;
  virtual bool ParseSeq(const memory::MemSliceSpan& in, uint32_t* seq) const = 0;
  virtual uint32_t SeqMask() const = 0;
  virtual bool ParseOffset(const memory::MemSlice&, uint64_t*) const { return false; }
  virtual bool SerializeToAndGetSeq(const memory::MemSliceSpan& in, memory::MemSliceSpan* out, uint32_t* seq) = 0;
  virtual bool ParseBlockInfo(const memory::MemSlice&, BlockInfo*) const { return false; }
  virtual size_t MaxSerializedOverhead() const = 0;
  virtual ~StreamSerializerInterface() = default;

  // The stripped payload as one contiguous block.
  bool SerializeFromToBlock(const memory::MemSliceSpan& in, memory::MemSlice* out) const;
  bool ParseSpanOffset(const memory::MemSliceSpan& in, uint64_t* offset) const;
  bool ParseSpanBlockInfo(const memory::MemSliceSpan& in, BlockInfo* info) const;
};

// A 16-bit little-endian sequence number, then (kWithOffset) the payload's stream byte offset as a VarInt62.
template <bool kWithOffset>
class DefaultStreamSerializer : public StreamSerializerInterface {
 public:
  size_t SerializedSize(const memory::MemSlice& payload) const override { return payload.length() + HeaderSize(); }
  bool SerializeTo(const memory::MemSliceSpan& in, memory::MemSliceSpan* out) override {
    return SerializeToAndGetSeq(in, out, nullptr);
  }
  bool SerializeFrom(const memory::MemSliceSpan& in, memory::MemSliceSpan* out) const override;
  bool ParseSeq(const memory::MemSliceSpan& in, uint32_t* seq) const override;
  uint32_t SeqMask() const override { return 0xFFFF; }
  bool ParseOffset(const memory::MemSlice& slice, uint64_t* offset) const override;
  bool SerializeToAndGetSeq(const memory::MemSliceSpan& in, memory::MemSliceSpan* out, uint32_t* seq) override;
  size_t MaxSerializedOverhead() const override { return 10; }

 private:
  size_t HeaderSize() const;

  uint16_t next_seq_ = 0;
  uint64_t bytes_serialized_ = 0;
};

using PlainStreamSerializer = DefaultStreamSerializer<false>;
using OffsetStreamSerializer = DefaultStreamSerializer<true>;

// No header: the payload is the application's data; every sequence number is 0.
class BypassStreamSerializer : public StreamSerializerInterface {
 public:
  size_t SerializedSize(const memory::MemSlice& payload) const override { return payload.length(); }
  bool SerializeTo(const memory::MemSliceSpan& in, memory::MemSliceSpan* out) override;
  bool SerializeFrom(const memory::MemSliceSpan& in, memory::MemSliceSpan* out) const override;
  bool ParseSeq(const memory::MemSliceSpan& in, uint32_t* seq) const override;
  uint32_t SeqMask() const override { return 0xFFFFFFFF; }
  bool SerializeToAndGetSeq(const memory::MemSliceSpan& in, memory::MemSliceSpan* out, uint32_t* seq) override;
  size_t MaxSerializedOverhead() const override { return 0; }
};

}  // namespace kut
}  // namespace kelto
