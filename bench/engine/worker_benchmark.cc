// Worker task posting against two references measured in the same run: Boost.Asio's post to an io_context and
// libuv's uv_async_send in front of a locked queue. Throughput counts posted-and-run tasks; latency is the time from
// post to run on an idle consumer, reported as p50/p99 in microseconds.

#include <benchmark/benchmark.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/utils/lock/events.h"
#include "engine/utils/net/event_engine.h"
#include "engine/utils/thread/base_worker.h"

namespace {

// Each way of handing a task to another thread is wrapped as a Post function, so the same
// Throughput and Latency routines drive the engine's worker, Asio and libuv alike. Posted tasks
// capture the routine's locals by reference, and the routine waits on an event set by the last
// task before those locals go away. The two reference runners each own a loop thread, which their
// destructors end and join.
const int kBatch = 20000;
const int kLatencySamples = 2000;

using Clock = std::chrono::steady_clock;
using Post = std::function<void(std::function<void()>)>;

// Built on first use and kept until the process exits, so the pointer outlives every worker that
// is given it.
kelto::commons::io_engine_factory* Factory() {
  static kelto::commons::io_engine_factory factory = [] {
    kelto::commons::io_engine_factory f;
    f.create_io_engine_fn = [] { return std::make_unique<kelto::commons::libevent::event_engine>(false); };
    return f;
  }();
  return &factory;
}

// A libuv loop on its own thread fed through a locked queue and uv_async_send.
class UvRunner {
 public:
  // The thread starts last: the loop and the async handle must be ready before uv_run, which would
  // return at once if it found no active handle.
  UvRunner() {
    uv_loop_init(&loop_);
    uv_async_init(&loop_, &async_, &UvRunner::Drain);
    async_.data = this;
    thread_ = std::thread([this] { uv_run(&loop_, UV_RUN_DEFAULT); });
  }
  // uv_close must run on the loop's thread, so it is posted like any other task, behind those
  // already queued. Once the handle is closed nothing keeps the loop alive, uv_run returns and the
  // join completes. Only then can the loop itself be closed.
  ~UvRunner() {
    Post([this] { uv_close(reinterpret_cast<uv_handle_t*>(&async_), nullptr); });
    thread_.join();
    uv_loop_close(&loop_);
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    // libuv may merge several sends into one callback, which is why tasks travel in the queue and
    // not one per wake-up. Sending after the push means a task that misses one Drain is picked up
    // by the next.
    uv_async_send(&async_);
  }

 private:
  static void Drain(uv_async_t* async) {
    auto* self = static_cast<UvRunner*>(async->data);
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      // Takes the whole queue at once, so tasks run without the lock held and producers can go on
      // posting.
      tasks.swap(self->tasks_);
    }
    for (auto& task : tasks) task();
  }
  uv_loop_t loop_;
  uv_async_t async_;
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
  std::thread thread_;
};

class AsioRunner {
 public:
  // Members are initialised in declaration order, so the work guard exists before the thread
  // enters run(), which would otherwise return as soon as it found no work.
  AsioRunner() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~AsioRunner() {
    // Without the guard, run() returns once the tasks already posted have finished.
    guard_.reset();
    thread_.join();
  }
  void Post(std::function<void()> task) { boost::asio::post(io_, std::move(task)); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Posts kBatch tasks from `producers` threads and waits until all ran.
void Throughput(benchmark::State& state, const Post& post) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::atomic<int> done{0};
    kelto::utils::ManualResetEvent all_ran;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        // The producer count must divide kBatch, or the count that sets all_ran is not reached: 4
        // producers post 5000 each, 20000 together, while 3 would post only 19998.
        for (int i = 0; i < kBatch / producers; ++i) {
          post([&] {
            // fetch_add returns the value before the addition, so exactly one task, the last to
            // finish, sees 20000 and sets the event.
            if (done.fetch_add(1) + 1 == kBatch) all_ran.Set();
          });
        }
      });
    }
    for (auto& t : threads) t.join();
    all_ran.Wait(-1);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void Latency(benchmark::State& state, const Post& post) {
  std::vector<double> samples;
  for (auto _ : state) {
    // The percentiles describe the last iteration alone.
    samples.clear();
    for (int i = 0; i < kLatencySamples; ++i) {
      kelto::utils::AutoResetEvent ran;
      Clock::time_point run_at;
      Clock::time_point posted = Clock::now();
      post([&] {
        // The clock is read before the event is set, so waking the posting thread is not part of
        // the sample.
        run_at = Clock::now();
        ran.Set();
      });
      // The next task is posted only after this one has run, so no queue builds up.
      ran.Wait(-1);
      samples.push_back(std::chrono::duration<double, std::micro>(run_at - posted).count());
    }
  }
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  // With 2000 sorted samples, p50 is index 1000 and p99 is index 1980.
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}

void BM_WorkerAsyncCall(benchmark::State& state) {
  kelto::base::BaseWorker worker(Factory(), "bench", 1);
  Throughput(state, [&](std::function<void()> task) { worker.async_call(KL_FROM_HERE, std::move(task)); });
}

void BM_AsioPost(benchmark::State& state) {
  AsioRunner runner;
  Throughput(state, [&](std::function<void()> task) { runner.Post(std::move(task)); });
}

void BM_UvAsyncSend(benchmark::State& state) {
  UvRunner runner;
  Throughput(state, [&](std::function<void()> task) { runner.Post(std::move(task)); });
}

void BM_WorkerWakeLatency(benchmark::State& state) {
  kelto::base::BaseWorker worker(Factory(), "bench", 1);
  Latency(state, [&](std::function<void()> task) { worker.async_call(KL_FROM_HERE, std::move(task)); });
}

void BM_AsioWakeLatency(benchmark::State& state) {
  AsioRunner runner;
  Latency(state, [&](std::function<void()> task) { runner.Post(std::move(task)); });
}

void BM_UvWakeLatency(benchmark::State& state) {
  UvRunner runner;
  Latency(state, [&](std::function<void()> task) { runner.Post(std::move(task)); });
}

void BM_WorkerSyncCallRoundTrip(benchmark::State& state) {
  kelto::base::BaseWorker worker(Factory(), "bench", 1);
  for (auto _ : state) benchmark::DoNotOptimize(worker.sync_call(KL_FROM_HERE, [] { return 1; }));
}

// The argument is the number of producer threads. Real time is used because the work happens on
// threads other than the benchmark's own.
BENCHMARK(BM_WorkerAsyncCall)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsioPost)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UvAsyncSend)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
// One iteration already takes 2000 samples; the time reported beside the percentiles covers all of
// them together.
BENCHMARK(BM_WorkerWakeLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsioWakeLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UvWakeLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkerSyncCallRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
