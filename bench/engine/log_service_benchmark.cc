// Caller latency (p50/p99 per writer, averaged over 4 writers) and lines/s of the engine log's Write,
// against a bare spdlog asynchronous rotating logger with the same pattern, queue policy and text.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/utils/log/log_service.h"
#include "testing/engine/recording_log.h"

namespace {

// Times single log calls from four threads, once through the engine's LogService and once through
// a bare spdlog logger. Both logs live in one Fixture that is created on first use and torn down
// at process exit. measure wraps each call in two clock reads and gives each thread its own
// percentiles, which the framework then averages.
constexpr unsigned kLogSize = 20 * 1024 * 1024;

struct Fixture {
  std::string directory = kelto::testing::make_temp_directory();
  std::shared_ptr<kelto::commons::LogService> service = std::make_shared<kelto::commons::LogService>();
  std::shared_ptr<spdlog::logger> bare;
  Fixture() {
    service->Start((directory + "/kelto_zeb_sdk.log").c_str(), kLogSize);
    // The nb variant never blocks the caller: when the queue is full, the oldest message is
    // overwritten.
    bare = spdlog::create_async_nb<spdlog::sinks::rotating_file_sink_mt>("bare", directory + "/bare.log", kLogSize, 2,
                                                                         false);
  }
  // The directory is removed last, after both loggers have been let go and drained, since they
  // write files inside it.
  ~Fixture() {
    service->Stop();
    spdlog::drop("bare");
    bare.reset();
    kelto::testing::drain_file_logs();
    std::filesystem::remove_all(directory);
  }
};

Fixture& fixture() {
  // Initialisation of a local static runs once even when all four threads arrive together.
  static Fixture instance;
  return instance;
}

template <typename Write>
void measure(benchmark::State& state, Write write) {
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  int i = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    write(i++);
    auto end = std::chrono::steady_clock::now();
    // Stops recording at the reserved size, so push_back never reallocates between samples. Later
    // calls still run but do not enter the percentiles.
    if (latencies.size() < latencies.capacity()) {
      latencies.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    }
  }
  std::sort(latencies.begin(), latencies.end());
  // With 65536 samples the indexes are 32768 and 64880; the check keeps an empty vector from being
  // indexed.
  if (!latencies.empty()) {
    state.counters["p50_ns"] = benchmark::Counter(latencies[latencies.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_ns"] =
        benchmark::Counter(latencies[latencies.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EngineLogWrite(benchmark::State& state) {
  kelto::commons::LogService& service = *fixture().service;
  measure(state, [&](int i) { service.Write(kelto::commons::kLogInfo, "connection %d to %s ready", i, "10.0.0.1"); });
}
BENCHMARK(BM_EngineLogWrite)->Threads(4)->UseRealTime();

void BM_BareSpdlogAsyncWrite(benchmark::State& state) {
  spdlog::logger& bare = *fixture().bare;
  measure(state, [&](int i) { bare.info("connection {} to {} ready", i, "10.0.0.1"); });
}
BENCHMARK(BM_BareSpdlogAsyncWrite)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
