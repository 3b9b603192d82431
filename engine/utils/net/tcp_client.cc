/*
 * Keeps a libevent connection to a remote address, or to a SOCKS5 proxy in front of it, and turns
 * its events into callbacks. connect() dials, on_connect() finishes directly or starts the proxy
 * handshake, and on_read() passes bytes through receive() to the stream buffer. status_ governs
 * dialing and sending, while closed_ and release_after_read_ let a callback end a running read.
 * The timer drives keep-alive and redialing through housekeeping() until close() drops it.
 */
#include "engine/utils/net/tcp_client.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <cstring>

#include "engine/utils/log/log_service.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace commons {
namespace libevent {

tcp_client::tcp_client(event_engine& engine, const ip::sockaddr_t& remote, tcp_client_callbacks&& callbacks,
                       bool auto_reconnect, unsigned long long housekeeping_period_ms)
    : engine_(engine), remote_(remote), callbacks_(std::move(callbacks)), auto_reconnect_(auto_reconnect) {
  timer_ = engine_.create_timer([this](timer_base*) { housekeeping(); }, housekeeping_period_ms, true);
}

tcp_client::~tcp_client() {
  close(false);
  callbacks_ = tcp_client_callbacks();
  proxy_.reset();
  stream_.reset();
  read_buffer_.reset();
}

int tcp_client::socket_of(bufferevent* connection) const {
  return connection ? static_cast<int>(bufferevent_getfd(connection)) : -1;
}

bool tcp_client::connect() {
  if (status_ != kIdle) {
    log(kLogInfo, "ignore tcp_client connect @ status %u", static_cast<unsigned>(status_));
    return true;
  }
  if (!read_buffer_) {
    read_buffer_.reset(new char[kReadBufferSize]);
    std::memset(read_buffer_.get(), 0, kReadBufferSize);
  }
  if (!stream_) {
    stream_ = std::make_unique<stream_buffer>(
        [this](const char* data, size_t length) { return callbacks_.data ? callbacks_.data(this, data, length) : -1; },
        kStreamCapacity);
  }
  status_ = kConnecting;
  last_activity_ = tick_seconds();
  closed_ = false;
  release_after_read_ = false;
  // A proxy changes the dialed address alone; remote_ stays the destination that the handshake
  // puts in its connect request.
  const ip::sockaddr_t& target = proxy_ && proxy_->proxy() ? proxy_->proxy()->address : remote_;
  connection_ = engine_.tcp_connect(target, this);
  if (!connection_) {
    log(kLogError, "Failed to connect %s", masked_remote().c_str());
    return false;
  }
  log(kLogInfo, "connecting to %s handle %x, %u", masked_remote().c_str(),
      static_cast<unsigned>(reinterpret_cast<uintptr_t>(connection_)), static_cast<unsigned>(socket_of(connection_)));
  return true;
}

void tcp_client::on_connect(bufferevent* connection, short events) {
  last_activity_ = tick_seconds();
  if (events & BEV_EVENT_CONNECTED) {
    // Registered before the greeting goes out, so the proxy's answer arrives through on_read().
    // Until the handshake reports, status_ stays kConnecting.
    engine_.set_tcp_listener(connection, this);
    if (!proxy_) {
      connected(true);
    } else {
      proxy_->connect(this, [this](bool result) { connected(result); });
    }
  }
  if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
    log(kLogError, "connection error %x on socket %u @ %p @ %s", static_cast<unsigned>(events),
        static_cast<unsigned>(socket_of(connection)), static_cast<void*>(connection), masked_remote().c_str());
    connected(false);
  }
}

void tcp_client::connected(bool result) {
  if (result) {
    status_ = kConnected;
  } else {
    connection_ = nullptr;
    status_ = kIdle;
  }
  if (callbacks_.connect_result) callbacks_.connect_result(this, result);
}

void tcp_client::on_read(bufferevent* connection) {
  if (!read_buffer_) return;
  size_t total = 0;
  // Both flags are tested on each pass because a callback run by receive() may call close(), which
  // can free read_buffer_. If 10000 bytes wait and nothing closes, the passes read 4096, 4096 and
  // 1808.
  while (!closed_ && !release_after_read_) {
    size_t waiting = evbuffer_get_length(bufferevent_get_input(connection));
    if (waiting == 0) break;
    size_t n = bufferevent_read(connection, read_buffer_.get(), waiting < kReadBufferSize ? waiting : kReadBufferSize);
    if (n == 0) break;
    total += n;
    bufferevent* before = connection_;
    receive(read_buffer_.get(), n);
    // The proxy refused inside this read: stop reading a connection that is no longer ours.
    if (before == connection && connection_ != connection && refused_ == connection) break;
  }
  // Overhead is added once per notification: those 10000 bytes count as 10040.
  if (total > 0) engine_.inc_rx_bytes(total + kHeaderOverhead);
  if (refused_ == connection) {
    refused_ = nullptr;
    engine_.close(connection);
  }
  // Must stay the last statement, as no member may be used after it.
  if (release_after_read_) delete this;
}

