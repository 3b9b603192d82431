// Reads a peer's stream payloads as the stream readers do: each one is stripped by the plain, offset and bypass
// serializers and decoded by a block-coding decoder with the Reed-Solomon scheme on virtual time; the same bytes, as
// certificate-chain pieces, go through the erasure decoder. The decoder's open groups are charged to a 16 KiB bound
// as a session's are, and given up when 5 s old as the reader's alarm does; what it holds must match what it was
// charged, and nothing may stay charged once it is over the bound or cleared.
//
// Input: u8 k, u8 m, then records of u8 control, u16 little-endian length and that many bytes. The control byte
// splits the payload into two slices and moves the clock; it is also the record's piece index.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "engine/kut/base/held_memory.h"
#include "engine/kut/base/rs_fec.h"
#include "engine/kut/stream/block_coding_scheme.h"
#include "engine/kut/stream/block_coding_stream_reader.h"
#include "engine/kut/stream/stream_serializer.h"
#include "fuzz/engine/fuzz_records.h"

namespace {

using kelto::memory::MemBuf;
using kelto::memory::MemSlice;
using kelto::memory::MemSliceSpan;
using kelto::time::Time;

// Every slice owns a copy of exactly its bytes, so a read past either is caught.
MemSliceSpan Split(const uint8_t* data, uint32_t size, uint32_t cut) {
  MemSliceSpan span;
  if (cut > size) cut = size;
  if (cut > 0) span.EmplaceBack(MemSlice(MemBuf::Create(data, cut)));
  if (size > cut) span.EmplaceBack(MemSlice(MemBuf::Create(data + cut, size - cut)));
  return span;
}

// The session's held-bytes bound in small.
class BoundedAccount : public kelto::kut::HeldMemoryAccount {
 public:
  static constexpr uint64_t kBound = 16384;
  bool Hold(uint64_t bytes) override {
    if (bytes > kBound - held_) return false;
    held_ += bytes;
    return true;
  }
  void Release(uint64_t bytes) override {
    if (bytes > held_) __builtin_trap();
    held_ -= bytes;
  }
  uint64_t held() const { return held_; }

 private:
  uint64_t held_ = 0;
};

void Strip(const kelto::kut::StreamSerializerInterface& serializer, const MemSliceSpan& payload) {
  MemSliceSpan stripped;
  serializer.SerializeFrom(payload, &stripped);
  MemSlice block;
  serializer.SerializeFromToBlock(payload, &block);
  uint32_t seq = 0;
  serializer.ParseSeq(payload, &seq);
  uint64_t offset = 0;
  serializer.ParseSpanOffset(payload, &offset);
  kelto::kut::StreamSerializerInterface::BlockInfo info;
  serializer.ParseSpanBlockInfo(payload, &info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::kut;
  if (size < 2) return 0;
  const size_t k = data[0];
  const size_t m = data[1];
  data += 2;
  size -= 2;

  static ReedSolomonFECScheme* scheme = new ReedSolomonFECScheme();
  const PlainStreamSerializer plain;
  const OffsetStreamSerializer with_offset;
  const BypassStreamSerializer bypass;
  BoundedAccount account;
  BlockCodingDecoder decoder(scheme, &account);
  std::map<uint8_t, std::string> pieces;
  Time now = Time::FromMilliseconds(1000);

  kelto::fuzzing::Record record;
  while (kelto::fuzzing::NextRecord(data, size, &record)) {
    const uint8_t control = record.control;
    const uint8_t* bytes = record.bytes;
    const uint32_t length = record.length;
    const MemSliceSpan payload = Split(bytes, length, control & 0x0F ? length - (control & 0x0F) % (length + 1) : 0);
    Strip(plain, payload);
    Strip(with_offset, payload);
    Strip(bypass, payload);
    now = now + Time::Delta::FromMilliseconds((control >> 4) * 400);
    if (decoder.open_groups() > 0 && decoder.NextExpiry() <= now) decoder.MaybeExpireGroups(now);
    for (MemSliceSpanWithCtx& out : decoder.Decode(payload, now)) {
      uint32_t seq = 0;
      plain.ParseSeq(out.span, &seq);
      MemSliceSpan stripped;
      with_offset.SerializeFrom(out.span, &stripped);
    }
    if (account.held() != decoder.held_memory() || account.held() > BoundedAccount::kBound) __builtin_trap();
    if (decoder.over_bound() && (account.held() != 0 || decoder.open_groups() != 0)) __builtin_trap();
    pieces.emplace(control, std::string(reinterpret_cast<const char*>(bytes), length));
  }
  decoder.Clear();
  if (account.held() != 0) __builtin_trap();
  RsFecDecode(pieces, k, m);
  return 0;
}
