/*
 * Gives services one abstract interface for obtaining transports, and one concrete class that owns
 * the shared parts behind it: factory, link allocator, proxy controller and fallback manager.
 * Calls flow down from the interface to those parts, while news comes back through signals that
 * sit in the interface itself, so its holders can connect without knowing the concrete class. The
 * controller and the fallback manager hold on to the helper they were built with, which is why
 * construction and teardown follow a fixed order.
 */
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "engine/transport/network_transport.h"
#include "engine/transport/network_transport_factory.h"
#include "engine/transport/proxy_configuration.h"
#include "engine/transport/signal.h"
#include "engine/transport/transport_delegate.h"

namespace kelto {
namespace rtc {
// Reason carried by the helper's connection_changed signal.
using CONNECTION_CHANGED_REASON_TYPE = int32_t;
constexpr CONNECTION_CHANGED_REASON_TYPE kReasonProxyInterrupted = 2;
constexpr CONNECTION_CHANGED_REASON_TYPE kReasonProxyUpdated = 11;
// Emitted by SetLocalIP once the allocator has the new address.
constexpr CONNECTION_CHANGED_REASON_TYPE kReasonLocalIpChanged = 18;
}  // namespace rtc

namespace transport {

// Forward declarations suffice because this header handles these types only through pointers; see
// the note at allocator_ for what that demands.
class IUdpLinkAllocatorVisitor;
class UdpLinkAllocator;
class ProxyController;
class AutoFallbackManager;

// Plain record tying a set of transports to one helper and one observer. Its pointers are
// borrowed, and destroying the group does not end the transports in the set.
struct TransportGroup {
  INetworkTransportHelper* helper = nullptr;
  INetworkTransportObserver* observer = nullptr;
  std::set<INetworkTransport*> transports;
  uint64_t value = 0;
  bool first = false;
  bool second = false;
};

// The one object through which services obtain transports. Every created transport belongs to the caller.
class INetworkTransportHelper {
 public:
  // Carries one of the kReason constants above, so a slot can tell a changed local address from a
  // proxy event.
  signal<thread::st, rtc::CONNECTION_CHANGED_REASON_TYPE> connection_changed;
  signal<thread::st, int, int, const std::string&> proxy_changed;
  // Works as an input to the helper: whoever emits a sid here sets what Sid() returns, through a
  // slot connected in the constructor.
  signal<thread::st, const std::string&> join_channel;

  virtual std::shared_ptr<TransportDelegateInterface> GetIoDelegate() const = 0;
  virtual bool SetProxyConfiguration(const ProxyConfiguration& cfg) = 0;
  virtual void SetAutoFallbackConfiguration(const AutoFallbackConfiguration& cfg) = 0;
  virtual void SetLocalIP(const std::string& ip) = 0;
  virtual void SetLocalNetworkInterface(const std::string& name) = 0;
  virtual void SetUdpIpTos(bool on) = 0;
  // The Create methods that return a transport give a raw pointer, or null when the factory
  // refuses the record. The destructor of INetworkTransport is protected, so the caller ends it
  // with Destroy(), most simply by holding it in a NetworkTransportPtr.
  virtual INetworkTransport* CreateUdpTransport(INetworkTransportObserver* observer, bool direct,
                                                const std::shared_ptr<Sock5ClientInterface>& sock5,
                                                bool share_link) = 0;
  // server_name may be null, and it matters only when use_tls is true, as do the certificate names
  // for choosing the host.
  virtual INetworkTransport* CreateTcpTransport(INetworkTransportObserver* observer, bool direct, bool use_tls,
                                                const char* server_name,
                                                const std::list<std::string>& cert_names) = 0;
  virtual INetworkTransport* CreateKutTransport(INetworkTransportObserver* observer, bool direct, bool share_link) = 0;
  virtual INetworkTransport* CreateZebTransport(INetworkTransportObserver* observer, TransportType type,
                                                KutNetworkUniversal* network, bool crypto) = 0;
  virtual INetworkTransport* CreateUdpServerTransport(INetworkTransportObserver* observer,
                                                      INetworkTransportServerListener* listener) = 0;
  // Returns a new group with an empty transport set; filling it and deleting it are up to the
  // caller.
  virtual TransportGroup* CreateTransportGroup(INetworkTransportObserver* observer) = 0;
  virtual NetworkTransportFactory* GetFactory() = 0;
  virtual bool IsCloudProxy() const = 0;
  // There is room for one observer: a second registration replaces the first, and null turns the
  // notice off.
  virtual void RegisterTransportCreatingObserver(ITransportCreatingObserver* obs) = 0;
  virtual void SetUdpLinkVisitor(IUdpLinkAllocatorVisitor* visitor) = 0;
  virtual void SetUdpProxy(std::shared_ptr<Sock5ClientInterface> sock5) = 0;
  // Takes a non-const reference, so a literal cannot be passed, though the helper only reads the
  // value.
  virtual void SetVid(unsigned int& vid) = 0;
  virtual unsigned int Vid() = 0;
  virtual int GetProxyType() const = 0;
  virtual std::string Sid() = 0;
  virtual void SetLocalProxy(const std::string& address) = 0;
  virtual ~INetworkTransportHelper() = default;
};

// TLS settings of the helper, with built-in defaults.
struct TlsSettings {
  // Expected host when the on-premises root is trusted.
  static std::string& OnPremisesHost();
  // Expected host when no server name is given.
  static std::string& DefaultHost();
  // PEM file of the on-premises root; empty keeps the root already configured.
  static std::string& OnPremisesRootPath();
};

// Inherits has_slots because it listens to its own join_channel signal; the destructor disconnects
// the slots and the signals explicitly.
class NetworkTransportHelper : public INetworkTransportHelper, public has_slots<thread::st> {
 public:
  explicit NetworkTransportHelper(std::shared_ptr<TransportDelegateInterface> delegate);
  // Must be defined in the .cc, where the types behind the unique_ptr members are complete.
  ~NetworkTransportHelper() override;

