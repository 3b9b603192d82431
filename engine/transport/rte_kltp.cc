/*
 * Exposes the C++ network transports as a C interface built on two opaque records, a factory and a
 * handle per transport. Creation goes through the factory's helper, after which the handle owns
 * the transport together with the adapters that turn its C++ events into C callbacks. The
 * factory's map from transport to handle is the shared state: an event reaches the host only while
 * its transport is in that map. Teardown therefore takes entries out of the map first, then ends
 * the transport, and only then frees the adapters it was given by raw pointer.
 */
#include "engine/transport/rte_kltp.h"

#include <list>
#include <map>
#include <memory>
#include <string>

#include "engine/runtime/commons/ip.h"
#include "engine/transport/network_transport_helper.h"
#include "engine/transport/transport_delegate_interop.h"
#include "engine/transport/udp_link_allocator.h"

namespace kelto {
namespace transport {

using Factory = rte_kltp_factory_t;

// Reports a transport's events to a C record, only while its handle is live.
class NetworkTransportObserverImpl : public INetworkTransportObserver {
 public:
  // The record is copied, so the caller's struct may go away after the call. user is kept as given
  // and passed back in each callback, so it must stay valid as long as events can arrive.
  NetworkTransportObserverImpl(Factory* factory, const rte_kltp_observer_t& record, void* user)
      : factory_(factory), record_(record), user_(user) {}
  void OnConnect(INetworkTransport* t, bool connected) override;
  void OnError(INetworkTransport* t, TransportErrorType err) override;
  int OnData(INetworkTransport* t, const char* data, size_t len) override;

 private:
  rte_kltp_t* Handle(INetworkTransport* t) const;

  Factory* factory_;
  rte_kltp_observer_t record_;
  void* user_;
};

// Serves a listening transport: it remembers the bound port, supplies an observer for each new
// peer, then wraps the accepted transport in a handle and gives it to the host.
class NetworkTransportServerListenerInteropImpl : public INetworkTransportServerListener {
 public:
  NetworkTransportServerListenerInteropImpl(Factory* factory, const rte_kltp_server_listener_t& record, void* ctx,
                                            void* user)
      : factory_(factory), record_(record), ctx_(ctx), user_(user) {}
  void OnListeningPort(uint16_t port) override { port_ = port; }
  INetworkTransportObserver* OnAccept(const commons::ip::sockaddr_t& from, const char* data, size_t len) override;
  void OnAccepted(NetworkTransportPtr t, const std::string& info) override;
  uint16_t port() const { return port_; }

 private:
  Factory* factory_;
  rte_kltp_server_listener_t record_;
  void* ctx_;
  // Stays 0 until the server reports its port, and rte_kltp_get_binding_port passes that 0 on.
  uint16_t port_ = 0;
  void* user_;
};

// Keeps only the function, not the whole record. A null ctx silences it as much as a null function
// does, so a host with no context of its own must still pass some non-null pointer.
class TransportCreatingObserverInteropImpl : public ITransportCreatingObserver {
 public:
  TransportCreatingObserverInteropImpl(const rte_kltp_creating_observer_t& record, void* ctx, void* user)
      : fn_(record.on_transport_creating), ctx_(ctx), user_(user) {}
  void OnTransportCreating() override {
    if (ctx_ && fn_) fn_(ctx_, user_);
  }

 private:
  void (*fn_)(void*, void*);
  void* ctx_;
  void* user_;
};

// Follows the same rule as the creating observer: without both ctx and function, the notice is
// dropped.
class UdpLinkAllocatorVisitorInteropImpl : public IUdpLinkAllocatorVisitor {
 public:
  UdpLinkAllocatorVisitorInteropImpl(const rte_kltp_udp_link_visitor_t& record, void* ctx, void* user)
      : fn_(record.on_udp_data_received), ctx_(ctx), user_(user) {}
  void OnUdpDataReceived() override {
    if (ctx_ && fn_) fn_(ctx_, user_);
  }

