/*
 * Serves a C table of facility functions from C++ timers, UDP servers, TCP clients and SOCKS5
 * clients that share one run loop. rte_facility_delegate_create_default builds a DefaultTable,
 * fills its function pointers and attaches the C++ delegate that creates the objects. Each create
 * function finds that delegate from the table, allocates a wrapper that starts with its C struct,
 * and returns a pointer to that struct; later calls cast the pointer back to reach the C++ object.
 * Wrappers are freed through their own destroy function, not by destroying the table.
 */
#include "engine/transport/facility_default.h"

#include "engine/runtime/rte_platform.h"
#include "engine/transport/shim/default_objects.h"
#include "engine/transport/transport_delegate_interop.h"
#include "engine/utils/crypto/rte_crypto.h"
#include "engine/utils/log/logging.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace transport {

namespace {

class TransportDelegateImpl : public TransportDelegateInterface {
 public:
  TransportDelegateImpl(rte_runloop_t* loop, TransportDelegateDefault::Config config)
      : loop_(loop), config_(std::move(config)) {
    // Decided once for the delegate's lifetime. With ports {4000, 4002} the list allocator is
    // built and the range is ignored; with no ports and a range of 5000 to 5010 the range
    // allocator gets those two bounds.
    if (!config_.ports.empty()) {
      allocator_ = std::make_shared<shim::port_list_allocator>(config_.ports);
    } else {
      allocator_ = std::make_shared<shim::port_range_allocator>(config_.port_range_min, config_.port_range_max);
    }
  }

  std::unique_ptr<TimerInterface> CreateTimer(std::function<void()>&& fn, unsigned int interval_ms,
                                              bool repeat) const override {
    return TimerDefault::Create(config_.logger, loop_, std::move(fn), interval_ms, repeat);
  }
  std::unique_ptr<UdpServerInterface> CreateUdpServer(UdpServerCallback&& cb) const override {
    return UdpServerDefault::Create(config_.logger, loop_, allocator_, std::move(cb));
  }
  std::unique_ptr<TcpClientInterface> CreateTcpClient(const std::string& ip, unsigned short port,
                                                      TcpClientCallback&& cb) const override {
    return TcpClientDefault::Create(config_.logger, loop_, ip, port, std::move(cb));
  }
  // Disconnects the client without freeing it; the memory stays with whoever holds the unique_ptr
  // from CreateTcpClient. The result is true for a null client too.
  bool DeleteLater(TcpClientInterface* client) const override {
    if (client) client->disconnect(true);
    return true;
  }
  std::shared_ptr<Sock5ClientInterface> CreateSock5Client(const std::string& ip, unsigned short port) const override {
    return Sock5ClientDefault::Create(config_.logger, loop_, ip, port);
  }
  std::shared_ptr<LogInterface> GetLogger() const override { return config_.logger; }
  std::string GetSdkVersion() const override { return config_.sdk_version; }
  std::string GetAppId() const override { return config_.appid; }
  std::string GetInstallId() const override { return config_.install_id; }
  std::string GetAreaName() const override { return config_.area; }
  int GetNetworkType() const override { return 1; }
  int GetSocketError() const override { return commons::socket_error(); }
  bool IsCryptoEnabled() const override { return rte_crypto_enabled() != 0; }

