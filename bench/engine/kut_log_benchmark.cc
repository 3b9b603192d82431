// Cost of a transport log statement that the engine log drops (a detail line while the log's filter leaves out
// debug) and of an engine log line the filter drops, both taking the real road: the facility table's delegate, its
// log writer and the started engine log service with its default filter. References in the same run: an empty
// function call (what a dropped line should cost) and a transport line that is written.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "engine/kut/base/kut_logging.h"
#include "engine/main/facility.h"
#include "engine/runtime/rte_runloop.h"
#include "engine/transport/facility_default.h"
#include "engine/utils/log/log_service.h"
#include "testing/engine/recording_log.h"

namespace {

struct Fixture {
  std::string directory = kelto::testing::make_temp_directory();
  std::shared_ptr<kelto::commons::LogService> service = std::make_shared<kelto::commons::LogService>();
  rte_runloop_t* loop = rte_runloop_create("event2");
  rte_facility_delegate_t* table = nullptr;
  Fixture() {
    service->Start((directory + "/kelto_zeb_sdk.log").c_str(), 20 * 1024 * 1024);
    kelto::commons::set_log_service(service);
    rte_facility_default_config_t config{};
    config.log_enable = kelto::zeb::facility::LogEnable;
    config.log_write = kelto::zeb::facility::LogWriteV;
    config.log_would_write = kelto::zeb::facility::LogWouldWrite;
    config.port_range_min = 10000;
    config.port_range_max = 60000;
    table = rte_facility_delegate_create_default(loop, &config);
  }
  ~Fixture() {
    rte_facility_delegate_destroy(table);
    rte_runloop_destroy(loop);
    kelto::commons::set_log_service(nullptr);
    service->Stop();
    kelto::testing::drain_file_logs();
    std::filesystem::remove_all(directory);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

struct Peer {
  int id;
  std::string address;
};
std::ostream& operator<<(std::ostream& out, const Peer& peer) { return out << peer.id << "@" << peer.address; }

void BM_DroppedKutLine(benchmark::State& state) {
  fixture();
  Peer peer{7, "127.0.0.1:5000"};
  uint64_t i = 0;
  for (auto _ : state) {
    KUT_LOG(0) << "packet " << i++ << " from " << peer << " queued";
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DroppedKutLine);

void BM_DroppedEngineLine(benchmark::State& state) {
  fixture();
  int i = 0;
  for (auto _ : state) {
    kelto::commons::log(kelto::commons::kLogDebug, "packet %d from %s queued", i++, "127.0.0.1:5000");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DroppedEngineLine);

// The reference: a call that the compiler may not remove and that does nothing.
__attribute__((noinline)) void Nothing(uint64_t value) { benchmark::DoNotOptimize(value); }

void BM_ReferenceEmptyCall(benchmark::State& state) {
  uint64_t i = 0;
  for (auto _ : state) Nothing(i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceEmptyCall);

// The reference: a transport line that reaches the log file.
void BM_WrittenKutLine(benchmark::State& state) {
  fixture();
  Peer peer{7, "127.0.0.1:5000"};
  uint64_t i = 0;
  for (auto _ : state) {
    KUT_LOG(1) << "packet " << i++ << " from " << peer << " queued";
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WrittenKutLine);

}  // namespace

BENCHMARK_MAIN();
