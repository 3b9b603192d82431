/*
 * Groups payloads into blocks of k source and m repair symbols, so that lost sources can be
 * rebuilt from repairs. CodingBlock collects one group: AppendSourceSymbol numbers new payloads,
 * while AddFrame takes frames that already carry a number. BlockCodingScheme puts a header in
 * front of a frame's payload and checks it on the way back. ReedSolomonFECScheme reads a block
 * through Slots, makes repairs in Encode and rebuilds missing sources in Decode; both depend on
 * the padded form made by CreatePaddedBuffer.
 */
#include "engine/kut/stream/block_coding_scheme.h"

#include <algorithm>
#include <cstring>

#include "engine/kut/base/data_reader.h"
#include "engine/kut/base/data_writer.h"
#include "engine/kut/base/held_memory.h"
#include "engine/kut/base/rs_fec.h"

namespace kelto {
namespace kut {

// The index is the current source count and the block is not changed, so two calls without an
// append between them give the same index.
CodingFrame CodingBlock::NextSourceSymbol(const MemSliceSpanWithCtx& payload) const {
  CodingFrame frame;
  frame.type = kSourceSymbol;
  frame.index = source_count_;
  frame.k = k_;
  frame.m = m_;
  frame.group_id = group_id_;
  frame.payload = payload;
  return frame;
}

CodingFrame* CodingBlock::AppendSourceSymbol(const MemSliceSpanWithCtx& payload, time::Time now) {
  if (payload.length() == 0) return nullptr;
  CodingFrame frame = NextSourceSymbol(payload);
  // present_ holds sources from 0 and repairs from kRepairBits on, so a larger source index must
  // not mark a repair as present.
  if (frame.index < kRepairBits) present_[frame.index] = true;
  sources_.push_back(std::move(frame));
  ++source_count_;
  Store(&sources_.back(), sources_.back(), now);
  // Points into sources_, so the pointer holds only until the next append or removal, which may
  // move the frames.
  return &sources_.back();
}

// An append passes the stored frame as both arguments, hence the address test. largest_symbol_
// only grows, even when FinalizeSize later drops the longest frame, and first_time_ keeps the time
// of the first frame stored.
void CodingBlock::Store(CodingFrame* slot_frame, const CodingFrame& frame, time::Time now) {
  if (slot_frame != &frame) *slot_frame = frame;
  largest_symbol_ = std::max<uint16_t>(largest_symbol_, static_cast<uint16_t>(frame.payload.length()));
  payload_memory_ += PinnedBytes(frame.payload.span);
  if (!first_time_.IsInitialized()) first_time_ = now;
}

// A zero argument changes nothing, and a known size can only be lowered. With k_ at 10, a k of 4
// drops sources 4 to 9, and a later k of 6 is ignored.
void CodingBlock::FinalizeSize(uint16_t k, uint16_t m) {
  if (k != 0 && (k_ == 0 || k < k_)) {
    k_ = k;
    // remove_if calls the predicate exactly once per element, so the bookkeeping can be done
    // inside it. The presence bit, the count and the memory total must change together, or
    // CanDecode and held_memory would count dropped frames.
    auto kept = std::remove_if(sources_.begin(), sources_.end(), [&](const CodingFrame& source) {
      if (source.index < k) return false;
      present_[source.index] = false;
      --source_count_;
      payload_memory_ -= PinnedBytes(source.payload.span);
      return true;
    });
    sources_.erase(kept, sources_.end());
  }
  if (m != 0 && (m_ == 0 || m < m_)) {
    m_ = m;
    auto kept = std::remove_if(repairs_.begin(), repairs_.end(), [&](const Repair& repair) {
      if (repair.slot < m) return false;
      present_[kRepairBits + repair.slot] = false;
      --repair_count_;
      payload_memory_ -= PinnedBytes(repair.frame.payload.span);
      return true;
    });
    repairs_.erase(kept, repairs_.end());
  }
}

bool CodingBlock::AddFrame(const CodingFrame& frame, time::Time now) {
  // Comes first because the slot checks below need the sizes the frame announces. Even a frame
  // that is then refused can set or shrink the block's size.
  FinalizeSize(frame.k, frame.m);
  // An empty frame fills no slot, so that it can neither take room nor count twice.
  if (!frame.present()) return false;
  if (frame.type == kSourceSymbol) {
    if (frame.index >= k_ || present_[frame.index]) return false;
    present_[frame.index] = true;
    sources_.emplace_back();
    Store(&sources_.back(), frame, now);
    ++source_count_;
    return true;
  }
  // Repairs are numbered after the sources: with k 4 and m 2, index 5 is slot 1. For an index
  // below k_ the cast wraps, but the next test refuses that index before the slot is used.
  const uint16_t slot = static_cast<uint16_t>(frame.index - k_);
  if (frame.index < k_ || slot >= m_ || present_[kRepairBits + slot]) return false;
  present_[kRepairBits + slot] = true;
  repairs_.push_back(Repair{slot, CodingFrame()});
  Store(&repairs_.back().frame, frame, now);
  ++repair_count_;
  return true;
}

// Frames are stored in the order they were added; this lays them out by number, k_ sources and
// then m_ repairs, with nullptr for a gap. The pointers lead into the block's own storage and hold
// only until it changes.
std::vector<const CodingFrame*> CodingBlock::Slots() const {
  std::vector<const CodingFrame*> slots(size_t{k_} + m_, nullptr);
  for (const CodingFrame& source : sources_) {
    if (source.index < k_) slots[source.index] = &source;
  }
  for (const Repair& repair : repairs_) {
    if (repair.slot < m_) slots[k_ + repair.slot] = &repair.frame;
  }
  return slots;
}

// Counts capacity, not size, because erasing frames in FinalizeSize does not give the vectors'
// room back.
uint64_t CodingBlock::held_memory() const {
  return sources_.capacity() * sizeof(CodingFrame) + repairs_.capacity() * sizeof(Repair) + payload_memory_;
}

bool BlockCodingScheme::SerializeTo(const CodingFrame& frame, memory::MemSliceSpan* out) {
  // The header gets a buffer of its own, placed in front of the payload's slices, so no room has
  // to be reserved inside them.
  memory::MemBuf* header = memory::MemBuf::Create(CodingFrame::kHeaderSize);
  if (header == nullptr) {
    out->Reset();
    return false;
  }
  *out = frame.payload.span;
  DataWriter writer(CodingFrame::kHeaderSize, header->data());
  writer.WriteValue(static_cast<uint8_t>(frame.type));
  writer.WriteValue(frame.k);
  writer.WriteValue(frame.m);
  writer.WriteValue(frame.index);
  writer.WriteValue(frame.group_id);
  out->EmplaceFront(header);
  return true;
}

bool BlockCodingScheme::SerializeFrom(const memory::MemSliceSpan& in, CodingFrame* frame) {
  // The reader needs the header in one contiguous piece. A header split over two slices is refused
  // even when the total length would do.
  if (in.empty() || in.length() < CodingFrame::kHeaderSize || in[0].length() < CodingFrame::kHeaderSize) {
    return false;
  }
  DataReader reader(in[0].data(), CodingFrame::kHeaderSize);
  uint8_t type = 0;
  uint16_t k = 0, m = 0, index = 0, group = 0;
  reader.ReadValue(&type);
  reader.ReadValue(&k);
  reader.ReadValue(&m);
  reader.ReadValue(&index);
  reader.ReadValue(&group);
  if (k == 0 || k > CodingFrame::kMaxSymbols || m > CodingFrame::kMaxSymbols) return false;
  // With k 4 and m 2, indexes 0 to 3 must be sources, and 4 and 5 repairs. A group without repairs
  // is accepted only for a single source. The output frame is not touched until all these checks
  // pass.
  if (m == 0 && k != 1) return false;
  if (index >= k + m || type > kRepairSymbol) return false;
  if (type == kSourceSymbol && index >= k) return false;
  if (type == kRepairSymbol && index < k) return false;
  frame->type = static_cast<CodingFrameType>(type);
  frame->index = index;
  frame->k = k;
  frame->m = m;
  frame->group_id = group;
  frame->payload.span = in;
  frame->payload.span.AdjustBeginPointer(CodingFrame::kHeaderSize);
  return true;
}

ReedSolomonFECScheme::ReedSolomonFECScheme() { RsFecInitTables(); }

// Any k of the k + m symbols are enough: with k 4, three sources and one repair will do. While k
// is 0 the block's size is not known yet.
bool ReedSolomonFECScheme::CanDecode(const CodingBlock& block) const {
  return block.k() != 0 && block.source_count() + block.repair_count() >= block.k();
}

// Brings payloads to one length, as the coder works on equally long symbols. A 7-byte payload in a
// 12-byte symbol is followed by three zeros, and the last two bytes hold the 7. Where those two
// bytes do not fit after the payload, no length is written, as when Decode copies a whole repair.
memory::MemSlice ReedSolomonFECScheme::CreatePaddedBuffer(const memory::MemSliceSpan& payload, uint32_t length) {
  memory::MemSlice slice(memory::MemBuf::Create(length));
  uint8_t* out = slice.data();
  if (out == nullptr) return slice;
  uint32_t written = 0;
  for (const memory::MemSlice& part : payload) {
    if (written + part.length() > length) break;
    std::memcpy(out + written, part.data(), part.length());
    written += part.length();
  }
  uint16_t total = static_cast<uint16_t>(payload.length());
  if (total < length) std::memset(out + total, 0, length - total);
  if (length >= 2u + total) std::memcpy(out + length - 2, &total, 2);
  return slice;
}

// Undoes CreatePaddedBuffer: a 12-byte symbol whose last two bytes say 7 is cut to its first 7
// bytes.
void ReedSolomonFECScheme::RemovePaddedBytes(memory::MemSlice* slice) {
  uint32_t length = slice->length();
  if (length < 2) return;
  uint16_t size = 0;
  std::memcpy(&size, slice->data() + length - 2, 2);
  // The length comes from the peer: never beyond the symbol's own data.
  slice->SetRelativeEndPointer(std::min<uint32_t>(size, length - 2));
}

std::vector<CodingFrame> ReedSolomonFECScheme::Encode(const CodingBlock& block) const {
  std::vector<CodingFrame> out;
  if (block.source_count() == 0 || block.m() == 0) return out;
  const int k = block.k();
  const int m = block.m();
  // Two bytes more than the largest payload leave room for the stored length: 100 gives symbols of
  // 102 bytes. The sum is made in 32 bits, so it cannot wrap.
  const uint32_t length = block.largest_symbol() + 2u;
  const std::vector<const CodingFrame*> slots = block.Slots();
  std::vector<memory::MemSlice> symbols;
  std::vector<uint8_t*> pointers;
  for (int i = 0; i < k; ++i) {
    const memory::MemSliceSpan empty;
    // A gap is coded as an empty payload, all zeros including its stored length, so a block that
    // is not full can still get repairs.
    symbols.push_back(CreatePaddedBuffer(slots[i] != nullptr ? slots[i]->payload.span : empty, length));
  }
  for (int j = 0; j < m; ++j) symbols.push_back(memory::MemSlice(memory::MemBuf::Create(length)));
  for (auto& symbol : symbols) pointers.push_back(symbol.data());
  // A symbol without room codes no block: this group goes without repairs.
  if (std::count(pointers.begin(), pointers.end(), nullptr) != 0) return out;
  if (rs_packet_encode3(pointers.data(), static_cast<int>(length), k, m) != 0) return out;
  for (int j = 0; j < m; ++j) {
    CodingFrame frame;
    frame.type = kRepairSymbol;
    frame.index = static_cast<uint16_t>(k + j);
    frame.k = block.k();
    frame.m = block.m();
    frame.group_id = block.group_id();
    frame.payload = MemSliceSpanWithCtx(symbols[k + j]);
    out.push_back(std::move(frame));
  }
  return out;
}

std::vector<CodingFrame> ReedSolomonFECScheme::Decode(const CodingBlock& block) const {
  std::vector<CodingFrame> out;
  const int k = block.k();
  const int m = block.m();
  if (!CanDecode(block) || block.source_count() >= k) return out;
  // Getting here takes at least one repair, since the sources alone are fewer than k. Encode makes
  // repairs two bytes longer than the largest source, so the largest symbol gives the coded
  // length.
  const uint32_t length = block.largest_symbol();
  if (length < 2) return out;
  const std::vector<const CodingFrame*> slots = block.Slots();
  std::vector<memory::MemSlice> symbols;
  std::vector<int> erasures;
  for (int i = 0; i < k; ++i) {
    const CodingFrame* source = slots[i];
    erasures.push_back(source != nullptr ? 0 : 1);
    symbols.push_back(source != nullptr ? CreatePaddedBuffer(source->payload.span, length)
                                        : memory::MemSlice(memory::MemBuf::Create(length)));
  }
  for (int j = 0; j < m; ++j) {
    const CodingFrame* repair = slots[k + j];
    // A repair of another length does not line up with the other symbols, so it is marked as lost
    // (1) and gets a blank buffer.
    bool usable = repair != nullptr && repair->payload.length() == length;
    erasures.push_back(usable ? 0 : 1);
    // A present repair is copied whole (it is exactly `length` bytes, so nothing is padded).
    symbols.push_back(usable ? CreatePaddedBuffer(repair->payload.span, length)
                             : memory::MemSlice(memory::MemBuf::Create(length)));
  }
  std::vector<uint8_t*> pointers;
  for (auto& symbol : symbols) pointers.push_back(symbol.data());
  // Without room for every symbol nothing is rebuilt; the sender's retransmission still covers the loss.
  if (std::count(pointers.begin(), pointers.end(), nullptr) != 0) return out;
  if (rs_packet_decode3(pointers.data(), static_cast<int>(length), k, m, erasures.data()) != 0) return out;
  // Only missing sources are returned, not repairs. The stored length was coded along with the
  // payload, so a rebuilt symbol carries its own size and can be cut back to the original bytes.
  for (int i = 0; i < k; ++i) {
    if (!erasures[i]) continue;
    memory::MemSlice rebuilt = symbols[i];
    RemovePaddedBytes(&rebuilt);
    CodingFrame frame;
    frame.type = kSourceSymbol;
    frame.index = static_cast<uint16_t>(i);
    frame.k = block.k();
    frame.m = block.m();
    frame.group_id = block.group_id();
    frame.payload = MemSliceSpanWithCtx(rebuilt);
    out.push_back(std::move(frame));
  }
  return out;
}

}  // namespace kut
}  // namespace kelto
