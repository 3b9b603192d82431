/*
 * Hands out UDP sockets to transports and routes what arrives on each socket to the observer bound
 * to the sender's address. An allocation reuses a matching link or creates and binds a new one,
 * then records the remote and its observer as a binding. A change of proxy, local address or
 * interface only marks links unusable: their bindings go on working, but new allocations pass them
 * by. Observers are held as raw pointers, so each has to call Close before it is destroyed.
 */
#include "engine/transport/udp_link_allocator.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace kelto {
namespace transport {

UdpLinkAllocator::UdpLinkAllocator(std::shared_ptr<TransportDelegateInterface> delegate)
    : delegate_(std::move(delegate)) {}

UdpLinkAllocator::~UdpLinkAllocator() {
  for (auto& link : links_) link->server.reset();
  links_.clear();
}

void UdpLinkAllocator::Log(LogLevel level, const char* format, ...) {
  auto logger = delegate_ ? delegate_->GetLogger() : nullptr;
  if (!logger) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  // Longer text is cut at 1023 characters. The result is written through "%s" so that a percent
  // sign in it is not read as a format again.
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  logger->Write(level, "%s", line);
}

void UdpLinkAllocator::SetProxyServer(std::shared_ptr<Sock5ClientInterface>& proxy) {
  proxy_ = std::move(proxy);
  proxy.reset();
  for (auto& link : links_) {
    if (link->proxy != proxy_) link->usable = false;
  }
}

UdpServerInterface* UdpLinkAllocator::AllocateLink(IUdpLinkObserver* observer, const commons::ip::sockaddr_t& remote,
                                                   bool share) {
  return AllocateLinkInternal(observer, remote, proxy_, share);
}

UdpServerInterface* UdpLinkAllocator::AllocateLinkWithProxy(IUdpLinkObserver* observer,
                                                            const commons::ip::sockaddr_t& remote,
                                                            const std::shared_ptr<Sock5ClientInterface>& proxy,
                                                            bool share) {
  return AllocateLinkInternal(observer, remote, proxy, share);
}

UdpServerInterface* UdpLinkAllocator::AllocateLinkInternal(IUdpLinkObserver* observer,
                                                           const commons::ip::sockaddr_t& remote,
                                                           const std::shared_ptr<Sock5ClientInterface>& proxy,
                                                           bool share) {
  if (!observer) return nullptr;
  const int family = commons::ip::is_ipv4(remote) ? AF_INET : commons::ip::is_ipv6(remote) ? AF_INET6 : 0;
  LinkInfo* chosen = nullptr;
  if (share) {
    for (auto& link : links_) {
      // Incoming datagrams are told apart by sender address alone, so a link that already has a
      // binding for this remote cannot take another: two transports to one remote get two sockets,
      // while transports to different remotes can use one.
      if (!link->usable || link->closing || link->proxy != proxy || link->family != family) continue;
      bool bound = false;
      for (auto& binding : link->bindings) {
        if (commons::ip::is_same_address(binding.first, remote)) bound = true;
      }
      if (!bound) {
        chosen = link.get();
        break;
      }
    }
  }
  if (!chosen) chosen = CreateNewLink(family, proxy);
  if (!chosen) return nullptr;
  chosen->bindings.emplace_back(remote, observer);
  return chosen->server.get();
}

UdpLinkAllocator::LinkInfo* UdpLinkAllocator::CreateNewLink(int family,
                                                             const std::shared_ptr<Sock5ClientInterface>& proxy) {
  if (!delegate_) return nullptr;
  // Owned locally until the bind has succeeded, so each early return destroys the half-made link.
  // The callbacks can capture the raw pointer because moving the unique_ptr into the list leaves
  // the LinkInfo where it is.
  auto owned = std::make_unique<LinkInfo>();
  LinkInfo* link = owned.get();
  link->family = family;
  link->proxy = proxy;
  UdpServerCallback callback;
  callback.data = [this, link](UdpServerInterface*, const std::string& ip, unsigned short port, const char* data,
                               unsigned long length) { OnLinkData(link, ip, port, data, length); };
  callback.error = [this, link](UdpServerInterface*, int) { OnLinkError(link); };
  link->server = delegate_->CreateUdpServer(std::move(callback));
  if (!link->server) return nullptr;
  link->server->set_proxy_server(proxy);
  const bool bound = !local_interface_.empty() ? BindLocalNetworkInterface(link, local_interface_)
                                               : BindLocalIp(link, local_ip_);
  if (!bound) return nullptr;
  // Only -ENOBUFS leads to the second try, with 524288 bytes instead of 1048576; other results are
  // ignored and the link is kept.
  if (link->server->set_socket_buffer_size(kSocketBuffer) == -ENOBUFS) {
    link->server->set_socket_buffer_size(kSmallSocketBuffer);
  }
  if (ip_tos_) link->server->set_socket_ip_tos(true);
  link->allocator = this;
  links_.push_back(std::move(owned));
  return link;
}

bool UdpLinkAllocator::BindLocalIp(LinkInfo* link, const std::string& ip) {
  unsigned tries = 0;
  while (tries < kBindTries) {
    ++tries;
    if (link->server->bind(link->family, ip)) break;
  }
  if (!link->server->binded()) {
    Log(kLogWarning, "[udp-alloc] Failed to bind socket for ip[%s], err=%d, times: %u",
        commons::ip::to_desensitize_string(ip).c_str(), delegate_->GetSocketError(), tries);
    // After 100 failed tries a given ip falls back to any address. Without an ip there is nothing
    // wider to try, so the link is given up.
    if (ip.empty() || !FallbackAnyAddress(link)) return false;
  }
  // Both sides carry the same port, so only the ip can make them differ. A difference is logged,
  // but the link is still used.
  const std::string actual =
      commons::ip::from_address(commons::ip::to_address(link->server->local_ip(), link->server->local_port()));
  const std::string expected = commons::ip::from_address(commons::ip::to_address(ip, link->server->local_port()));
  if (ip.empty() || actual != expected) {
    Log(kLogWarning, "[udp-alloc] Failed to bind specific network: expected[%s], actual[%s]",
        commons::ip::to_desensitize_string(ip).c_str(),
        commons::ip::to_desensitize_string(link->server->local_ip()).c_str());
  }
  return true;
}

// Success does not mean the socket is on the named interface: after 100 failed tries it may be
// bound to any address instead.
bool UdpLinkAllocator::BindLocalNetworkInterface(LinkInfo* link, const std::string& name) {
  unsigned tries = 0;
  while (tries < kBindTries) {
    ++tries;
    if (link->server->bind_device(name, link->family)) return true;
  }
  Log(kLogWarning, "[udp-alloc] Failed to bind interface for %s, err=%d, times: %u", name.c_str(),
      delegate_->GetSocketError(), tries);
  return FallbackAnyAddress(link);
}

bool UdpLinkAllocator::FallbackAnyAddress(LinkInfo* link) {
  for (unsigned tries = 0; tries < kBindTries; ++tries) {
    if (link->server->bind(link->family)) return true;
  }
  Log(kLogWarning, "[udp-alloc] Failed to bind socket: no avaliable network links");
  return false;
}

UdpLinkAllocator::Links::iterator UdpLinkAllocator::Find(const UdpServerInterface* server) {
  for (auto it = links_.begin(); it != links_.end(); ++it) {
    if ((*it)->server.get() == server) return it;
  }
  return links_.end();
}

void UdpLinkAllocator::SetLinkSocketError(UdpServerInterface* server) {
  if (!server) return;
  auto it = Find(server);
  if (it != links_.end()) (*it)->usable = false;
}

// A listener keeps the link alive even when no binding is left on it.
uint16_t UdpLinkAllocator::SetLinkListener(IUdpLinkObserver* observer, UdpServerInterface* server) {
  if (!observer || !server) return 0;
  auto it = Find(server);
  if (it == links_.end()) return 0;
  (*it)->listeners.insert(observer);
  return server->local_port();
}

// Removes every binding the observer has on this link, whatever the remote. The server may be
// destroyed before this returns, so the caller has to forget its pointer.
void UdpLinkAllocator::Close(UdpServerInterface* server, IUdpLinkObserver* observer) {
  if (!observer || !server) return;
  auto it = Find(server);
  if (it == links_.end()) return;
  LinkInfo& link = **it;
  link.listeners.erase(observer);
  link.bindings.remove_if([observer](const auto& binding) { return binding.second == observer; });
  EraseIfEmpty(it);
}

void UdpLinkAllocator::EraseIfEmpty(Links::iterator it) {
  LinkInfo& link = **it;
  if (!link.bindings.empty() || !link.listeners.empty()) return;
  // A running callback still works with the LinkInfo, so the link is only marked here. The
  // callback calls this method again once busy is back to 0, and a link that gained a binding
  // meanwhile is then kept.
  if (link.busy > 0) {
    link.closing = true;
    return;
  }
  link.server.reset();
  links_.erase(it);
}

void UdpLinkAllocator::SetLocalIP(const std::string& ip) {
  if (!local_interface_.empty()) {
    Log(kLogWarning, "[udp-alloc] Network interface %s is overrided by local ip %s", local_interface_.c_str(),
        commons::ip::to_desensitize_string(ip).c_str());
    // CreateNewLink prefers a non-empty interface name, so without this the ip would have no
    // effect.
    local_interface_.clear();
  }
  local_ip_ = ip;
  for (auto& link : links_) link->usable = false;
}

void UdpLinkAllocator::SetLocalNetworkInterface(const std::string& name) {
  if (!local_ip_.empty()) {
    Log(kLogWarning, "[udp-alloc] Local ip %s is overrided by network interface %s",
        commons::ip::to_desensitize_string(local_ip_).c_str(), name.c_str());
    local_ip_.clear();
  }
  local_interface_ = name;
  // Sockets already bound stay where they are; only links created from now on use the new
  // interface.
  for (auto& link : links_) link->usable = false;
}

void UdpLinkAllocator::SetIpTos(bool on) {
  ip_tos_ = on;
  // Applied to open sockets directly, so no link has to be retired for it; ip_tos_ carries the
  // setting to later ones.
  for (auto& link : links_) link->server->set_socket_ip_tos(on);
}

void UdpLinkAllocator::OnData() {
  if (visitor_) visitor_->OnUdpDataReceived();
}

std::string UdpLinkAllocator::getWanIpIfProxy() const { return proxy_ ? proxy_->GetWanIp() : std::string(); }

void UdpLinkAllocator::OnLinkData(LinkInfo* link, const std::string& ip, unsigned short port, const char* data,
                                  size_t length) {
  const commons::ip::sockaddr_t from = commons::ip::to_address(ip, port);
  ++link->busy;
  // The loop runs on a copy because OnAccept may call Close and change the set. The count check
  // skips a listener removed that way before its pointer is used.
  for (IUdpLinkObserver* listener : std::vector<IUdpLinkObserver*>(link->listeners.begin(), link->listeners.end())) {
    if (!link->listeners.count(listener)) continue;
    if (IUdpLinkObserver* accepted = listener->OnAccept(from, data, length)) {
      // With this binding in place, the loop below delivers the same datagram to the observer just
      // accepted.
      link->bindings.emplace_back(from, accepted);
      break;
    }
  }
  for (auto& binding : link->bindings) {
    if (commons::ip::is_same_address(binding.first, from)) {
      // The handler may call Close and erase this very binding, so the loop has to end here
      // without advancing.
      binding.second->OnData(from, data, length);
      break;
    }
  }
  --link->busy;
  OnData();
  if (link->busy == 0 && link->closing) {
    auto it = Find(link->server.get());
    if (it != links_.end()) EraseIfEmpty(it);
  }
}

void UdpLinkAllocator::OnLinkError(LinkInfo* link) {
  // Set before the observers are told, so that one that allocates again from its handler gets
  // another socket.
  link->usable = false;
  ++link->busy;
  // A handler may close any observer, so the loop walks a copy and checks it against the live
  // list: if the first observer's handler closes the second as well, the second is not called.
  auto bindings = link->bindings;
  for (auto& binding : bindings) {
    bool still_bound = false;
    for (auto& current : link->bindings) {
      if (current.second == binding.second) still_bound = true;
    }
    if (still_bound) binding.second->OnError();
  }
  --link->busy;
  if (link->busy == 0 && link->closing) {
    auto it = Find(link->server.get());
    if (it != links_.end()) EraseIfEmpty(it);
  }
}

}  // namespace transport
}  // namespace kelto
