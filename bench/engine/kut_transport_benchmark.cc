// The kut transport over the facility against a raw kut session pair, both
// echoing on loopback; and byte-stream reads of a nested stream transport
// against memcpy of the same slices.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "engine/runtime/rte_runloop.h"
#include "engine/transport/facility_default.h"
#include "engine/transport/kut_transport.h"
#include "engine/transport/network_transport_helper.h"
#include "engine/transport/transport_delegate_interop.h"
#include "engine/transport/zeb_transport.h"
#include "engine/utils/crypto/cert_collection.h"
#include "testing/engine/kut/session_peers.h"
#include "testing/engine/kut_echo_server.h"
#include "testing/engine/loop_runner.h"
#include "testing/engine/test_ca.h"
#include "testing/engine/universal_wire.h"

namespace kelto {
namespace {

// Compares echo throughput through the full transport stack with a bare session pair, and buffered
// stream reads with plain memory copies. The transport benchmarks each build a Host, attach an
// echo server and a CountingObserver, and wait through RunUntil for predicates on what those have
// seen. Connecting and stream setup come before the timed loop, and every benchmark but the memcpy
// one reports manual time. Transports are destroyed explicitly on each way out, while the Host is
// still alive.
constexpr size_t kMessage = 1024 * 1024;
constexpr size_t kMessages = 8;

// Two facility tables (client, server) on one loop, trusting the test
// authority.
class Host {
 public:
  Host() : loop_(rte_runloop_create(nullptr)) {
    // This is a static call, so the trusted root is set for the process rather than for this Host.
    utils::crypto::internal::CertCollection::SetOnPremisesRootCA(testing::TestCa::Shared().cert_pem());
    rte_facility_default_config_t config{};
    config.appid = "bench";
    client_table_ = rte_facility_delegate_create_default(loop_, &config);
    server_table_ = rte_facility_delegate_create_default(loop_, &config);
    client_ = std::make_shared<transport::TransportDelegateInteropImpl>(client_table_);
    server_ = std::make_shared<transport::TransportDelegateInteropImpl>(server_table_);
    helper_ = std::make_unique<transport::NetworkTransportHelper>(client_);
  }
  // The order matters. The helper holds client_, and the two delegates wrap the raw tables, so all
  // three are let go before the tables are destroyed. The loop goes last because the tables were
  // created on it. Leaving the smart pointers to the member destructors would release them only
  // after this body, when the tables are gone.
  ~Host() {
    helper_.reset();
    client_.reset();
    server_.reset();
    rte_facility_delegate_destroy(server_table_);
    rte_facility_delegate_destroy(client_table_);
    rte_runloop_destroy(loop_);
  }
  // Callers use the result to tell a met condition from a wait that ran out, by default after 20
  // seconds.
  bool RunUntil(const std::function<bool()> &done, int max_ms = 20000) {
    return testing::run_until(loop_, done, max_ms);
  }

