#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/runtime/commons/ip.h"

namespace kelto {
namespace shim {

// A SOCKS5 UDP relay and its 10-byte header: connection id (host order), the real peer's IPv4 address and port
// (network order), then the payload. No handshake: the relay address is given.
class socks5_client {
 public:
  static constexpr size_t kHeaderSize = 10;

  explicit socks5_client(const commons::ip::sockaddr_t& relay) : relay_(relay) {}

  // Unwraps a received datagram; false below 11 bytes. `from` takes the header's address and port.
  bool on_recv_data(const char*& data, size_t& length, commons::ip::sockaddr_t& from) const;
  // Wraps `payload` into `out`; `length` grows by the header. False when it does not fit.
  bool on_send_data(char* out, size_t capacity, const commons::ip::sockaddr_t& to, const char* payload,
                    size_t& length) const;

  const commons::ip::sockaddr_t& address() const { return relay_; }
  void SetConnectionId(uint32_t id) { connection_id_ = id; }
  uint32_t ConnectionId() const { return connection_id_; }
  void BeginIgnoreLastSendTs() { ignore_last_send_ = true; }
  void EndIgnoreLastSendTs() { ignore_last_send_ = false; }
  int64_t LastTransportSendTs() const { return last_send_ms_; }
  void SetWanIp(const std::string& ip) { wan_ip_ = ip; }
  std::string GetWanIp() const { return wan_ip_; }

 private:
  commons::ip::sockaddr_t relay_;
  uint32_t connection_id_ = 1;
  mutable int64_t last_send_ms_ = 0;
  bool ignore_last_send_ = false;
  std::string wan_ip_;
};

}  // namespace shim
}  // namespace kelto