 private:
  rte_runloop_t* loop_;
  TransportDelegateDefault::Config config_;
  std::shared_ptr<shim::port_allocator> allocator_;
};

// The default table: the public functions, then its private part.
struct DefaultTable {
  // Has to stay the first member, because Of casts a pointer to this table into a pointer to the
  // whole struct. The braces zero it, so a function that is not assigned stays null.
  rte_facility_delegate_t table{};
  rte_runloop_t* loop = nullptr;
  // Own copies of the two log functions: DefaultLogger and the engine's log route read these, so
  // changing the pointers in the public table does not redirect them.
  void (*log_enable)(rte_facility_delegate_t*, int) = nullptr;
  void (*log_write)(rte_facility_delegate_t*, rte_tp_log_level_t, const char*, va_list) = nullptr;
  // Duplicates owned by this struct, or null when the configuration gave no text;
  // rte_facility_delegate_destroy frees them.
  char* appid = nullptr;
  char* install_id = nullptr;
  char* sdk_version = nullptr;
  char* area = nullptr;
  std::shared_ptr<TransportDelegateInterface> delegate;
};

// A line is built only when the host would write it at the level it gets; the host's function outlives every table.
kelto::logging::LogGate LogGateOf(int (*would_write)(rte_tp_log_level_t)) {
  // An empty gate lets every line be formatted, which differs from the gate that refuses
  // everything when there is no writer.
  if (!would_write) return nullptr;
  // Captures only the function pointer, not the table, so a gate call that overlaps the table's
  // destruction touches none of its memory.
  return [would_write](kelto::logging::Severity severity) { return would_write(rte_tp_log_level_of(severity)) != 0; };
}

// Works only for tables made by rte_facility_delegate_create_default; another table has no
// DefaultTable around it and the fields read would be stray memory. Const is dropped so that
// read-only callers can share the cast.
DefaultTable* Of(const rte_facility_delegate_t* table) {
  return reinterpret_cast<DefaultTable*>(const_cast<rte_facility_delegate_t*>(table));
}

TransportDelegateInterface* DelegateOf(const rte_facility_delegate_t* table) {
  return table ? Of(table)->delegate.get() : nullptr;
}

// Borrows the table and looks up the functions on each call, so it must not be used after the
// table is deleted.
class DefaultLogger : public LogInterface {
 public:
  explicit DefaultLogger(rte_facility_delegate_t* table) : table_(table) {}
  void SetEnable(bool on) override {
    if (auto fn = Of(table_)->log_enable) fn(table_, on ? 1 : 0);
  }
  void Write(LogLevel level, const char* format, ...) override __attribute__((format(printf, 3, 4))) {
    auto fn = Of(table_)->log_write;
    if (!fn || !format) return;
    va_list args;
    va_start(args, format);
    fn(table_, rte_tp_log_level_of(level), format, args);
    va_end(args);
  }

