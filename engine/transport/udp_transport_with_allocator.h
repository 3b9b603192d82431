#pragma once

#include <list>
#include <memory>
#include <string>
#include <utility>

#include "engine/transport/network_transport.h"
#include "engine/transport/udp_link_allocator.h"

namespace kelto {
namespace transport {

// A datagram transport over a link of the factory's UdpLinkAllocator: a client, or with a server listener a
// listening transport that makes one child per accepted peer. Notifications arrive on a later loop pass.
class UdpTransportWithAllocator : public INetworkTransport, public IUdpLinkObserver {
 public:
  UdpTransportWithAllocator(INetworkTransportObserver* observer, INetworkTransportServerListener* listener,
                            const NetworkTransportConfiguration& config);

  bool Connect(const commons::ip::sockaddr_t& remote) override;
  bool Connect(const commons::ip::sockaddr_t& remote, const std::vector<uint8_t>& early_data) override;
  int SendMessage(const commons::packet& msg) override;
  int SendBuffer(const char* data, size_t len) override;
  void SetTimeout(uint32_t) override {}
  bool IsConnected() const override { return server_ != nullptr; }
  const commons::ip::sockaddr_t& RemoteAddress() const override { return remote_; }
  TransportType Type() const override;
  int SocketFd() const override;
  void Destroy() override { GuardedDestroy(this); }
  void SetNetworkTransportObserver(INetworkTransportObserver* obs) override { observer_ = obs; }
  void SetTransportIpTos(bool on) override;
  std::string getWanIp() const override;

  bool OnData(const commons::ip::sockaddr_t& from, const char* data, size_t length) override;
  IUdpLinkObserver* OnAccept(const commons::ip::sockaddr_t& from, const char* data, size_t length) override;
  void OnError() override;
  void OnConnect() override {}

 private:
  friend class DestroyGuard<UdpTransportWithAllocator>;
  template <class T>
  friend void GuardedDestroy(T*);

  ~UdpTransportWithAllocator() override;
  void DeleteNow() { delete this; }
  void OnDeferredConnect();
  void OnDeferredAccepted();
  void Log(LogLevel level, const char* format, const std::string& text);

  INetworkTransportObserver* observer_;
  INetworkTransportServerListener* listener_;
  UdpServerInterface* server_ = nullptr;
  void SetRemote(const commons::ip::sockaddr_t& remote);

  commons::ip::sockaddr_t remote_{};
  // The remote as the endpoint takes it, made once rather than on every send.
  std::string remote_ip_;
  uint16_t remote_port_ = 0;
  std::unique_ptr<TimerInterface> connect_timer_;
  std::unique_ptr<TimerInterface> accept_timer_;
  std::list<std::pair<NetworkTransportPtr, std::string>> accepted_;
  NetworkTransportConfiguration config_;
  bool in_call_ = false;
  bool destroy_pending_ = false;
};

}  // namespace transport
}  // namespace kelto
