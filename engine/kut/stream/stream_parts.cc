/*
 * Maps a numeric kind to a new writer or reader, which the caller owns. The stream is passed both
 * as the stream and as the object called back, through plain pointers. The writers' visitor, flow
 * controller and clock are read from the stream during the call, so they must be set up before it.
 */
#include "engine/kut/stream/stream_parts.h"

#include "engine/kut/stream/block_coding_stream_reader.h"
#include "engine/kut/stream/block_coding_stream_writer.h"
#include "engine/kut/stream/bypass_stream_writer.h"
#include "engine/kut/stream/interleave_stream_writer.h"
#include "engine/kut/stream/simple_stream_writer.h"
#include "engine/kut/stream/stream_base.h"

namespace kelto {
namespace kut {

std::unique_ptr<StreamWriterInterface> CreateStreamWriter(StreamBase* stream, uint32_t kind, uint32_t parameter) {
  switch (kind) {
    case StreamBase::kSimpleWriter:
      return std::make_unique<SimpleStreamWriter>(stream, stream->visitor(), stream->flow_controller(), stream->clock(),
                                                  stream, static_cast<SendingQueueType>(parameter));
    case StreamBase::kInterleaveWriter:
      // The queue type is fixed for this kind and not taken from `parameter`.
      return std::make_unique<InterleaveStreamWriter>(stream, stream->visitor(), stream->flow_controller(),
                                                      stream->clock(), stream, kPriorityFirstQueue);
    case StreamBase::kBlockCodingWriter:
      return std::make_unique<BlockCodingStreamWriter>(stream, stream->visitor(), stream->flow_controller(),
                                                       stream->clock(), stream,
                                                       static_cast<SendingQueueType>(parameter));
    case StreamBase::kBypassWriter:
      // The bypass writer is given neither a flow controller nor a queue type.
      return std::make_unique<BypassStreamWriter>(stream, stream->visitor(), stream->clock(), stream);
    default:
      return nullptr;
  }
}

std::unique_ptr<StreamReaderInterface> CreateStreamReader(StreamBase* stream, uint32_t kind) {
  switch (kind) {
    case StreamBase::kSimpleReader:
    // Interleaved streams need no reader of their own: frames go back with their sequence number,
    // just as for the simple kind. An unknown kind gives null here too.
    case StreamBase::kInterleaveReader:
      return std::make_unique<SimpleStreamReader>(stream, stream);
    case StreamBase::kBlockCodingReader:
      return std::make_unique<BlockCodingStreamReader>(stream, stream, stream->clock());
    case StreamBase::kBypassReader:
      return std::make_unique<BypassStreamReader>(stream, stream);
    default:
      return nullptr;
  }
}

}  // namespace kut
}  // namespace kelto
