/*
 * Adapts the libevent shim to the transport's timer, UDP, TCP and SOCKS5 interfaces. The timer,
 * UDP and TCP adapters each own an event_engine on the caller's run loop, make their shim object
 * through it and forward calls down to it. Events travel the other way: shim callbacks capture the
 * adapter, which calls the stored transport callback with itself as the sender. Because of that
 * capture and the engine reference, teardown ends the shim object first and the engine second. A
 * null run loop leaves the engine and the shim object null, and the null checks in the methods
 * then choose the neutral answers.
 */
#include "engine/transport/shim/default_objects.h"

#include "engine/transport/shim/event_engine.h"
#include "engine/transport/shim/socks5_client.h"
#include "engine/transport/shim/tcp_client.h"
#include "engine/transport/shim/udp_server.h"

namespace kelto {
namespace transport {

namespace {

using shim::libevent::event_engine;

// A null result stands for "no run loop" and is what the adapters test. The false turns off
// libevent's locking for bufferevents made by this engine, so they must be used on the loop's own
// thread.
std::unique_ptr<event_engine> MakeEngine(const std::shared_ptr<LogInterface>& log, rte_runloop_t* loop) {
  return loop ? std::make_unique<event_engine>(log, loop, false) : nullptr;
}

// The shim timer is scheduled as soon as it is constructed, so this class keeps only the settings
// and builds the timer in Start().
class TimerDefaultImpl : public TimerInterface {
 public:
  TimerDefaultImpl(std::shared_ptr<LogInterface> log, rte_runloop_t* loop, std::function<void()>&& callback,
                   unsigned int interval_ms, bool repeat)
      : engine_(MakeEngine(log, loop)), callback_(std::move(callback)), interval_(interval_ms), repeat_(repeat) {}
  ~TimerDefaultImpl() override {
    // Members die in reverse order of declaration, which would take callback_ before timer_. The
    // explicit reset cancels the event while everything its lambda reads still exists.
    timer_.reset();
    engine_.reset();
  }

  void Start() override {
    if (!engine_) return;
    // Dropping the old timer cancels its pending expiry, so a repeated Start() counts a full
    // interval again. With 1000 ms, a second Start() after 600 ms moves the first expiry to 1600
    // ms.
    timer_.reset();
    timer_ = engine_->create_timer(
        [this](shim::libevent::event_timer*) {
          if (callback_) callback_();
        },
        interval_, repeat_);
  }

  void Stop() override {
    // Stop() is final for the callback. A later Start() arms an event again, but the check in its
    // lambda finds nothing to call.
    callback_ = nullptr;
    timer_.reset();
  }

 private:
  std::unique_ptr<event_engine> engine_;
  std::unique_ptr<shim::libevent::event_timer> timer_;
  std::function<void()> callback_;
  uint32_t interval_;
  bool repeat_;
};

// One UDP endpoint. server_ is created in the constructor if there is an engine and is not
// replaced later, so a null server_ means there was no run loop.
class UdpServerDefaultImpl : public UdpServerInterface {
 public:
  UdpServerDefaultImpl(std::shared_ptr<LogInterface> log, rte_runloop_t* loop,
                       std::shared_ptr<shim::port_allocator> allocator, UdpServerCallback&& callback)
      : engine_(MakeEngine(log, loop)), callback_(std::move(callback)) {
    if (!engine_) return;
    shim::libevent::udp_server_callbacks callbacks;
    // The sender's address is turned into text and a port for each datagram, because the
    // transport's callback does not know the shim's sockaddr_t.
    callbacks.on_data = [this](shim::libevent::udp_server*, const commons::ip::sockaddr_t& from, const char* data,
                               size_t length) {
      if (callback_.data) {
        callback_.data(this, commons::ip::address_to_ip(from), commons::ip::address_to_port(from), data, length);
      }
      // The datagram counts as taken even if no data callback is set.
      return true;
    };
    callbacks.on_error = [this](shim::libevent::udp_server*, int error) {
      if (callback_.error) callback_.error(this, error);
    };
    server_ = engine_->create_udp_server(std::move(callbacks));
    // The allocator is handed over here, before a caller can reach bind().
    server_->set_port_allocator(allocator);
  }
  ~UdpServerDefaultImpl() override {
    // The server goes while callback_ is still whole; left to member order, callback_ would be
    // destroyed before it.
    server_.reset();
    engine_.reset();
  }

