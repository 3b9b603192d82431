// Plays a proxy server's side to the proxy clients: the TCP proxy client (logged in, with a UDP and a TCP channel
// asked for) and the UDP proxy client take the input as the bytes their transport received; the SOCKS5 relay
// unwraps it as datagrams and the SOCKS5 handshake reads it as the proxy's replies. Time moves only by input.
//
// Input: records of u8 op, u16 little-endian length and that many bytes. op % 5: 0 the TCP client's stream, 1 a
// datagram to the UDP client, 2 the clocks move by `length` ms and every timer step runs, 3 a relay datagram,
// 4 handshake bytes. A last short record is the TCP client's stream.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/commons/ip.h"
#include "engine/transport/network_transport_helper.h"
#include "engine/transport/proxy_client_tcp.h"
#include "engine/transport/proxy_client_udp.h"
#include "engine/transport/shim/socks5_client.h"
#include "engine/transport/transport_delegate.h"
#include "engine/utils/net/socks5_client_connection.h"
#include "engine/utils/net/tcp_client.h"

namespace {

using namespace kelto::transport;
using kelto::commons::ip::sockaddr_t;

// A connected transport that takes every send; the client it belongs to is driven by hand.
class Transport : public INetworkTransport {
 public:
  Transport(INetworkTransportObserver* observer, TransportType type) : observer_(observer), type_(type) {}
  ~Transport() override = default;
  bool Connect(const sockaddr_t& remote) override {
    remote_ = remote;
    return true;
  }
  bool Connect(const sockaddr_t& remote, const std::vector<uint8_t>&) override { return Connect(remote); }
  int SendMessage(const kelto::commons::packet& message) override {
    kelto::commons::packer p;
    message.pack(p);
    return SendBuffer(p.data(), p.length());
  }
  int SendBuffer(const char*, size_t length) override {
    sent_ += length;
    return 0;
  }
  void SetTimeout(uint32_t) override {}
  bool IsConnected() const override { return true; }
  const sockaddr_t& RemoteAddress() const override { return remote_; }
  TransportType Type() const override { return type_; }
  int SocketFd() const override { return -1; }
  // The harness owns every transport, so one its client let go is still there to be told apart.
  void Destroy() override { destroyed_ = true; }
  void SetNetworkTransportObserver(INetworkTransportObserver* observer) override { observer_ = observer; }
  void SetTransportIpTos(bool) override {}
  INetworkTransportObserver* observer() const { return observer_; }
  bool destroyed() const { return destroyed_; }

 private:
  bool destroyed_ = false;
  INetworkTransportObserver* observer_;
  TransportType type_;
  sockaddr_t remote_ = kelto::commons::ip::to_address("127.0.0.1", 9000);
  size_t sent_ = 0;
};

// Hands out the transports above and remembers the last one; no timers, no logger.
class Helper : public INetworkTransportHelper {
 public:
  std::shared_ptr<TransportDelegateInterface> GetIoDelegate() const override { return nullptr; }
  bool SetProxyConfiguration(const ProxyConfiguration&) override { return true; }
  void SetAutoFallbackConfiguration(const AutoFallbackConfiguration&) override {}
  void SetLocalIP(const std::string&) override {}
  void SetLocalNetworkInterface(const std::string&) override {}
  void SetUdpIpTos(bool) override {}
  INetworkTransport* CreateUdpTransport(INetworkTransportObserver* observer, bool,
                                        const std::shared_ptr<Sock5ClientInterface>&, bool) override {
    return Make(observer, kTransportUdp);
  }
  INetworkTransport* CreateTcpTransport(INetworkTransportObserver* observer, bool, bool, const char*,
                                        const std::list<std::string>&) override {
    return Make(observer, kTransportTcp);
  }
  INetworkTransport* CreateKutTransport(INetworkTransportObserver*, bool, bool) override { return nullptr; }
  INetworkTransport* CreateZebTransport(INetworkTransportObserver*, TransportType, KutNetworkUniversal*,
                                        bool) override {
    return nullptr;
  }
  INetworkTransport* CreateUdpServerTransport(INetworkTransportObserver*, INetworkTransportServerListener*) override {
    return nullptr;
  }
  TransportGroup* CreateTransportGroup(INetworkTransportObserver*) override { return nullptr; }
  NetworkTransportFactory* GetFactory() override { return nullptr; }
  bool IsCloudProxy() const override { return false; }
  void RegisterTransportCreatingObserver(ITransportCreatingObserver*) override {}
  void SetUdpLinkVisitor(IUdpLinkAllocatorVisitor*) override {}
  void SetUdpProxy(std::shared_ptr<Sock5ClientInterface>) override {}
  void SetVid(unsigned int& vid) override { vid_ = vid; }
  unsigned int Vid() override { return vid_; }
  int GetProxyType() const override { return 0; }
  std::string Sid() override { return "sid-1"; }
  void SetLocalProxy(const std::string&) override {}

  Transport* Make(INetworkTransportObserver* observer, TransportType type) {
    made.push_back(std::make_unique<Transport>(observer, type));
    return last = made.back().get();
  }

  std::vector<std::unique_ptr<Transport>> made;
  Transport* last = nullptr;

 private:
  unsigned int vid_ = 7;
};

class Socks5 : public Sock5ClientInterface {
 public:
  const std::string& GetWanIp() override { return wan_ip_; }
  void SetWanIp(const std::string& ip) override { wan_ip_ = ip; }
  unsigned int GetConnectionId() override { return id_; }
  void SetConnectionId(unsigned int id) override { id_ = id; }
  void StartIgnoreLastTs() override {}
  void StopIgnoreLastTs() override {}
  const std::string& GetLocalIp() override { return local_ip_; }
  unsigned short GetLocalPort() override { return 9001; }
  uint64_t LastTransportSendTs() const override { return 0; }
  void* GetImpl() const override { return nullptr; }

