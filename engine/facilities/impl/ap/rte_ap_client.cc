/*
 * Wraps the C++ access-point manager and its clients in opaque C handles, turning C arrays and
 * flags into C++ values on the way in and responses into borrowed C views on the way out. A
 * factory owns the transport helper, the SDK adapter and the manager; a client handle pairs one
 * AccessPointClient with the two adapters that carry its events and its questions back. Each
 * client holds a reference on its factory, so the host may release the factory first. The last
 * deref only starts a client's destruction: the handle itself is freed from the visitor callback
 * that reports the client gone.
 */
#include "engine/facilities/impl/ap/rte_ap_client.h"

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/facilities/impl/ap/access_point_manager.h"
#include "engine/runtime/rte_platform.h"
#include "engine/transport/rte_kltp.h"
#include "engine/transport/transport_delegate_interop.h"
#include "engine/utils/crypto/rte_crypto.h"

using kelto::access_point::AccessPointClient;
using kelto::access_point::AccessPointGenericResponse;
using kelto::access_point::AccessPointManager;
using kelto::access_point::AccessPointServerType;

// Shared by the host and its clients: refs starts at 1 for the creator and gains 1 per client.
// With two clients it is 3, so the host's destroy leaves 2 and teardown waits until both handles
// are freed.
struct rte_ap_client_factory_t {
  std::atomic<int64_t> refs{1};
  rte_facility_delegate_t* table = nullptr;
  std::shared_ptr<kelto::transport::TransportDelegateInteropImpl> delegate;
  // A raw pointer, released explicitly in rte_ap_client_factory_destroy after the sdk built on it.
  kelto::transport::INetworkTransportHelper* helper = nullptr;
  std::unique_ptr<kelto::access_point::AccessPointFactorySdkImpl> sdk;
  std::unique_ptr<AccessPointManager> manager;
  // Address texts of the latest append call, which replaces the set; the visitor searches them to
  // tell whether an address is embedded.
  std::set<std::string> recorded;
};

namespace {

// Named ahead so that the handle can own them; both must be complete before the first delete of a
// handle, in ReleaseHandle.
class CallbackInterop;
class VisitorInterop;

}  // namespace

struct rte_ap_client_t {
  std::atomic<int64_t> refs{1};
  rte_ap_client_factory_t* factory = nullptr;
  // Ended by Destroy() rather than delete. Null marks a handle whose last reference is gone.
  AccessPointClient* client = nullptr;
  std::unique_ptr<CallbackInterop> callback;
  std::unique_ptr<VisitorInterop> visitor;
  // Counts per handle: 0, 1, 2 and so on, so two handles hand out the same numbers.
  uint64_t next_opid = 0;
};

namespace {

class CallbackInterop : public kelto::access_point::IAccessPointClientCallback {
 public:
  // The callback table is copied, so the host's struct need not outlive the create call; what user
  // points at must stay valid as long as callbacks can arrive.
  CallbackInterop(rte_ap_client_t* handle, const rte_ap_client_callbacks_t& table, void* user)
      : handle_(handle), table_(table), user_(user) {}

  void OnPacket(kelto::transport::INetworkTransport*, const AccessPointGenericResponse& r, bool* done) override {
    if (!table_.on_packet) return;
    // The view borrows its texts and body from r instead of copying them, so a host that needs
    // them later must copy them inside the callback.
    rte_ap_client_generic_resp_t view{};
    view.wan_ip = r.wan_ip.c_str();
    view.service_id = r.service_id;
    view.aux2 = r.aux2;
    view.uri = r.uri;
    view.body = r.body.data();
    view.body_length = r.body.size();
    view.code_major = r.code_major;
    view.code_minor = r.code_minor;
    view.detail = r.detail.c_str();
    view.embedded_ip = r.embedded_ip ? 1 : 0;
    // Starts at 0 so that a callback that writes nothing keeps the request going.
    int result = 0;
    table_.on_packet(handle_, &view, &result, user_);
    *done = result != 0;
  }
  void OnNeedReinitialize() override {
    if (table_.on_need_reinit) {
      table_.on_need_reinit(handle_, user_);
    } else {
      // A host that gave no on_need_reinit learns of the event as a timeout instead.
      OnTimeout();
    }
  }
  void OnTimeout() override {
    if (table_.on_timeout) table_.on_timeout(handle_, user_);
  }

