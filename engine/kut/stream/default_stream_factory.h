#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/kut/base/optional.h"
#include "engine/kut/network/clock.h"
#include "engine/kut/stream/reliable_stream.h"
#include "engine/kut/stream/unreliable_stream.h"

namespace kelto {
namespace kut {

// What the session asks for a new stream when it opens one or meets a peer's first frame.
class StreamFactoryInterface {
 public:
  // A new stream (reference count 0), or null for a type above 7.
  virtual StreamBase* CreateStream(uint16_t id, StreamBaseVisitor* visitor, uint16_t type_id,
                                   const std::vector<uint8_t>& meta, const Clock* clock, Direction direction,
                                   uint64_t context, Optional<uint16_t> bidirectional_id) = 0;
  virtual size_t MaxStreamHeaderSize() const = 0;
  virtual ~StreamFactoryInterface() = default;
};

// Turns the low byte of the stream type into a stream class, a configuration and a payload serializer.
class DefaultStreamFactory : public StreamFactoryInterface {
 public:
  enum StreamType : uint8_t {
    kUnreliable = 0,
    kDatagram = 1,
    kReliable = 2,
    kBlock = 3,
    kReliableInterleaved = 4,
    kUnreliableCoded = 5,
    kReliableCoded = 6,
    kUnreliableBypass = 7,
  };
  static constexpr size_t kMaxStreamHeaderSize = 50;

  // May adjust a copy of the default configuration of an outgoing stream; the framework installs none.
  class Delegate {
   public:
    virtual void AdjustReliableStreamConfig(StreamType type, uint64_t context, ReliableStream::Config* config) = 0;
    virtual void AdjustUnreliableStreamConfig(StreamType type, uint64_t context, UnreliableStream::Config* config) = 0;
    virtual ~Delegate() = default;
  };

  explicit DefaultStreamFactory(Delegate* delegate) : delegate_(delegate) {}

  StreamBase* CreateStream(uint16_t id, StreamBaseVisitor* visitor, uint16_t type_id, const std::vector<uint8_t>& meta,
                           const Clock* clock, Direction direction, uint64_t context,
                           Optional<uint16_t> bidirectional_id) override;
  size_t MaxStreamHeaderSize() const override { return kMaxStreamHeaderSize; }
  // Owned by the caller; null for a type above 7.
  static StreamSerializerInterface* CreateSerializer(uint8_t type);

 private:
  Delegate* delegate_;
  ReliableStream::Config reliable_;
  UnreliableStream::Config unreliable_;
};

}  // namespace kut
}  // namespace kelto
