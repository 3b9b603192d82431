/*
 * Runs a transport over one channel of a shared TCP proxy client. Connect asks the client for a
 * channel, OnChannelCreated supplies the link id and opens the transport, and sends then go out
 * under that id. Later events either report a failed connect or an error, depending on whether the
 * channel was open. The client is a raw pointer guarded by a liveness token, so methods fetch it
 * through Client() and handle null.
 */
#include "engine/transport/transport_with_tcp_proxy.h"

namespace kelto {
namespace transport {

TransportWithTcpProxy::TransportWithTcpProxy(INetworkTransportObserver* observer, IProxyClientTcp* client,
                                             ChannelType type)
    : observer_(observer), client_(client), type_(type) {
  if (client_) client_liveness_ = client_->Liveness();
}

TransportWithTcpProxy::~TransportWithTcpProxy() {
  if (IProxyClientTcp* client = Client()) client->CloseChannel(type_, this);
}

bool TransportWithTcpProxy::Connect(const commons::ip::sockaddr_t& remote) {
  IProxyClientTcp* client = Client();
  if (!client) return false;
  // Blocks sends until OnChannelCreated delivers the new link; the old link_ belongs to the
  // channel closed below.
  open_ = false;
  remote_ = remote;
  client->CloseChannel(type_, this);
  return client->CreateChannel(this, type_, remote);
}

int TransportWithTcpProxy::SendMessage(const commons::packet& msg) {
  // Starts from an empty packer, so bytes or a failure from the previous message do not carry
  // over.
  packer_ = commons::packer();
  msg.pack(packer_);
  if (packer_.failed()) return -2;
  return SendBuffer(packer_.data(), packer_.length());
}

int TransportWithTcpProxy::SendBuffer(const char* data, size_t len) {
  IProxyClientTcp* client = Client();
  if (!client || !open_) return kNotOpen;
  // A UDP channel needs the remote address with each datagram; a TCP channel is already tied to
  // its remote.
  if (type_ == kChannelUdp) return client->SendUdpBuffer(link_, remote_, data, len);
  return client->SendTcpBuffer(link_, data, len);
}

TransportType TransportWithTcpProxy::Type() const {
  return type_ == kChannelUdp ? kTransportUdpTcpProxy : kTransportTcpTcpProxy;
}

int TransportWithTcpProxy::SocketFd() const {
  IProxyClientTcp* client = Client();
  return client ? client->SocketFd() : -1;
}

std::string TransportWithTcpProxy::getWanIp() const {
  IProxyClientTcp* client = Client();
  return client ? client->getWanIp() : std::string();
}

void TransportWithTcpProxy::OnChannelCreated(uint16_t link) {
  link_ = link;
  open_ = true;
  if (observer_) observer_->OnConnect(this, true);
}

void TransportWithTcpProxy::OnChannelClosed() {
  if (open_) {
    // Cleared before the callback, so IsConnected() is already false when the observer looks.
    open_ = false;
    if (observer_) observer_->OnError(this, kTransportErrorProxyChannelClosed);
    return;
  }
  if (observer_) observer_->OnConnect(this, false);
}

void TransportWithTcpProxy::OnProxyDisconnected() {
  if (IProxyClientTcp* client = Client()) client->CloseChannel(type_, this);
  // A channel that was not open yet ends here without telling the observer.
  if (!open_) return;
  open_ = false;
  if (observer_) observer_->OnError(this, kTransportErrorProxyDisconnected);
}

void TransportWithTcpProxy::OnProxyData(const char* data, size_t length) {
  if (observer_) observer_->OnData(this, data, length);
}

void TransportWithTcpProxy::OnProxyDestroyed() {
  // The client is forgotten before the observer is called, so a send or Connect from inside the
  // callback fails cleanly instead of using it.
  client_ = nullptr;
  client_liveness_.reset();
  if (open_) {
    open_ = false;
    if (observer_) observer_->OnError(this, kTransportErrorProxyClientDestroyed);
    return;
  }
  if (observer_) observer_->OnConnect(this, false);
}

}  // namespace transport
}  // namespace kelto
