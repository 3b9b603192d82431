#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/kut/base/bandwidth.h"
#include "engine/kut/base/kut_types.h"
#include "engine/kut/base/network_address.h"
#include "engine/kut/base/transport_enums.h"
#include "engine/kut/kut_config.h"
#include "engine/kut/network/handshake/connection_builder_interface.h"
#include "engine/kut/stream/stream_interface.h"

namespace kelto {
namespace kut {

class PlatformInterface;
class StreamFactoryInterface;
class SessionInterface;

// What the session's owner hears. Every callback returns nothing; the session relies on no result.
class SessionVisitor {
 public:
  struct CloseDetail {
    ErrorCode error = kNoError;
    std::string reason;
    Direction closed = kBothDirections;
  };

  virtual void OnBidirectionalStreamCreated(StreamInterface*) {}
  virtual void OnBidirectionalStreamClosedWithDetail(StreamInterface* stream, const CloseDetail& detail) {
    if (stream->StreamFlowStatus() == 0) OnBidirectionalStreamClosedWithError(stream, detail.error, detail.reason);
  }
  virtual void OnBidirectionalStreamClosedWithError(StreamInterface*, ErrorCode, const std::string&) {}
  virtual void OnIncomingStreamCreated(StreamInterface* stream) = 0;
  virtual void OnIncomingStreamClosedWithError(StreamInterface* stream, ErrorCode, const std::string&) {
    OnIncomingStreamClosed(stream);
  }
  virtual void OnOutgoingStreamClosedWithError(StreamInterface* stream, ErrorCode, const std::string&) {
    OnOutgoingStreamClosed(stream);
  }
  virtual void OnMaxStreamFrameLengthChanged(uint32_t payload) = 0;
  virtual void OnQueueingBytesUpdated(uint64_t total) = 0;
  virtual void OnWriteBlocked() = 0;
  virtual void OnCanWrite() = 0;
  virtual void OnSessionClosed(SessionInterface* session, Source source, ErrorCode code, const std::string& reason) = 0;
  virtual void OnRemoteAddressChanged(const NetworkAddress&, const NetworkAddress&) {}
  virtual void OnIncomingStreamClosed(StreamInterface* stream) = 0;
  virtual void OnOutgoingStreamClosed(StreamInterface* stream) = 0;
  virtual ~SessionVisitor() = default;
};

// A set of typed, independently closable streams over one connection, as the transport framework holds it. The owner
// never deletes it: SessionInterfaceDeleter calls Destroy().
class SessionInterface {
 public:
  virtual StreamInterface* GetStream(uint16_t id) const = 0;
  virtual StreamInterface* CreateBidirectionalStream(uint16_t type, const std::vector<uint8_t>& meta,
                                                     uint64_t context) = 0;
  virtual void DestroyBidirectionalStream(uint16_t id, ErrorCode code, const std::string& reason, Direction direction,
                                          DestroyStreamOption option) = 0;
  virtual StreamInterface* CreateOutgoingStream(uint16_t type, const std::vector<uint8_t>& meta, uint64_t context) = 0;
  virtual void DestroyOutgoingStream(uint16_t id, ErrorCode code, const std::string& reason,
                                     DestroyStreamOption option) = 0;
  virtual void DestroyIncomingStream(uint16_t id, ErrorCode code, const std::string& reason,
                                     DestroyStreamOption option) = 0;
  // Returns the previous visitor.
  virtual SessionVisitor* RegisterVisitor(SessionVisitor* visitor) = 0;
  // A negative delay: graceful (up to 300 s) for kNoError, at once otherwise; 0 at once; positive: graceful.
  virtual void CloseSession(ErrorCode code, const std::string& reason, time::Time::Delta delay) = 0;
  virtual void SetFromConfig(const KutConfig& config) = 0;
  virtual void SetContext(uint64_t context) = 0;
  virtual uint64_t GetContext() const = 0;
  virtual void SetApplicationParams(Bandwidth first, Bandwidth second) = 0;
  virtual void SetPaddingLimits(Bandwidth min, Bandwidth max) = 0;
  virtual void SetCongestionControlType(CongestionControlType type) = 0;
  virtual void SetLossDetectionType(LossDetectionType type) = 0;
  virtual const NetworkAddress& remote() const = 0;
  virtual const NetworkAddress& local() const = 0;
  virtual time::Time::Delta LinkRtt() const = 0;
  virtual Bandwidth PacingRate() const = 0;
  virtual Bandwidth BandwidthEstimate() const = 0;
  virtual const ConnectionStats& GetStats() const = 0;
  virtual uint64_t QueueingBytes() const = 0;
  virtual size_t MaxFrameSize() const = 0;
  virtual void Destroy() = 0;
  virtual ~SessionInterface() = default;

  struct Deleter {
    void operator()(SessionInterface* session) const {
      if (session != nullptr) session->Destroy();
    }
  };
  using Ptr = std::unique_ptr<SessionInterface, Deleter>;

  // Takes the connection over; the tracer may be null.
  static Ptr Create(ConnectionInterfacePtr connection, StreamFactoryInterface* factory, SessionVisitor* visitor,
                    PlatformInterface* platform, const KutConfig& config, Tracer* tracer);
};

using SessionInterfaceDeleter = SessionInterface::Deleter;
using SessionInterfacePtr = SessionInterface::Ptr;

}  // namespace kut
}  // namespace kelto