 private:
  rte_facility_delegate_t* table_;
};

// C objects: the public functions, then the served object.
struct DefaultTimer {
  // First member on purpose: Served and DestroyServed cast between this struct and the whole
  // object. The same holds for the other wrappers.
  rte_tp_timer_t c{};
  std::unique_ptr<TimerInterface> timer;
  // Null until start is called; each start replaces it.
  void* user = nullptr;
};

struct DefaultUdp {
  rte_tp_udp_t c{};
  std::unique_ptr<UdpServerInterface> udp;
  // Backs the pointer that get_local_ip returns, which stays valid until the next such call or the
  // object's destruction.
  std::string local_ip;
};

struct DefaultSock5 {
  rte_tp_sock5_client_t c{};
  std::shared_ptr<Sock5ClientInterface> client;
  std::string wan_ip;
  std::string local_ip;
};

struct DefaultTcp {
  rte_tp_tcp_t c{};
  std::unique_ptr<TcpClientInterface> tcp;
};

// The compiler cannot check that T is the wrapper around this C struct, so each caller has to name
// the type that its create function allocated.
template <class T, class C>
T* Served(C* c) {
  return reinterpret_cast<T*>(const_cast<std::remove_const_t<C>*>(c));
}

// Instantiated per wrapper so that delete runs the right destructor and releases the C++ object
// inside. It needs base at the start of the C struct and the C struct at the start of the wrapper.
template <class T>
void DestroyServed(rte_tp_object_t* object) {
  delete reinterpret_cast<T*>(object);
}

// The user pointer arrives with start rather than here, unlike the UDP and TCP objects, which fix
// it at creation.
rte_tp_timer_t* TimerCreate(rte_facility_delegate_t* table, void (*on_timer)(rte_tp_timer_t*, void*),
                            unsigned int interval_ms, int repeat) {
  auto* delegate = DelegateOf(table);
  if (!delegate) return nullptr;
  auto* object = new DefaultTimer();
  object->c.base.version = 1;
  object->c.base.destroy = DestroyServed<DefaultTimer>;
  object->c.start = [](rte_tp_timer_t* c, void* user) {
    auto* self = Served<DefaultTimer>(c);
    // Stored before Start so that the first tick already sees it.
    self->user = user;
    if (self->timer) self->timer->Start();
  };
  object->c.stop = [](rte_tp_timer_t* c) {
    auto* self = Served<DefaultTimer>(c);
    if (self->timer) self->timer->Stop();
  };
  // The wrapper is allocated before the timer because the callback captures its address. The
  // wrapper owns the timer, and a failed creation frees the wrapper at once since the caller never
  // receives it.
  object->timer = delegate->CreateTimer(
      [object, on_timer] {
        if (on_timer) on_timer(&object->c, object->user);
      },
      interval_ms, repeat != 0);
  if (!object->timer) {
    delete object;
    return nullptr;
  }
  return &object->c;
}

rte_tp_udp_t* UdpCreate(rte_facility_delegate_t* table,
                        void (*on_data)(rte_tp_udp_t*, const char*, unsigned short, const char*, unsigned long, void*),
                        void (*on_error)(rte_tp_udp_t*, int, void*), void* user) {
  auto* delegate = DelegateOf(table);
  if (!delegate) return nullptr;
  auto* object = new DefaultUdp();
  rte_tp_udp_t& c = object->c;
  c.base.version = 1;
  c.base.destroy = DestroyServed<DefaultUdp>;
  c.set_socket_ip_tos = [](rte_tp_udp_t* u, int on) {
    if (auto& s = Served<DefaultUdp>(u)->udp) s->set_socket_ip_tos(on != 0);
  };
  c.get_local_ip = [](const rte_tp_udp_t* u) -> const char* {
    auto* self = Served<DefaultUdp>(u);
    if (!self->udp) return nullptr;
    self->local_ip = self->udp->local_ip();
    return self->local_ip.c_str();
  };
  c.get_local_port = [](const rte_tp_udp_t* u) -> unsigned short {
    auto& s = Served<DefaultUdp>(u)->udp;
    return s ? s->local_port() : 0;
  };
  c.bind = [](rte_tp_udp_t* u, int family) -> int {
    auto& s = Served<DefaultUdp>(u)->udp;
    // The && is evaluated before the ?:, so a missing server and a failed bind both come out as 0.
    return s && s->bind(family) ? 1 : 0;
  };
  c.bind_ip = [](rte_tp_udp_t* u, int family, const char* ip) -> int {
    auto& s = Served<DefaultUdp>(u)->udp;
    return s && s->bind(family, ip ? ip : "") ? 1 : 0;
  };
  c.bind_device = [](rte_tp_udp_t* u, int family, const char* device) -> int {
    auto& s = Served<DefaultUdp>(u)->udp;
    // The C call takes the family first and the C++ call takes the device first, so the arguments
    // swap places here. A null device becomes an empty string because std::string cannot be built
    // from null.
    return s && s->bind_device(device ? device : "", family) ? 1 : 0;
  };
  c.binded = [](const rte_tp_udp_t* u) -> int {
    auto& s = Served<DefaultUdp>(u)->udp;
    return s && s->binded() ? 1 : 0;
  };
  c.set_socket_buffer_size = [](rte_tp_udp_t* u, unsigned long size) -> int {
    auto& s = Served<DefaultUdp>(u)->udp;
    return s ? s->set_socket_buffer_size(size) : 0;
  };
  c.set_proxy_server = [](rte_tp_udp_t* u, const rte_tp_sock5_client_t* client) -> int {
    auto& s = Served<DefaultUdp>(u)->udp;
    if (!s) return 0;
    // Stays empty for a null client, and the empty pointer is still passed on, so the server
    // decides what having no proxy means.
    std::shared_ptr<Sock5ClientInterface> wrapper;
    if (client) wrapper = std::make_shared<Sock5ClientInteropImpl>(const_cast<rte_tp_sock5_client_t*>(client));
    return s->set_proxy_server(wrapper) ? 1 : 0;
  };
  c.get_socket_fd = [](const rte_tp_udp_t* u) -> int {
    auto& s = Served<DefaultUdp>(u)->udp;
    // Uses -1 where get_local_port uses 0, because 0 is a valid descriptor.
    return s ? s->get_socket_fd() : -1;
  };
  c.send_buffer = [](rte_tp_udp_t* u, const char* ip, unsigned short port, const char* data,
                     unsigned long len) -> int {
    auto& s = Served<DefaultUdp>(u)->udp;
    return s ? s->send_buffer(ip ? ip : "", port, data, len) : 0;
  };
  UdpServerCallback callback;
  if (on_data) {
    callback.data = [object, on_data, user](UdpServerInterface*, const std::string& ip, unsigned short port,
                                            const char* data, unsigned long len) {
      on_data(&object->c, ip.c_str(), port, data, len, user);
    };
  }
  if (on_error) {
    callback.error = [object, on_error, user](UdpServerInterface*, int error) { on_error(&object->c, error, user); };
  }
  object->udp = delegate->CreateUdpServer(std::move(callback));
  if (!object->udp) {
    delete object;
    return nullptr;
  }
  return &object->c;
}

// Assigning to the cache first gives the text a home in the wrapper, since the argument may be a
// temporary that ends with the calling expression. The returned pointer lasts until the same cache
// is written again or the wrapper is destroyed.
const char* CachedText(std::string& cache, const std::string& text) {
  cache = text;
  return cache.c_str();
}

rte_tp_sock5_client_t* Sock5Create(rte_facility_delegate_t* table, const char* ip, unsigned short port) {
  auto* delegate = DelegateOf(table);
  if (!delegate) return nullptr;
  auto* object = new DefaultSock5();
  rte_tp_sock5_client_t& c = object->c;
  c.base.version = 1;
  c.base.destroy = DestroyServed<DefaultSock5>;
  c.get_wan_ip = [](const rte_tp_sock5_client_t* s) -> const char* {
    auto* self = Served<DefaultSock5>(s);
    return self->client ? CachedText(self->wan_ip, self->client->GetWanIp()) : nullptr;
  };
  c.set_wan_ip = [](rte_tp_sock5_client_t* s, const char* wan) {
    if (auto& client = Served<DefaultSock5>(s)->client) client->SetWanIp(wan ? wan : "");
  };
  c.get_connection_id = [](const rte_tp_sock5_client_t* s) -> unsigned int {
    auto& client = Served<DefaultSock5>(s)->client;
    return client ? client->GetConnectionId() : 0;
  };
  c.set_connection_id = [](rte_tp_sock5_client_t* s, unsigned int id) {
    if (auto& client = Served<DefaultSock5>(s)->client) client->SetConnectionId(id);
  };
  c.start_ignore_last_ts = [](rte_tp_sock5_client_t* s) {
    if (auto& client = Served<DefaultSock5>(s)->client) client->StartIgnoreLastTs();
  };
  c.stop_ignore_last_ts = [](rte_tp_sock5_client_t* s) {
    if (auto& client = Served<DefaultSock5>(s)->client) client->StopIgnoreLastTs();
  };
  c.get_last_transport_send_ts = [](const rte_tp_sock5_client_t* s) -> uint64_t {
    auto& client = Served<DefaultSock5>(s)->client;
    return client ? client->LastTransportSendTs() : 0;
  };
  c.get_local_ip = [](const rte_tp_sock5_client_t* s) -> const char* {
    auto* self = Served<DefaultSock5>(s);
    return self->client ? CachedText(self->local_ip, self->client->GetLocalIp()) : nullptr;
  };
  c.get_local_port = [](const rte_tp_sock5_client_t* s) -> unsigned short {
    auto& client = Served<DefaultSock5>(s)->client;
    return client ? client->GetLocalPort() : 0;
  };
  c.get_impl = [](const rte_tp_sock5_client_t* s) -> void* {
    auto& client = Served<DefaultSock5>(s)->client;
    return client ? client->GetImpl() : nullptr;
  };
  object->client = delegate->CreateSock5Client(ip ? ip : "", port);
  if (!object->client) {
    delete object;
    return nullptr;
  }
  return &object->c;
}

rte_tp_tcp_t* TcpCreate(rte_facility_delegate_t* table, const char* ip, unsigned short port,
                        void (*on_connect)(rte_tp_tcp_t*, int, void*),
                        int (*on_data)(rte_tp_tcp_t*, const char*, unsigned long, void*),
                        void (*on_error)(rte_tp_tcp_t*, void*), void* user) {
  auto* delegate = DelegateOf(table);
  if (!delegate) return nullptr;
  auto* object = new DefaultTcp();
  rte_tp_tcp_t& c = object->c;
  c.base.version = 1;
  c.base.destroy = DestroyServed<DefaultTcp>;
  c.connect = [](rte_tp_tcp_t* t) -> int {
    auto& s = Served<DefaultTcp>(t)->tcp;
    return s && s->connect() ? 1 : 0;
  };
  c.set_timeout = [](rte_tp_tcp_t* t, unsigned int timeout) -> int {
    auto& s = Served<DefaultTcp>(t)->tcp;
    return s && s->set_timeout(timeout) ? 1 : 0;
  };
  c.is_connected = [](const rte_tp_tcp_t* t) -> int {
    auto& s = Served<DefaultTcp>(t)->tcp;
    return s && s->is_connected() ? 1 : 0;
  };
  c.send_buffer = [](rte_tp_tcp_t* t, const char* data, unsigned long len) -> int {
    auto& s = Served<DefaultTcp>(t)->tcp;
    return s ? s->send_buffer(data, len) : 0;
  };
  c.disconnect = [](rte_tp_tcp_t* t, int flag) -> int {
    auto& s = Served<DefaultTcp>(t)->tcp;
    return s && s->disconnect(flag != 0) ? 1 : 0;
  };
  // Fills counts and returns 0 only when the client reports a queue and counts is not null;
  // otherwise it returns -1 and leaves counts untouched. A queue of 3000 queued and 1200 sent is
  // copied as those two numbers.
  c.get_write_queue = [](const rte_tp_tcp_t* t, rte_tp_write_queue_t* counts) -> int {
    auto& s = Served<DefaultTcp>(t)->tcp;
    auto queue = s ? s->write_queue() : std::nullopt;
    if (!queue || !counts) return -1;
    counts->queued = queue->queued;
    counts->sent = queue->sent;
    return 0;
  };
  TcpClientCallback callback;
  callback.connect = [object, on_connect, user](TcpClientInterface*, bool connected) {
    if (on_connect) on_connect(&object->c, connected ? 1 : 0, user);
  };
  callback.data = [object, on_data, user](TcpClientInterface*, const char* data, unsigned long len) {
    // With no data function the answer is -1; otherwise the host's own result goes back to the TCP
    // client unchanged.
    return on_data ? on_data(&object->c, data, len, user) : -1;
  };
  callback.error = [object, on_error, user](TcpClientInterface*) {
    if (on_error) on_error(&object->c, user);
  };
  object->tcp = delegate->CreateTcpClient(ip ? ip : "", port, std::move(callback));
  if (!object->tcp) {
    delete object;
    return nullptr;
  }
  return &object->c;
}

const char* TextOr(const char* text) { return text ? text : ""; }

}  // namespace