  void set_socket_ip_tos(bool on) override {
    if (server_) server_->set_socket_ip_tos(on);
  }
  std::string local_ip() const override {
    return server_ ? commons::ip::address_to_ip(server_->local_address()) : std::string();
  }
  unsigned short local_port() const override {
    return server_ ? commons::ip::address_to_port(server_->local_address()) : 0;
  }
  bool bind(int family) override { return server_ && server_->bind(family, std::string(), 0, 1); }
  bool bind(int family, const std::string& ip) override { return server_ && server_->bind(family, ip, 0, 1); }
  bool binded() const override { return server_ && server_->binded(); }
  bool bind_device(const std::string& device, int family) override {
    return server_ && server_->bind_device(device, family, 1);
  }
  int set_socket_buffer_size(unsigned long size) override {
    // Without a server the requested size comes back unchanged, so the result alone does not show
    // that a buffer was resized.
    return server_ ? server_->set_socket_buffer_size(static_cast<int>(size)) : static_cast<int>(size);
  }
  bool set_proxy_server(std::shared_ptr<Sock5ClientInterface> client) override {
    if (!server_) return false;
    // GetImpl() returns a void pointer, so the cast holds only if the client's implementation is a
    // shim::socks5_client, as in Sock5ClientDefaultImpl. A null client passes nullptr on. This
    // adapter keeps no reference to the client.
    server_->set_proxy(client ? static_cast<shim::socks5_client*>(client->GetImpl()) : nullptr);
    return true;
  }
  int get_socket_fd() const override { return server_ ? server_->get_fd() : -1; }
  int send_buffer(const std::string& ip, unsigned short port, const char* data, unsigned long len) override {
    if (!server_) return 0;
    // A transport sends to one peer: its address is parsed once, not on every datagram.
    if (port != last_port_ || ip != last_ip_) {
      last_to_ = commons::ip::to_address(ip, port);
      last_ip_ = ip;
      last_port_ = port;
    }
    return server_->send_buffer(last_to_, data, len);
  }

 private:
  std::unique_ptr<event_engine> engine_;
  std::unique_ptr<shim::libevent::udp_server> server_;
  UdpServerCallback callback_;
  std::string last_ip_;
  unsigned short last_port_ = 0;
  commons::ip::sockaddr_t last_to_{};
};

// One outgoing TCP connection whose remote address is fixed at construction. As in the UDP
// adapter, a null client_ means there was no run loop.
class TcpClientDefaultImpl : public TcpClientInterface {
 public:
  TcpClientDefaultImpl(std::shared_ptr<LogInterface> log, rte_runloop_t* loop, const std::string& address,
                       uint16_t port, TcpClientCallback&& callback)
      : engine_(MakeEngine(log, loop)), callback_(std::move(callback)) {
    if (!engine_) return;
    shim::libevent::tcp_client_callbacks callbacks;
    callbacks.on_connect = [this](shim::libevent::tcp_client*, bool connected) {
      if (callback_.connect) callback_.connect(this, connected);
    };
    callbacks.on_data = [this](shim::libevent::tcp_client*, const char* data, size_t length) {
      // A missing data callback must answer with a negative number, which the shim's contract
      // reads as an error. Zero would mean "wait for more bytes".
      return callback_.data ? callback_.data(this, data, length) : -1;
    };
    callbacks.on_error = [this](shim::libevent::tcp_client*) {
      if (callback_.error) callback_.error(this);
    };
    client_ = engine_->create_tcp_client(commons::ip::to_address(address, port), std::move(callbacks), true);
  }
  // The shim client may be inside its own callback: it then ends as that callback unwinds, and never twice.
  ~TcpClientDefaultImpl() override {
    shim::libevent::tcp_client::release(std::move(client_));
    engine_.reset();
  }

  bool connect() override { return client_ && client_->connect(); }
  bool set_timeout(unsigned int timeout) override {
    if (!client_) return false;
    client_->set_timeout(timeout);
    return true;
  }
  bool is_connected() const override { return client_ && client_->is_connected(); }
  int send_buffer(const char* data, unsigned long len) override {
    // The length is narrowed to 32 bits, so one call must stay below 4 GiB.
    return client_ ? client_->send_buffer(data, static_cast<uint32_t>(len)) : -1;
  }
  bool disconnect(bool deferred) override {
    // False says only that there is no client; true says that the close was passed on, deferred or
    // not.
    if (!client_) return false;
    client_->close(deferred);
    return true;
  }
  std::optional<WriteQueueCounts> write_queue() const override {
    // An empty optional means "nothing to count", which differs from a queue whose counts are
    // zero.
    if (!client_) return std::nullopt;
    return client_->write_queue();
  }

