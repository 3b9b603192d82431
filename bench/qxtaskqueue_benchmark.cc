// Post-to-run latency and task throughput of a one-worker queue.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "src/qxtaskqueue.h"

namespace {

using quorvix::QXTaskQueue;
using SteadyClock = std::chrono::steady_clock;

// A zero in ranAt means that the task has not run yet, so it is reset before each post. One task
// is in flight at a time, which keeps queueing behind earlier tasks out of the figure.
void BM_QueuePostToRunLatency(benchmark::State& state) {
  QXTaskQueue queue(1, "BenchQueue");
  std::atomic<int64_t> ranAt{0};
  for (auto _ : state) {
    ranAt.store(0, std::memory_order_relaxed);
    const auto posted = SteadyClock::now();
    queue.addTask([&ranAt] { ranAt.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_release); });
    int64_t t;
    while ((t = ranAt.load(std::memory_order_acquire)) == 0) std::this_thread::yield();
    // The task stored raw clock ticks; this rebuilds the time point from them.
    const auto latency = SteadyClock::time_point(SteadyClock::duration(t)) - posted;
    state.SetIterationTime(std::chrono::duration<double>(latency).count());
  }
}
BENCHMARK(BM_QueuePostToRunLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_QueueTasksPerSecond(benchmark::State& state) {
  const int64_t batch = state.range(0);
  QXTaskQueue queue(1, "BenchQueue");
  std::atomic<int64_t> done{0};
  int64_t expected = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) queue.addTask([&done] { done.fetch_add(1, std::memory_order_relaxed); });
    // The counter is never reset, so the target grows with it: with batches of 10000, the third
    // iteration waits for 30000.
    expected += batch;
    while (done.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_QueueTasksPerSecond)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
