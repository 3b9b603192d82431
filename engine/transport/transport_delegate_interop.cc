/*
 * Turns the C++ transport interfaces into calls on a host-supplied C function table, and C
 * callbacks back into C++ ones. The delegate hands the table to the timer, UDP, TCP and SOCKS5
 * wrappers it creates; a wrapper asks the table for a C object, then calls the functions stored in
 * that object. In the other direction, static callbacks receive the wrapper as their user pointer
 * and forward to the stored C++ handler. A missing table, object or function is tolerated: the
 * call is skipped or yields a fallback value. The SOCKS5 client also has a reverse wrapper, which
 * shows a C++ client to the C side.
 */
#include "engine/transport/transport_delegate_interop.h"

#include <cstdarg>

namespace kelto {
namespace transport {

namespace {

// The table function `member`, or null when the table or the function is missing.
#define TABLE_FN(table, member) ((table) ? (table)->member : nullptr)
// Same lookup for an object the table created. It is a macro because the function pointer type
// differs per member; the object argument is evaluated twice, so pass a plain variable or field.
#define OBJECT_FN(object, member) ((object) ? (object)->member : nullptr)

// Callers cast their timer, UDP, TCP or SOCKS5 object to the common header type, which works only
// while those C structs begin with that header. A null object or a null destroy is skipped.
void DestroyObject(rte_tp_object_t* object) {
  if (object && object->destroy) object->destroy(object);
}

}  // namespace

void LoggerInteropImpl::SetEnable(bool on) {
  if (auto fn = TABLE_FN(table_, log_enable)) fn(table_, on ? 1 : 0);
}

// The variable arguments travel as a va_list, so log_write must consume them as vprintf does. The
// early return sits before va_start, which keeps va_start and va_end paired on both paths.
void LoggerInteropImpl::Write(LogLevel level, const char* format, ...) {
  auto fn = TABLE_FN(table_, log_write);
  if (!fn || !format) return;
  va_list args;
  va_start(args, format);
  fn(table_, rte_tp_log_level_of(level), format, args);
  va_end(args);
}

// fn_ is filled before the C timer exists, so a callback that comes right after start finds its
// function. running_ becomes true even when no C timer could be made.
TimerInteropImpl::TimerInteropImpl(rte_facility_delegate_t* table, std::function<void()>&& fn,
                                   unsigned int interval_ms, bool repeat)
    : table_(table), fn_(std::move(fn)) {
  if (auto create = TABLE_FN(table_, timer_create)) timer_ = create(table_, TimerCallback, interval_ms, repeat ? 1 : 0);
  // The user pointer is given to start, not to create, so Start() has to pass it again when the
  // timer is restarted.
  if (timer_ && timer_->start) timer_->start(timer_, this);
  running_ = true;
}

// There is no separate stop call, so destroy itself has to end the callbacks: their user pointer
// is this object. fn_ is still alive while destroy runs, as members are destroyed after the body.
TimerInteropImpl::~TimerInteropImpl() { DestroyObject(reinterpret_cast<rte_tp_object_t*>(timer_)); }

void TimerInteropImpl::TimerCallback(rte_tp_timer_t*, void* user) {
  auto* self = static_cast<TimerInteropImpl*>(user);
  if (self && self->fn_) self->fn_();
}

// Does nothing while running_ is set. TimerCallback leaves that flag alone, so a one-shot timer
// that has fired still counts as running and needs Stop() before Start() arms it again.
void TimerInteropImpl::Start() {
  if (running_) return;
  if (auto fn = OBJECT_FN(timer_, start)) fn(timer_, this);
  running_ = true;
}

void TimerInteropImpl::Stop() {
  if (!running_) return;
  if (auto fn = OBJECT_FN(timer_, stop)) fn(timer_);
  running_ = false;
}

// Fills the C object with lambdas that capture nothing, since only those convert to plain C
// function pointers. Each one recovers the C++ client from its object argument through Client().
// Members not assigned here stay null because object_ is value-initialized.
ReverseSock5ClientInteropImpl::ReverseSock5ClientInteropImpl(std::shared_ptr<Sock5ClientInterface> client)
    : client_(std::move(client)) {
  object_.self = this;
  rte_tp_sock5_client_t& object = object_.c;
  object.base.version = 1;
  // The pointer refers to the string the client returned by reference, so it holds only until that
  // string changes or the client goes away.
  object.get_wan_ip = [](const rte_tp_sock5_client_t* c) { return Client(c)->GetWanIp().c_str(); };
  // Null becomes an empty string, because building a std::string from a null pointer is undefined.
  object.set_wan_ip = [](rte_tp_sock5_client_t* c, const char* ip) { Client(c)->SetWanIp(ip ? ip : ""); };
  object.get_connection_id = [](const rte_tp_sock5_client_t* c) { return Client(c)->GetConnectionId(); };
  object.set_connection_id = [](rte_tp_sock5_client_t* c, unsigned int id) { Client(c)->SetConnectionId(id); };
  object.start_ignore_last_ts = [](rte_tp_sock5_client_t* c) { Client(c)->StartIgnoreLastTs(); };
  object.stop_ignore_last_ts = [](rte_tp_sock5_client_t* c) { Client(c)->StopIgnoreLastTs(); };
  object.get_last_transport_send_ts = [](const rte_tp_sock5_client_t* c) { return Client(c)->LastTransportSendTs(); };
  object.get_local_ip = [](const rte_tp_sock5_client_t* c) { return Client(c)->GetLocalIp().c_str(); };
  object.get_local_port = [](const rte_tp_sock5_client_t* c) { return Client(c)->GetLocalPort(); };
  // A UDP endpoint installs the relay behind this object; without it datagrams would leave unwrapped.
  object.get_impl = [](const rte_tp_sock5_client_t* c) { return Client(c)->GetImpl(); };
}

// Valid because c is the first member of Object, so both share one address. The pointer must come
// from c_object(); a copy of the C struct alone has no self behind it. The client is not checked
// for null, and set_proxy_server wraps only a non-null one.
Sock5ClientInterface* ReverseSock5ClientInteropImpl::Client(const rte_tp_sock5_client_t* c) {
  return reinterpret_cast<const Object*>(c)->self->client_.get();
}

// The callbacks are stored before udp_create runs, so data delivered as soon as the socket exists
// already has a handler. If creation yields null, the methods below return their fallback values.
UdpServerInteropImpl::UdpServerInteropImpl(rte_facility_delegate_t* table, UdpServerCallback&& cb)
    : cb_(std::move(cb)) {
  if (auto create = TABLE_FN(table, udp_create)) udp_ = create(table, OnData, OnError, this);
}

UdpServerInteropImpl::~UdpServerInteropImpl() {
  // The C socket goes first because it may still hold the pointer to the relay object inside
  // proxy_; releasing the relay earlier would leave that pointer dangling during destroy.
  DestroyObject(reinterpret_cast<rte_tp_object_t*>(udp_));
  proxy_.reset();
}

// The address is copied into a string, with null read as empty, while the payload is passed on as
// the raw pointer and length without a copy.
void UdpServerInteropImpl::OnData(rte_tp_udp_t*, const char* ip, unsigned short port, const char* data,
                                  unsigned long len, void* user) {
  auto* self = static_cast<UdpServerInteropImpl*>(user);
  if (self->cb_.data) self->cb_.data(self, std::string(ip ? ip : ""), port, data, len);
}

void UdpServerInteropImpl::OnError(rte_tp_udp_t*, int error, void* user) {
  auto* self = static_cast<UdpServerInteropImpl*>(user);
  if (self->cb_.error) self->cb_.error(self, error);
}

void UdpServerInteropImpl::set_socket_ip_tos(bool on) {
  if (auto fn = OBJECT_FN(udp_, set_socket_ip_tos)) fn(udp_, on ? 1 : 0);
}

// Copies the C text at once, so the result does not depend on how long the C side keeps its
// buffer.
std::string UdpServerInteropImpl::local_ip() const {
  auto fn = OBJECT_FN(udp_, get_local_ip);
  const char* text = fn ? fn(udp_) : nullptr;
  return text ? text : "";
}

unsigned short UdpServerInteropImpl::local_port() const {
  auto fn = OBJECT_FN(udp_, get_local_port);
  return fn ? fn(udp_) : 0;
}

// The C function reports success as any nonzero value; a missing socket or function counts as
// failure.
bool UdpServerInteropImpl::bind(int family) {
  auto fn = OBJECT_FN(udp_, bind);
  return fn && fn(udp_, family) != 0;
}

bool UdpServerInteropImpl::bind(int family, const std::string& ip) {
  auto fn = OBJECT_FN(udp_, bind_ip);
  return fn && fn(udp_, family, ip.c_str()) != 0;
}

bool UdpServerInteropImpl::binded() const {
  auto fn = OBJECT_FN(udp_, binded);
  return fn && fn(udp_) != 0;
}

bool UdpServerInteropImpl::bind_device(const std::string& device, int family) {
  auto fn = OBJECT_FN(udp_, bind_device);
  return fn && fn(udp_, family, device.c_str()) != 0;
}

int UdpServerInteropImpl::set_socket_buffer_size(unsigned long size) {
  auto fn = OBJECT_FN(udp_, set_socket_buffer_size);
  return fn ? fn(udp_, size) : -1;
}

// Wraps the client as a C object and gives it to the socket. Without the C function it returns
// false and leaves the relay already in place untouched.
bool UdpServerInteropImpl::set_proxy_server(std::shared_ptr<Sock5ClientInterface> client) {
  auto fn = OBJECT_FN(udp_, set_proxy_server);
  if (!fn) return false;
  // No client installs no relay: the C side gets no object to call.
  auto wrapper = client ? std::make_shared<ReverseSock5ClientInteropImpl>(std::move(client)) : nullptr;
  const int result = fn(udp_, wrapper ? wrapper->c_object() : nullptr);
  // The old relay is released only here, after the C side has been given its replacement. The new
  // one is kept even when the result is 0, since the C side may have stored the pointer anyway.
  proxy_ = std::move(wrapper);
  return result != 0;
}

int UdpServerInteropImpl::get_socket_fd() const {
  auto fn = OBJECT_FN(udp_, get_socket_fd);
  return fn ? fn(udp_) : -1;
}

// Returns the C function's result unchanged, or 0 when there is no socket or function to send
// with.
int UdpServerInteropImpl::send_buffer(const std::string& ip, unsigned short port, const char* data,
                                      unsigned long len) {
  auto fn = OBJECT_FN(udp_, send_buffer);
  return fn ? fn(udp_, ip.c_str(), port, data, len) : 0;
}

TcpClientInteropImpl::TcpClientInteropImpl(rte_facility_delegate_t* table, const std::string& ip,
                                           unsigned short port, TcpClientCallback&& cb)
    : cb_(std::move(cb)) {
  // Passes the three static callbacks and this as their user pointer; cb_ is already set by then,
  // so an early callback finds its handlers.
  if (auto create = TABLE_FN(table, tcp_create)) tcp_ = create(table, ip.c_str(), port, OnConnect, OnData, OnError, this);
}

TcpClientInteropImpl::~TcpClientInteropImpl() { DestroyObject(reinterpret_cast<rte_tp_object_t*>(tcp_)); }

void TcpClientInteropImpl::OnConnect(rte_tp_tcp_t*, int connected, void* user) {
  auto* self = static_cast<TcpClientInteropImpl*>(user);
  if (self->cb_.connect) self->cb_.connect(self, connected != 0);
}

// Unlike the other callbacks, this one answers the C side: the handler's result goes back
// unchanged, or -1 when no data handler is set.
int TcpClientInteropImpl::OnData(rte_tp_tcp_t*, const char* data, unsigned long len, void* user) {
  auto* self = static_cast<TcpClientInteropImpl*>(user);
  return self->cb_.data ? self->cb_.data(self, data, len) : -1;
}

void TcpClientInteropImpl::OnError(rte_tp_tcp_t*, void* user) {
  auto* self = static_cast<TcpClientInteropImpl*>(user);
  if (self->cb_.error) self->cb_.error(self);
}

bool TcpClientInteropImpl::connect() {
  auto fn = OBJECT_FN(tcp_, connect);
  return fn && fn(tcp_) != 0;
}

bool TcpClientInteropImpl::set_timeout(unsigned int timeout) {
  auto fn = OBJECT_FN(tcp_, set_timeout);
  return fn && fn(tcp_, timeout) != 0;
}

bool TcpClientInteropImpl::is_connected() const {
  auto fn = OBJECT_FN(tcp_, is_connected);
  return fn && fn(tcp_) != 0;
}

int TcpClientInteropImpl::send_buffer(const char* data, unsigned long len) {
  auto fn = OBJECT_FN(tcp_, send_buffer);
  return fn ? fn(tcp_, data, len) : 0;
}

bool TcpClientInteropImpl::disconnect(bool flag) {
  auto fn = OBJECT_FN(tcp_, disconnect);
  return fn && fn(tcp_, flag ? 1 : 0) != 0;
}

// Here 0 from the C function means success, the reverse of connect() and its neighbours. For
// example, a return of 0 with queued 10 and sent 4 gives {10, 4}, while a return of 1 gives
// nullopt. An empty optional therefore means unknown, not an empty queue.
std::optional<WriteQueueCounts> TcpClientInteropImpl::write_queue() const {
  auto fn = OBJECT_FN(tcp_, get_write_queue);
  rte_tp_write_queue_t counts{};
  if (!fn || fn(tcp_, &counts) != 0) return std::nullopt;
  return WriteQueueCounts{counts.queued, counts.sent};
}

Sock5ClientInteropImpl::Sock5ClientInteropImpl(rte_facility_delegate_t* table, const std::string& ip,
                                               unsigned short port)
    : owns_(true) {
  if (auto create = TABLE_FN(table, sock5_client_create)) client_ = create(table, ip.c_str(), port);
}

// owns_ keeps its default of false, so the destructor leaves the host's client alone.
Sock5ClientInteropImpl::Sock5ClientInteropImpl(rte_tp_sock5_client_t* client) : client_(client) {}

Sock5ClientInteropImpl::~Sock5ClientInteropImpl() {
  if (owns_) DestroyObject(reinterpret_cast<rte_tp_object_t*>(client_));
}

// Asks the C client on each call and stores the answer in wan_ip_, because the interface returns a
// reference and needs a string that outlives the call. A later call may change the text behind an
// earlier reference. Without a getter, the value last given to SetWanIp is returned.
const std::string& Sock5ClientInteropImpl::GetWanIp() {
  if (auto fn = OBJECT_FN(client_, get_wan_ip)) {
    const char* text = fn(client_);
    wan_ip_ = text ? text : "";
  }
  return wan_ip_;
}

void Sock5ClientInteropImpl::SetWanIp(const std::string& ip) {
  if (auto fn = OBJECT_FN(client_, set_wan_ip)) fn(client_, ip.c_str());
  // The local copy lets GetWanIp answer even when the C client has no getter.
  wan_ip_ = ip;
}

unsigned int Sock5ClientInteropImpl::GetConnectionId() {
  auto fn = OBJECT_FN(client_, get_connection_id);
  return fn ? fn(client_) : 0;
}

void Sock5ClientInteropImpl::SetConnectionId(unsigned int id) {
  if (auto fn = OBJECT_FN(client_, set_connection_id)) fn(client_, id);
}

void Sock5ClientInteropImpl::StartIgnoreLastTs() {
  if (auto fn = OBJECT_FN(client_, start_ignore_last_ts)) fn(client_);
}

void Sock5ClientInteropImpl::StopIgnoreLastTs() {
  if (auto fn = OBJECT_FN(client_, stop_ignore_last_ts)) fn(client_);
}

// Refreshes local_ip_ in the same way. There is no setter, so without a C getter the result is
// empty.
const std::string& Sock5ClientInteropImpl::GetLocalIp() {
  if (auto fn = OBJECT_FN(client_, get_local_ip)) {
    const char* text = fn(client_);
    local_ip_ = text ? text : "";
  }
  return local_ip_;
}

unsigned short Sock5ClientInteropImpl::GetLocalPort() {
  auto fn = OBJECT_FN(client_, get_local_port);
  return fn ? fn(client_) : 0;
}

uint64_t Sock5ClientInteropImpl::LastTransportSendTs() const {
  auto fn = OBJECT_FN(client_, get_last_transport_send_ts);
  return fn ? fn(client_) : 0;
}

// If this client is itself wrapped for set_proxy_server, the relay's get_impl ends up here, so the
// C side gets its own pointer back through both wrappers.
void* Sock5ClientInteropImpl::GetImpl() const {
  auto fn = OBJECT_FN(client_, get_impl);
  return fn ? fn(client_) : nullptr;
}

TransportDelegateInteropImpl::TransportDelegateInteropImpl(rte_facility_delegate_t* table)
    : table_(table), logger_(std::make_shared<LoggerInteropImpl>(table)) {}

// The returned timer is already started; destroying the unique_ptr destroys the C timer too.
std::unique_ptr<TimerInterface> TransportDelegateInteropImpl::CreateTimer(std::function<void()>&& fn,
                                                                          unsigned int interval_ms,
                                                                          bool repeat) const {
  return std::make_unique<TimerInteropImpl>(table_, std::move(fn), interval_ms, repeat);
}

std::unique_ptr<UdpServerInterface> TransportDelegateInteropImpl::CreateUdpServer(UdpServerCallback&& cb) const {
  return std::make_unique<UdpServerInteropImpl>(table_, std::move(cb));
}

std::unique_ptr<TcpClientInterface> TransportDelegateInteropImpl::CreateTcpClient(const std::string& ip,
                                                                                  unsigned short port,
                                                                                  TcpClientCallback&& cb) const {
  return std::make_unique<TcpClientInteropImpl>(table_, ip, port, std::move(cb));
}

bool TransportDelegateInteropImpl::DeleteLater(TcpClientInterface*) const { return true; }

std::shared_ptr<Sock5ClientInterface> TransportDelegateInteropImpl::CreateSock5Client(const std::string& ip,
                                                                                      unsigned short port) const {
  return std::make_shared<Sock5ClientInteropImpl>(table_, ip, port);
}

std::shared_ptr<LogInterface> TransportDelegateInteropImpl::GetLogger() const { return logger_; }

// fn is null when the table is missing, so the table is never passed on as null. The text is
// copied, and null becomes an empty string.
std::string TransportDelegateInteropImpl::Text(const char* (*fn)(rte_facility_delegate_t*)) const {
  const char* text = fn ? fn(table_) : nullptr;
  return text ? text : "";
}

std::string TransportDelegateInteropImpl::GetSdkVersion() const { return Text(TABLE_FN(table_, get_sdk_version)); }
std::string TransportDelegateInteropImpl::GetAppId() const { return Text(TABLE_FN(table_, get_appid)); }
std::string TransportDelegateInteropImpl::GetInstallId() const { return Text(TABLE_FN(table_, get_install_id)); }
std::string TransportDelegateInteropImpl::GetAreaName() const { return Text(TABLE_FN(table_, get_area)); }

// The fallback is 1 rather than 0, so callers cannot tell a missing getter from a host that
// reports 1.
int TransportDelegateInteropImpl::GetNetworkType() const {
  auto fn = TABLE_FN(table_, get_network_type);
  return fn ? fn(table_) : 1;
}

int TransportDelegateInteropImpl::GetSocketError() const {
  auto fn = TABLE_FN(table_, get_sock_error);
  return fn ? fn(table_) : -1;
}

// A missing getter reads as crypto being off.
bool TransportDelegateInteropImpl::IsCryptoEnabled() const {
  auto fn = TABLE_FN(table_, get_crypto_access);
  return fn && fn(table_) != 0;
}

}  // namespace transport
}  // namespace kelto