  static std::string TransportTypeName(int type);
  static bool TransportTypeIsUdp(int type);
  static bool TransportTypeIsTcp(int type);
  static bool TransportTypeIsKut(int type);

  std::shared_ptr<TransportDelegateInterface> GetIoDelegate() const override { return delegate_; }
  bool SetProxyConfiguration(const ProxyConfiguration& cfg) override;
  void SetAutoFallbackConfiguration(const AutoFallbackConfiguration& cfg) override;
  void SetLocalIP(const std::string& ip) override;
  void SetLocalNetworkInterface(const std::string& name) override;
  void SetUdpIpTos(bool on) override;
  INetworkTransport* CreateUdpTransport(INetworkTransportObserver* observer, bool direct,
                                        const std::shared_ptr<Sock5ClientInterface>& sock5, bool share_link) override;
  INetworkTransport* CreateTcpTransport(INetworkTransportObserver* observer, bool direct, bool use_tls,
                                        const char* server_name, const std::list<std::string>& cert_names) override;
  INetworkTransport* CreateKutTransport(INetworkTransportObserver* observer, bool direct, bool share_link) override;
  INetworkTransport* CreateZebTransport(INetworkTransportObserver* observer, TransportType type,
                                        KutNetworkUniversal* network, bool crypto) override;
  INetworkTransport* CreateUdpServerTransport(INetworkTransportObserver* observer,
                                              INetworkTransportServerListener* listener) override;
  TransportGroup* CreateTransportGroup(INetworkTransportObserver* observer) override;
  // Points at a member, so it is valid only as long as the helper.
  NetworkTransportFactory* GetFactory() override { return &factory_; }
  bool IsCloudProxy() const override;
  void RegisterTransportCreatingObserver(ITransportCreatingObserver* obs) override { creating_observer_ = obs; }
  void SetUdpLinkVisitor(IUdpLinkAllocatorVisitor* visitor) override;
  void SetUdpProxy(std::shared_ptr<Sock5ClientInterface> sock5) override;
  void SetVid(unsigned int& vid) override { vid_ = vid; }
  unsigned int Vid() override { return vid_; }
  int GetProxyType() const override;
  std::string Sid() override { return sid_; }
  void SetLocalProxy(const std::string&) override {}

  // These three lend out pointers the helper owns. Callers must not delete them or keep them past
  // the helper's life, and each turns null as the destructor resets its part.
  UdpLinkAllocator* LinkAllocator() const { return allocator_.get(); }
  ProxyController* Controller() const { return controller_.get(); }
  AutoFallbackManager* Fallback() const { return fallback_.get(); }

 private:
  void NotifyCreating();
  NetworkTransportConfiguration BaseConfiguration(uint32_t kind) const;

  NetworkTransportFactory factory_;
  // The next three are created in this order in the constructor body and reset in reverse by the
  // destructor, which keeps the controller alive for as long as the fallback manager may use it as
  // executor.
  std::unique_ptr<UdpLinkAllocator> allocator_;
  std::unique_ptr<ProxyController> controller_;
  std::unique_ptr<AutoFallbackManager> fallback_;
  // Not owned: an observer that dies before the helper must first be replaced by null, or the next
  // UDP or kut creation would call a dead object.
  ITransportCreatingObserver* creating_observer_ = nullptr;
  unsigned int vid_ = 0;
  std::string sid_;
  // The on-premises host as it stood at construction; used instead of the caller's server name
  // when the on-premises root is among the certificates.
  std::string default_tls_host_;
  // Declared last, so by member order it would be destroyed first. The destructor avoids that by
  // resetting the other parts explicitly before it.
  std::shared_ptr<TransportDelegateInterface> delegate_;
};

}  // namespace transport
}  // namespace kelto
