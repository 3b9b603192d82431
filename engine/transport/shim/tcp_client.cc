/*
 * Runs one TCP connection on the event engine: connect starts it, on_connect reports the outcome,
 * and on_read moves incoming bytes through on_data into the stream slicer, which hands messages to
 * the owner. A timer drives pings and, when enabled, an idle check that closes the connection and
 * connects again. The owner's callbacks may close or release the client while its own frames are
 * on the stack, so closed_, released_ and in_callback_ tell those frames when to stop and who
 * deletes the object.
 */
#include "engine/transport/shim/tcp_client.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "engine/runtime/rte_platform.h"

namespace kelto {
namespace shim {
namespace libevent {

using transport::kLogError;
using transport::kLogInfo;
using transport::kLogWarning;

namespace {

int fd_of(bufferevent* bev) { return bev ? static_cast<int>(bufferevent_getfd(bev)) : -1; }

}  // namespace

tcp_client::tcp_client(std::shared_ptr<transport::LogInterface> log, event_engine& engine,
                       const commons::ip::sockaddr_t& remote, tcp_client_callbacks&& callbacks, bool check_timeout)
    : engine_(engine), callbacks_(std::move(callbacks)), check_timeout_(check_timeout), log_(std::move(log)) {
  info_.remote = remote;
  timer_ = engine_.create_timer([this](event_timer*) { on_timer(now_seconds()); }, kLivenessIntervalMs, true);
}

tcp_client::~tcp_client() { close(false); }

uint32_t tcp_client::now_seconds() { return static_cast<uint32_t>(rte_current_time() / 1000); }

void tcp_client::release(std::unique_ptr<tcp_client> owner) {
  tcp_client* client = owner.release();
  if (!client) return;
  // Frames further up the stack still use the members, so the object is only closed and marked
  // here; the deferred close keeps the read buffer for them.
  if (client->in_callback_) {
    client->close(true);
    client->released_ = true;
    return;
  }
  delete client;
}

bool tcp_client::connect() {
  const std::string masked = commons::ip::to_desensitize_string(info_.remote);
  if (info_.status != kIdle) {
    write_log(log_, kLogInfo, "ignore tcp_client connect @ status %u", info_.status);
    return true;
  }
  // The buffer outlives some closes, so it is allocated only when missing.
  if (!read_buffer_) read_buffer_.reset(new char[kReadChunk]());
  if (!stream_) {
    stream_ = std::make_unique<commons::stream_buffer>(
        [this](const char* data, size_t length) {
          // A close inside the callback ends the slicing: nothing more reaches the owner.
          if (closed_ || released_) return 0;
          return callbacks_.on_data ? callbacks_.on_data(this, data, length) : static_cast<int>(length);
        },
        kStreamCapacity);
  }
  // A close leaves closed_ and deferred_ as it set them, and either one would end on_read's loop
  // before the first byte, so both are cleared for the new connection.
  info_.status = kConnecting;
  info_.last_activity = now_seconds();
  closed_ = false;
  deferred_ = false;
  info_.handle = engine_.tcp_connect(info_.remote, this);
  if (!info_.handle) {
    write_log(log_, kLogError, "Failed to connect %s", masked.c_str());
    info_.status = kIdle;
    return false;
  }
  write_log(log_, kLogInfo, "connecting to %s handle %x, %u", masked.c_str(),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(info_.handle)),
            static_cast<unsigned>(fd_of(info_.handle)));
  return true;
}

void tcp_client::on_connect(bufferevent* bev, short events) {
  info_.last_activity = now_seconds();
  if (events & BEV_EVENT_CONNECTED) {
    // Messages go out as soon as they are written: a burst held back for the peer's delayed ack stalls ~40 ms.
    int no_delay = 1;
    setsockopt(fd_of(bev), IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof(no_delay));
    engine_.set_tcp_listener(bev, this);
    info_.status = kConnected;
    if (callbacks_.on_connect) callbacks_.on_connect(this, true);
    return;
  }
  if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
    // Copied first, because the calls that build the log line may change errno.
    const int error = errno;
    write_log(log_, kLogError, "connection error %d @ event 0x%x on socket %d @ %p @ %s", error,
              static_cast<unsigned>(events), fd_of(bev), static_cast<void*>(bev),
              commons::ip::to_desensitize_string(info_.remote).c_str());
    info_.handle = nullptr;
    // Idle is set before the callback, so the owner can call connect again from inside it; any
    // other status would make that call a no-op.
    info_.status = kIdle;
    if (callbacks_.on_connect) callbacks_.on_connect(this, false);
  }
}

void tcp_client::on_read(bufferevent* bev) {
  if (!read_buffer_) return;
  // A callback may close the connection during the loop. The extra reference keeps bev valid for
  // the enabled check and the loop's end.
  bufferevent_incref(bev);
  in_callback_ = true;
  evbuffer* input = bufferevent_get_input(bev);
  while (!closed_ && !deferred_ && !released_) {
    const size_t available = evbuffer_get_length(input);
    if (available == 0) break;
    // Reads are cut to the buffer's size: 10000 waiting bytes arrive as 4096, 4096 and 1808.
    const int read = evbuffer_remove(input, read_buffer_.get(), available < kReadChunk ? available : kReadChunk);
    if (read > 0) on_data(read_buffer_.get(), static_cast<size_t>(read));
    // If a callback switched reading off, the rest stays in the evbuffer instead of being pushed
    // at an owner that asked for a pause.
    if (!(bufferevent_get_enabled(bev) & EV_READ)) break;
  }
  in_callback_ = false;
  bufferevent_decref(bev);
  // Released by its owner inside the callback: this is the one place it ends.
  if (released_) delete this;
}

// Nothing to do when output drains: write_queue asks for the waiting bytes at the time it is
// called.
void tcp_client::on_write(bufferevent*) {}

void tcp_client::on_event(bufferevent* bev, short events) {
  const std::string masked = commons::ip::to_desensitize_string(info_.remote);
  if (events & BEV_EVENT_CONNECTED) {
    write_log(log_, kLogInfo, "socket %u %s connected", static_cast<unsigned>(fd_of(bev)), masked.c_str());
    return;
  }
  if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
    write_log(log_, kLogInfo, "socket %u %s error %x", static_cast<unsigned>(fd_of(bev)), masked.c_str(),
              static_cast<unsigned>(events));
    info_.handle = nullptr;
    info_.status = kIdle;
    if (callbacks_.on_error) callbacks_.on_error(this);
  }
}