  rte_runloop_t *loop_;
  rte_facility_delegate_t *client_table_;
  rte_facility_delegate_t *server_table_;
  std::shared_ptr<transport::TransportDelegateInterface> client_;
  std::shared_ptr<transport::TransportDelegateInterface> server_;
  std::unique_ptr<transport::NetworkTransportHelper> helper_;
};

class CountingObserver : public transport::INetworkTransportObserver {
 public:
  void OnConnect(transport::INetworkTransport *, bool connected) override { connected_ = connected; }
  void OnError(transport::INetworkTransport *, transport::TransportErrorType) override {}
  // Counts the bytes and reports the full length back without looking at the content.
  int OnData(transport::INetworkTransport *, const char *, size_t len) override {
    received_ += len;
    return static_cast<int>(len);
  }
  void OnStreamReadable(transport::INetworkTransport *, uint16_t) override {}
  bool connected_ = false;
  // Never reset, so a waiting caller has to work out its target from the current value.
  size_t received_ = 0;
};

void BM_KutLoopbackThroughput(benchmark::State &state) {
  // Declared first and so destroyed last, after the echo server that was given its server_
  // delegate.
  Host host;
  testing::KutEchoServer server(host.server_);
  // The reference keeps no copy of what it echoes.
  server.set_recording(false);
  CountingObserver observer;
  transport::INetworkTransport *t = host.helper_->CreateKutTransport(&observer, true, false);
  t->Connect(commons::ip::to_address("127.0.0.1", server.port()));
  if (!host.RunUntil([&] { return observer.connected_; })) {
    state.SkipWithError("no handshake");
    t->Destroy();
    return;
  }
  const std::string message(kMessage, 'k');
  for (auto _ : state) {
    // The count runs on across iterations: the third one starts at 16777216 bytes and waits for
    // 25165824, which is 8 MiB more.
    const size_t target = observer.received_ + kMessage * kMessages;
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kMessages; ++i) t->SendBuffer(message.data(), message.size());
    host.RunUntil([&] { return observer.received_ >= target; });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // Counts the payload once per round, not once per direction, as the raw session reference below
  // does too, so their rates can be compared.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage * kMessages));
  t->Destroy();
}
BENCHMARK(BM_KutLoopbackThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Reference: the same bytes through a raw kut session pair on loopback, echoed.
void BM_RawKutSessionThroughput(benchmark::State &state) {
  for (auto _ : state) {
    testing::TransferOptions options;
    // The same 8 MiB as one round of BM_KutLoopbackThroughput, but with a new RunTransfer call for
    // each iteration.
    options.bytes = kMessage * kMessages;
    options.relay = false;
    testing::TransferResult result = testing::RunTransfer(options);
    if (!result.completed) state.SkipWithError("transfer did not complete");
    state.SetIterationTime(result.seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage * kMessages));
}
BENCHMARK(BM_RawKutSessionThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr size_t kSlice = 16 * 1024;
constexpr size_t kSlices = 64;

// Type 10 reads over buffered slices: the server pushes 1 MiB in 16 KiB sends;
// only the reads are timed.
void BM_ZebReadBuffer(benchmark::State &state) {
  Host host;
  testing::UniversalWire wire(host.client_);
  transport::KutNetworkUniversal *client_net = nullptr;
  transport::KutNetworkUniversal *server_net = nullptr;
  // Each end sends into the other, and neither exists yet, so the senders get the address of the
  // peer's pointer. server_net is still null here and must be filled in before Connect starts any
  // traffic.
  client_net = transport::KutNetworkUniversal::Create(wire.SenderTo(&server_net), testing::UniversalWire::Identity(),
                                                      nullptr, kut::NetworkAddress(uint64_t{8}), false);
  auto owned = std::unique_ptr<transport::KutNetworkUniversal>(
      transport::KutNetworkUniversal::Create(wire.SenderTo(&client_net), testing::UniversalWire::Identity(), nullptr,
                                             kut::NetworkAddress(uint64_t{7}), false));
  // The raw pointer has to be taken now, because the next line moves ownership into the echo
  // server and leaves owned empty.
  server_net = owned.get();
  testing::KutEchoServer server(host.server_, std::move(owned));
  CountingObserver observer;
  transport::INetworkTransport *t =
      host.helper_->CreateZebTransport(&observer, transport::ZebTransport::kNestedStream, client_net, true);
  t->Connect(uint64_t{8}, {});
  uint16_t stream = 0;
  // The steps depend on each other and short-circuit in order: both sides must hold the session
  // before a stream is created, and the server must know the stream before it can send on it.
  if (!host.RunUntil([&] { return t->IsConnected() && server.sessions() == 1; }) ||
      t->CreateStream(&stream, "b", false) != 0 || !host.RunUntil([&] { return server.streams().size() == 1; })) {
    state.SkipWithError("no nested session");
    t->Destroy();
    return;
  }
  const std::string slice(kSlice, 'z');
  // Room for four slices, so draining 1 MiB takes at least 16 reads.
  std::string out(64 * 1024, '\0');
  uint32_t peak = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kSlices; ++i) server.Send(stream, slice);
    // Waits until the whole round is buffered, so that the timed part does no waiting for the
    // network. The test for equality relies on the previous round having drained the stream. The
    // predicate also records the largest size seen.
    host.RunUntil([&] {
      uint32_t size = 0;
      t->GetCachedBufferSize(&size, stream);
      peak = std::max(peak, size);
      return size == kSlice * kSlices;
    });
    auto start = std::chrono::steady_clock::now();
    size_t read = 0;
    // A read may return less than the buffer holds, so the lengths are added up; a result of 0 or
    // less ends the round early.
    while (read < kSlice * kSlices) {
      int n = t->ReadBuffer(&out[0], static_cast<uint32_t>(out.size()), stream);
      if (n <= 0) break;
      read += static_cast<size_t>(n);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSlice * kSlices));
  state.counters["peak_buffered"] = peak;
  t->Destroy();
}
// Only the short reads count as time, so a fixed count also bounds the much longer untimed
// filling.
BENCHMARK(BM_ZebReadBuffer)->UseManualTime()->Iterations(50);

// Reference: memcpy of the same slices into the same 64 KiB buffer.
void BM_MemcpySlices(benchmark::State &state) {
  std::vector<std::string> slices(kSlices, std::string(kSlice, 'z'));
  std::string out(64 * 1024, '\0');
  for (auto _ : state) {
    size_t offset = 0;
    for (const std::string &s : slices) {
      // Four slices fill the buffer exactly (4 x 16384 = 65536), so the fifth starts again at
      // offset 0.
      if (offset + s.size() > out.size()) offset = 0;
      std::memcpy(&out[offset], s.data(), s.size());
      offset += s.size();
    }
    // Makes the buffer count as used, so the compiler cannot drop the copies.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSlice * kSlices));
}
BENCHMARK(BM_MemcpySlices);

}  // namespace
}  // namespace kelto

BENCHMARK_MAIN();
