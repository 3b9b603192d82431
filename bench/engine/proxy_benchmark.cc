// Encode and dispatch of a proxied UDP datagram, against a plain copy of the same frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/runtime/commons/event_dispatcher.h"
#include "engine/transport/proxy_protocol.h"

namespace {

using namespace kelto::transport::proxy::protocol;

constexpr size_t kPayload = 1200;

PUdpData Datagram() {
  PUdpData message;
  message.ip = 0x7F000001;
  message.port = 5000;
  message.link_id = 1;
  message.payload.assign(kPayload, 'p');
  return message;
}

void BM_ProxyUdpDataRoundTrip(benchmark::State& state) {
  PUdpData message = Datagram();
  kelto::commons::event_dispatcher dispatcher;
  size_t received = 0;
  dispatcher.add_handler(PUdpData::kUri, &PUdpData::create,
                         [&received](kelto::commons::packet& m, const kelto::commons::ip::sockaddr_t*, bool) {
                           received += static_cast<PUdpData&>(m).payload.size();
                         });
  for (auto _ : state) {
    kelto::commons::packer p;
    message.pack(p);
    kelto::commons::unpacker u(p.data(), p.length());
    dispatcher.dispatch(nullptr, u, kTcpProxyServerType, PUdpData::kUri, true);
  }
  benchmark::DoNotOptimize(received);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_ProxyUdpDataRoundTrip);

// Reference: copying the encoded frame once into a fresh buffer.
void BM_ProxyUdpDataFrameMemcpy(benchmark::State& state) {
  kelto::commons::packer p;
  Datagram().pack(p);
  for (auto _ : state) {
    std::vector<char> copy(p.length());
    std::memcpy(copy.data(), p.data(), p.length());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_ProxyUdpDataFrameMemcpy);

}  // namespace

BENCHMARK_MAIN();