void tcp_client::on_data(const char* data, size_t length) {
  // Only a piece of the read buffer is accepted. Every accepted chunk restarts the idle clock,
  // even if it completes no message.
  if (closed_ || !read_buffer_ || data < read_buffer_.get() || data + length > read_buffer_.get() + kReadChunk) return;
  info_.last_activity = now_seconds();
  if (callbacks_.on_data && stream_) stream_->receive(data, length);
}

int tcp_client::send_buffer(const char* data, uint32_t length) {
  if (info_.status != kConnected) {
    write_log(log_, kLogError, "cannot send buffer %u to %s, not connected", length,
              commons::ip::to_desensitize_string(info_.remote).c_str());
    return kNotConnected;
  }
  // An empty message and a refusal by the engine give the same code as a missing connection, so
  // the code alone does not prove the connection is down. Only accepted bytes enter the total.
  if (length == 0 || engine_.send_buffer(info_.handle, data, length) < 1) return kNotConnected;
  queued_total_ += length;
  return 0;
}

transport::WriteQueueCounts tcp_client::write_queue() const {
  // With 1000 bytes accepted and 300 waiting, the second count is 700. The comparison keeps the
  // unsigned subtraction from wrapping.
  const uint64_t waiting = event_engine::queued_bytes(info_.handle);
  return {queued_total_, waiting < queued_total_ ? queued_total_ - waiting : 0};
}

void tcp_client::close(bool deferred) {
  closed_ = true;
  deferred_ = deferred;
  timer_.reset();
  engine_.close(info_.handle);
  info_.handle = nullptr;
  info_.status = kIdle;
  // Inside a callback on_read may still be working in this buffer, so it is kept; a later connect
  // reuses it or the destructor frees it.
  if (!deferred && !in_callback_) read_buffer_.reset();
}

void tcp_client::on_timer(uint32_t now) {
  // This can be entered while a read callback is running. Only the outermost frame clears
  // in_callback_ and deletes; an inner delete would leave the outer one with a dead object.
  const bool outer = !in_callback_;
  in_callback_ = true;
  check_ping(now);
  if (!released_) check_connection(now);
  if (!outer) return;
  in_callback_ = false;
  if (released_) delete this;
}

void tcp_client::check_ping(uint32_t now) {
  // The gap is examined only when the timer runs, so it is a minimum: after a ping at 100, a check
  // at 103 sends none and one at 104 does. Writing last_ping after the callback is possible
  // because release defers the delete here.
  if (info_.status >= kConnected && now - info_.last_ping >= kPingIntervalSec) {
    if (callbacks_.on_ping) callbacks_.on_ping(this);
    info_.last_ping = now;
  }
}

void tcp_client::check_connection(uint32_t now) {
  const std::string masked = commons::ip::to_desensitize_string(info_.remote);
  if (closed_) {
    write_log(log_, kLogInfo, "TCP connection to %s stopped", masked.c_str());
    return;
  }
  // With a time-out of 10 and the last activity at 100, a check at 110 keeps the connection and
  // one at 111 replaces it. A connect that never completes is caught in the same way.
  if (!check_timeout_ || now - info_.last_activity <= timeout_) return;
  write_log(log_, kLogWarning, "TCP connection to %s timeout since %u now %u", masked.c_str(), info_.last_activity,
            now);
  if (info_.handle) {
    write_log(log_, kLogInfo, "close timeout connection %x %s",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(info_.handle)), masked.c_str());
    engine_.close(info_.handle);
    info_.handle = nullptr;
    info_.status = kIdle;
    if (callbacks_.on_connect) callbacks_.on_connect(this, false);
  }
  // Also reached without a handle, after an earlier failure, which makes this the retry. The
  // callback above may have closed or released the client, and then no new connection is wanted;
  // if it already called connect, this call returns at once.
  if (!closed_ && !released_) connect();
}

}  // namespace libevent
}  // namespace shim
}  // namespace kelto