 private:
  void (*fn_)(void*, void*);
  void* ctx_;
  void* user_;
};

}  // namespace transport
}  // namespace kelto

using namespace kelto::transport;

struct rte_kltp_factory_t {
  std::shared_ptr<TransportDelegateInteropImpl> delegate;
  std::shared_ptr<NetworkTransportHelper> helper;
  std::shared_ptr<Sock5ClientInteropImpl> udp_proxy;
  std::shared_ptr<UdpLinkAllocatorVisitorInteropImpl> visitor;
  std::shared_ptr<TransportCreatingObserverInteropImpl> creating;
  // Holds raw pointers and owns neither side. An entry means the transport may report to its
  // handle, so it must leave the map before the transport is destroyed.
  std::map<INetworkTransport*, rte_kltp_t*> transports;
  // Observers of accepted peers; they must outlive the accepted transports, which the factory does.
  std::list<std::unique_ptr<INetworkTransportObserver>> accepted_observers;
};

// What the host holds for one transport. It can outlive the factory: transport is then empty and
// factory null, and the calls below answer with their failure value.
struct rte_kltp_t {
  rte_kltp_factory_t* factory = nullptr;
  std::shared_ptr<INetworkTransport> transport;
  // The transport is given raw pointers to observer and listener, so both must outlive it.
  std::shared_ptr<INetworkTransportObserver> observer;
  std::shared_ptr<Sock5ClientInteropImpl> sock5;
  std::shared_ptr<NetworkTransportServerListenerInteropImpl> listener;
  // Storage behind the const char* that rte_kltp_remote_ip returns: the text is valid until the
  // next such call on this handle or until the handle is destroyed. wan_ip does the same for
  // rte_kltp_get_wan_ip, so the two results can be held together.
  std::string remote_ip;
  std::string wan_ip;
  void* user = nullptr;
};