 private:
  std::unique_ptr<event_engine> engine_;
  std::unique_ptr<shim::libevent::tcp_client> client_;
  TcpClientCallback callback_;
};

// Wraps the shim's SOCKS5 relay state. It needs no engine of its own: the run loop is only tested
// for null, to decide whether relay_ exists.
class Sock5ClientDefaultImpl : public Sock5ClientInterface {
 public:
  Sock5ClientDefaultImpl(rte_runloop_t* loop, const std::string& address, uint16_t port) {
    if (loop) relay_ = std::make_shared<shim::socks5_client>(commons::ip::to_address(address, port));
  }

  const std::string& GetWanIp() override {
    // The value is copied into a member because the method returns a reference. The text behind
    // that reference changes with the next GetWanIp() or SetWanIp(). Without a relay the result is
    // empty, even after SetWanIp().
    wan_ip_ = relay_ ? relay_->GetWanIp() : std::string();
    return wan_ip_;
  }
  void SetWanIp(const std::string& ip) override {
    wan_ip_ = ip;
    if (relay_) relay_->SetWanIp(ip);
  }
  unsigned int GetConnectionId() override { return relay_ ? relay_->ConnectionId() : 0; }
  void SetConnectionId(unsigned int id) override {
    if (relay_) relay_->SetConnectionId(id);
  }
  void StartIgnoreLastTs() override {
    if (relay_) relay_->BeginIgnoreLastSendTs();
  }
  void StopIgnoreLastTs() override {
    if (relay_) relay_->EndIgnoreLastSendTs();
  }
  const std::string& GetLocalIp() override {
    // Refreshed on each call for the same reason as wan_ip_, so a caller that needs the text for
    // longer must copy it.
    local_ip_ = relay_ ? commons::ip::address_to_ip(relay_->address()) : std::string();
    return local_ip_;
  }
  unsigned short GetLocalPort() override { return relay_ ? commons::ip::address_to_port(relay_->address()) : 0; }
  uint64_t LastTransportSendTs() const override {
    return relay_ ? static_cast<uint64_t>(relay_->LastTransportSendTs()) : 0;
  }
  // A borrowed pointer, null without a relay, which UdpServerDefaultImpl::set_proxy_server casts
  // back to its real type. This object keeps the relay alive for as long as it exists itself.
  void* GetImpl() const override { return relay_.get(); }

 private:
  std::shared_ptr<shim::socks5_client> relay_;
  std::string wan_ip_;
  std::string local_ip_;
};

}  // namespace

std::unique_ptr<TimerInterface> TimerDefault::Create(std::shared_ptr<LogInterface> log, rte_runloop_t* loop,
                                                     std::function<void()>&& callback, unsigned int interval_ms,
                                                     bool repeat) {
  return std::make_unique<TimerDefaultImpl>(std::move(log), loop, std::move(callback), interval_ms, repeat);
}

std::unique_ptr<UdpServerInterface> UdpServerDefault::Create(std::shared_ptr<LogInterface> log, rte_runloop_t* loop,
                                                             std::shared_ptr<shim::port_allocator> allocator,
                                                             UdpServerCallback&& callback) {
  return std::make_unique<UdpServerDefaultImpl>(std::move(log), loop, std::move(allocator), std::move(callback));
}

std::unique_ptr<TcpClientInterface> TcpClientDefault::Create(std::shared_ptr<LogInterface> log, rte_runloop_t* loop,
                                                             const std::string& address, uint16_t port,
                                                             TcpClientCallback&& callback) {
  return std::make_unique<TcpClientDefaultImpl>(std::move(log), loop, address, port, std::move(callback));
}

// The log is accepted to match the other factories but goes unused, as the relay takes none.
std::shared_ptr<Sock5ClientInterface> Sock5ClientDefault::Create(std::shared_ptr<LogInterface>, rte_runloop_t* loop,
                                                                 const std::string& address, uint16_t port) {
  return std::make_shared<Sock5ClientDefaultImpl>(loop, address, port);
}

}  // namespace transport
}  // namespace kelto
