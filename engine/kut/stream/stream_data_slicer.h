#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/kut/base/small_vector.h"
#include "engine/kut/stream/stream_types.h"
#include "engine/utils/tools/time.h"

namespace kelto {
namespace kut {

class StreamWriterInterface;
class StreamBaseVisitor;

using Fragments = container::SmallVector<MemSliceSpanWithCtx, 2>;

// Cuts application data into payloads that fit one frame; with aggregation it holds small writes back until a frame
// fills, the writer goes idle or 200 ms pass.
class StreamDataSlicer {
 public:
  StreamDataSlicer(bool aggregate, size_t serializer_overhead, StreamWriterInterface* writer,
                   StreamBaseVisitor* visitor);

  // A send result; status 5 when no positive fragment size is left after the header block and overhead.
  SendResult AddStreamData(memory::MemSliceSpan&& data, uint32_t ctx, Fragments* fragments, time::Time now, bool flush);
  Fragments MaybeFlush(time::Time now);
  Fragments FlushData();
  void Clear();

  void set_visitor(StreamBaseVisitor* visitor) { visitor_ = visitor; }
  void set_truncation(bool enable) { truncation_ = enable; }
  uint32_t held_bytes() const { return held_.length(); }

  static void FragmentizePayload(memory::MemSliceSpan&& data, uint32_t ctx, size_t fragment_size, Fragments* out,
                                 memory::MemSliceSpan* rest);
  static void TruncatePayload(memory::MemSliceSpan* span, size_t keep);

 private:
  memory::MemSliceSpan held_;
  time::Time held_since_;
  StreamWriterInterface* writer_;
  StreamBaseVisitor* visitor_;
  size_t overhead_;
  bool aggregate_;
  bool truncation_ = false;
};

}  // namespace kut
}  // namespace kelto
