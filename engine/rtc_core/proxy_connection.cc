#include "engine/rtc_core/proxy_connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/rtc_core/callback_thread.h"
#include "engine/rtc_core/proxy_accept_task.h"
#include "engine/rtc_core/zeb_proxy_log.h"
#include "engine/rtc_core/zeb_text.h"
#include "engine/transport/network_transport.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"

namespace kelto {
namespace zeb {

namespace {

// ZEB results that ask for a retry after the next readiness notice: the client link joining or relinking, or the
// stream would block.
bool ZebWouldBlock(int result) {
  return result == -kZebStatusReconnecting || result == transport::kStreamWouldBlock || result == -kZebStatusJoining;
}

// Whether a connected socket is over (reset, or given up by its own time-out), or no longer tells.
bool SocketOver(int fd) {
  tcp_info state{};
  socklen_t length = sizeof(state);
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &state, &length) != 0 || state.tcpi_state == TCP_CLOSE;
}

// Hands a follow-up action back to the major worker.
void RunOnMajorWorker(std::function<void()> action) {
  if (!action) return;
  std::shared_ptr<base::BaseWorker> major = utils::major_worker();
  if (major) major->async_call(KL_FROM_HERE, std::move(action));
}

}  // namespace

AbstractZebProxyConnection::AbstractZebProxyConnection(IZebService* core, int client_fd,
                                                       const sockaddr_in& client_address, int local_port)
    : core_(core), client_address_(client_address), client_fd_(client_fd), local_port_(local_port) {}

AbstractZebProxyConnection::~AbstractZebProxyConnection() = default;

template <AbstractZebProxyConnection::Entry entry>
void AbstractZebProxyConnection::Trampoline(void* self) {
  std::shared_ptr<AbstractZebProxyConnection> keep = static_cast<AbstractZebProxyConnection*>(self)->shared_from_this();
  // A ZEB socket's notice may still come once the relay stopped.
  if (keep->halted_) return;
  (keep.get()->*entry)();
}

template <AbstractZebProxyConnection::Entry entry>
void AbstractZebProxyConnection::EventTrampoline(int, short, void* self) {
  Trampoline<entry>(self);
}

void AbstractZebProxyConnection::FreeEvent(void*& event) {
  if (event == nullptr) return;
  core_->EventFree(event);
  event = nullptr;
}

void AbstractZebProxyConnection::CreateConnectionInfo(const std::string& address, int port, const char* proxy_type) {
  info_ = std::make_shared<ZebProxyConnectionInfo>();
  memset(info_.get(), 0, sizeof(ZebProxyConnectionInfo));
  CopyToField(info_->address, address);
  CopyToField(info_->proxy_type, proxy_type);
  info_->dst_port = port;
  info_->local_port = local_port_;
}

void AbstractZebProxyConnection::ConnectZeb(int chain_id) {
  ZebSocketOptions options;
  int r = zeb_socket_->Connect(request_id_, static_cast<uint32_t>(chain_id), options);
  if (info_) CopyToField(info_->connection_id, request_id_);
  PostNotice(Notice::kConnected);
  if (r != kZebConnectStarted && r < 0) {
    int reason = ZEB_FAILED_REASON_CONNECT;
    if (r == kZebTooManyConnections) {
      ZEB_LOGW("ZEB too many connections. r=%d", r);
      reason = ZEB_FAILED_REASON_TOO_MANY_CONNECTIONS;
    } else if (r == kZebTooFrequent) {
      ZEB_LOGW("ZEB call too frequently. r=%d", r);
      reason = ZEB_FAILED_REASON_TOO_FREQUENT;
    } else {
      ZEB_LOGW("ZEB core connect error: r=%d", r);
    }
    ZEB_LOGE("ZEB connect failed, will try fallback, chain id=%d", chain_id);
    if (r == kZebTooManyConnections || r == kZebTooFrequent) {
      limit_reason_ = reason;
      JudgeLimitedClient();
      return;
    }
    RelayFailed(Party::kRoad, reason);
    return;
  }
  if (r == kZebConnectStarted) ZEB_LOGD("ZEB socket is connecting. r=%d", r);
  zeb_socket_->RegisterOnWriteCallback(&Trampoline<&AbstractZebProxyConnection::OnZebConnected>, this);
  connect_timer_ = core_->TimerEventNew(&Trampoline<&AbstractZebProxyConnection::OnConnectTimeout>,
                                        kConnectTimeoutMs, false, this);
  if (connect_timer_ == nullptr) {
    // Nothing would end a join that never completes.
    ZEB_LOGW("no connect timer, will try fallback");
    RelayFailed(Party::kRoad, ZEB_FAILED_REASON_CONNECT);
  }
}

void AbstractZebProxyConnection::JudgeLimitedClient() {
  FreeEvent(client_read_event_);
  if (connect_timer_ != nullptr) {
    core_->TimerEventFree(connect_timer_);
    connect_timer_ = nullptr;
  }
  bool asked = client_asked_;
  if (!asked) {
    // Asked, not read: what the client sent stays for whatever comes next.
    char first;
    const ssize_t n = recv(client_fd_, &first, 1, MSG_PEEK);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      ZEB_LOGW("client sent nothing and left, its connect met the core's limit: nothing to report");
      Abort();
      return;
    }
    asked = n > 0;
  }
  // With fallback the client is served directly whatever it does next.
  if (asked || SupportFallback()) {
    RelayFailed(Party::kRoad, limit_reason_);
    return;
  }
  connect_timer_ = core_->TimerEventNew(&Trampoline<&AbstractZebProxyConnection::OnLimitedClientSilent>,
                                        kConnectTimeoutMs, false, this);
  if (connect_timer_ == nullptr) {
    // Its silence could not be bounded: taken as silence now.
    ZEB_LOGW("no timer to wait for the client's word: taken as silent");
    RelayFailed(Party::kRoad, limit_reason_);
    return;
  }
  client_read_event_ = core_->EventNew(client_fd_, EV_READ,
                                       &EventTrampoline<&AbstractZebProxyConnection::JudgeLimitedClient>, this);
  core_->EventAdd(client_read_event_);
}

