#include "engine/transport/tcp_transport.h"

namespace kelto {
namespace transport {

TcpTransport::~TcpTransport() {
  connect_timer_.reset();
  client_.reset();
  delegate_.reset();
}

bool TcpTransport::Connect(const commons::ip::sockaddr_t& remote) {
  if (client_ || !delegate_) return false;
  DestroyGuard<TcpTransport> guard(this);
  remote_ = remote;
  TcpClientCallback callback;
  callback.connect = [this](TcpClientInterface*, bool connected) { OnTcpConnect(connected); };
  callback.data = [this](TcpClientInterface*, const char* data, unsigned long len) { return OnTcpData(data, len); };
  callback.error = [this](TcpClientInterface*) { OnTcpSocketError(); };
  client_ = delegate_->CreateTcpClient(commons::ip::address_to_ip(remote), commons::ip::address_to_port(remote),
                                       std::move(callback));
  if (!client_) return false;
  // A connect that cannot even start (an unusable address) is reported like a refused one.
  if (!client_->connect()) OnTcpConnect(false);
  return true;
}

int TcpTransport::SendMessage(const commons::packet& msg) {
  commons::packer p;
  msg.pack(p);
  return SendBuffer(p.data(), p.length());
}

int TcpTransport::SendBuffer(const char* data, size_t len) {
  if (!IsConnected()) return -14;
  return client_->send_buffer(data, len);
}

void TcpTransport::SetTimeout(uint32_t timeout) {
  if (client_) client_->set_timeout(timeout);
}

void TcpTransport::OnTcpConnect(bool connected) {
  DestroyGuard<TcpTransport> guard(this);
  if (connected) {
    OnConnect(true);
    return;
  }
  // A failure reaches the observer from a fresh loop turn, never from inside the client's callback.
  connect_timer_ = delegate_->CreateTimer([this] { OnConnect(false); }, 0, true);
}

void TcpTransport::OnConnect(bool connected) {
  DestroyGuard<TcpTransport> guard(this);
  connect_timer_.reset();
  if (observer_) observer_->OnConnect(this, connected);
}

int TcpTransport::OnTcpData(const char* data, size_t len) {
  // When the observer ends the transport here, the client is handed to DeleteLater before the deletion.
  DestroyGuard<TcpTransport> guard(this, [this] {
    if (client_) delegate_->DeleteLater(client_.get());
  });
  if (!observer_) return static_cast<int>(len);
  return observer_->OnData(this, data, len);
}

void TcpTransport::OnTcpSocketError() {
  DestroyGuard<TcpTransport> guard(this);
  if (observer_) observer_->OnError(this, kTransportErrorSocket);
}

}  // namespace transport
}  // namespace kelto