 private:
  rte_ap_client_t* handle_;
  rte_ap_client_callbacks_t table_;
  void* user_;
};

// Declared before the visitor that calls it and defined after, because its body needs the complete
// visitor type.
void ReleaseHandle(rte_ap_client_t* handle);

class VisitorInterop : public kelto::access_point::IAccessPointClientVisitor {
 public:
  explicit VisitorInterop(rte_ap_client_t* handle) : handle_(handle) {}
  uint64_t OnGetAvailableOpId() override { return handle_->next_opid++; }
  // The client is gone: its handle and adapters go with it.
  void OnDestroyClient(AccessPointClient*) override {
    // rte_ap_client_deref nulls the pointer before it destroys the client, so a non-null pointer
    // means the handle is still in use and must not be freed.
    if (handle_->client) return;
    ReleaseHandle(handle_);
  }
  bool OnGetCryptoAccess() const override { return rte_crypto_enabled() != 0; }
  bool OnGetIfEmbeddedIp(const std::string& address) const override {
    // An exact text match: another spelling of the same IPv6 address is not found.
    return handle_->factory->recorded.count(address) != 0;
  }

 private:
  rte_ap_client_t* handle_;
};

void ReleaseHandle(rte_ap_client_t* handle) {
  // Read first, because the handle is deleted before the factory's reference is dropped.
  rte_ap_client_factory_t* factory = handle->factory;
  // The visitor adapter may be running this: it is released last, touching nothing after.
  std::unique_ptr<VisitorInterop> visitor = std::move(handle->visitor);
  delete handle;
  // Gives back the reference taken in rte_ap_client_create; if it is the last one, the manager
  // goes too.
  rte_ap_client_factory_destroy(factory);
}

// Copies the C strings and skips null entries, so the result can be shorter than count; a null
// array gives an empty list.
std::vector<std::string> Texts(const char* const* ips, size_t count) {
  std::vector<std::string> out;
  if (!ips) return out;
  for (size_t i = 0; i < count; ++i) {
    if (ips[i]) out.emplace_back(ips[i]);
  }
  return out;
}

std::vector<uint16_t> Ports(const uint16_t* ports, size_t count) {
  return ports ? std::vector<uint16_t>(ports, ports + count) : std::vector<uint16_t>();
}

// False from the moment the last reference is dropped, which turns calls made during destruction
// into no-ops.
bool Usable(rte_ap_client_t* c) { return c && c->client; }

}  // namespace