void tcp_client::receive(const char* data, size_t length) {
  if (closed_) return;
  if (data < read_buffer_.get() || data + length > read_buffer_.get() + kReadBufferSize) return;
  last_activity_ = tick_seconds();
  if (!is_connected() && proxy_) {
    bufferevent* handshaking = connection_;
    // on_data() may call connected() before it returns, which is why is_connected() is asked again
    // below.
    size_t used = proxy_->on_data(data, length);
    if (!is_connected()) {
      // A refusal leaves the connection open until the read notification returns.
      if (handshaking && !connection_) refused_ = handshaking;
      return;
    }
    // A 12-byte read that starts with the 10-byte connect reply leaves 2 bytes, which already
    // belong to the destination's stream.
    data += used;
    length -= used;
    if (length == 0) return;
  }
  if (callbacks_.data && stream_) stream_->receive(data, length);
}

void tcp_client::on_event(bufferevent* connection, short events) {
  if (events & BEV_EVENT_CONNECTED) {
    log(kLogInfo, "socket %u %s connected", static_cast<unsigned>(socket_of(connection)), masked_remote().c_str());
  }
  if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
    log(kLogInfo, "socket %u %s error %x", static_cast<unsigned>(socket_of(connection)), masked_remote().c_str(),
        static_cast<unsigned>(events));
    if (refused_ == connection) refused_ = nullptr;
    // State is reset before the callback, so socket_error may call connect() at once; outside
    // kIdle that call would be ignored.
    connection_ = nullptr;
    status_ = kIdle;
    if (callbacks_.socket_error) callbacks_.socket_error(this);
  }
}

void tcp_client::housekeeping() {
  uint32_t now = tick_seconds();
  if (status_ == kConnected && now - last_ping_ >= kKeepAliveSeconds) {
    if (callbacks_.keep_alive) callbacks_.keep_alive(this);
    last_ping_ = tick_seconds();
  }
  if (closed_) {
    log(kLogInfo, "TCP connection to %s stopped", masked_remote().c_str());
    return;
  }
  // last_activity_ moves on dialing, connect events and received bytes, not on sends, so a peer
  // that never answers keep-alives times out. With the default 10 seconds and last activity at
  // 100, a tick at 110 does nothing and one at 111 redials.
  if (auto_reconnect_ && now - last_activity_ > timeout_) {
    log(kLogWarn, "TCP connection to %s timeout since %u now %u", masked_remote().c_str(), last_activity_, now);
    if (connection_) {
      log(kLogInfo, "close timeout connection %x %s", static_cast<unsigned>(reinterpret_cast<uintptr_t>(connection_)),
          masked_remote().c_str());
      engine_.close(connection_);
      connection_ = nullptr;
      status_ = kIdle;
      if (callbacks_.connect_result) callbacks_.connect_result(this, false);
    }
    // connect_result may have called close(), and a closed client must not be redialed by the
    // timer.
    if (!closed_) connect();
  }
}

void tcp_client::close(bool release_after_read) {
  closed_ = true;
  release_after_read_ = release_after_read;
  // Only the constructor makes the timer, so a client connected again after close() has no
  // keep-alive and no redial.
  timer_.reset();
  // on_read() closes refused_, so closing it here as well would free it twice.
  if (connection_ && connection_ != refused_) engine_.close(connection_);
  connection_ = nullptr;
  status_ = kIdle;
  // With release_after_read the buffer stays, as the running read may still hold pointers into it;
  // deleting the client frees it.
  if (!release_after_read) read_buffer_.reset();
}

void tcp_client::set_proxy_server(const socks5_client* proxy) {
  if (proxy) {
    // A new handshake object starts idle, the only state in which it accepts connect(). It keeps
    // the raw proxy pointer, so the proxy record must stay alive while in use.
    proxy_ = std::make_unique<socks5_client_connection>(proxy);
  } else {
    proxy_.reset();
  }
}

int tcp_client::send_message(const packet& message) {
  if (!is_connected()) {
    log(kLogError, "cannot send message %u %u to %s, not connected", static_cast<unsigned>(message.server_type()),
        static_cast<unsigned>(message.uri()), remote_addr().c_str());
    return kNotSent;
  }
  int result = engine_.send_message(connection_, message);
  if (result <= 0) return kNotSent;
  engine_.inc_tx_bytes(static_cast<unsigned long>(result) + kHeaderOverhead);
  return 0;
}

int tcp_client::send_buffer(const char* data, unsigned length) {
  // The greeting and connect request go out while status_ is still kConnecting, so a handshake
  // past idle also permits sending.
  bool handshaking = proxy_ && proxy_->state() != socks5_client_connection::kIdle;
  if (!is_connected() && !handshaking) {
    log(kLogError, "cannot send buffer %u to %s, not connected", length, masked_remote().c_str());
    return kNotSent;
  }
  int result = engine_.send_buffer(connection_, data, length);
  if (result < 1) return kNotSent;
  engine_.inc_tx_bytes(static_cast<unsigned long>(result) + kHeaderOverhead);
  return 0;
}

// Unlike send_buffer(), flushing has no handshake exception: the client must be connected.
int tcp_client::flush_out(const packet& message) {
  if (!is_connected()) {
    log(kLogError, "cannot send message %u %u to %s, not connected", static_cast<unsigned>(message.server_type()),
        static_cast<unsigned>(message.uri()), remote_addr().c_str());
    return kNotSent;
  }
  return engine_.flush_out(connection_, message) < 1 ? kNotSent : 0;
}

int tcp_client::flush_out(const char* data, unsigned length) {
  if (!is_connected()) {
    log(kLogError, "cannot send message to %s, not connected", remote_addr().c_str());
    return kNotSent;
  }
  return engine_.flush_out(connection_, data, length) < 1 ? kNotSent : 0;
}

}  // namespace libevent
}  // namespace commons
}  // namespace kelto
