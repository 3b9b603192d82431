// The C run loop's tail posts against libuv (uv_async_send in front of a locked queue) in the same run, and typed
// record packing and unpacking in ns per record.

#include <benchmark/benchmark.h>
#include <uv.h>

#include <stddef.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/runtime/rte_list.h"
#include "engine/runtime/rte_packer.h"
#include "engine/runtime/rte_runloop.h"
#include "engine/runtime/rte_thread.h"
#include "engine/utils/lock/events.h"

namespace {

// Compares two task loops and times record packing in both directions. In each loop benchmark the
// benchmark thread posts kBatch tasks to a loop running on its own thread, then waits until the
// last task has run, so an iteration covers queueing, wake-up and execution. Both loops run the
// same CountTask against a Counter, which leaves the queues as the difference. The packing pair
// builds its records through NewRecord before the timed loop and keeps one buffer for the whole
// run.
const int kBatch = 20000;

struct Counter {
  std::atomic<int> done{0};
  kelto::utils::ManualResetEvent all_ran;
};

// fetch_add returns the count before the addition, so the task that reads 19999 is the one that
// completes the batch and sets the event. The number of posts per Counter therefore has to equal
// kBatch: with fewer, the event is not set.
void CountTask(void* c, void*) {
  auto* counter = static_cast<Counter*>(c);
  if (counter->done.fetch_add(1) + 1 == kBatch) counter->all_ran.Set();
}

void BM_RunloopPostTaskTail(benchmark::State& state) {
  rte_runloop_t* loop = rte_runloop_create(nullptr);
  rte_thread_t* thread = rte_thread_create("bench", [](void* l) { rte_runloop_run(static_cast<rte_runloop_t*>(l)); }, loop);
  for (auto _ : state) {
    Counter counter;
    for (int i = 0; i < kBatch; ++i) rte_runloop_post_task_tail(loop, CountTask, &counter, nullptr);
    counter.all_ran.Wait(-1);
  }
  // The stop is itself a task, so it runs on the loop's thread and is posted only after the last
  // batch has finished. The join comes before the destroy because the thread is inside
  // rte_runloop_run until then.
  rte_runloop_post_task_tail(loop, [](void* l, void*) { rte_runloop_stop(static_cast<rte_runloop_t*>(l)); }, loop,
                             nullptr);
  rte_thread_join(thread, -1);
  rte_runloop_destroy(loop);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// A task with a null fn is the shutdown marker; the async callback closes its handle when it meets
// one.
struct UvTask {
  void (*fn)(void*, void*);
  void* first;
};

// The mutex guards tasks, which the posting thread fills and the loop thread empties.
struct UvLoop {
  uv_loop_t loop;
  uv_async_t async;
  std::mutex mutex;
  std::vector<UvTask> tasks;
};

void BM_UvPostTask(benchmark::State& state) {
  UvLoop uv;
  uv_loop_init(&uv.loop);
  uv.async.data = &uv;
  uv_async_init(&uv.loop, &uv.async, [](uv_async_t* async) {
    auto* self = static_cast<UvLoop*>(async->data);
    std::vector<UvTask> tasks;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      // libuv may merge several uv_async_send calls into one callback, so each callback has to
      // take the whole queue. Swapping it into a local vector also lets the tasks run without the
      // lock, and posting can go on meanwhile.
      tasks.swap(self->tasks);
    }
    for (const UvTask& task : tasks) {
      if (task.fn == nullptr) {
        // This is the loop's only handle, so once it is closed uv_run has nothing left to wait for
        // and returns, which lets the runner thread be joined.
        uv_close(reinterpret_cast<uv_handle_t*>(async), nullptr);
        return;
      }
      task.fn(task.first, nullptr);
    }
  });
  std::thread runner([&uv] { uv_run(&uv.loop, UV_RUN_DEFAULT); });
  auto post = [&uv](UvTask task) {
    {
      std::lock_guard<std::mutex> lock(uv.mutex);
      uv.tasks.push_back(task);
    }
    // Sent after the push, so the callback this wakes finds the task in the queue.
    uv_async_send(&uv.async);
  };
  for (auto _ : state) {
    Counter counter;
    for (int i = 0; i < kBatch; ++i) post(UvTask{CountTask, &counter});
    counter.all_ran.Wait(-1);
  }
  post(UvTask{nullptr, nullptr});
  runner.join();
  // uv_loop_close refuses a loop with open handles, so it has to follow the join, when the close
  // has gone through.
  uv_loop_close(&uv.loop);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// u16, u32, string, list of ten u32.
struct Record {
  // Has to stay the first member: NewRecord casts the created object straight to Record.
  rte_unpacked_data_t header;
  uint16_t kind;
  uint32_t id;
  rte_string_t name;
  rte_list_t values;
};

Record* NewRecord() {
  // The 4 counts the type and offset pairs that follow, so a new field needs its pair and a higher
  // count.
  return reinterpret_cast<Record*>(rte_unpacked_data_create(
      sizeof(Record), 4, rte_runtime_type_create(3), offsetof(Record, kind), rte_runtime_type_create(5),
      offsetof(Record, id), rte_runtime_type_create(17), offsetof(Record, name),
      rte_runtime_type_create(12, rte_runtime_type_create(5)), offsetof(Record, values)));
}

// Matches the new uint32_t in the push loops, which hand this function over with each element.
void FreeValue(void* p) { delete static_cast<uint32_t*>(p); }

void BM_PackRecord(benchmark::State& state) {
  Record* record = NewRecord();
  record->kind = 3;
  record->id = 77;
  rte_string_set(&record->name, "edge-node-01");
  for (uint32_t i = 0; i < 10; ++i) rte_list_push_ptr_back(&record->values, new uint32_t(i), FreeValue);
  rte_packed_data_t* buffer = rte_packed_data_create_empty(3);
  for (auto _ : state) {
    rte_packed_data_reset(buffer);
    benchmark::DoNotOptimize(rte_packer_pack(&record->header, buffer, 1));
  }
  rte_packed_data_destroy(buffer);
  rte_unpacked_data_destroy(&record->header);
}

void BM_UnpackRecord(benchmark::State& state) {
  Record* source = NewRecord();
  rte_string_set(&source->name, "edge-node-01");
  for (uint32_t i = 0; i < 10; ++i) rte_list_push_ptr_back(&source->values, new uint32_t(i), FreeValue);
  rte_packed_data_t* buffer = rte_packed_data_create_empty(3);
  rte_packer_pack(&source->header, buffer, 1);
  Record* target = NewRecord();
  for (auto _ : state) {
    // The same packed record is read in every iteration, so the read position has to return to its
    // start first.
    rte_packed_data_rewind(buffer);
    benchmark::DoNotOptimize(rte_packer_unpack(buffer, &target->header, 1));
  }
  rte_packed_data_destroy(buffer);
  rte_unpacked_data_destroy(&source->header);
  rte_unpacked_data_destroy(&target->header);
}

// The tasks run on another thread, so the benchmark thread's CPU time would leave out their cost;
// wall time includes it.
BENCHMARK(BM_RunloopPostTaskTail)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UvPostTask)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackRecord);
BENCHMARK(BM_UnpackRecord);

}  // namespace

BENCHMARK_MAIN();