void AbstractZebProxyConnection::OnLimitedClientSilent() {
  core_->TimerEventFree(connect_timer_);
  connect_timer_ = nullptr;
  FreeEvent(client_read_event_);
  ZEB_LOGW("client silent since the core's limit refused its connect");
  RelayFailed(Party::kRoad, limit_reason_);
}

void AbstractZebProxyConnection::OnZebConnected() {
  if (connect_timer_ != nullptr) {
    core_->TimerEventFree(connect_timer_);
    connect_timer_ = nullptr;
  }
  MainLoop();
}

void AbstractZebProxyConnection::OnDirectConnected() {
  if (connect_timer_ != nullptr) {
    core_->TimerEventFree(connect_timer_);
    connect_timer_ = nullptr;
  }
  FreeEvent(server_write_event_);
  // Writable also when the connect failed (refused after EINPROGRESS). A peek tells which without taking what the
  // destination sent, and leaves a reset that came after its bytes for the pump to meet after them.
  char first;
  if (recv(server_fd_, &first, 1, MSG_PEEK) < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    if (errno == ECONNRESET || errno == EPIPE) {
      // It was up, then reset with nothing sent: the destination's own end.
      RelayFailed(Party::kDestination);
      return;
    }
    ZEB_LOGW("connect failed. fallback_server_sock_=%d", server_fd_);
    RelayFailed(Party::kRoad, ZEB_FAILED_REASON_DNS_QUERY);
    return;
  }
  MainLoop();
}

void AbstractZebProxyConnection::OnConnectTimeout() {
  core_->TimerEventFree(connect_timer_);
  connect_timer_ = nullptr;
  ZEB_LOGW("connect timeout, will try fallback");
  RelayFailed(Party::kRoad, ZEB_FAILED_REASON_CONNECT_TIMEOUT);
}

void AbstractZebProxyConnection::CreateClientEvents() {
  client_write_event_ = core_->EventNew(client_fd_, EV_WRITE,
                                        &EventTrampoline<&AbstractZebProxyConnection::DownstreamPump>, this);
  // Persistent: a relay that keeps flowing is not taken off and put back on the loop for every read.
  client_read_event_ = core_->EventNew(client_fd_, EV_READ | EV_PERSIST,
                                       &EventTrampoline<&AbstractZebProxyConnection::UpstreamPump>, this);
}

void AbstractZebProxyConnection::PauseClientRead() {
  if (client_read_event_ != nullptr) core_->EventDel(client_read_event_);
  if (client_fd_ < 0) return;
  reads_off_ = true;
  if (!probes_tried_) {
    probes_tried_ = true;
    probed_ = ProbeClient();
  }
  if (client_watch_event_ == nullptr) WatchClient();
  if (client_watch_event_ != nullptr && core_->EventAdd(client_watch_event_) != 0) {
    WarnUnwatched(0);
    StopWatchingClient();
  }
  UpdateClientTick();
}

void AbstractZebProxyConnection::WarnUnwatched(int error) {
  // A relay pauses again and again: once is enough to tell.
  if (unwatched_told_) return;
  unwatched_told_ = true;
  ZEB_LOGW("client fd=%d cannot be watched, errno=%d: polled once a tick", client_fd_, error);
}

