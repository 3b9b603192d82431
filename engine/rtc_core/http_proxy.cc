/*
 * Accepts clients of the HTTP proxy, reads each request head and starts the relay to the
 * destination it names. HandleRead creates a connection and Init arms its read event and time-out;
 * ReadRequest then gathers bytes until the head is complete, parses it, answers CONNECT and looks
 * up the chain. With a chain and a socket it goes on to ConnectZeb, otherwise to RelayFailed. The
 * head is gathered in the upstream relay buffer, so what remains there is already in place when
 * MainLoop starts pumping.
 */
#include "engine/rtc_core/http_proxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <sys/socket.h>

#include <cstring>

#include "engine/rtc_core/http_request_head.h"
#include "engine/rtc_core/zeb_config_internal.h"
#include "engine/rtc_core/zeb_proxy_log.h"

namespace kelto {
namespace zeb {

namespace {
constexpr char kConnectEstablished[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
}  // namespace

ZebHttpProxyConnection::ZebHttpProxyConnection(IZebService* core, ZebHttpProxyAcceptTask* task, int client_fd,
                                               const sockaddr_in& client_address, int local_port)
    : AbstractZebProxyConnection(core, client_fd, client_address, local_port), task_(task) {}

int ZebHttpProxyConnection::Init() {
  // Without EV_PERSIST the event fires once for each add, so ReadRequest adds it again whenever it
  // needs more bytes.
  client_read_event_ = core_->EventNew(client_fd_, EV_READ, &ZebHttpProxyConnection::OnReadable, this);
  core_->EventAdd(client_read_event_);
  head_timer_ = core_->TimerEventNew(&ZebHttpProxyConnection::OnHeadTimeout, task_->head_timeout_ms(), false, this);
  if (head_timer_ == nullptr) {
    // A client that never finished its head would hold its socket for good. A refusal is a reset.
    ZEB_LOGW("no timer for the request head: client fd=%d refused", client_fd_);
    Abort();
  }
  // Also 0 after a refusal, so the result does not tell whether the client was kept.
  return 0;
}

void ZebHttpProxyConnection::OnHeadTimeout(void* self) {
  // Holds the connection until the handler returns, so a close inside it cannot destroy the object
  // while it is still in use.
  std::shared_ptr<AbstractZebProxyConnection> keep = static_cast<ZebHttpProxyConnection*>(self)->shared_from_this();
  auto* connection = static_cast<ZebHttpProxyConnection*>(keep.get());
  connection->FreeHeadTimer();
  ZEB_LOGW("http(s) request head not complete in time: %u bytes", static_cast<unsigned>(connection->upstream_.pending));
  connection->Close();
}

void ZebHttpProxyConnection::FreeHeadTimer() {
  if (head_timer_ == nullptr) return;
  core_->TimerEventFree(head_timer_);
  // Null marks the timer as gone, which makes the later call from Close do nothing.
  head_timer_ = nullptr;
}

void ZebHttpProxyConnection::Close() {
  // The timer carries a raw pointer to this object, so it must not outlive the close.
  FreeHeadTimer();
  AbstractZebProxyConnection::Close();
}

void ZebHttpProxyConnection::OnReadable(int, short, void* self) {
  std::shared_ptr<AbstractZebProxyConnection> keep = static_cast<ZebHttpProxyConnection*>(self)->shared_from_this();
  static_cast<ZebHttpProxyConnection*>(keep.get())->ReadRequest();
}

void ZebHttpProxyConnection::ReadRequest() {
  ZEB_LOGW("a http(s) read request");
  // Appends behind the earlier reads. The event is added again only while the buffer has room, so
  // the length asked for is not 0 and a result of 0 means the client stopped sending.
  ssize_t n = recv(client_fd_, upstream_buffer_ + upstream_.pending, kRelayBufferSize - upstream_.pending, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      core_->EventAdd(client_read_event_);
      return;
    }
    ZEB_LOGE("recv data error, errno: %d", errno);
    Close();
    return;
  }
  if (n == 0) {
    ZEB_LOGW("incomplete http(s) request");
    Close();
    return;
  }
  client_asked_ = true;
  upstream_.pending += static_cast<size_t>(n);
  // Searches from the start of the buffer each time, so an end mark split over two reads is still
  // found.
  size_t head_end = FindRequestHeadEnd(upstream_buffer_, upstream_.pending);
  if (head_end == 0) {
    if (upstream_.pending < kRelayBufferSize) {
      core_->EventAdd(client_read_event_);
    } else {
      ZEB_LOGE("too long http header");
      Close();
    }
    return;
  }
  // The head phase is over; MainLoop sets up the client events of the relay itself.
  FreeEvent(client_read_event_);
  FreeHeadTimer();
  HttpProxyRequest request;
  if (!ParseProxyRequestLine(upstream_buffer_, head_end, request)) {
    Close();
    return;
  }
  // A destination written as one of our own listeners would have this proxy connect to itself, and again.
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(request.port);
  if (inet_pton(AF_INET, request.host.c_str(), &destination.sin_addr) == 1 &&
      AbstractZebProxyAcceptTask::IsOwnListener(destination)) {
    ZEB_LOGE("refuse a destination that is a local proxy: %s:%u", request.host.c_str(),
             static_cast<unsigned>(request.port));
    Close();
    return;
  }
  method_ = request.method;
  host_ = request.host;
  port_ = request.port;
  CreateConnectionInfo(host_, port_, "http");
  ZEB_LOGD("method: %s, server: %s, port: %u\n", method_.c_str(), host_.c_str(), static_cast<unsigned>(port_));
  if (request.connect) {
    connect_ = true;
    // MSG_NOSIGNAL turns a client that has gone into an error here instead of a SIGPIPE. The
    // answer goes out before the chain lookup, so a later failure can no longer be told as an HTTP
    // status.
    ssize_t written = send(client_fd_, kConnectEstablished, sizeof(kConnectEstablished) - 1, MSG_NOSIGNAL);
    if (written < 0) {
      ZEB_LOGE("write client response error, errno: %d", errno);
      Close();
      return;
    }
    if (static_cast<size_t>(written) != sizeof(kConnectEstablished) - 1) {
      ZEB_LOGE("write client incomplete, length: %d", static_cast<int>(written));
      Close();
      return;
    }
    // Bytes sent after the head (a TLS hello, say) are relayed first.
    upstream_.offset = head_end;
    // With 300 bytes read and a head of 120, the relay starts at offset 120 with 180 pending.
    // Other methods skip this block, so their head stays pending for the upstream.
    upstream_.pending -= head_end;
    strcpy(info_->proxy_type, "https");
  }
  ZebChainInfo chain;
  int found = GetChainIdFromRequest(chain);
  ZEB_LOGD("res: %d, chain id: %d, address: %s", found, chain.chain_id, chain.address);
  if (found != 0) {
    ZEB_LOGW("Will try to fallback of chain=%d", chain.chain_id);
    // chain_ is still unset here, so SupportFallback answers with the configured default.
    RelayFailed(Party::kRoad, ZEB_FAILED_REASON_NO_CHAIN);
    return;
  }
  // Set before the socket is created, so that a failure there already finds the chain's own
  // fallback flag.
  chain_ = std::make_unique<ZebChainInfo>(chain);
  zeb_socket_ = core_->CreateSocket(kZebSocketTcp);
  if (zeb_socket_ == nullptr) {
    ZEB_LOGW("will try to fallback by create zeb socket");
    RelayFailed(Party::kRoad, ZEB_FAILED_REASON_CREATE_SOCKET);
    return;
  }
  ConnectZeb(chain_->chain_id);
}

int ZebHttpProxyConnection::GetChainIdFromRequest(ZebChainInfo& out) {
  // The order matters: the memset would wipe the flag, and the lookup must come last to be able to
  // replace both.
  memset(&out, 0, sizeof(out));
  out.enable_fallback = true;
  return GetZEBConfigInternal().GetChainIdByKey(ZEBConfigInternal::MakeKey(host_.c_str(), port_).c_str(), out);
}

void ZebHttpProxyConnection::MainLoop() {
  CreateClientEvents();
  if (fallback_mode_) {
    MainLoopFallback();
    return;
  }
  RegisterZebRead();
  // Started by hand, because bytes already taken from the socket raise no new read event.
  UpstreamPump();
}

bool ZebHttpProxyConnection::SupportFallback() {
  return chain_ ? chain_->enable_fallback : GetZEBConfigInternal().fallback_default();
}

void ZebHttpProxyConnection::CloseInner() { task_->CloseConnection(shared_from_this()); }

int ZebHttpProxyAcceptTask::Init() {
  return StartListeningOnMajor(
      {"create http socket fd failed", "setsockopt for fd=%d", "bind for fd=%d", "getsockname for fd=%d"}, true);
}

void ZebHttpProxyAcceptTask::HandleRead(int fd) {
  ZEB_LOGW("receive a http proxy request: fd=%d", fd);
  sockaddr_in address{};
  int client = AcceptOne(address, true);
  if (client < 0) return;
  // ReadRequest counts on EAGAIN; a blocking socket could stall the loop.
  core_->MakeSocketNonblocking(client);
  auto connection = std::make_shared<ZebHttpProxyConnection>(core_, this, client, address, port_);
  // Comes before Init: the armed events hold only a raw pointer, and the local shared pointer ends
  // with this method.
  if (!Adopt(connection, client)) return;
  connection->Init();
}

void ZebHttpProxyAcceptTask::LogBadEvent(short what) { ZEB_LOGE("http function callback what=%d", what); }

}  // namespace zeb
}  // namespace kelto
