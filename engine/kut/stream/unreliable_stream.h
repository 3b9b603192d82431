#pragma once

#include <functional>

#include "engine/kut/stream/stream_base.h"

namespace kelto {
namespace kut {

// Stream types 0, 5 and 7: each send is one payload, resent a bounded number of times; not ordered, not flow
// controlled.
class UnreliableStream : public StreamBase {
 public:
  struct Config {
    Optional<uint16_t> bidirectional_id;
    uint32_t writer_reader_kind = kSimpleWriter;
    uint16_t max_retry_times = 5;
    uint16_t writer_parameter = 0;
  };

  // Takes the serializer over.
  UnreliableStream(uint16_t id, StreamBaseVisitor* visitor, StreamSerializerInterface* serializer, uint16_t type_id,
                   const std::vector<uint8_t>& meta, const Clock* clock, Direction direction, Config config);

 protected:
  void OnFrameAckedInBulkInternal(uint32_t seq, const StreamFrameList& frames, const Time::Delta& delay,
                                  Time time) override;
  void OnFrameAckedInternal(uint32_t seq, const StreamFrame& frame, const Time::Delta& delay, Time time) override;
  bool OnFrameLostInternal(uint32_t seq, const StreamFrame& frame) override;
  void OnStartDestroying(Source source, ErrorCode code, const std::string& reason, DestroyStreamOption option) override;
  void OnSetSelfMaxRetryTimes(uint8_t times) override;

 private:
  void CheckPendingDestroy();

  std::function<void()> pending_destroy_;
};

// Stream type 1: never resends, except payloads sent with flag bit 1.
class DatagramStream : public StreamBase {
 public:
  DatagramStream(uint16_t id, StreamBaseVisitor* visitor, StreamSerializerInterface* serializer, uint16_t type_id,
                 const std::vector<uint8_t>& meta, const Clock* clock, Direction direction,
                 Optional<uint16_t> bidirectional_id);
};

}  // namespace kut
}  // namespace kelto
