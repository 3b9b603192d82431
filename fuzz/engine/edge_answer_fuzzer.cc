// Hands access-point answers to their consumers: the acceleration client's edge-list answer (its body, code, server
// and WAN address texts) and the access-point client's reading of a response frame off its transport. The edge
// client runs on a clock that only moves by input and has no link factory, so a usable edge list ends in a join
// that cannot start.
//
// Input: records of u8 op, u16 little-endian length and that many bytes. op % 3: 0 an edge-list answer whose code is
// the record's first byte, 1 a stream of access-point response frames, 2 bytes on a stream nobody routed.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "engine/facilities/impl/ap/access_point_client.h"
#include "engine/facilities/impl/ap/access_point_factory.h"
#include "engine/facilities/impl/ap/rte_ap_client.h"
#include "engine/facilities/impl/ap/uni_lbs_messages.h"
#include "engine/rtc_core/zeb_client.h"
#include "engine/rtc_core/zeb_controller.h"
#include "engine/rtc_core/zeb_time.h"
#include "engine/utils/net/io_engine.h"

namespace {

using namespace kelto;
using commons::ip::sockaddr_t;

class Time : public zeb::ZebTime {
 public:
  class Timer : public commons::timer_base {
   public:
    void schedule(unsigned long long) override {}
    void cancel() override {}
  };
  uint64_t NowMs() override { return now; }
  std::unique_ptr<commons::timer_base> CreateTimer(std::function<void()>, uint64_t, bool) override {
    return std::make_unique<Timer>();
  }
  uint64_t now = 5000000;
};

// A connected transport to an access point; sends go nowhere.
class Transport : public transport::INetworkTransport {
 public:
  bool Connect(const sockaddr_t&) override { return true; }
  bool Connect(const sockaddr_t&, const std::vector<uint8_t>&) override { return true; }
  int SendMessage(const commons::packet&) override { return 0; }
  int SendBuffer(const char*, size_t) override { return 0; }
  void SetTimeout(uint32_t) override {}
  bool IsConnected() const override { return true; }
  const sockaddr_t& RemoteAddress() const override { return remote_; }
  transport::TransportType Type() const override { return transport::kTransportKut; }
  int SocketFd() const override { return -1; }
  void Destroy() override {}
  void SetNetworkTransportObserver(transport::INetworkTransportObserver*) override {}
  void SetTransportIpTos(bool) override {}
  ~Transport() override = default;

 private:
  sockaddr_t remote_ = commons::ip::to_address("127.0.0.1", 8443);
};

class Factory : public access_point::interfaces::IAccessPointFactory {
 public:
  std::unique_ptr<access_point::interfaces::ITimer> CreateTimer(std::function<void()>, uint64_t) override {
    return nullptr;
  }
  transport::INetworkTransport* CreateUdpTransport(transport::INetworkTransportObserver*,
                                                   const access_point::interfaces::TransportConfig&) override {
    return nullptr;
  }
  transport::INetworkTransport* CreateTcpTransport(transport::INetworkTransportObserver*,
                                                   const access_point::interfaces::TransportConfig&) override {
    return nullptr;
  }
  transport::INetworkTransport* CreateKutTransport(transport::INetworkTransportObserver*,
                                                   const access_point::interfaces::TransportConfig&) override {
    return nullptr;
  }
  transport::INetworkTransport* CreateTcpCryptoTransport(transport::INetworkTransportObserver*,
                                                         const access_point::interfaces::TransportConfig&) override {
    return nullptr;
  }
  uint64_t TickInMilliSeconds() const override { return 1000000; }
};

class ApVisitor : public access_point::IAccessPointClientVisitor {
 public:
  uint64_t OnGetAvailableOpId() override { return ++opid_; }
  void OnDestroyClient(access_point::AccessPointClient*) override {}
  bool OnGetCryptoAccess() const override { return false; }
  bool OnGetIfEmbeddedIp(const std::string& address) const override { return address == "127.0.0.1"; }

 private:
  uint64_t opid_ = 0;
};

// Reads every field of the answer record, as a consumer would.
class ApCallback : public access_point::IAccessPointClientCallback {
 public:
  void OnPacket(transport::INetworkTransport*, const access_point::AccessPointGenericResponse& record,
                bool* done) override {
    seen_ += record.body.size() + record.detail.size() + record.wan_ip.size();
    *done = (record.code_minor & 1) != 0;
  }
  void OnNeedReinitialize() override {}
  void OnTimeout() override {}

 private:
  size_t seen_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Time time;
  zeb::signal::SigCollection signals;
  zeb::ZebServiceContext context;
  auto controller = std::make_unique<zeb::ZebController>(&context, "instance", &signals, nullptr, &time);
  zeb::ZebClient* edge = controller->client();

  Factory factory;
  ApVisitor visitor;
  ApCallback callback;
  auto servers = std::make_shared<access_point::ServerMap>();
  auto* ap = new access_point::AccessPointClient(&visitor, servers, &callback, &factory, "key", "sid");
  ap->SendRequest(access_point::protocol::UniLbsRequest::kUri, zeb::ZebClient::kEdgeServiceId, "body",
                  access_point::kNetworkIpv4, false);
  Transport transport;
  std::string held;

  while (size >= 3) {
    const uint8_t op = data[0] % 3;
    size_t length = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
    data += 3;
    size -= 3;
    if (length > size) length = size;
    // Exactly the record's bytes, so a read past them is caught.
    const std::string bytes(reinterpret_cast<const char*>(data), length);
    data += length;
    size -= length;
    time.now += 100;
    if (op == 0) {
      rte_ap_client_generic_resp_t answer{};
      answer.wan_ip = "198.51.100.7";
      answer.service_id = zeb::ZebClient::kEdgeServiceId;
      answer.uri = access_point::protocol::UniLbsResponse::kUri;
      answer.body = bytes.size() > 1 ? bytes.data() + 1 : nullptr;
      answer.body_length = bytes.size() > 1 ? bytes.size() - 1 : 0;
      answer.code_minor = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]) * 8;
      answer.detail = "127.0.0.1";
      int done = 0;
      zeb::ZebClient::OnApPacket(nullptr, &answer, &done, edge);
    } else if (op == 1) {
      // The access point's frames arrive as a stream buffer hands them on.
      held += bytes;
      size_t used = 0;
      while (used < held.size()) {
        std::string rest = held.substr(used);
        int taken = ap->OnData(&transport, rest.data(), rest.size());
        if (taken <= 0) break;
        used += static_cast<size_t>(taken);
      }
      held.erase(0, used);
    } else {
      edge->OnData(&transport, bytes.data(), bytes.size());
    }
  }
  ap->Destroy();
  controller.reset();
  return 0;
}
