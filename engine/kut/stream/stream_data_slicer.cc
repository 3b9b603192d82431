/*
 * Checks a write against the writer's remaining cache, subtracts header costs from the visitor's
 * frame limit and cuts the data to that size. Without aggregation nothing stays here between
 * calls; with it, bytes pass through held_. No timer runs here, so the hold-back limit takes
 * effect only when the owner calls MaybeFlush.
 */
#include "engine/kut/stream/stream_data_slicer.h"

#include "engine/kut/stream/stream_interface.h"
#include "engine/kut/stream/stream_writer_interface.h"

namespace kelto {
namespace kut {
namespace {

constexpr time::Time::Delta kMaxHoldBack = time::Time::Delta::FromMilliseconds(200);

}  // namespace

StreamDataSlicer::StreamDataSlicer(bool aggregate, size_t serializer_overhead, StreamWriterInterface* writer,
                                   StreamBaseVisitor* visitor)
    : writer_(writer), visitor_(visitor), overhead_(serializer_overhead), aggregate_(aggregate) {}

SendResult StreamDataSlicer::AddStreamData(memory::MemSliceSpan&& data, uint32_t ctx, Fragments* fragments,
                                           time::Time now, bool flush) {
  uint64_t total = uint64_t{held_.length()} + data.length();
  if (total == 0) return MakeSendResult(kSendTaken, 0);
  size_t room = writer_ ? writer_->GetRemainingCacheSize() : 0;
  SendResult result = MakeSendResult(kSendTaken, data.length());
  if (total > room) {
    // Only new data is cut, not held bytes: with room 1000 and 300 held, a 900-byte write is
    // trimmed to 700. A null writer gives room 0 and returns here, so writer_ can be used below.
    if (!truncation_ || room <= held_.length()) return MakeSendResult(kSendNoRoom, 0);
    TruncatePayload(&data, room - held_.length());
    result = MakeSendResult(kSendTruncated, data.length());
  }
  size_t max_frame = visitor_ ? visitor_->MaxFrameSize() : 0;
  size_t reserved = writer_->GetReservedFrameSize() + overhead_;
  if (max_frame <= reserved) return MakeSendResult(kSendEmpty, 0);
  size_t fragment_size = max_frame - reserved;
  if (!aggregate_) {
    FragmentizePayload(std::move(data), ctx, fragment_size, fragments, nullptr);
    return result;
  }
  // Later writes do not move this time, so a steady trickle cannot postpone the flush.
  if (held_.empty()) held_since_ = now;
  for (const memory::MemSlice& slice : data) held_.EmplaceBack(slice);
  data.Reset();
  if (!flush && !writer_->NothingToWrite()) {
    if (held_.length() < fragment_size) return result;
    memory::MemSliceSpan rest;
    // The ctx of a write is not kept with held bytes, so aggregated fragments carry 0.
    FragmentizePayload(std::move(held_), 0, fragment_size, fragments, &rest);
    held_ = std::move(rest);
    return result;
  }
  FragmentizePayload(std::move(held_), 0, fragment_size, fragments, nullptr);
  held_.Reset();
  return result;
}

Fragments StreamDataSlicer::MaybeFlush(time::Time now) {
  if (held_.empty()) return Fragments();
  if (held_since_ + kMaxHoldBack < now || writer_->NothingToWrite()) return FlushData();
  return Fragments();
}

Fragments StreamDataSlicer::FlushData() {
  Fragments fragments;
  // The time argument has no effect here, since held_since_ is set only while held_ is empty. If
  // the cache lacks room for the held bytes, they stay held and no fragments come back.
  AddStreamData(memory::MemSliceSpan(), 0, &fragments, held_since_, true);
  return fragments;
}

void StreamDataSlicer::Clear() {
  held_.Reset();
  held_since_ = time::Time();
}

// Fills `current` across slice borders: slices of 700 and 800 with fragment_size 1000 give one
// fragment of 700 + 300 and a tail of 500. The tail goes to `rest`, or without it becomes a short
// last fragment. fragment_size must be positive, or the inner loop would not advance.
void StreamDataSlicer::FragmentizePayload(memory::MemSliceSpan&& data, uint32_t ctx, size_t fragment_size,
                                          Fragments* out, memory::MemSliceSpan* rest) {
  if (data.length() < fragment_size) {
    if (data.length() == 0) return;
    if (rest != nullptr) {
      *rest = std::move(data);
    } else {
      out->push_back(MemSliceSpanWithCtx(std::move(data), ctx));
    }
    data.Reset();
    return;
  }
  memory::MemSliceSpan current;
  for (const memory::MemSlice& whole : data) {
    memory::MemSlice slice = whole;
    while (!slice.empty()) {
      uint32_t want = static_cast<uint32_t>(fragment_size - current.length());
      if (slice.length() <= want) {
        current.EmplaceBack(slice);
        slice = memory::MemSlice();
      } else {
        memory::MemSlice head = slice;
        head.SetRelativeEndPointer(want);
        current.EmplaceBack(head);
        slice.set_begin(slice.begin() + want);
      }
      if (current.length() == fragment_size) {
        out->push_back(MemSliceSpanWithCtx(std::move(current), ctx));
        current = memory::MemSliceSpan();
      }
    }
  }
  data.Reset();
  if (current.length() == 0) return;
  if (rest != nullptr) {
    *rest = std::move(current);
  } else {
    out->push_back(MemSliceSpanWithCtx(std::move(current), ctx));
  }
}

void StreamDataSlicer::TruncatePayload(memory::MemSliceSpan* span, size_t keep) {
  while (span->length() > keep && !span->empty()) {
    // Offset where the last slice starts. For three slices of 400 and keep 600, 800 drops the
    // third whole, then 400 trims the second to 200.
    uint32_t last = span->length() - (*span)[span->size() - 1].length();
    if (last >= keep) {
      span->PopBack();
      continue;
    }
    memory::MemSlice slice = (*span)[span->size() - 1];
    span->PopBack();
    slice.SetRelativeEndPointer(static_cast<uint32_t>(keep - last));
    span->EmplaceBack(slice);
  }
}

}  // namespace kut
}  // namespace kelto