namespace kelto {
namespace transport {

// Looks t up by address only and never dereferences it, which makes it usable even while the
// transport is being torn down.
rte_kltp_t* NetworkTransportObserverImpl::Handle(INetworkTransport* t) const {
  auto it = factory_->transports.find(t);
  return it == factory_->transports.end() ? nullptr : it->second;
}

void NetworkTransportObserverImpl::OnConnect(INetworkTransport* t, bool connected) {
  rte_kltp_t* handle = Handle(t);
  if (handle && record_.on_connect) record_.on_connect(handle, connected ? 1 : 0, user_);
}

void NetworkTransportObserverImpl::OnError(INetworkTransport* t, TransportErrorType err) {
  rte_kltp_t* handle = Handle(t);
  if (handle && record_.on_error) record_.on_error(handle, static_cast<int>(err), user_);
}

int NetworkTransportObserverImpl::OnData(INetworkTransport* t, const char* data, size_t len) {
  rte_kltp_t* handle = Handle(t);
  // -1 stands for a lost handle or an absent callback; otherwise the host's own return value goes
  // back to the transport.
  if (!handle || !record_.on_data) return -1;
  return record_.on_data(handle, data, len, user_);
}

INetworkTransportObserver* NetworkTransportServerListenerInteropImpl::OnAccept(const commons::ip::sockaddr_t& from,
                                                                               const char* data, size_t len) {
  // Without a context or callback no observer is offered to the peer.
  if (!ctx_ || !record_.on_accept) return nullptr;
  // The ip text is a temporary that lives only until the callback returns, so a host that needs it
  // later must copy it.
  const rte_kltp_observer_t* record = record_.on_accept(ctx_, commons::ip::address_to_ip(from).c_str(),
                                                        commons::ip::address_to_port(from), data, len, user_);
  // A null answer from the host still yields an observer, with an empty record: the peer's connect
  // and error events are ignored and its data is answered with -1.
  auto observer = std::make_unique<NetworkTransportObserverImpl>(factory_, record ? *record : rte_kltp_observer_t{},
                                                                 user_);
  // Taken before the move below, which leaves `observer` empty.
  INetworkTransportObserver* raw = observer.get();
  factory_->accepted_observers.push_back(std::move(observer));
  return raw;
}

void NetworkTransportServerListenerInteropImpl::OnAccepted(NetworkTransportPtr t, const std::string& info) {
  if (!ctx_ || !record_.on_accepted) return;  // `t` ends here
  // The host receives this handle in on_accepted and must end it with rte_kltp_destroy. Its
  // observer stays empty because the factory's list holds the one made in OnAccept, and its user
  // stays null.
  auto* handle = new rte_kltp_t();
  handle->factory = factory_;
  // Ownership leaves `t` here; otherwise `t` would destroy the transport on return, while the
  // handle still used it.
  INetworkTransport* raw = t.release();
  handle->transport = std::shared_ptr<INetworkTransport>(raw, NetworkTransportDeleter());
  // Entered before the host is told, so that events raised during on_accepted, such as one caused
  // by sending on the new handle, already find it.
  factory_->transports[raw] = handle;
  record_.on_accepted(ctx_, handle, info.c_str(), user_);
}

namespace {

// Rejects both a null handle and one emptied by rte_kltp_factory_destroy.
bool Usable(const rte_kltp_t* t) { return t && t->transport; }

// Null entries are skipped, so the list can be shorter than count: {"a", null, "b"} with count 3
// gives two names. A null array gives an empty list whatever count says.
std::list<std::string> Names(const char** names, size_t count) {
  std::list<std::string> list;
  for (size_t i = 0; names && i < count; ++i) {
    if (names[i]) list.emplace_back(names[i]);
  }
  return list;
}

template <class T>
std::list<T> Copy(const T* items, size_t count) {
  // The null test comes first because pointer arithmetic on a null array with a nonzero count
  // would be undefined.
  return items && count ? std::list<T>(items, items + count) : std::list<T>();
}

// Steps shared by every creation: the observer adapter, the helper's call, the map entry.
template <class Create>
rte_kltp_t* CreateHandle(rte_kltp_factory_t* f, const rte_kltp_observer_t* obs, void* user, Create create) {
  if (!f || !f->helper) return nullptr;
  auto* handle = new rte_kltp_t();
  if (obs) handle->observer = std::make_shared<NetworkTransportObserverImpl>(f, *obs, user);
  // The handle is passed in so that create can store a proxy client or listener in it before the
  // helper sees them; they then live as long as the handle.
  INetworkTransport* transport = create(handle);
  if (!transport) {
    // Frees the observer and whatever create stored. The map was not touched yet, so there is
    // nothing to undo there.
    delete handle;
    return nullptr;
  }
  handle->transport = std::shared_ptr<INetworkTransport>(transport, NetworkTransportDeleter());
  handle->factory = f;
  handle->user = user;
  // Done last, so an event raised inside create finds no handle and is dropped: the host never
  // hears about a handle it has not yet received.
  f->transports[transport] = handle;
  return handle;
}

}  // namespace
}  // namespace transport
}  // namespace kelto

void rte_kltp_copy_ap_default_config(kelto::transport::ApDefaultConfig& out, const rte_ap_default_config_t* in) {
  // Leaves `out` as it was rather than clearing it, so the defaults of a freshly built
  // configuration survive.
  if (!in) return;
  out.domains = kelto::transport::Names(in->domains, in->domains_count);
  out.tls_domains = kelto::transport::Names(in->tls_domains, in->tls_domains_count);
  out.default_ips = kelto::transport::Names(in->default_ips, in->default_ips_count);
  out.tls_default_ips = kelto::transport::Names(in->tls_default_ips, in->tls_default_ips_count);
  out.default_ports = kelto::transport::Copy(in->default_ports, in->default_ports_count);
  out.kut_default_ports = kelto::transport::Copy(in->kut_default_ports, in->kut_default_ports_count);
  out.tls_default_ports = kelto::transport::Copy(in->tls_default_ports, in->tls_default_ports_count);
}