 private:
  std::string wan_ip_;
  std::string local_ip_ = "127.0.0.1";
  unsigned int id_ = 1;
};

class Visitor : public IProxyClientVisitor {
 public:
  void OnConnected() override {}
  void OnDisconnected() override {}
};

// A channel user that checks every payload it is handed lies in readable memory.
class User : public ITcpProxyObserver {
 public:
  void OnChannelCreated(uint16_t) override {}
  void OnChannelClosed() override {}
  void OnProxyConnected() override {}
  void OnProxyDisconnected() override {}
  void OnProxyData(const char* data, size_t length) override {
    for (size_t i = 0; i < length; ++i) sum_ += static_cast<uint8_t>(data[i]);
  }
  void OnProxyDestroyed() override {}

 private:
  size_t sum_ = 0;
};

// The TCP client under the SOCKS5 handshake: sends go nowhere, the destination is fixed.
class TcpClient : public kelto::commons::tcp_client_base {
 public:
  void set_timeout(unsigned) override {}
  bool is_connected() const override { return true; }
  bool is_closed() const override { return false; }
  bool connect() override { return true; }
  void close(bool) override {}
  void set_proxy_server(const kelto::commons::socks5_client*) override {}
  void set_callbacks(kelto::commons::tcp_client_callbacks&&) override {}
  int send_message(const kelto::commons::packet&) override { return 0; }
  int send_buffer(const char*, unsigned) override { return 0; }
  int flush_out(const kelto::commons::packet&) override { return 0; }
  int flush_out(const char*, unsigned) override { return 0; }
  std::string remote_addr() const override { return "127.0.0.1:7000"; }
  sockaddr_t remote_socket_address() const override { return kelto::commons::ip::to_address("127.0.0.1", 7000); }
  std::string remote_ip() const override { return "127.0.0.1"; }
  unsigned short remote_port() const override { return 7000; }
};

// Hands held bytes to a transport's observer as its stream buffer does: whole frames are taken from the front, the
// rest waits for more.
void Deliver(Transport* transport, std::string* held, const uint8_t* data, size_t size) {
  held->append(reinterpret_cast<const char*>(data), size);
  size_t used = 0;
  while (transport != nullptr && !transport->destroyed() && used < held->size()) {
    // A copy of exactly the unread bytes, so a read past them is caught.
    std::string rest = held->substr(used);
    int taken = transport->observer()->OnData(transport, rest.data(), rest.size());
    if (taken <= 0) break;
    used += static_cast<size_t>(taken);
  }
  held->erase(0, used);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Helper* helper = new Helper();
  Visitor visitor;
  User udp_user, tcp_user, late_user;
  uint64_t now = 10000;

  auto tcp = std::make_unique<ProxyClientTcp>(&visitor, helper);
  tcp->SetClock([&now] { return now; });
  tcp->CreateChannel(&udp_user, kChannelUdp, kelto::commons::ip::to_address("127.0.0.1", 1001));
  tcp->CreateChannel(&tcp_user, kChannelTcp, kelto::commons::ip::to_address("127.0.0.1", 1002));
  tcp->Initialize(kelto::commons::ip::to_address("127.0.0.1", 9000), false, "sid-1", "app", "tok", 7);
  Transport* tcp_transport = helper->last;
  tcp->OnConnect(tcp_transport, true);

  auto udp = std::make_unique<ProxyClientUdp>(helper, &visitor, std::make_shared<Socks5>());
  udp->SetClock([&now] { return now; });
  udp->Initialize("sid-1", "app", "tok", 7);
  Transport* udp_transport = helper->last;
  udp->OnConnect(udp_transport, true);

  kelto::shim::socks5_client relay(kelto::commons::ip::to_address("127.0.0.1", 1080));
  TcpClient tcp_client;
  kelto::commons::socks5_client_connection handshake(nullptr);
  handshake.connect(&tcp_client, [](bool) {});

  std::string tcp_held;
  bool late_channel = false;
  while (size > 0) {
    if (size < 3) {
      Deliver(tcp_transport, &tcp_held, data, size);
      break;
    }
    const uint8_t op = data[0] % 5;
    size_t length = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
    data += 3;
    size -= 3;
    if (op == 2) {
      now += length;
      tcp->OnKeepAlive();
      udp->OnLoginTimer();
      udp->OnPingTimer();
      udp->OnSendConfigs();
      // A channel asked for after the login rides an allocated link or asks for its own.
      if (!late_channel) {
        late_channel = true;
        tcp->CreateChannel(&late_user, kChannelUdp, kelto::commons::ip::to_address("127.0.0.1", 1001));
      } else {
        tcp->CloseChannel(kChannelUdp, &udp_user);
      }
      continue;
    }
    if (length > size) length = size;
    std::string bytes(reinterpret_cast<const char*>(data), length);
    data += length;
    size -= length;
    switch (op) {
      case 0:
        Deliver(tcp_transport, &tcp_held, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        break;
      case 1: {
        std::string unused;
        Deliver(udp_transport, &unused, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        break;
      }
      case 3: {
        const char* at = bytes.data();
        size_t left = bytes.size();
        sockaddr_t from{};
        if (relay.on_recv_data(at, left, from)) {
          std::string payload(at, left);
        }
        break;
      }
      default: {
        if (handshake.state() == kelto::commons::socks5_client_connection::kIdle) {
          handshake.connect(&tcp_client, [](bool) {});
        }
        size_t taken = handshake.on_data(bytes.data(), bytes.size());
        if (taken > bytes.size()) __builtin_trap();
        break;
      }
    }
  }
  udp.reset();
  tcp.reset();
  helper->made.clear();
  return 0;
}
