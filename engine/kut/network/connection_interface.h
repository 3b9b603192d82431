#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "engine/kut/base/bandwidth.h"
#include "engine/kut/base/kut_types.h"
#include "engine/kut/base/network_address.h"
#include "engine/kut/base/small_vector.h"
#include "engine/kut/base/transport_enums.h"
#include "engine/kut/kut_config.h"
#include "engine/kut/protocol/control_frame.h"
#include "engine/kut/protocol/stream_frame.h"
#include "engine/runtime/commons/mem_slice.h"
#include "engine/utils/tools/time.h"

namespace kelto::kut {

using time::Time;
struct ConnectionStats;

using StreamFrameList = container::SmallVector<const StreamFrame*, 10>;

// The network side of a connection: datagrams routed to it and datagrams it sent.
class DatagramVisitor {
 public:
  // True when the datagram was accepted as a data packet.
  virtual bool OnPacketReceived(const NetworkAddress& local, const NetworkAddress& peer,
                                const memory::MemSlice& datagram) = 0;
  virtual void OnPacketSent(const NetworkAddress& local, const NetworkAddress& peer,
                            const memory::MemSliceSpan& datagram) = 0;
  virtual ~DatagramVisitor() = default;
};

// The session's side of a connection: it learns of acked, lost and received frames in bulk.
class ConnectionVisitor {
 public:
  virtual void OnFrameAckedInBulk(uint16_t stream_id, const StreamFrameList& frames, const Time::Delta& latest_rtt,
                                  Time now) = 0;
  virtual void OnFrameAcked(const StreamFrame&, const Time::Delta&, Time) {}
  virtual void OnFrameLostInBulk(uint16_t stream_id, const StreamFrameList& frames) = 0;
  virtual void OnFrameLost(const StreamFrame&) {}
  virtual void OnStreamFrameReceived(const StreamFrame& frame) = 0;
  virtual void OnControlFrameReceived(const ControlFrame& frame) = 0;
  virtual void OnMaxStreamFrameLengthChanged(unsigned int length) = 0;
  virtual void OnStreamClosed(uint16_t stream_id, Source source, ErrorCode code, const std::string& reason) = 0;
  virtual void OnConnectionClosed(Source source, ErrorCode code, const std::string& reason) = 0;
  virtual void OnWriteBlocked() = 0;
  // queueing_bytes (may be null) receives the bytes the session still holds.
  virtual void OnCanWrite(unsigned int* queueing_bytes) = 0;
  virtual void OnCongestionWindowChange(long long window) = 0;
  virtual void OnRemoteAddressChanged(const NetworkAddress& old_address, const NetworkAddress& new_address) = 0;
  virtual bool WillingToWrite() const = 0;
  virtual ~ConnectionVisitor() = default;
};

// What the session calls on its connection.
class ConnectionInterface {
 public:
  // Returns the previous visitor.
  virtual ConnectionVisitor* RegisterVisitor(ConnectionVisitor* visitor) = 0;
  // False when the frame was not taken (closing, or the congestion controller holds writing back).
  virtual bool SendStreamData(const StreamFrame& frame) = 0;
  virtual bool SendStreamDataGroup(const std::list<const StreamFrame*>& frames) = 0;
  virtual void SendControlFrame(const ControlFrame& frame) = 0;
  virtual void CloseConnection(ErrorCode code, const std::string& reason) = 0;
  virtual void CloseStream(unsigned short stream_id, ErrorCode code, const std::string& reason) = 0;
  virtual void SetContext(unsigned long context) = 0;
  virtual uint64_t GetContext() const = 0;
  virtual void SetFromConfig(const KutConfig& config) = 0;
  virtual void SetApplicationParams(Bandwidth first, Bandwidth second) = 0;
  virtual void SetPaddingLimits(Bandwidth min, Bandwidth max) = 0;
  virtual void SetCongestionControlType(CongestionControlType type) = 0;
  virtual void SetLossDetectionType(LossDetectionType type) = 0;
  virtual void SetMtuDiscoveryTarget(unsigned int target) = 0;
  virtual const NetworkAddress& remote() const = 0;
  virtual const NetworkAddress& local() const = 0;
  virtual Time::Delta LinkRtt() const = 0;
  virtual Bandwidth PacingRate() const = 0;
  virtual Bandwidth BandwidthEstimate() const = 0;
  virtual const ConnectionStats& GetStats() const = 0;
  virtual Perspective perspective() const = 0;
  virtual std::string Descriptor() const = 0;
  virtual void DestroyFromUpper() = 0;
  virtual ~ConnectionInterface() = default;
};

}  // namespace kelto::kut