void rte_kltp_copy_proxy_config_ap_param(kelto::transport::ProxyConfigAp& out, const rte_proxy_config_ap_t* in) {
  if (!in) return;
  // udp, tcp and tls are embedded in the record, so their addresses are not null and each of the
  // three is copied in full.
  rte_kltp_copy_ap_default_config(out.udp, &in->udp);
  rte_kltp_copy_ap_default_config(out.tcp, &in->tcp);
  rte_kltp_copy_ap_default_config(out.tls, &in->tls);
}

extern "C" {

// Needs a facility table and returns null without one. The helper and the factory share one
// delegate built on that table, which the host must keep alive as long as the factory.
rte_kltp_factory_t* rte_kltp_factory_create(rte_facility_delegate_t* facility) {
  if (!facility) return nullptr;
  auto* f = new rte_kltp_factory_t();
  f->delegate = std::make_shared<TransportDelegateInteropImpl>(facility);
  f->helper = std::make_shared<NetworkTransportHelper>(f->delegate);
  return f;
}

void rte_kltp_factory_destroy(rte_kltp_factory_t* f) {
  if (!f) return;
  // Transports still alive end before the helper and its links go. Their handles stay with their owners, emptied
  // and detached, so a later rte_kltp_destroy only frees them; out of the map first, so nothing reports meanwhile.
  std::map<INetworkTransport*, rte_kltp_t*> live;
  // The loop walks a private copy, so a callback or destructor that touches f->transports cannot
  // disturb the iteration.
  live.swap(f->transports);
  for (auto& entry : live) {
    // Cleared because the factory is about to be freed, and a later rte_kltp_destroy would
    // otherwise reach into its map.
    entry.second->factory = nullptr;
    entry.second->transport.reset();
  }
  // The helper goes before the visitor and creating adapters because it was given plain pointers
  // to them; freeing them first would leave it pointing at dead objects.
  f->helper.reset();
  f->delegate.reset();
  f->udp_proxy.reset();
  f->visitor.reset();
  f->creating.reset();
  // Safe to drop only at this point, since the loop above has ended the accepted transports that
  // report to these observers.
  f->accepted_observers.clear();
  delete f;
}

int rte_kltp_factory_set_proxy_config(rte_kltp_factory_t* f, const rte_proxy_config_t* cfg) {
  if (!f || !f->helper) return -1;
  // A null cfg is not an error: the default-built configuration is applied, which replaces
  // whatever was set before. The auto-fallback setter treats null the same way.
  ProxyConfiguration config;
  if (cfg) {
    config.type = cfg->type;
    config.servers = kelto::transport::Names(cfg->servers, cfg->server_count);
    config.port = cfg->port;
    rte_kltp_copy_proxy_config_ap_param(config.ap, &cfg->ap);
    config.env = cfg->env;
    config.proxy_only = cfg->proxy_only != 0;
  }
  return f->helper->SetProxyConfiguration(config) ? 0 : -1;
}

void rte_kltp_factory_set_auto_fallback_config(rte_kltp_factory_t* f, const rte_auto_fallback_config_t* cfg) {
  if (!f || !f->helper) return;
  AutoFallbackConfiguration config;
  if (cfg) {
    config.enable = cfg->enable;
    config.info = cfg->info ? cfg->info : "";
    rte_kltp_copy_proxy_config_ap_param(config.ap, &cfg->ap);
  }
  f->helper->SetAutoFallbackConfiguration(config);
}

void rte_kltp_factory_set_local_ip(rte_kltp_factory_t* f, const char* ip) {
  // Null becomes an empty string, since a std::string cannot be built from a null pointer. The
  // interface and local proxy setters do likewise.
  if (f && f->helper) f->helper->SetLocalIP(ip ? ip : "");
}

void rte_kltp_factory_set_local_network_interface(rte_kltp_factory_t* f, const char* name) {
  if (f && f->helper) f->helper->SetLocalNetworkInterface(name ? name : "");
}

void rte_kltp_factory_set_udp_iptos(rte_kltp_factory_t* f, int on) {
  if (f && f->helper) f->helper->SetUdpIpTos(on != 0);
}

// -1 means there is no factory, while the cloud proxy query below answers 0 in that case, the same
// as a plain no.
int rte_kltp_factory_get_proxy_type(rte_kltp_factory_t* f) { return f && f->helper ? f->helper->GetProxyType() : -1; }

int rte_kltp_factory_is_cloud_proxy(rte_kltp_factory_t* f) {
  return f && f->helper && f->helper->IsCloudProxy() ? 1 : 0;
}

void rte_kltp_factory_set_local_proxy(rte_kltp_factory_t* f, const char* text) {
  if (f && f->helper) f->helper->SetLocalProxy(text ? text : "");
}

void rte_kltp_factory_set_creating_observer(rte_kltp_factory_t* f, void* ctx, const rte_kltp_creating_observer_t* obs,
                                            void* user) {
  if (!f || !f->helper) return;
  std::shared_ptr<kelto::transport::TransportCreatingObserverInteropImpl> adapter;
  if (obs) adapter = std::make_shared<kelto::transport::TransportCreatingObserverInteropImpl>(*obs, ctx, user);
  // With a null obs the adapter is empty and get() gives null, which takes the current observer
  // away.
  f->helper->RegisterTransportCreatingObserver(adapter.get());
  // The old adapter is freed by this assignment, after the helper has switched to the new one. In
  // the other order the helper would briefly hold a dangling pointer.
  f->creating = std::move(adapter);
}

void rte_kltp_factory_set_udp_link_visitor(rte_kltp_factory_t* f, void* ctx,
                                           const rte_kltp_udp_link_visitor_t* visitor, void* user) {
  if (!f || !f->helper) return;
  std::shared_ptr<kelto::transport::UdpLinkAllocatorVisitorInteropImpl> adapter;
  if (visitor) adapter = std::make_shared<kelto::transport::UdpLinkAllocatorVisitorInteropImpl>(*visitor, ctx, user);
  f->helper->SetUdpLinkVisitor(adapter.get());
  // As with the creating observer, the previous visitor is released only once the helper no longer
  // points to it.
  f->visitor = std::move(adapter);
}

// A null client passes an empty pointer to the helper, which removes the proxy. This one applies
// to the whole factory; rte_kltp_create_udp takes a client for a single transport.
void rte_kltp_factory_set_udp_proxy(rte_kltp_factory_t* f, rte_tp_sock5_client_t* client) {
  if (!f || !f->helper) return;
  f->udp_proxy.reset();
  if (client) f->udp_proxy = std::make_shared<Sock5ClientInteropImpl>(client);
  f->helper->SetUdpProxy(f->udp_proxy);
}

rte_kltp_t* rte_kltp_create_udp(rte_kltp_factory_t* f, const rte_kltp_observer_t* obs, int direct,
                                rte_tp_sock5_client_t* sock5, int share_link, void* user) {
  return kelto::transport::CreateHandle(f, obs, user, [&](rte_kltp_t* handle) {
    // Kept in the handle as well as passed on, so the wrapper lasts at least as long as the
    // handle. Without a client an empty pointer is passed.
    if (sock5) handle->sock5 = std::make_shared<Sock5ClientInteropImpl>(sock5);
    return f->helper->CreateUdpTransport(handle->observer.get(), direct != 0, handle->sock5, share_link != 0);
  });
}

// The certificate names are copied into a list for the call, so the caller's array is not needed
// afterwards.
rte_kltp_t* rte_kltp_create_tcp(rte_kltp_factory_t* f, const rte_kltp_observer_t* obs, int direct, int use_tls,
                                const char* server_name, const char** cert_names, size_t cert_count, void* user) {
  return kelto::transport::CreateHandle(f, obs, user, [&](rte_kltp_t* handle) {
    return f->helper->CreateTcpTransport(handle->observer.get(), direct != 0, use_tls != 0,
                                         server_name ? server_name : "",
                                         kelto::transport::Names(cert_names, cert_count));
  });
}

rte_kltp_t* rte_kltp_create_kut(rte_kltp_factory_t* f, const rte_kltp_observer_t* obs, int direct, int share_link,
                                void* user) {
  return kelto::transport::CreateHandle(f, obs, user, [&](rte_kltp_t* handle) {
    return f->helper->CreateKutTransport(handle->observer.get(), direct != 0, share_link != 0);
  });
}

rte_kltp_t* rte_kltp_create_udp_server(rte_kltp_factory_t* f, const rte_kltp_observer_t* obs, void* ctx,
                                       const rte_kltp_server_listener_t* listener, void* user) {
  return kelto::transport::CreateHandle(f, obs, user, [&](rte_kltp_t* handle) {
    // Built even when the host gives no listener: the empty record ignores peers, but the adapter
    // still records the port for rte_kltp_get_binding_port.
    handle->listener = std::make_shared<kelto::transport::NetworkTransportServerListenerInteropImpl>(
        f, listener ? *listener : rte_kltp_server_listener_t{}, ctx, user);
    return f->helper->CreateUdpServerTransport(handle->observer.get(), handle->listener.get());
  });
}

// Also 0 for transports that are not servers, which have no listener.
unsigned short rte_kltp_get_binding_port(rte_kltp_t* t) { return Usable(t) && t->listener ? t->listener->port() : 0; }

void rte_kltp_destroy(rte_kltp_t* t) {
  if (!t) return;
  // Removed first, so events fired while the transport shuts down find no handle and do not reach
  // a host that is giving it up. After a factory destroy, factory is null and this is skipped.
  if (t->factory && t->transport) t->factory->transports.erase(t->transport.get());
  // Needed ahead of delete: members are destroyed in reverse order of declaration, so delete alone
  // would free the listener, proxy wrapper and observer before the transport that uses them.
  t->transport.reset();
  delete t;
}

int rte_kltp_connect(rte_kltp_t* t, const char* ip, int port) {
  if (!Usable(t)) return -1;
  // The mask keeps the low 16 bits and raises no error: 70000 becomes 4464 and -1 becomes 65535.
  // Callers must check the range themselves.
  const auto address = kelto::commons::ip::to_address(ip ? ip : "", static_cast<uint16_t>(port & 0xffff));
  return t->transport->Connect(address) ? 0 : -1;
}

int rte_kltp_connect_with_early_data(rte_kltp_t* t, const char* ip, int port, const uint8_t* data, size_t len) {
  if (!Usable(t)) return -1;
  const auto address = kelto::commons::ip::to_address(ip ? ip : "", static_cast<uint16_t>(port & 0xffff));
  std::vector<uint8_t> early;
  // With null data or zero length the vector stays empty, and the two-argument Connect is still
  // called.
  if (data && len) early.assign(data, data + len);
  return t->transport->Connect(address, early) ? 0 : -1;
}

// Packs the message into a temporary buffer and sends the bytes through rte_kltp_send_buffer. A
// failed allocation or packing gives -1; otherwise the result is whatever the send returns.
int rte_kltp_send_packet(rte_kltp_t* t, const rte_unpacked_data_t* msg) {
  if (!Usable(t)) return -1;
  rte_packed_data_t* buffer = rte_packed_data_create_empty(3);
  if (!buffer) return -1;
  int result = -1;
  // Order 1 is little-endian.
  if (rte_packer_pack(msg, buffer, 1) == 0) {
    result = rte_kltp_send_buffer(t, reinterpret_cast<const char*>(rte_packed_data_get_data(buffer)),
                                  static_cast<size_t>(rte_packed_data_get_length(buffer)));
  }
  // Reached whether packing worked or not, so the buffer is released on both paths, after the send
  // has finished with its bytes.
  rte_packed_data_destroy(buffer);
  return result;
}

int rte_kltp_send_buffer(rte_kltp_t* t, const char* data, size_t len) {
  return Usable(t) ? t->transport->SendBuffer(data, len) : -1;
}

int rte_kltp_get_write_queue(rte_kltp_t* t, rte_tp_write_queue_t* counts) {
  if (!Usable(t) || !counts) return -1;
  auto queue = t->transport->WriteQueue();
  // Empty when the transport cannot tell. counts is then left unwritten, so callers must check for
  // 0 before reading it.
  if (!queue) return -1;
  counts->queued = queue->queued;
  counts->sent = queue->sent;
  return 0;
}

int rte_kltp_use_early_data(rte_kltp_t* t) { return Usable(t) && t->transport->UseEarlyData() ? 1 : 0; }

void rte_kltp_set_timeout(rte_kltp_t* t, unsigned int timeout) {
  if (Usable(t)) t->transport->SetTimeout(timeout);
}

int rte_kltp_is_connected(rte_kltp_t* t) { return Usable(t) && t->transport->IsConnected() ? 1 : 0; }

const char* rte_kltp_remote_ip(rte_kltp_t* t) {
  if (!Usable(t)) return "";
  // Copied into the handle because address_to_ip's result would be gone once this function
  // returned.
  t->remote_ip = kelto::commons::ip::address_to_ip(t->transport->RemoteAddress());
  return t->remote_ip.c_str();
}

unsigned short rte_kltp_remote_port(rte_kltp_t* t) {
  return Usable(t) ? kelto::commons::ip::address_to_port(t->transport->RemoteAddress()) : 0;
}

// -1 marks a handle without a transport; the rte_kltp_type_is_* functions take the number returned
// here.
int rte_kltp_get_type(rte_kltp_t* t) { return Usable(t) ? static_cast<int>(t->transport->Type()) : -1; }

int rte_kltp_get_fd(rte_kltp_t* t) { return Usable(t) ? t->transport->SocketFd() : -1; }

void rte_kltp_set_observer(rte_kltp_t* t, const rte_kltp_observer_t* obs, void* user) {
  if (!Usable(t)) return;
  std::shared_ptr<INetworkTransportObserver> adapter;
  if (obs) {
    adapter = std::make_shared<kelto::transport::NetworkTransportObserverImpl>(
        t->factory, *obs, user);
  }
  // The transport is switched to the new adapter before the next line frees the old one. A null
  // obs passes null, which detaches the current observer. The user pointer here replaces the old
  // one for callbacks only; handle->user keeps its value.
  t->transport->SetNetworkTransportObserver(adapter.get());
  t->observer = std::move(adapter);
}

void rte_kltp_set_iptos(rte_kltp_t* t, int on) {
  if (Usable(t)) t->transport->SetTransportIpTos(on != 0);
}

const char* rte_kltp_get_wan_ip(rte_kltp_t* t) {
  if (!Usable(t)) return "";
  t->wan_ip = t->transport->getWanIp();
  return t->wan_ip.c_str();
}

// Classifies a bare type number, so it needs no handle and works after the transport is gone.
int rte_kltp_type_is_udp(int type) { return NetworkTransportHelper::TransportTypeIsUdp(type) ? 1 : 0; }
int rte_kltp_type_is_tcp(int type) { return NetworkTransportHelper::TransportTypeIsTcp(type) ? 1 : 0; }
int rte_kltp_type_is_kut(int type) { return NetworkTransportHelper::TransportTypeIsKut(type) ? 1 : 0; }

// Gives the C++ helper directly, with no factory and so no handles or map behind it. The caller
// owns it and ends it with rte_kltp_destroy_transport_helper.
INetworkTransportHelper* rte_kltp_create_transport_helper(rte_facility_delegate_t* facility) {
  if (!facility) return nullptr;
  return new NetworkTransportHelper(std::make_shared<TransportDelegateInteropImpl>(facility));
}

// Null is accepted, since delete on a null pointer does nothing.
void rte_kltp_destroy_transport_helper(INetworkTransportHelper* helper) { delete helper; }

}  // extern "C"
