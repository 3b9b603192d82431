// Packing a report event: ConnectServerEvent::pack through the message wrapper (staged owned strings, copies into
// the C message, then the envelope) against filling the same two protobuf-c messages by hand in the same run.
// Allocations per pack are counted in builds without sanitizers.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/engine/allocation_counter.h"
#include "engine/facilities/argus/message.pb-c.h"
#include "engine/facilities/argus/zeb_report_items.pb-c.h"
#include "engine/rtc_core/report/zeb_event.h"

using kelto::bench::g_allocations;

namespace kelto {
namespace zeb {
namespace {

ConnectServerEvent SampleEvent() {
  ConnectServerEvent event;
  event.id = ConnectServerEvent::kId;
  event.lts = 1765584000123;
  event.vid = 4242;
  event.zebUuid = "5f0c2d9e8b7a4c3e9d1f6a2b3c4d5e6f";
  event.serverConnectionId = "srv-1f2e3d4c5b6a7988";
  event.ec = 0;
  event.responseTime = 37;
  event.serverTs = 1765584000101;
  event.chainId = 3;
  event.requestId = "req-00000000000000000017";
  return event;
}

void Report(benchmark::State& state, uint64_t allocations_before, size_t bytes) {
  state.counters["allocs_per_pack"] =
      static_cast<double>(g_allocations.load() - allocations_before) / static_cast<double>(state.iterations());
  state.counters["envelope_bytes"] = static_cast<double>(bytes);
}

void BM_ConnectServerPackThroughWrapper(benchmark::State& state) {
  ConnectServerEvent event = SampleEvent();
  size_t bytes = 0;
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    std::string packed = event.pack();
    bytes = packed.size();
    benchmark::DoNotOptimize(packed.data());
  }
  Report(state, before, bytes);
}
BENCHMARK(BM_ConnectServerPackThroughWrapper);

// The reference: the inner message points at the event's own strings, packs into a buffer, and the envelope
// carries that buffer.
void BM_ConnectServerPackDirect(benchmark::State& state) {
  ConnectServerEvent event = SampleEvent();
  size_t bytes = 0;
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    Io__Kelto__Pb__Zeb__ConnectServer inner = IO__KELTO__PB__ZEB__CONNECT_SERVER__INIT;
    inner.lts = event.lts;
    inner.zebuuid = const_cast<char*>(event.zebUuid.c_str());
    inner.serverconnectionid = const_cast<char*>(event.serverConnectionId.c_str());
    inner.ec = event.ec;
    inner.responsetime = event.responseTime;
    inner.serverts = event.serverTs;
    inner.chainid = event.chainId;
    inner.requestid = const_cast<char*>(event.requestId.c_str());
    inner.vid = static_cast<int32_t>(event.vid);
    std::string msg(io__kelto__pb__zeb__connect_server__get_packed_size(&inner), '\0');
    io__kelto__pb__zeb__connect_server__pack(&inner, reinterpret_cast<uint8_t*>(&msg[0]));
    Io__Kelto__Pb__Message__Message envelope = IO__KELTO__PB__MESSAGE__MESSAGE__INIT;
    envelope.id = event.id;
    envelope.msg.len = msg.size();
    envelope.msg.data = reinterpret_cast<uint8_t*>(&msg[0]);
    std::string packed(io__kelto__pb__message__message__get_packed_size(&envelope), '\0');
    io__kelto__pb__message__message__pack(&envelope, reinterpret_cast<uint8_t*>(&packed[0]));
    bytes = packed.size();
    benchmark::DoNotOptimize(packed.data());
  }
  Report(state, before, bytes);
}
BENCHMARK(BM_ConnectServerPackDirect);

}  // namespace
}  // namespace zeb
}  // namespace kelto

BENCHMARK_MAIN();
