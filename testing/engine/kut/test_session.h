#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/kut/network/connection.h"

namespace kelto::testing {

using time::Time;

// Plays the session above a kut connection: sends numbered stream frames (a 4-byte little-endian
// sequence number followed by filler), resends whatever the connection reports lost, and records
// what arrived, what was acked and every close and address change. Also the connection's event
// visitor, recording its events in order.
class TestSession : public kut::ConnectionVisitor, public kut::Connection::EventVisitor {
 public:
  static constexpr uint16_t kStreamId = 3;

  void Attach(kut::Connection* connection) { connection_ = connection; }

  // Queues `count` numbered frames of `size` bytes each; OnCanWrite and SendPending hand them over.
  void Queue(uint32_t count, uint32_t size);
  // Hands queued frames to the connection until it refuses one, `group` frames per call.
  void SendPending();
  void set_group(size_t group) { group_ = group; }
  // Resends lost frames from within the loss report, as the session's streams do, instead of waiting for the next
  // OnCanWrite; the connection is then processing acks, so what it takes is queued for the congestion window.
  void set_resend_lost_at_once(bool at_once) { resend_lost_at_once_ = at_once; }
  static kut::StreamFrame MakeFrame(uint16_t stream_id, uint32_t sequence, uint32_t size);

  // ConnectionVisitor.
  void OnFrameAckedInBulk(uint16_t stream_id, const kut::StreamFrameList& frames, const Time::Delta& latest_rtt,
                          Time now) override;
  void OnFrameLostInBulk(uint16_t stream_id, const kut::StreamFrameList& frames) override;
  void OnStreamFrameReceived(const kut::StreamFrame& frame) override;
  void OnControlFrameReceived(const kut::ControlFrame& frame) override { control_frames.push_back(frame); }
  void OnMaxStreamFrameLengthChanged(unsigned int length) override { max_frame_length = length; }
  void OnStreamClosed(uint16_t stream_id, kut::Source source, kut::ErrorCode code, const std::string& reason) override;
  void OnConnectionClosed(kut::Source source, kut::ErrorCode code, const std::string& reason) override;
  void OnWriteBlocked() override {}
  void OnCanWrite(unsigned int* queueing_bytes) override;
  void OnCongestionWindowChange(long long window) override { congestion_window = window; }
  void OnRemoteAddressChanged(const kut::NetworkAddress& old_address,
                              const kut::NetworkAddress& new_address) override;
  bool WillingToWrite() const override { return !pending_.empty(); }

  // EventVisitor.
  void OnStartTimeWait(kut::Connection*) override { events.push_back("time wait"); }
  void OnStartLastAck(kut::Connection*) override { events.push_back("last ack"); }
  void OnConnectionClosed(kut::Connection*) override { events.push_back("closed"); }

  // Sequence numbers received on kStreamId, with their arrival count.
  std::map<uint32_t, int> received;
  std::vector<std::string> received_payloads;
  std::vector<uint16_t> acked_streams;  // stream ids in bulk-ack order
  std::vector<uint16_t> lost_streams;
  size_t acked_frames = 0;
  size_t lost_frames = 0;
  std::vector<kut::ControlFrame> control_frames;
  std::vector<std::string> events;  // closes and address changes, in order
  unsigned int max_frame_length = 0;
  long long congestion_window = 0;

 private:
  kut::Connection* connection_ = nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> pending_;  // sequence, size
  uint32_t next_sequence_ = 0;
  size_t group_ = 1;
  bool resend_lost_at_once_ = false;
};

// Routes every datagram of a network interface to one connection, as the builders do.
class ConnectionRouter : public kut::NetworkInterface::EventCallback {
 public:
  void set_connection(kut::DatagramVisitor* connection) { connection_ = connection; }
  void OnPacketReceived(kut::NetworkInterface*, const kut::NetworkAddress& self, const kut::NetworkAddress& peer,
                        const memory::MemSliceSpan& datagram) override;
  void OnPacketSent(kut::NetworkInterface*, const kut::NetworkAddress& self, const kut::NetworkAddress& peer,
                    const memory::MemSliceSpan& datagram) override;
  size_t accepted() const { return accepted_; }
  size_t refused() const { return refused_; }

 private:
  kut::DatagramVisitor* connection_ = nullptr;
  size_t accepted_ = 0;
  size_t refused_ = 0;
};

}  // namespace kelto::testing