extern "C" {

rte_ap_client_factory_t* rte_ap_client_factory_create(rte_facility_delegate_t* facility, int,
                                                      const rte_ap_client_factory_config_t* config) {
  if (!facility) return nullptr;
  auto* f = new rte_ap_client_factory_t();
  f->table = facility;
  f->delegate = std::make_shared<kelto::transport::TransportDelegateInteropImpl>(facility);
  f->helper = rte_kltp_create_transport_helper(facility);
  if (!f->helper) {
    // Deleted directly, as the destroy function would hand the null helper to the transport layer.
    delete f;
    return nullptr;
  }
  f->sdk.reset(new kelto::access_point::AccessPointFactorySdkImpl(f->helper, f->delegate));
  kelto::access_point::AccessPointConfig c;
  if (config) {
    c.ip_list = Texts(config->ips, config->ip_count);
    c.port_list = Ports(config->ports, config->port_count);
    c.server_type = static_cast<AccessPointServerType>(config->server_type);
  }
  // Without a config the manager receives null, not an empty configuration.
  f->manager = AccessPointManager::Create(f->sdk.get(), config ? &c : nullptr);
  if (!f->manager) {
    rte_ap_client_factory_destroy(f);
    return nullptr;
  }
  return f;
}

void rte_ap_client_factory_destroy(rte_ap_client_factory_t* f) {
  if (!f || --f->refs > 0) return;
  f->recorded.clear();
  // Goes from user to used: the manager works through the sdk, and the sdk was built from the
  // helper and the delegate.
  f->manager.reset();
  f->sdk.reset();
  rte_kltp_destroy_transport_helper(f->helper);
  f->delegate.reset();
  delete f;
}

void rte_ap_client_factory_clear_server_list(rte_ap_client_factory_t* f) {
  if (f && f->manager) f->manager->ClearServerList();
}

void rte_ap_client_factory_append_server_list(rte_ap_client_factory_t* f, const char* const* ips, size_t ip_count,
                                              const uint16_t* ports, size_t port_count, uint32_t server_type) {
  if (!f || !f->manager) return;
  std::vector<std::string> texts = Texts(ips, ip_count);
  auto type = static_cast<AccessPointServerType>(server_type);
  std::list<std::string> list(texts.begin(), texts.end());
  // Picks the manager's overload by port count: one port, several ports, or none. A null ports
  // array counts as none whatever port_count says.
  if (port_count == 1 && ports) {
    f->manager->AppendServerList(list, ports[0], type);
  } else if (port_count > 1 && ports) {
    f->manager->AppendServerList(list, Ports(ports, port_count), type);
  } else {
    f->manager->AppendServerList(list, type);
  }
  f->recorded = std::set<std::string>(texts.begin(), texts.end());
}

void rte_ap_client_factory_set_dns_result(rte_ap_client_factory_t* f, const char* const* ips, size_t ip_count,
                                          const uint16_t* ports, size_t port_count, uint32_t server_type) {
  if (!f || !f->manager) return;
  f->manager->SetDnsResult(Texts(ips, ip_count), Ports(ports, port_count),
                           static_cast<AccessPointServerType>(server_type));
}

void rte_ap_client_factory_set_crypto_access(rte_ap_client_factory_t* f, int on) {
  if (f && f->manager) f->manager->SetCryptoAccess(on != 0);
}

int rte_ap_client_factory_is_initialized(rte_ap_client_factory_t* f) {
  return f && f->manager && f->manager->initialized() ? 1 : 0;
}

rte_facility_delegate_t* rte_ap_client_factory_get_shim(rte_ap_client_factory_t* f) { return f ? f->table : nullptr; }

rte_ap_client_t* rte_ap_client_create(rte_ap_client_factory_t* f, const rte_ap_client_callbacks_t* callbacks,
                                      const char* key, const char* sid, void* user) {
  if (!f || !f->manager) return nullptr;
  auto* h = new rte_ap_client_t();
  h->factory = f;
  // Without callbacks the client is created with a null callback.
  if (callbacks) h->callback.reset(new CallbackInterop(h, *callbacks, user));
  h->visitor.reset(new VisitorInterop(h));
  h->client = f->manager->CreateApClient(h->callback.get(), key ? key : "", sid ? sid : "");
  h->client->SetVisitor(h->visitor.get());
  // Keeps the factory alive for this handle; ReleaseHandle gives it back.
  ++f->refs;
  return h;
}

void rte_ap_client_ref(rte_ap_client_t* c) {
  if (c) ++c->refs;
}

void rte_ap_client_deref(rte_ap_client_t* c) {
  if (!c || --c->refs > 0) return;
  AccessPointClient* client = c->client;
  if (!client) return;
  // Must come before Destroy(), since the visitor frees the handle only once this is null. From
  // Destroy() on, c may be gone, hence the local copy.
  c->client = nullptr;
  if (c->factory->manager) c->factory->manager->OnDestroyClient(client);
  client->Destroy();
}

void rte_ap_client_destroy(rte_ap_client_t* c) { rte_ap_client_deref(c); }

void rte_ap_client_set_timeout(rte_ap_client_t* c, int timeout_ms) {
  if (Usable(c)) c->client->SetTimeout(timeout_ms);
}

void rte_ap_client_set_designated_servers(rte_ap_client_t* c, const char* const* ips, size_t ip_count, int port) {
  // The port keeps its low 16 bits: 70000 becomes 4464.
  if (Usable(c)) c->client->SetDesignatedServers(Texts(ips, ip_count), static_cast<uint16_t>(port));
}

void rte_ap_client_stop_request(rte_ap_client_t* c) {
  if (Usable(c)) c->client->StopRequest();
}

void rte_ap_client_set_force_tcp_transport(rte_ap_client_t* c, int on) {
  if (Usable(c)) c->client->SetForceTcpTransport(on != 0);
}

void rte_ap_client_set_direct(rte_ap_client_t* c, int on) {
  if (Usable(c)) c->client->SetDirect(on != 0);
}

void rte_ap_client_set_sni_type(rte_ap_client_t* c, int sni_type) {
  if (Usable(c)) c->client->SetSniType(sni_type);
}

void rte_ap_client_set_request_strategy(rte_ap_client_t* c, int strategy) {
  // Only the low byte selects the strategy, so 257 acts as 1.
  if (Usable(c)) c->client->SetRequestStrategy(static_cast<kelto::access_point::RequestStrategyType>(strategy & 0xFF));
}

void rte_ap_client_send_request(rte_ap_client_t* c, int uri, uint32_t service_id, const char* body, size_t length,
                                uint32_t family_mask, int append) {
  if (!Usable(c)) return;
  // Copied by length, so zero bytes in the body survive; a null body or a zero length sends an
  // empty one.
  std::string bytes = body && length ? std::string(body, length) : std::string();
  c->client->SendRequest(static_cast<uint16_t>(uri), service_id, bytes, family_mask, append != 0);
}

void rte_ap_client_trigger_connection_changed(rte_ap_client_t* c) {
  if (Usable(c)) c->client->OnConnectionChanged();
}

rte_facility_delegate_t* rte_ap_client_get_shim(rte_ap_client_t* c) {
  return c && c->factory ? c->factory->table : nullptr;
}

char* rte_ap_client_parse_ip(const uint8_t* bytes, size_t length) {
  if (!bytes) return nullptr;
  std::string text = kelto::access_point::protocol::AddressBytesToText(bytes, length);
  return text.empty() ? nullptr : rte_strdup(text.c_str());
}

}  // extern "C"