void AbstractZebProxyConnection::WatchClient() {
  // Edge-triggered, so the unread bytes do not wake it again and again; on a descriptor of its own, as one
  // descriptor's events must all be edge- or all level-triggered.
  client_watch_fd_ = fcntl(client_fd_, F_DUPFD_CLOEXEC, 0);
  if (client_watch_fd_ < 0) {
    WarnUnwatched(errno);
    return;
  }
  client_watch_event_ = core_->EventNew(client_watch_fd_, EV_READ | EV_ET | EV_PERSIST,
                                        &EventTrampoline<&AbstractZebProxyConnection::OnClientWake>, this);
  if (client_watch_event_ == nullptr) {
    WarnUnwatched(0);
    StopWatchingClient();
  }
}

bool AbstractZebProxyConnection::ProbeClient() {
  // The probes' failure or the host's reset reaches the watch as an error. Without them the watch would wait for an
  // end that cannot come while the bytes before it are not read.
  const int on = 1;
  if (setsockopt(client_fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
      setsockopt(client_fd_, IPPROTO_TCP, TCP_KEEPIDLE, &kClientProbeIdleS, sizeof(kClientProbeIdleS)) != 0 ||
      setsockopt(client_fd_, IPPROTO_TCP, TCP_KEEPINTVL, &kClientProbeIntervalS, sizeof(kClientProbeIntervalS)) != 0 ||
      setsockopt(client_fd_, IPPROTO_TCP, TCP_KEEPCNT, &kClientProbeCount, sizeof(kClientProbeCount)) != 0) {
    ZEB_LOGW("client fd=%d cannot be probed, errno=%d: bounded from its pauses", client_fd_, errno);
    return false;
  }
  return true;
}

void AbstractZebProxyConnection::ArmClientRead() {
  reads_off_ = false;
  if (client_watch_event_ != nullptr) core_->EventDel(client_watch_event_);
  core_->EventAdd(client_read_event_);
  if (client_tick_ != nullptr) UpdateClientTick();
}

void AbstractZebProxyConnection::StopWatchingClient() {
  FreeEvent(client_watch_event_);
  if (client_watch_fd_ >= 0) {
    close(client_watch_fd_);
    client_watch_fd_ = -1;
  }
}

void AbstractZebProxyConnection::OnClientWake() {
  if (client_fd_ < 0) return;
  // Asked, not read: what the client sent stays in place, and a plain end of its upload is no failure, but the
  // connection can no longer wait without bound.
  pollfd client{client_fd_, POLLIN | POLLRDHUP, 0};
  if (poll(&client, 1, 0) != 1) return;
  if ((client.revents & POLLERR) != 0) {
    ZEB_LOGW("client reset while its reads were off");
    RelayFailed(Party::kClient);
    return;
  }
  if ((client.revents & POLLRDHUP) != 0) StartEndBound();
}

void AbstractZebProxyConnection::StartEndBound() {
  if (client_ended_) return;
  client_ended_ = true;
  if (EndBoundRuns()) ZEB_LOGW("client ended its upload: bounded from here while nothing moves either way");
  UpdateClientTick();
}

bool AbstractZebProxyConnection::EndBoundRuns() const {
  // Direct, the destination's kernel holds the client back as it would any other.
  if (fallback_mode_ || zeb_socket_ == nullptr || upload_delivered_) return false;
  return client_ended_ || (reads_off_ && client_fd_ >= 0 && !probed_);
}

bool AbstractZebProxyConnection::ClientPolled() const {
  return reads_off_ && client_fd_ >= 0 && client_watch_event_ == nullptr;
}

void AbstractZebProxyConnection::UpdateClientTick() {
  const bool bound = EndBoundRuns();
  if (bound && !bound_.running()) {
    bound_.Start(LookNow());
  } else if (!bound) {
    bound_.Stop();
  }
  if (!bound && !ClientPolled()) {
    StopClientTick();
    return;
  }
  if (client_tick_ != nullptr) return;
  client_tick_ = core_->TimerEventNew(&Trampoline<&AbstractZebProxyConnection::OnClientTick>, kEndBoundTickMs, true,
                                      this);
  if (client_tick_ == nullptr) FailWithoutTick();
}

void AbstractZebProxyConnection::FailWithoutTick() {
  // The caller may go on with the relay: it fails from the loop, unless a tick came or was no longer needed.
  ZEB_LOGW("no tick for the relay's bound or its look at the client: will close");
  std::weak_ptr<AbstractZebProxyConnection> weak = shared_from_this();
  RunOnMajorWorker([weak] {
    std::shared_ptr<AbstractZebProxyConnection> self = weak.lock();
    if (!self || self->halted_ || self->client_tick_ != nullptr) return;
    if (!self->EndBoundRuns() && !self->ClientPolled()) return;
    self->RelayFailed(Party::kRoad, ZEB_FAILED_REASON_SEND, ZEB_FAILED_REASON_SEND_AFTER_DATA);
  });
}

void AbstractZebProxyConnection::StopClientTick() {
  bound_.Stop();
  if (client_tick_ == nullptr) return;
  core_->TimerEventFree(client_tick_);
  client_tick_ = nullptr;
}

int64_t AbstractZebProxyConnection::AcknowledgedUpload() {
  const int64_t unacknowledged = zeb_socket_ != nullptr ? zeb_socket_->UnacknowledgedBytes() : -1;
  if (unacknowledged < 0 || static_cast<uint64_t>(unacknowledged) > handed_) return -1;
  return static_cast<int64_t>(handed_ - static_cast<uint64_t>(unacknowledged));
}

uint64_t AbstractZebProxyConnection::DeliveredDownload() {
  // What the client's side acknowledged, not what was written: a client that stops reading leaves the rest in this
  // socket's queue.
  const int fd = client_fd_ >= 0 ? client_fd_ : tail_fd_;
  int queued = 0;
  if (fd >= 0 && ioctl(fd, SIOCOUTQ, &queued) == 0 && queued >= 0) {
    uint64_t unacknowledged = static_cast<uint64_t>(queued);
    // Once the download ended, its end takes a place in the queue too.
    if (downstream_ended_ && unacknowledged > 0) --unacknowledged;
    if (unacknowledged <= written_down_) delivered_down_ = written_down_ - unacknowledged;
  }
  return delivered_down_;
}

bool AbstractZebProxyConnection::DownloadWaitsForClient() {
  // The socket stands while the client's host answers: the kernel gives a host that stops answering up under its own
  // limits, as a direct connection's. No shorter time-out is set: the kernel would end a window closed that long
  // however its host answers, which is a slow reader's.
  const int fd = client_fd_ >= 0 ? client_fd_ : tail_fd_;
  int queued = 0;
  return fd >= 0 && ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 && !SocketOver(fd);
}

void AbstractZebProxyConnection::CloseTakenTail() {
  // Taken whole, or the client's host gave it up: nothing of it waits for the client any more.
  if (tail_fd_ < 0 || (delivered_down_ < written_down_ && !SocketOver(tail_fd_))) return;
  close(tail_fd_);
  tail_fd_ = -1;
}

AbstractZebProxyConnection::Look AbstractZebProxyConnection::LookNow() {
  Look look;
  look.acknowledged = AcknowledgedUpload();
  look.delivered = DeliveredDownload();
  return look;
}

void AbstractZebProxyConnection::EndBound::Start(const Look& look) {
  running_ = true;
  last_ = look;
  idle_ticks_ = 0;
}

bool AbstractZebProxyConnection::EndBound::Tick(const Look& look, bool held) {
  bool moved = false;
  if (look.acknowledged >= 0 && look.acknowledged != last_.acknowledged) {
    last_.acknowledged = look.acknowledged;
    moved = true;
  }
  if (look.delivered != last_.delivered) {
    last_.delivered = look.delivered;
    moved = true;
  }
  if (moved || held) {
    idle_ticks_ = 0;
    return false;
  }
  return ++idle_ticks_ * kEndBoundTickMs >= kEndBoundMs;
}

void AbstractZebProxyConnection::OnClientTick() {
  const bool was_running = bound_.running();
  // A client whose socket is not watched is looked at here instead.
  if (ClientPolled()) {
    OnClientWake();
    if (halted_) return;
  }
  UpdateClientTick();
  // A bound that starts now counts from the next tick.
  if (!bound_.running() || !was_running) return;
  const Look look = LookNow();
  CloseTakenTail();
  if (!bound_.Tick(look, DownloadWaitsForClient())) return;
  StopClientTick();
  ZEB_LOGW("will close, because the connection moved nothing either way for %d ms after the client's end",
           static_cast<int>(kEndBoundMs));
  RelayFailed(Party::kRoad, ZEB_FAILED_REASON_SEND, ZEB_FAILED_REASON_SEND_AFTER_DATA);
}

void AbstractZebProxyConnection::PauseServerRead() {
  if (server_read_event_ != nullptr) core_->EventDel(server_read_event_);
}

void AbstractZebProxyConnection::MainLoopFallback() {
  server_write_event_ = core_->EventNew(server_fd_, EV_WRITE,
                                        &EventTrampoline<&AbstractZebProxyConnection::UpstreamPump>, this);
  server_read_event_ = core_->EventNew(server_fd_, EV_READ | EV_PERSIST,
                                       &EventTrampoline<&AbstractZebProxyConnection::DownstreamPump>, this);
  core_->EventAdd(server_read_event_);
  UpstreamPump();
}

void AbstractZebProxyConnection::RegisterZebRead() {
  zeb_socket_->RegisterOnReadCallback(&Trampoline<&AbstractZebProxyConnection::DownstreamPump>, this);
}

void AbstractZebProxyConnection::UpstreamPump() {
  // One buffer a wakeup: once it is passed on, the armed event brings the pump back, at once when the client has
  // more (the thread serves every relay, and one that never runs dry must not keep it) and when more comes after a
  // read that took all the socket held (the read that would only say "would block" is not made).
  bool read_once = false;
  for (;;) {
    if (upstream_.pending == 0) {
      upstream_.offset = 0;
      if (read_once) {
        ArmClientRead();
        return;
      }
      ssize_t n = recv(client_fd_, upstream_buffer_, kRelayBufferSize, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          ArmClientRead();
        } else {
          RelayFailed(Party::kClient);
        }
        return;
      }
      if (n == 0) {
        // Its end is handed on now; the connection is bounded from here until the edge has the whole upload.
        upstream_ended_ = true;
        PauseClientRead();
        StartEndBound();
        if (fallback_mode_) shutdown(server_fd_, SHUT_WR);
        if (downstream_ended_) {
          Finish();
        } else if (!fallback_mode_) {
          AwaitUploadEnd();
        }
        return;
      }
      client_asked_ = true;
      upstream_.pending = static_cast<size_t>(n);
      read_once = true;
    }
    const char* data = upstream_buffer_ + upstream_.offset;
    if (fallback_mode_) {
      ssize_t sent = send(server_fd_, data, upstream_.pending, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          PauseClientRead();
          core_->EventAdd(server_write_event_);
        } else {
          RelayFailed(Party::kDestination);
        }
        return;
      }
      upstream_.offset += static_cast<size_t>(sent);
      upstream_.pending -= static_cast<size_t>(sent);
      continue;
    }
    int sent = zeb_socket_->SendBuffer(data, static_cast<uint32_t>(upstream_.pending));
    if (sent < 0) {
      if (ZebWouldBlock(sent)) {
        PauseClientRead();
        zeb_socket_->RegisterOnWriteCallback(&Trampoline<&AbstractZebProxyConnection::UpstreamPump>, this);
      } else {
        if (data_seen_) {
          ZEB_LOGW("will close, because send failed, result= %d", sent);
        } else {
          ZEB_LOGW("will try to fallback by send failed result=%d", sent);
        }
        RelayFailed(Party::kRoad, ZEB_FAILED_REASON_SEND, ZEB_FAILED_REASON_SEND_AFTER_DATA);
      }
      return;
    }
    if (sent == 0) {
      PauseClientRead();
      zeb_socket_->RegisterOnWriteCallback(&Trampoline<&AbstractZebProxyConnection::UpstreamPump>, this);
      return;
    }
    data_seen_ = true;
    uploaded_ = true;
    handed_ += static_cast<uint64_t>(sent);
    if (!success_reported_) {
      success_reported_ = true;
      PostNotice(Notice::kAccelerationSuccess);
    }
    upstream_.offset += static_cast<size_t>(sent);
    upstream_.pending -= static_cast<size_t>(sent);
  }
}

