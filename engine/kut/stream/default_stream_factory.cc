/*
 * Maps a stream type to a serializer and a stream class, and picks the writer and reader kind for
 * the interleaved, coded and bypass types. CreateStream builds the serializer first, so an unknown
 * type yields null before any stream is made.
 */
#include "engine/kut/stream/default_stream_factory.h"

#include "engine/kut/stream/block_stream.h"

namespace kelto {
namespace kut {
namespace {

constexpr uint16_t kBlockRetryLimit = 5;

}  // namespace

// Returns a newly allocated serializer, which CreateStream hands to the stream's constructor, or
// null for an unknown type.
StreamSerializerInterface* DefaultStreamFactory::CreateSerializer(uint8_t type) {
  switch (type) {
    case kUnreliable:
    case kDatagram:
    case kBlock:
    case kUnreliableCoded:
      return new PlainStreamSerializer();
    case kReliable:
    case kReliableInterleaved:
    case kReliableCoded:
      return new OffsetStreamSerializer();
    case kUnreliableBypass:
      return new BypassStreamSerializer();
    default:
      return nullptr;
  }
}

StreamBase* DefaultStreamFactory::CreateStream(uint16_t id, StreamBaseVisitor* visitor, uint16_t type_id,
                                               const std::vector<uint8_t>& meta, const Clock* clock,
                                               Direction direction, uint64_t context,
                                               Optional<uint16_t> bidirectional_id) {
  // Only the low byte selects the type, so 0x0103 is handled as 3; the stream still receives the
  // full type_id.
  const auto type = static_cast<StreamType>(type_id & 0xFF);
  StreamSerializerInterface* serializer = CreateSerializer(type);
  if (serializer == nullptr) return nullptr;
  switch (type) {
    case kDatagram:
      return new DatagramStream(id, visitor, serializer, type_id, meta, clock, direction, bidirectional_id);
    case kBlock:
      return new BlockStream(id, visitor, serializer, type_id, meta, clock, direction, bidirectional_id,
                             kBlockRetryLimit);
    case kReliable:
    case kReliableInterleaved:
    case kReliableCoded: {
      // Works on a copy, so the delegate's changes affect this stream alone and the factory's
      // defaults stay as they were.
      ReliableStream::Config config = reliable_;
      if (delegate_ != nullptr && direction == kOutgoingDirection) {
        delegate_->AdjustReliableStreamConfig(type, context, &config);
      }
      config.bidirectional_id = bidirectional_id;
      // Set after the delegate has run, so it cannot change the kind for these two types; for
      // plain kReliable its choice stands.
      if (type == kReliableInterleaved) config.writer_reader_kind = StreamBase::kInterleaveWriter;
      if (type == kReliableCoded) config.writer_reader_kind = StreamBase::kBlockCodingWriter;
      return new ReliableStream(id, visitor, serializer, type_id, meta, clock, direction, config);
    }
    // Reached by kUnreliable, kUnreliableCoded and kUnreliableBypass. A new type added to
    // CreateSerializer without its own case here would also become an UnreliableStream.
    default: {
      UnreliableStream::Config config = unreliable_;
      if (delegate_ != nullptr && direction == kOutgoingDirection) {
        delegate_->AdjustUnreliableStreamConfig(type, context, &config);
      }
      config.bidirectional_id = bidirectional_id;
      if (type == kUnreliableCoded) config.writer_reader_kind = StreamBase::kBlockCodingWriter;
      if (type == kUnreliableBypass) config.writer_reader_kind = StreamBase::kBypassWriter;
      return new UnreliableStream(id, visitor, serializer, type_id, meta, clock, direction, config);
    }
  }
}

}  // namespace kut
}  // namespace kelto
