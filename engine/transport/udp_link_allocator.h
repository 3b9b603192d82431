#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "engine/runtime/commons/ip.h"
#include "engine/transport/transport_delegate.h"

namespace kelto {
namespace transport {

// What a link tells a transport bound to it.
class IUdpLinkObserver {
 public:
  virtual bool OnData(const commons::ip::sockaddr_t& from, const char* data, size_t length) = 0;
  // The observer for a new peer, or null.
  virtual IUdpLinkObserver* OnAccept(const commons::ip::sockaddr_t& from, const char* data, size_t length) = 0;
  virtual void OnError() = 0;
  virtual void OnConnect() = 0;

 protected:
  ~IUdpLinkObserver() = default;
};

class IUdpLinkAllocatorVisitor {
 public:
  virtual ~IUdpLinkAllocatorVisitor() = default;
  virtual void OnUdpDataReceived() = 0;
};

// Owns every local UDP socket ("link") of a factory and lets transports to different remotes share one.
class UdpLinkAllocator {
 public:
  static constexpr unsigned kBindTries = 100;
  static constexpr unsigned long kSocketBuffer = 1048576;
  static constexpr unsigned long kSmallSocketBuffer = 524288;

  explicit UdpLinkAllocator(std::shared_ptr<TransportDelegateInterface> delegate);
  virtual ~UdpLinkAllocator();
  UdpLinkAllocator(const UdpLinkAllocator&) = delete;
  UdpLinkAllocator& operator=(const UdpLinkAllocator&) = delete;

  // Takes the relay over (the argument is left empty); links made with another relay become unusable.
  virtual void SetProxyServer(std::shared_ptr<Sock5ClientInterface>& proxy);
  virtual UdpServerInterface* AllocateLink(IUdpLinkObserver* observer, const commons::ip::sockaddr_t& remote,
                                           bool share);
  virtual UdpServerInterface* AllocateLinkWithProxy(IUdpLinkObserver* observer, const commons::ip::sockaddr_t& remote,
                                                    const std::shared_ptr<Sock5ClientInterface>& proxy, bool share);
  virtual void SetLinkSocketError(UdpServerInterface* server);
  // The server's local port; 0 when either is null or the server is unknown.
  virtual uint16_t SetLinkListener(IUdpLinkObserver* observer, UdpServerInterface* server);
  // Drops the observer's bindings and listening; the last one ends the link.
  virtual void Close(UdpServerInterface* server, IUdpLinkObserver* observer);
  virtual bool IsProxySet() const { return proxy_ != nullptr; }
  virtual void SetVisitor(IUdpLinkAllocatorVisitor* visitor) { visitor_ = visitor; }
  virtual void SetLocalIP(const std::string& ip);
  virtual void SetLocalNetworkInterface(const std::string& name);
  virtual void SetIpTos(bool on);
  virtual void OnData();
  virtual std::string getWanIpIfProxy() const;

  size_t LinkCount() const { return links_.size(); }

 private:
  struct LinkInfo {
    std::list<std::pair<commons::ip::sockaddr_t, IUdpLinkObserver*>> bindings;
    std::unique_ptr<UdpServerInterface> server;
    std::set<IUdpLinkObserver*> listeners;
    int family = 0;
    bool usable = true;
    std::shared_ptr<Sock5ClientInterface> proxy;
    UdpLinkAllocator* allocator = nullptr;
    // Callbacks running on the link; a link emptied meanwhile ends when they return.
    int busy = 0;
    bool closing = false;
  };
  using Links = std::list<std::unique_ptr<LinkInfo>>;

  UdpServerInterface* AllocateLinkInternal(IUdpLinkObserver* observer, const commons::ip::sockaddr_t& remote,
                                           const std::shared_ptr<Sock5ClientInterface>& proxy, bool share);
  LinkInfo* CreateNewLink(int family, const std::shared_ptr<Sock5ClientInterface>& proxy);
  bool BindLocalIp(LinkInfo* link, const std::string& ip);
  bool BindLocalNetworkInterface(LinkInfo* link, const std::string& name);
  bool FallbackAnyAddress(LinkInfo* link);
  void OnLinkData(LinkInfo* link, const std::string& ip, unsigned short port, const char* data, size_t length);
  void OnLinkError(LinkInfo* link);
  Links::iterator Find(const UdpServerInterface* server);
  void EraseIfEmpty(Links::iterator it);
  void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  Links links_;
  bool ip_tos_ = false;
  std::shared_ptr<Sock5ClientInterface> proxy_;
  std::string local_ip_;
  std::string local_interface_;
  IUdpLinkAllocatorVisitor* visitor_ = nullptr;
  std::shared_ptr<TransportDelegateInterface> delegate_;
};

}  // namespace transport
}  // namespace kelto
