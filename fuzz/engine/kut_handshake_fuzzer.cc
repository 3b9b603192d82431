// Feeds each input as one datagram to a server acceptor on virtual time, from one of a few peers, then lets its
// timers run: initial packets reach admission, the server handshake and the builders' routing.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/kut/network/handshake/connection_acceptor_impl.h"
#include "testing/engine/kut/sim_platform.h"

namespace {

struct Harness {
  Harness() : platform(&scheduler), network(&scheduler) {
    config.builder_config.max_connections = uint64_t{32};
    config.builder_config.silent_refusal = false;
    config.crypto_config.emplace();
    server_endpoint = network.AddEndpoint("10.0.0.2", 4000);
    acceptor = std::make_unique<kelto::kut::ConnectionAcceptorImpl>(&platform, server_endpoint, nullptr, &config,
                                                                    nullptr, nullptr, nullptr);
  }
  kelto::testing::SimScheduler scheduler;
  kelto::testing::SimPlatform platform;
  kelto::testing::SimNetwork network;
  kelto::kut::KutConfig config;
  kelto::testing::SimNetwork::Endpoint* server_endpoint;
  std::unique_ptr<kelto::kut::ConnectionAcceptorImpl> acceptor;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();
  kelto::kut::NetworkAddress peer =
      kelto::testing::SimNetwork::Address("10.0.1." + std::to_string(size > 0 ? data[0] % 4 : 0), 5000);
  harness->acceptor->OnPacketReceived(harness->server_endpoint, harness->server_endpoint->address(), peer,
                                      kelto::memory::MemSliceSpan(data, size));
  harness->scheduler.AdvanceBy(kelto::time::Time::Delta::FromMilliseconds(300));
  return 0;
}