void AbstractZebProxyConnection::DownstreamPump() {
  // A client let go while its upload's end is awaited takes nothing more.
  if (client_fd_ < 0) return;
  // As upstream, one full buffer a wakeup: after it the client's writable event (the destination's readable one when
  // direct) brings the pump back. After a short read from a direct destination the armed event tells when more
  // comes; the edge link's read is made again, as its "would block" is what arms its notice.
  bool drained = false;
  bool full_read = false;
  for (;;) {
    if (downstream_.pending == 0) {
      downstream_.offset = 0;
      if (full_read) {
        core_->EventAdd(fallback_mode_ ? server_read_event_ : client_write_event_);
        return;
      }
      if (fallback_mode_) {
        if (drained) {
          core_->EventAdd(server_read_event_);
          return;
        }
        ssize_t n = recv(server_fd_, downstream_buffer_, kRelayBufferSize, 0);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            core_->EventAdd(server_read_event_);
          } else {
            ZEB_LOGE("fallback: will close, because result= %d", static_cast<int>(n));
            RelayFailed(Party::kDestination);
          }
          return;
        }
        if (n == 0) {
          PauseServerRead();
          EndDownstream();
          return;
        }
        downstream_.pending = static_cast<size_t>(n);
        drained = downstream_.pending < kRelayBufferSize;
        full_read = !drained;
      } else {
        if (zeb_socket_ == nullptr) return;
        int n = zeb_socket_->ReadBuffer(downstream_buffer_, static_cast<uint32_t>(kRelayBufferSize));
        if (n < 1) {
          if (ZebWouldBlock(n)) {
            RegisterZebRead();
          } else if (n == transport::kStreamEnded) {
            // The destination's normal end, after every byte it sent, also when it sent none.
            EndDownstream();
          } else {
            if (data_seen_ || n == transport::kStreamReset) {
              ZEB_LOGW("will close, because read failed, result= %d", n);
            } else {
              ZEB_LOGW("will try fallback by read data failed");
            }
            RelayFailed(ReadFailureParty(n), ZEB_FAILED_REASON_READ, ZEB_FAILED_REASON_READ_AFTER_DATA);
          }
          return;
        }
        data_seen_ = true;
        downstream_.pending = static_cast<size_t>(n);
        full_read = downstream_.pending == kRelayBufferSize;
      }
    }
    ssize_t written = send(client_fd_, downstream_buffer_ + downstream_.offset, downstream_.pending, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ZEB_LOGD("client send result= %d", static_cast<int>(written));
        PauseServerRead();
        core_->EventAdd(client_write_event_);
      } else {
        ZEB_LOGW("will close, because result= %d", static_cast<int>(written));
        RelayFailed(Party::kClient);
      }
      return;
    }
    written_down_ += static_cast<uint64_t>(written);
    downstream_.offset += static_cast<size_t>(written);
    downstream_.pending -= static_cast<size_t>(written);
  }
}

