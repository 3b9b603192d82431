#pragma once
// An access point in memory for the access-point clients of a MemoryFacility: every TCP client to its port gets a
// real TLS server over memory (the clients always speak TLS over TCP), trusted through the test authority. The
// target decides what it answers and when; nothing is answered by itself.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/facilities/impl/ap/access_point_factory.h"
#include "engine/facilities/impl/ap/access_point_messages.h"
#include "engine/facilities/impl/ap/rte_ap_client.h"
#include "fuzz/engine/fuzz_facility.h"
#include "testing/engine/test_ca.h"
#include "testing/engine/tls_memory_server.h"
#include "testing/engine/tls_trust.h"

namespace kelto::fuzzing {

// One access-point answer shaped by its first byte, the rest being its body: 0x7F answers for `other_service`
// instead of `service`, 0x7E carries `other_uri` instead of `uri`, and a set top bit gives the code (low bits) *
// `code_scale`.
struct AnswerShape {
  uint16_t service;
  uint16_t other_service;
  uint16_t uri;
  uint16_t other_uri;
  uint32_t code_scale;
};

inline std::string ShapedAnswer(const std::string& bytes, const AnswerShape& shape) {
  const uint8_t selector = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
  access_point::protocol::GenericResponse response;
  response.opid = 1;
  response.service_id = selector == 0x7F ? shape.other_service : shape.service;
  response.code = (selector & 0x80) != 0 ? (selector & 0x7Fu) * shape.code_scale : 0;
  response.wan_ip = {198, 51, 100, 7};
  response.details[access_point::protocol::GenericResponse::kDetailServerAddress] = "127.0.0.1";
  response.body.uri = selector == 0x7E ? shape.other_uri : shape.uri;
  if (bytes.size() > 1) response.body.body = bytes.substr(1);
  commons::packer p;
  response.pack(p);
  return std::string(p.data(), p.length());
}

class MemoryAccessPoint {
 public:
  MemoryAccessPoint(MemoryFacility& host, unsigned short port) : host_(host), port_(port) {
    access_point::testsupport::TestAuthorityFile();
    host_.peer = [this] { return Serve(); };
  }
  ~MemoryAccessPoint() { host_.peer = nullptr; }
  MemoryAccessPoint(const MemoryAccessPoint&) = delete;
  MemoryAccessPoint& operator=(const MemoryAccessPoint&) = delete;

  // A client factory whose only access point is this one, over TLS; the caller destroys it.
  rte_ap_client_factory_t* CreateClientFactory() const {
    rte_ap_client_factory_t* factory = rte_ap_client_factory_create(host_.table(), 2, nullptr);
    rte_ap_client_factory_clear_server_list(factory);
    const char* ips[] = {"127.0.0.1"};
    const uint16_t ports[] = {port_};
    rte_ap_client_factory_append_server_list(factory, ips, 1, ports, 1, access_point::kServerTls);
    return factory;
  }

  // Sends the frame on the pick-th newest live connection that has carried request bytes; false when none has.
  bool Answer(const std::string& frame, unsigned pick) {
    std::vector<uint64_t> ready;
    for (auto& c : connections_) {
      if (c.second.tls->handshake_done() && !c.second.tls->received().empty() && host_.TcpPort(c.first) == port_) {
        ready.push_back(c.first);
      }
    }
    if (ready.empty()) return false;
    const uint64_t id = ready[ready.size() - 1 - pick % ready.size()];
    TlsMemoryServerFor(id).Send(frame);
    host_.DeliverTcp(id, TlsMemoryServerFor(id).TakeOutput());
    return true;
  }

 private:
  struct Connection {
    std::unique_ptr<testing::TlsMemoryServer> tls;
  };

  testing::TlsMemoryServer& TlsMemoryServerFor(uint64_t id) {
    Connection& c = connections_[id];
    if (!c.tls) {
      testing::TlsMemoryServer::Options options;
      options.leaf = testing::TestCa::SharedServerLeaf();
      c.tls = std::make_unique<testing::TlsMemoryServer>(options);
    }
    return *c.tls;
  }

  // Reads what the clients wrote to the port and writes back what the TLS servers answer.
  bool Serve() {
    bool any = false;
    while (seen_ < host_.tcp_writes().size()) {
      const std::pair<uint64_t, std::string> write = host_.tcp_writes()[seen_++];
      if (host_.TcpPort(write.first) != port_) continue;
      testing::TlsMemoryServer& tls = TlsMemoryServerFor(write.first);
      tls.Feed(write.second);
      const std::string out = tls.TakeOutput();
      if (!out.empty()) host_.DeliverTcp(write.first, out);
      any = true;
    }
    return any;
  }

  MemoryFacility& host_;
  unsigned short port_;
  size_t seen_ = 0;
  std::map<uint64_t, Connection> connections_;
};

}  // namespace kelto::fuzzing
