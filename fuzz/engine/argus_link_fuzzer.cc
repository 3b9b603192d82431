// Drives the reporting link through its C interface over an in-memory host: the edge-list answers its access-point
// client reads (over TLS from an access point in memory) and the bytes its edge sends back, which are read as
// acknowledgements (whole 20-byte records over a stream, one per datagram otherwise). Sends, resends, disconnects
// and reconnects come between them. The link's clock moves only by input.
//
// Input: one byte of setup (bit 0: plain UDP to the edge, else TCP; bit 1: a resend cache), then records of u8 op,
// u16 little-endian length and that many bytes; op / 6 picks the connection or datagram answered, newest first.
// op % 6: 0 an edge-list answer, its first byte choosing the code (high bit set: the low bits times 16, else 0; 0x7F
// another service, 0x7E another uri) and the rest its body; 1 bytes from the edge; 2 a report whose first byte is
// its sequence number; 3 a second of time and a timer tick; 4 a disconnect; 5 a connect.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "engine/facilities/impl/ap/access_point_factory.h"
#include "engine/facilities/impl/ap/access_point_messages.h"
#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/facilities/rte_argus.h"
#include "fuzz/engine/fuzz_access_point.h"
#include "fuzz/engine/fuzz_facility.h"
#include "fuzz/engine/fuzz_records.h"

namespace {

using namespace kelto;

constexpr uint16_t kApPort = 7001;
constexpr uint32_t kLinkTcp = 1;
constexpr uint32_t kLinkUdp = 3;

int64_t g_now_ms = 0;
int64_t Now() { return g_now_ms; }

// What the owner heard, checked against what it sent: with a resend cache an acknowledgement or a give-up names a
// number that was sent and is still open; over a stream no more acknowledgements come than whole records did.
struct Owner {
  bool cache = false;
  std::set<uint32_t> open;
  size_t acks = 0;
  size_t stream_bytes = 0;
  bool stream = false;
};

void OnConnect(rte_argus_t*, bool, void*) {}
void OnDisconnect(rte_argus_t*, void*) {}
void OnResp(rte_argus_t*, int kind, uint32_t seq, uint32_t rtt, void* user) {
  auto* owner = static_cast<Owner*>(user);
  if (kind == 1) ++owner->acks;
  if (owner->stream && owner->acks > owner->stream_bytes / 20) std::abort();
  if (!owner->cache) return;
  if (owner->open.erase(seq) != 1) std::abort();
  if (kind == 0 && rtt != 0xFFFFFFFFu) std::abort();
}
void OnError(rte_argus_t*, int, void* user) { static_cast<Owner*>(user)->open.clear(); }
const rte_argus_callbacks_t kCallbacks = {OnConnect, OnDisconnect, OnResp, OnError};

// Edge lists come as service 5, uri 2.
const fuzzing::AnswerShape kEdgeListAnswer = {5, 6, 2, 3, 16};

// The pick-th newest datagram to the edge, whose endpoint takes the answer; null for none.
const fuzzing::MemoryFacility::Datagram* EdgeWrite(const fuzzing::MemoryFacility& host, unsigned pick) {
  std::vector<const fuzzing::MemoryFacility::Datagram*> writes;
  for (const auto& d : host.datagrams()) {
    if (d.port != kApPort) writes.push_back(&d);
  }
  return writes.empty() ? nullptr : writes[writes.size() - 1 - pick % writes.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t setup = data[0];
  ++data;
  --size;
  const uint32_t link_type = (setup & 1) != 0 ? kLinkUdp : kLinkTcp;
  const uint16_t edge_tcp_port = DeploymentSettings::Get().report_tcp_port;
  g_now_ms = 7000000;
  rte_argus_set_clock(&Now);

  fuzzing::MemoryFacility host;
  fuzzing::MemoryAccessPoint ap(host, kApPort);
  rte_ap_client_factory_t* factory = ap.CreateClientFactory();
  rte_kltp_factory_t* transports = rte_kltp_factory_create(host.table());
  Owner owner;
  owner.cache = (setup & 2) != 0;
  owner.stream = link_type == kLinkTcp;
  rte_argus_t* link = rte_argus_create(factory, transports, &kCallbacks, "report-app", "7395184620", &owner);
  if (link == nullptr) std::abort();
  if (owner.cache) {
    rte_argus_link_config_t config{1, 1000, 2, 0};
    rte_argus_set_link_config(link, &config);
  }
  rte_argus_connect_config_t config{};
  config.area = "GLOBAL";
  config.link_type = link_type;
  rte_argus_connect(link, &config);
  host.Pump();

  fuzzing::Record record;
  while (fuzzing::NextRecord(data, size, &record)) {
    // Exactly the record's bytes, so a read past them is caught.
    const std::string bytes(reinterpret_cast<const char*>(record.bytes), record.length);
    switch (record.control % 6) {
      case 0:
        ap.Answer(fuzzing::ShapedAnswer(bytes, kEdgeListAnswer), record.control / 6u);
        break;
      case 1:
        if (link_type == kLinkTcp) {
          std::vector<uint64_t> edges = host.ConnectedTcp(edge_tcp_port);
          if (!edges.empty()) {
            owner.stream_bytes += bytes.size();
            host.DeliverTcp(edges.back(), bytes);
          }
        } else if (const auto* to = EdgeWrite(host, record.control / 6u)) {
          host.Deliver(*to, bytes);
        }
        break;
      case 2: {
        const uint32_t seq = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
        const std::string payload = bytes.empty() ? std::string() : bytes.substr(1);
        if (rte_argus_send(link, 4, 0, 10, seq, 0, payload.data(), payload.size()) == 0 && owner.cache) {
          owner.open.insert(seq);
        }
        break;
      }
      case 3:
        g_now_ms += 1000;
        host.Tick();
        break;
      case 4:
        rte_argus_disconnect(link);
        break;
      default:
        rte_argus_connect(link, &config);
        break;
    }
    host.Pump();
  }

  rte_argus_destroy(link);
  host.Pump();
  rte_kltp_factory_destroy(transports);
  rte_ap_client_factory_destroy(factory);
  host.Pump();
  rte_argus_set_clock(nullptr);
  return 0;
}
