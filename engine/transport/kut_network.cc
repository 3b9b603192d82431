/*
 * Moves datagrams between kut and one UDP transport, which Create obtains, connects and leaves to
 * the destructor to end. Sends are refused until OnConnect has stored the transport's own report
 * and passed it to the visitor. Received bytes go straight to the registered callback, while
 * errors take a detour through a timer.
 */
#include "engine/transport/kut_network.h"

#include "engine/transport/network_transport_helper.h"

namespace kelto {
namespace transport {

KutNetwork* KutNetwork::Create(INetworkTransportHelper* helper, SdkNetworkVisitor* visitor,
                               const commons::ip::sockaddr_t& remote, bool direct, bool share_link) {
  if (helper == nullptr || visitor == nullptr) return nullptr;
  std::unique_ptr<KutNetwork> network(new KutNetwork(helper, visitor, remote));
  network->transport_ = helper->CreateUdpTransport(network.get(), direct, nullptr, share_link);
  // On failure the unique_ptr deletes the network, whose destructor also ends the transport.
  if (network->transport_ == nullptr || !network->transport_->Connect(remote)) return nullptr;
  return network.release();
}

KutNetwork::~KutNetwork() {
  error_timer_.reset();
  if (transport_ != nullptr) transport_->Destroy();
}

bool KutNetwork::SendBuffer(const kut::NetworkAddress&, memory::MemSliceSpan&& data) {
  if (transport_ == nullptr || !reported_connected_ || !transport_->IsConnected()) return false;
  if (data.size() == 1) {
    const memory::MemSlice& slice = data[0];
    return transport_->SendBuffer(reinterpret_cast<const char*>(slice.data()), slice.length()) == 0;
  }
  // The transport takes one contiguous range per datagram, so slices of 20 and 1000 bytes go out
  // as one send of 1020.
  joined_.clear();
  for (const memory::MemSlice& slice : data) joined_.insert(joined_.end(), slice.data(), slice.data() + slice.length());
  return transport_->SendBuffer(reinterpret_cast<const char*>(joined_.data()), joined_.size()) == 0;
}

void KutNetwork::OnConnect(INetworkTransport*, bool connected) {
  reported_connected_ = connected;
  visitor_->OnConnect(connected);
}

void KutNetwork::OnError(INetworkTransport*, TransportErrorType) {
  if (error_timer_) return;
  error_timer_ = helper_->GetIoDelegate()->CreateTimer([this] { OnDeferredError(); }, 0, true);
}

void KutNetwork::OnDeferredError() {
  // Cleared first, so the repeating timer cannot fire again and a later error can arm a new one.
  error_timer_.reset();
  visitor_->OnSocketError();
}

int KutNetwork::OnData(INetworkTransport* t, const char* data, size_t len) {
  // With no callback the datagram is dropped but still counted as consumed.
  if (callback_ == nullptr) return static_cast<int>(len);
  memory::MemSliceSpan span(data, len);
  kut::NetworkAddress local{network::GeneralSocketAddress()};
  kut::NetworkAddress peer{network::GeneralSocketAddress(t->RemoteAddress())};
  callback_->OnPacketReceived(this, local, peer, span);
  return static_cast<int>(len);
}

}  // namespace transport
}  // namespace kelto
