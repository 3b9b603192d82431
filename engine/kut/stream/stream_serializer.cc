/*
 * Puts a header in front of outgoing payloads and reads or strips it on arrival. The default
 * serializer is stateful: each successful serialization uses up a sequence number and advances the
 * byte offset, so payloads must be serialized once, in stream order. Parsing leaves that state
 * alone and looks for the header in the first slice. The bypass serializer passes payloads through
 * unchanged.
 */
#include "engine/kut/stream/stream_serializer.h"

#include "engine/kut/base/data_reader.h"
#include "engine/kut/base/data_writer.h"

namespace kelto {
namespace kut {

bool StreamSerializerInterface::SerializeFromToBlock(const memory::MemSliceSpan& in, memory::MemSlice* out) const {
  memory::MemSliceSpan stripped;
  if (!SerializeFrom(in, &stripped)) return false;
  memory::MemSliceSpan single = stripped.ToSingleBlock();
  // The bypass SerializeFrom succeeds even on an empty span, so this is checked before element 0
  // is read.
  if (single.empty()) return false;
  *out = single[0];
  return true;
}

bool StreamSerializerInterface::ParseSpanOffset(const memory::MemSliceSpan& in, uint64_t* offset) const {
  return !in.empty() && ParseOffset(in[0], offset);
}

bool StreamSerializerInterface::ParseSpanBlockInfo(const memory::MemSliceSpan& in, BlockInfo* info) const {
  return !in.empty() && ParseBlockInfo(in[0], info);
}

template <bool kWithOffset>
size_t DefaultStreamSerializer<kWithOffset>::HeaderSize() const {
  // The size grows with the offset, since a VarInt62 takes 1, 2, 4 or 8 bytes: 3 bytes in all at
  // offset 0, 4 at offset 500, at most 10, which is what MaxSerializedOverhead reports.
  return kWithOffset ? 2 + DataWriter::GetVarInt62Len(bytes_serialized_) : 2;
}

template <bool kWithOffset>
bool DefaultStreamSerializer<kWithOffset>::SerializeToAndGetSeq(const memory::MemSliceSpan& in,
                                                                memory::MemSliceSpan* out, uint32_t* seq) {
  if (out == nullptr) return false;
  // Must be computed before bytes_serialized_ advances, because the same value is written below
  // and has to fit.
  const uint32_t header = static_cast<uint32_t>(HeaderSize());
  *out = in;
  uint8_t* at = out->ReserveMemFromHead(header);
  // With no space ahead of the payload, the header gets a block of its own. If that fails, the
  // number and offset are not used up.
  if (at == nullptr) {
    memory::MemBuf* block = memory::MemBuf::Create(header);
    if (block == nullptr) return false;
    out->EmplaceFront(block);
    at = (*out)[0].data();
  }
  DataWriter writer(header, at);
  writer.WriteValue(next_seq_);
  if (kWithOffset) writer.WriteVarInt62(bytes_serialized_);
  if (seq != nullptr) *seq = next_seq_;
  // Wraps from 65535 to 0, in line with SeqMask.
  ++next_seq_;
  // Counts payload bytes without headers: payloads of 500 and 300 carry offsets 0 and 500, and the
  // next one 800.
  bytes_serialized_ += in.length();
  return true;
}

template <bool kWithOffset>
bool DefaultStreamSerializer<kWithOffset>::SerializeFrom(const memory::MemSliceSpan& in,
                                                         memory::MemSliceSpan* out) const {
  if (out == nullptr || in.empty()) return false;
  const memory::MemSlice& first = in[0];
  // The reader covers the first slice alone, so a header split across slices is rejected.
  DataReader reader(first.data(), first.length());
  uint16_t seq = 0;
  if (!reader.ReadValue(&seq)) return false;
  if (kWithOffset) {
    uint64_t offset = 0;
    if (!reader.ReadVarInt62(&offset)) return false;
  }
  *out = in;
  // The reader's position is the header length actually read, such as 4 for offset 500.
  out->AdjustBeginPointer(static_cast<uint32_t>(reader.position()));
  return !out->empty();
}

template <bool kWithOffset>
bool DefaultStreamSerializer<kWithOffset>::ParseSeq(const memory::MemSliceSpan& in, uint32_t* seq) const {
  if (in.empty() || seq == nullptr) return false;
  DataReader reader(in[0].data(), in[0].length());
  uint16_t value = 0;
  if (!reader.ReadValue(&value)) return false;
  *seq = value;
  return true;
}

template <bool kWithOffset>
bool DefaultStreamSerializer<kWithOffset>::ParseOffset(const memory::MemSlice& slice, uint64_t* offset) const {
  if (!kWithOffset || offset == nullptr) return false;
  DataReader reader(slice.data(), slice.length());
  // Skips the 16-bit sequence number to reach the offset.
  return reader.Seek(2) && reader.ReadVarInt62(offset);
}

// The member templates are defined in this .cc, so these instantiations are what other translation
// units link against.
template class DefaultStreamSerializer<false>;
template class DefaultStreamSerializer<true>;

bool BypassStreamSerializer::SerializeTo(const memory::MemSliceSpan& in, memory::MemSliceSpan* out) {
  return SerializeToAndGetSeq(in, out, nullptr);
}

bool BypassStreamSerializer::SerializeToAndGetSeq(const memory::MemSliceSpan& in, memory::MemSliceSpan* out,
                                                  uint32_t* seq) {
  if (out == nullptr) return false;
  *out = in;
  if (seq != nullptr) *seq = 0;
  return true;
}

bool BypassStreamSerializer::SerializeFrom(const memory::MemSliceSpan& in, memory::MemSliceSpan* out) const {
  if (out == nullptr) return false;
  *out = in;
  return true;
}

// Succeeds with 0 even for an empty span, unlike the default serializer.
bool BypassStreamSerializer::ParseSeq(const memory::MemSliceSpan&, uint32_t* seq) const {
  if (seq == nullptr) return false;
  *seq = 0;
  return true;
}

}  // namespace kut
}  // namespace kelto