void AbstractZebProxyConnection::EndDownstream() {
  shutdown(client_fd_, SHUT_WR);
  downstream_ended_ = true;
  if (upstream_ended_) Finish();
}

void AbstractZebProxyConnection::Finish() {
  // A direct destination's kernel still sends what it was given after the close.
  if (fallback_mode_ || zeb_socket_ == nullptr) {
    Close();
    return;
  }
  ReleaseClient();
  AwaitUploadEnd();
}

void AbstractZebProxyConnection::ReleaseClient() {
  FreeEvent(client_write_event_);
  FreeEvent(client_read_event_);
  StopWatchingClient();
  DeliveredDownload();
  if (client_fd_ >= 0) {
    // A client still reading the end of its download is still moving: the bound goes on seeing it take that end.
    if (downstream_ended_ && delivered_down_ < written_down_) {
      tail_fd_ = client_fd_;
    } else {
      close(client_fd_);
    }
  }
  client_fd_ = -1;
  UpdateClientTick();
}

void AbstractZebProxyConnection::AwaitUploadEnd() {
  if (zeb_socket_ == nullptr) return;
  const int r = zeb_socket_->CloseWrite();
  if (ZebWouldBlock(r)) {
    // The connection's bound ends a wait in which nothing moves; a write notice tells how it went otherwise.
    zeb_socket_->RegisterOnWriteCallback(&Trampoline<&AbstractZebProxyConnection::AwaitUploadEnd>, this);
    return;
  }
  if (r == 0) {
    // The edge acknowledged every byte the client sent, and the end; or every byte after the edge's own end came,
    // and then the upload sent nothing after that end (its own end is not waited for) or the link died.
    upload_delivered_ = true;
    if (client_fd_ < 0) {
      Close();
      return;
    }
    UpdateClientTick();
    return;
  }
  if (data_seen_) {
    ZEB_LOGW("will close, because the upload was not delivered, result= %d", r);
  } else {
    ZEB_LOGW("will try to fallback by send failed result=%d", r);
  }
  RelayFailed(Party::kRoad, ZEB_FAILED_REASON_SEND, ZEB_FAILED_REASON_SEND_AFTER_DATA);
}

