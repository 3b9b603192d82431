// Hands the acceleration client's control stream to the edge client of the started engine: join answers, connect
// answers and whatever else an edge writes there, cut anywhere, between new connections, closes and join timeouts.
// The edge list comes from the target, not the input: its one edge is a loopback port that nobody reads, so the
// client link's handshake goes nowhere and no address of the input is ever dialled. The client's clock moves only
// by input.
//
// Input: records of u8 op, u16 little-endian length and that many bytes. op % 4: 0 bytes on the control stream,
// 1 a new connection (the record's first byte even: TCP, odd: UDP), 2 two seconds of time, 3 a close of the oldest
// connection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/facilities/impl/ap/uni_lbs_messages.h"
#include "engine/rtc_core/zeb_client.h"
#include "engine/rtc_core/zeb_controller.h"
#include "engine/rtc_core/zeb_time.h"
#include "engine/utils/net/io_engine.h"
#include "fuzz/engine/fuzz_engine_env.h"
#include "fuzz/engine/fuzz_records.h"
#include "testing/engine/loopback_sockets.h"
#include "testing/engine/manual_zeb_time.h"

namespace {

using namespace kelto;

// A UDP port on 127.0.0.1 that is bound and never read: the edge of every edge list.
uint16_t SilentEdgePort() {
  static uint16_t port = [] {
    uint16_t p = 0;
    if (testing::bind_loopback(&p) < 0) std::abort();
    return p;
  }();
  return port;
}

void AnswerEdgeList(zeb::ZebClient* client) {
  access_point::protocol::UniLbsResponse list;
  list.ticket = "edge-ticket";
  list.edges.push_back({{127, 0, 0, 1}, SilentEdgePort()});
  list.detail = {{8, "12345"}, {14, "1"}};
  commons::packer p;
  list.pack(p);
  const std::string body(p.data(), p.length());
  rte_ap_client_generic_resp_t answer{};
  answer.wan_ip = "198.51.100.7";
  answer.service_id = zeb::ZebClient::ServiceId();
  answer.uri = access_point::protocol::UniLbsResponse::kUri;
  answer.body = body.data();
  answer.body_length = body.size();
  answer.detail = "127.0.0.1";
  int done = 0;
  zeb::ZebClient::OnApPacket(nullptr, &answer, &done, client);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::EngineEnv::Get().OnMajor([&] {
    // Bounded firings per step: a repeating timer cannot spin the input.
    kelto::testing::ManualZebTime time(64);
    zeb::signal::SigCollection signals;
    zeb::ZebServiceContext context;
    context.token = "token";
    auto controller = std::make_unique<zeb::ZebController>(&context, "instance", &signals, nullptr, &time);
    zeb::ZebClient* client = controller->client();
    std::deque<zeb::ZebSocket*> sockets;
    auto connect = [&](zeb::ZebSocketType type) {
      zeb::ZebSocket* socket = controller->CreateSocket(type);
      if (socket == nullptr) return;
      char id[zeb::ZebController::kRequestIdBytes] = {};
      zeb::ZebSocketOptions options;
      options.first = "upstream.example.invalid";
      options.port = 443;
      controller->Connect(socket, id, 5, options);
      sockets.push_back(socket);
    };
    // One connection waits for the edge list, as the first proxied connection does.
    connect(zeb::kZebSocketTcp);
    AnswerEdgeList(client);
    std::string held;

    fuzzing::Record record;
    while (fuzzing::NextRecord(data, size, &record)) {
      // Exactly the record's bytes, so a read past them is caught.
      const std::string bytes(reinterpret_cast<const char*>(record.bytes), record.length);
      switch (record.control % 4) {
        case 0: {
          // The link's receive buffer hands on what it holds until the reader takes nothing.
          held += bytes;
          size_t used = 0;
          while (used < held.size() && client->client_link() != nullptr) {
            const std::string rest = held.substr(used);
            int taken = client->OnData(client->client_link(), rest.data(), rest.size());
            if (taken <= 0) break;
            used += static_cast<size_t>(taken);
          }
          held.erase(0, used);
          break;
        }
        case 1:
          connect(!bytes.empty() && (bytes[0] & 1) != 0 ? zeb::kZebSocketUdp : zeb::kZebSocketTcp);
          break;
        case 2:
          time.Advance(2000);
          break;
        default:
          if (!sockets.empty()) {
            controller->Close(sockets.front());
            sockets.pop_front();
          }
          break;
      }
    }
    for (zeb::ZebSocket* socket : sockets) controller->Close(socket);
    controller.reset();
  });
  return 0;
}
