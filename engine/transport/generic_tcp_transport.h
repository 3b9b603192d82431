#pragma once

#include <list>
#include <memory>
#include <string>

#include "engine/runtime/commons/stream_buffer.h"
#include "engine/transport/network_transport.h"
#include "engine/transport/tls_handler.h"

namespace kelto {
namespace transport {

// The front of every TCP transport: owns the inner transport, adds optional TLS and cuts the byte stream into
// messages for its observer.
class GenericTcpTransport : public INetworkTransport, public INetworkTransportObserver, public ITlsHandlerObserver {
 public:
  static constexpr size_t kStreamCapacity = 10 * 1024 * 1024;

  GenericTcpTransport(INetworkTransportObserver* observer, bool use_tls, const std::string& server_name,
                      const std::list<std::string>& cert_names);
  // Takes the inner transport out of `inner`; an earlier one is ended.
  void RegisterTransport(NetworkTransportPtr& inner);

  bool Connect(const commons::ip::sockaddr_t& remote) override;
  bool Connect(const commons::ip::sockaddr_t& remote, const std::vector<uint8_t>& early_data) override;
  int SendMessage(const commons::packet& msg) override;
  int SendBuffer(const char* data, size_t len) override;
  void SetTimeout(uint32_t timeout) override;
  bool IsConnected() const override;
  const commons::ip::sockaddr_t& RemoteAddress() const override;
  TransportType Type() const override;
  int SocketFd() const override { return -1; }
  void Destroy() override { GuardedDestroy(this); }
  void SetNetworkTransportObserver(INetworkTransportObserver* obs) override { observer_ = obs; }
  void SetTransportIpTos(bool) override {}
  std::string getWanIp() const override { return inner_ ? inner_->getWanIp() : std::string(); }
  // With TLS the counts are of the encrypted bytes; each write is encrypted into the queue at once.
  std::optional<WriteQueueCounts> WriteQueue() const override {
    return inner_ ? inner_->WriteQueue() : std::nullopt;
  }

  void OnConnect(INetworkTransport* t, bool connected) override;
  void OnError(INetworkTransport* t, TransportErrorType err) override;
  int OnData(INetworkTransport* t, const char* data, size_t len) override;

  void OnTlsConnect(bool connected) override;
  void OnDecryptedData(const char* data, size_t len) override;
  int OnEncryptedData(const char* data, size_t len) override;

 private:
  friend class DestroyGuard<GenericTcpTransport>;
  template <class T>
  friend void GuardedDestroy(T*);

  ~GenericTcpTransport() override;
  void DeleteNow() { delete this; }
  void OnConnectionOutcome(bool connected);

  NetworkTransportPtr inner_;
  std::unique_ptr<TlsHandler> tls_;
  INetworkTransportObserver* observer_;
  std::string server_name_;
  std::unique_ptr<commons::stream_buffer> stream_;
  bool in_call_ = false;
  bool destroy_pending_ = false;
  bool use_tls_;
  std::list<std::string> cert_names_;
};

}  // namespace transport
}  // namespace kelto
