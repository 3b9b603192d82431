/*
 * Declares the adapters that let the transport code run on a host's C function table.
 * TransportDelegateInteropImpl is the entry point: it keeps the table pointer and creates the
 * other adapters from it, apart from the reverse SOCKS5 wrapper, which the UDP adapter makes when
 * a proxy is set. Adapters own the C objects they create and destroy them in their destructors,
 * while the table is only borrowed. Callbacks carry a raw pointer to the adapter, so an adapter
 * must keep its address while its C object lives.
 */
#pragma once

#include <memory>
#include <string>

#include "engine/transport/rte_facility_delegate.h"
#include "engine/transport/transport_delegate.h"

namespace kelto {
namespace transport {

// The table's logger; each call does nothing when its function is null.
class LoggerInteropImpl : public LogInterface {
 public:
  explicit LoggerInteropImpl(rte_facility_delegate_t* table) : table_(table) {}
  void SetEnable(bool on) override;
  // The attribute counts the hidden this as argument 1, so the format is argument 3 and the
  // variable arguments start at 4.
  void Write(LogLevel level, const char* format, ...) override __attribute__((format(printf, 3, 4)));

 private:
  rte_facility_delegate_t* table_;
};

// A C timer, running from construction.
class TimerInteropImpl : public TimerInterface {
 public:
  TimerInteropImpl(rte_facility_delegate_t* table, std::function<void()>&& fn, unsigned int interval_ms, bool repeat);
  ~TimerInteropImpl() override;
  void Start() override;
  void Stop() override;

 private:
  // Static so that it fits a C function pointer; user carries the TimerInteropImpl passed to
  // start.
  static void TimerCallback(rte_tp_timer_t* timer, void* user);

  rte_facility_delegate_t* table_;
  // Owned; stays null when the table cannot create a timer, and Start and Stop then only change
  // running_.
  rte_tp_timer_t* timer_ = nullptr;
  std::function<void()> fn_;
  // Tracks Start and Stop calls, not whether the timer has fired.
  bool running_ = false;
};

// Shows a SOCKS5 client object as a C object for the table's UDP set_proxy_server.
class ReverseSock5ClientInteropImpl {
 public:
  explicit ReverseSock5ClientInteropImpl(std::shared_ptr<Sock5ClientInterface> client);
  // The pointer is good only while this wrapper lives, so whoever hands it out has to keep the
  // wrapper alive, as proxy_ does in the UDP adapter.
  const rte_tp_sock5_client_t* c_object() const { return &object_.c; }

 private:
  // The C object first, so a pointer to it leads back to the wrapper.
  struct Object {
    rte_tp_sock5_client_t c;
    // Points to the wrapper that holds this Object. A copied or moved wrapper would still carry
    // the old address, so it is kept in place behind a shared_ptr.
    ReverseSock5ClientInteropImpl* self;
  };
  static Sock5ClientInterface* Client(const rte_tp_sock5_client_t* c);

  Object object_{};
  std::shared_ptr<Sock5ClientInterface> client_;
};

// A UDP socket made by the table. Received data and errors reach the UdpServerCallback handlers,
// which get this object as their first argument; an unset handler means the event is dropped.
class UdpServerInteropImpl : public UdpServerInterface {
 public:
  UdpServerInteropImpl(rte_facility_delegate_t* table, UdpServerCallback&& cb);
  ~UdpServerInteropImpl() override;
  void set_socket_ip_tos(bool on) override;
  std::string local_ip() const override;
  unsigned short local_port() const override;
  bool bind(int family) override;
  bool bind(int family, const std::string& ip) override;
  bool binded() const override;
  bool bind_device(const std::string& device, int family) override;
  int set_socket_buffer_size(unsigned long size) override;
  bool set_proxy_server(std::shared_ptr<Sock5ClientInterface> client) override;
  int get_socket_fd() const override;
  int send_buffer(const std::string& ip, unsigned short port, const char* data, unsigned long len) override;

 private:
  static void OnData(rte_tp_udp_t* udp, const char* ip, unsigned short port, const char* data, unsigned long len,
                     void* user);
  static void OnError(rte_tp_udp_t* udp, int error, void* user);

