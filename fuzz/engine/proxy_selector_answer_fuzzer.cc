// Hands access-point answers to their consumers in the transport layer, as the access-point client does: the proxy
// selectors of every proxy type that asks for a service, with their own selections and allocated servers between
// the answers, and the UDP connection test, which also reads its link's framed replies. The parts sit over a host
// facility table in memory, so nothing is sent.
//
// Input: records of u8 op, u16 little-endian length and that many bytes. op % 6: 0 an answer to the selector for the
// record's service (bit 3 of op: another service, bit 4: another uri), 1 a selection, 2 an allocated server (the
// record's first 4 bytes an IPv4 address, the next 2 a port, the rest its token), 3 an answer to the connection test
// (bits as for 0), 4 bytes the connection test's link received, 5 a new selector of the type the record's first byte
// picks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "engine/facilities/impl/ap/uni_lbs_messages.h"
#include "engine/runtime/commons/ip.h"
#include "engine/transport/ap_proxy_selector.h"
#include "engine/transport/network_transport_helper.h"
#include "engine/transport/transport_delegate_interop.h"
#include "engine/transport/udp_connection_test.h"
#include "fuzz/engine/fuzz_facility.h"
#include "fuzz/engine/fuzz_records.h"

namespace {

using namespace kelto::transport;

// The proxy types that ask the access points for a service.
constexpr ProxyType kTypes[] = {1, 2, 3, 10, 11, 12, 13, 14, 15, 16};

class Observer : public IProxySelectorObserver {
 public:
  void OnProxyServerSelected(const kelto::commons::ip::sockaddr_t*, const std::string& token,
                             const uint32_t& vid) override {
    heard += token.size() + vid;
  }
  size_t heard = 0;
};

struct Env {
  kelto::fuzzing::MemoryFacility facility;
  std::shared_ptr<TransportDelegateInteropImpl> delegate =
      std::make_shared<TransportDelegateInteropImpl>(facility.table());
  NetworkTransportHelper helper{delegate};
};

kelto::access_point::AccessPointGenericResponse Answer(uint32_t service, uint8_t op, const kelto::fuzzing::Record& r) {
  kelto::access_point::AccessPointGenericResponse answer;
  answer.service_id = (op & 8) ? service + 1 : service;
  answer.uri = (op & 16) ? kelto::access_point::protocol::UniLbsRequest::kUri
                         : kelto::access_point::protocol::UniLbsResponse::kUri;
  answer.body.assign(reinterpret_cast<const char*>(r.bytes), r.length);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env();  // the facility and helper for the process
  Observer observer;
  auto selector = std::make_unique<ApProxySelector>(kTypes[0], &env->helper, 0);
  selector->SetObserver(&observer);
  UdpConnectionTest test(&env->helper);
  kelto::fuzzing::Record record;
  while (kelto::fuzzing::NextRecord(data, size, &record)) {
    bool handled = false;
    switch (record.control % 6) {
      case 0:
        selector->OnPacket(nullptr, Answer(selector->service_id(), record.control, record), &handled);
        break;
      case 1:
        selector->SelectProxyServer(record.length > 0 ? "install" : "", "", record.length, "sid",
                                    (record.control & 8) != 0);
        break;
      case 2: {
        ApProxySelector::ServerInfo server;
        uint32_t ip = 0;
        uint16_t port = 0;
        std::memcpy(&ip, record.bytes, record.length < 4 ? record.length : 4);
        if (record.length > 4) std::memcpy(&port, record.bytes + 4, record.length < 6 ? 1 : 2);
        server.address = kelto::commons::ip::to_address(kelto::commons::ipv4::to_string(ip), port);
        if (record.length > 6) server.token.assign(reinterpret_cast<const char*>(record.bytes) + 6, record.length - 6);
        server.vid = record.control;
        selector->QueueAllocatedServer(server);
        break;
      }
      case 3:
        test.OnPacket(nullptr, Answer(UdpConnectionTest::kServiceId, record.control, record), &handled);
        break;
      case 4: {
        size_t offset = 0;
        const char* bytes = reinterpret_cast<const char*>(record.bytes);
        while (offset < record.length) {
          const int used = test.OnData(nullptr, bytes + offset, record.length - offset);
          if (used <= 0) break;
          offset += static_cast<size_t>(used);
        }
        break;
      }
      default: {
        const ProxyType type = kTypes[(record.length > 0 ? record.bytes[0] : 0) % (sizeof(kTypes) / sizeof(kTypes[0]))];
        selector = std::make_unique<ApProxySelector>(type, &env->helper, (record.control >> 3) & 1);
        selector->SetObserver(&observer);
        break;
      }
    }
  }
  selector->Stop();
  env->facility.Pump();
  return 0;
}
