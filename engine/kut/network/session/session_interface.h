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
//
// Ends. The owner hears the end of every stream direction it did not close itself exactly once: a peer's normal end
// of an incoming direction (kNoError or kSessionClosed) only after the reader took every byte before it, whatever
// became of the connection meanwhile (a closed connection no longer drops such a stream); an end with an error, or a
// direction the session cut (the connection closed while it was open, an unrecoverable error), at once. A direction
// the owner closed is not told again, but a send side it closed normally is told how its wait ended (below).
class SessionVisitor {
 public:
  struct CloseDetail {
    ErrorCode error = kNoError;
    std::string reason;
    Direction closed = kBothDirections;
    // The peer ended the incoming direction normally and the reader has taken every byte before that end. False for
    // an outgoing direction and for every end with an error or cut by the session.
    bool complete = false;
    // The outgoing direction, when `closed` holds it: the peer had acknowledged every byte given to it when it ended,
    // and its end as well. A direction the peer or the session cut never had its end sent; only a send side its owner
    // ended normally is told (OnStreamSendEnded) with its end acknowledged.
    bool sent_acknowledged = false;
    bool end_acknowledged = false;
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

  // A send side its owner ended normally (DestroyOutgoingStream, or DestroyBidirectionalStream with the outgoing
  // direction, with kNoError or kSessionClosed) keeps sending until the peer acknowledged every byte and the end; the
  // owner is told once, by OnStreamSendEnded, how that went: `detail.end_acknowledged` when every byte and the end
  // were acknowledged; otherwise the peer ended that stream itself, the session ended first, or the owner reset it
  // while it waited (the same Destroy call with an error code), and `detail.sent_acknowledged` says whether every byte
  // was acknowledged all the same (only the end was not). By default OnStreamSendEnded calls one of the two below.
  // The stream given (the pair, for the half of a pair) stays valid until this is told, even when both of a pair's
  // directions are closed meanwhile; it goes right after the call returns.
  virtual void OnStreamSendEnded(StreamInterface* stream, const CloseDetail& detail) {
    if (detail.end_acknowledged) {
      OnStreamSendAcknowledged(stream);
    } else {
      OnStreamSendFailed(stream, detail.error, detail.reason);
    }
  }
  virtual void OnStreamSendAcknowledged(StreamInterface*) {}
  virtual void OnStreamSendFailed(StreamInterface*, ErrorCode, const std::string&) {}
  // An ack moved such a waiting send side forward; `unacked` bytes are still to be acknowledged.
  virtual void OnStreamSendProgress(StreamInterface*, uint64_t /*unacked*/) {}
  virtual ~SessionVisitor() = default;
};

// A set of typed, independently closable streams over one connection, as the transport framework holds it. The owner
// never deletes it: SessionInterfaceDeleter calls Destroy().
class SessionInterface {
 public:
  virtual StreamInterface* GetStream(uint16_t id) const = 0;
  virtual StreamInterface* CreateBidirectionalStream(uint16_t type, const std::vector<uint8_t>& meta,
                                                     uint64_t context) = 0;
  // A normal code (kNoError, kSessionClosed) lets the outgoing direction send what it holds first (see
  // SessionVisitor::OnStreamSendAcknowledged); any other code on a send side still waiting so resets it.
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
