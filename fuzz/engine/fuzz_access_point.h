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

#include "engine/transport/network_transport_helper.h"
#include "fuzz/engine/fuzz_facility.h"
#include "testing/engine/test_ca.h"
#include "testing/engine/tls_memory_server.h"

namespace kelto::fuzzing {

class MemoryAccessPoint {
 public:
  MemoryAccessPoint(MemoryFacility& host, unsigned short port) : host_(host), port_(port) {
    TrustTestAuthority();
    host_.peer = [this] { return Serve(); };
  }
  ~MemoryAccessPoint() { host_.peer = nullptr; }
  MemoryAccessPoint(const MemoryAccessPoint&) = delete;
  MemoryAccessPoint& operator=(const MemoryAccessPoint&) = delete;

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

  // The test authority as the trusted root, "localhost" as the expected host, before the first store reads them.
  static void TrustTestAuthority() {
    static const std::string path = [] {
      char name[] = "/tmp/fuzz_ap_ca_XXXXXX";
      int fd = mkstemp(name);
      const std::string& pem = testing::TestCa::Shared().cert_pem();
      if (fd < 0 || write(fd, pem.data(), pem.size()) != static_cast<ssize_t>(pem.size())) abort();
      close(fd);
      setenv("SSL_CERT_FILE", name, 1);
      return std::string(name);
    }();
    transport::TlsSettings::DefaultHost() = "localhost";
    transport::TlsSettings::OnPremisesHost() = "localhost";
    transport::TlsSettings::OnPremisesRootPath() = path;
  }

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
