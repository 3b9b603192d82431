#pragma once

#include <cstdint>

#include "engine/kut/protocol/stream_frame.h"
#include "engine/kut/stream/stream_types.h"

namespace kelto {
namespace kut {

class StreamBase;

// What a reader hands back to its stream.
class StreamReaderVisitor {
 public:
  virtual ~StreamReaderVisitor() = default;
  virtual void OnFrameReceived(uint32_t seq, const StreamFrame& frame) = 0;
  virtual bool RecvStreamData(const memory::MemSlice& block) = 0;
};

// The receiving half of a stream.
class StreamReaderInterface {
 public:
  virtual ~StreamReaderInterface() = default;
  virtual void OnStreamFrameReceived(const StreamFrame& frame) = 0;
  virtual void RegisterStatsVisitor(StreamStatsVisitor*) {}
  // The stream ends: what the reader holds goes while the visitor charged for it is known.
  virtual void DropHeld() {}
};

// Reader kinds 0 and 1: parses the payload's sequence number and hands the frame back.
class SimpleStreamReader : public StreamReaderInterface {
 public:
  SimpleStreamReader(StreamBase* stream, StreamReaderVisitor* visitor) : stream_(stream), visitor_(visitor) {}
  void OnStreamFrameReceived(const StreamFrame& frame) override;

 private:
  StreamBase* stream_;
  StreamReaderVisitor* visitor_;
};

// Reader kind 3: the payload is the application's data; no sequence number, no screening, no ordering.
class BypassStreamReader : public StreamReaderInterface {
 public:
  BypassStreamReader(StreamBase* stream, StreamReaderVisitor* visitor) : stream_(stream), visitor_(visitor) {}
  void OnStreamFrameReceived(const StreamFrame& frame) override;

 private:
  StreamBase* stream_;
  StreamReaderVisitor* visitor_;
};

}  // namespace kut
}  // namespace kelto