  // Owned; null when creation failed, which the methods treat like a missing function.
  rte_tp_udp_t* udp_ = nullptr;
  UdpServerCallback cb_;
  // Keeps the relay object alive for as long as the C socket may call it; null when no proxy is
  // set.
  std::shared_ptr<ReverseSock5ClientInteropImpl> proxy_;
};

// A TCP client made by the table for one fixed address and port. Results of the C calls come back
// directly, while connect, data and error events arrive through the static callbacks and go on to
// cb_.
class TcpClientInteropImpl : public TcpClientInterface {
 public:
  TcpClientInteropImpl(rte_facility_delegate_t* table, const std::string& ip, unsigned short port,
                       TcpClientCallback&& cb);
  ~TcpClientInteropImpl() override;
  bool connect() override;
  bool set_timeout(unsigned int timeout) override;
  bool is_connected() const override;
  int send_buffer(const char* data, unsigned long len) override;
  bool disconnect(bool flag) override;
  std::optional<WriteQueueCounts> write_queue() const override;

 private:
  static void OnConnect(rte_tp_tcp_t* tcp, int connected, void* user);
  static int OnData(rte_tp_tcp_t* tcp, const char* data, unsigned long len, void* user);
  static void OnError(rte_tp_tcp_t* tcp, void* user);

  rte_tp_tcp_t* tcp_ = nullptr;
  TcpClientCallback cb_;
};

// A SOCKS5 client that lives on the C side, either created here or borrowed from the host. Only
// the two address strings are kept locally; the other values are read from the C client on each
// call.
class Sock5ClientInteropImpl : public Sock5ClientInterface {
 public:
  // Makes and owns the C client.
  Sock5ClientInteropImpl(rte_facility_delegate_t* table, const std::string& ip, unsigned short port);
  // Wraps a client the host owns.
  explicit Sock5ClientInteropImpl(rte_tp_sock5_client_t* client);
  ~Sock5ClientInteropImpl() override;
  const std::string& GetWanIp() override;
  void SetWanIp(const std::string& ip) override;
  unsigned int GetConnectionId() override;
  void SetConnectionId(unsigned int id) override;
  void StartIgnoreLastTs() override;
  void StopIgnoreLastTs() override;
  const std::string& GetLocalIp() override;
  unsigned short GetLocalPort() override;
  uint64_t LastTransportSendTs() const override;
  void* GetImpl() const override;

 private:
  rte_tp_sock5_client_t* client_ = nullptr;
  // Backs the reference that GetWanIp returns.
  std::string wan_ip_;
  std::string local_ip_;
  // Decides whether the destructor destroys client_; only the constructor that creates the client
  // sets it.
  bool owns_ = false;
};

// The delegate over a C table, which outlives it.
class TransportDelegateInteropImpl : public TransportDelegateInterface {
 public:
  explicit TransportDelegateInteropImpl(rte_facility_delegate_t* table);
  std::unique_ptr<TimerInterface> CreateTimer(std::function<void()>&& fn, unsigned int interval_ms,
                                              bool repeat) const override;
  std::unique_ptr<UdpServerInterface> CreateUdpServer(UdpServerCallback&& cb) const override;
  std::unique_ptr<TcpClientInterface> CreateTcpClient(const std::string& ip, unsigned short port,
                                                      TcpClientCallback&& cb) const override;
  bool DeleteLater(TcpClientInterface* client) const override;
  std::shared_ptr<Sock5ClientInterface> CreateSock5Client(const std::string& ip, unsigned short port) const override;
  std::shared_ptr<LogInterface> GetLogger() const override;
  std::string GetSdkVersion() const override;
  std::string GetAppId() const override;
  std::string GetInstallId() const override;
  std::string GetAreaName() const override;
  int GetNetworkType() const override;
  int GetSocketError() const override;
  bool IsCryptoEnabled() const override;

 private:
  // Shared by the string getters: calls fn with the table and turns a null function or null text
  // into an empty string.
  std::string Text(const char* (*fn)(rte_facility_delegate_t*)) const;

  rte_facility_delegate_t* table_;
  // Created once and shared, so GetLogger returns the same object on each call.
  std::shared_ptr<LoggerInteropImpl> logger_;
};

}  // namespace transport
}  // namespace kelto