std::shared_ptr<TransportDelegateInterface> TransportDelegateDefault::Create(rte_runloop_t* loop, Config config) {
  return std::make_shared<TransportDelegateImpl>(loop, std::move(config));
}

}  // namespace transport
}  // namespace kelto

using kelto::transport::DefaultTable;

extern "C" rte_facility_delegate_t* rte_facility_delegate_create_default(rte_runloop_t* loop,
                                                                         const rte_facility_default_config_t* config) {
  using namespace kelto::transport;
  if (!loop || !config) return nullptr;
  auto* owner = new DefaultTable();
  owner->loop = loop;
  owner->log_enable = config->log_enable;
  owner->log_write = config->log_write;
  // Copied, so the caller may release the configuration's texts once this function returns.
  owner->appid = config->appid ? rte_strdup(config->appid) : nullptr;
  owner->install_id = config->install_id ? rte_strdup(config->install_id) : nullptr;
  owner->sdk_version = config->sdk_version ? rte_strdup(config->sdk_version) : nullptr;
  owner->area = config->area ? rte_strdup(config->area) : nullptr;
  rte_facility_delegate_t& t = owner->table;
  t.timer_create = TimerCreate;
  t.udp_create = UdpCreate;
  t.sock5_client_create = Sock5Create;
  t.tcp_create = TcpCreate;
  // Forwards both pointers untouched, so what they point to has to live until the task has run.
  t.task_post = [](const rte_facility_delegate_t* table, void (*task)(void*, void*), void* a, void* b) {
    if (table && task) rte_runloop_post_task_tail(Of(table)->loop, task, a, b);
  };
  t.log_enable = config->log_enable;
  t.log_write = config->log_write;
  // The returned text belongs to the table and is gone once the table is destroyed, unless it is
  // the empty literal.
  t.get_sdk_version = [](rte_facility_delegate_t* table) { return TextOr(table ? Of(table)->sdk_version : nullptr); };
  t.get_appid = [](rte_facility_delegate_t* table) { return TextOr(table ? Of(table)->appid : nullptr); };
  t.get_install_id = [](rte_facility_delegate_t* table) { return TextOr(table ? Of(table)->install_id : nullptr); };
  t.get_area = [](rte_facility_delegate_t* table) { return TextOr(table ? Of(table)->area : nullptr); };
  t.get_network_type = [](rte_facility_delegate_t*) { return 1; };
  t.get_sock_error = [](rte_facility_delegate_t*) { return kelto::commons::socket_error(); };
  t.get_crypto_access = [](rte_facility_delegate_t*) { return rte_crypto_enabled(); };

  TransportDelegateDefault::Config delegate_config;
  delegate_config.logger = std::make_shared<DefaultLogger>(&owner->table);
  delegate_config.sdk_version = TextOr(config->sdk_version);
  delegate_config.appid = TextOr(config->appid);
  delegate_config.install_id = TextOr(config->install_id);
  delegate_config.area = TextOr(config->area);
  // Both the pointer and the count must be set for the list to be used. The ports go into a set,
  // so {4000, 4000, 4002} leaves two entries.
  if (config->port_list && config->port_count) {
    delegate_config.ports.insert(config->port_list, config->port_list + config->port_count);
  }
  delegate_config.port_range_min = config->port_range_min;
  delegate_config.port_range_max = config->port_range_max;
  owner->delegate = TransportDelegateDefault::Create(loop, std::move(delegate_config));

  // Added, not set: another facility table of the process keeps its own delegate, and gets the lines back once
  // this one goes.
  kelto::logging::AddLogDelegate(
      [](kelto::logging::Severity severity, const char* format, va_list args, void* user) {
        auto* table = static_cast<DefaultTable*>(user);
        if (table && table->log_write) {
          table->log_write(&table->table, rte_tp_log_level_of(severity), format, args);
        }
      },
      owner,
      // Without a writer no line is built: they would be formatted only to be dropped.
      config->log_write ? kelto::transport::LogGateOf(config->log_would_write)
                        : kelto::logging::LogGate([](kelto::logging::Severity) { return false; }));
  return &owner->table;
}

extern "C" void rte_facility_delegate_destroy(rte_facility_delegate_t* table) {
  if (!table) return;
  auto* owner = kelto::transport::Of(table);
  for (char** text : {&owner->appid, &owner->install_id, &owner->sdk_version, &owner->area}) {
    rte_free(*text);
    *text = nullptr;
  }
  // The delegate goes first, while the owner and its log route still exist, so a line written
  // during its teardown has somewhere to go. The route is removed before delete because it carries
  // the owner as its user pointer, and a later line would read freed memory.
  owner->delegate.reset();
  kelto::logging::RemoveLogDelegate(owner);
  delete owner;
}
