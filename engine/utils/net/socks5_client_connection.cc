/*
 * Runs the client half of a SOCKS5 handshake over a TCP client that does the sending. connect()
 * sends the greeting; the owner then passes received bytes to on_data(), which sends the connect
 * request and at last reports the outcome through the result callback. state_ decides how the next
 * bytes are read.
 */
#include "engine/utils/net/socks5_client_connection.h"

#include <cstring>

#include "engine/utils/net/tcp_client.h"

namespace kelto {
namespace commons {
namespace {

constexpr char kGreeting[] = {0x05, 0x01, 0x00};
constexpr size_t kGreetingReplySize = 2;

}  // namespace

int socks5_client_connection::connect(tcp_client_base* client, std::function<void(bool)> result) {
  if (state_ != kIdle) return kBusy;
  client_ = client;
  result_ = std::move(result);
  // Leaves idle before sending, because tcp_client::send_buffer() refuses an unconnected client
  // whose handshake is idle.
  state_ = kGreetingSent;
  int sent = client_->send_buffer(kGreeting, sizeof(kGreeting));
  if (sent != 0) {
    state_ = kIdle;
    return sent;
  }
  return 0;
}

size_t socks5_client_connection::on_data(const char* data, size_t length) {
  if (state_ == kGreetingSent && length == kGreetingReplySize) {
    if (data[0] != 0x05 || data[1] != 0x00) return length;
    state_ = kRequestSent;
    ip::sockaddr_t remote = client_->remote_socket_address();
    if (!ip::is_ipv4(remote)) return length;
    char request[10] = {0x05, 0x01, 0x00, 0x01};
    // Address and port are already in network byte order, so they are copied raw: 4 + 4 + 2 = 10
    // bytes.
    std::memcpy(request + 4, &remote.v4.sin_addr.s_addr, 4);
    std::memcpy(request + 8, &remote.v4.sin_port, 2);
    client_->send_buffer(request, sizeof(request));
    return length;
  }
  // The proxy may send the first bytes of the destination right behind its connect reply.
  if (state_ == kRequestSent && length >= expected_reply_) {
    if (!result_) return expected_reply_;
    bool accepted = data[0] != 0 && data[1] == 0;
    state_ = accepted ? kEstablished : kIdle;
    result_(accepted);
    return expected_reply_;
  }
  return length;
}

}  // namespace commons
}  // namespace kelto
