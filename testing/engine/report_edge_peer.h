#pragma once
// P-RE, a reporting edge on 127.0.0.1 over TCP (plain or TLS) and UDP (plain, or kut after serve_kut()) on one port
// number. It reads report packets (u16 total length, type, tag byte, sequence number, send time, vid, extra word,
// optional payload length, payload) and acknowledges each by echoing its first 20 bytes as one message. Payloads of
// tag 0 (the engine's event reporter) are decoded as report envelopes. Tests choose which numbers to acknowledge,
// hold acknowledgements back, shift the echoed send time, close connections or send garbage.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testing/engine/framed_loopback_server.h"
#include "testing/engine/report_envelope.h"

namespace kelto {
namespace testing {

struct ReportPacket {
  FramedLoopbackServer::Kind kind;
  uint16_t total = 0;
  uint8_t type = 0;
  uint8_t tag_byte = 0;
  uint32_t seq = 0;
  uint32_t send_time = 0;
  uint32_t vid = 0;
  uint32_t extra = 0;
  std::string payload;
  std::string raw;
  ReportEnvelope envelope;  // tag 0 only
};

class ReportEdgePeer : public FramedLoopbackServer {
 public:
  enum class Ack { kAll, kNone, kChosen };

  explicit ReportEdgePeer(Tcp tcp = Tcp::kPlain, bool udp = true);
  ~ReportEdgePeer() override;

  void set_ack(Ack mode, std::set<uint32_t> chosen = {});
  void hold_acks(bool hold);
  // Sends the held acknowledgements.
  void release_acks();
  // Added to the echoed send time (seconds).
  void shift_ack_time(int32_t seconds);

  std::vector<ReportPacket> packets() const;
  // Waits up to timeout_ms until `count` packets have arrived in all; true when they have.
  bool wait_packets(size_t count, int timeout_ms = 5000) const;
  size_t acks_sent() const;

 protected:
  void on_frame(const Origin& origin, const std::string& frame) override;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  Ack ack_ = Ack::kAll;
  std::set<uint32_t> chosen_;
  bool hold_ = false;
  int32_t shift_ = 0;
  std::vector<std::pair<Origin, std::string>> held_;
  std::vector<ReportPacket> packets_;
  size_t acks_ = 0;
};

}  // namespace testing
}  // namespace kelto
