/*
 * Adds and strips the fixed relay header around UDP payloads, without copying on receive: the
 * caller's pointer is moved past the header instead.
 */
#include "engine/transport/shim/socks5_client.h"

#include <cstring>

#include "engine/runtime/rte_platform.h"

namespace kelto {
namespace shim {

bool socks5_client::on_recv_data(const char*& data, size_t& length, commons::ip::sockaddr_t& from) const {
  if (length < kHeaderSize + 1) return false;
  // Only address and port are written; the family in `from` stays as the caller set it.
  std::memcpy(&from.v4.sin_addr, data + 4, 4);
  std::memcpy(&from.v4.sin_port, data + 8, 2);
  data += kHeaderSize;
  length -= kHeaderSize;
  return true;
}

bool socks5_client::on_send_data(char* out, size_t capacity, const commons::ip::sockaddr_t& to, const char* payload,
                                 size_t& length) const {
  if (!ignore_last_send_) last_send_ms_ = rte_current_time();
  // A 1400-byte payload needs a capacity of 1410.
  if (length + kHeaderSize > capacity) return false;
  std::memcpy(out, &connection_id_, 4);
  std::memcpy(out + 4, &to.v4.sin_addr, 4);
  std::memcpy(out + 8, &to.v4.sin_port, 2);
  std::memcpy(out + kHeaderSize, payload, length);
  length += kHeaderSize;
  return true;
}

}  // namespace shim
}  // namespace kelto
