/*
 * Carries bytes between an observer and one TCP client that the delegate creates. Connect makes
 * the client and wires its callbacks to the private handlers, which pass connection results, data
 * and errors to the observer. Sending goes straight to the client and gives -14 unless it is
 * connected.
 */
#pragma once

#include <memory>

#include "engine/transport/network_transport.h"
#include "engine/transport/transport_delegate.h"

namespace kelto {
namespace transport {

// Plain TCP over one facility TCP client; made for one connection.
class TcpTransport : public INetworkTransport {
 public:
  TcpTransport(INetworkTransportObserver* observer, std::shared_ptr<TransportDelegateInterface> delegate)
      : observer_(observer), delegate_(std::move(delegate)) {}

  // False only when a client already exists.
  bool Connect(const commons::ip::sockaddr_t& remote) override;
  bool Connect(const commons::ip::sockaddr_t&, const std::vector<uint8_t>&) override { return false; }
  int SendMessage(const commons::packet& msg) override;
  int SendBuffer(const char* data, size_t len) override;
  void SetTimeout(uint32_t timeout) override;
  bool IsConnected() const override { return client_ && client_->is_connected(); }
  const commons::ip::sockaddr_t& RemoteAddress() const override { return remote_; }
  TransportType Type() const override { return kTransportTcp; }
  int SocketFd() const override { return -1; }
  void Destroy() override { GuardedDestroy(this); }
  // Null is accepted: events then go unreported and incoming bytes count as consumed.
  void SetNetworkTransportObserver(INetworkTransportObserver* obs) override { observer_ = obs; }
  void SetTransportIpTos(bool) override {}
  std::optional<WriteQueueCounts> WriteQueue() const override {
    return client_ ? client_->write_queue() : std::nullopt;
  }

 private:
  friend class DestroyGuard<TcpTransport>;
  template <class T>
  friend void GuardedDestroy(T*);

  // Private, so instances must live on the heap, and outside code ends them through Destroy().
  ~TcpTransport() override;
  void DeleteNow() { delete this; }
  void OnTcpConnect(bool connected);
  int OnTcpData(const char* data, size_t len);
  void OnTcpSocketError();
  void OnConnect(bool connected);

  INetworkTransportObserver* observer_;
  std::shared_ptr<TransportDelegateInterface> delegate_;
  commons::ip::sockaddr_t remote_{};
  std::unique_ptr<TcpClientInterface> client_;
  // Created as a zero-interval repeating timer; OnConnect resets it before telling the observer,
  // so a failure is reported once.
  std::unique_ptr<TimerInterface> connect_timer_;
  bool in_call_ = false;
  bool destroy_pending_ = false;
};

}  // namespace transport
}  // namespace kelto