AbstractZebProxyConnection::Party AbstractZebProxyConnection::ReadFailureParty(int result) {
  // The edge passes on the destination's reset as a reset of the stream over a live link; every other failed read
  // (the link, its tunnel, the connection's record gone with them) is the road's.
  return result == transport::kStreamReset ? Party::kDestination : Party::kRoad;
}

void AbstractZebProxyConnection::RelayFailed(Party party, int road_reason, int after_data_reason) {
  switch (party) {
    case Party::kClient:
      ClientFailed();
      return;
    case Party::kDestination:
      if (fallback_mode_) {
        // A direct destination's reset or error: the client gets a reset, and the fallback's notice stays the word.
        Abort();
      } else {
        // The edge had reached it: going direct would reach the same destination, and the road is sound.
        FailRelay(ZEB_FAILED_REASON_READ_AFTER_DATA);
      }
      return;
    case Party::kRoad:
      if (fallback_mode_) {
        // Going direct is the road now: its failure is the fallback's.
        PostFailure(Failure::kFallback, road_reason, true);
      } else if (data_seen_) {
        FailRelay(after_data_reason);
      } else {
        TryToFallback(road_reason);
      }
      return;
  }
}

void AbstractZebProxyConnection::ClientFailed() {
  if (!fallback_mode_ && zeb_socket_ != nullptr && upstream_ended_) {
    if (upload_delivered_) {
      Abort();
      return;
    }
    // The upload had ended whole here: its bytes and end are the edge's to take, whatever became of the client.
    ReleaseClient();
    AwaitUploadEnd();
    return;
  }
  if (!fallback_mode_ && uploaded_ && UploadUnacknowledged()) {
    ZEB_LOGW("client reset while its upload was not delivered");
    FailRelay(ZEB_FAILED_REASON_SEND_AFTER_DATA);
    return;
  }
  Abort();
}

