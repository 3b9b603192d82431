/*
 * Sends and receives datagrams over a socket that the link allocator owns and may share between
 * transports. Connect obtains the link at once, but its outcome, like each accepted peer, is
 * reported from a zero-delay timer; received data and errors are passed on directly as the
 * allocator calls in. Observers and listeners may destroy the transport from inside such a call,
 * so these run under a DestroyGuard.
 */
#include "engine/transport/udp_transport_with_allocator.h"

namespace kelto {
namespace transport {

UdpTransportWithAllocator::UdpTransportWithAllocator(INetworkTransportObserver* observer,
                                                     INetworkTransportServerListener* listener,
                                                     const NetworkTransportConfiguration& config)
    : observer_(observer), listener_(listener), config_(config) {}

UdpTransportWithAllocator::~UdpTransportWithAllocator() {
  // Takes this object's raw pointer out of the link first. Accepted children have bindings of
  // their own, so the socket stays while one of them is left.
  if (server_ && config_.link_allocator) config_.link_allocator->Close(server_, this);
  server_ = nullptr;
  accepted_.clear();
  connect_timer_.reset();
  accept_timer_.reset();
}

bool UdpTransportWithAllocator::Connect(const commons::ip::sockaddr_t& remote) {
  UdpLinkAllocator* allocator = config_.link_allocator;
  if (server_) {
    if (!commons::ip::is_same_address(remote, remote_)) {
      if (allocator) allocator->Close(server_, this);
      server_ = nullptr;
    }
  }
  if (!server_ && allocator) {
    server_ = config_.udp_proxy ? allocator->AllocateLinkWithProxy(this, remote, config_.udp_proxy, config_.share_link)
                                : allocator->AllocateLink(this, remote, config_.share_link);
  }
  SetRemote(remote);
  // Replacing the timer drops a report still due, so two quick calls give one OnConnect. A failed
  // allocation is reported this way too, as not connected.
  connect_timer_.reset();
  if (config_.delegate) connect_timer_ = config_.delegate->CreateTimer([this] { OnDeferredConnect(); }, 0, true);
  return server_ != nullptr;
}

bool UdpTransportWithAllocator::Connect(const commons::ip::sockaddr_t&, const std::vector<uint8_t>&) { return false; }

void UdpTransportWithAllocator::OnDeferredConnect() {
  DestroyGuard<UdpTransportWithAllocator> guard(this);
  connect_timer_.reset();
  // This transport accepts peers only from here on. Without a link the port reported is 0.
  if (listener_ && config_.link_allocator) {
    listener_->OnListeningPort(config_.link_allocator->SetLinkListener(this, server_));
  }
  if (observer_ && !destroy_pending_) observer_->OnConnect(this, IsConnected());
}

int UdpTransportWithAllocator::SendMessage(const commons::packet& msg) {
  commons::packer p;
  msg.pack(p);
  return SendBuffer(p.data(), p.length());
}

int UdpTransportWithAllocator::SendBuffer(const char* data, size_t len) {
  if (!server_) return -14;
  return server_->send_buffer(remote_ip_, remote_port_, data, len);
}

void UdpTransportWithAllocator::SetRemote(const commons::ip::sockaddr_t& remote) {
  remote_ = remote;
  remote_ip_ = commons::ip::address_to_ip(remote_);
  remote_port_ = commons::ip::address_to_port(remote_);
}

TransportType UdpTransportWithAllocator::Type() const {
  return config_.link_allocator && config_.link_allocator->IsProxySet() ? kTransportUdpProxy : kTransportUdp;
}

int UdpTransportWithAllocator::SocketFd() const { return server_ ? server_->get_socket_fd() : -1; }

void UdpTransportWithAllocator::SetTransportIpTos(bool on) {
  // The option belongs to the socket, so other transports sharing the link are affected too.
  if (server_) server_->set_socket_ip_tos(on);
}

std::string UdpTransportWithAllocator::getWanIp() const {
  return config_.link_allocator ? config_.link_allocator->getWanIpIfProxy() : std::string();
}

void UdpTransportWithAllocator::Log(LogLevel level, const char* format, const std::string& text) {
  auto logger = config_.delegate ? config_.delegate->GetLogger() : nullptr;
  if (logger) logger->Write(level, format, text.c_str());
}

bool UdpTransportWithAllocator::OnData(const commons::ip::sockaddr_t& from, const char* data, size_t length) {
  if (!observer_) return true;
  DestroyGuard<UdpTransportWithAllocator> guard(this);
  const int consumed = observer_->OnData(this, data, length);
  // A datagram has no continuation, so a partly consumed one counts as damaged: 60 of 100 bytes
  // taken gives a warning and false.
  if (consumed == static_cast<int>(length)) return true;
  Log(kLogWarning, "Damaged udp packet from %s", commons::ip::to_desensitize_string(from));
  return false;
}

IUdpLinkObserver* UdpTransportWithAllocator::OnAccept(const commons::ip::sockaddr_t& from, const char* data,
                                                      size_t length) {
  if (!listener_) return nullptr;
  INetworkTransportObserver* observer;
  {
    DestroyGuard<UdpTransportWithAllocator> guard(this);
    observer = listener_->OnAccept(from, data, length);
    // Checked inside the block, since leaving the guard's scope may delete this object.
    if (destroy_pending_) return nullptr;
  }
  if (!observer) return nullptr;
  auto* child = new UdpTransportWithAllocator(observer, nullptr, config_);
  // The child uses the parent's socket without an allocation of its own; the allocator binds it to
  // the sender once this returns.
  child->server_ = server_;
  child->SetRemote(from);
  accepted_.emplace_back(NetworkTransportPtr(child), std::string(data, length));
  // One timer serves all peers queued before it fires.
  if (!accept_timer_ && config_.delegate) {
    accept_timer_ = config_.delegate->CreateTimer([this] { OnDeferredAccepted(); }, 0, true);
  }
  return child;
}

void UdpTransportWithAllocator::OnDeferredAccepted() {
  DestroyGuard<UdpTransportWithAllocator> guard(this);
  accept_timer_.reset();
  // Moved out first, so peers accepted during OnAccepted go into a fresh queue with a new timer.
  auto queued = std::move(accepted_);
  accepted_.clear();
  for (auto& entry : queued) {
    if (listener_ && !destroy_pending_) listener_->OnAccepted(std::move(entry.first), entry.second);
  }
}

void UdpTransportWithAllocator::OnError() {
  DestroyGuard<UdpTransportWithAllocator> guard(this);
  accept_timer_.reset();
  UdpLinkAllocator* allocator = config_.link_allocator;
  if (allocator && server_) {
    // Marked before Close, since the link may live on for other observers and must not be shared
    // again.
    allocator->SetLinkSocketError(server_);
    allocator->Close(server_, this);
  }
  // Cleared before the observer is told, so IsConnected is false there and a Connect from the
  // handler allocates a new link.
  server_ = nullptr;
  if (observer_) observer_->OnError(this, kTransportErrorSocket);
}

}  // namespace transport
}  // namespace kelto
