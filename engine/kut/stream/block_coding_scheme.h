#pragma once

#include <bitset>
#include <cstdint>
#include <vector>

#include "engine/kut/stream/stream_types.h"
#include "engine/utils/tools/time.h"

namespace kelto {
namespace kut {

enum CodingFrameType : uint8_t { kSourceSymbol = 0, kRepairSymbol = 1 };

// One coded frame: a source payload or a repair symbol of a coding group. Wire form, little-endian: u8 type, u16 k,
// u16 m, u16 index, u16 group id, then the symbol bytes.
struct CodingFrame {
  static constexpr size_t kHeaderSize = 9;
  static constexpr uint16_t kMaxSymbols = 255;  // k and m each

  virtual ~CodingFrame() = default;
  bool present() const { return payload.length() != 0; }

  CodingFrameType type = kSourceSymbol;
  uint16_t index = 0;
  uint16_t k = 0;
  uint16_t m = 0;
  uint16_t group_id = 0;
  MemSliceSpanWithCtx payload;
};

// One coding group of k sources and m repairs. Only the frames present take room: a group of up to 510 symbols
// makes no slot before its symbol arrives.
class CodingBlock {
 public:
  explicit CodingBlock(uint16_t group_id) : group_id_(group_id) {}
  CodingBlock(uint16_t group_id, uint16_t k, uint16_t m) : group_id_(group_id), k_(k), m_(m) {}

  // Sender: the frame the payload would be as the group's next source, header and all; the one place a source's
  // header is made. Changes nothing.
  CodingFrame NextSourceSymbol(const MemSliceSpanWithCtx& payload) const;
  // Sender: the next source; null for an empty payload. Valid until the next call that adds or drops a frame.
  CodingFrame* AppendSourceSymbol(const MemSliceSpanWithCtx& payload, time::Time now);
  // Sizes only shrink once set; frames beyond the new sizes are dropped.
  void FinalizeSize(uint16_t k, uint16_t m);
  void FinalizeSize(uint16_t m) { FinalizeSize(source_count_, m); }
  // False for a slot already filled or an index outside the group's sizes.
  bool AddFrame(const CodingFrame& frame, time::Time now);

  // The present frames by slot, sources 0..k-1 then repairs 0..m-1; null where a frame is missing.
  std::vector<const CodingFrame*> Slots() const;
  // Memory the frames keep: their slots and the blocks their payloads hold.
  uint64_t held_memory() const;

  uint16_t group_id() const { return group_id_; }
  uint16_t k() const { return k_; }
  uint16_t m() const { return m_; }
  uint16_t source_count() const { return source_count_; }
  uint16_t repair_count() const { return repair_count_; }
  uint16_t largest_symbol() const { return largest_symbol_; }
  time::Time first_time() const { return first_time_; }
  // The present sources, in the order they came.
  const std::vector<CodingFrame>& sources() const { return sources_; }

 private:
  struct Repair {
    uint16_t slot;  // its index minus k when it came
    CodingFrame frame;
  };
  static constexpr size_t kRepairBits = 256;  // presence bits of the repair slots follow those of the sources
  void Store(CodingFrame* slot_frame, const CodingFrame& frame, time::Time now);

  uint16_t group_id_;
  uint16_t k_ = 0;
  uint16_t m_ = 0;
  uint16_t source_count_ = 0;
  uint16_t repair_count_ = 0;
  uint16_t largest_symbol_ = 0;
  time::Time first_time_;
  std::vector<CodingFrame> sources_;
  std::vector<Repair> repairs_;
  std::bitset<2 * kRepairBits> present_;
  uint64_t payload_memory_ = 0;
};

class BlockCodingScheme {
 public:
  virtual ~BlockCodingScheme() = default;
  virtual uint32_t GetScheme() const = 0;
  virtual bool CanDecode(const CodingBlock& block) const = 0;
  virtual bool CanEncode(const CodingBlock& block) const = 0;
  // The repair frames.
  virtual std::vector<CodingFrame> Encode(const CodingBlock& block) const = 0;
  // The rebuilt source frames, in index order.
  virtual std::vector<CodingFrame> Decode(const CodingBlock& block) const = 0;

  static bool SerializeTo(const CodingFrame& frame, memory::MemSliceSpan* out);
  // Refuses a short header, k of 0 or above 255, m above 255, m of 0 with k other than 1, an index outside the
  // group, a type above 1, a source index of k or more and a repair index below k.
  static bool SerializeFrom(const memory::MemSliceSpan& in, CodingFrame* frame);
};

// Systematic Reed-Solomon over padded symbols: each source is padded to the largest source size + 2 and ends with
// its own length, so a rebuilt source knows its size.
class ReedSolomonFECScheme : public BlockCodingScheme {
 public:
  ReedSolomonFECScheme();
  uint32_t GetScheme() const override { return 2; }
  bool CanDecode(const CodingBlock& block) const override;
  bool CanEncode(const CodingBlock& block) const override { return block.source_count() > 0; }
  std::vector<CodingFrame> Encode(const CodingBlock& block) const override;
  std::vector<CodingFrame> Decode(const CodingBlock& block) const override;

  static memory::MemSlice CreatePaddedBuffer(const memory::MemSliceSpan& payload, uint32_t length);
  // Keeps the length written in the last two bytes, at most length - 2.
  static void RemovePaddedBytes(memory::MemSlice* slice);
};

}  // namespace kut
}  // namespace kelto
