#pragma once

#include <cstdint>
#include <memory>

#include "engine/kut/stream/stream_reader.h"
#include "engine/kut/stream/stream_writer_interface.h"

namespace kelto {
namespace kut {

class StreamBase;

// The writer of a kind for the stream (null for an unknown kind); `parameter` is the sending queue type for kinds 0
// and 2 and the interleave parameter for kind 1.
std::unique_ptr<StreamWriterInterface> CreateStreamWriter(StreamBase* stream, uint32_t kind, uint32_t parameter);
std::unique_ptr<StreamReaderInterface> CreateStreamReader(StreamBase* stream, uint32_t kind);

}  // namespace kut
}  // namespace kelto
