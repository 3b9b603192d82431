#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/runtime/commons/packet.h"
#include "engine/transport/network_transport.h"
#include "engine/transport/proxy_client_tcp.h"

namespace kelto {
namespace transport {

// A transport whose traffic runs through one channel of a TCP proxy client: datagrams to one remote
// address (UDP channel) or one byte stream (TCP channel).
class TransportWithTcpProxy : public INetworkTransport, public ITcpProxyObserver {
 public:
  static constexpr int kNotOpen = -3;

  TransportWithTcpProxy(INetworkTransportObserver* observer, IProxyClientTcp* client, ChannelType type);
  ~TransportWithTcpProxy() override;

  bool Connect(const commons::ip::sockaddr_t& remote) override;
  bool Connect(const commons::ip::sockaddr_t&, const std::vector<uint8_t>&) override { return false; }
  int SendMessage(const commons::packet& msg) override;
  int SendBuffer(const char* data, size_t len) override;
  void SetTimeout(uint32_t) override {}
  bool IsConnected() const override { return Client() && open_; }
  const commons::ip::sockaddr_t& RemoteAddress() const override { return remote_; }
  TransportType Type() const override;
  int SocketFd() const override;
  void Destroy() override { delete this; }
  void SetNetworkTransportObserver(INetworkTransportObserver* obs) override { observer_ = obs; }
  void SetTransportIpTos(bool) override {}
  std::string getWanIp() const override;

  void OnChannelCreated(uint16_t link) override;
  void OnChannelClosed() override;
  void OnProxyConnected() override {}
  void OnProxyDisconnected() override;
  void OnProxyData(const char* data, size_t length) override;
  void OnProxyDestroyed() override;

 private:
  // The client while it exists; null once it is destroyed or forgotten.
  IProxyClientTcp* Client() const { return client_liveness_.expired() ? nullptr : client_; }

  INetworkTransportObserver* observer_;
  IProxyClientTcp* client_;
  std::weak_ptr<const bool> client_liveness_;
  ChannelType type_;
  commons::ip::sockaddr_t remote_{};
  commons::packer packer_;
  bool open_ = false;
  uint16_t link_ = 0;
};

}  // namespace transport
}  // namespace kelto
