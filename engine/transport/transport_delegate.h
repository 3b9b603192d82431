#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kelto {
namespace transport {

enum LogLevel : int32_t { kLogDebug = 0, kLogInfo = 1, kLogWarning = 2, kLogError = 3 };

class TimerInterface {
 public:
  virtual ~TimerInterface() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class Sock5ClientInterface {
 public:
  virtual ~Sock5ClientInterface() = default;
  virtual const std::string& GetWanIp() = 0;
  virtual void SetWanIp(const std::string& ip) = 0;
  virtual unsigned int GetConnectionId() = 0;
  virtual void SetConnectionId(unsigned int id) = 0;
  virtual void StartIgnoreLastTs() = 0;
  virtual void StopIgnoreLastTs() = 0;
  virtual const std::string& GetLocalIp() = 0;
  virtual unsigned short GetLocalPort() = 0;
  virtual uint64_t LastTransportSendTs() const = 0;
  virtual void* GetImpl() const = 0;
};

class UdpServerInterface {
 public:
  virtual ~UdpServerInterface() = default;
  virtual void set_socket_ip_tos(bool on) = 0;
  virtual std::string local_ip() const = 0;
  virtual unsigned short local_port() const = 0;
  // `family` is the address family of the socket to open; the endpoint chooses the port.
  virtual bool bind(int family) = 0;
  virtual bool bind(int family, const std::string& ip) = 0;
  virtual bool binded() const = 0;
  virtual bool bind_device(const std::string& device, int family) = 0;
  virtual int set_socket_buffer_size(unsigned long size) = 0;
  virtual bool set_proxy_server(std::shared_ptr<Sock5ClientInterface> client) = 0;
  virtual int get_socket_fd() const = 0;
  virtual int send_buffer(const std::string& ip, unsigned short port, const char* data, unsigned long len) = 0;
};

// A connection's send queue: bytes taken in, and the part of them handed to the network. Both only grow, so an owner
// that notes `queued` after a write knows its bytes have left once `sent` reaches that mark.
struct WriteQueueCounts {
  uint64_t queued = 0;
  uint64_t sent = 0;
};

class TcpClientInterface {
 public:
  virtual ~TcpClientInterface() = default;
  virtual bool connect() = 0;
  virtual bool set_timeout(unsigned int timeout) = 0;
  virtual bool is_connected() const = 0;
  virtual int send_buffer(const char* data, unsigned long len) = 0;
  virtual bool disconnect(bool flag) = 0;
  // Empty when the client cannot tell.
  virtual std::optional<WriteQueueCounts> write_queue() const { return std::nullopt; }
};

class LogInterface {
 public:
  virtual ~LogInterface() = default;
  virtual void SetEnable(bool on) = 0;
  virtual void Write(LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
};

struct UdpServerCallback {
  std::function<void(UdpServerInterface*, const std::string& ip, unsigned short port, const char* data,
                     unsigned long len)>
      data;
  std::function<void(UdpServerInterface*, int error)> error;
};

struct TcpClientCallback {
  std::function<void(TcpClientInterface*, bool connected)> connect;
  // How many of the bytes were consumed: 0 for more bytes needed, negative on error.
  std::function<int(TcpClientInterface*, const char* data, unsigned long len)> data;
  std::function<void(TcpClientInterface*)> error;
};

// Network-changed and transport-proxy-changed handlers, one per owner.
class TransportDelegateEvent {
 public:
  void AddNetworkChangedEventHandler(void* owner, std::function<void(bool, int, int)>&& fn) {
    network_changed_[owner] = std::move(fn);
  }
  void AddTransportProxyChangedEventHandler(void* owner, std::function<void(int, int)>&& fn) {
    proxy_changed_[owner] = std::move(fn);
  }
  void RemoveNetworkChangedEventHandler(void* owner) { network_changed_.erase(owner); }
  void RemoveTransportProxyChangedEventHandler(void* owner) { proxy_changed_.erase(owner); }
  // Raised by a host that owns the delegate; handlers may remove themselves while they run.
  void RaiseNetworkChanged(bool available, int from, int to) {
    auto handlers = network_changed_;
    for (auto& handler : handlers) {
      if (network_changed_.count(handler.first)) handler.second(available, from, to);
    }
  }
  void RaiseTransportProxyChanged(int from, int to) {
    auto handlers = proxy_changed_;
    for (auto& handler : handlers) {
      if (proxy_changed_.count(handler.first)) handler.second(from, to);
    }
  }

 private:
  std::map<void*, std::function<void(bool, int, int)>> network_changed_;
  std::map<void*, std::function<void(int, int)>> proxy_changed_;
};

// The facilities every transport, proxy client and link allocator uses.
class TransportDelegateInterface {
 public:
  virtual ~TransportDelegateInterface() = default;
  // The timer is running when returned; destroying it ends it. It may be destroyed inside its own callback, which then
  // touches nothing of it on return (kut's alarms and timers, and a transport its owner ends from a callback, do so).
  virtual std::unique_ptr<TimerInterface> CreateTimer(std::function<void()>&& fn, unsigned int interval_ms,
                                                      bool repeat) const = 0;
  virtual std::unique_ptr<UdpServerInterface> CreateUdpServer(UdpServerCallback&& cb) const = 0;
  virtual std::unique_ptr<TcpClientInterface> CreateTcpClient(const std::string& ip, unsigned short port,
                                                              TcpClientCallback&& cb) const = 0;
  virtual bool DeleteLater(TcpClientInterface* client) const = 0;
  virtual std::shared_ptr<Sock5ClientInterface> CreateSock5Client(const std::string& ip,
                                                                  unsigned short port) const = 0;
  virtual std::shared_ptr<LogInterface> GetLogger() const = 0;
  virtual std::string GetSdkVersion() const = 0;
  virtual std::string GetAppId() const = 0;
  virtual std::string GetInstallId() const = 0;
  virtual std::string GetAreaName() const = 0;
  virtual int GetNetworkType() const = 0;
  virtual int GetSocketError() const = 0;
  virtual bool IsCryptoEnabled() const = 0;

  TransportDelegateEvent& Events() { return events_; }

 private:
  TransportDelegateEvent events_;
};

}  // namespace transport
}  // namespace kelto