bool AbstractZebProxyConnection::UploadUnacknowledged() {
  if (upload_delivered_) return false;
  if (upstream_.pending > 0 || zeb_socket_ == nullptr) return true;
  // The edge link's transport knows: a byte it holds unacknowledged, or one it cannot vouch for, was not delivered.
  return zeb_socket_->UnacknowledgedBytes() != 0;
}

bool AbstractZebProxyConnection::ClientStillThere() {
  if (upstream_.pending > 0) return true;
  // Its end of stream is no leave: a half-closed client still reads. Only a socket that is over (reset) says it went.
  if (client_fd_ >= 0 && !SocketOver(client_fd_)) return true;
  ZEB_LOGW("client left before sending anything, no direct connection and nothing to report");
  Abort();
  return false;
}

void AbstractZebProxyConnection::TryToFallback(int reason) {
  // The relay is the client's, and it left: a failure of the road after that fails nobody.
  if (!ClientStillThere()) return;
  if (!SupportFallback()) {
    ZEB_PROXY_LOG(NoFallbackLogLevel(), "Not support fallback reason=%d", reason);
    PostFailure(Failure::kConnectionFailed, reason, true);
    return;
  }
  fallback_mode_ = true;
  PostFailure(Failure::kFallback, reason, false);
  StopWatchingClient();
  StopClientTick();
  reads_off_ = false;
  if (zeb_socket_ != nullptr) {
    zeb_socket_->Close();
    zeb_socket_ = nullptr;
  }
  if (connect_timer_ != nullptr) {
    core_->TimerEventFree(connect_timer_);
    connect_timer_ = nullptr;
  }
  FreeEvent(client_write_event_);
  FreeEvent(client_read_event_);
  server_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (server_fd_ < 0) {
    ZEB_LOGE("%s", FallbackSocketFailureText());
    RelayFailed(Party::kRoad, ZEB_FAILED_REASON_DNS_QUERY);
    return;
  }
  core_->MakeSocketNonblocking(server_fd_);
  int on = 1;
  setsockopt(server_fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  auto* self = new std::weak_ptr<AbstractZebProxyConnection>(shared_from_this());
  core_->QueryDns(GetResolveHost().c_str(), &AbstractZebProxyConnection::DnsTrampoline, self);
}

void AbstractZebProxyConnection::DnsTrampoline(int err, int count, const char** addresses, void* user) {
  std::unique_ptr<std::weak_ptr<AbstractZebProxyConnection>> weak(
      static_cast<std::weak_ptr<AbstractZebProxyConnection>*>(user));
  if (std::shared_ptr<AbstractZebProxyConnection> self = weak->lock()) self->OnFallbackResolved(err, count, addresses);
}

void AbstractZebProxyConnection::OnFallbackResolved(int err, int count, const char** addresses) {
  ZEB_LOGI("err=%d size=%d ips=%s", err, count, count >= 1 && addresses[0] != nullptr ? addresses[0] : "");
  if (server_fd_ < 0) return;
  if (err == 0 && count >= 1 && addresses[0] != nullptr) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(GetResolveDnsPort()));
    if (inet_pton(AF_INET, addresses[0], &server.sin_addr) != 1) {
      ZEB_LOGW("connect failed. fallback_server_sock_=%d", server_fd_);
    } else if (AbstractZebProxyAcceptTask::IsOwnListener(server)) {
      ZEB_LOGE("refuse a destination that is a local proxy: %s:%d", addresses[0], GetResolveDnsPort());
    } else if (ClientStillThere()) {
      int r = connect(server_fd_, reinterpret_cast<sockaddr*>(&server), sizeof(server));
      if (r == 0) {
        MainLoop();
        return;
      }
      if (errno == EINPROGRESS) {
        server_write_event_ = core_->EventNew(server_fd_, EV_WRITE,
                                              &EventTrampoline<&AbstractZebProxyConnection::OnDirectConnected>, this);
        core_->EventAdd(server_write_event_);
        return;
      }
      ZEB_LOGW("connect failed. fallback_server_sock_=%d", server_fd_);
    } else {
      return;
    }
  }
  RelayFailed(Party::kRoad, ZEB_FAILED_REASON_DNS_QUERY);
}

