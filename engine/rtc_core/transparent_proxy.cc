/*
 * Relays each client accepted on a local port to one fixed destination over a ZEB socket on a
 * given chain. The accept task keeps the chain, address and port, and hands them to a connection
 * per client, which opens its ZEB socket at once without reading a target from the client first.
 */
#include "engine/rtc_core/transparent_proxy.h"

#include "engine/rtc_core/zeb_proxy_log.h"

namespace kelto {
namespace zeb {

ZebTcpTransparentProxyConnection::ZebTcpTransparentProxyConnection(IZebService* core,
                                                                   ZebTcpTransparentProxyAcceptTask* task,
                                                                   int client_fd, const sockaddr_in& client_address,
                                                                   int local_port)
    : AbstractZebProxyConnection(core, client_fd, client_address, local_port), task_(task) {}

void ZebTcpTransparentProxyConnection::Init(int chain_id, const std::string& address, int port, bool fallback) {
  fallback_mode_ = false;
  // SupportFallback and the resolve getters answer from these fields, so they are set before the
  // first step that can fail.
  address_ = address;
  port_ = static_cast<uint16_t>(port);
  fallback_ = fallback;
  zeb_socket_ = core_->CreateSocket(kZebSocketTcp);
  if (zeb_socket_ == nullptr) {
    ZEB_LOGE("create zeb socket failed");
    RelayFailed(Party::kRoad, ZEB_FAILED_REASON_CREATE_SOCKET);
    return;
  }
  CreateConnectionInfo(address_, port_, "transport");
  ConnectZeb(chain_id);
}

void ZebTcpTransparentProxyConnection::MainLoop() {
  CreateClientEvents();
  // Both modes need the client events; in fallback mode MainLoopFallback takes over, and no read
  // is registered on the ZEB side here.
  if (fallback_mode_) {
    MainLoopFallback();
    return;
  }
  ArmClientRead();
  RegisterZebRead();
}

bool ZebTcpTransparentProxyConnection::SupportFallback() { return fallback_ && !address_.empty() && port_ != 0; }

void ZebTcpTransparentProxyConnection::CloseInner() { task_->CloseConnection(shared_from_this()); }

int ZebTcpTransparentProxyAcceptTask::Init(int chain_id, const std::string& address, int port, bool fallback) {
  // Stored before listening starts, because HandleRead passes these values to the connections it
  // accepts.
  chain_id_ = chain_id;
  address_ = address;
  dst_port_ = static_cast<uint16_t>(port);
  fallback_ = fallback;
  return StartListeningOnMajor({"create socket failed", "set socket option in fd=%d failed", "bind to fd=%d failed",
                                "get socket name in fd=%d failed"},
                               false);
}

void ZebTcpTransparentProxyAcceptTask::HandleRead(int fd) {
  ZEB_LOGW("receive a transparent proxy request: fd=%d", fd);
  sockaddr_in address{};
  int client = AcceptOne(address, false);
  if (client < 0) return;
  core_->MakeSocketNonblocking(client);
  auto connection = std::make_shared<ZebTcpTransparentProxyConnection>(core_, this, client, address, port_);
  // Init comes after Adopt, so a connection that was not adopted opens no ZEB socket. The port_
  // given above is the local one; dst_port_ is the destination.
  if (!Adopt(connection, client)) return;
  connection->Init(chain_id_, address_, dst_port_, fallback_);
}

void ZebTcpTransparentProxyAcceptTask::LogBadEvent(short what) { ZEB_LOGW("bad event what=%d", what); }

}  // namespace zeb
}  // namespace kelto