void AbstractZebProxyConnection::FailRelay(int reason) {
  PostFailure(Failure::kConnectionFailed, reason, false);
  Abort();
}

void AbstractZebProxyConnection::Abort() {
  const linger reset{1, 0};
  if (client_fd_ >= 0) setsockopt(client_fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  if (tail_fd_ >= 0) setsockopt(tail_fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  if (server_fd_ >= 0) setsockopt(server_fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  Close();
}

void AbstractZebProxyConnection::Halt() {
  halted_ = true;
  if (connect_timer_ != nullptr) {
    core_->TimerEventFree(connect_timer_);
    connect_timer_ = nullptr;
  }
  FreeEvent(client_write_event_);
  FreeEvent(client_read_event_);
  FreeEvent(server_write_event_);
  FreeEvent(server_read_event_);
  StopWatchingClient();
  StopClientTick();
}

void AbstractZebProxyConnection::Close() {
  std::shared_ptr<AbstractZebProxyConnection> keep = shared_from_this();
  Halt();
  if (client_fd_ >= 0) {
    close(client_fd_);
    client_fd_ = -1;
  }
  if (tail_fd_ >= 0) {
    close(tail_fd_);
    tail_fd_ = -1;
  }
  if (server_fd_ >= 0) {
    close(server_fd_);
    server_fd_ = -1;
  }
  if (zeb_socket_ != nullptr) {
    zeb_socket_->Close();
    zeb_socket_ = nullptr;
  }
  CloseInner();
}

std::function<void()> AbstractZebProxyConnection::AbortLater() {
  std::weak_ptr<AbstractZebProxyConnection> weak = shared_from_this();
  return [weak] {
    if (std::shared_ptr<AbstractZebProxyConnection> self = weak.lock()) self->Abort();
  };
}

void AbstractZebProxyConnection::PostNotice(Notice notice) {
  if (GetKeltoZebProxyServiceObserver() == nullptr || !info_) return;
  std::shared_ptr<ZebProxyConnectionInfo> info = info_;
  GetCallbackThread().PostTask([info, notice] {
    const char* name = notice == Notice::kConnected ? "handleOnConnected" : "handleOnAccelerationSuccess";
    IKeltoZebProxyServiceObserver* observer = GetKeltoZebProxyServiceObserver();
    if (observer == nullptr) {
      ZEB_LOGW("%s> null object of observer", name);
      return;
    }
    if (notice == Notice::kConnected) {
      observer->onConnected(*info);
      ZEB_LOGD("%s> connected: connection_id=%s", name, info->connection_id);
    } else {
      observer->onAccelerationSuccess(*info);
      ZEB_LOGD("%s> success: connection_id=%s", name, info->connection_id);
    }
  });
}

void AbstractZebProxyConnection::PostFailure(Failure failure, int reason, bool abort_after) {
  std::function<void()> follow_up;
  if (abort_after) {
    // Until the observer heard it, nothing of the relay runs: it would only fail again.
    Halt();
    follow_up = AbortLater();
  }
  if (GetKeltoZebProxyServiceObserver() == nullptr || !info_) {
    ZEB_LOGW("No observer instance or connect info not init");
    if (abort_after) Abort();
    return;
  }
  std::shared_ptr<ZebProxyConnectionInfo> info = info_;
  int posted = GetCallbackThread().PostTask([info, failure, reason, follow_up] {
    const char* name =
        failure == Failure::kFallback ? "handleOnDisconnectedAndFallback" : "handleOnConnectionFailed";
    IKeltoZebProxyServiceObserver* observer = GetKeltoZebProxyServiceObserver();
    if (observer == nullptr) {
      ZEB_LOGW("%s> No observer instance or connect info not init", name);
    } else {
      auto code = static_cast<ZEB_FAILED_REASON_CODE>(reason);
      if (failure == Failure::kFallback) {
        observer->onDisconnectedAndFallback(*info, code);
      } else {
        observer->onConnectionFailed(*info, code);
      }
      ZEB_LOGD("%s> Failed reason: %d", name, reason);
    }
    RunOnMajorWorker(follow_up);
  });
  if (posted != 0 && abort_after) Abort();
}

}  // namespace zeb
}  // namespace kelto
